// The module through the command-line host, as an operator or a web page's
// back end calls it: exact answer lines and exit codes. Also the failures
// nothing real can provoke (allocations, a hash value that cannot be set),
// injected at the core library's failure points of its test build.
#include "appliance_test.h"

#include <algorithm>

using namespace appliance;

namespace {

class CliTest : public ApplianceTest {
public:
    CommandResult Cli(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {BinDir() + "/tavo-webapi", "call", "--modules", ModulesDir()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv);
    }

    // The same, with the core library's failure point name enabled.
    CommandResult Injected(const std::string &point, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {"fiu-run", "-f", "", "-c", "enable name=" + point,
                                         "env", "LD_LIBRARY_PATH=" + FiuLibDir(),
                                         BinDir() + "/tavo-webapi", "call", "--modules", ModulesDir()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv);
    }
};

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
    ExpectLogs({});
}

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
    const CommandResult r = RunCommand({BinDir() + "/tavo-webapi", "call", "--modules", ModulesDir(),
                                 "--version", "2", kStatusApi, "get"});
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(0u, r.out.find("{\"error_code\":-4,")) << r.out;
    TakeLogs(); // the host's own log line
}

struct InjectedCase {
    const char *name;
    const char *point;
    const char *api;
    const char *method;
    const char *params;
    std::vector<std::string> logs;
};

const char kSetParams[] = R"({"adapter":"wan","pptp_passthrough_enable":true,)"
                          R"("ipsec_passthrough_enable":true,"l2tp_passthrough_enable":true})";

const InjectedCase kInjected[] = {
    {"StatusListAlloc", "tlibc/list/alloc", kStatusApi, "get", "{}",
     {"%s:%d TLIBCSzListAlloc fail![0x%04X %s:%d]"}},
    {"GetListAlloc", "tlibc/list/alloc", kSettingsApi, "get", R"({"adapter":"wan"})",
     {"%s:%d TLIBCSzListAlloc fail![0x%04X %s:%d]"}},
    {"GetHashAlloc", "tlibc/hash/alloc", kSettingsApi, "get", R"({"adapter":"wan"})",
     {"%s:%d Failed to TLIBCSzHashAlloc()[0x%04X %s:%d]"}},
    // Before any temporary file exists: its removal reports too.
    {"SetHashAlloc", "tlibc/hash/alloc", kSettingsApi, "set", kSetParams,
     {"%s:%d failed to dump conf into tmp file[0x%04X %s:%d]",
      "%s:%d failed to remove file[0x%04X %s:%d]"}},
    {"SetHashValue", "tlibc/hash/set", kSettingsApi, "set", kSetParams,
     {"%s:%d failed to dump conf into tmp file[0x%04X %s:%d]"}},
    {"SetListAlloc", "tlibc/list/alloc", kSettingsApi, "set", kSetParams,
     {"%s:%d TLIBCSzListAlloc fail![0x%04X %s:%d]"}},
};

class InjectedTest : public CliTest, public ::testing::WithParamInterface<InjectedCase> {};

TEST_P(InjectedTest, Answers5901AndLeavesNothing)
{
    const InjectedCase &c = GetParam();
    constexpr char kOld[] = "[SETTINGS]\npptp_passthrough_enable=no\n";
    WriteFile(ConfPath("wan"), kOld);

    const CommandResult r = Injected(c.point, {c.api, c.method, c.params});
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ("{\"error_code\":5901,\"data\":null}\n", r.out) << r.err;
    ExpectLogs(c.logs);
    EXPECT_EQ(kOld, ReadFile(ConfPath("wan")));
    EXPECT_EQ((std::vector<std::string>{"sysconf", "wan.conf"}), ListDir(kConfDir));
    EXPECT_EQ(0, ScriptRuns());

    // Without the fault the same request goes through.
    const CommandResult again = Cli({c.api, c.method, c.params});
    EXPECT_EQ(0, again.status) << again.out << again.err;
    ExpectLogs({});
}

INSTANTIATE_TEST_SUITE_P(Points, InjectedTest, ::testing::ValuesIn(kInjected),
                         CaseName<InjectedCase>);

} // namespace

namespace {

// What the host sees of the module: exactly its three rows, in table order,
// and only the table and its entry functions exported.
TEST_F(ApplianceTest, ModuleTableAndExports)
{
    std::vector<std::string> rows;
    for (const auto &route : Host().routes())
        rows.push_back(route.api + " " + std::to_string(route.version) + " " + route.method);
    EXPECT_EQ((std::vector<std::string>{"TAVO.Core.Security.VPNPassthrough 1 get",
                                        "TAVO.Core.Security.VPNPassthrough.Status 1 get",
                                        "TAVO.Core.Security.VPNPassthrough 1 set"}),
              rows);

    const std::string module = ModulesDir() + "/TAVO.Core.Security.VPNPassthrough.so";
    const CommandResult nm = RunCommand({"nm", "-D", "--defined-only", "--format=posix", module});
    ASSERT_EQ(0, nm.status) << nm.err;
    std::vector<std::string> names;
    size_t start = 0;
    while (start < nm.out.size()) {
        const size_t end = nm.out.find('\n', start);
        const std::string line = nm.out.substr(start, end - start);
        names.push_back(line.substr(0, line.find(' ')));
        start = end == std::string::npos ? nm.out.size() : end + 1;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"APIConfGet", "APIConfSet", "APIStatusGet", "GetAPITable",
                                        "gTable"}),
              names);

    const CommandResult dyn = RunCommand({"readelf", "-d", module});
    EXPECT_NE(std::string::npos,
              dyn.out.find("Library soname: [TAVO.Core.Security.VPNPassthrough.so]"))
        << dyn.out;
}

} // namespace
