// A stop by signal: the requests in flight are answered first, then the
// service ends with status 0 and takes its socket file with it.
#include "service_test.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

namespace {

using namespace service_test;

class StopTest : public ::testing::TestWithParam<int> {};

TEST_P(StopTest, AnswersTheRequestInFlight)
{
    TempDir dir;
    const std::string socket = dir / "api.sock";
    Process server(Serve({"--modules", kSlowModules, "--socket", socket, "--lock-dir", dir / "locks"}));
    ASSERT_TRUE(WaitFor([&] { return Answers(socket) || !server.Running(); }));
    ASSERT_TRUE(server.Running()) << server.Err();

    Json::Value params;
    params["started"] = dir / "started";
    params["release"] = dir / "release";
    WriteFile(dir / "request", Envelope("Test.Slow", "set", params));
    Process client({kCurl, "-sS", "--max-time", "60", "--unix-socket", socket, "-H",
                    "Content-Type: application/json", "--data-binary", "@" + (dir / "request"),
                    "http://localhost/api"});
    ASSERT_TRUE(WaitFor([&] { return Exists(dir / "started"); }));

    kill(server.pid(), GetParam());
    // It takes no new connection once stopping, but cannot end while the
    // entry call waits for the release.
    ASSERT_TRUE(WaitFor([&] { return !Answers(socket); }));
    EXPECT_TRUE(server.Running());
    EXPECT_TRUE(client.Running());

    WriteFile(dir / "release", "");
    EXPECT_EQ(0, client.Wait()) << client.Err();
    EXPECT_EQ(R"({"error_code":0,"data":{"api":"Test.Slow","method":"set"}})"
              "\n",
              client.Out());
    EXPECT_EQ(0, server.Wait()) << server.Err();
    EXPECT_FALSE(Exists(socket));
    EXPECT_EQ("", server.Err());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto &p) { return p.param == SIGTERM ? "Term" : "Int"; });

} // namespace
