/* dlerror()'s text for a log line that already names the file
 * (header-only, not installed; for C and C++ alike). */
#ifndef PLATFORM_COMMON_DL_ERROR_H
#define PLATFORM_COMMON_DL_ERROR_H

#include <dlfcn.h>
#include <string.h>

/* The reason of the last dl* failure, less the "FILE: " that dlerror()
 * puts in front when it names the file itself. */
static inline const char *tavo_dl_reason(const char *file)
{
    const char *error = dlerror();
    if (error == NULL)
        return "unknown error";
    const size_t length = strlen(file);
    if (strncmp(error, file, length) == 0 && strncmp(error + length, ": ", 2) == 0)
        return error + length + 2;
    return error;
}

#ifdef __cplusplus
#include <string>

namespace tavo::common {

inline std::string DlError(const std::string &file) { return tavo_dl_reason(file.c_str()); }

} // namespace tavo::common
#endif

#endif /* PLATFORM_COMMON_DL_ERROR_H */
