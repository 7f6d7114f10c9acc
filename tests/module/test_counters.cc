// The counters module through the host's loader, inside the appliance: what
// it makes of each form the firewall program's "status --counters" can
// take, from a stand-in at the script's path, and of the program's own
// answer over the rules it applied.
#include "appliance_test.h"

#include <ctime>
#include <string>

using namespace appliance;

namespace {

constexpr char kNotRead[] = "TAVO.Core.Security.FirewallCounters:%d firewall counters not read"
                            "[0x%04X %s:%d]";
constexpr char kUnreadable[] =
    "TAVO.Core.Security.FirewallCounters:%d firewall counters unreadable";

struct CountersCase {
    const char *name;
    std::string output; // of the stand-in
    int status;         // its exit status
    std::string answer; // the envelope line
    const char *log;    // nullptr: none
};
APPLIANCE_CASE_PRINTS_NAME(CountersCase)

constexpr char kZero[] = R"({"admitted":0,"blocked":0})";

std::string Switch(const std::string &ipv4, const std::string &ipv6)
{
    return R"({"ipv4":)" + ipv4 + R"(,"ipv6":)" + ipv6 + "}";
}

const std::string kZeroSwitch = Switch(kZero, kZero);
const std::string kFailed = R"({"error_code":5901,"data":null})";

// clang-format off
const CountersCase kCases[] = {
    {"NoRulesTimeUnknown", "applied_at unknown\n", 0,
     R"({"error_code":0,"data":{"applied_at":null,"interfaces":[]}})", nullptr},
    {"CountsInTheOrderOfTheRules",
     "applied_at 1767225600\n"
     "counts wan pptp ipv4 3 0\n"
     "counts wan l2tp ipv6 0 18446744073709551615\n"
     "counts br-lan ipsec ipv4 1 2\n", 0,
     R"({"error_code":0,"data":{"applied_at":1767225600,"interfaces":[)"
     R"({"id":"wan","ipsec":)" + kZeroSwitch + R"(,"l2tp":)" +
         Switch(kZero, R"({"admitted":18446744073709551615,"blocked":0})") +
         R"(,"pptp":)" + Switch(R"({"admitted":0,"blocked":3})", kZero) + "},"
     R"({"id":"br-lan","ipsec":)" + Switch(R"({"admitted":2,"blocked":1})", kZero) +
         R"(,"l2tp":)" + kZeroSwitch + R"(,"pptp":)" + kZeroSwitch + "}]}}", nullptr},
    {"ProgramFails", "applied_at unknown\n", 3, kFailed, kNotRead},
    {"NoTimeLine", "counts wan pptp ipv4 3 0\n", 0, kFailed, kUnreadable},
    {"EmptyOutput", "", 0, kFailed, kUnreadable},
    {"TimeTwice", "applied_at unknown\napplied_at 5\n", 0, kFailed, kUnreadable},
    {"TimeNotANumber", "applied_at soon\n", 0, kFailed, kUnreadable},
    {"NegativeTime", "applied_at -5\n", 0, kFailed, kUnreadable},
    {"UnknownSwitch", "applied_at 5\ncounts wan gre ipv4 1 1\n", 0, kFailed, kUnreadable},
    {"UnknownFamily", "applied_at 5\ncounts wan pptp ipv5 1 1\n", 0, kFailed, kUnreadable},
    {"CountNotANumber", "applied_at 5\ncounts wan pptp ipv4 x 1\n", 0, kFailed, kUnreadable},
    {"CountMissing", "applied_at 5\ncounts wan pptp ipv4 1\n", 0, kFailed, kUnreadable},
    {"OtherLine", "applied_at 5\nrules 3\n", 0, kFailed, kUnreadable},
};
// clang-format on

class CountersTest : public ApplianceTest, public ::testing::WithParamInterface<CountersCase> {};

TEST_P(CountersTest, AnswersWhatTheProgramSays)
{
    const CountersCase &c = GetParam();
    MustRun({"mkdir", "-p", kRecordDir});
    const std::string out = std::string(kRecordDir) + "/counters.out";
    WriteFile(out, c.output);
    WriteFile(kScript,
              "#!/bin/sh\n[ \"$*\" = 'status --counters' ] || exit 9\ncat '" + out + "'\nexit " +
                  std::to_string(c.status) + "\n",
              0755);
    EXPECT_EQ(c.answer, Encode(Call(kCountersApi, "get")));
    if (c.log != nullptr)
        ExpectLogs({c.log});
}

INSTANTIATE_TEST_SUITE_P(Forms, CountersTest, ::testing::ValuesIn(kCases), CaseName<CountersCase>);

// The real program: after a restart the rules' counters are there for every
// interface at zero, with the time of the restart; after a stop no rules
// and no time.
TEST_F(ApplianceTest, RealProgramCountsFromTheRestart)
{
    WriteFile(kScript, ReadFile(TAVO_TEST_SCRIPT), 0755);
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(0, RunCommand({kScript, "restart"}).status);
    TAVO::Answer a = Call(kCountersApi, "get");
    ASSERT_EQ(0, a.error_code) << Encode(a);
    EXPECT_LE(before, a.data["applied_at"].asInt64());
    EXPECT_GE(std::time(nullptr), a.data["applied_at"].asInt64());
    std::string ids;
    for (const Json::Value &iface : a.data["interfaces"]) {
        ids += iface["id"].asString() + " ";
        for (const char *sw : {"pptp", "ipsec", "l2tp"}) {
            for (const char *family : {"ipv4", "ipv6"}) {
                EXPECT_EQ(0u, iface[sw][family]["blocked"].asUInt64()) << Encode(a);
                EXPECT_EQ(0u, iface[sw][family]["admitted"].asUInt64()) << Encode(a);
            }
        }
    }
    EXPECT_EQ("br-lan lan1 lo wan ", ids);

    ASSERT_EQ(0, RunCommand({kScript, "stop"}).status);
    EXPECT_EQ(R"({"error_code":0,"data":{"applied_at":null,"interfaces":[]}})",
              Encode(Call(kCountersApi, "get")));
}

} // namespace
