// The real firewall-security script, as installed in the appliance, run by
// hand and by the module through the API.
#include "appliance_test.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

using namespace appliance;

namespace {

class ScriptTest : public ApplianceTest {
public:
    void SetUp() override
    {
        ApplianceTest::SetUp();
        // The appliance root's script, in place of the recording stand-in.
        WriteFile(kScript, ReadFile(TAVO_TEST_SCRIPT), 0755);
    }

    void TearDown() override
    {
        RunCommand({kScript, "stop"});
        ApplianceTest::TearDown();
    }

    // The script's rules in one table, as iptables-save prints them.
    static std::string Rules(const std::string &table)
    {
        const CommandResult r = RunCommand({"iptables-save", "-t", table});
        std::string rules;
        size_t start = 0;
        while (start < r.out.size()) {
            size_t end = r.out.find('\n', start);
            if (end == std::string::npos)
                end = r.out.size();
            const std::string line = r.out.substr(start, end - start);
            if (line.find("VPN_PASSTHROUGH") != std::string::npos && line[0] != ':')
                rules += line + "\n";
            start = end + 1;
        }
        return rules;
    }

    static bool Has(const std::string &rules, const std::string &rule)
    {
        return rules.find(rule + "\n") != std::string::npos;
    }
};

// New connections are sorted by protocol into the chain of their switch,
// which drops or marks them by interface.
constexpr char kPptpDrop[] = "-A VPN_PASSTHROUGH_PPTP -i br-lan -j DROP";
constexpr char kPptpHelper[] =
    "-A VPN_PASSTHROUGH_HELPER -i br-lan -p tcp -m tcp --dport 1723 -j CT --helper pptp";

TEST_F(ScriptTest, MissingSettingsAreOffAndRestartIsIdempotent)
{
    const CommandResult first = RunCommand({kScript, "restart"});
    ASSERT_EQ(0, first.status) << first.err;
    const std::string filter = Rules("filter");
    // Each protocol of a switch goes to the switch's chain...
    for (const auto &dispatch :
         std::vector<std::pair<const char *, const char *>>{{"-p tcp -m tcp --dport 1723", "PPTP"},
                                                            {"-p gre", "PPTP"},
                                                            {"-p udp -m udp --dport 500", "IPSEC"},
                                                            {"-p udp -m udp --dport 4500", "IPSEC"},
                                                            {"-p esp", "IPSEC"},
                                                            {"-p ah", "IPSEC"},
                                                            {"-p udp -m udp --dport 1701", "L2TP"}})
        EXPECT_TRUE(Has(filter, std::string("-A VPN_PASSTHROUGH ") + dispatch.first +
                                    " -m conntrack --ctstate NEW -j VPN_PASSTHROUGH_" +
                                    dispatch.second))
            << filter;
    // ... where every interface has all of its switches off: a drop in each.
    for (const char *name : {"lo", "wan", "br-lan", "lan1"}) {
        SCOPED_TRACE(name);
        for (const char *chain : {"PPTP", "IPSEC", "L2TP"})
            EXPECT_TRUE(Has(filter, std::string("-A VPN_PASSTHROUGH_") + chain + " -i " + name +
                                        " -j DROP"))
                << filter;
    }
    EXPECT_TRUE(Has(filter, "-A FORWARD -j VPN_PASSTHROUGH")) << filter;
    EXPECT_TRUE(Has(Rules("raw"), "-A PREROUTING -j VPN_PASSTHROUGH_HELPER"));

    ASSERT_EQ(0, RunCommand({kScript, "restart"}).status);
    EXPECT_EQ(filter, Rules("filter")); // the same rules, the hook not doubled
}

TEST_F(ScriptTest, TemporaryFileWinsOverSettingsFile)
{
    WriteFile(ConfPath("br-lan"), "[SETTINGS]\npptp_passthrough_enable=no\n");
    WriteFile(TmpPath("br-lan"), "[SETTINGS]\npptp_passthrough_enable=yes\n");
    ASSERT_EQ(0, RunCommand({kScript, "restart"}).status);
    EXPECT_FALSE(Has(Rules("filter"), kPptpDrop));
    EXPECT_TRUE(Has(Rules("raw"), kPptpHelper));

    unlink(TmpPath("br-lan").c_str());
    ASSERT_EQ(0, RunCommand({kScript, "restart"}).status);
    EXPECT_TRUE(Has(Rules("filter"), kPptpDrop));
    EXPECT_FALSE(Has(Rules("raw"), kPptpHelper));
}

// Only the temporary file written last belongs to an update in flight; older
// ones are leftovers of cut-off updates and are removed unapplied. At boot
// (start) none is in flight.
TEST_F(ScriptTest, LeftoverTemporaryFilesAreRemovedNotApplied)
{
    WriteFile(ConfPath("wan"), "[SETTINGS]\nipsec_passthrough_enable=yes\n");
    WriteFile(TmpPath("wan"), "[SETTINGS]\nipsec_passthrough_enable=no\n");
    MustRun({"touch", "-d", "@1000000000", TmpPath("wan")}); // written long ago
    WriteFile(ConfPath("br-lan"), "[SETTINGS]\npptp_passthrough_enable=no\n");
    WriteFile(TmpPath("br-lan"), "[SETTINGS]\npptp_passthrough_enable=yes\n");
    const std::string wan_esp = "-A VPN_PASSTHROUGH_IPSEC -i wan -j DROP";

    ASSERT_EQ(0, RunCommand({kScript, "restart"}).status);
    EXPECT_TRUE(Has(Rules("raw"), kPptpHelper)); // br-lan's update in flight
    EXPECT_FALSE(Has(Rules("filter"), wan_esp)); // wan as its settings file says
    EXPECT_FALSE(Exists(TmpPath("wan")));
    EXPECT_TRUE(Exists(TmpPath("br-lan")));

    ASSERT_EQ(0, RunCommand({kScript, "start"}).status);
    EXPECT_FALSE(Has(Rules("raw"), kPptpHelper)); // br-lan as its settings file says
    EXPECT_FALSE(Exists(TmpPath("br-lan")));
}

TEST_F(ScriptTest, BrokenSettingsFileKeepsTheRulesInForce)
{
    ASSERT_EQ(0, RunCommand({kScript, "restart"}).status);
    const std::string before = Rules("filter") + Rules("raw");
    WriteFile(ConfPath("wan"), "[SETTINGS]\nthis is not a setting\n");
    const CommandResult r = RunCommand({kScript, "restart"});
    EXPECT_NE(0, r.status);
    EXPECT_NE(std::string::npos, r.err.find("malformed line")) << r.err;
    EXPECT_EQ(before, Rules("filter") + Rules("raw"));
    // Its reason also goes to syslog.
    ExpectLogs({"cannot read the settings files in /etc/fw_security"});
}

TEST_F(ScriptTest, StopRemovesItsChainsAndHooksOnly)
{
    ASSERT_EQ(0, RunCommand({kScript, "restart"}).status);
    ASSERT_EQ(0, RunCommand({kScript, "stop"}).status);
    EXPECT_EQ("", Rules("filter") + Rules("raw"));
    // No chain of the script is left either.
    const std::string all = RunCommand({"iptables-save"}).out;
    EXPECT_EQ(std::string::npos, all.find("VPN_PASSTHROUGH")) << all;
    // The appliance's own port forward is untouched.
    EXPECT_NE(std::string::npos, RunCommand({"iptables-save", "-t", "nat"}).out.find("-j DNAT"));
    EXPECT_EQ(1, RunCommand({kScript, "bogus"}).status);
    ExpectLogs({"usage: iptables_security.sh start|stop|restart|status"});
}

// A run that cannot read the rules in force, or cannot build the rule set
// (its program is not there), fails (3) and leaves the rules as they were.
struct RunFailure {
    const char *name;
    const char *failing_tool; // ahead on PATH, failing; nullptr: the program goes
    const char *log;
};

void PrintTo(const RunFailure &c, std::ostream *os) { *os << c.name; }

const RunFailure kRunFailures[] = {
    {"RulesInForceUnreadable", "iptables-save", "cannot read the rules in force"},
    {"IPv6RulesInForceUnreadable", "ip6tables-save", "cannot read the rules in force"},
    {"NoProgram", nullptr, "the rule set could not be built: %s ended with status %d"},
};

class RunFailureTest : public ScriptTest, public ::testing::WithParamInterface<RunFailure> {};

TEST_P(RunFailureTest, KeepsTheRulesInForce)
{
    const RunFailure &c = GetParam();
    WriteFile(ConfPath("br-lan"), "[SETTINGS]\npptp_passthrough_enable=yes\n");
    ASSERT_EQ(0, RunCommand({kScript, "restart"}).status);
    const std::string before = Rules("filter") + Rules("raw");
    WriteFile(ConfPath("br-lan"), "[SETTINGS]\nl2tp_passthrough_enable=yes\n");
    MustRun({"mkdir", "-p", "/run/scripttest/bin"});
    // The program's folder is read-only: an empty one is laid over it.
    const std::string program = kRuleSetBuilder;
    const std::string folder = program.substr(0, program.rfind('/'));
    if (c.failing_tool != nullptr) {
        WriteFile(std::string("/run/scripttest/bin/") + c.failing_tool,
                  "#!/bin/sh\necho 'cannot list the tables' >&2\nexit 1\n", 0755);
    } else {
        MustRun({"mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", folder});
    }
    const CommandResult r = RunCommand(
        {"env", "PATH=/run/scripttest/bin:/usr/sbin:/usr/bin:/sbin:/bin", kScript, "restart"});
    if (c.failing_tool == nullptr) {
        MustRun({"umount", folder});
    }
    EXPECT_EQ(3, r.status) << r.err;
    EXPECT_EQ(before, Rules("filter") + Rules("raw"));
    ExpectLogs({c.log});
}

INSTANTIATE_TEST_SUITE_P(Cases, RunFailureTest, ::testing::ValuesIn(kRunFailures),
                         CaseName<RunFailure>);

// The module runs the real script: what the API stores is what the firewall
// enforces, and a failed apply answers 5901 with the settings file unchanged.
TEST_F(ScriptTest, UpdateThroughTheApiIsEnforced)
{
    ASSERT_EQ(0, Set("br-lan", true, false, true).error_code);
    EXPECT_TRUE(Has(Rules("raw"), kPptpHelper));
    const std::string filter = Rules("filter");
    EXPECT_FALSE(Has(filter, kPptpDrop));
    EXPECT_TRUE(Has(filter, "-A VPN_PASSTHROUGH_IPSEC -i br-lan -j DROP"));
    EXPECT_FALSE(Has(filter, "-A VPN_PASSTHROUGH_L2TP -i br-lan -j DROP"));

    ASSERT_EQ(0, Set("br-lan", false, false, false).error_code);
    EXPECT_TRUE(Has(Rules("filter"), kPptpDrop));
    EXPECT_FALSE(Has(Rules("raw"), kPptpHelper));
    const std::string stored = ReadFile(ConfPath("br-lan"));

    // Another interface's broken file makes the script fail: nothing changes.
    WriteFile(ConfPath("wan"), "garbage\n");
    EXPECT_EQ(5901, Set("br-lan", true, true, true).error_code);
    EXPECT_EQ(stored, ReadFile(ConfPath("br-lan")));
    EXPECT_TRUE(Has(Rules("filter"), kPptpDrop));
    ExpectLogs({"cannot read the settings files in /etc/fw_security",
                "%s:%d Failed to reload DOS ret[2]",
                "%s:%d failed to apply tmp conf[0x%04X %s:%d]"});
}

} // namespace
