// The module through the command-line host, as an operator or a web page's
// back end calls it: exact answer lines and exit codes.
#include "appliance_test.h"

#include <algorithm>

using namespace appliance;

namespace {

class CliTest : public ApplianceTest {
public:
    static CommandResult Cli(const std::vector<std::string> &args) { return CallCli(args); }
};

// The get is a separate call, so it sees the new values only if the set stored them. The answer
// lists the keys alphabetically (ipsec, l2tp, pptp) although the set gave pptp first.
TEST_F(CliTest, SetThenGet)
{
    CommandResult r = Cli({kSettingsApi, "set",
                           R"({"adapter":"br-lan","pptp_passthrough_enable":false,)"
                           R"("ipsec_passthrough_enable":true,"l2tp_passthrough_enable":false})"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("{\"error_code\":0,\"data\":null}\n", r.out);

    r = Cli({kSettingsApi, "get", R"({"adapter":"br-lan"})"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("{\"error_code\":0,\"data\":{\"ipsec_passthrough_enable\":true,"
              "\"l2tp_passthrough_enable\":false,\"pptp_passthrough_enable\":false}}\n",
              r.out);

    r = Cli({kStatusApi, "get"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("{\"error_code\":0,\"data\":{\"support_vpn_passthrough\":true}}\n", r.out);
    // Covers all three calls above: a successful set, get or status is expected to log nothing.
    ExpectLogs({});
}

// An error from the module still prints a complete answer line on standard output and exits with
// 1, unlike the host's own miss below, which exits with 2.
TEST_F(CliTest, ModuleErrorExitsOne)
{
    const CommandResult r = Cli({kSettingsApi, "get", R"({"adapter":"nope0"})"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("{\"error_code\":4311,\"data\":null}\n", r.out);
    ExpectLogs({"%s:%d No such interface [nope0][0x%04X %s:%d]"});
}

// Only the listed names are registered; another version is the host's miss.
TEST_F(CliTest, OnlyVersionOne)
{
    const CommandResult r = RunCommand({BinDir() + "/tavo-webapi", "call", "--modules",
                                        ModulesDir(), "--version", "2", kStatusApi, "get"});
    EXPECT_EQ(2, r.status);
    // Position 0 means the output starts with this text. Only the code is pinned, and whatever
    // follows the comma may vary.
    EXPECT_EQ(0u, r.out.find("{\"error_code\":-4,")) << r.out;
    TakeLogs(); // the host's own log line
}

} // namespace

namespace {

struct ModuleCase {
    const char *name;
    std::string file;
    std::vector<std::string> rows;    // in table order
    std::vector<std::string> exports; // sorted
};
APPLIANCE_CASE_PRINTS_NAME(ModuleCase)

const ModuleCase kModules[] = {
    {"VPNPassthrough",
     "TAVO.Core.Security.VPNPassthrough.so",
     {"TAVO.Core.Security.VPNPassthrough 1 get", "TAVO.Core.Security.VPNPassthrough.Status 1 get",
      "TAVO.Core.Security.VPNPassthrough 1 set"},
     {"APIConfGet", "APIConfSet", "APIStatusGet", "GetAPITable", "gTable"}},
    {"NetworkInterfaces",
     "TAVO.Core.Network.Interfaces.so",
     {"TAVO.Core.Network.Interfaces 1 get"},
     {"APIInterfacesGet", "GetAPITable", "gTable"}},
    {"FirewallCounters",
     "TAVO.Core.Security.FirewallCounters.so",
     {"TAVO.Core.Security.FirewallCounters 1 get"},
     {"APIFirewallCountersGet", "GetAPITable", "gTable"}},
};

// Runs once for each row of kModules, with the appliance fixture set up around every case.
class ModuleTest : public ApplianceTest, public ::testing::WithParamInterface<ModuleCase> {};

// What the host sees of each module of the folder: exactly its rows, in
// table order, and only the table and its entry functions exported.
TEST_P(ModuleTest, TableAndExports)
{
    const ModuleCase &c = GetParam();
    const std::string module = ModulesDir() + "/" + c.file;
    std::vector<std::string> rows;
    // The host lists the routes of the whole folder, so they are narrowed to this module by its
    // full path. The rows are not sorted before the comparison, so a changed table order fails the
    // test.
    for (const auto &route : Host().routes()) {
        if (route.module == module)
            rows.push_back(route.api + " " + std::to_string(route.version) + " " + route.method);
    }
    EXPECT_EQ(c.rows, rows);

    // Lists the dynamic symbols the module defines itself, leaving out those it imports. The posix
    // format puts the name first on each line, followed by a space and the type.
    const CommandResult nm = RunCommand({"nm", "-D", "--defined-only", "--format=posix", module});
    ASSERT_EQ(0, nm.status) << nm.err;
    std::vector<std::string> names;
    size_t start = 0;
    while (start < nm.out.size()) {
        // Without a final newline, end is npos: substr then takes the rest of the text, and start
        // moves to the size, which ends the loop.
        const size_t end = nm.out.find('\n', start);
        const std::string line = nm.out.substr(start, end - start);
        names.push_back(line.substr(0, line.find(' ')));
        start = end == std::string::npos ? nm.out.size() : end + 1;
    }
    // Sorts by byte value, so capitals come before small letters and gTable lands after
    // GetAPITable. The exports of a new ModuleCase must be written in that same order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(c.exports, names);

    // The soname recorded in the module must equal its file name, so renaming one without the
    // other fails here.
    const CommandResult dyn = RunCommand({"readelf", "-d", module});
    EXPECT_NE(std::string::npos, dyn.out.find("Library soname: [" + c.file + "]")) << dyn.out;
}

INSTANTIATE_TEST_SUITE_P(Folder, ModuleTest, ::testing::ValuesIn(kModules), CaseName<ModuleCase>);

// Every module from the one folder, in the order of their file names, as
// `tavo-webapi routes` lists them.
TEST_F(ApplianceTest, RoutesOfTheModulesFolder)
{
    const std::string interfaces = ModulesDir() + "/TAVO.Core.Network.Interfaces.so";
    const std::string counters = ModulesDir() + "/TAVO.Core.Security.FirewallCounters.so";
    const std::string vpn = ModulesDir() + "/TAVO.Core.Security.VPNPassthrough.so";
    const CommandResult r =
        RunCommand({BinDir() + "/tavo-webapi", "routes", "--modules", ModulesDir()});
    EXPECT_EQ(0, r.status) << r.err;
    // Files are in name order, but the rows of one file stay in table order: for the VPN module,
    // Status get stands between the plain get and set, which sorting the rows would not give.
    EXPECT_EQ("TAVO.Core.Network.Interfaces 1 get " + interfaces + "\n" +
                  "TAVO.Core.Security.FirewallCounters 1 get " + counters + "\n" +
                  "TAVO.Core.Security.VPNPassthrough 1 get " + vpn + "\n" +
                  "TAVO.Core.Security.VPNPassthrough.Status 1 get " + vpn + "\n" +
                  "TAVO.Core.Security.VPNPassthrough 1 set " + vpn + "\n",
              r.out);
    // The host used inside the test must find as many routes as the command printed: 1 + 1 + 3 =
    // 5. A module added to the folder changes both expectations.
    EXPECT_EQ(5u, Host().routes().size());
}

} // namespace
