// Text as the tests take it apart and print it.
#ifndef TESTS_SUPPORT_TEXT_H
#define TESTS_SUPPORT_TEXT_H

#include <string>
#include <vector>

namespace testsupport {

// Each line without its "\n"; a last line without one still counts, an empty
// rest after the last "\n" does not.
std::vector<std::string> Lines(const std::string &text);
// Two lower-case hex digits a byte.
std::string Hex(const std::string &data);

} // namespace testsupport

#endif // TESTS_SUPPORT_TEXT_H
