// TLIBCStrTrimSpace.
#include <gtest/gtest.h>
#include <tavo/tlibc.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Runs TLIBCStrTrimSpace over a table of inputs, each with the side to trim and the text that
// should remain, and checks both the buffer and the returned length. A separate test covers a null
// pointer and an unknown mode, which must give a negative result and set the error code.
struct TrimCase {
    const char *input;
    int how;
    const char *expected;
};

void PrintTo(const TrimCase &c, std::ostream *os)
{
    *os << testing::PrintToString(std::string(c.input));
}

class Trim : public testing::TestWithParam<TrimCase> {};

TEST_P(Trim, TrimsInPlaceAndReturnsLength)
{
    const TrimCase &c = GetParam();
    // Trimming writes to its argument, so the literal is copied, terminator included: "  a b  "
    // takes 8 bytes.
    std::vector<char> buf(c.input, c.input + std::string(c.input).size() + 1);
    const int n = TLIBCStrTrimSpace(buf.data(), c.how);
    EXPECT_EQ(std::string(buf.data()), c.expected);
    // The length is that of the remaining text: trimming "  a b  " on the left only gives 5.
    EXPECT_EQ(n, static_cast<int>(std::string(c.expected).size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Trim,
    testing::Values(TrimCase{"  a b  ", TLIBC_TRIM_BOTH, "a b"},
                    TrimCase{"  a b  ", TLIBC_TRIM_LEFT, "a b  "},
                    TrimCase{"  a b  ", TLIBC_TRIM_RIGHT, "  a b"},
                    TrimCase{"\t\r\n\v\f x \t\r\n\v\f", TLIBC_TRIM_BOTH, "x"},
                    TrimCase{"", TLIBC_TRIM_BOTH, ""}, TrimCase{" \t\n ", TLIBC_TRIM_BOTH, ""},
                    TrimCase{" \t\n ", TLIBC_TRIM_LEFT, ""},
                    TrimCase{" \t\n ", TLIBC_TRIM_RIGHT, ""},
                    TrimCase{"abc", TLIBC_TRIM_BOTH, "abc"},
                    // bytes above 0x7f are not blanks (and must not upset isspace)
                    TrimCase{"\xa0x\xa0", TLIBC_TRIM_BOTH, "\xa0x\xa0"},
                    TrimCase{"\xff ", TLIBC_TRIM_BOTH, "\xff"}));

TEST(TrimArguments, RefusesNullAndUnknownMode)
{
    char text[] = " a ";
    TLIBCErrClear();
    EXPECT_LT(TLIBCStrTrimSpace(nullptr, TLIBC_TRIM_BOTH), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
    TLIBCErrClear();
    // The text has blanks on both sides, so any trimming done before the mode was refused would
    // show in the comparison below.
    EXPECT_LT(TLIBCStrTrimSpace(text, 3), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
    EXPECT_STREQ(text, " a ");
}

} // namespace
