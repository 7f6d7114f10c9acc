// tavo-webapi as an operator or a web page's back end runs it: the answer
// line, the exit status, and what goes to standard error.
#include "program_copy.h"
#include "support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using webapi_test::kGoodModules;
using webapi_test::kMixedModules;
using webapi_test::kProgram;
using webapi_test::Result;
using webapi_test::Spawn;

// Compared word for word in three places: after the reason of each usage error, within the general
// help, and at the head of call's own help. A change to the program's synopsis has to be made here
// too.
const char kCallUsage[] =
    "usage: tavo-webapi call [--modules DIR] [--lock-dir DIR] [--socket PATH] [--version N] API METHOD "
    "[PARAMS_JSON]\n";

// One command line and all that it must produce. The tests add what their rows have in common:
// Requests the newline that ends the answer, UsageErrors the usage text after err.
struct CallCase {
    std::vector<std::string> args; // after "call --modules <good modules>"
    int status;
    std::string out;
    std::string err; // what standard error holds (after "tavo-webapi[pid]: " for log lines)
};

// Standard error with the pid of each log line taken out.
std::string WithoutPids(const std::string &err)
{
    // Turns "tavo-webapi[812]: no such API: Test.Nope" into "LOG: no such API: Test.Nope", so that
    // expectations can be fixed strings. Lines without the bracketed pid, such as "tavo-webapi
    // call: too many arguments", stay as they are, which keeps log lines distinguishable from
    // plain messages.
    std::istringstream in(err);
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
        const std::string prefix = "tavo-webapi[";
        // The first "]: " is the one that closes the pid, so brackets later in the message are
        // left alone.
        const size_t close = line.find("]: ");
        if (line.compare(0, prefix.size(), prefix) == 0 && close != std::string::npos)
            line = "LOG: " + line.substr(close + 3);
        // getline() drops the newline and this puts one back, so the result ends in a newline
        // whenever there was any text; empty input stays empty.
        out += line + "\n";
    }
    return out;
}

// The locks of these calls stay in a folder of the test's own.
const std::string &LockDir()
{
    // Made on the first call and kept until the process ends, so the returned reference stays
    // valid and each Call() shares the one folder.
    static const webapi_test::TempDir dir;
    return dir.path();
}

// The words of args reach the program as separate arguments with no shell between, so JSON quotes
// and even an empty string arrive unchanged. They follow the options set here, which is why a case
// can begin with options of its own.
Result Call(const std::vector<std::string> &args, const std::string &modules = kGoodModules)
{
    std::vector<std::string> argv = {kProgram, "call",       "--modules",
                                     modules,  "--lock-dir", LockDir()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv);
}

// The audit line of a method other than get, asked on the command line
// (no get of these APIs tells what was before).
std::string Audited(const std::string &what, const std::string &params, int code)
{
    // The child runs under the test's uid, so getuid() here gives the number it logs. A non-empty
    // params brings its own leading space, as in " code=17 data={...}"; an empty one leaves "from
    // command line: (as it was: unknown)".
    return "LOG: audit: " + what + " by uid " + std::to_string(getuid()) +
           " from command line:" + params + " (as it was: unknown); error_code " +
           std::to_string(code) + "\n";
}

// The exit status tells who failed: code 17 from the module gives 1, the host's negative codes
// give 2. An unknown API, version or method is still audited with its code, but parameters that
// are refused (-1 and -2) leave only the failure's log line. Members come out sorted by name, as
// Json::Value keeps them, so b, a, s is answered as a, b, s. The audit line shows numbers and null
// as they are but reduces strings, arrays and objects to placeholders. The version option is
// accepted before or after the names, with a space or with "=".
TEST(Cli, Requests)
{
    // clang-format off
    const CallCase cases[] = {
        {{"Test.Alpha", "echo", R"({"b":[1,2],"a":null,"s":"x"})"}, 0, R"({"error_code":0,"data":{"a":null,"b":[1,2],"s":"x"}})",
         Audited("Test.Alpha v1 echo", " a=null b=[...] s=<string>", 0)},
        {{"Test.Beta", "ping"}, 0, R"({"error_code":0,"data":"pong"})", Audited("Test.Beta v1 ping", "", 0)},
        {{"--version", "2", "Test.Alpha", "describe"}, 0,
         R"({"error_code":0,"data":{"api":"Test.Alpha","method":"describe","version":2}})",
         Audited("Test.Alpha v2 describe", "", 0)},
        {{"Test.Alpha", "describe", "--version=2", "{}"}, 0,
         R"({"error_code":0,"data":{"api":"Test.Alpha","method":"describe","version":2}})",
         Audited("Test.Alpha v2 describe", "", 0)},
        {{"Test.Alpha", "fail", R"({"code":17,"data":{"why":"x"}})"}, 1, R"({"error_code":17,"data":{"why":"x"}})",
         Audited("Test.Alpha v1 fail", " code=17 data={...}", 17)},
        {{"Test.Misbehave", "log"}, 0, R"({"error_code":0,"data":null})",
         "LOG: a line from the module\n" + Audited("Test.Misbehave v1 log", "", 0)},
        // The host's failures of a request: the answer line, and the log line on standard error.
        {{"Test.Nope", "x"}, 2, R"({"error_code":-3,"data":null,"error":"no such API: Test.Nope"})",
         "LOG: no such API: Test.Nope\n" + Audited("Test.Nope v1 x", "", -3)},
        {{"--version", "3", "Test.Alpha", "echo"}, 2,
         R"({"error_code":-4,"data":null,"error":"no such version of the API: Test.Alpha v3"})",
         "LOG: no such version of the API: Test.Alpha v3\n" + Audited("Test.Alpha v3 echo", "", -4)},
        {{"Test.Alpha", "nope"}, 2, R"({"error_code":-5,"data":null,"error":"no such method: Test.Alpha v1 nope"})",
         "LOG: no such method: Test.Alpha v1 nope\n" + Audited("Test.Alpha v1 nope", "", -5)},
        {{"Test.Misbehave", "throw_std"}, 2,
         R"({"error_code":-8,"data":null,"error":"module threw an exception: Test.Misbehave v1 throw_std: disk on fire"})",
         "LOG: module threw an exception: Test.Misbehave v1 throw_std: disk on fire\n" +
             Audited("Test.Misbehave v1 throw_std", "", -8)},
        {{"Test.Alpha", "echo", "[1]"}, 2,
         R"({"error_code":-2,"data":null,"error":"malformed request: parameters not a JSON object"})",
         "LOG: malformed request: parameters not a JSON object\n"},
        {{"Test.Alpha", "echo", R"({"a":1)"}, 2,
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: ',' or '}' expected at line 1, column 7"})",
         "LOG: request is not valid JSON: ',' or '}' expected at line 1, column 7\n"},
        {{"Test.Alpha", "echo", ""}, 2,
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: the text ends early at line 1, column 1"})",
         "LOG: request is not valid JSON: the text ends early at line 1, column 1\n"},
        // Options end at "--".
        {{"--", "Test.Alpha", "echo", "{}"}, 0, R"({"error_code":0,"data":{}})", Audited("Test.Alpha v1 echo", "", 0)},
    };
    // clang-format on
    for (const CallCase &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Result r = Call(c.args);
        EXPECT_EQ(c.status, r.status);
        // An exact match: standard output holds the one answer line and nothing else, even when
        // the module logs during the call.
        EXPECT_EQ(c.out + "\n", r.out);
        EXPECT_EQ(c.err, WithoutPids(r.err));
    }
}

// PARAMS_JSON is read strictly, as a request over HTTP is: what jsoncpp
// alone would take (a comment, a name given twice, bytes that are not
// UTF-8, a lone surrogate) is refused with the reason.
TEST(Cli, ParamsStrictJson)
{
    // Columns count from 1 and point at the offending text. In {"a":1,"a":2} the first member
    // takes columns 2 to 6 and the comma 7, so the repeated name is reported at 8. In the UTF-8
    // case the string opens at 6 and its first byte, already invalid, is at 7.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"a":1 /* c */})", "a comment at line 1, column 8"},
        {R"({"a":1}// c)", "a comment at line 1, column 8"},
        {R"({"a":1,"a":2})", "a name given twice at line 1, column 8"},
        {"{\"a\":\"\xe9t\xe9\"}", "invalid UTF-8 at line 1, column 7"},
        {R"({"a":"\udfff"})", "a lone surrogate at line 1, column 7"},
        {R"({"a":1} {})", "text after the value at line 1, column 9"},
    };
    for (const auto &[params, reason] : cases) {
        SCOPED_TRACE(params);
        const Result r = Call({"Test.Alpha", "echo", params});
        EXPECT_EQ(2, r.status);
        // The reason is pasted into the JSON unescaped, so a reason added to the cases must not
        // contain quotes or backslashes.
        EXPECT_EQ(R"({"error_code":-1,"data":null,"error":"request is not valid JSON: )" + reason +
                      "\"}\n",
                  r.out);
        // The whole of standard error is this one line. There is no audit line, because the
        // parameters are refused before any method is asked for.
        EXPECT_EQ("LOG: request is not valid JSON: " + reason + "\n", WithoutPids(r.err));
    }
}

// A command line that cannot be understood gets no answer line at all, unlike a request the host
// refuses: standard output stays empty, and the reason and usage go to standard error. The version
// must be a whole number that fits an int, so 2147483648, one above the largest, is turned down
// just like "one", "1.0" and the empty string.
TEST(Cli, UsageErrors)
{
    // clang-format off
    const CallCase cases[] = {
        {{}, 2, "", "tavo-webapi call: API and METHOD are required\n"},
        {{"Test.Beta"}, 2, "", "tavo-webapi call: API and METHOD are required\n"},
        {{"Test.Beta", "ping", "{}", "extra"}, 2, "", "tavo-webapi call: too many arguments\n"},
        {{"--frob", "Test.Beta", "ping"}, 2, "", "tavo-webapi call: unknown option --frob\n"},
        {{"Test.Beta", "ping", "--version"}, 2, "", "tavo-webapi call: option --version needs a value\n"},
        {{"--version", "one", "Test.Beta", "ping"}, 2, "", "tavo-webapi call: --version must be an integer\n"},
        {{"--version", "1.0", "Test.Beta", "ping"}, 2, "", "tavo-webapi call: --version must be an integer\n"},
        {{"--version", "", "Test.Beta", "ping"}, 2, "", "tavo-webapi call: --version must be an integer\n"},
        {{"--version", "2147483648", "Test.Beta", "ping"}, 2, "", "tavo-webapi call: --version must be an integer\n"},
    };
    // clang-format on
    for (const CallCase &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Result r = Call(c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ("", r.out);
        // Compared without WithoutPids(), since these messages are plain text and carry no pid.
        EXPECT_EQ(c.err + kCallUsage, r.err);
    }
}

// Help that was asked for goes to standard output with status 0; the same usage after a mistake
// goes to standard error with status 2.
TEST(Cli, CommandsAndHelp)
{
    Result r = Spawn({kProgram});
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    // Finding the text at position 0 means the output starts with it; what follows may change
    // without failing the test.
    EXPECT_EQ(0u, r.err.find("tavo-webapi: no command given\nusage: tavo-webapi call")) << r.err;

    r = Spawn({kProgram, "frobnicate"});
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(0u, r.err.find("tavo-webapi: unknown command frobnicate\nusage: ")) << r.err;

    r = Spawn({kProgram, "--help"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_NE(std::string::npos, r.out.find(kCallUsage)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("tavo-webapi routes [--modules DIR]\n")) << r.out;

    // Each subcommand's --help: the usage line and the options.
    // clang-format off
    const std::pair<const char *, std::string> helps[] = {
        {"call", kCallUsage + std::string(
             "  --modules DIR        the modules to load (default: the folder beside the program)\n"
             "  --lock-dir DIR       the per-API locks, shared with the service "
             "(default /run/tavo-webapi)\n"
             "  --socket PATH        ask the service on this Unix socket instead; it has its own\n"
             "                       modules and locks\n"
             "  --version N          the API's version (default 1)\n"
             "  PARAMS_JSON          the parameters, a JSON object (default {})\n"
             "Prints the answer line. Exit status: 0 success, 1 the module answered an error,\n"
             "2 usage or host failure.\n")},
        {"routes",
         "usage: tavo-webapi routes [--modules DIR]\n"
         "  --modules DIR        the modules to list (default: the folder beside the program)\n"
         "Prints a line per route, in the order they load: API VERSION METHOD MODULE_FILE.\n"
         "Exit status: 0 listed (a folder without modules lists nothing), 2 usage, a folder\n"
         "that cannot be read, or one whose modules all failed to load.\n"},
    };
    // clang-format on
    for (const auto &[command, help] : helps) {
        // Here the full text is compared, so a new or reworded option has to be entered in the
        // table above as well.
        SCOPED_TRACE(command);
        r = Spawn({kProgram, command, "--help"});
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(help, r.out);
    }
}

// The listing follows the rows of the module's table, in their order and not sorted: "echo" comes
// before "describe", and version 2 of Test.Alpha after all of version 1.
TEST(Cli, Routes)
{
    // The tail that each route's line shares, with the space before the path and the newline after
    // it.
    const std::string good = " " + kGoodModules + "/good.so\n";
    Result r = Spawn({kProgram, "routes", "--modules", kGoodModules});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_EQ("Test.Alpha 1 echo" + good + "Test.Alpha 1 describe" + good + "Test.Alpha 1 fail" +
                  good + "Test.Alpha 2 describe" + good + "Test.Beta 1 ping" + good +
                  "Test.Misbehave 1 silent" + good + "Test.Misbehave 1 twice" + good +
                  "Test.Misbehave 1 throw_std" + good + "Test.Misbehave 1 throw_int" + good +
                  "Test.Misbehave 1 error_zero" + good + "Test.Misbehave 1 error_negative" + good +
                  "Test.Misbehave 1 log" + good,
              r.out);

    // A folder that does not exist is a failure with a log line, whereas one that merely holds no
    // modules is listed as empty with status 0.
    r = Spawn({kProgram, "routes", "--modules", kGoodModules + "/none"});
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("LOG: module directory " + kGoodModules +
                  "/none: cannot be read: No such file or directory\n",
              WithoutPids(r.err));

    r = Spawn({kProgram, "routes", "extra"});
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("tavo-webapi routes: too many arguments\nusage: tavo-webapi routes [--modules DIR]\n",
              r.err);
}

// A folder without "*.so" files has nothing to list, and that is no failure;
// one whose modules all fail to load is not what the host is meant to serve.
TEST(Cli, RoutesOfAFolderWithoutUsableModules)
{
    // The README stands for a file that is no module: it is passed over without a word.
    webapi_test::TempDir dir;
    fs::copy_file(fs::path(kMixedModules) / "README", fs::path(dir.path()) / "README");
    Result r = Spawn({kProgram, "routes", "--modules", dir.path()});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);

    // This module exports its table function as GetApiTable, which differs from GetAPITable only
    // in case, so loading it must fail on the missing symbol.
    fs::copy_file(fs::path(kMixedModules) / "40-nosymbol.so", fs::path(dir.path()) / "a.so");
    // A folder whose name ends in ".so" is no module either. The expected log has no line for it,
    // so it has to be skipped and not tried and reported.
    fs::create_directory(fs::path(dir.path()) / "folder.so");
    r = Spawn({kProgram, "routes", "--modules", dir.path()});
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("LOG: module " + dir.path() +
                  "/a.so: lacks the symbol GetAPITable\n"
                  "LOG: module directory " +
                  dir.path() + ": none of its modules loaded\n",
              WithoutPids(r.err));
}

// Broken modules beside good ones: each is reported, the request is served.
TEST(Cli, MixedModulesFolder)
{
    // Test.Dup is served although the log must also name 20-duplicate.so: a module with some
    // refused rows still offers its others. Status 0 shows that trouble while loading does not
    // count against a request that succeeds.
    const Result r = Call({"Test.Dup", "own"}, kMixedModules);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("{\"error_code\":0,\"data\":\"own\"}\n", r.out);
    const std::string err = WithoutPids(r.err);
    // Only the start of each report is looked for, anywhere in the log, so neither the order of
    // the modules nor the wording of the reasons is fixed here.
    for (const char *file : {"20-duplicate.so", "30-invalid.so", "40-nosymbol.so",
                             "50-nulltable.so", "60-endless.so", "x.so"})
        EXPECT_NE(std::string::npos, err.find("LOG: module " + kMixedModules + "/" + file + ": "))
            << file << "\n"
            << err;
}

// Without --modules: modules/ beside bin/ (a build tree), else lib/webapi/
// (an appliance root). A copy of the program in a folder of its own shows
// which it picked.
TEST(Cli, DefaultModulesFolder)
{
    webapi_test::TempDir root;
    const fs::path lib = fs::path(root.path()) / "lib";
    fs::create_directories(lib / "webapi");
    fs::create_directories(fs::path(root.path()) / "modules");
    const std::string program = testsupport::CopyProgram(kProgram, root.path());
    for (const fs::path file : {WEBAPI_TEST_HOST_LIB, WEBAPI_TEST_CORE_LIB})
        fs::copy_file(file, lib / file.filename());
    // The same module goes into both folders under different names, so the routes are identical
    // and only the path at the end of a line, a.so or b.so, tells which folder was read.
    fs::copy_file(WEBAPI_TEST_GOOD_MODULE, fs::path(root.path()) / "modules" / "a.so");
    fs::copy_file(WEBAPI_TEST_GOOD_MODULE, lib / "webapi" / "b.so");

    // With both folders present, modules/ has to win.
    Result r = Spawn({program, "routes"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, r.out.find("Test.Alpha 1 echo " +
                             (fs::path(root.path()) / "modules" / "a.so").string() + "\n"))
        << r.out;

    // With modules/ gone entirely, the same program must fall back to lib/webapi/.
    fs::remove_all(fs::path(root.path()) / "modules");
    r = Spawn({program, "routes"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(0u, r.out.find("Test.Alpha 1 echo " + (lib / "webapi" / "b.so").string() + "\n"))
        << r.out;

    // Spawned directly because Call() always passes --modules. This shows that call finds the
    // default folder as routes does; it also runs with the default lock folder, having no
    // --lock-dir.
    r = Spawn({program, "call", "Test.Beta", "ping"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("{\"error_code\":0,\"data\":\"pong\"}\n", r.out);
}

} // namespace
