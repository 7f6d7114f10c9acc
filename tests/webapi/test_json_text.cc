// The front's own JSON: what it quotes into a request, which parameters it
// lets into the envelope, and what it reads of an answer line.
#include "json_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string Quoted(const std::string &text)
{
    char *quoted = tavo_json_quote(text.c_str());
    std::string result = quoted != nullptr ? quoted : "(null)";
    std::free(quoted);
    return result;
}

TEST(JsonText, Quote)
{
    const std::pair<std::string, std::string> cases[] = {
        {"TAVO.Core.Security.VPNPassthrough", "\"TAVO.Core.Security.VPNPassthrough\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\f\n\r\t\x01\x1f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\""},
        {"\xc3\xa9/\x7f", "\"\xc3\xa9/\x7f\""}, // other bytes as they are
    };
    for (const auto &[text, quoted] : cases)
        EXPECT_EQ(quoted, Quoted(text)) << text;
}

// depth levels of objects, each the only member of the one around it.
std::string Nested(int depth)
{
    std::string text = "{}";
    for (int i = 1; i < depth; ++i)
        text = "{\"a\":" + text + "}";
    return text;
}

TEST(JsonText, OneObjectOrNot)
{
    const std::pair<std::string, bool> cases[] = {
        {"{}", true},
        {" {\"a\":[1,{\"b\":\"}\"}],\"c\":null}\n", true},
        {"{\"a\":\"\\\"}, \\\"api\\\":\\\"X\"}", true}, // a brace and quotes inside a string
        {Nested(64), true},
        {Nested(65), false},
        // Text that would close the object and go on in the envelope.
        {"{}, \"api\":\"Other.Api\"", false},
        {"{\"a\":1}}, \"api\":\"Other.Api\", \"x\":{", false},
        {"{}{}", false},
        {"{\"a\":1} // }", false},
        {"{\"a\":1 /* } */}", false},
        {"{\"a\":\"x\\q\"}", false}, // no such escape
        {"{", false},
        {"[]", false},
        {"\"{}\"", false},
        {"", false},
        {std::string("{}\0", 3), false},
    };
    for (const auto &[text, object] : cases)
        EXPECT_EQ(object, tavo_json_is_object(text.data(), text.size(), 64) != 0) << text;
}

TEST(JsonText, AnswerMembers)
{
    struct Case {
        std::string line;
        bool read;
        int code;
        std::string error;
    };
    // clang-format off
    const Case cases[] = {
        {"{\"error_code\":0,\"data\":{\"error_code\":5,\"error\":\"inner\"}}", true, 0, ""},
        {"{\"error_code\":-17,\"data\":null,\"error\":\"busy: \\\"a\\\"\\\\ \\/ \\u00e9\\ud83d\\ude00\\n\"}",
         true, -17, "busy: \"a\"\\ / \xc3\xa9\xf0\x9f\x98\x80\n"},
        {"{\"error_code\":-1,\"error\":\"\\ud800x\\udc00\\ud800\\u0041\"}", true, -1,
         "\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd" "A"}, // lone surrogates
        {"{\"error\":5,\"error_code\":5901}", true, 5901, ""},
        {"{\"error_code\":1,\"error_code\":2}", true, 2, ""},
        {"{\"error_code\":2147483647}", true, 2147483647, ""},
        {"{\"error_code\":-2147483648}", true, -2147483647 - 1, ""},
        {"{\"error_code\":2147483648}", false, 0, ""},
        {"{\"error_code\":-2147483649}", false, 0, ""},
        {"{\"error_code\":\"5\"}", false, 0, ""},
        {"{\"error_code\":5.0}", false, 0, ""},
        {"{\"error_code\":1e3}", false, 0, ""},
        {"{\"error_code\":01}", false, 0, ""},
        {"{\"error_code\":-}", false, 0, ""},
        {"{\"data\":{\"error_code\":5}}", false, 0, ""},
        {"{\"error_code\":0} {}", false, 0, ""},
        {"[{\"error_code\":0}]", false, 0, ""},
        {"{\"error_code\":0", false, 0, ""},
    };
    // clang-format on
    for (const Case &c : cases) {
        int code = 0;
        char *error = nullptr;
        const bool read = tavo_json_answer_members(c.line.data(), c.line.size(), &code, &error);
        EXPECT_EQ(c.read, read) << c.line;
        if (!read)
            continue;
        if (c.read) {
            EXPECT_EQ(c.code, code) << c.line;
            EXPECT_EQ(c.error, error) << c.line;
        }
        std::free(error);
    }
}

} // namespace
