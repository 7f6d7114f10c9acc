// In-place trimming of C strings.
#include "internal.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace {

// The cast keeps bytes above 127 from reaching isspace as negative values, which is undefined
// where char is signed.
bool IsBlank(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }

} // namespace

extern "C" {

TLIBC_API int TLIBCStrTrimSpace(char *str, int how)
{
    if (str == nullptr ||
        (how != TLIBC_TRIM_BOTH && how != TLIBC_TRIM_LEFT && how != TLIBC_TRIM_RIGHT)) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return -1;
    }
    size_t length = std::strlen(str);
    if (length > INT_MAX) { // the length could not be returned
        TLIBC_FAIL(TLIBC_E_INVAL);
        return -1;
    }
    // The right end goes first, so an all-blank string is already empty when the left end is
    // looked at.
    if (how != TLIBC_TRIM_LEFT) {
        while (length > 0 && IsBlank(str[length - 1]))
            --length;
        str[length] = '\0';
    }
    if (how != TLIBC_TRIM_RIGHT) {
        size_t start = 0;
        while (start < length && IsBlank(str[start]))
            ++start;
        if (start > 0) {
            length -= start;
            // The ranges may overlap, hence memmove; the extra byte is the terminator. With
            // TLIBC_TRIM_BOTH, "  ab " is cut to length 4, then start 2 leaves length 2 and 3
            // bytes move.
            std::memmove(str, str + start, length + 1);
        }
    }
    return static_cast<int>(length);
}

} // extern "C"
