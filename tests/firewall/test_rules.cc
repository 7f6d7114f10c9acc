// The firewall-security script on its own: how it reads the settings files,
// what a failed run leaves in force, what stop leaves behind, which names it
// refuses, and what a run costs.
#include "firewall_test.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

using namespace appliance;
using namespace firewall;

namespace {

constexpr char kSettingsFail[] = "cannot read the settings files in /etc/fw_security";
constexpr char kSectionFail[] =
    "%s:%d Failed to get section(SETTINGS) from file(/etc/fw_security/br-lan.conf)[0x%04X %s:%d]";
constexpr char kFixedPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

const char *const kSwitchNames[] = {"pptp", "ipsec", "l2tp"};
const char *const kKeys[] = {"pptp_passthrough_enable", "ipsec_passthrough_enable",
                             "l2tp_passthrough_enable"};

// The protocols of each switch as the rules name them, and the chain their
// new connections are sorted into. In IPv6, AH is an extension header and
// has a match of its own.
// clang-format off
const std::vector<std::vector<std::string>> kMatches = {
    {"-p tcp -m tcp --dport 1723", "-p gre"},
    {"-p udp -m udp --dport 500", "-p udp -m udp --dport 4500", "-p esp", "-p ah"},
    {"-p udp -m udp --dport 1701"},
};
// clang-format on
const char *const kSwitchChains[] = {"VPN_PASSTHROUGH_PPTP", "VPN_PASSTHROUGH_IPSEC",
                                     "VPN_PASSTHROUGH_L2TP"};

bool Contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::string Match(const std::string &match, Family family)
{
    return family == Family::kIpv6 && match == "-p ah" ? "-m ah" : match;
}

// What the rules in force of one family do with the switches of one
// interface, as "pptp=on ipsec=off l2tp=off". Every protocol of a switch must
// reach the switch's chain; then the switch is on when that chain marks what
// enters on the interface and drops none of it (and for PPTP in IPv4 the
// helper is attached), off when it drops it and nothing else is there.
std::string EnforcedIn(const std::string &iface, Family family)
{
    const std::string filter = SavedTable("filter", family);
    const std::string raw = SavedTable("raw", family);
    std::string out;
    for (int s = 0; s < 3; ++s) {
        int routed = 0;
        for (const auto &m : kMatches[s])
            routed +=
                Contains(filter, "-A VPN_PASSTHROUGH " + Match(m, family) +
                                     " -m conntrack --ctstate NEW -j " + kSwitchChains[s] + "\n");
        const std::string rule = std::string("-A ") + kSwitchChains[s] + " -i " + iface + " -j ";
        const bool dropped = Contains(filter, rule + "DROP\n");
        const bool marked = Contains(filter, rule + "CONNMARK --set-xmark ");
        const bool helper =
            s == 0 && Contains(raw, "-A VPN_PASSTHROUGH_HELPER -i " + iface +
                                        " -p tcp -m tcp --dport 1723 -j CT --helper pptp\n");
        const bool all_routed = routed == static_cast<int>(kMatches[s].size());
        const bool helper_when_on = s == 0 && family == Family::kIpv4;
        std::string state = "mixed";
        if (all_routed && dropped && !marked && !helper)
            state = "off";
        else if (all_routed && marked && !dropped && helper == helper_when_on)
            state = "on";
        out += std::string(out.empty() ? "" : " ") + kSwitchNames[s] + "=" + state;
    }
    return out;
}

// The same for both families, or what each of them does when they differ.
std::string Enforced(const std::string &iface)
{
    const std::string v4 = EnforcedIn(iface, Family::kIpv4);
    const std::string v6 = EnforcedIn(iface, Family::kIpv6);
    return v4 == v6 ? v4 : "IPv4 " + v4 + ", IPv6 " + v6;
}

std::string SwitchText(bool pptp, bool ipsec, bool l2tp)
{
    return std::string("pptp=") + (pptp ? "on" : "off") + " ipsec=" + (ipsec ? "on" : "off") +
           " l2tp=" + (l2tp ? "on" : "off");
}

std::string AllOn()
{
    std::string s = "[SETTINGS]\n";
    for (const char *k : kKeys)
        s += std::string(k) + "=yes\n";
    return s;
}

// An exclusive hold of a file lock, released on destruction.
class FileLock {
public:
    explicit FileLock(const char *path) : fd_(open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        EXPECT_TRUE(fd_.Valid()) << path << ": " << strerror(errno);
        if (fd_.Valid()) {
            EXPECT_EQ(0, flock(fd_.Get(), LOCK_EX | LOCK_NB)) << path << ": " << strerror(errno);
        }
    }

private:
    tavo::common::UniqueFd fd_;
};

class RulesTest : public FirewallTest {
protected:
    void SetUp() override
    {
        FirewallTest::SetUp();
        helper_ = PptpHelperAvailable(&no_helper_);
        // Settings on the other interface, so that the rules in force are
        // more than drops.
        WriteFile(ConfPath("wan"), helper_ ? AllOn()
                                           : "[SETTINGS]\nipsec_passthrough_enable=yes\n"
                                             "l2tp_passthrough_enable=yes\n");
        const CommandResult r = RunScript({"restart"});
        ASSERT_EQ(0, r.status) << r.err;
    }

    // Runs the script and expects it to fail with status, leaving every
    // table as it was.
    CommandResult ExpectFailureKeepsRules(int status, const std::vector<std::string> &env = {})
    {
        const std::string before = SavedTables();
        const CommandResult r = RunScript({"restart"}, env);
        EXPECT_EQ(status, r.status) << r.err;
        EXPECT_EQ(before, SavedTables());
        return r;
    }

    bool helper_ = false;
    std::string no_helper_;
};

// PPTP on needs the kernel's pptp helper: without it the script cannot
// apply such settings at all.
#define SKIP_WITHOUT_PPTP_HELPER()                                                                 \
    do {                                                                                           \
        if (!helper_)                                                                              \
            GTEST_SKIP() << no_helper_;                                                            \
    } while (0)

// ---- reading the settings files ----

struct SyntaxCase {
    const char *name;
    std::string content;
    bool readable;
    bool pptp, ipsec, l2tp;
};

void PrintTo(const SyntaxCase &c, std::ostream *os) { *os << c.name; }

constexpr char kNulContent[] = "[SETTINGS]\nipsec_passthrough_enable=yes\0\n";

// clang-format off
const SyntaxCase kSyntaxCases[] = {
    {"Empty", "", true, false, false, false},
    {"AllOn", AllOn(), true, true, true, true},
    {"BlanksAroundEverything",
     "  [ SETTINGS ]\t\n\t pptp_passthrough_enable \t=\t yes \n", true, true, false, false},
    {"CrLfLines", "[SETTINGS]\r\nipsec_passthrough_enable=yes\r\n", true, false, true, false},
    {"Comments",
     "# a\n; b\n[SETTINGS]\n  # pptp_passthrough_enable=yes\n\t; ipsec_passthrough_enable=yes\n"
     "l2tp_passthrough_enable=yes\n\n",
     true, false, false, true},
    {"OnlyExactlyYes",
     "[SETTINGS]\npptp_passthrough_enable=Yes\nipsec_passthrough_enable=yes please\n"
     "l2tp_passthrough_enable=\"yes\"\n",
     true, false, false, false},
    {"ValueIsAfterTheFirstEquals",
     "[SETTINGS]\npptp_passthrough_enable==yes\nipsec_passthrough_enable=yes=\n", true, false, false,
     false},
    {"OtherSectionsIgnored",
     "[OTHER]\npptp_passthrough_enable=yes\n[SETTINGS]\nl2tp_passthrough_enable=yes\n", true, false,
     false, true},
    {"SectionNameIsCaseSensitive", "[settings]\npptp_passthrough_enable=yes\n", true, false, false,
     false},
    {"RepeatedSectionReadAsOne",
     "[SETTINGS]\npptp_passthrough_enable=yes\n[OTHER]\nx=y\n[SETTINGS]\nipsec_passthrough_enable=yes\n",
     true, true, true, false},
    {"LaterKeyWins",
     "[SETTINGS]\npptp_passthrough_enable=yes\npptp_passthrough_enable=no\n"
     "l2tp_passthrough_enable=no\nl2tp_passthrough_enable=yes\n",
     true, false, false, true},
    {"LastLineWithoutNewline", "[SETTINGS]\nipsec_passthrough_enable=yes", true, false, true, false},
    {"UnknownKeysIgnored", "[SETTINGS]\nfoo=bar\npptp_passthrough_enable=yes\n", true, true, false, false},
    {"KeyBeforeAnySection", "pptp_passthrough_enable=yes\n[SETTINGS]\n", false, false, false, false},
    {"LineWithoutEquals", "[SETTINGS]\npptp_passthrough_enable yes\n", false, false, false, false},
    {"EmptyKey", "[SETTINGS]\n \t= yes\n", false, false, false, false},
    {"UnclosedSection", "[SETTINGS\npptp_passthrough_enable=yes\n", false, false, false, false},
    {"EmptySectionName", "[ ]\n", false, false, false, false},
    {"BracketInSectionName", "[SET]TINGS]\n", false, false, false, false},
    {"NulByte", std::string(kNulContent, sizeof(kNulContent) - 1), false, false, false, false},
};
// clang-format on

class SyntaxTest : public RulesTest, public ::testing::WithParamInterface<SyntaxCase> {};

// The script enforces what the settings query reports: both read the file
// with the same syntax, and both refuse the same files.
TEST_P(SyntaxTest, ScriptEnforcesWhatTheQueryReports)
{
    const SyntaxCase &c = GetParam();
    if (c.pptp) {
        SKIP_WITHOUT_PPTP_HELPER();
    }
    WriteFile(ConfPath("br-lan"), c.content);
    const TAVO::Answer query = Get("br-lan");
    if (c.readable) {
        const CommandResult r = RunScript({"restart"});
        ASSERT_EQ(0, r.status) << r.err;
        EXPECT_EQ(SwitchText(c.pptp, c.ipsec, c.l2tp), Enforced("br-lan"));
        ASSERT_EQ(0, query.error_code) << Encode(query);
        EXPECT_EQ(Switches(c.pptp, c.ipsec, c.l2tp), query.data);
        ExpectLogs({});
    } else {
        const CommandResult r = ExpectFailureKeepsRules(2);
        EXPECT_TRUE(Contains(r.err, "/etc/fw_security")) << r.err;
        EXPECT_EQ(5901, query.error_code) << Encode(query);
        ExpectLogs({kSectionFail, kSettingsFail});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SyntaxTest, ::testing::ValuesIn(kSyntaxCases),
                         CaseName<SyntaxCase>);

// A malformed line is named with its file and line.
TEST_F(RulesTest, MalformedLineIsNamed)
{
    WriteFile(ConfPath("br-lan"), "[SETTINGS]\npptp_passthrough_enable=yes\nnonsense\n");
    const CommandResult r = ExpectFailureKeepsRules(2);
    EXPECT_TRUE(Contains(r.err, "/etc/fw_security/br-lan.conf:3: malformed line")) << r.err;
    ExpectLogs({kSettingsFail});
}

TEST_F(RulesTest, DirectoryInPlaceOfSettingsFile)
{
    ASSERT_EQ(0, mkdir(ConfPath("br-lan").c_str(), 0755));
    const CommandResult r = ExpectFailureKeepsRules(2);
    EXPECT_TRUE(Contains(r.err, "br-lan.conf: not a readable file")) << r.err;
    ExpectLogs({kSettingsFail});
}

// While an update is in flight its temporary file is read instead of the
// settings file, whole: keys it lacks are off, not taken from the other.
TEST_F(RulesTest, TemporaryFileWinsOverSettingsFile)
{
    SKIP_WITHOUT_PPTP_HELPER();
    WriteFile(ConfPath("br-lan"),
              "[SETTINGS]\npptp_passthrough_enable=no\nipsec_passthrough_enable=yes\n");
    WriteFile(TmpPath("br-lan"), "[SETTINGS]\npptp_passthrough_enable=yes\n");
    ASSERT_EQ(0, RunScript({"restart"}).status);
    EXPECT_EQ(SwitchText(true, false, false), Enforced("br-lan"));

    // A broken temporary file fails the run, however good the settings file.
    WriteFile(TmpPath("br-lan"), "broken\n");
    ExpectFailureKeepsRules(2);
    ExpectLogs({kSettingsFail});

    unlink(TmpPath("br-lan").c_str());
    ASSERT_EQ(0, RunScript({"restart"}).status);
    EXPECT_EQ(SwitchText(false, true, false), Enforced("br-lan"));
}

// ---- failed applies ----

// iptables-restore that cannot get the xtables lock in time fails the run.
TEST_F(RulesTest, XtablesLockHeldKeepsRulesInForce)
{
    SKIP_WITHOUT_PPTP_HELPER();
    WriteFile(ConfPath("br-lan"), AllOn());
    {
        FileLock lock("/run/xtables.lock");
        const CommandResult r = ExpectFailureKeepsRules(3, {"FW_SECURITY_LOCK_WAIT=1"});
        EXPECT_TRUE(Contains(r.err, "xtables lock")) << r.err;
        ExpectLogs({"iptables-restore failed: %s"});
    }
    ASSERT_EQ(0, RunScript({"restart"}).status);
    EXPECT_EQ(SwitchText(true, true, true), Enforced("br-lan"));
}

// iptables-restore commits table by table. When the filter part fails after
// the raw part went in, the raw chain is put back. No failure of a valid
// filter part can be provoked on demand (it takes a concurrent change of the
// tables between the script's read and its write), so an iptables-restore
// ahead on PATH commits the first table of its input and fails on the next,
// as the real one would.
TEST_F(RulesTest, FailureAfterRawCommitPutsRawChainBack)
{
    SKIP_WITHOUT_PPTP_HELPER();
    MustRun({"mkdir", "-p", "/run/fwtest/bin"});
    WriteFile(
        "/run/fwtest/bin/iptables-restore",
        "#!/bin/sh\n"
        "input=$(cat)\n"
        "printf '%s\\n' \"${input%%COMMIT*}COMMIT\" | /usr/sbin/iptables-restore \"$@\" || exit 1\n"
        "case \"${input#*COMMIT}\" in\n"
        "*'*'*) echo 'iptables-restore: COMMIT of the next table failed' >&2; exit 1 ;;\n"
        "esac\n",
        0755);
    WriteFile(ConfPath("br-lan"), AllOn()); // the helper rule for br-lan is new
    const CommandResult r =
        ExpectFailureKeepsRules(3, {"PATH=/run/fwtest/bin:/usr/sbin:/usr/bin:/sbin:/bin"});
    EXPECT_TRUE(Contains(r.err, "COMMIT of the next table failed")) << r.err;
    ExpectLogs({"iptables-restore failed: %s"});
}

// The IPv6 part goes in after the IPv4 one. When it fails, the IPv4 tables
// are put back as the run found them: this script's chains that were not
// there deleted again, its hooks back where they stood. An ip6tables-restore
// ahead on PATH fails, as no failure of a valid IPv6 part can be provoked on
// demand either; stop, which removes the IPv4 part first, puts it back too.
struct Ipv6FailureCase {
    const char *name;
    std::vector<std::vector<std::string>> before; // iptables calls, or "stop"
};

void PrintTo(const Ipv6FailureCase &c, std::ostream *os) { *os << c.name; }

const Ipv6FailureCase kIpv6FailureCases[] = {
    {"RulesInForce", {}},
    {"NoneInForce", {{"stop"}}},
    {"HooksBehindOtherRules",
     {{"-I", "FORWARD", "1", "-i", "lan1", "-j", "ACCEPT"},
      {"-A", "FORWARD", "-j", "VPN_PASSTHROUGH"},
      {"-t", "raw", "-I", "PREROUTING", "1", "-i", "lan1", "-j", "ACCEPT"}}},
};

class Ipv6FailureTest : public RulesTest, public ::testing::WithParamInterface<Ipv6FailureCase> {};

TEST_P(Ipv6FailureTest, LeavesBothFamiliesAsTheyWere)
{
    SKIP_WITHOUT_PPTP_HELPER();
    for (const auto &step : GetParam().before) {
        if (step[0] == "stop") {
            ASSERT_EQ(0, RunScript({"stop"}).status);
            continue;
        }
        std::vector<std::string> argv = {"iptables", "-w"};
        argv.insert(argv.end(), step.begin(), step.end());
        MustRun(argv);
    }
    MustRun({"mkdir", "-p", "/run/fwtest/bin"});
    WriteFile("/run/fwtest/bin/ip6tables-restore",
              "#!/bin/sh\ncat >/dev/null\necho 'ip6tables-restore: line 2 failed' >&2\nexit 1\n",
              0755);
    const std::string path = "PATH=/run/fwtest/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    WriteFile(ConfPath("br-lan"), AllOn()); // new IPv4 rules in both tables
    CommandResult r = ExpectFailureKeepsRules(3, {path});
    EXPECT_TRUE(Contains(r.err, "ip6tables-restore: line 2 failed")) << r.err;
    ExpectLogs({"ip6tables-restore failed: %s"});

    ASSERT_EQ(0, RunScript({"restart"}).status);
    const std::string before = SavedTables();
    r = RunScript({"stop"}, {path});
    EXPECT_EQ(3, r.status) << r.err;
    EXPECT_EQ(before, SavedTables());
    ExpectLogs({"ip6tables-restore failed: %s"});
}

INSTANTIATE_TEST_SUITE_P(Cases, Ipv6FailureTest, ::testing::ValuesIn(kIpv6FailureCases),
                         CaseName<Ipv6FailureCase>);

// ---- what stop leaves, and where the hooks go ----

constexpr const char *kTools[] = {"iptables", "ip6tables"};

class ApplianceRulesTest : public RulesTest {
protected:
    void SetUp() override
    {
        // The appliance's own rules in the tables the script writes to, and
        // in one it does not, in both families.
        for (const char *tool : kTools) {
            for (const auto &rule : std::vector<std::vector<std::string>>{
                     {"-P", "FORWARD", "DROP"},
                     {"-A", "FORWARD", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j",
                      "ACCEPT"},
                     {"-A", "FORWARD", "-i", "br-lan", "-o", "wan", "-j", "ACCEPT"},
                     {"-N", "APP_INPUT"},
                     {"-A", "APP_INPUT", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"},
                     {"-A", "INPUT", "-j", "APP_INPUT"},
                     {"-t", "raw", "-A", "PREROUTING", "-i", "lo", "-j", "CT", "--notrack"},
                     {"-t", "mangle", "-A", "FORWARD", "-p", "tcp", "--tcp-flags", "SYN,RST", "SYN",
                      "-j", "TCPMSS", "--clamp-mss-to-pmtu"},
                 }) {
                std::vector<std::string> argv = {tool, "-w"};
                argv.insert(argv.end(), rule.begin(), rule.end());
                MustRun(argv);
            }
        }
        RulesTest::SetUp();
    }

    void TearDown() override
    {
        RulesTest::TearDown();
        for (const char *tool : kTools) {
            for (const auto &args : std::vector<std::vector<std::string>>{
                     {"-P", "FORWARD", "ACCEPT"},
                     {"-F"},
                     {"-X", "APP_INPUT"},
                     {"-t", "raw", "-F"},
                     {"-t", "mangle", "-F"},
                 }) {
                std::vector<std::string> argv = {tool, "-w"};
                argv.insert(argv.end(), args.begin(), args.end());
                RunCommand(argv);
            }
        }
    }

    // The rules of a built-in chain, in order.
    static std::vector<std::string> Chain(const std::string &table, const std::string &chain,
                                          Family family = Family::kIpv4)
    {
        const std::string dump = SavedTable(table, family);
        std::vector<std::string> rules;
        const std::string head = "-A " + chain + " ";
        size_t start = 0;
        while (start < dump.size()) {
            const size_t end = dump.find('\n', start);
            const std::string line = dump.substr(start, end - start);
            if (line.rfind(head, 0) == 0)
                rules.push_back(line);
            start = end == std::string::npos ? dump.size() : end + 1;
        }
        return rules;
    }
};

TEST_F(ApplianceRulesTest, HooksComeFirstOnceAndRunsRepeat)
{
    auto forward = Chain("filter", "FORWARD");
    ASSERT_EQ(3u, forward.size());
    EXPECT_EQ("-A FORWARD -j VPN_PASSTHROUGH", forward[0]);
    EXPECT_EQ("-A PREROUTING -j VPN_PASSTHROUGH_HELPER", Chain("raw", "PREROUTING").at(0));
    // IPv6 has the filter hook alone: the pptp helper is IPv4's.
    const auto forward6 = Chain("filter", "FORWARD", Family::kIpv6);
    ASSERT_EQ(3u, forward6.size());
    EXPECT_EQ("-A FORWARD -j VPN_PASSTHROUGH", forward6[0]);
    EXPECT_EQ(1u, Chain("raw", "PREROUTING", Family::kIpv6).size());

    const std::string once = SavedTables();
    ASSERT_EQ(0, RunScript({"restart"}).status);
    EXPECT_EQ(once, SavedTables());

    // Rules put ahead of the hook since: the next run puts it first again,
    // once, and keeps them.
    MustRun({"iptables", "-w", "-I", "FORWARD", "1", "-i", "lan1", "-j", "ACCEPT"});
    MustRun({"iptables", "-w", "-t", "raw", "-I", "PREROUTING", "1", "-i", "lan1", "-j", "ACCEPT"});
    MustRun({"ip6tables", "-w", "-I", "FORWARD", "1", "-i", "lan1", "-j", "ACCEPT"});
    MustRun({"ip6tables", "-w", "-A", "FORWARD", "-j", "VPN_PASSTHROUGH"});
    ASSERT_EQ(0, RunScript({"restart"}).status);
    for (const Family family : {Family::kIpv4, Family::kIpv6}) {
        forward = Chain("filter", "FORWARD", family);
        ASSERT_EQ(4u, forward.size());
        EXPECT_EQ("-A FORWARD -j VPN_PASSTHROUGH", forward[0]);
        EXPECT_EQ("-A FORWARD -i lan1 -j ACCEPT", forward[1]);
    }
    const auto prerouting = Chain("raw", "PREROUTING");
    ASSERT_EQ(3u, prerouting.size());
    EXPECT_EQ("-A PREROUTING -j VPN_PASSTHROUGH_HELPER", prerouting[0]);
    EXPECT_EQ("-A PREROUTING -i lan1 -j ACCEPT", prerouting[1]);
    MustRun({"iptables", "-w", "-D", "FORWARD", "-i", "lan1", "-j", "ACCEPT"});
    MustRun({"iptables", "-w", "-t", "raw", "-D", "PREROUTING", "-i", "lan1", "-j", "ACCEPT"});
    MustRun({"ip6tables", "-w", "-D", "FORWARD", "-i", "lan1", "-j", "ACCEPT"});
}

TEST_F(ApplianceRulesTest, StopLeavesTheTablesAsBeforeStart)
{
    ASSERT_EQ(0, RunScript({"stop"}).status);
    const std::string before = SavedTables();
    EXPECT_FALSE(Contains(before, "VPN_PASSTHROUGH")) << before;

    WriteFile(ConfPath("br-lan"), "[SETTINGS]\nl2tp_passthrough_enable=yes\n");
    ASSERT_EQ(0, RunScript({"start"}).status);
    ASSERT_NE(before, SavedTables());
    ASSERT_EQ(0, RunScript({"stop"}).status);
    EXPECT_EQ(before, SavedTables());
    // Stopping what is stopped changes nothing.
    ASSERT_EQ(0, RunScript({"stop"}).status);
    EXPECT_EQ(before, SavedTables());
}

TEST_F(ApplianceRulesTest, StatusPrintsTheRulesInForce)
{
    SKIP_WITHOUT_PPTP_HELPER();
    CommandResult r = RunScript({"status"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(Contains(r.out, "-t filter -A FORWARD -j VPN_PASSTHROUGH\n")) << r.out;
    EXPECT_TRUE(Contains(r.out,
                         "-t raw -A VPN_PASSTHROUGH_HELPER -i wan -p tcp -m tcp --dport 1723 "
                         "-j CT --helper pptp\n"))
        << r.out;
    // The rules of the chains each switch's connections are sorted into, too.
    EXPECT_TRUE(Contains(r.out, "-t filter -A VPN_PASSTHROUGH -p esp -m conntrack --ctstate NEW "
                                "-j VPN_PASSTHROUGH_IPSEC\n"))
        << r.out;
    EXPECT_TRUE(
        Contains(r.out, "-t filter -A VPN_PASSTHROUGH_IPSEC -i wan -j CONNMARK --set-xmark "))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "-t filter -A VPN_PASSTHROUGH_L2TP -i br-lan -j DROP\n")) << r.out;
    // IPv6's after its family's option.
    EXPECT_TRUE(Contains(r.out, "\n-6 -t filter -A FORWARD -j VPN_PASSTHROUGH\n")) << r.out;
    EXPECT_TRUE(Contains(r.out,
                         "\n-6 -t filter -A VPN_PASSTHROUGH -m ah -m conntrack --ctstate NEW "
                         "-j VPN_PASSTHROUGH_IPSEC\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "\n-6 -t filter -A VPN_PASSTHROUGH_L2TP -i br-lan -j DROP\n"))
        << r.out;
    EXPECT_FALSE(Contains(r.out, "APP_INPUT")) << r.out;
    ASSERT_EQ(0, RunScript({"stop"}).status);
    r = RunScript({"status"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
}

// An interface that vanishes between the listing and the reading of its
// index (a PPP link that dropped) gets no rules, and fails nothing.
TEST_F(RulesTest, VanishedInterfaceGetsNoRules)
{
    MustRun({"mkdir", "-p", "/run/fwtest/net/ppp0"});
    MustRun({"ln", "-s", "/sys/class/net/br-lan", "/run/fwtest/net/br-lan"});
    WriteFile(ConfPath("ppp0"), AllOn());
    const CommandResult r = RunScript({"restart"}, {"FW_SECURITY_NET_DIR=/run/fwtest/net"});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string rules = SavedTable("filter") + SavedTable("raw");
    EXPECT_FALSE(Contains(rules, " -i ppp0 ")) << rules;
    EXPECT_EQ(SwitchText(false, false, false), Enforced("br-lan"));
}

// The mark's field holds interface indexes up to 8191; beyond, a switch that
// is on admits its connections unmarked (so switching it off stops only new
// ones), and one that is off still drops.
TEST_F(RulesTest, InterfaceIndexBeyondTheMarkField)
{
    SKIP_WITHOUT_PPTP_HELPER();
    MustRun({"ip", "link", "add", "name", "fwbig", "index", "9000", "type", "bridge"});
    WriteFile(ConfPath("fwbig"), "[SETTINGS]\npptp_passthrough_enable=yes\n");
    const CommandResult r = RunScript({"restart"});
    RunCommand({"ip", "link", "del", "fwbig"});
    ASSERT_EQ(0, r.status) << r.err;
    const std::string filter = SavedTable("filter");
    EXPECT_FALSE(Contains(filter, "-A VPN_PASSTHROUGH_PPTP -i fwbig ")) << filter;
    EXPECT_TRUE(Contains(filter, "-A VPN_PASSTHROUGH_IPSEC -i fwbig -j DROP\n")) << filter;
    EXPECT_TRUE(Contains(SavedTable("raw"), "-A VPN_PASSTHROUGH_HELPER -i fwbig -p tcp"));
}

// ---- interface names ----

// Names the kernel accepts but that would read otherwise in a rule ("+" is a
// wildcard, "!" a negation) or split the restore input fail the run: none of
// them is written into a rule, and no interface is left ungoverned.
class NameTest : public RulesTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(NameTest, UnusableInterfaceNameFailsTheRun)
{
    const std::string name = GetParam();
    MustRun({"ip", "link", "add", name, "type", "bridge"});
    const CommandResult r = ExpectFailureKeepsRules(3);
    RunCommand({"ip", "link", "del", name});
    EXPECT_TRUE(Contains(r.err, "interface name not usable in a rule: " + name)) << r.err;
    ExpectLogs({"interface name not usable in a rule: %s"});
}

INSTANTIATE_TEST_SUITE_P(Names, NameTest,
                         ::testing::Values("br+", "a!b", "a\"b", "a#b", "-lead", ".dot", "a*b"),
                         [](const ::testing::TestParamInfo<const char *> &param) {
                             return "Name" + std::to_string(param.index);
                         });

// ---- cost ----

// The rule set costs the same processes whatever the number of interfaces:
// tools ahead on PATH count their calls and hand over to the real ones.
TEST_F(RulesTest, CostDoesNotGrowWithInterfaces)
{
    SKIP_WITHOUT_PPTP_HELPER();
    const std::string bin = "/run/fwtest/costbin";
    MustRun({"mkdir", "-p", bin});
    for (const char *tool :
         {"iptables", "iptables-save", "iptables-restore", "ip6tables", "ip6tables-save",
          "ip6tables-restore", "awk", "conntrack", "logger", "cat", "head", "tr", "wc", "ls"}) {
        const CommandResult where = RunCommand({"sh", "-c", std::string("command -v ") + tool});
        ASSERT_EQ(0, where.status) << tool;
        WriteFile(bin + "/" + tool,
                  "#!/bin/sh\necho " + std::string(tool) + " >> /run/fwtest/calls\nexec " +
                      where.out.substr(0, where.out.find('\n')) + " \"$@\"\n",
                  0755);
    }
    const int kBridges = 24;
    std::string add, del;
    for (int i = 0; i < kBridges; ++i) {
        const std::string name = "fwcost" + std::to_string(i);
        add += "link add " + name + " type bridge\n";
        del += "link del " + name + "\n";
        WriteFile(ConfPath(name), i % 2 ? AllOn() : "[SETTINGS]\nipsec_passthrough_enable=yes\n");
    }
    WriteFile("/run/fwtest/add.batch", add);
    WriteFile("/run/fwtest/del.batch", del);
    MustRun({"ip", "-batch", "/run/fwtest/add.batch"});

    auto calls = [&] {
        std::map<std::string, int> count;
        const std::string log = ReadFile("/run/fwtest/calls");
        unlink("/run/fwtest/calls");
        size_t start = 0;
        while (start < log.size()) {
            const size_t end = log.find('\n', start);
            ++count[log.substr(start, end - start)];
            start = end + 1;
        }
        return count;
    };
    const std::string path = "PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin";
    CommandResult r = RunScript({"restart"}, {path});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ((std::map<std::string, int>{{"ip6tables-restore", 1},
                                          {"ip6tables-save", 1},
                                          {"iptables-restore", 1},
                                          {"iptables-save", 1}}),
              calls());
    EXPECT_EQ(SwitchText(true, true, true), Enforced("fwcost1"));
    EXPECT_EQ(SwitchText(false, true, false), Enforced("fwcost0"));

    // Every switch of every interface off: one conntrack per switch that
    // went off, and still one restore.
    for (int i = 0; i < kBridges; ++i)
        unlink(ConfPath("fwcost" + std::to_string(i)).c_str());
    unlink(ConfPath("wan").c_str());
    r = RunScript({"restart"}, {path});
    ASSERT_EQ(0, r.status) << r.err;
    auto second = calls();
    EXPECT_EQ(1, second["iptables-restore"]);
    EXPECT_EQ(1, second["ip6tables-restore"]);
    EXPECT_EQ(0, second["awk"]);
    // Half the bridges had three switches on, half one, and wan three: one
    // conntrack for each of those marks, which deletes both families'
    // connections.
    EXPECT_EQ(kBridges / 2 * 3 + kBridges / 2 + 3, second["conntrack"]);
    EXPECT_EQ(0, second["iptables"] + second["ip6tables"]);

    MustRun({"ip", "-batch", "/run/fwtest/del.batch"});
}

// The script at the platform's path execs the program: a run is one process
// of its own, which starts the four tools and nothing else (no shell, no
// helper).
TEST_F(RulesTest, ScriptExecsTheProgram)
{
    MustRun({"mkdir", "-p", kRecordDir});
    const std::string trace = std::string(kRecordDir) + "/exec.trace";
    // A leak check cannot run under ptrace: a sanitizer build's is left out.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string no_leak_check =
        std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0";
    const CommandResult r = RunCommand({"env", no_leak_check, "strace", "-f", "-qq", "-o", trace,
                                        "-e", "trace=execve", kScript, "restart"});
    ASSERT_EQ(0, r.status) << r.err;
    // strace -f starts each line with the pid; only the execs that succeeded.
    std::map<std::string, std::vector<std::string>> by_pid;
    std::istringstream lines(ReadFile(trace));
    for (std::string line; std::getline(lines, line);) {
        const size_t open = line.find("execve(\"");
        if (open == std::string::npos || line.compare(line.size() - 4, 4, " = 0") != 0)
            continue;
        const size_t from = open + 8;
        by_pid[line.substr(0, line.find(' '))].push_back(
            line.substr(from, line.find('"', from) - from));
    }
    std::vector<std::string> script, tools;
    for (const auto &pid : by_pid) {
        if (pid.second.front() == kScript) {
            script = pid.second;
            continue;
        }
        for (const std::string &path : pid.second)
            tools.push_back(path.substr(path.rfind('/') + 1));
    }
    std::sort(tools.begin(), tools.end());
    EXPECT_EQ((std::vector<std::string>{kScript, kRuleSetBuilder}), script);
    EXPECT_EQ((std::vector<std::string>{"ip6tables-restore", "ip6tables-save", "iptables-restore",
                                        "iptables-save"}),
              tools);
}

} // namespace
