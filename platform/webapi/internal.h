// Pieces of the host shared by its sources, not part of its interface.
#ifndef PLATFORM_WEBAPI_INTERNAL_H
#define PLATFORM_WEBAPI_INTERNAL_H

#include "common/unique_fd.h"

#include <tavo/webapi_host.h>

#include <climits>
#include <string>

namespace TAVO {

// What APIResponse records for SetError(0, ...): zero is the success code, so
// the host could not otherwise tell that the module answered an error.
constexpr int kZeroErrorCode = INT_MIN;

// The lock of one API name, held while the object lives. Each holder opens
// its own descriptor: flock belongs to the open file description, so two
// threads of one process exclude each other as two processes do.
class ApiLock {
public:
    // Blocks until the lock is had; on failure answer holds kHostLockFailed.
    bool Acquire(const std::string &dir, const std::string &api, bool exclusive, Answer &answer);

private:
    tavo::common::UniqueFd fd_; // its closing releases the lock
};

// The lock file's name for an API name: every byte outside [A-Za-z0-9._-]
// as %XX, so that no name can reach outside the lock folder.
std::string LockFileName(const std::string &api);

} // namespace TAVO

#endif // PLATFORM_WEBAPI_INTERNAL_H
