// Per-thread error record and the descriptor helpers every unit uses.
#include "internal.h"

#include <unistd.h>

namespace tavo::core {
namespace {

struct ErrorRecord {
    int code;
    const char *file; // a string literal of this library: lives as long as it
    int line;
    int err;
};

constexpr ErrorRecord kNoError = {TLIBC_E_NONE, "-", 0, 0};

// Constant-initialised, so reading it never allocates or fails.
thread_local ErrorRecord t_error = kNoError;

} // namespace

void RecordError(int code, const char *file, int line, int err) noexcept
{
    t_error = ErrorRecord{code, file != nullptr ? file : "-", line, err};
}

void UniqueFd::Reset(int fd) noexcept
{
    if (fd_ >= 0 && fd_ != fd) {
        // Nothing was written through descriptors closed here, or a failure
        // has already been reported, so close's result carries no news.
        const int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

int UniqueFd::Close() noexcept
{
    const int fd = Release();
    if (fd < 0)
        return 0;
    // Linux releases the descriptor even when close fails, so retrying on
    // EINTR could close a descriptor another thread has just opened.
    return ::close(fd) == 0 || errno == EINTR ? 0 : -1;
}

} // namespace tavo::core

using tavo::core::t_error;

extern "C" {

TLIBC_API int TLIBCErrGet(void)
{
    return t_error.code;
}

TLIBC_API const char *TLIBCErrorGetFile(void)
{
    return t_error.file;
}

TLIBC_API int TLIBCErrorGetLine(void)
{
    return t_error.line;
}

TLIBC_API int TLIBCErrorGetErrno(void)
{
    return t_error.err;
}

TLIBC_API void TLIBCErrClear(void)
{
    t_error = tavo::core::kNoError;
}

} // extern "C"
