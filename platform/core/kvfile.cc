// Key-value files: "key=value" lines, '#' comments, the last occurrence wins.
#include "internal.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

// isspace's blanks; the line terminator is already gone when they are cut.
constexpr std::string_view kBlanks = " \t\r\n\v\f";

} // namespace

extern "C" {

TLIBC_API int TLIBCFileGetKeyValue(const char *path, const char *key, char *value, size_t size,
                                   int flags)
{
    if (path == nullptr || key == nullptr || value == nullptr || size == 0 ||
        (flags != TLIBC_KV_RAW && flags != TLIBC_KV_TRIM)) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return -1;
    }
    const bool trim = flags == TLIBC_KV_TRIM;
    std::string_view wanted(key);
    if (trim)
        wanted = tavo::core::TrimView(wanted, kBlanks);
    // No line of the file can have such a key.
    if (wanted.empty() || wanted.find_first_of("=\n") != std::string_view::npos) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return -1;
    }
    return tavo::core::NoThrow(-1, [&]() -> int {
        bool found = false;
        std::string found_value;
        const int rc = tavo::core::ForEachLineOf(path, [&](std::string_view line) {
            if (line.empty() || line.front() == '#')
                return true;
            if (line.back() == '\r')
                line.remove_suffix(1);
            std::string_view k, v;
            if (!tavo::core::SplitKeyValue(line, &k, &v))
                return true;
            if (trim) {
                k = tavo::core::TrimView(k, kBlanks);
                v = tavo::core::TrimView(v, kBlanks);
            }
            if (k == wanted) {
                found = true;
                found_value.assign(v);
            }
            return true;
        });
        if (rc < 0)
            return -1;
        if (!found)
            return 0;
        // A NUL inside the value would silently cut it in a C string.
        if (found_value.find('\0') != std::string::npos) {
            TLIBC_FAIL(TLIBC_E_FORMAT);
            return -1;
        }
        if (found_value.size() >= size) {
            TLIBC_FAIL(TLIBC_E_TOOLONG);
            return -1;
        }
        std::memcpy(value, found_value.c_str(), found_value.size() + 1);
        return 1;
    });
}

} // extern "C"
