/*
 * Splits text at newlines and prints bytes as hex.
 */
#include "text.h"

namespace testsupport {

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        // Steps over the newline: "a\n\nb" gives "a", "" and "b".
        start = end + 1;
    }
    return lines;
}

std::string Hex(const std::string &data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Unsigned, so that bytes from 0x80 up do not become negative indexes.
    for (const unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace testsupport
