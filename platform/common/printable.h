// Outside text (names from a request, a URL, a peer's header) made fit for
// one log line (header-only, not installed).
#ifndef PLATFORM_COMMON_PRINTABLE_H
#define PLATFORM_COMMON_PRINTABLE_H

#include <cstdio>
#include <string>
#include <string_view>

namespace tavo::common {

// At most max_bytes of text, then "...". Control bytes, DEL and the
// backslash become \xNN, so that the text can neither forge a line nor hide
// behind a NUL or an escape what was really sent; other bytes pass as they
// are (names may be UTF-8).
inline std::string Printable(std::string_view text, size_t max_bytes = 256)
{
    std::string out;
    for (const char c : text) {
        if (out.size() >= max_bytes)
            return out + "...";
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace tavo::common

#endif // PLATFORM_COMMON_PRINTABLE_H
