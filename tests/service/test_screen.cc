// What the service's front door makes of broken and hostile peers: heads
// that could be read two ways are answered at once, as JSON, and closed;
// a request must arrive whole in time, however it trickles; and peers that
// hold connections without sending whole requests, from one address or
// many, never keep a client that does from its answer.
//
//   this test's own network namespace, loopback only:
//
//     attackers 127.0.0.1 .. 127.0.0.9 ──┐
//     client    127.0.0.1, 127.0.0.20 ───┼──> tavo-webapi serve 127.0.0.1:8080
//                                        │    (and its Unix socket)
#include "raw_client.h"
#include "service_test.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace service_test;

constexpr int kPort = 8080; // the test's own namespace: nothing else listens there
const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kPong = R"x({"error_code":0,"data":"pong"})x";

// fields goes in just before the computed Content-Length, so it must consist of whole lines, each
// ending in \r\n. Passing "Content-Length: 2\r\n" with the body "{}" therefore gives a head with
// that field twice, as RepeatedContentLength needs.
std::string Request(const std::string &body, const std::string &fields = "")
{
    return "POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" + fields +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Authorized(const std::string &body)
{
    return Request(body, "Authorization: Bearer " + kToken + "\r\n");
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. from must not be empty: it would match at every step and the loop would not
// end.
std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Ages the connections opened so far past the second after which the
// service may send them away to make room.
void LetThemAge() { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); }

class ServeFixture : public ::testing::Test {
protected:
    void Start(const std::vector<std::string> &extra, const std::string &modules = kGoodModules)
    {
        std::vector<std::string> args = {"--modules", modules,      "--socket",
                                         socket_,     "--lock-dir", dir_ / "locks"};
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = std::make_unique<Process>(Serve(args));
        // Its ready line, not a connection: the listening sockets take
        // connections before the service is done starting, and a probe's
        // would be one of its descriptors for a while. The limit tests count
        // them against what the service began with.
        ASSERT_TRUE(WaitFor([this] {
            return server_->Err().find("tavo-webapi serve: ready on ") != std::string::npos ||
                   !server_->Running();
        }));
        ASSERT_TRUE(server_->Running()) << server_->Err();
    }

    void TearDown() override
    {
        // There is no server when a test was skipped in SetUp, since TearDown runs even then.
        if (server_) {
            EXPECT_EQ(0, server_->Signal(SIGTERM)) << server_->Err();
        }
    }

    // Declared first because socket_ is built from it; server_ comes last and so is destroyed
    // before the directory.
    TempDir dir_;
    const std::string socket_ = dir_ / "api.sock";
    std::unique_ptr<Process> server_;
};

// ---- heads answered at once ----

struct HeadCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char *name;
    // A string and not a pointer, because NulInValue holds a zero byte. That row gives its length,
    // 19 + 10 + 2 = 31 bytes for the two lines and the blank one, as a length found by looking for
    // the end would stop at the zero.
    std::string bytes;
    int status;
    const char *answer; // SOCKET stands for the listener
};

// clang-format off
const HeadCase kHeads[] = {
    {"BadContentLength", "POST /api HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: abc\r\n\r\n",
     400,
     R"x({"error_code":-18,"data":null,"error":"malformed HTTP request: Content-Length is not a number (unix:SOCKET)"})x"},
    {"ContentLengthTrailingGarbage",
     "POST /api HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 12abc\r\n\r\n", 400,
     R"x({"error_code":-18,"data":null,"error":"malformed HTTP request: Content-Length is not a number (unix:SOCKET)"})x"},
    {"NegativeContentLength", "POST /api HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400,
     R"x({"error_code":-18,"data":null,"error":"malformed HTTP request: Content-Length is not a number (unix:SOCKET)"})x"},
    {"ContentLengthList", "POST /api HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\n{}", 400,
     R"x({"error_code":-18,"data":null,"error":"malformed HTTP request: Content-Length is not a number (unix:SOCKET)"})x"},
    {"RepeatedContentLength", Request("{}", "Content-Length: 2\r\n"), 400,
     R"x({"error_code":-18,"data":null,"error":"malformed HTTP request: repeated Content-Length (unix:SOCKET)"})x"},
    {"EncodingAndLength", Request("{}", "Transfer-Encoding: chunked\r\n"), 400,
     R"x({"error_code":-18,"data":null,"error":"malformed HTTP request: both Transfer-Encoding and Content-Length (unix:SOCKET)"})x"},
    {"UnknownEncoding", "POST /api HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501,
     R"x({"error_code":-19,"data":null,"error":"transfer encoding not implemented: only chunked is (unix:SOCKET)"})x"},
    {"RepeatedEncoding",
     "POST /api HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
     R"x({"error_code":-18,"data":null,"error":"malformed HTTP request: repeated Transfer-Encoding (unix:SOCKET)"})x"},
    {"EncodingInHttp10", "POST /api HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
     R"x({"error_code":-18,"data":null,"error":"malformed HTTP request: Transfer-Encoding in an HTTP/1.0 request (unix:SOCKET)"})x"},
    {"RepeatedAuthorization", "GET /api HTTP/1.1\r\nAuthorization: Bearer a\r\nauthorization: Bearer b\r\n\r\n",
     400, R"x({"error_code":-18,"data":null,"error":"malformed HTTP request: repeated authorization (unix:SOCKET)"})x"},
    {"Http2", "GET /api HTTP/2.0\r\n\r\n", 505,
     R"x({"error_code":-21,"data":null,"error":"HTTP version not supported: HTTP/2.0 (unix:SOCKET)"})x"},
    {"NoVersion", "GET /api\r\n\r\n", 400,
     R"x({"error_code":-18,"data":null,"error":"malformed HTTP request: the request line is not METHOD TARGET VERSION (unix:SOCKET)"})x"},
    {"BadVersion", "GET /api HTTP/one\r\n\r\n", 400,
     R"x({"error_code":-18,"data":null,"error":"malformed HTTP request: malformed HTTP version (unix:SOCKET)"})x"},
    {"FoldedField", "GET /api HTTP/1.1\r\nX-A: 1\r\n  2\r\n\r\n", 400,
     R"x({"error_code":-18,"data":null,"error":"malformed HTTP request: a header line is folded (unix:SOCKET)"})x"},
    {"SpaceBeforeColon", "GET /api HTTP/1.1\r\nHost : x\r\n\r\n", 400,
     R"x({"error_code":-18,"data":null,"error":"malformed HTTP request: malformed header line (unix:SOCKET)"})x"},
    {"NulInValue", std::string("GET /api HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 31), 400,
     R"x({"error_code":-18,"data":null,"error":"malformed HTTP request: a control character in a header value (unix:SOCKET)"})x"},
    {"HeadTooLarge", "GET /api HTTP/1.1\r\nX-A: " + std::string(9000, 'a') + "\r\n\r\n", 431,
     R"x({"error_code":-20,"data":null,"error":"request head too large: larger than 8192 bytes (unix:SOCKET)"})x"},
    {"LineTooLong", "GET /" + std::string(9000, 'a'), 431,
     R"x({"error_code":-20,"data":null,"error":"request head too large: larger than 8192 bytes (unix:SOCKET)"})x"},
};
// clang-format on

class HeadTest : public ServeFixture, public ::testing::WithParamInterface<HeadCase> {};

// Each row gets a fresh server with default options, reached over its Unix socket, where no token
// is asked for.
TEST_P(HeadTest, AnsweredOnceAsJsonAndClosed)
{
    Start({});
    RawClient client = RawClient::Unix(socket_);
    ASSERT_TRUE(client.connected());
    client.Send(GetParam().bytes);
    const std::string response = client.ReadToEnd(); // to the end: it is closed
    // More than one status line would mean that bytes left behind the refused head, such as the
    // "{}" in ContentLengthList, had been read as another request.
    EXPECT_EQ(1, StatusLines(response)) << response;
    EXPECT_EQ(GetParam().status, StatusOf(response)) << response;
    // The socket path is known only at run time, as every test has its own directory, so the table
    // carries a placeholder.
    EXPECT_EQ(Replace(GetParam().answer, "SOCKET", socket_), AnswerLine(response));
    EXPECT_NE(std::string::npos, response.find("\r\nConnection: close\r\n")) << response;
}

INSTANTIATE_TEST_SUITE_P(Heads, HeadTest, ::testing::ValuesIn(kHeads),
                         [](const auto &p) { return std::string(p.param.name); });

// The requests after the first on a connection are read by the library; the
// framing rules hold for them too.
TEST_F(ServeFixture, FollowingRequestsKeepTheFramingRules)
{
    Start({});
    RawClient client = RawClient::Unix(socket_);
    client.Send(Request(Envelope("Test.Beta", "ping")));
    // ReadResponse takes one response and leaves the connection open, which the next request
    // relies on; ReadToEnd below returns when the server has closed it.
    EXPECT_EQ(kPong, AnswerLine(client.ReadResponse()));
    client.Send(Request(Envelope("Test.Beta", "ping"),
                        "Authorization: Bearer a\r\nAuthorization: Bearer b\r\n"));
    const std::string response = client.ReadToEnd();
    EXPECT_EQ(400, StatusOf(response)) << response;
    // The error spells the name as the repeated line does: "Authorization" here, but
    // "authorization" in the RepeatedAuthorization row, whose second line is in lower case.
    EXPECT_EQ(
        R"x({"error_code":-18,"data":null,"error":"malformed HTTP request: repeated Authorization (unix:)x" +
            socket_ + ")\"}",
        AnswerLine(response));
}

// However long a chunked body is, its end is answered 413, as a declared one.
TEST_F(ServeFixture, ChunkedBodiesOverTheLimitAnswer413)
{
    Start({});
    // The wrapping adds 8 bytes, so the smaller body has 102408, not far over the limit of 65536,
    // and the larger one goes past it many times over. Both must be answered properly and not just
    // cut off while curl is still sending.
    for (const size_t size : {size_t{100} * 1024, size_t{3} * 1024 * 1024}) {
        WriteFile(dir_ / "big", "{\"x\":\"" + std::string(size, 'a') + "\"}");
        const Http http = Curl({"--unix-socket", socket_, "-H", "Content-Type: application/json",
                                "-H", "Transfer-Encoding: chunked", "--data-binary",
                                "@" + (dir_ / "big"), "http://localhost/api"});
        EXPECT_EQ(413, http.status) << size << " bytes: " << http.curl_err;
        EXPECT_EQ(
            R"x({"error_code":-12,"data":null,"error":"request too large: larger than 65536 bytes"})x"
            "\n",
            http.body);
    }
}

// ---- the request timeout ----

class TimeoutTest : public ServeFixture {
protected:
    // Every test of this class runs with a bound of one second; the "1 s" in Timeout has to agree
    // with it.
    void SetUp() override { Start({"--request-timeout", "1"}); }

    std::string Timeout() const
    {
        return R"x({"error_code":-22,"data":null,"error":"request not received in time: no whole request within 1 s (unix:)x" +
               socket_ + ")\"}";
    }
};

// The client sends nothing at all, so the time must count from the connection and not from the
// first byte.
TEST_F(TimeoutTest, ASilentConnectionIsAnswered408)
{
    RawClient client = RawClient::Unix(socket_);
    const std::string response = client.ReadToEnd();
    EXPECT_EQ(408, StatusOf(response)) << response;
    EXPECT_EQ(Timeout(), AnswerLine(response));
}

// The bound is on the whole request, not on the pause between two bytes.
TEST_F(TimeoutTest, ARequestTricklingInIsCutOff)
{
    RawClient client = RawClient::Unix(socket_);
    const std::string request = Request(Envelope("Test.Beta", "ping"));
    size_t sent = 0;
    // Readable both sets the pace, up to 100 ms a byte, and ends the loop as soon as an answer or
    // the end of the connection is there. The request has more than 100 bytes and would take over
    // 10 seconds, so with a bound of one second roughly ten bytes get through.
    while (sent < request.size() && !client.Readable(100) && client.Send(request.substr(sent, 1)))
        ++sent;
    // Had the loop sent everything, each byte would have renewed the time allowed.
    EXPECT_LT(sent, request.size()) << "a byte every 100 ms kept the request alive";
    EXPECT_EQ(Timeout(), AnswerLine(client.ReadToEnd()));
}

TEST_F(TimeoutTest, AnIdleConnectionIsClosed)
{
    RawClient client = RawClient::Unix(socket_);
    client.Send(Request(Envelope("Test.Beta", "ping")));
    EXPECT_EQ(kPong, AnswerLine(client.ReadResponse()));
    // A closed connection counts as readable too. The empty read that follows shows that the
    // connection ended without a 408, as no request had been begun. The 15 seconds are merely an
    // upper limit for the wait.
    ASSERT_TRUE(client.Readable(15000)) << "still open";
    EXPECT_EQ("", client.ReadToEnd());
}

// A request may run past the timeout; its connection, idle after the answer,
// is closed in time all the same.
TEST_F(ServeFixture, AConnectionIdleAfterALongRequestIsClosed)
{
    Start({"--request-timeout", "1"}, kSlowModules);
    Json::Value params;
    params["started"] = dir_ / "started";
    params["release"] = dir_ / "release";
    RawClient client = RawClient::Unix(socket_);
    client.Send(Request(Envelope("Test.Slow", "get", params)));
    ASSERT_TRUE(WaitFor([this] { return Exists(dir_ / "started"); }));
    LetThemAge(); // past the timeout counted from the connection's start
    WriteFile(dir_ / "release", "");
    EXPECT_EQ(R"x({"error_code":0,"data":{"api":"Test.Slow","method":"get"}})x",
              AnswerLine(client.ReadResponse()));
    ASSERT_TRUE(client.Readable(15000)) << "still open";
    EXPECT_EQ("", client.ReadToEnd());
}

// ---- connection limits, in a network namespace of the test's own ----

class LimitTest : public ServeFixture {
protected:
    // Runs once, before the first test of the suite. unshare moves the calling thread into the new
    // namespace, and the servers started from it later inherit that, so client and server see the
    // same loopback. Without root the function returns early, own_network_ stays false and the
    // tests are skipped.
    static void SetUpTestSuite()
    {
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
            return;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        request.ifr_flags = IFF_UP;
        own_network_ = fd >= 0 && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        close(fd);
    }

    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp, so the test body does not run and no server is started.
        if (!own_network_)
            GTEST_SKIP() << "needs root for a network namespace of its own";
        WriteFile(dir_ / "token", kToken + "\n", 0600);
    }

    void Start(const std::vector<std::string> &limits, const std::string &modules = kGoodModules)
    {
        std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(kPort),
                                         "--token-file", dir_ / "token"};
        args.insert(args.end(), limits.begin(), limits.end());
        ServeFixture::Start(args, modules);
    }

    // Each call announces itself with a started file of its own, while all wait for the same
    // release file, so one write lets them all go. The method is "get" because updates of one API
    // take turns, and then no two calls could be running at once.
    std::string Held(int i)
    {
        Json::Value params;
        params["started"] = dir_ / ("started." + std::to_string(i));
        params["release"] = dir_ / "release";
        return Envelope("Test.Slow", "get", params);
    }

    // Static because SetUpTestSuite sets it before any fixture object exists.
    static bool own_network_;
};

bool LimitTest::own_network_ = false;

// Connections that never finish a head, count of them from each address.
std::vector<RawClient> Hold(const std::vector<std::string> &addresses, int count)
{
    std::vector<RawClient> held;
    for (const std::string &address : addresses) {
        for (int i = 0; i < count; ++i) {
            // The callers keep the returned vector to the end of the test, although they never
            // read it, so that the connections go on taking up places.
            held.push_back(RawClient::Tcp(kPort, address));
            // Every second connection sends the start of a head and the others stay silent, so
            // both kinds take part: of 12 connections, 6 each.
            if (i % 2 == 1)
                held.back().Send("POST /api HTTP/1.1\r\nHo");
        }
    }
    return held;
}

TEST_F(LimitTest, OneAddressCannotLockOthersOut)
{
    // One address asks for 12 places where 4 are allowed. The request timeout of 60 seconds keeps
    // it from freeing places during the test, so the answers below must come from the limits and
    // from making room.
    Start({"--max-connections", "16", "--max-per-address", "4", "--request-timeout", "60"});
    const std::vector<RawClient> attack = Hold({"127.0.0.1"}, 12);
    LetThemAge();
    // The first client shares the address of the held connections and so meets its limit; the
    // second comes from an address with none.
    for (const std::string from : {"127.0.0.1", "127.0.0.20"}) {
        RawClient client = RawClient::Tcp(kPort, from);
        client.Send(Authorized(Envelope("Test.Beta", "ping")));
        EXPECT_EQ(kPong, AnswerLine(client.ReadResponse())) << "from " << from;
    }
}

TEST_F(LimitTest, ManyAddressesCannotLockOthersOut)
{
    Start({"--max-connections", "16", "--max-per-address", "4", "--request-timeout", "60"});
    std::vector<std::string> addresses;
    for (int i = 1; i <= 9; ++i)
        addresses.push_back("127.0.0." + std::to_string(i));
    // Nine addresses with 4 connections each make 36, more than the 16 allowed in total, though no
    // address goes over its own limit. The limit per address alone would therefore not leave room
    // for anyone.
    const std::vector<RawClient> attack = Hold(addresses, 4);
    LetThemAge();
    for (const std::string from : {"127.0.0.2", "127.0.0.20"}) {
        RawClient client = RawClient::Tcp(kPort, from);
        client.Send(Authorized(Envelope("Test.Beta", "ping")));
        EXPECT_EQ(kPong, AnswerLine(client.ReadResponse())) << "from " << from;
    }
}

TEST_F(LimitTest, LocalFloodCannotLockTheSocketOut)
{
    Start({"--max-connections", "16", "--request-timeout", "60"});
    std::vector<RawClient> flood;
    // Three times the 16 connections allowed. Peers on a Unix socket have no IP address to tell
    // them apart, so no limit per address is given here, and the requests carry no token.
    for (int i = 0; i < 48; ++i)
        flood.push_back(RawClient::Unix(socket_));
    LetThemAge();
    RawClient client = RawClient::Unix(socket_);
    client.Send(Request(Envelope("Test.Beta", "ping")));
    EXPECT_EQ(kPong, AnswerLine(client.ReadResponse()));
}

// Beyond what the service holds at once, clients wait in the listen
// backlog, and every one of them is answered in the end.
TEST_F(LimitTest, ClientsBeyondTheLimitWaitTheirTurn)
{
    // With 8 connections and 8 threads, each accepted client can have its call running, so exactly
    // 8 of the 16 run and the rest wait for a connection. The 16 clients share 4 addresses, 4 to
    // each, and stay below the 8 allowed per address.
    Start({"--max-connections", "8", "--max-per-address", "8", "--threads", "8"}, kSlowModules);
    std::vector<RawClient> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(RawClient::Tcp(kPort, "127.0.0." + std::to_string(1 + i % 4)));
        // The kernel completes the handshake for connections in the backlog, so this holds even
        // for clients the service has not accepted yet.
        ASSERT_TRUE(clients.back().connected());
        clients.back().Send(Authorized(Held(i)));
    }
    int running = 0;
    ASSERT_TRUE(WaitFor([&] {
        // Counted afresh on each poll, because the started files stay and would otherwise be added
        // again.
        running = 0;
        for (int i = 0; i < 16; ++i)
            running += Exists(dir_ / ("started." + std::to_string(i))) ? 1 : 0;
        return running == 8;
    })) << running
        << " running";
    // A timeout of 0 looks without waiting. Neither the 8 running calls nor the 8 waiting clients
    // may have received an answer or been closed.
    for (RawClient &client : clients)
        EXPECT_FALSE(client.Readable(0)) << "answered or closed while it should wait";
    // The file stays, so calls that start later, once connections become free, find it there and
    // finish too.
    WriteFile(dir_ / "release", "");
    for (RawClient &client : clients)
        EXPECT_EQ(R"x({"error_code":0,"data":{"api":"Test.Slow","method":"get"}})x",
                  AnswerLine(client.ReadResponse()));
}

// An address at its limit with every connection busy is told so at once.
TEST_F(LimitTest, AnAddressOverItsLimitIsAnswered503)
{
    // Four threads let all four held calls run at once, which makes each connection of the address
    // a busy one.
    Start({"--max-per-address", "4", "--threads", "4"}, kSlowModules);
    std::vector<RawClient> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(RawClient::Tcp(kPort));
        clients.back().Send(Authorized(Held(i)));
    }
    // The fifth client must not come earlier: a connection that has not sent a whole request can
    // be sent away to make room, and then nobody would be refused.
    ASSERT_TRUE(WaitFor([&] {
        for (int i = 0; i < 4; ++i) {
            if (!Exists(dir_ / ("started." + std::to_string(i))))
                return false;
        }
        return true;
    }));
    RawClient extra = RawClient::Tcp(kPort);
    extra.Send(Authorized(Held(4)));
    // Reading to the end also shows that the refused connection is closed, while the first four
    // are still held.
    const std::string refused = extra.ReadToEnd();
    EXPECT_EQ(503, StatusOf(refused)) << refused;
    EXPECT_NE(std::string::npos, refused.find("\r\nRetry-After: 1\r\n")) << refused;
    EXPECT_EQ(
        R"x({"error_code":-17,"data":null,"error":"too many connections: more than 4 from 127.0.0.1"})x",
        AnswerLine(refused));
    // The four calls that filled the limit must still get their answers, so the refusal may not
    // have cost one of them its connection.
    WriteFile(dir_ / "release", "");
    for (RawClient &client : clients)
        EXPECT_EQ(R"x({"error_code":0,"data":{"api":"Test.Slow","method":"get"}})x",
                  AnswerLine(client.ReadResponse()));
}

// Without the token, a TCP peer is answered by the screen and never reaches
// the library.
TEST_F(LimitTest, NoTokenIsAnswered401AndClosed)
{
    Start({});
    RawClient client = RawClient::Tcp(kPort, "127.0.0.5");
    client.Send(Request(Envelope("Test.Beta", "ping")));
    const std::string response = client.ReadToEnd();
    EXPECT_EQ(401, StatusOf(response)) << response;
    EXPECT_NE(std::string::npos, response.find("\r\nWWW-Authenticate: Bearer\r\n")) << response;
    // Compared up to the colon behind the address, because the client's port that follows differs
    // from run to run.
    EXPECT_EQ(
        0u,
        AnswerLine(response).find(
            R"x({"error_code":-10,"data":null,"error":"unauthorized: no valid bearer token from 127.0.0.5:)x"))
        << response;
}

} // namespace

// ---- peers that leave ----

// The service's open descriptors, as its /proc tells.
size_t Descriptors(pid_t pid)
{
    size_t count = 0;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Clients that give up half-way through a head, or with their whole request
// sent but before the answer, free their places at once: a client asking one
// request after another from the same address is never told the address is
// at its limit, and the service ends with the descriptors it began with. The
// request timeout is far off: only the peers' leaving can free them in time.
TEST_F(LimitTest, PeersThatLeaveFreeTheirPlacesAtOnce)
{
    Start({"--max-connections", "8", "--max-per-address", "4", "--request-timeout", "60"});
    const size_t start = Descriptors(server_->pid());
    const std::string whole = Authorized(Envelope("Test.Beta", "ping"));
    for (int i = 0; i < 2000; ++i) {
        {
            RawClient quitter = RawClient::Tcp(kPort);
            quitter.Send(whole.substr(0, static_cast<size_t>(i) % (whole.find("\r\n\r\n") + 1)));
        }
        RawClient client = RawClient::Tcp(kPort);
        client.Send(whole);
        ASSERT_EQ(kPong, AnswerLine(client.ReadResponse())) << "client " << i;
    }
    EXPECT_TRUE(WaitFor([&] { return Descriptors(server_->pid()) == start; }))
        << Descriptors(server_->pid()) << " descriptors, " << start << " at the start";
}

// Clients that leave while their requests run free their places then, not
// when the requests end: another client from their address is answered.
TEST_F(LimitTest, PeersThatLeaveWhileTheirRequestsRunFreeTheirPlaces)
{
    Start({"--max-per-address", "2", "--threads", "4", "--request-timeout", "60"}, kSlowModules);
    for (int i = 0; i < 2; ++i) {
        RawClient quitter = RawClient::Tcp(kPort);
        quitter.Send(Authorized(Held(i)));
        ASSERT_TRUE(WaitFor([&] { return Exists(dir_ / ("started." + std::to_string(i))); }));
    }
    RawClient client = RawClient::Tcp(kPort);
    client.Send(Authorized(Held(2)));
    EXPECT_TRUE(WaitFor([&] { return Exists(dir_ / "started.2") || client.Readable(0); }));
    WriteFile(dir_ / "release", "");
    EXPECT_EQ(R"x({"error_code":0,"data":{"api":"Test.Slow","method":"get"}})x",
              AnswerLine(client.ReadResponse()));
}

// A request whose client left while it waited its turn is never run, and
// its connection is closed then, not when its turn comes.
TEST_F(LimitTest, ARequestWhoseClientLeftIsNotRun)
{
    Start({"--max-per-address", "8", "--threads", "1", "--request-timeout", "60"}, kSlowModules);
    const size_t start = Descriptors(server_->pid());
    RawClient holder = RawClient::Tcp(kPort);
    holder.Send(Authorized(Held(0)));
    ASSERT_TRUE(WaitFor([&] { return Exists(dir_ / "started.0"); }));
    {
        std::vector<RawClient> quitters;
        for (int i = 1; i <= 6; ++i) {
            quitters.push_back(RawClient::Tcp(kPort));
            quitters.back().Send(Authorized(Held(i)));
        }
        ASSERT_FALSE(quitters.back().Readable(300)) << "answered while the holder runs";
    }
    // Only the holder's connection and its API lock are left besides what the
    // service began with.
    EXPECT_TRUE(WaitFor([&] { return Descriptors(server_->pid()) == start + 2; }))
        << Descriptors(server_->pid()) << " descriptors, " << start << " at the start";
    WriteFile(dir_ / "release", "");
    EXPECT_EQ(R"x({"error_code":0,"data":{"api":"Test.Slow","method":"get"}})x",
              AnswerLine(holder.ReadResponse()));
    // Last in line: whatever was queued before it has had its turn.
    RawClient last = RawClient::Tcp(kPort);
    last.Send(Authorized(Held(7)));
    EXPECT_EQ(R"x({"error_code":0,"data":{"api":"Test.Slow","method":"get"}})x",
              AnswerLine(last.ReadResponse()));
    for (int i = 1; i <= 6; ++i)
        EXPECT_FALSE(Exists(dir_ / ("started." + std::to_string(i)))) << "request " << i << " ran";
}
