// The capability check, seen through all three methods: the status method
// turns "not supported" into a successful false, the settings methods answer
// it as 5903; an internal failure is 5901 everywhere and logged once per
// request.
#include "appliance_test.h"

#include <functional>

using namespace appliance;

namespace {

constexpr char kGetKeyFail[] = "%s:%d Get key fail![0x%04X %s:%d]";
constexpr char kCmdFail[] = "%s:%d Failed to execute cmd [/sbin/iptables-save -t nat]";

enum class Outcome { kSupported, kUnsupported, kInternal };

struct SupportCase {
    const char *name;
    std::function<void(ApplianceTest &)> setup;
    Outcome outcome;
    const char *log; // the one line an internal failure logs
};
APPLIANCE_CASE_PRINTS_NAME(SupportCase)

void Info(ApplianceTest &t, const std::string &content) { t.SetPlatformInfo(content); }

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// clang-format off
const SupportCase kCases[] = {
    {"AllHold", [](ApplianceTest &) {}, Outcome::kSupported, nullptr},
    {"Bridge", [](ApplianceTest &t) { Info(t, "support_net_topology=yes\nnet_topology=bridge\n"); },
     Outcome::kSupported, nullptr},
    {"CommentsAndOtherKeys",
     [](ApplianceTest &t) {
         Info(t, "# device\nmodel=x\n\nnet_topology=router\nsupport_net_topology=yes\n");
     },
     Outcome::kSupported, nullptr},
    {"SupportKeyAbsent", [](ApplianceTest &t) { Info(t, "net_topology=router\n"); },
     Outcome::kUnsupported, nullptr},
    {"SupportNo", [](ApplianceTest &t) { Info(t, "support_net_topology=no\nnet_topology=router\n"); },
     Outcome::kUnsupported, nullptr},
    {"SupportUpperCase",
     [](ApplianceTest &t) { Info(t, "support_net_topology=YES\nnet_topology=router\n"); },
     Outcome::kUnsupported, nullptr},
    {"SupportTrailingBlank",
     [](ApplianceTest &t) { Info(t, "support_net_topology=yes \nnet_topology=router\n"); },
     Outcome::kUnsupported, nullptr},
    {"TopologyAbsent", [](ApplianceTest &t) { Info(t, "support_net_topology=yes\n"); },
     Outcome::kUnsupported, nullptr},
    {"TopologyEmpty", [](ApplianceTest &t) { Info(t, "support_net_topology=yes\nnet_topology=\n"); },
     Outcome::kUnsupported, nullptr},
    {"TopologyOther",
     [](ApplianceTest &t) { Info(t, "support_net_topology=yes\nnet_topology=gateway\n"); },
     Outcome::kUnsupported, nullptr},
    {"TopologyCapitalised",
     [](ApplianceTest &t) { Info(t, "support_net_topology=yes\nnet_topology=Router\n"); },
     Outcome::kUnsupported, nullptr},
    // 1023 characters fill the 1024-byte buffer exactly; one more cannot be read.
    {"TopologyLongestValue",
     [](ApplianceTest &t) { Info(t, "support_net_topology=yes\nnet_topology=" + Repeat('r', 1023) + "\n"); },
     Outcome::kUnsupported, nullptr},
    {"TopologyTooLong",
     [](ApplianceTest &t) { Info(t, "support_net_topology=yes\nnet_topology=" + Repeat('r', 1024) + "\n"); },
     Outcome::kInternal, kGetKeyFail},
    {"InfoFileMissing", [](ApplianceTest &) { unlink(kInfoFile); }, Outcome::kInternal, kGetKeyFail},
    {"InfoFileIsDirectory",
     [](ApplianceTest &) {
         unlink(kInfoFile);
         mkdir(kInfoFile, 0755);
     },
     Outcome::kInternal, kGetKeyFail},
    {"TableListAbsent", [](ApplianceTest &t) { t.SetTableList(nullptr); }, Outcome::kUnsupported,
     nullptr},
    {"TableListEmpty", [](ApplianceTest &t) { t.SetTableList(""); }, Outcome::kUnsupported, nullptr},
    {"TableListWithoutNat", [](ApplianceTest &t) { t.SetTableList("filter\nmangle\n"); },
     Outcome::kUnsupported, nullptr},
    {"TableListLongerName", [](ApplianceTest &t) { t.SetTableList("natural\nsnat\nfilter\n"); },
     Outcome::kUnsupported, nullptr},
    {"TableListNatWithBlanks", [](ApplianceTest &t) { t.SetTableList("filter\n  nat \t\n"); },
     Outcome::kSupported, nullptr},
    {"NoDnatRule", [](ApplianceTest &t) { t.SetDnatRule(false); }, Outcome::kUnsupported, nullptr},
    {"DumpMissing", [](ApplianceTest &t) { t.SetDumpCommand("/nonexistent/iptables-save"); },
     Outcome::kInternal, kCmdFail},
    {"DumpNotExecutable",
     [](ApplianceTest &t) {
         WriteFile(std::string(kRecordDir) + "/plain", "not a program\n", 0644);
         t.SetDumpCommand(std::string(kRecordDir) + "/plain");
     },
     Outcome::kInternal, kCmdFail},
    {"DumpEmptyAndFailing",
     [](ApplianceTest &t) {
         WriteFile(std::string(kRecordDir) + "/fails", "#!/bin/sh\nexit 1\n", 0755);
         t.SetDumpCommand(std::string(kRecordDir) + "/fails");
     },
     Outcome::kUnsupported, nullptr},
    {"DumpMarkerLowerCase",
     [](ApplianceTest &t) { t.SetFakeDump("*nat\n-A PREROUTING -j dnat --to 1.2.3.4\nCOMMIT\n"); },
     Outcome::kUnsupported, nullptr},
    {"DumpOtherTargetsOnly",
     [](ApplianceTest &t) { t.SetFakeDump("*nat\n-A POSTROUTING -o wan -j MASQUERADE\nCOMMIT\n"); },
     Outcome::kUnsupported, nullptr},
    {"DumpMarkerMidLine",
     [](ApplianceTest &t) { t.SetFakeDump("*nat\n-A X -p tcp -j DNAT--weird\nCOMMIT\n"); },
     Outcome::kSupported, nullptr},
    // Lines are read in pieces of 1023 characters and each piece is searched
    // by itself: a marker across a piece boundary does not count, one wholly
    // inside a later piece does.
    {"DumpMarkerAcrossPieces",
     [](ApplianceTest &t) { t.SetFakeDump(Repeat('x', 1020) + " -j DNAT\n"); },
     Outcome::kUnsupported, nullptr},
    {"DumpMarkerInLaterPiece",
     [](ApplianceTest &t) { t.SetFakeDump(Repeat('x', 1030) + " -j DNAT\n"); },
     Outcome::kSupported, nullptr},
};
// clang-format on

class SupportTest : public ApplianceTest, public ::testing::WithParamInterface<SupportCase> {};

TEST_P(SupportTest, AllMethodsAgree)
{
    const SupportCase &c = GetParam();
    c.setup(*this);
    ASSERT_FALSE(HasFatalFailure());

    const TAVO::Answer status = Status();
    if (c.outcome == Outcome::kInternal) {
        EXPECT_EQ(R"({"error_code":5901,"data":null})", Encode(status));
        ExpectLogs({c.log});
    } else {
        const bool supported = c.outcome == Outcome::kSupported;
        EXPECT_EQ(std::string(R"({"error_code":0,"data":{"support_vpn_passthrough":)") +
                      (supported ? "true" : "false") + "}}",
                  Encode(status));
        ExpectLogs({});
    }

    // The settings methods run the same check first; when it fails they
    // answer its code and touch nothing.
    const int code = c.outcome == Outcome::kInternal ? 5901 : 5903;
    const std::vector<std::string> logs =
        c.log ? std::vector<std::string>{c.log} : std::vector<std::string>{};
    if (c.outcome != Outcome::kSupported) {
        EXPECT_EQ(code, Get("wan").error_code);
        ExpectLogs(logs);
        // Even without an adapter: the capability check comes first.
        EXPECT_EQ(code, Call(kSettingsApi, "get").error_code);
        ExpectLogs(logs);
        EXPECT_EQ(code, Set("wan", true, true, true).error_code);
        ExpectLogs(logs);
        EXPECT_EQ((std::vector<std::string>{"sysconf"}), ListDir(kConfDir));
        EXPECT_EQ(0, ScriptRuns());
    } else {
        EXPECT_EQ(0, Get("wan").error_code);
        ExpectLogs({});
    }
}

INSTANTIATE_TEST_SUITE_P(Device, SupportTest, ::testing::ValuesIn(kCases), CaseName<SupportCase>);

// The dump is the real command with "-t nat", and it is read to its end even
// after a match, so the command is never cut off by a closed pipe.
TEST_F(ApplianceTest, DumpReadToTheEndAfterAMatch)
{
    std::string dump = "*nat\n-A PREROUTING -i wan -j DNAT --to-destination 192.0.2.10\n";
    for (int i = 0; i < 20000; ++i)
        dump += "-A POSTROUTING -o wan -m comment --comment filler-rule-" + std::to_string(i) +
                " -j MASQUERADE\n";
    SetFakeDump(dump + "COMMIT\n");

    EXPECT_EQ(R"({"error_code":0,"data":{"support_vpn_passthrough":true}})", Encode(Status()));
    EXPECT_EQ("-t nat\n", ReadFile(std::string(kRecordDir) + "/dump.args"));
    EXPECT_TRUE(Exists(std::string(kRecordDir) + "/dump.done"));
    ExpectLogs({});
}

// The check is made afresh on every request: nothing is cached.
TEST_F(ApplianceTest, EveryRequestChecksAgain)
{
    EXPECT_EQ(R"({"error_code":0,"data":{"support_vpn_passthrough":true}})", Encode(Status()));
    SetDnatRule(false);
    EXPECT_EQ(R"({"error_code":0,"data":{"support_vpn_passthrough":false}})", Encode(Status()));
    SetDnatRule(true);
    SetPlatformInfo("support_net_topology=yes\nnet_topology=none\n");
    EXPECT_EQ(R"({"error_code":0,"data":{"support_vpn_passthrough":false}})", Encode(Status()));
    ExpectLogs({});
}

// The status method takes no parameters; whatever is sent changes nothing.
TEST_F(ApplianceTest, StatusIgnoresParameters)
{
    Json::Value params = Switches(true, false, true);
    params["adapter"] = "no-such-if";
    EXPECT_EQ(R"({"error_code":0,"data":{"support_vpn_passthrough":true}})",
              Encode(Call(kStatusApi, "get", params)));
    ExpectLogs({});
}

} // namespace
