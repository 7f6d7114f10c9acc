// The management page's files as the service serves them (serve --www): a
// path names a regular file below the folder or nothing, whatever its
// spelling; HEAD and GET agree; an unchanged file is not sent again; and
// every answer carries the security headers and no CORS header. A text
// file's gzip twin is sent to a client that accepts gzip, with its own tag.
#include "raw_client.h"
#include "service_test.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>

namespace {

using namespace service_test;

const std::string kIndex = "<!doctype html><title>page</title>\n";
const std::string kToken = "0123456789abcdef0123456789abcdef";

class PageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string www = dir_ / "www";
        for (const char *sub : {"", "/sub", "/empty", "/.git"})
            ASSERT_EQ(0, mkdir((www + sub).c_str(), 0755));
        WriteFile(www + "/index.html", kIndex);
        WriteFile(www + "/app.js", "export const x = 1;\n");
        WriteFile(www + "/style.css", "body {}\n");
        // Twins the service sends as they are; it never reads what they hold.
        WriteFile(www + "/app.js.gz", "app.js, compressed\n");
        WriteFile(www + "/only.js.gz", "no only.js beside it\n");
        WriteFile(www + "/logo.png", "png\n");
        WriteFile(www + "/logo.png.gz", "png, compressed\n");
        WriteFile(dir_ / "outside.gz", "no\n");
        ASSERT_EQ(0, symlink((dir_ / "outside.gz").c_str(), (www + "/style.css.gz").c_str()));
        WriteFile(www + "/sub/index.html", "<p>sub</p>\n");
        WriteFile(www + "/.secret", "no\n");
        WriteFile(www + "/.git/config", "no\n");
        WriteFile(dir_ / "outside", "no\n");
        ASSERT_EQ(0, symlink((dir_ / "outside").c_str(), (www + "/out").c_str()));
        ASSERT_EQ(0, symlink("index.html", (www + "/in").c_str()));
        ASSERT_EQ(0, symlink("..", (www + "/up").c_str()));
        ASSERT_EQ(0, mkfifo((www + "/fifo").c_str(), 0644));
        WriteFile(dir_ / "token", kToken + "\n", 0600);
        server_ = std::make_unique<Process>(
            Serve({"--modules", kGoodModules, "--socket", socket_, "--lock-dir", dir_ / "locks",
                   "--www", www, "--listen", "127.0.0.1:" + std::to_string(port_), "--token-file",
                   dir_ / "token"}));
        ASSERT_TRUE(WaitFor([this] { return AnswersTcp(port_) || !server_->Running(); }));
        ASSERT_TRUE(server_->Running()) << server_->Err();
    }

    void TearDown() override { EXPECT_EQ(0, server_->Signal(SIGTERM)) << server_->Err(); }

    // By default curl resolves "/../" and "/./" before it sends a path. With --path-as-is the
    // server sees "/sub/../index.html" as written and has to refuse it itself; without it, that
    // case would fetch /index.html and get 200.
    Http Get(const std::string &path, const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {"--path-as-is"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
        return Curl(args);
    }

    TempDir dir_;
    const std::string socket_ = dir_ / "api.sock";
    // Chosen while the fixture is built, because SetUp needs the number for --listen and Get needs
    // it for the URL.
    const int port_ = FreePort();
    std::unique_ptr<Process> server_;
};

struct PathCase {
    const char *path;
    int status;
    // A null pointer in the rows with another status, where the test does not read it.
    const char *type; // of a 200
};

// clang-format off
const PathCase kPaths[] = {
    {"/", 200, "text/html; charset=utf-8"},
    {"/index.html", 200, "text/html; charset=utf-8"},
    {"/app.js", 200, "text/javascript; charset=utf-8"},
    {"/app.js?v=2", 200, "text/javascript; charset=utf-8"},
    {"/style.css", 200, "text/css; charset=utf-8"},
    {"/sub/", 200, "text/html; charset=utf-8"},
    {"/%73tyle.css", 200, "text/css; charset=utf-8"},   // an escape that names a file
    {"/sub", 404, nullptr},                             // a folder: no listing
    {"/empty/", 404, nullptr},                          // a folder without its index
    {"/nosuch.html", 404, nullptr},
    {"/../outside", 404, nullptr},
    {"/sub/../index.html", 404, nullptr},
    {"/%2e%2e/outside", 404, nullptr},
    {"/%2E%2E%2Foutside", 404, nullptr},
    {"/sub%2findex.html", 404, nullptr},                // an encoded slash
    {"/sub%5cindex.html", 404, nullptr},                // an encoded backslash
    {"//index.html", 404, nullptr},
    {"/./index.html", 404, nullptr},
    {"/out", 404, nullptr},                             // a link out of the folder
    {"/in", 404, nullptr},                              // no link is followed
    {"/up/outside", 404, nullptr},
    {"/.secret", 404, nullptr},
    {"/.git/config", 404, nullptr},
    {"/fifo", 404, nullptr},                            // and no wait for a writer
    {"/index.html%00.js", 404, nullptr},
    {"/%zz", 404, nullptr},
};
// clang-format on

TEST_F(PageTest, PathsNameFilesBelowTheFolderOnly)
{
    // The checks do not stop the loop, so one run reports every path that goes wrong, each with
    // its name.
    for (const PathCase &c : kPaths) {
        const Http http = Get(c.path);
        EXPECT_EQ(c.status, http.status) << c.path << ": " << http.curl_err;
        // For a 404 the fixed start of the body is compared: find must return 0, so the text
        // stands at the very beginning, and what follows "no such path: " is left open.
        if (c.status == 200)
            EXPECT_EQ(c.type, http.Header("content-type")) << c.path;
        else
            EXPECT_EQ(0u,
                      http.body.find(R"({"error_code":-14,"data":null,"error":"no such path: )"))
                << c.path << ": " << http.body;
    }
    EXPECT_EQ(kIndex, Get("/").body);
}

TEST_F(PageTest, HeadAndGetAgree)
{
    const Http get = Get("/app.js");
    RawClient client = RawClient::Unix(socket_);
    client.Send("HEAD /app.js HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    const std::string head = client.ReadToEnd(); // closed after it: nothing follows the head
    EXPECT_EQ(200, StatusOf(head)) << head;
    EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4) << "a body after the head";
    for (const char *name : {"Content-Type", "Content-Length", "ETag", "Cache-Control"}) {
        std::string lower = name;
        for (char &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_NE(std::string::npos,
                  head.find(std::string("\r\n") + name + ": " + get.Header(lower) + "\r\n"))
            << name << " in " << head;
    }
    EXPECT_EQ("no-cache", get.Header("cache-control"));
}

// A browser asks for the page's files and the routes one after another over
// a few kept-alive connections: each answer leaves the connection open for
// the next request, as a new one costs a TLS handshake.
TEST_F(PageTest, GetsFollowOneAnotherOnOneConnection)
{
    const std::string bearer = "Authorization: Bearer " + kToken + "\r\n";
    const struct {
        const char *request;
        int status;
    } kRequests[] = {
        {"GET / HTTP/1.1\r\n", 200},
        {"GET /app.js HTTP/1.1\r\nAccept-Encoding: gzip\r\n", 200},
        {"GET /style.css HTTP/1.1\r\nIf-None-Match: \"other\"\r\n", 200},
        {"GET /api HTTP/1.1\r\n", 200},
    };
    RawClient client = RawClient::Tcp(port_);
    for (const auto &c : kRequests) {
        const std::string head = std::string(c.request) + "Host: localhost\r\n" + bearer;
        ASSERT_TRUE(client.Send(head + "\r\n")) << c.request;
        const std::string response = client.ReadResponse();
        EXPECT_EQ(c.status, StatusOf(response)) << c.request << response;
        EXPECT_EQ(std::string::npos, response.find("Connection: close")) << c.request << response;
    }
}

TEST_F(PageTest, AnUnchangedFileIsNotSentAgain)
{
    const Http first = Get("/style.css");
    const std::string etag = first.Header("etag");
    // An empty tag would make the conditional requests below meaningless, so the test stops here.
    ASSERT_FALSE(etag.empty());
    const Http again = Get("/style.css", {"-H", "If-None-Match: " + etag});
    EXPECT_EQ(304, again.status);
    EXPECT_EQ("", again.body);
    EXPECT_EQ(etag, again.Header("etag"));
    // The tag must be found in a list, behind one that does not match, and with the weak prefix
    // W/, which If-None-Match ignores when comparing.
    EXPECT_EQ(304, Get("/style.css", {"-H", "If-None-Match: \"other\", W/" + etag}).status);
    // The new text is 19 bytes long and the old one 8, so the two versions differ in size even if
    // they were written within the same clock tick.
    WriteFile(dir_ / "www/style.css", "body { margin: 0 }\n");
    const Http changed = Get("/style.css", {"-H", "If-None-Match: " + etag});
    EXPECT_EQ(200, changed.status);
    EXPECT_NE(etag, changed.Header("etag"));
    EXPECT_EQ("body { margin: 0 }\n", changed.body);
}

struct EncodingCase {
    const char *accept_encoding; // nullptr: no header
    bool gzip;
};

// clang-format off
const EncodingCase kEncodings[] = {
    {nullptr, false},
    {"gzip", true},
    {"GZip", true},
    {"x-gzip", true},
    {"deflate, gzip;q=0.5, br", true},
    {"gzip;q=0.001", true},
    {"*", true},
    {"gzip;q=0", false},
    {"gzip; q=0.000", false},
    {"*, gzip;q=0", false},
    {"gzip;q=0, *", false},
    {"br, deflate", false},
    {"identity", false},
    {"", false},
};
// clang-format on

TEST_F(PageTest, ATextFilesTwinGoesToAClientThatAcceptsGzip)
{
    for (const EncodingCase &c : kEncodings) {
        const std::string what = c.accept_encoding ? c.accept_encoding : "(none)";
        const std::vector<std::string> header =
            c.accept_encoding ? std::vector<std::string>{"-H", std::string("Accept-Encoding: ") +
                                                                   c.accept_encoding}
                              : std::vector<std::string>{};
        const Http http = Get("/app.js", header);
        EXPECT_EQ(200, http.status) << what;
        EXPECT_EQ(c.gzip ? "app.js, compressed\n" : "export const x = 1;\n", http.body) << what;
        EXPECT_EQ(c.gzip ? "gzip" : "", http.Header("content-encoding")) << what;
        EXPECT_EQ("text/javascript; charset=utf-8", http.Header("content-type")) << what;
        EXPECT_EQ("Accept-Encoding", http.Header("vary")) << what;
    }
    // No twin stands in for a file that is not there, for an image, or
    // through a link.
    const std::vector<std::string> gzip = {"-H", "Accept-Encoding: gzip"};
    EXPECT_EQ(404, Get("/only.js", gzip).status);
    EXPECT_EQ("png\n", Get("/logo.png", gzip).body);
    const Http style = Get("/style.css", gzip);
    EXPECT_EQ("body {}\n", style.body);
    EXPECT_EQ("", style.Header("content-encoding"));
}

// Each coding has its tag: one is not taken for the other.
TEST_F(PageTest, EachCodingIsNotSentAgainByItsOwnTag)
{
    const std::vector<std::string> gzip = {"-H", "Accept-Encoding: gzip"};
    const std::string plain_tag = Get("/app.js").Header("etag");
    const std::string gzip_tag = Get("/app.js", gzip).Header("etag");
    ASSERT_FALSE(plain_tag.empty());
    EXPECT_NE(plain_tag, gzip_tag);
    std::vector<std::string> ask = gzip;
    ask.insert(ask.end(), {"-H", "If-None-Match: " + gzip_tag});
    const Http unchanged = Get("/app.js", ask);
    EXPECT_EQ(304, unchanged.status);
    EXPECT_EQ("Accept-Encoding", unchanged.Header("vary"));
    EXPECT_EQ(gzip_tag, unchanged.Header("etag"));
    const Http plain = Get("/app.js", {"-H", "If-None-Match: " + gzip_tag});
    EXPECT_EQ(200, plain.status);
    EXPECT_EQ("export const x = 1;\n", plain.body);
    const Http compressed =
        Get("/app.js", {"-H", "Accept-Encoding: gzip", "-H", "If-None-Match: " + plain_tag});
    EXPECT_EQ(200, compressed.status);
    EXPECT_EQ("app.js, compressed\n", compressed.body);
}

// The page's files need no token; the API still does, and every answer,
// of the files, of the API and of the screen, carries the same headers.
TEST_F(PageTest, EveryAnswerCarriesTheSecurityHeadersAndNoCors)
{
    const std::string api = "http://127.0.0.1:" + std::to_string(port_) + "/api";
    const std::vector<Http> answers = {
        Get("/", {"-H", "Origin: https://evil.example"}),
        Get("/nosuch"),
        Get("/", {"-X", "POST", "-d", "x"}),
        Curl({"-H", "Origin: https://evil.example", "-H", "Content-Type: application/json", "-d",
              Envelope("Test.Beta", "ping"), api}),
        Curl({"-H", "Authorization: Bearer " + kToken, "-H", "Content-Type: application/json", "-d",
              Envelope("Test.Beta", "ping"), api}),
        Curl({"-H", "X-Big: " + std::string(9000, 'a'), api}),
    };
    // Goes by position with answers: a page file, a missing one, a POST to a page, the API without
    // and with the token, and a head with a 9000 byte field. The loop runs over answers, so an
    // entry added there needs its status here, or the index runs past the end.
    const int statuses[] = {200, 404, 405, 401, 200, 431};
    for (size_t i = 0; i < answers.size(); ++i) {
        const Http &http = answers[i];
        EXPECT_EQ(statuses[i], http.status) << i << ": " << http.body;
        EXPECT_EQ("default-src 'self'; frame-ancestors 'none'",
                  http.Header("content-security-policy"))
            << i;
        EXPECT_EQ("nosniff", http.Header("x-content-type-options")) << i;
        EXPECT_EQ("no-referrer", http.Header("referrer-policy")) << i;
        // Starting rfind at position 0 lets it match at the beginning only, which makes this a
        // prefix test: any header whose name begins with access-control- fails it.
        for (const auto &header : http.headers)
            EXPECT_NE(0u, header.first.rfind("access-control-", 0)) << i << ": " << header.first;
    }
    // Index 2 is the POST answered 405, a status that has to name the methods the path does
    // accept.
    EXPECT_EQ("GET, HEAD", answers[2].Header("allow"));
}

} // namespace
