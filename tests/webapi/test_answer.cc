// The reader of answer lines that tavo-webapi call --socket uses on what a
// service sends back: the code and the host's failure text it acts on.
#include <tavo/webapi_host.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Three outcomes are told apart: an answer that is read keeps its own code, valid JSON of the
// wrong shape fails with -2, and text that is not JSON fails with -1. The code has to be an
// integer literal within int, so 2147483647 is read while 2147483648, 5.0 and 1e3 are refused. An
// "error_code" nested in "data" or in an array does not count.
TEST(ParseAnswer, CodeAndError)
{
    struct Case {
        std::string line;
        int code; // the answer's, or the failure's when it is not read
        std::string error;
    };
    // Syntax errors carry no such prefix but a position, counted from 1: in {"error_code":01} the
    // brace is column 1, the quoted name 2 to 13, the colon 14, and so the number starts at 15.
    const std::string bad_request = "malformed answer: ";
    // clang-format off
    const Case cases[] = {
        {"{\"error_code\":0,\"data\":{\"error_code\":5,\"error\":\"inner\"}}", 0, ""},
        {"{\"error_code\":-17,\"data\":null,\"error\":\"busy: \\\"a\\\"\\\\ \\/ \\u00e9\\ud83d\\ude00\\n\"}",
         -17, "busy: \"a\"\\ / \xc3\xa9\xf0\x9f\x98\x80\n"},
        {"{\"error_code\":5901,\"data\":null}", 5901, ""},
        {"{\"error_code\":2147483647}", 2147483647, ""},
        {"{\"error_code\":-2147483648}", -2147483647 - 1, ""},
        {"{\"error_code\":2147483648}", -2, bad_request + "\"error_code\" missing or not an integer"},
        {"{\"error_code\":-2147483649}", -2, bad_request + "\"error_code\" missing or not an integer"},
        {"{\"error_code\":\"5\"}", -2, bad_request + "\"error_code\" missing or not an integer"},
        {"{\"error_code\":5.0}", -2, bad_request + "\"error_code\" missing or not an integer"},
        {"{\"error_code\":1e3}", -2, bad_request + "\"error_code\" missing or not an integer"},
        {"{\"data\":{\"error_code\":5}}", -2, bad_request + "\"error_code\" missing or not an integer"},
        {"[{\"error_code\":0}]", -2, bad_request + "\"error_code\" missing or not an integer"},
        {"{\"error\":5,\"error_code\":5901}", -2, bad_request + "\"error\" not a string"},
        {"{\"error_code\":01}", -1, "answer is not valid JSON: a malformed number at line 1, column 15"},
        {"{\"error_code\":-}", -1, "answer is not valid JSON: a malformed number at line 1, column 15"},
        {"{\"error_code\":0} {}", -1, "answer is not valid JSON: text after the value at line 1, column 18"},
        {"{\"error_code\":0", -1, "answer is not valid JSON: ',' or '}' expected at line 1, column 16"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        TAVO::Answer answer;
        TAVO::Answer failure;
        const bool read = TAVO::ParseAnswer(c.line, answer, failure);
        // The returned flag picks the object to compare, so one pair of expectations serves
        // answers and failures alike.
        EXPECT_EQ(c.code, read ? answer.error_code : failure.error_code);
        EXPECT_EQ(c.error, read ? answer.error : failure.error);
    }
}

} // namespace
