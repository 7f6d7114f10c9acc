// The product module behind `tavo-webapi serve` inside the emulated
// appliance: HTTP answers as the in-process host gives them, updates of one
// interface one after the other, and the status query never held up.
#include "appliance_test.h"
#include "service_test.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>

namespace {

using appliance::ApplianceTest;
using appliance::kSettingsApi;
using appliance::kStatusApi;
using appliance::LogLine;
using appliance::SetParams;
using appliance::SettingsText;
using service_test::Envelope;
using service_test::Http;
using service_test::Process;
using service_test::WaitFor;

// Where the service puts its socket and locks unless told: the appliance's
// own /run.
const std::string kSocket = "/run/tavo-webapi/api.sock";
// The test of two updates looks for a waiter on this file. Its name carries the API and no
// interface.
const std::string kSettingsLock = "/run/tavo-webapi/TAVO.Core.Security.VPNPassthrough.lock";
// Has to stay above kWaitingScript, whose initial value is built from it; within one file such
// constants are initialized in order.
const std::string kRecord = appliance::kRecordDir;

// A stand-in for the firewall script whose run n begins by leaving
// started.n and then waits for release.n, so that a test holds an update
// in the middle of its transaction for as long as it wants.
const std::string kWaitingScript = "#!/bin/sh\n"
                                   "rec=" +
                                   kRecord +
                                   "\n"
                                   "n=$(( $(cat \"$rec/count\" 2>/dev/null || echo 0) + 1 ))\n"
                                   "echo \"$n\" > \"$rec/count\"\n"
                                   ": > \"$rec/started.$n\"\n"
                                   "i=0\n"
                                   "while [ ! -e \"$rec/release.$n\" ]; do\n"
                                   "    i=$((i + 1)); [ \"$i\" -le 3000 ] || exit 1\n"
                                   "    sleep 0.01\n"
                                   "done\n";

// The service ends a body with a line break that the encoded answer lacks, so it is added before
// the two are compared.
std::string Line(const TAVO::Answer &answer) { return TAVO::EncodeAnswer(answer) + "\n"; }

// Puts a running service on top of the emulated appliance. The test process can also call the
// module directly through the base's Set, Get and Status, which lets a test compare an HTTP body
// with the in-process answer. Requests go through kSocket, and the log lines of both processes are
// collected by TakeLogs. A test that cares about the log ends with Stop; TearDown copes with a
// server that is already stopped.
class ServiceTest : public ApplianceTest {
protected:
    void SetUp() override
    {
        ApplianceTest::SetUp();
        // A skip or a fatal failure in the base's SetUp returns from that function alone, so it
        // has to be asked about here. server_ then stays null, which TearDown checks.
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure())
            return;
        server_ =
            std::make_unique<Process>(service_test::Serve({"--modules", appliance::ModulesDir()}));
        ASSERT_TRUE(
            WaitFor([this] { return service_test::Answers(kSocket) || !server_->Running(); }));
        ASSERT_TRUE(server_->Running()) << server_->Err();
    }

    void TearDown() override
    {
        // After Stop this sends nothing, as Signal finds the process already ended and returns its
        // stored status.
        if (server_)
            server_->Signal(SIGTERM);
        // Takes the lines the test left behind and drops them before the base's teardown.
        TakeLogs();
        ApplianceTest::TearDown();
    }

    // Stops the service; its log lines, the module's and the host's since
    // the last TakeLogs, the service's own start and stop lines left out
    // once checked.
    std::vector<std::string> Stop()
    {
        // Signal returns after the process has ended, so its last lines are logged before TakeLogs
        // runs. The socket file must be gone by then as well.
        EXPECT_EQ(0, server_->Signal(SIGTERM)) << server_->Err();
        EXPECT_FALSE(service_test::Exists(kSocket));
        std::vector<std::string> messages;
        for (const LogLine &line : TakeLogs())
            messages.push_back(line.message);
        // The module's three rows and the interfaces module's one.
        const auto start = std::find(messages.begin(), messages.end(),
                                     "serving 5 routes on unix:" + kSocket + " with 8 threads");
        EXPECT_NE(messages.end(), start) << ::testing::PrintToString(messages);
        // Erasing end() is undefined, so a missing start line is reported above and then stepped
        // over.
        if (start != messages.end())
            messages.erase(start);
        EXPECT_GE(messages.size(), 2u);
        // With fewer than two lines the index size() - 2 would wrap around. For example, after the
        // start line is erased from "serving", "ignoring", "stopping", "stopped", three remain;
        // index 1 is the stopping line, and the resize to 1 leaves just the "ignoring" line for
        // the caller.
        if (messages.size() >= 2) {
            EXPECT_EQ("stopping on Terminated: finishing the requests in progress",
                      messages[messages.size() - 2]);
            EXPECT_EQ("stopped", messages.back());
            messages.resize(messages.size() - 2);
        }
        return messages;
    }

    Http Request(const std::string &api, const std::string &method,
                 const Json::Value &params = Json::Value(Json::objectValue))
    {
        return service_test::Post(kSocket, Envelope(api, method, params));
    }

    // A request left running in the background, by the curl program.
    std::unique_ptr<Process> Begin(const std::string &name, const std::string &api,
                                   const std::string &method, const Json::Value &params)
    {
        // The file lies in the record directory because curl may read it after this function has
        // returned, when a temporary directory made here would be gone. Requests that run at the
        // same time need different names, or one would overwrite the other's body.
        const std::string file = kRecord + "/" + name + ".request";
        service_test::WriteFile(file, Envelope(api, method, params));
        // No -o is given, so the answer's body is what Out() returns. Dropping the returned object
        // kills curl, so the caller keeps it until Wait.
        return std::make_unique<Process>(std::vector<std::string>{
            service_test::kCurl, "-sS", "--max-time", "60", "--unix-socket", kSocket, "-H",
            "Content-Type: application/json", "--data-binary", "@" + file, "http://localhost/api"});
    }

    // Runs count from 1: the script adds one to the recorded count, and a missing count reads as
    // 0.
    static bool Started(int run)
    {
        return service_test::Exists(kRecord + "/started." + std::to_string(run));
    }
    // The file stays, so a release is not lost if the run has yet to look for it. A run that is
    // not released gives up with status 1 after 3000 rounds of 0.01 seconds, about half a minute
    // plus the cost of the loop.
    static void Release(int run)
    {
        service_test::WriteFile(kRecord + "/release." + std::to_string(run), "");
    }

    // Null when SetUp stopped early. One test replaces it with a server started with other
    // arguments.
    std::unique_ptr<Process> server_;
};

TEST_F(ServiceTest, SetAndGetAnswerAsInProcess)
{
    // The request names "br-lan" and the in-process call below names "wan", with the same
    // switches; both must give the same answer line.
    Http http = Request(kSettingsApi, "set", SetParams("br-lan", false, true, false));
    EXPECT_EQ(200, http.status);
    EXPECT_EQ("{\"error_code\":0,\"data\":null}\n", http.body);
    EXPECT_EQ(Line(Set("wan", false, true, false)), http.body);
    EXPECT_EQ(SettingsText(false, true, false), appliance::ReadFile(ConfPath("br-lan")));

    Json::Value adapter;
    adapter["adapter"] = "br-lan";
    http = Request(kSettingsApi, "get", adapter);
    EXPECT_EQ(200, http.status);
    EXPECT_EQ(Line(Get("br-lan")), http.body);
    // Compared as parsed values, so the order of names in the text does not matter here.
    EXPECT_EQ(Json::Value(appliance::Switches(false, true, false)),
              service_test::ParseJson(http.body)["data"]);

    http = Request(kStatusApi, "get");
    EXPECT_EQ(Line(Status()), http.body);
    EXPECT_EQ("{\"error_code\":0,\"data\":{\"support_vpn_passthrough\":true}}\n", http.body);

    // The module's own error is a 200 as well, with its code.
    adapter["adapter"] = "nope0";
    http = Request(kSettingsApi, "get", adapter);
    EXPECT_EQ(200, http.status);
    // The unknown interface is asked for a second time here, in this process, which is why two log
    // lines are expected below instead of one.
    EXPECT_EQ(Line(Get("nope0")), http.body);
    EXPECT_EQ("{\"error_code\":4311,\"data\":null}\n", http.body);

    const std::vector<std::string> lines = Stop();
    ASSERT_EQ(2u, lines.size()) << ::testing::PrintToString(
        lines); // the service's and this process's
    // regex_match has to cover the whole line, so text added before or after the message fails the
    // test.
    for (const std::string &line : lines)
        EXPECT_TRUE(std::regex_match(line, std::regex(appliance::FormatPattern(
                                               "%s:%d No such interface [nope0][0x%04X %s:%d]"))))
            << line;
}

// SIGUSR1 and SIGUSR2 are no stop: the service says so in the log and serves on.
// The service serves every module of the folder: GET /api lists their rows,
// in the order they load, and the interfaces query answers.
TEST_F(ServiceTest, ServesBothModulesOfTheFolder)
{
    Http http = service_test::Curl({"--unix-socket", kSocket, "http://localhost/api"});
    EXPECT_EQ(200, http.status);
    // Compared as text, so the order of the rows counts too. The five rows are the five routes
    // that Stop looks for in the start line.
    EXPECT_EQ(
        R"({"error_code":0,"data":[)"
        R"({"api":"TAVO.Core.Network.Interfaces","method":"get","read_only":true,"version":1},)"
        R"({"api":"TAVO.Core.Security.FirewallCounters","method":"get","read_only":true,"version":1},)"
        R"({"api":"TAVO.Core.Security.VPNPassthrough","method":"get","read_only":true,"version":1},)"
        R"({"api":"TAVO.Core.Security.VPNPassthrough.Status","method":"get","read_only":true,"version":1},)"
        R"({"api":"TAVO.Core.Security.VPNPassthrough","method":"set","read_only":false,"version":1}],"role":"full"})"
        "\n",
        http.body);

    http = Request("TAVO.Core.Network.Interfaces", "get");
    EXPECT_EQ(200, http.status);
    const Json::Value answer = service_test::ParseJson(http.body);
    EXPECT_EQ(0, answer["error_code"].asInt()) << http.body;
    std::vector<std::string> ids;
    for (const Json::Value &entry : answer["data"]["interfaces"])
        ids.push_back(entry["id"].asString());
    EXPECT_EQ((std::vector<std::string>{"lo", "wan", "br-lan", "lan1"}), ids) << http.body;
    // Nothing is left once Stop has taken out the start and stop lines, so neither request was
    // logged.
    EXPECT_EQ(std::vector<std::string>{}, Stop());
}

TEST_F(ServiceTest, LogsAndIgnoresTheUserSignals)
{
    // The default action of both signals is to end the process, so the answer to the request that
    // follows shows that the service handles them.
    kill(server_->pid(), SIGUSR1);
    kill(server_->pid(), SIGUSR2);
    EXPECT_EQ("{\"error_code\":0,\"data\":{\"support_vpn_passthrough\":true}}\n",
              Request(kStatusApi, "get").body);
    const std::string why = ": SIGTERM or SIGINT stop the service";
    EXPECT_EQ((std::vector<std::string>{"ignoring SIGUSR1" + why, "ignoring SIGUSR2" + why}),
              Stop());
}

TEST_F(ServiceTest, UpdatesOfOneInterfaceTakeTurns)
{
    // Has to be in place before the first request, since that request's script run must be the one
    // that waits.
    appliance::WriteFile(appliance::kScript, kWaitingScript, 0755);
    auto first = Begin("first", kSettingsApi, "set", SetParams("br-lan", true, false, true));
    // Once run 1 has begun, the first update is in the middle of its transaction. Sending the
    // second earlier would leave open which of them gets the lock.
    ASSERT_TRUE(WaitFor([] { return Started(1); }));
    auto second = Begin("second", kSettingsApi, "set", SetParams("br-lan", false, true, false));
    // Makes the next two checks mean something: without a proven waiter, "run 2 has not started"
    // could just say that the second request had not arrived yet.
    ASSERT_TRUE(WaitFor([] { return service_test::FlockWaiter(kSettingsLock); }))
        << "the second never waited";
    EXPECT_FALSE(Started(2)) << "the second update's script ran while the first held the lock";
    EXPECT_EQ(1, ScriptRuns());

    Release(1);
    EXPECT_EQ(0, first->Wait()) << first->Err();
    EXPECT_EQ("{\"error_code\":0,\"data\":null}\n", first->Out());
    // Run 2 can begin now that the first update is through. It waits for a release of its own,
    // without which the second request would fail.
    ASSERT_TRUE(WaitFor([] { return Started(2); }));
    Release(2);
    EXPECT_EQ(0, second->Wait()) << second->Err();
    EXPECT_EQ("{\"error_code\":0,\"data\":null}\n", second->Out());

    EXPECT_EQ(2, ScriptRuns());
    // The two updates differ in all three switches, so a file mixing them would match neither.
    EXPECT_EQ(SettingsText(false, true, false),
              appliance::ReadFile(ConfPath("br-lan"))); // the second's, whole
    // The exact listing also shows that no temporary file is left beside the settings.
    EXPECT_EQ((std::vector<std::string>{"br-lan.conf", "sysconf"}),
              appliance::ListDir(appliance::kConfDir));
    EXPECT_EQ((std::vector<std::string>{}), Stop());
}

TEST_F(ServiceTest, StatusIsAnsweredWhileAnUpdateHoldsItsLock)
{
    appliance::WriteFile(appliance::kScript, kWaitingScript, 0755);
    auto update = Begin("update", kSettingsApi, "set", SetParams("wan", true, true, true));
    ASSERT_TRUE(WaitFor([] { return Started(1); }));

    const Http http = Request(kStatusApi, "get");
    EXPECT_EQ(200, http.status);
    EXPECT_EQ("{\"error_code\":0,\"data\":{\"support_vpn_passthrough\":true}}\n", http.body);
    // These two checks must come before the release. The update still running, with nothing to let
    // its script go on, shows that the status was answered during the update and not after it.
    EXPECT_TRUE(update->Running());
    EXPECT_FALSE(service_test::Exists(kRecord + "/release.1"));

    Release(1);
    EXPECT_EQ(0, update->Wait());
    EXPECT_EQ("{\"error_code\":0,\"data\":null}\n", update->Out());
    EXPECT_EQ((std::vector<std::string>{}), Stop());
}

// What the service logs on TCP: who failed the token, never the token or a
// parameter's value.
TEST_F(ServiceTest, LogsNeitherTokenNorParameters)
{
    // SetUp's server has to end first, since the new one uses the same default socket. Taking its
    // log lines here keeps them out of the text searched below.
    server_->Signal(SIGTERM);
    TakeLogs();
    const std::string token = "k9-Secret-Token-16";
    // The file ends with a line break that the requests' header does not carry; the accepted
    // request below shows that it is not counted as part of the token.
    service_test::WriteFile(kRecord + "/token", token + "\n", 0600);
    server_ = std::make_unique<Process>(
        service_test::Serve({"--modules", appliance::ModulesDir(), "--listen", "127.0.0.1:8080",
                             "--token-file", kRecord + "/token"}));
    ASSERT_TRUE(WaitFor([this] { return service_test::AnswersTcp(8080) || !server_->Running(); }));
    ASSERT_TRUE(server_->Running()) << server_->Err();

    // The module logs what it was asked about; the host never does.
    const std::string secret_params =
        Envelope(kSettingsApi, "nope", SetParams("Xq-adapter-7", true, true, true));
    auto curl = [&](const std::string &authorization, const std::string &envelope,
                    const std::string &path) {
        return service_test::Curl({"-H", "Authorization: " + authorization, "-H",
                                   "Content-Type: application/json", "-d", envelope,
                                   "http://127.0.0.1:8080" + path});
    };
    // The wrong token contains the right one, so the search for the token at the end would also
    // catch a log line that quoted the refused header.
    Http http = curl("Bearer wrong-" + token, secret_params, "/api");
    EXPECT_EQ(401, http.status);
    // An accepted update shows that the right token works, so the 404 answers after it are about
    // the method and the path.
    http = curl("Bearer " + token,
                Envelope(kSettingsApi, "set", SetParams("wan", true, true, true)), "/api");
    EXPECT_EQ("{\"error_code\":0,\"data\":null}\n", http.body);
    http = curl("Bearer " + token, secret_params, "/api");
    EXPECT_EQ(404, http.status);
    EXPECT_EQ(-5, service_test::ParseJson(http.body)["error_code"].asInt()) << http.body;
    EXPECT_EQ(404, curl("Bearer " + token, secret_params, "/nowhere").status);

    // The process must have ended before the log is read, or late lines could be missed by the
    // searches.
    EXPECT_EQ(0, server_->Signal(SIGTERM));
    std::string all;
    for (const LogLine &line : TakeLogs())
        all += line.message + "\n";
    EXPECT_NE(std::string::npos,
              all.find("serving 5 routes on unix:" + kSocket + ", 127.0.0.1:8080 with 8 threads\n"))
        << all;
    // The text stops at the colon because the client's port differs from run to run.
    EXPECT_NE(std::string::npos, all.find("unauthorized: no valid bearer token from 127.0.0.1:"))
        << all;
    EXPECT_NE(std::string::npos,
              all.find("no such method: " + std::string(kSettingsApi) + " v1 nope\n"))
        << all;
    EXPECT_NE(std::string::npos, all.find("no such path: /nowhere\n")) << all;
    // The lines found above prove that the log was captured; on an empty log these two checks
    // would pass without showing anything.
    EXPECT_EQ(std::string::npos, all.find(token)) << all;
    EXPECT_EQ(std::string::npos, all.find("Xq-adapter-7")) << all;
}

} // namespace
