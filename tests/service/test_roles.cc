// The service as administrators run it, with the product module inside the
// emulated appliance: the two roles against each method over TCP, the audit
// trail of every update by each way in, wrong tokens throttled by address,
// and a reload of the tokens and the TLS pair while a client is served.
#include "appliance_test.h"
#include "raw_client.h"
#include "service_test.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace {

using appliance::ApplianceTest;
using appliance::kSettingsApi;
using appliance::kStatusApi;
using appliance::LogLine;
using appliance::SetParams;
using service_test::Envelope;
using service_test::Http;
using service_test::Process;
using service_test::WaitFor;

// Start passes no --socket option, so the tests rely on the service listening at this path without
// being told. Requests sent here carry no token.
const std::string kSocket = "/run/tavo-webapi/api.sock";
const std::string kRecord = appliance::kRecordDir;
const std::string kInterfacesApi = "TAVO.Core.Network.Interfaces";
// Both tokens contain the word "Token", which the audit test looks for to show that no token
// reached a log line; a new value has to keep that word. They are 21 and 26 characters long, above
// the minimum of 16 that the refused reload reports.
const std::string kFull = "Full-Token-0123456789";
const std::string kReadOnly = "Read-Only-Token-9876543210";
constexpr int kPort = 8080; // the appliance's own network namespace

// SetUp only writes the two token files; each test calls Start itself. That leaves a test room to
// put further files in place first, such as a certificate and key, and to add options to the
// command line.
class RolesTest : public ApplianceTest {
protected:
    void SetUp() override
    {
        ApplianceTest::SetUp();
        // A skip or a fatal failure in the base's SetUp returns from that function alone, so it
        // has to be asked for here. Without this the token files would be written although the
        // appliance may not be there.
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure())
            return;
        // Mode 0600 matters: a token file that others can write is refused, as the last test shows
        // with 0666. The newline ends the line in the file and is not part of the token, since
        // requests send kFull without it.
        service_test::WriteFile(kRecord + "/token", kFull + "\n", 0600);
        service_test::WriteFile(kRecord + "/read-only-token", kReadOnly + "\n", 0600);
    }

    void Start(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {"--modules",
                                         appliance::ModulesDir(),
                                         "--listen",
                                         "127.0.0.1:" + std::to_string(kPort),
                                         "--token-file",
                                         kRecord + "/token",
                                         "--read-only-token-file",
                                         kRecord + "/read-only-token"};
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = std::make_unique<Process>(service_test::Serve(args));
        // The wait also ends when the process has exited, so a service that fails to start is
        // reported at once with its error output by the next check, not after the whole timeout.
        ASSERT_TRUE(
            WaitFor([this] { return service_test::AnswersTcp(kPort) || !server_->Running(); }));
        ASSERT_TRUE(server_->Running()) << server_->Err();
        // Its start's lines behind, so that a test sees only its own.
        bool serving = false;
        // The port can answer before the "serving " line has been logged, so the line itself is
        // awaited. Left behind, it would turn up later in a test's own TakeLogs, and the refused
        // reload compares the complete list of messages.
        ASSERT_TRUE(WaitFor([&] {
            for (const LogLine &line : TakeLogs())
                serving = serving || line.message.rfind("serving ", 0) == 0;
            return serving;
        }));
        TakeAuthLines();
    }

    void TearDown() override
    {
        // server_ is null when the test was skipped or did not call Start. The exit status is
        // ignored here, as the reload test has by then stopped the service and checked the status
        // itself.
        if (server_)
            server_->Signal(SIGTERM);
        TakeAuthLines();
        ApplianceTest::TearDown();
    }

    // A POST of the envelope over TCP with token, from source.
    static Http Post(const std::string &token, const std::string &envelope,
                     const std::string &source = "127.0.0.1",
                     const std::vector<std::string> &tls = {})
    {
        // curl's --interface binds the client's end to source, which is how one machine plays
        // several clients: Linux treats the whole 127 block as loopback, so another address in it
        // needs no setup.
        std::vector<std::string> args = {"--interface", source,
                                         "-H",          "Authorization: Bearer " + token,
                                         "-H",          "Content-Type: application/json",
                                         "-d",          envelope};
        args.insert(args.end(), tls.begin(), tls.end());
        // The scheme follows from tls alone: with extra curl options the request goes over HTTPS,
        // with none over plain HTTP. A caller that talks to a TLS listener therefore has to pass
        // at least its --cacert.
        args.push_back((tls.empty() ? "http://" : "https://") + std::string("127.0.0.1:") +
                       std::to_string(kPort) + "/api");
        return service_test::Curl(args);
    }

    // The authentication facility's messages since the last call.
    std::vector<std::string> AuthMessages()
    {
        std::vector<std::string> messages;
        // Taking the lines also removes them, so a test calls this once before the part it
        // measures and once after. The priority is dropped; a test that checks it uses
        // TakeAuthLines directly.
        for (const LogLine &line : TakeAuthLines())
            messages.push_back(line.message);
        return messages;
    }

    std::unique_ptr<Process> server_;
};

// ---- roles ----

struct RoleCase {
    const char *name;
    const std::string *token;
    std::string api;
    std::string method;
    Json::Value params;
    // The HTTP status and the code in the body are checked apart because they can differ: an error
    // from the module itself comes with 200, as 5901 does, while a refusal by role is 403 with
    // -23.
    int status;
    int error_code;
};

TEST_F(RolesTest, EachRoleAgainstEachMethod)
{
    Start();
    // The order counts. FullSet stores false, true, true for br-lan, and ReadOnlySet later asks
    // for true, true, true; only because the two differ can the file read after the loop show that
    // the refused update changed nothing.
    const RoleCase cases[] = {
        {"FullStatus", &kFull, kStatusApi, "get", Json::objectValue, 200, 0},
        {"FullGet", &kFull, kSettingsApi, "get", appliance::AdapterParams("br-lan"), 200, 0},
        {"FullSet", &kFull, kSettingsApi, "set", SetParams("br-lan", false, true, true), 200, 0},
        {"FullInterfaces", &kFull, kInterfacesApi, "get", Json::objectValue, 200, 0},
        // No rules were applied in this appliance: the module runs and says so.
        {"FullCounters", &kFull, appliance::kCountersApi, "get", Json::objectValue, 200, 5901},
        {"ReadOnlyStatus", &kReadOnly, kStatusApi, "get", Json::objectValue, 200, 0},
        {"ReadOnlyGet", &kReadOnly, kSettingsApi, "get", appliance::AdapterParams("br-lan"), 200,
         0},
        {"ReadOnlySet", &kReadOnly, kSettingsApi, "set", SetParams("br-lan", true, true, true), 403,
         -23},
        {"ReadOnlyInterfaces", &kReadOnly, kInterfacesApi, "get", Json::objectValue, 200, 0},
        {"ReadOnlyCounters", &kReadOnly, appliance::kCountersApi, "get", Json::objectValue, 200,
         5901},
        // What does not exist is told as such, whatever the role.
        {"ReadOnlyNoMethod", &kReadOnly, kSettingsApi, "nope", Json::objectValue, 404, -5},
    };
    for (const RoleCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Http http = Post(*c.token, Envelope(c.api, c.method, c.params));
        EXPECT_EQ(c.status, http.status) << http.curl_err;
        EXPECT_EQ(c.error_code, service_test::ParseJson(http.body)["error_code"].asInt())
            << http.body;
    }
    // The refused update never reached the module: the full one stands.
    EXPECT_EQ(appliance::SettingsText(false, true, true), appliance::ReadFile(ConfPath("br-lan")));
    // The whole body is compared here, so the wording, the order of the keys and the closing
    // newline are all part of what is tested. The loop above looks at the code alone.
    const Http refused = Post(kReadOnly, Envelope(kSettingsApi, "set", SetParams("wan", 1, 1, 1)));
    EXPECT_EQ(
        R"x({"error_code":-23,"data":null,"error":"forbidden to this role: read-only may not call TAVO.Core.Security.VPNPassthrough v1 set"})x"
        "\n",
        refused.body);
}

// A batch over TCP: each element answered as alone, in order, under the
// caller's role (a read-only token's update refused, the rest run), and
// each update in it audited. An update between two reads shows in the
// second alone: the elements run one after another.
TEST_F(RolesTest, ABatchRunsEachRequestAsAlone)
{
    Start();
    // All switches start on, so that the first read in the batch and the old values in the audit
    // line are known. The audit lines of this preparation are then thrown away.
    ASSERT_EQ(0, Set("br-lan", true, true, true).error_code);
    TakeAuthLines();
    const std::string get = Envelope(kSettingsApi, "get", appliance::AdapterParams("br-lan"));
    const std::string status = Envelope(kStatusApi, "get");
    auto batch = [&](const std::string &set) {
        return "[" + get + "," + set + "," + get + "," + status + "]";
    };
    const std::string on =
        R"({"error_code":0,"data":{"ipsec_passthrough_enable":true,"l2tp_passthrough_enable":true,"pptp_passthrough_enable":true}})";
    const std::string off =
        R"({"error_code":0,"data":{"ipsec_passthrough_enable":true,"l2tp_passthrough_enable":false,"pptp_passthrough_enable":false}})";
    const std::string supported = R"({"error_code":0,"data":{"support_vpn_passthrough":true}})";
    // Of the three switches the middle one is IPsec, which stays on; the other two go off. The
    // answers and audit lines below list them by name in alphabetical order, not in the order of
    // these arguments.
    const std::string set = Envelope(kSettingsApi, "set", SetParams("br-lan", false, true, false));
    const struct {
        const char *name;
        const std::string *token;
        std::string body;
        std::string answer;
        // A regular expression, unlike answer, which is compared as text: the client's port is
        // picked by the system and differs from run to run. Dots in the address are escaped for
        // the same reason.
        std::string audit;
    } cases[] = {
        {"ReadOnly", &kReadOnly, batch(set),
         "[" + on +
             R"x(,{"error_code":-23,"data":null,"error":"forbidden to this role: read-only may not call TAVO.Core.Security.VPNPassthrough v1 set"},)x" +
             on + "," + supported + "]",
         "read-only from 127\\.0\\.0\\.1:[0-9]+: adapter=\"br-lan\" ipsec_passthrough_enable=true->true "
         "l2tp_passthrough_enable=true->false pptp_passthrough_enable=true->false; error_code -23"},
        {"Full", &kFull, batch(set),
         "[" + on + R"(,{"error_code":0,"data":null},)" + off + "," + supported + "]",
         "full from 127\\.0\\.0\\.1:[0-9]+: adapter=\"br-lan\" ipsec_passthrough_enable=true->true "
         "l2tp_passthrough_enable=true->false pptp_passthrough_enable=true->false; error_code 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Http http = Post(*c.token, c.body);
        // The batch as a whole is answered 200 even when an element in it is refused; the refusal
        // shows only in that element's own error_code.
        EXPECT_EQ(200, http.status) << http.curl_err;
        EXPECT_EQ(c.answer + "\n", http.body);
        const std::vector<std::string> audit = AuthMessages();
        // This has to stop the test when it fails, because audit[0] is read below. One line is
        // right for four requests, as only the update is audited.
        ASSERT_EQ(1u, audit.size()) << ::testing::PrintToString(audit);
        const std::string expected =
            std::string("audit: ") + kSettingsApi + " v1 set by " + c.audit;
        EXPECT_TRUE(std::regex_match(audit[0], std::regex(expected)))
            << audit[0] << "\n  expected: " << expected;
    }
    EXPECT_EQ(appliance::SettingsText(false, true, false), appliance::ReadFile(ConfPath("br-lan")));
}

// GET /api says, for each route, whether the read-only role may call it,
// and the caller's role; the Unix socket's is full.
TEST_F(RolesTest, TheRoutesListingTellsTheRoles)
{
    Start();
    // The rows are the same for both roles: a caller also sees the route its role may not call,
    // and only the role at the end differs. The get routes come first and the single set route,
    // the one with read_only false, last.
    const std::string expected_rows =
        R"x([{"api":"TAVO.Core.Network.Interfaces","method":"get","read_only":true,"version":1},)x"
        R"x({"api":"TAVO.Core.Security.FirewallCounters","method":"get","read_only":true,"version":1},)x"
        R"x({"api":"TAVO.Core.Security.VPNPassthrough","method":"get","read_only":true,"version":1},)x"
        R"x({"api":"TAVO.Core.Security.VPNPassthrough.Status","method":"get","read_only":true,"version":1},)x"
        R"x({"api":"TAVO.Core.Security.VPNPassthrough","method":"set","read_only":false,"version":1}])x";
    auto list = [&](const std::vector<std::string> &how) {
        std::vector<std::string> args = how;
        return service_test::Curl(args).body;
    };
    const std::string url = "http://127.0.0.1:" + std::to_string(kPort) + "/api";
    EXPECT_EQ(R"x({"error_code":0,"data":)x" + expected_rows +
                  R"x(,"role":"full"})x"
                  "\n",
              list({"-H", "Authorization: Bearer " + kFull, url}));
    EXPECT_EQ(R"x({"error_code":0,"data":)x" + expected_rows +
                  R"x(,"role":"read-only"})x"
                  "\n",
              list({"-H", "Authorization: Bearer " + kReadOnly, url}));
    // No Authorization header is sent here; the caller is given the full role for coming in by the
    // Unix socket.
    EXPECT_EQ(R"x({"error_code":0,"data":)x" + expected_rows +
                  R"x(,"role":"full"})x"
                  "\n",
              list({"--unix-socket", kSocket, "http://localhost/api"}));
}

// ---- the audit trail ----

// One line for every update, done, failed or refused, by every way in: who,
// from where, each switch as it was and as asked, the answer's code; never
// a token, nor a name the module did not take (it could be anything).
TEST_F(RolesTest, EveryUpdateLeavesOneAuditLine)
{
    Start();
    // Both adapters start with every switch on, so each old value expected below follows from the
    // updates made in this test, in their order. Moving one of the calls changes the old values of
    // those after it.
    ASSERT_EQ(0, Set("br-lan", true, true, true).error_code);
    ASSERT_EQ(0, Set("wan", true, true, true).error_code);
    TakeAuthLines();
    const std::string api = kSettingsApi;
    EXPECT_EQ(200,
              Post(kFull, Envelope(api, "set", SetParams("br-lan", false, true, false))).status);
    // The update before left L2TP and PPTP off on br-lan, so this line must read false->true for
    // them. That shows a refused update is still logged with the real state as it was.
    EXPECT_EQ(403,
              Post(kReadOnly, Envelope(api, "set", SetParams("br-lan", true, true, true))).status);
    EXPECT_EQ(200,
              service_test::Post(kSocket, Envelope(api, "set", SetParams("wan", true, false, true)))
                  .status);
    // An adapter that does not exist is the module's error, hence 200 with 4311 in the body. There
    // is no earlier state to tell, so the line has only the values asked for, and the name appears
    // as <string>.
    EXPECT_EQ(
        200, service_test::Post(kSocket, Envelope(api, "set", SetParams("nope0", true, true, true)))
                 .status);
    // This call does not name the socket, and its line says so: it comes from the command line,
    // and even the known br-lan is written as <string> with its old state unknown.
    const auto cli = CallCli({api, "set",
                              "{\"adapter\":\"br-lan\",\"pptp_passthrough_enable\":true,"
                              "\"ipsec_passthrough_enable\":true,"
                              "\"l2tp_passthrough_enable\":true}"});
    EXPECT_EQ(0, cli.status) << cli.err;
    // The same program with --socket goes through the service, so its line names the socket, the
    // adapter and the old values. IPsec reads false->false because the earlier update on wan had
    // already turned it off.
    const auto socket_cli =
        service_test::RunProgram({service_test::kProgram, "call", "--socket", kSocket, api, "set",
                                  "{\"adapter\":\"wan\",\"pptp_passthrough_enable\":false,"
                                  "\"ipsec_passthrough_enable\":false,"
                                  "\"l2tp_passthrough_enable\":false}"});
    EXPECT_EQ(0, socket_cli.status) << socket_cli.err;
    // Queries leave none.
    EXPECT_EQ(200, Post(kFull, Envelope(api, "get", appliance::AdapterParams("br-lan"))).status);

    // Callers on the Unix socket and the command line are logged by user id, not by role. The
    // programs started here run as the user of the test, so its own id is the one to expect.
    const std::string uid = std::to_string(getuid());
    const std::string head = "audit: " + api + " v1 set by ";
    const std::vector<std::string> expected = {
        head +
            "full from 127\\.0\\.0\\.1:[0-9]+: adapter=\"br-lan\" ipsec_passthrough_enable=true->true "
            "l2tp_passthrough_enable=true->false pptp_passthrough_enable=true->false; error_code 0",
        head + "read-only from 127\\.0\\.0\\.1:[0-9]+: adapter=\"br-lan\" "
               "ipsec_passthrough_enable=true->true l2tp_passthrough_enable=false->true "
               "pptp_passthrough_enable=false->true; error_code -23",
        head + "uid " + uid + " from unix:" + kSocket +
            ": adapter=\"wan\" ipsec_passthrough_enable=true->false "
            "l2tp_passthrough_enable=true->true pptp_passthrough_enable=true->true; error_code 0",
        head + "uid " + uid + " from unix:" + kSocket +
            ": adapter=<string> ipsec_passthrough_enable=true "
            "l2tp_passthrough_enable=true pptp_passthrough_enable=true \\(as it was: unknown\\); "
            "error_code 4311",
        head + "uid " + uid +
            " from command line: adapter=<string> ipsec_passthrough_enable=true "
            "l2tp_passthrough_enable=true pptp_passthrough_enable=true \\(as it was: unknown\\); "
            "error_code 0",
        head + "uid " + uid + " from unix:" + kSocket +
            ": adapter=\"wan\" ipsec_passthrough_enable=false->false "
            "l2tp_passthrough_enable=true->false pptp_passthrough_enable=true->false; error_code 0",
    };
    std::vector<LogLine> lines = TakeAuthLines();
    std::string seen;
    for (const LogLine &line : lines)
        seen += "  " + line.message + "\n";
    ASSERT_EQ(expected.size(), lines.size()) << seen;
    for (size_t i = 0; i < expected.size(); ++i) {
        // A syslog priority holds the facility and the severity in one number: LOG_AUTHPRIV is 80
        // and LOG_NOTICE is 5, so 85 is expected.
        EXPECT_EQ(LOG_AUTHPRIV | LOG_NOTICE, lines[i].priority) << lines[i].message;
        EXPECT_TRUE(std::regex_match(lines[i].message, std::regex(expected[i])))
            << lines[i].message << "\n  expected: " << expected[i];
        EXPECT_EQ(std::string::npos, lines[i].message.find("Token")) << lines[i].message;
    }
}

// ---- wrong tokens ----

// Past a few wrong tokens, an address is answered 429 with Retry-After,
// the right token too, while another address with the right token is
// served at once; the throttling is logged once, not for every try. Over
// plain HTTP the screen reads the token, over HTTPS the HTTP library.
class ThrottleTest : public RolesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ThrottleTest, WrongTokensAreThrottledByAddress)
{
    service_test::TempDir tls;
    std::vector<std::string> ca;
    if (GetParam()) {
        service_test::MakeCertificate(tls);
        Start({"--tls-cert", tls / "cert.pem", "--tls-key", tls / "key.pem"});
        ca = {"--cacert", tls / "cert.pem"};
    } else {
        Start();
    }
    // This local Post hides the fixture's and adds the CA options to each request, so the body
    // below is the same for both transports. The inner call must be written RolesTest::Post, as
    // the plain name would mean the lambda being defined.
    const auto Post = [&ca](const std::string &token, const std::string &envelope,
                            const std::string &source = "127.0.0.1") {
        return RolesTest::Post(token, envelope, source, ca);
    };
    const std::string ping = Envelope(kStatusApi, "get");
    // All six tries are still answered 401, the sixth included; throttling begins with the request
    // after it. The tokens differ from one another, so it is the address that is counted and not a
    // repeated token.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(401, Post("Wrong-Token-" + std::to_string(i) + "-0123456", ping).status) << i;
    // Both requests have to arrive within the one second of waiting that the answer announces;
    // after that a right token would be served again.
    for (const std::string *token : {&kFull, &kReadOnly}) {
        const Http http = Post(*token, ping);
        EXPECT_EQ(429, http.status) << http.body;
        EXPECT_EQ("1", http.Header("retry-after"));
        EXPECT_EQ(
            R"x({"error_code":-24,"data":null,"error":"too many wrong tokens: from 127.0.0.1, try again in 1 s"})x"
            "\n",
            http.body);
    }
    EXPECT_EQ(200, Post(kFull, ping, "127.0.0.2").status);
    EXPECT_EQ(200, Post(kReadOnly, ping, "127.0.0.2").status);
    // Once the wait is over, the right token clears the address.
    EXPECT_TRUE(WaitFor([&] { return Post(kFull, ping).status == 200; }));
    // A 401 here and not a 429 shows that the right token set the count back to nothing: had the
    // six earlier tries still counted, this would be the seventh.
    EXPECT_EQ(401, Post("Wrong-Token-again-0123456", ping).status);
    const std::vector<std::string> messages = AuthMessages();
    // One line is expected in spite of the refused requests above and those made while polling for
    // the wait to end.
    ASSERT_EQ(1u, messages.size()) << ::testing::PrintToString(messages);
    EXPECT_TRUE(std::regex_match(
        messages[0], std::regex("throttling 127\\.0\\.0\\.1: 6 wrong tokens within [0-9]+ s; .*")))
        << messages[0];
    std::string all;
    for (const LogLine &line : TakeLogs())
        all += line.message + "\n";
    EXPECT_EQ(std::string::npos, all.find("too many wrong tokens")) << all;
}

INSTANTIATE_TEST_SUITE_P(Transports, ThrottleTest, ::testing::Bool(),
                         [](const auto &p) { return p.param ? "Https" : "Http"; });

// ---- reload ----

// Replaced by a new file renamed into place, as an administrator's tools do.
void Replace(const std::string &path, const std::string &content, int mode = 0600)
{
    // The new file is written beside the old one so that the rename stays within one file system
    // and is atomic: the service reads either the whole old content or the whole new one. The file
    // keeps the mode it was written with, whatever the old one had.
    service_test::WriteFile(path + ".new", content, mode);
    ASSERT_EQ(0, rename((path + ".new").c_str(), path.c_str()));
}

// A client making requests on one kept-alive connection of the Unix socket
// throughout; it counts what was not a success.
class SteadyClient {
public:
    SteadyClient()
        : thread_([this] {
              // The connection is opened once, outside the loop, and the loop opens no other.
              // Should the service drop it during a reload, the requests after that would count as
              // failed and not be hidden by a reconnect.
              service_test::RawClient client = service_test::RawClient::Unix(kSocket);
              const std::string body = Envelope(kInterfacesApi, "get");
              const std::string request =
                  "POST /api HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body;
              while (!stop_) {
                  client.Send(request);
                  const std::string line = service_test::AnswerLine(client.ReadResponse());
                  // The conditional picks which of the two counters to increment. Anything that
                  // does not begin with error_code 0 counts as a failure, including an empty line
                  // when no answer came.
                  ++(line.rfind("{\"error_code\":0,", 0) == 0 ? answered_ : failed_);
              }
          })
    {
    }
    ~SteadyClient() { Stop(); }
    void Stop()
    {
        // The thread sees the flag only between two requests, so the exchange under way is
        // finished and counted. The joinable check lets Stop run twice, as it does when a test
        // calls it before the destructor.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int answered() const { return answered_; }
    int failed() const { return failed_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::atomic<int> failed_{0};
    // Declared last on purpose: members are initialised in this order, and the thread uses the
    // flag and the counters as soon as it starts.
    std::thread thread_;
};

TEST_F(RolesTest, ReloadTakesNewTokensAndCertificateWhileServing)
{
    service_test::TempDir tls;
    service_test::MakeCertificate(tls, "old-");
    service_test::MakeCertificate(tls, "new-");
    const std::string cert = kRecord + "/cert.pem";
    const std::string key = kRecord + "/key.pem";
    Replace(cert, service_test::ReadFile(tls / "old-cert.pem"), 0644);
    Replace(key, service_test::ReadFile(tls / "old-key.pem"));
    Start({"--tls-cert", cert, "--tls-key", key});
    const std::string ping = Envelope(kStatusApi, "get");
    const std::vector<std::string> old_ca = {"--cacert", tls / "old-cert.pem"};
    const std::vector<std::string> new_ca = {"--cacert", tls / "new-cert.pem"};
    ASSERT_EQ(200, Post(kFull, ping, "127.0.0.1", old_ca).status);

    SteadyClient steady;
    // The steady client must be well under way before the reload, so that its connection is one
    // made under the old tokens and certificate.
    ASSERT_TRUE(WaitFor([&] { return steady.answered() > 10; }));
    const std::string new_full = "New-Full-Token-0123456789";
    // All three files are in place before the one signal is sent. A signal between the certificate
    // and the key would let the service read a pair that does not match.
    Replace(kRecord + "/token", new_full + "\n");
    Replace(cert, service_test::ReadFile(tls / "new-cert.pem"), 0644);
    Replace(key, service_test::ReadFile(tls / "new-key.pem"));
    kill(server_->pid(), SIGHUP);
    // The signal returns before the reload is done, so its effect is polled for. Status 200 needs
    // both parts: the new CA file rejects the old certificate, and the old tokens do not include
    // new_full.
    EXPECT_TRUE(WaitFor([&] { return Post(new_full, ping, "127.0.0.1", new_ca).status == 200; }));
    // Counting on from here makes sure that the old connection is still served after the reload,
    // not merely that it did not fail before it.
    const int before = steady.answered();
    EXPECT_TRUE(WaitFor([&] { return steady.answered() > before + 10; }));
    steady.Stop();
    EXPECT_EQ(0, steady.failed()) << steady.answered() << " answered";

    EXPECT_EQ(401, Post(kFull, ping, "127.0.0.1", new_ca).status) << "the old token";
    EXPECT_EQ(200, Post(kReadOnly, ping, "127.0.0.1", new_ca).status) << "the read-only one";
    const Http old_certificate = Post(new_full, ping, "127.0.0.1", old_ca);
    // 60 is curl's exit status for a server certificate it cannot verify: the old CA file no
    // longer fits what the service presents.
    EXPECT_EQ(60, old_certificate.curl_status)
        << "not the old certificate: " << old_certificate.curl_err;
    std::vector<std::string> messages;
    for (const LogLine &line : TakeLogs())
        messages.push_back(line.message);
    // The read-only token is named as taken although its file was not replaced. The message must
    // appear exactly once for the one signal.
    EXPECT_EQ(1, std::count(messages.begin(), messages.end(),
                            "reload: took the token, read-only token, TLS certificate and key for "
                            "new requests"))
        << ::testing::PrintToString(messages);
    EXPECT_EQ(0, server_->Signal(SIGTERM)) << server_->Err();
}

// A new file that the start's checks would refuse leaves the one in force,
// with one line saying why; the others are taken.
TEST_F(RolesTest, ARefusedReloadKeepsTheOldToken)
{
    Start();
    const std::string ping = Envelope(kStatusApi, "get");
    // Each file breaks one rule only: this token is long enough but others may write its file,
    // while the next has the right mode but just 5 characters. Each must be refused for its own
    // reason.
    Replace(kRecord + "/token", "Other-Token-0123456789\n", 0666);
    Replace(kRecord + "/read-only-token", "short\n");
    kill(server_->pid(), SIGHUP);
    std::vector<std::string> messages;
    // TakeLogs removes what it returns and the lines may come over several polls, so they are
    // gathered outside the lambda. The closing "reload: nothing" line marks the end of the reload,
    // after which the whole list can be compared.
    ASSERT_TRUE(WaitFor([&] {
        for (const LogLine &line : TakeLogs())
            messages.push_back(line.message);
        return !messages.empty() && messages.back().rfind("reload: nothing", 0) == 0;
    })) << ::testing::PrintToString(messages);
    EXPECT_EQ((std::vector<std::string>{
                  "reload: kept the token in force: the token file " + kRecord +
                      "/token can be written by others than its owner (mode 0666)",
                  "reload: kept the read-only token in force: the token in " + kRecord +
                      "/read-only-token is too short: 5 characters, at least 16",
                  "reload: nothing new taken"}),
              messages);
    EXPECT_EQ(200, Post(kFull, ping).status);
    EXPECT_EQ(200, Post(kReadOnly, ping).status);
    // The refused token must not work beside the old one either.
    EXPECT_EQ(401, Post("Other-Token-0123456789", ping).status);
}

} // namespace
