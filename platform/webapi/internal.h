// Pieces of the host shared by its sources, not part of its interface.
#ifndef PLATFORM_WEBAPI_INTERNAL_H
#define PLATFORM_WEBAPI_INTERNAL_H

#include <tavo/webapi_host.h>

#include <climits>
#include <string>

namespace TAVO {

// What APIResponse records for SetError(0, ...): zero is the success code, so
// the host could not otherwise tell that the module answered an error.
constexpr int kZeroErrorCode = INT_MIN;

// The host's failure `code`, its text completed by detail, logged to syslog.
// Every host failure is made here; detail never carries parameter values.
Answer HostFailure(int code, const std::string &detail);

} // namespace TAVO

#endif // PLATFORM_WEBAPI_INTERNAL_H
