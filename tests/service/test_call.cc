// tavo-webapi call --socket: the same answer line and exit status as the
// in-process call, and a clear failure when the service is not there.
#include "program_copy.h"
#include "service_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

namespace {

using namespace service_test;

const std::string kCallUsage =
    "usage: tavo-webapi call [--modules DIR] [--lock-dir DIR] [--socket PATH] [--version N] API METHOD "
    "[PARAMS_JSON]\n";

class CallTest : public GoodServerTest {
protected:
    Result Call(const std::vector<std::string> &front, const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {kProgram, "call"};
        argv.insert(argv.end(), front.begin(), front.end());
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv);
    }
};

TEST_F(CallTest, SameLineAndStatusAsInProcess)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err; // over the socket
    };
    // clang-format off
    const Case cases[] = {
        {{"Test.Beta", "ping"}, 0, R"({"error_code":0,"data":"pong"})", ""},
        {{"Test.Alpha", "echo", R"({"b":[1,2],"a":null,"s":"\u00e9\n"})"}, 0,
         R"({"error_code":0,"data":{"a":null,"b":[1,2],"s":"\u00e9\n"}})", ""},
        {{"--version", "2", "Test.Alpha", "describe"}, 0,
         R"({"error_code":0,"data":{"api":"Test.Alpha","method":"describe","version":2}})", ""},
        {{"Test.Alpha", "fail", R"({"code":17,"data":{"why":"x"}})"}, 1, R"({"error_code":17,"data":{"why":"x"}})", ""},
        {{"Test.Nope", "x"}, 2, R"({"error_code":-3,"data":null,"error":"no such API: Test.Nope"})",
         "tavo-webapi call: no such API: Test.Nope\n"},
        {{"--version=3", "Test.Alpha", "echo"}, 2,
         R"({"error_code":-4,"data":null,"error":"no such version of the API: Test.Alpha v3"})",
         "tavo-webapi call: no such version of the API: Test.Alpha v3\n"},
        {{"Test.Misbehave", "throw_std"}, 2,
         R"({"error_code":-8,"data":null,"error":"module threw an exception: Test.Misbehave v1 throw_std: disk on fire"})",
         "tavo-webapi call: module threw an exception: Test.Misbehave v1 throw_std: disk on fire\n"},
        // Parameters are checked before anything is sent, as in-process.
        {{"Test.Alpha", "echo", "[1]"}, 2,
         R"({"error_code":-2,"data":null,"error":"malformed request: parameters not a JSON object"})", "@"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Result local =
            Call({"--modules", kGoodModules, "--lock-dir", dir_ / "locks"}, c.args);
        const Result remote = Call({"--socket", socket_}, c.args);
        EXPECT_EQ(c.status, remote.status);
        EXPECT_EQ(c.out + "\n", remote.out);
        EXPECT_EQ(local.status, remote.status);
        EXPECT_EQ(local.out, remote.out);
        if (c.err != "@") {
            EXPECT_EQ(c.err, remote.err);
        }
        EXPECT_EQ(c.status == 2, !remote.err.empty()) << remote.err;
    }
}

// Whatever the words, the service reads the request the in-process call
// runs: parameters as written (or refused as in-process), names escaped.
TEST_F(CallTest, WordsReadAsInProcess)
{
    const std::string deep = std::string(62, '[') + std::string(62, ']');
    const std::string deeper = std::string(64, '[') + std::string(64, ']');
    // clang-format off
    const std::vector<std::vector<std::string>> cases = {
        {"Test.Alpha", "echo", " {\"a\":1}\n\t"},
        {"Test.Alpha", "echo", R"({"a":1,"a":2})"},
        {"Test.Alpha", "echo", R"({"big":18446744073709551616,"small":-9223372036854775809,"f":1e400})"},
        {"Test.Alpha", "echo", R"({"n":1.50,"e":2E-3,"z":-0})"},
        {"Test.Alpha", "echo", R"({"s":"\u0000\ud83d\ude00\/"})"},
        {"Test.Alpha", "echo", "{\"raw\":\"\xc3\xa9\xff\"}"},
        {"Test.Alpha", "echo", "{\"ctl\":\"\x01\"}"},
        {"Test.Alpha", "echo", "{\"a\":" + deep + "}"},
        {"Test.Alpha", "echo", "{\"a\":" + deeper + "}"},
        {"Test.Alpha", "echo", R"({"a":NaN})"},
        {"Test.Alpha", "echo", R"({"a":01})"},
        {"Test.Alpha", "echo", R"({"a":[1,]})"},
        {"Test.Alpha", "echo", R"({"a":1/*c*/})"},
        {"Test.Alpha", "echo", R"({'a':1})"},
        {"Test.Alpha", "echo", R"({"a":1}{})"},
        {"Test.Alpha", "echo", R"({"a":1} x)"},
        {"Test.Alpha", "echo", "{"},
        {"Test.Alpha", "echo", ""},
        {"Test.Alpha", "echo", "null"},
        {"Test.\"A\\\n\xff", "echo"},
        {"Test.Alpha", "ech\"o\x7f"},
        {"--version", "-2147483648", "Test.Alpha", "echo"},
    };
    // clang-format on
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const Result local = Call({"--modules", kGoodModules, "--lock-dir", dir_ / "locks"}, args);
        const Result remote = Call({"--socket", socket_}, args);
        EXPECT_EQ(local.status, remote.status);
        EXPECT_EQ(local.out, remote.out);
        EXPECT_EQ(remote.status == 2, !remote.err.empty()) << remote.err;
    }
}

TEST_F(CallTest, UsageErrors)
{
    const Result r = Call({"--socket", socket_, "--modules", kGoodModules}, {"Test.Beta", "ping"});
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(
        "tavo-webapi call: --socket asks the service, which has its own --modules and --lock-dir\n" +
            kCallUsage,
        r.err);
}

TEST(CallUnreachable, MessageAndStatus2)
{
    TempDir dir;
    // Nothing there, and a socket file nothing listens on.
    const int fd = BoundUnixSocket(dir / "stale.sock");
    ASSERT_LE(0, fd) << std::strerror(errno);
    close(fd);
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {dir / "none.sock", "No such file or directory"},
        {dir / "stale.sock", "Connection refused"},
        {dir / std::string(108, 's'), "File name too long"},
    };
    // clang-format on
    for (const auto &[path, reason] : cases) {
        const Result r = RunProgram({kProgram, "call", "--socket", path, "Test.Beta", "ping"});
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ("tavo-webapi call: cannot reach the service at " + path + ": " + reason + "\n",
                  r.err);
    }
}

// The answer line and the log line of an answer line that is not JSON.
std::string NotJson(const std::string &reason)
{
    return R"({"error_code":-1,"data":null,"error":"answer is not valid JSON: )" + reason + "\"}\n";
}

std::string LogLine(const std::string &reason)
{
    return "LOG: answer is not valid JSON: " + reason + "\n";
}

// A peer in the service's place that answers once and then, as told, holds
// the connection open until the client has closed it (at most kHold), or
// closes it. An answer with its length ends there, so the call does not
// wait for the close; one without ends with the connection.
TEST(CallPeer, AnswerEndsAtItsLengthOrItsConnection)
{
    constexpr int kHoldMs = 20000;
    const std::string line = "{\"error_code\":0,\"data\":\"pong\"}\n";
    const std::string length = "Content-Length: " + std::to_string(line.size()) + "\r\n";
    struct Case {
        std::string answer;
        bool hold;
        int status;
        std::string out;
        std::string err;
    };
    // clang-format off
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n" + length + "\r\n" + line, true, 0, line, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length:  " + std::to_string(line.size()) + "\r\n\r\n" + line,
         true, 0, line, ""},
        {"HTTP/1.1 200 OK\r\n\r\n" + line, false, 0, line, ""},
        {"HTTP/1.1 200 OK\r\n" + length + "\r\n" + line.substr(0, 10), false, 2, "",
         "tavo-webapi call: the service's answer is not HTTP this client reads\n"},
        {"HTTP/1.1 200 OK\r\n\r\n{\"data\":\"pong\"}\n", false, 2, "",
         "LOG: malformed answer: \"error_code\" missing or not an integer\n"
         "tavo-webapi call: the service answered HTTP 200 without an answer line\n"},
        // An answer line that is not strict JSON is the host's failure to read it.
        {"HTTP/1.1 200 OK\r\n\r\n{\"error_code\":0,\"error_code\":5,\"data\":null}\n", false, 2,
         NotJson("a name given twice at line 1, column 17"), LogLine("a name given twice at line 1, column 17")},
        {"HTTP/1.1 200 OK\r\n\r\n{\"error_code\":0,\"data\":null}/**/\n", false, 2,
         NotJson("a comment at line 1, column 29"), LogLine("a comment at line 1, column 29")},
        {"HTTP/1.1 200 OK\r\n\r\n{\"error_code\":0,\"data\":\"\xff\"}\n", false, 2,
         NotJson("invalid UTF-8 at line 1, column 25"), LogLine("invalid UTF-8 at line 1, column 25")},
        {"HTTP/1.1 200 OK\r\n\r\n{\"error_code\":0,\"data\":\"\\udc00\"}\n", false, 2,
         NotJson("a lone surrogate at line 1, column 25"), LogLine("a lone surrogate at line 1, column 25")},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        TempDir dir;
        const std::string path = dir / "peer.sock";
        const int listener = BoundUnixSocket(path);
        ASSERT_LE(0, listener) << std::strerror(errno);
        ASSERT_EQ(0, listen(listener, 1));
        bool closed_first = false;
        std::thread peer([&] {
            pollfd calling{listener, POLLIN, 0};
            const int fd = poll(&calling, 1, kHoldMs) == 1
                               ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)
                               : -1;
            char request[4096];
            pollfd in{fd, POLLIN, 0};
            if (fd < 0 || poll(&in, 1, kHoldMs) != 1 || read(fd, request, sizeof request) <= 0 ||
                write(fd, c.answer.data(), c.answer.size()) !=
                    static_cast<ssize_t>(c.answer.size()))
                ADD_FAILURE() << "the peer's exchange failed";
            // The request was read whole by then or not: either way the
            // client's close shows as readable.
            while (c.hold && poll(&in, 1, kHoldMs) == 1 && read(fd, request, sizeof request) > 0) {
            }
            closed_first = c.hold && in.revents != 0;
            close(fd);
        });
        const Result r = RunProgram({kProgram, "call", "--socket", path, "Test.Beta", "ping"});
        peer.join();
        close(listener);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.out, r.out);
        // A log line's pid taken out.
        EXPECT_EQ(c.err, std::regex_replace(r.err, std::regex("(^|\\n)tavo-webapi\\[[0-9]+\\]: "),
                                            "$1LOG: "));
        EXPECT_EQ(c.hold, closed_first) << "the call waited for the connection to close";
    }
}

// The program in a tree of its own whose private library folder lacks the
// HTTP library: the calls, to the service and in-process, need none of it;
// serve fails naming the library it could not load, and binds nothing.
TEST_F(CallTest, HttpLibraryOnlyForServe)
{
    namespace fs = std::filesystem;
    const fs::path built = fs::path(kProgram).parent_path().parent_path();
    const std::string pong = "{\"error_code\":0,\"data\":\"pong\"}\n";
    TempDir tree;
    const std::string program = testsupport::CopyProgram(kProgram, tree.path());
    fs::copy(built / "lib", tree / "lib",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path gone =
        fs::path(testsupport::PrivateLibraryFolder(tree.path())) / "libtavo-webapi-http.so";
    ASSERT_TRUE(fs::remove(gone));

    const Result remote = RunProgram({program, "call", "--socket", socket_, "Test.Beta", "ping"});
    EXPECT_EQ(0, remote.status) << remote.err;
    EXPECT_EQ(pong, remote.out);
    const Result local = RunProgram({program, "call", "--modules", kGoodModules, "--lock-dir",
                                     dir_ / "locks", "Test.Beta", "ping"});
    EXPECT_EQ(0, local.status) << local.err;
    EXPECT_EQ(pong, local.out);
    const Result serve =
        RunProgram({program, "serve", "--modules", kGoodModules, "--socket", tree / "api.sock"});
    EXPECT_EQ(2, serve.status);
    EXPECT_EQ("", serve.out);
    EXPECT_THAT(serve.err, ::testing::HasSubstr("cannot load " + gone.string() +
                                                ": cannot open shared object file"));
    EXPECT_FALSE(fs::exists(tree / "api.sock"));
}

// A call to the service runs no other program and opens no module and
// none of the HTTP service's libraries; the serving process goes by the
// program's name.
TEST_F(CallTest, CallToServiceOpensNoModuleNorHttp)
{
    TempDir trace_dir;
    const std::string trace = trace_dir / "trace";
    const Result r =
        RunProgram({"strace", "-f", "-qq", "-o", trace, "-e", "trace=execve,open,openat", kProgram,
                    "call", "--socket", socket_, "Test.Beta", "ping"},
                   {testsupport::AsanOptionsWithoutLeakCheck()});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("{\"error_code\":0,\"data\":\"pong\"}\n", r.out);
    std::ifstream in(trace);
    std::string line;
    std::vector<std::string> execs;
    std::vector<std::string> objects;
    while (std::getline(in, line)) {
        if (line.find("execve(") != std::string::npos)
            execs.push_back(line);
        else if (line.find(".so") != std::string::npos && line.find("ENOENT") == std::string::npos)
            objects.push_back(line);
    }
    ASSERT_EQ(1u, execs.size()) << ::testing::PrintToString(execs);
    bool host_library = false;
    for (const std::string &object : objects) {
        host_library = host_library || object.find("libwebapi-ZEM5.so") != std::string::npos;
        for (const char *serve_only :
             {"libtavo-webapi-http", "libmicrohttpd", "libgnutls", "/modules"})
            EXPECT_EQ(std::string::npos, object.find(serve_only)) << object;
    }
    EXPECT_TRUE(host_library) << "the trace shows the objects opened: "
                              << ::testing::PrintToString(objects);

    std::ifstream comm("/proc/" + std::to_string(server_->pid()) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ("tavo-webapi", name) << "the serving process's name";
}

} // namespace
