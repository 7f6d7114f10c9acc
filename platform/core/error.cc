// Per-thread error record.
#include "internal.h"

#include <unistd.h>

namespace tavo::core {
namespace {

struct ErrorRecord {
    int code;
    const char *file; // a string literal of this library: lives as long as it
    int line;
    int err;
    int input_line; // of the file being read, for a format error
};

constexpr ErrorRecord kNoError = {TLIBC_E_NONE, "-", 0, 0, 0};

// Constant-initialised, so reading it never allocates or fails.
thread_local ErrorRecord t_error = kNoError;

} // namespace

void RecordError(int code, const char *file, int line, int err) noexcept
{
    t_error = ErrorRecord{code, file != nullptr ? file : "-", line, err, 0};
}

void RecordInputLine(int line) noexcept { t_error.input_line = line; }

} // namespace tavo::core

using tavo::core::t_error;

extern "C" {

TLIBC_API int TLIBCErrGet(void) { return t_error.code; }

TLIBC_API const char *TLIBCErrorGetFile(void) { return t_error.file; }

TLIBC_API int TLIBCErrorGetLine(void) { return t_error.line; }

TLIBC_API int TLIBCErrorGetErrno(void) { return t_error.err; }

TLIBC_API int TLIBCErrorGetInputLine(void) { return t_error.input_line; }

TLIBC_API void TLIBCErrClear(void) { t_error = tavo::core::kNoError; }

} // extern "C"
