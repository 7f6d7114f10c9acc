// The service's life by signal. SIGTERM and SIGINT stop it: the requests
// in flight are answered first, then it ends with status 0 and takes its
// socket file with it; a second one during that stop ends it at once.
// SIGHUP (a reload: test_reload.cc), SIGUSR1 and SIGUSR2 do not end it.
// During start-up a stop signal ends it at once.
#include "service_test.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

using namespace service_test;

std::string Name(int signal_number) { return sigabbrev_np(signal_number); }

// A service of the slow module, and requests that it holds until released.
struct SlowService {
    explicit SlowService(const std::vector<std::string> &env = {})
        : server(Serve({"--modules", kSlowModules, "--socket", socket_path, "--lock-dir",
                        dir / "locks"}),
                 env)
    {
    }

    bool Started()
    {
        return WaitFor([&] { return Answers(socket_path) || !server.Running(); }) &&
               server.Running();
    }

    // A client whose request the module has begun and holds.
    std::unique_ptr<Process> Held(const std::string &name)
    {
        Json::Value params;
        params["started"] = dir / (name + ".started");
        params["release"] = dir / (name + ".release");
        WriteFile(dir / (name + ".request"), Envelope("Test.Slow", "set", params));
        auto client = std::make_unique<Process>(
            std::vector<std::string>{kCurl, "-sS", "--max-time", "60", "--unix-socket", socket_path,
                                     "-H", "Content-Type: application/json", "--data-binary",
                                     "@" + (dir / (name + ".request")), "http://localhost/api"});
        EXPECT_TRUE(WaitFor([&] { return Exists(dir / (name + ".started")); }));
        return client;
    }

    void Release(const std::string &name) { WriteFile(dir / (name + ".release"), ""); }

    TempDir dir;
    const std::string socket_path = dir / "api.sock";
    Process server;
};

const char kHeldAnswer[] = R"({"error_code":0,"data":{"api":"Test.Slow","method":"set"}})"
                           "\n";

class StopTest : public ::testing::TestWithParam<int> {};

TEST_P(StopTest, AnswersTheRequestInFlight)
{
    SlowService service;
    ASSERT_TRUE(service.Started()) << service.server.Err();
    const auto client = service.Held("a");

    kill(service.server.pid(), GetParam());
    // It takes no new connection once stopping, but cannot end while the
    // entry call waits for the release.
    ASSERT_TRUE(WaitFor([&] { return !Answers(service.socket_path); }));
    EXPECT_TRUE(service.server.Running());
    EXPECT_TRUE(client->Running());

    service.Release("a");
    EXPECT_EQ(0, client->Wait()) << client->Err();
    EXPECT_EQ(kHeldAnswer, client->Out());
    EXPECT_EQ(0, service.server.Wait()) << service.server.Err();
    EXPECT_FALSE(Exists(service.socket_path));
    EXPECT_EQ(ReadyLine("unix:" + service.socket_path, kSlowRoutes), service.server.Err());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &p) { return Name(p.param); });

// The second stop signal ends the stop that waits for a held request: the
// socket file goes, then the service dies by that signal, unanswered.
class SecondSignalTest : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(SecondSignalTest, EndsTheStopAtOnce)
{
    const auto [first, second] = GetParam();
    SlowService service;
    ASSERT_TRUE(service.Started()) << service.server.Err();
    const auto client = service.Held("a");

    kill(service.server.pid(), first);
    ASSERT_TRUE(WaitFor([&] { return !Answers(service.socket_path); }));
    ASSERT_TRUE(service.server.Running());
    kill(service.server.pid(), second);
    EXPECT_EQ(128 + second, service.server.Wait()) << service.server.Err();
    EXPECT_FALSE(Exists(service.socket_path));
    EXPECT_NE(0, client->Wait());
    EXPECT_EQ("", client->Out());
    EXPECT_EQ(ReadyLine("unix:" + service.socket_path, kSlowRoutes), service.server.Err());
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondSignalTest,
                         ::testing::Values(std::make_pair(SIGTERM, SIGTERM),
                                           std::make_pair(SIGTERM, SIGINT),
                                           std::make_pair(SIGINT, SIGTERM)),
                         [](const auto &p) {
                             return Name(p.param.first) + "Then" + Name(p.param.second);
                         });

// SIGUSR1 and SIGUSR2 are taken and ignored, and SIGHUP reloads, with a
// request in flight.
TEST(OtherSignals, NeitherStopsNorDisturbs)
{
    SlowService service;
    ASSERT_TRUE(service.Started()) << service.server.Err();
    const auto client = service.Held("a");
    for (const int signal_number : {SIGUSR1, SIGUSR2, SIGHUP, SIGUSR1})
        kill(service.server.pid(), signal_number);
    service.Release("a");
    EXPECT_EQ(0, client->Wait()) << client->Err();
    EXPECT_EQ(kHeldAnswer, client->Out());
    ASSERT_TRUE(service.server.Running());
    EXPECT_TRUE(Answers(service.socket_path));
    EXPECT_EQ(0, service.server.Signal(SIGTERM));
    EXPECT_EQ(ReadyLine("unix:" + service.socket_path, kSlowRoutes), service.server.Err());
}

// The standard signals (1 to 31) of a mask in /proc's hex ("SigIgn:\t...").
// glibc's posix_spawn leaves its own internal signals (32, 33) ignored in
// every child, whatever the caller does: they are not the service's.
uint64_t Standard(const std::string &hex) { return std::stoull(hex, nullptr, 16) & 0x7fffffffu; }

std::string Field(const std::string &status, const std::string &name)
{
    const size_t at = status.find("\n" + name + ":\t");
    return at == std::string::npos ? "ffffffffffffffff" : status.substr(at + name.size() + 3, 16);
}

// What the service ignores or blocks is its own: a child that a module
// starts by the core library (as the NAT dump and the firewall script are)
// begins with every signal at its default and none blocked.
TEST(OtherSignals, ChildrenStartWithDefaultSignals)
{
    SlowService service;
    ASSERT_TRUE(service.Started()) << service.server.Err();
    kill(service.server.pid(), SIGUSR1);
    // The control: the service itself ignores and blocks some.
    const std::string own = ReadFile("/proc/" + std::to_string(service.server.pid()) + "/status");
    EXPECT_NE(0u, Standard(Field(own, "SigBlk"))) << own;
    EXPECT_NE(0u, Standard(Field(own, "SigIgn"))) << own;

    Json::Value params;
    params["copy"] = service.dir / "status";
    const Http http = Post(service.socket_path, Envelope("Test.ChildSignals", "get", params));
    const Json::Value answer = ParseJson(http.body);
    ASSERT_TRUE(answer.isObject()) << http.body;
    EXPECT_EQ(0, answer["error_code"].asInt()) << http.body;
    for (const char *way : {"popen", "execl"}) {
        SCOPED_TRACE(way);
        EXPECT_EQ("0000000000000000", answer["data"][way]["SigBlk"].asString());
        EXPECT_EQ(0u, Standard(answer["data"][way]["SigIgn"].asString())) << http.body;
    }
    EXPECT_EQ(0, service.server.Signal(SIGTERM));
}

// A start-up that waits (here: for a module to load) is ended at once by a
// stop signal, and leaves no socket file; SIGUSR1 does not end it.
class StartUpTest : public ::testing::TestWithParam<int> {};

TEST_P(StartUpTest, StopSignalEndsItAtOnce)
{
    TempDir gate;
    SlowService service({"SLOW_MODULE_LOAD_GATE=" + gate.path()});
    ASSERT_TRUE(WaitFor([&] { return Exists(gate / "loading") || !service.server.Running(); }));
    ASSERT_TRUE(service.server.Running()) << service.server.Err();
    kill(service.server.pid(), SIGUSR1);
    kill(service.server.pid(), GetParam());
    EXPECT_EQ(128 + GetParam(), service.server.Wait()) << service.server.Err();
    EXPECT_FALSE(Exists(service.socket_path));
    EXPECT_EQ("", service.server.Err());
}

INSTANTIATE_TEST_SUITE_P(Signals, StartUpTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &p) { return Name(p.param); });

TEST(StartUp, OtherSignalsDoNotEndIt)
{
    TempDir gate;
    SlowService service({"SLOW_MODULE_LOAD_GATE=" + gate.path()});
    ASSERT_TRUE(WaitFor([&] { return Exists(gate / "loading") || !service.server.Running(); }));
    for (const int signal_number : {SIGUSR1, SIGUSR2, SIGHUP})
        kill(service.server.pid(), signal_number);
    WriteFile(gate / "load", "");
    ASSERT_TRUE(service.Started()) << service.server.Err();
    EXPECT_EQ(0, service.server.Signal(SIGTERM));
    EXPECT_EQ(ReadyLine("unix:" + service.socket_path, kSlowRoutes), service.server.Err());
}

} // namespace
