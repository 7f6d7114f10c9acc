// dlerror()'s text for a log line that already names the file
// (header-only, not installed).
#ifndef PLATFORM_COMMON_DL_ERROR_H
#define PLATFORM_COMMON_DL_ERROR_H

#include <dlfcn.h>

#include <string>

namespace tavo::common {

// The reason of the last dl* failure, less the "FILE: " that dlerror()
// puts in front when it names the file itself.
inline std::string DlError(const std::string &file)
{
    const char *error = dlerror();
    std::string text = error != nullptr ? error : "unknown error";
    const std::string prefix = file + ": ";
    if (text.compare(0, prefix.size(), prefix) == 0)
        text.erase(0, prefix.size());
    return text;
}

} // namespace tavo::common

#endif // PLATFORM_COMMON_DL_ERROR_H
