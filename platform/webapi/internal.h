// Pieces of the host shared by its sources, not part of its interface.
#ifndef PLATFORM_WEBAPI_INTERNAL_H
#define PLATFORM_WEBAPI_INTERNAL_H

#include "common/unique_fd.h"

#include <tavo/webapi_host.h>

#include <climits>
#include <set>
#include <string>
#include <utility>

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

// Whether text is exactly one JSON text (RFC 8259) as I-JSON (RFC 7493)
// narrows it, nesting no deeper than max_depth: valid UTF-8, no lone
// surrogate in an escape, no noncharacter, no comment, nothing after the
// value. reason says
// what is wrong and where, never quoting the text. Names given twice are
// the parser's to find.
bool CheckJsonText(const std::string &text, int max_depth, std::string &reason);

// The (API, method) pairs a read-only caller may call (policy.cc).
class ReadOnlyPolicy {
public:
    // Replaces the pairs with path's; on failure they stay as they were.
    bool Load(const std::string &path, std::string &error);
    bool Allows(const std::string &api, const std::string &method) const;

private:
    std::set<std::pair<std::string, std::string>> pairs_;
};

// The audit line of a request that changes something (audit.cc), to syslog
// at LOG_AUTHPRIV | LOG_NOTICE: before is the "get" data of the same API
// with the same params (null when unknown), answer what the request got.
void Audit(const Request &request, const Caller &caller, const Json::Value &before,
           const Answer &answer);

} // namespace TAVO

#endif // PLATFORM_WEBAPI_INTERNAL_H
