// The one way the platform's C++ helpers report a failure to their caller:
// false, with the message in an out parameter (header-only, not installed).
#ifndef PLATFORM_COMMON_FAILURE_H
#define PLATFORM_COMMON_FAILURE_H

#include <cerrno>
#include <cstring>
#include <string>

namespace tavo::common {

inline bool Fail(std::string &error, std::string message)
{
    error = std::move(message);
    return false;
}

// message and the reason errno gives, as "message: reason".
inline bool FailErrno(std::string &error, const std::string &message)
{
    return Fail(error, message + ": " + std::strerror(errno));
}

} // namespace tavo::common

#endif // PLATFORM_COMMON_FAILURE_H
