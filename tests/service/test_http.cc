// What a client of the HTTP service meets: the status of every kind of
// answer, the envelope it always carries, and the route list.
#include "service_test.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace service_test;

// Drives a running service from outside, through curl on a Unix socket, and compares status,
// headers and exact body text with what is expected. The fixture takes socket_ and server_ from
// GoodServerTest; the table-driven test and the tests of the limits and of the route list build on
// it, so they also share its check of the error output at the end. Requests go out by Post for a
// plain JSON call, or by Curl where the arguments themselves matter. The last test stands apart:
// it starts its own server on another module directory and stops it itself.
class HttpTest : public GoodServerTest {
protected:
    void TearDown() override
    {
        // The base goes first, so that anything the server writes while it runs is part of the
        // comparison below. server_ must still be there afterwards, since its output is read from
        // it.
        GoodServerTest::TearDown();
        // The match is exact: one more line on the error output fails the test, even if all its
        // answers were right. Requests that end in a 4xx or 5xx must therefore leave no trace
        // there.
        EXPECT_EQ(ReadyLine("unix:" + socket_, kGoodRoutes), server_->Err());
    }
};

// One row is one request and the whole answer expected for it. The columns in the messages count
// from 1: the 7 bytes of {"api": end early at column 8, and a name given twice is reported where
// its second copy begins, as at column 36 of NameTwice.
struct Case {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores only.
    const char *name;
    // With -d curl sends a POST, without it a GET, and -X overrides either. A -d with no
    // Content-Type given makes curl announce a form, and "Content-Type:" with nothing after it
    // makes curl leave the header out: FormDefault and NoContentType rest on this. A -d text must
    // not begin with @, which curl takes as a file name.
    std::vector<std::string> curl; // before the URL
    const char *path;
    unsigned status;
    // Written without the newline that ends the answer; the test adds it.
    const char *body; // the answer line
};

// clang-format off
const Case kCases[] = {
    // Every answer of the module is a 200, its own errors too.
    {"Success", {"-H", "Content-Type: application/json", "-d", R"({"api":"Test.Alpha","method":"echo","params":{"x":1}})"},
     "/api", 200, R"({"error_code":0,"data":{"x":1}})"},
    {"Version2", {"-H", "Content-Type: application/json", "-d", R"({"api":"Test.Alpha","version":2,"method":"describe"})"},
     "/api", 200, R"({"error_code":0,"data":{"api":"Test.Alpha","method":"describe","version":2}})"},
    {"ModuleError", {"-H", "Content-Type: application/json", "-d", R"({"api":"Test.Alpha","method":"fail","params":{"code":17}})"},
     "/api", 200, R"({"error_code":17,"data":null})"},
    {"Charset", {"-H", "Content-Type: Application/JSON ; charset=utf-8", "-d", R"({"api":"Test.Beta","method":"ping"})"},
     "/api", 200, R"({"error_code":0,"data":"pong"})"},
    // The request is at fault.
    {"BadJson", {"-H", "Content-Type: application/json", "-d", R"({"api":)"},
     "/api", 400, R"({"error_code":-1,"data":null,"error":"request is not valid JSON: the text ends early at line 1, column 8"})"},
    // Strict JSON: each of these was served once.
    {"Comment", {"-H", "Content-Type: application/json", "-d", R"({"api":"Test.Beta",/**/"method":"ping"})"},
     "/api", 400, R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a comment at line 1, column 20"})"},
    {"NameTwice", {"-H", "Content-Type: application/json", "-d", R"({"api":"Test.Nope","method":"ping","api":"Test.Beta"})"},
     "/api", 400, R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a name given twice at line 1, column 36"})"},
    {"NotUtf8", {"-H", "Content-Type: application/json", "-d", "{\"api\":\"Test.Beta\",\"method\":\"ping\",\"params\":{\"\xff\":1}}"},
     "/api", 400, R"({"error_code":-1,"data":null,"error":"request is not valid JSON: invalid UTF-8 at line 1, column 47"})"},
    {"LoneSurrogate", {"-H", "Content-Type: application/json", "-d", R"({"api":"Test.Beta","method":"ping","params":{"s":"\ud800"}})"},
     "/api", 400, R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a lone surrogate at line 1, column 51"})"},
    {"NotObject", {"-H", "Content-Type: application/json", "-d", "1"},
     "/api", 400, R"({"error_code":-2,"data":null,"error":"malformed request: not a JSON object"})"},
    {"NoApi", {"-H", "Content-Type: application/json", "-d", R"({"method":"ping"})"},
     "/api", 400, R"({"error_code":-2,"data":null,"error":"malformed request: \"api\" missing or not a string"})"},
    {"NoMethodMember", {"-H", "Content-Type: application/json", "-d", R"({"api":"Test.Beta"})"},
     "/api", 400, R"({"error_code":-2,"data":null,"error":"malformed request: \"method\" missing or not a string"})"},
    {"ParamsNotObject", {"-H", "Content-Type: application/json", "-d", R"({"api":"Test.Beta","method":"ping","params":[]})"},
     "/api", 400, R"({"error_code":-2,"data":null,"error":"malformed request: \"params\" not an object"})"},
    {"NoSuchApi", {"-H", "Content-Type: application/json", "-d", R"({"api":"Test.Nope","method":"x"})"},
     "/api", 404, R"({"error_code":-3,"data":null,"error":"no such API: Test.Nope"})"},
    {"NoSuchVersion", {"-H", "Content-Type: application/json", "-d", R"({"api":"Test.Beta","version":3,"method":"ping"})"},
     "/api", 404, R"({"error_code":-4,"data":null,"error":"no such version of the API: Test.Beta v3"})"},
    {"NoSuchMethod", {"-H", "Content-Type: application/json", "-d", R"({"api":"Test.Beta","method":"pong"})"},
     "/api", 404, R"({"error_code":-5,"data":null,"error":"no such method: Test.Beta v1 pong"})"},
    // A batch: each element answered as it would be alone, in order, the
    // failures of some not keeping the others from running.
    {"Batch", {"-H", "Content-Type: application/json", "-d", R"([{"api":"Test.Beta","method":"ping"},{"api":"Test.Alpha","method":"echo","params":{"x":1}},{"api":"Test.Alpha","method":"fail","params":{"code":17}}])"},
     "/api", 200, R"([{"error_code":0,"data":"pong"},{"error_code":0,"data":{"x":1}},{"error_code":17,"data":null}])"},
    {"BatchOfOne", {"-H", "Content-Type: application/json", "-d", " \r\n\t[{\"api\":\"Test.Beta\",\"method\":\"ping\"}]"},
     "/api", 200, R"([{"error_code":0,"data":"pong"}])"},
    {"BatchElementsFailAlone", {"-H", "Content-Type: application/json", "-d", R"([1,{"api":"Test.Beta"},[{"api":"Test.Beta","method":"ping"}],{"api":"Test.Nope","method":"x"},{"api":"Test.Misbehave","method":"throw_int"},{"api":"Test.Beta","method":"ping"}])"},
     "/api", 200, R"([{"error_code":-2,"data":null,"error":"malformed request: not a JSON object"},)"
                  R"({"error_code":-2,"data":null,"error":"malformed request: \"method\" missing or not a string"},)"
                  R"({"error_code":-2,"data":null,"error":"malformed request: not a JSON object"},)"
                  R"({"error_code":-3,"data":null,"error":"no such API: Test.Nope"},)"
                  R"({"error_code":-8,"data":null,"error":"module threw an exception: Test.Misbehave v1 throw_int: not a std::exception"},)"
                  R"({"error_code":0,"data":"pong"}])"},
    // A batch refused whole: nothing in it ran.
    {"BatchEmpty", {"-H", "Content-Type: application/json", "-d", "[]"},
     "/api", 400, R"({"error_code":-25,"data":null,"error":"malformed batch: no request"})"},
    {"BatchBadJson", {"-H", "Content-Type: application/json", "-d", R"([{"api":"Test.Beta","method":"ping"},])"},
     "/api", 400, R"({"error_code":-1,"data":null,"error":"request is not valid JSON: not a value at line 1, column 38"})"},
    {"BatchNameTwice", {"-H", "Content-Type: application/json", "-d", R"([{"api":"Test.Beta","method":"ping"},{"api":"Test.Beta","method":"ping","method":"x"}])"},
     "/api", 400, R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a name given twice at line 1, column 73"})"},
    {"BatchTrailing", {"-H", "Content-Type: application/json", "-d", R"([{"api":"Test.Beta","method":"ping"}] {})"},
     "/api", 400, R"({"error_code":-1,"data":null,"error":"request is not valid JSON: text after the value at line 1, column 39"})"},
    // What HTTP itself tells.
    {"OtherPath", {"-H", "Content-Type: application/json", "-d", R"({"api":"Test.Beta","method":"ping"})"},
     "/api/v1", 404, R"({"error_code":-14,"data":null,"error":"no such path: /api/v1"})"},
    {"RootPath", {}, "/", 404, R"({"error_code":-14,"data":null,"error":"no such path: /"})"},
    {"Put", {"-X", "PUT", "-H", "Content-Type: application/json", "-d", "{}"},
     "/api", 405, R"({"error_code":-11,"data":null,"error":"HTTP method not allowed: PUT"})"},
    {"Delete", {"-X", "DELETE"}, "/api", 405, R"({"error_code":-11,"data":null,"error":"HTTP method not allowed: DELETE"})"},
    {"TextPlain", {"-H", "Content-Type: text/plain", "-d", R"({"api":"Test.Beta","method":"ping"})"},
     "/api", 415, R"({"error_code":-13,"data":null,"error":"request is not application/json"})"},
    {"FormDefault", {"-d", R"({"api":"Test.Beta","method":"ping"})"},
     "/api", 415, R"({"error_code":-13,"data":null,"error":"request is not application/json"})"},
    {"NoContentType", {"-H", "Content-Type:", "-d", R"({"api":"Test.Beta","method":"ping"})"},
     "/api", 415, R"({"error_code":-13,"data":null,"error":"request is not application/json"})"},
    {"JsonLookalike", {"-H", "Content-Type: application/jsonp", "-d", R"({"api":"Test.Beta","method":"ping"})"},
     "/api", 415, R"({"error_code":-13,"data":null,"error":"request is not application/json"})"},
    // The module misbehaved.
    {"Silent", {"-H", "Content-Type: application/json", "-d", R"({"api":"Test.Misbehave","method":"silent"})"},
     "/api", 500, R"({"error_code":-6,"data":null,"error":"module did not answer: Test.Misbehave v1 silent"})"},
    {"Twice", {"-H", "Content-Type: application/json", "-d", R"({"api":"Test.Misbehave","method":"twice"})"},
     "/api", 500, R"({"error_code":-7,"data":null,"error":"module answered more than once: Test.Misbehave v1 twice: 2 answers"})"},
    {"Throws", {"-H", "Content-Type: application/json", "-d", R"({"api":"Test.Misbehave","method":"throw_int"})"},
     "/api", 500, R"({"error_code":-8,"data":null,"error":"module threw an exception: Test.Misbehave v1 throw_int: not a std::exception"})"},
    {"ErrorZero", {"-H", "Content-Type: application/json", "-d", R"({"api":"Test.Misbehave","method":"error_zero"})"},
     "/api", 500, R"({"error_code":-9,"data":null,"error":"module answered an error code that is not positive: Test.Misbehave v1 error_zero: 0"})"},
};
// clang-format on

class StatusTest : public HttpTest, public ::testing::WithParamInterface<Case> {};

TEST_P(StatusTest, AnswersTheEnvelope)
{
    const Case &c = GetParam();
    std::vector<std::string> args = {"--unix-socket", socket_};
    args.insert(args.end(), c.curl.begin(), c.curl.end());
    // The host only completes the URL and fills the Host header: the connection goes to the socket
    // named in the arguments.
    args.push_back(std::string("http://localhost") + c.path);
    const Http http = Curl(args);
    // This is curl's own exit status, not the HTTP one. A row that expects a 404 or a 500 still
    // expects 0 here, as the exchange itself went well.
    EXPECT_EQ(0, http.curl_status) << http.curl_err;
    EXPECT_EQ(c.status, static_cast<unsigned>(http.status));
    EXPECT_EQ(std::string(c.body) + "\n", http.body);
    EXPECT_EQ("application/json", http.Header("content-type"));
    // Allow must come with a 405, as for PUT and DELETE, and must not carry a value with another
    // status. A header that is absent is expected to read as an empty string.
    EXPECT_EQ(c.status == 405 ? "GET, POST" : "", http.Header("allow"));
    EXPECT_EQ("", http.Header("www-authenticate")); // no token on the Unix socket
}

// The function gives the rows readable names, such as Http/StatusTest.AnswersTheEnvelope/BadJson,
// in place of index numbers, so one row can be picked by a filter.
INSTANTIATE_TEST_SUITE_P(Http, StatusTest, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

// A JSON envelope padded with spaces to exactly bytes.
std::string Padded(size_t bytes)
{
    // Spaces after the value are allowed in JSON, so the padded text is still a good request and
    // only its length is on trial. bytes must not be less than the envelope's own length: the
    // unsigned difference would wrap round and the string constructor would throw.
    std::string body = Envelope("Test.Beta", "ping");
    return body + std::string(bytes - body.size(), ' ');
}

// Holds the final newline, as it is compared with the whole body. The 65536 in it is the 64 * 1024
// of the tests: if the limit changes, both must follow, as must the last row of BatchLimit.
const char kTooLarge[] =
    R"({"error_code":-12,"data":null,"error":"request too large: larger than 65536 bytes"})"
    "\n";

TEST_F(HttpTest, BodyLimit)
{
    // Exactly 65536 bytes is still accepted; the next request, one byte longer, is the first to be
    // refused.
    Http http = Post(socket_, Padded(64 * 1024));
    EXPECT_EQ(200, http.status);
    EXPECT_EQ("{\"error_code\":0,\"data\":\"pong\"}\n", http.body);

    // Announced too long: refused from the headers, before the body is read.
    http = Post(socket_, Padded(64 * 1024 + 1));
    // curl's exit status is only printed, not checked: an answer that comes before the body is
    // read may leave the upload unfinished.
    EXPECT_EQ(413, http.status) << http.curl_err;
    EXPECT_EQ(kTooLarge, http.body);
    // 128 times the limit, so that the client probably still has much to send when the refusal
    // comes. The answer must reach it all the same.
    http = Post(socket_, Padded(8 * 1024 * 1024));
    EXPECT_EQ(413, http.status) << http.curl_err;
    EXPECT_EQ(kTooLarge, http.body);

    // Not announced: refused once the limit is passed.
    TempDir dir;
    // 204800 bytes, well past the limit. The chunked header below makes curl send no
    // Content-Length, so the server can learn the size only by counting what arrives.
    WriteFile(dir / "big", Padded(200 * 1024));
    http = Curl({"--unix-socket", socket_, "-H", "Content-Type: application/json", "-H",
                 "Transfer-Encoding: chunked", "--data-binary", "@" + (dir / "big"),
                 "http://localhost/api"});
    EXPECT_EQ(413, http.status) << http.curl_err;
    EXPECT_EQ(kTooLarge, http.body);

    // And the service goes on.
    http = Post(socket_, Envelope("Test.Beta", "ping"));
    EXPECT_EQ("{\"error_code\":0,\"data\":\"pong\"}\n", http.body);
}

// The bound of a batch, as its elements count, and the body limit beside
// it: a batch of the most requests runs whole, one more is refused whole.
TEST_F(HttpTest, BatchLimit)
{
    const std::string ping = Envelope("Test.Beta", "ping");
    const std::string pong = R"({"error_code":0,"data":"pong"})";
    // Makes a JSON array of equal items: three of a give [a,a,a], and a count of 0 gives []. It
    // serves for the request and for the expected answer, which must have one element for each
    // request.
    auto repeated = [](const std::string &item, size_t count) {
        std::string list;
        for (size_t i = 0; i < count; ++i)
            list += (i == 0 ? "" : ",") + item;
        return "[" + list + "]";
    };
    const struct {
        // A batch takes count envelopes, count - 1 commas and 2 brackets. With an envelope of 35
        // bytes, 257 of them make 9253 bytes, far below the body limit, so only the count can
        // refuse them. 2000 make 72001 bytes, above 65536, and the expected answer is then the 413
        // although the count is too high as well. A much longer or shorter envelope would upset
        // this.
        size_t count;
        int status;
        std::string body;
    } cases[] = {
        {256, 200, repeated(pong, 256)},
        {257, 400,
         R"({"error_code":-25,"data":null,"error":"malformed batch: more than 256 requests"})"},
        {2000, 413,
         R"({"error_code":-12,"data":null,"error":"request too large: larger than 65536 bytes"})"},
    };
    for (const auto &c : cases) {
        // Names the count in a failure message, since the three cases share the same checks.
        SCOPED_TRACE(c.count);
        const Http http = Post(socket_, repeated(ping, c.count));
        EXPECT_EQ(c.status, http.status) << http.curl_err;
        EXPECT_EQ(c.body + "\n", http.body);
    }
}

TEST_F(HttpTest, GetListsTheRoutes)
{
    const Http http = Curl({"--unix-socket", socket_, "http://localhost/api"});
    EXPECT_EQ(200, http.status);
    EXPECT_EQ("application/json", http.Header("content-type"));
    // The first newline must also be the last byte: in a body of 10 bytes it has to be at index 9.
    EXPECT_EQ(http.body.size() - 1, http.body.find('\n')) << "one line";
    const Json::Value answer = ParseJson(http.body);
    EXPECT_EQ(0, answer["error_code"].asInt());
    // The same rows, in the same order, as `tavo-webapi routes` lists.
    const Result routes = RunProgram({kProgram, "routes", "--modules", kGoodModules});
    ASSERT_EQ(0, routes.status);
    std::string listed;
    for (const Json::Value &row : answer["data"]) {
        // No test method is in the read-only policy.
        EXPECT_EQ(4u, row.size()) << row;
        EXPECT_EQ(Json::Value(false), row["read_only"]) << row;
        // Rebuilds one line of the command's output, such as "Test.Beta 1 ping" followed by the
        // module's path. As the lines are joined in the order of the answer, a different order
        // fails too.
        listed += row["api"].asString() + " " + std::to_string(row["version"].asInt()) + " " +
                  row["method"].asString() + " " + kGoodModules + "/good.so\n";
    }
    EXPECT_EQ(routes.out, listed);
    // Fixes the number of rows, because two empty lists would also be equal. It must be changed
    // when the good module gains or loses a method.
    EXPECT_EQ(12u, answer["data"].size());
    EXPECT_EQ("full", answer["role"].asString()) << "the Unix socket's";
}

// Modules that fail to load are skipped; the one that loads serves.
TEST(HttpMixed, ServesWhatLoaded)
{
    // Declared before the server, so it is destroyed after it: the directory with the socket and
    // the locks outlives the process that uses them.
    TempDir dir;
    const std::string socket = dir / "api.sock";
    Process server(
        Serve({"--modules", kMixedModules, "--socket", socket, "--lock-dir", dir / "locks"}));
    // A server that has ended stops the wait early, in place of using up the whole time allowed.
    ASSERT_TRUE(WaitFor([&] { return Answers(socket) || !server.Running(); })) << server.Err();

    Http http = Post(socket, Envelope("Test.Dup", "own"));
    EXPECT_EQ(200, http.status);
    EXPECT_EQ("{\"error_code\":0,\"data\":\"own\"}\n", http.body);
    // No params are passed to Envelope, and echo still gives back an empty object, not null.
    http = Post(socket, Envelope("Test.Alpha", "echo"));
    EXPECT_EQ("{\"error_code\":0,\"data\":{}}\n", http.body);

    http = Curl({"--unix-socket", socket, "http://localhost/api"});
    const Result routes = RunProgram({kProgram, "routes", "--modules", kMixedModules});
    size_t rows = 0;
    // The command prints one line for each route, so its newlines are the number of rows.
    for (const char c : routes.out)
        rows += c == '\n';
    // Without this, an empty listing on both sides would pass the comparison that follows.
    EXPECT_GT(rows, 0u);
    EXPECT_EQ(rows, ParseJson(http.body)["data"].size()) << http.body;
    // Modules that failed to load do not show in the exit status: stopped by SIGTERM, the service
    // still ends with 0.
    EXPECT_EQ(0, server.Signal(SIGTERM));
}

} // namespace
