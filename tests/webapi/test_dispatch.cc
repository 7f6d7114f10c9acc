// Envelope in, answer line out: the host's whole request path against the
// good test module, and what it logs.
#include "support.h"

#include <tavo/webapi_host.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using webapi_test::LogLine;
using webapi_test::SyslogCapture;

// Before main: the capture needs a process without threads yet.
const bool kCaptureReady = (SyslogCapture::Get(), true);

// The first call builds the host and later calls return the same one, so the test modules are
// loaded once for the whole process. The initializer of a local static runs a single time even
// with several callers. Nothing deletes the host, so its modules are not unloaded while the
// process exits.
TAVO::ModuleHost &Host()
{
    static TAVO::ModuleHost *host = [] {
        auto *h = new TAVO::ModuleHost();
        // This check runs inside the initializer, so a failed load is reported by whichever test
        // calls Host() first. It does not stop that test, and later ones go on with whatever was
        // loaded.
        EXPECT_EQ(1, h->LoadDirectory(webapi_test::kGoodModules));
        return h;
    }();
    return *host;
}

// One row of a table test: the text that goes in and the exact text expected back. For ParseParams
// the first member holds bare parameters instead of an envelope, and the second holds either the
// parsed object or an error line.
struct Case {
    std::string envelope;
    std::string answer;
};

// Builds an echo request whose parameter "a" holds depth arrays, one inside the other. The
// envelope and params add two levels, so Nested(62) is 64 deep and passes while Nested(63) is 65
// deep and fails. The depth must be at least 1: with 0 there is no value after "a": and the text
// is not JSON.
std::string Nested(int depth)
{
    return R"({"api":"Test.Alpha","method":"echo","params":{"a":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}}";
}

std::vector<Case> Cases()
{
    return {
        // Success data as the module gave it.
        {R"({"api":"Test.Alpha","version":1,"method":"echo","params":{"k":"v","n":[1,2.5,null]}})",
         R"({"error_code":0,"data":{"k":"v","n":[1,2.5,null]}})"},
        {R"({"api":"Test.Alpha","method":"echo"})", R"({"error_code":0,"data":{}})"},
        {R"({"api":"Test.Alpha","method":"describe"})",
         R"({"error_code":0,"data":{"api":"Test.Alpha","method":"describe","version":1}})"},
        {R"({"api":"Test.Alpha","version":2,"method":"describe","params":{}})",
         R"({"error_code":0,"data":{"api":"Test.Alpha","method":"describe","version":2}})"},
        {R"( {"method":"ping","api":"Test.Beta"} )"
         "\n",
         R"({"error_code":0,"data":"pong"})"},
        {R"({"api":"Test.Alpha","method":"echo","params":{"s":"a\"b\nc\u00e9"}})",
         R"({"error_code":0,"data":{"s":"a\"b\nc\u00e9"}})"},
        // Strict JSON: what jsoncpp alone would take, refused with a reason.
        {R"({"api":"Nope","api":"Test.Beta","method":"ping"})",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a name given twice at line 1, column 15"})"},
        {R"({"api":"Test.Alpha","method":"echo","params":{"a":{"b":1,"b":2}}})",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a name given twice at line 1, column 58"})"},
        {R"({"api":"Test.Beta",/* c */"method":"ping"})",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a comment at line 1, column 20"})"},
        {R"({"api":"Test.Beta","method":"ping" /* c */})",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a comment at line 1, column 36"})"},
        {"{\"api\":\"Test.Beta\",\"method\":\"ping\",\"params\":{\"s\":\"\xff\"}}",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: invalid UTF-8 at line 1, column 51"})"},
        {"{\"api\":\"Test.Beta\",\"method\":\"ping\",\"params\":{\"s\":\"\xc0\xaf\"}}",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: invalid UTF-8 at line 1, column 51"})"},
        {"{\"api\":\"Test.Beta\",\"method\":\"ping\",\"params\":{\"s\":\"\xed\xa0\x80\"}}",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: invalid UTF-8 at line 1, column 51"})"},
        {"{\"api\":\"Test.Beta\",\"method\":\"ping\",\"params\":{\"s\":\"\xf4\x90\x80\x80\"}}",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: invalid UTF-8 at line 1, column 51"})"},
        {"{\"api\":\"Test.Beta\",\"method\":\"ping\",\"params\":{\"s\":\"\xe2\x82\"}}",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: invalid UTF-8 at line 1, column 51"})"},
        {R"({"api":"Test.Alpha","method":"echo","params":{"s":"\udc00"}})",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a lone surrogate at line 1, column 52"})"},
        {R"({"api":"Test.Alpha","method":"echo","params":{"s":"\ud800x"}})",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a lone surrogate at line 1, column 52"})"},
        {R"({"api":"Test.Alpha","method":"echo","params":{"s":"\ud800\u0041"}})",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a lone surrogate at line 1, column 52"})"},
        {"{\"api\":\"Test.Alpha\",\"method\":\"echo\",\"params\":{\"s\":\"\t\"}}",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a control character in a string at line 1, column 52"})"},
        {R"({"api":"Test.Alpha","method":"echo","params":{"n":01}})",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a malformed number at line 1, column 51"})"},
        {R"({"api":"Test.Alpha","method":"echo","params":{"n":-}})",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a malformed number at line 1, column 51"})"},
        {R"({"api":"Test.Alpha","method":"echo","params":{"n":1.}})",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a malformed number at line 1, column 51"})"},
        {"{\"api\":\"Test.Alpha\",\"method\":\"echo\",\"params\":{\"s\":\"\xef\xbf\xbe\"}}",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a noncharacter at line 1, column 52"})"},
        {R"({"api":"Test.Alpha","method":"echo","params":{"s":"\ufdd0"}})",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a noncharacter at line 1, column 52"})"},
        {R"({"api":"Test.Alpha","method":"echo","params":{"s":"\udbff\udfff"}})",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a noncharacter at line 1, column 52"})"},
        // What strictness keeps: a pair of surrogates, UTF-8 up to U+10FFFD
        // and the characters beside the noncharacters.
        {"{\"api\":\"Test.Alpha\",\"method\":\"echo\",\"params\":{\"s\":\"\\ud83d\\ude00\xf4\x8f\xbf\xbd\xef\xb7\x8f\xef\xb7\xb0\\ufffd\"}}",
         R"({"error_code":0,"data":{"s":"\ud83d\ude00\udbff\udffd\ufdcf\ufdf0\ufffd"}})"},
        // The module's errors, with their code and data.
        {R"({"api":"Test.Alpha","method":"fail"})", R"({"error_code":7,"data":null})"},
        {R"({"api":"Test.Alpha","method":"fail","params":{"code":5903,"data":{"why":"x"}}})",
         R"({"error_code":5903,"data":{"why":"x"}})"},

        // Not JSON.
        {"",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: the text ends early at line 1, column 1"})"},
        {R"({"api":"Test.Beta",)",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a name expected at line 1, column 20"})"},
        {R"({"api":"Test.Beta","method":"ping"} x)",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: text after the value at line 1, column 37"})"},
        {R"({"api":"Test.Beta","method":"ping"}{})",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: text after the value at line 1, column 36"})"},
        {R"({"api":"Test.Beta","method":"ping"} // note)",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a comment at line 1, column 37"})"},
        {R"({'api':'Test.Beta','method':'ping'})",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a name expected at line 1, column 2"})"},
        {R"({"api":"Test.Beta","method":"ping",})",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a name expected at line 1, column 36"})"},
        {"{\"api\":\"Test.Beta\",\n\"method\":\"ping\",\"params\":{\"x\":NaN}}",
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: not a value at line 2, column 31"})"},
        // The whole document may nest 64 deep: the envelope, params and 62 arrays.
        {Nested(62),
         R"({"error_code":0,"data":{"a":)" + std::string(62, '[') + std::string(62, ']') + "}}"},
        {Nested(63),
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: nested deeper than 64"})"},
        {Nested(1000),
         R"({"error_code":-1,"data":null,"error":"request is not valid JSON: nested deeper than 64"})"},

        // JSON, but not a request.
        {"[]", R"({"error_code":-2,"data":null,"error":"malformed request: not a JSON object"})"},
        {"null", R"({"error_code":-2,"data":null,"error":"malformed request: not a JSON object"})"},
        {R"("Test.Beta")",
         R"({"error_code":-2,"data":null,"error":"malformed request: not a JSON object"})"},
        {R"({"method":"ping"})",
         R"({"error_code":-2,"data":null,"error":"malformed request: \"api\" missing or not a string"})"},
        {R"({"api":5,"method":"ping"})",
         R"({"error_code":-2,"data":null,"error":"malformed request: \"api\" missing or not a string"})"},
        {R"({"api":"Test.Beta"})",
         R"({"error_code":-2,"data":null,"error":"malformed request: \"method\" missing or not a string"})"},
        {R"({"api":"Test.Beta","method":null})",
         R"({"error_code":-2,"data":null,"error":"malformed request: \"method\" missing or not a string"})"},
        {R"({"api":"Test.Beta","method":["ping"]})",
         R"({"error_code":-2,"data":null,"error":"malformed request: \"method\" missing or not a string"})"},
        {R"({"api":"Test.Beta","method":"ping","version":"1"})",
         R"({"error_code":-2,"data":null,"error":"malformed request: \"version\" not an integer"})"},
        {R"({"api":"Test.Beta","method":"ping","version":1.0})",
         R"({"error_code":-2,"data":null,"error":"malformed request: \"version\" not an integer"})"},
        {R"({"api":"Test.Beta","method":"ping","version":1.5})",
         R"({"error_code":-2,"data":null,"error":"malformed request: \"version\" not an integer"})"},
        {R"({"api":"Test.Beta","method":"ping","version":2147483648})",
         R"({"error_code":-2,"data":null,"error":"malformed request: \"version\" not an integer"})"},
        {R"({"api":"Test.Beta","method":"ping","version":-2147483649})",
         R"({"error_code":-2,"data":null,"error":"malformed request: \"version\" not an integer"})"},
        {R"({"api":"Test.Beta","method":"ping","version":true})",
         R"({"error_code":-2,"data":null,"error":"malformed request: \"version\" not an integer"})"},
        {R"({"api":"Test.Beta","method":"ping","version":null})",
         R"({"error_code":-2,"data":null,"error":"malformed request: \"version\" not an integer"})"},
        {R"({"api":"Test.Beta","method":"ping","params":[]})",
         R"({"error_code":-2,"data":null,"error":"malformed request: \"params\" not an object"})"},
        {R"({"api":"Test.Beta","method":"ping","params":null})",
         R"({"error_code":-2,"data":null,"error":"malformed request: \"params\" not an object"})"},
        {R"({"api":"Test.Beta","method":"ping","params":"a=1"})",
         R"({"error_code":-2,"data":null,"error":"malformed request: \"params\" not an object"})"},
        {R"({"api":"Test.Beta","method":"ping","params":{"pad":")" + std::string(1024 * 1024, 'x') +
             "\"}}",
         R"({"error_code":-2,"data":null,"error":"malformed request: larger than 1048576 bytes"})"},

        // Routing misses, in the order the host looks.
        {R"({"api":"Test.Nope","version":9,"method":"x"})",
         R"({"error_code":-3,"data":null,"error":"no such API: Test.Nope"})"},
        {R"({"api":"test.beta","method":"ping"})",
         R"({"error_code":-3,"data":null,"error":"no such API: test.beta"})"},
        // Names from the request reach the log as one printable line: no
        // forged line, nothing hidden behind a NUL, bounded in length.
        {R"({"api":"x\ntavo-webapi[1]: forged","method":"get"})",
         R"({"error_code":-3,"data":null,"error":"no such API: x\\x0Atavo-webapi[1]: forged"})"},
        {R"({"api":"Test.Beta\u0000.Status","method":"ping"})",
         R"({"error_code":-3,"data":null,"error":"no such API: Test.Beta\\x00.Status"})"},
        {R"({"api":")" + std::string(300, 'a') + R"(","method":"get"})",
         R"({"error_code":-3,"data":null,"error":"no such API: )" + std::string(256, 'a') +
             R"(..."})"},
        {R"({"api":"Test.Beta","version":2,"method":"ping"})",
         R"({"error_code":-4,"data":null,"error":"no such version of the API: Test.Beta v2"})"},
        {R"({"api":"Test.Alpha","version":-1,"method":"echo"})",
         R"({"error_code":-4,"data":null,"error":"no such version of the API: Test.Alpha v-1"})"},
        {R"({"api":"Test.Alpha","version":2,"method":"echo"})",
         R"({"error_code":-5,"data":null,"error":"no such method: Test.Alpha v2 echo"})"},
        {R"({"api":"Test.Beta","method":"Ping"})",
         R"({"error_code":-5,"data":null,"error":"no such method: Test.Beta v1 Ping"})"},

        // Modules that misbehave.
        {R"({"api":"Test.Misbehave","method":"silent"})",
         R"({"error_code":-6,"data":null,"error":"module did not answer: Test.Misbehave v1 silent"})"},
        {R"({"api":"Test.Misbehave","method":"twice"})",
         R"({"error_code":-7,"data":null,"error":"module answered more than once: Test.Misbehave v1 twice: 2 answers"})"},
        {R"({"api":"Test.Misbehave","method":"throw_std"})",
         R"({"error_code":-8,"data":null,"error":"module threw an exception: Test.Misbehave v1 throw_std: disk on fire"})"},
        {R"({"api":"Test.Misbehave","method":"throw_int"})",
         R"({"error_code":-8,"data":null,"error":"module threw an exception: Test.Misbehave v1 throw_int: not a std::exception"})"},
        {R"({"api":"Test.Misbehave","method":"error_zero"})",
         R"({"error_code":-9,"data":null,"error":"module answered an error code that is not positive: Test.Misbehave v1 error_zero: 0"})"},
        {R"({"api":"Test.Misbehave","method":"error_negative"})",
         R"({"error_code":-9,"data":null,"error":"module answered an error code that is not positive: Test.Misbehave v1 error_negative: -3"})"},
        {R"({"api":"Test.Alpha","method":"fail","params":{"code":0}})",
         R"({"error_code":-9,"data":null,"error":"module answered an error code that is not positive: Test.Alpha v1 fail: 0"})"},
    };
}

// All rows run against the one shared host, so the rows with misbehaving modules also show that a
// silent, repeated or thrown answer leaves the host able to serve the next request.
TEST(Dispatch, EnvelopeToAnswerLine)
{
    for (const Case &c : Cases()) {
        // One envelope is over a megabyte long, so the trace shows just the first 200 characters.
        SCOPED_TRACE(c.envelope.substr(0, 200));
        // The comparison is on the encoded text, so member order, spacing and escapes count as
        // well as the values.
        EXPECT_EQ(c.answer, TAVO::EncodeAnswer(Host().Dispatch(c.envelope)));
    }
}

// Call() takes a finished Request and so never passes through the envelope parsing of Dispatch().
// The rule that params is an object has to hold on this path too, or a module could be handed an
// array.
TEST(Dispatch, CallTakesOnlyObjectParams)
{
    TAVO::Request request;
    request.api = "Test.Alpha";
    request.method = "echo";
    // The API and the method both exist in the test module, so the array is the one thing left to
    // refuse.
    request.params = Json::Value(Json::arrayValue);
    // The code and message are the same as for an envelope with "params":[], so a caller cannot
    // tell the two paths apart.
    EXPECT_EQ(
        R"({"error_code":-2,"data":null,"error":"malformed request: \"params\" not an object"})",
        TAVO::EncodeAnswer(Host().Call(request)));
}

TEST(Dispatch, ParseParamsWantsAnObject)
{
    // clang-format off
    const Case cases[] = {
        {R"({"a":[1]})", R"({"a":[1]})"},
        {" {} ", "{}"},
        {"[]", R"({"error_code":-2,"data":null,"error":"malformed request: parameters not a JSON object"})"},
        {"7", R"({"error_code":-2,"data":null,"error":"malformed request: parameters not a JSON object"})"},
        {"{", R"({"error_code":-1,"data":null,"error":"request is not valid JSON: a name expected at line 1, column 2"})"},
        {"{} {}", R"({"error_code":-1,"data":null,"error":"request is not valid JSON: text after the value at line 1, column 4"})"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.envelope);
        Json::Value params;
        TAVO::Answer answer;
        const bool ok = TAVO::ParseParams(c.envelope, params, answer);
        EXPECT_EQ(c.answer, ok ? webapi_test::Compact(params) : TAVO::EncodeAnswer(answer));
    }
}

// Covers the three shapes of an answer line: a host failure with null data and an error text, a
// module's error with its data and no text, and a plain success. Sorted by name, "data" would come
// before "error_code", so the leading position of the code has to be made by the encoder and is
// checked here.
TEST(EncodeAnswer, OneLineErrorCodeFirst)
{
    TAVO::Answer host_failure;
    host_failure.error_code = TAVO::kHostNoApi;
    // The data is filled in on purpose: the null in the expected line shows that it was dropped
    // and not merely empty.
    host_failure.data = "ignored: the host's failures carry no data";
    // A raw line break would split the answer in two for a reader that takes one line per answer,
    // so it must come out as the two characters \n.
    host_failure.error = "two\nlines \"quoted\"";
    EXPECT_EQ(R"({"error_code":-3,"data":null,"error":"two\nlines \"quoted\""})",
              TAVO::EncodeAnswer(host_failure));

    TAVO::Answer module_error;
    // A positive code marks the error as the module's own, which decides that data is written and
    // error is not.
    module_error.error_code = 4311;
    // "z" is set before "a", yet "a" comes first in the output: members inside data are sorted by
    // name, not kept in the order they were set.
    module_error.data["z"] = 1;
    module_error.data["a"]["b"] = Json::Value(Json::arrayValue);
    module_error.error = "not written: only the host's failures have one";
    EXPECT_EQ(R"({"error_code":4311,"data":{"a":{"b":[]},"z":1}})",
              TAVO::EncodeAnswer(module_error));

    // A default answer is a success with null data, and no error member appears.
    EXPECT_EQ(R"({"error_code":0,"data":null})", TAVO::EncodeAnswer(TAVO::Answer()));
}

// Each host failure is one line at LOG_ERR, the answer's own text, and never
// shows what the parameters held; the module's answers are not the host's to log.
TEST(Dispatch, LogsHostFailuresWithoutParameters)
{
    SyslogCapture &capture = SyslogCapture::Get();
    if (!capture.Available())
        GTEST_SKIP() << capture.Why();
    capture.Take();

    const std::string secret = R"("params":{"password":"hunter2"})";
    // clang-format off
    const std::string envelopes[] = {
        R"({"api":"Test.Alpha","method":"nope",)" + secret + "}",
        R"({"api":"Test.Misbehave","method":"silent",)" + secret + "}",
        R"({"api":"Test.Alpha","method":"echo",)" + secret + "}",
        R"({"api":"Test.Alpha","method":"fail",)" + secret + "}",
        R"({"api":"Test.Alpha","method":"echo","params":{"password":"hunter2",}})",
        R"({"api":"Test.Alpha","method":"echo","params":{"password":hunter2}})",
    };
    // clang-format on
    std::vector<LogLine> expected;
    for (const std::string &envelope : envelopes) {
        const TAVO::Answer answer = Host().Dispatch(envelope);
        if (answer.host_failure())
            expected.push_back({LOG_ERR, answer.error});
    }
    std::vector<LogLine> logged;
    size_t audited = 0;
    for (const LogLine &line : capture.Take()) {
        // The audit trail names a parameter whose value it cannot tell safe.
        EXPECT_EQ(std::string::npos, line.message.find("hunter2")) << line.message;
        if (line.facility == LOG_AUTHPRIV)
            ++audited;
        else
            logged.push_back(line);
    }
    EXPECT_EQ(4u, audited) << "one for each request that reached a method";
    ASSERT_EQ(4u, expected.size());
    ASSERT_EQ(expected.size(), logged.size());
    for (size_t i = 0; i < logged.size(); ++i) {
        EXPECT_EQ(expected[i].severity, logged[i].severity) << logged[i].message;
        EXPECT_EQ(expected[i].message, logged[i].message);
        EXPECT_EQ(std::string::npos, logged[i].message.find("hunter2")) << logged[i].message;
    }
}

} // namespace
