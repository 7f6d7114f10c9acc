// Reading a file as a list of lines.
#include "internal.h"

#include <climits>
#include <string>
#include <string_view>

extern "C" {

TLIBC_API int TLIBCFileReadLines(const char *path, TLIBCSzList **list)
{
    if (path == nullptr || list == nullptr || *list == nullptr) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return -1;
    }
    return tavo::core::NoThrow(-1, [&]() -> int {
        const int before = (*list)->count;
        std::string item;
        const int rc = tavo::core::ForEachLineOf(path, [&](std::string_view line) {
            // A NUL would silently cut the line short in the list's C string.
            if (line.find('\0') != std::string_view::npos) {
                TLIBC_FAIL(TLIBC_E_FORMAT);
                return false;
            }
            try {
                item.assign(line);
            } catch (const std::bad_alloc &) { // caught here so the list is still rolled back
                TLIBC_FAIL_ERR(TLIBC_E_NOMEM, ENOMEM);
                return false;
            }
            return TLIBCSzListAdd(list, item.c_str()) >= 0;
        });
        if (rc < 0) {
            // All or nothing: a caller must not mistake half a file for all of it.
            tavo::core::ListTruncate(*list, before);
            return -1;
        }
        return (*list)->count - before;
    });
}

} // extern "C"
