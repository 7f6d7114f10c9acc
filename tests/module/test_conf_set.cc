// The settings update: a small transaction on one interface's settings
// file. The script applies the new settings while they stand in the
// temporary file; only then is the settings file replaced, whole. Its
// failures are walked by the fault matrix.
#include "appliance_test.h"

using namespace appliance;

namespace {

constexpr char kParamError[] = "%s:%d Required parameter error![0x%04X %s:%d]";

constexpr char kOld[] = "[SETTINGS]\npptp_passthrough_enable=no\nipsec_passthrough_enable=yes\n"
                        "l2tp_passthrough_enable=no\n";

TEST_F(ApplianceTest, FirstUpdateCreatesTheFile)
{
    EXPECT_EQ(R"({"error_code":0,"data":null})", Encode(Set("wan", true, false, true)));
    ExpectLogs({});
    EXPECT_EQ(SettingsText(true, false, true), ReadFile(ConfPath("wan")));
    EXPECT_EQ((std::vector<std::string>{"sysconf", "wan.conf"}), ListDir(kConfDir));
    // One run, with "restart", while the new settings stood in the temporary
    // file and the settings file had just been created empty.
    ASSERT_EQ(1, ScriptRuns());
    EXPECT_EQ("restart\n== wan.conf\n== wan.conf.tmp\n" + SettingsText(true, false, true),
              ScriptRun(1));
    EXPECT_EQ(R"({"error_code":0,"data":{"ipsec_passthrough_enable":false,)"
              R"("l2tp_passthrough_enable":true,"pptp_passthrough_enable":true}})",
              Encode(Get("wan")));
    ExpectLogs({});
}

TEST_F(ApplianceTest, EveryCombinationRoundTrips)
{
    for (int bits = 0; bits < 8; ++bits) {
        const bool pptp = bits & 1, ipsec = bits & 2, l2tp = bits & 4;
        SCOPED_TRACE(bits);
        EXPECT_EQ(0, Set("br-lan", pptp, ipsec, l2tp).error_code);
        EXPECT_EQ(Switches(pptp, ipsec, l2tp), Get("br-lan").data);
        EXPECT_EQ(SettingsText(pptp, ipsec, l2tp), ReadFile(ConfPath("br-lan")));
    }
    EXPECT_EQ(8, ScriptRuns());
    ExpectLogs({});
}

// Further keys of the section survive in their places; the switch keys are
// replaced; other sections do not survive.
TEST_F(ApplianceTest, UpdateKeepsOtherKeysOfTheSection)
{
    WriteFile(ConfPath("wan"), "[GENERAL]\nname=uplink\n[SETTINGS]\ndos_protect=yes\n"
                               "l2tp_passthrough_enable=yes\nsyn_limit=20\n");
    EXPECT_EQ(0, Set("wan", true, true, false).error_code);
    EXPECT_EQ("[SETTINGS]\ndos_protect=yes\nl2tp_passthrough_enable=no\nsyn_limit=20\n"
              "pptp_passthrough_enable=yes\nipsec_passthrough_enable=yes\n",
              ReadFile(ConfPath("wan")));
    ExpectLogs({});
}

// A query during the update still sees the old file: the script runs before
// the rename, and sees the old settings file beside the new temporary one.
TEST_F(ApplianceTest, ScriptRunsBeforeTheFileIsReplaced)
{
    WriteFile(ConfPath("wan"), kOld);
    EXPECT_EQ(0, Set("wan", true, false, true).error_code);
    EXPECT_EQ(std::string("restart\n== wan.conf\n") + kOld + "== wan.conf.tmp\n" +
                  SettingsText(true, false, true),
              ScriptRun(1));
    EXPECT_EQ(SettingsText(true, false, true), ReadFile(ConfPath("wan")));
}

TEST_F(ApplianceTest, LeftoverTemporaryFileIsReplaced)
{
    WriteFile(TmpPath("wan"), "[SETTINGS]\nstale=1\n");
    EXPECT_EQ(0, Set("wan", false, true, false).error_code);
    EXPECT_EQ("restart\n== wan.conf\n== wan.conf.tmp\n" + SettingsText(false, true, false),
              ScriptRun(1));
    EXPECT_EQ((std::vector<std::string>{"sysconf", "wan.conf"}), ListDir(kConfDir));
    ExpectLogs({});
}

// The longest name the kernel allows: the paths use all of it.
TEST_F(ApplianceTest, FifteenCharacterInterface)
{
    const std::string name = "abcdefghijklmno";
    MustRun({"ip", "tuntap", "add", "dev", name, "mode", "tap"});
    EXPECT_EQ(0, Set(name, true, true, true).error_code);
    EXPECT_EQ(SettingsText(true, true, true), ReadFile(ConfPath(name)));
    EXPECT_EQ(Switches(true, true, true), Get(name).data);
    MustRun({"ip", "link", "del", name});
    ExpectLogs({});
}

// ---- the switch check ----

struct SwitchCase {
    const char *name;
    const char *switches; // the switch parameters sent, as JSON
};
APPLIANCE_CASE_PRINTS_NAME(SwitchCase)

// clang-format off
const SwitchCase kSwitchCases[] = {
    {"L2tpMissing", R"({"pptp_passthrough_enable":true,"ipsec_passthrough_enable":false})"},
    {"PptpMissingIpsecString",
     R"({"ipsec_passthrough_enable":"yes","l2tp_passthrough_enable":true})"},
    {"StringYes", R"({"pptp_passthrough_enable":"yes","ipsec_passthrough_enable":true,)"
                  R"("l2tp_passthrough_enable":true})"},
    {"NumberOne", R"({"pptp_passthrough_enable":true,"ipsec_passthrough_enable":1,)"
                  R"("l2tp_passthrough_enable":true})"},
    {"Null", R"({"pptp_passthrough_enable":true,"ipsec_passthrough_enable":true,)"
             R"("l2tp_passthrough_enable":null})"},
    {"Object", R"({"pptp_passthrough_enable":{},"ipsec_passthrough_enable":true,)"
               R"("l2tp_passthrough_enable":true})"},
    {"NoneAtAll", "{}"},
};
// clang-format on

class SwitchTest : public ApplianceTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, RefusedWith114)
{
    Json::Value params;
    TAVO::Answer parse_error;
    ASSERT_TRUE(TAVO::ParseParams(GetParam().switches, params, parse_error));
    params["adapter"] = "wan";

    EXPECT_EQ(R"({"error_code":114,"data":null})", Encode(Call(kSettingsApi, "set", params)));
    ExpectLogs({kParamError}); // one line, for the first bad switch only
    EXPECT_EQ((std::vector<std::string>{"sysconf"}), ListDir(kConfDir));
    EXPECT_EQ(0, ScriptRuns());
}

INSTANTIATE_TEST_SUITE_P(Switches, SwitchTest, ::testing::ValuesIn(kSwitchCases),
                         CaseName<SwitchCase>);

} // namespace
