// Internal helpers of libtavocore shared by its source files. Nothing here is
// exported: the library's only interface is tavo/tlibc.h.
#ifndef TAVOCORE_INTERNAL_H
#define TAVOCORE_INTERNAL_H

#include <tavo/tlibc.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "common/unique_fd.h"
#include "fiu_points.h"

namespace tavo::core {

// ---- error record ----

void RecordError(int code, const char *file, int line, int err) noexcept;
// Adds to the record just made the line of the input file it concerns.
void RecordInputLine(int line) noexcept;

// The record names the source file without its directory, so a log line does
// not depend on where the library was built.
#ifdef __FILE_NAME__
#define TLIBC_SOURCE_NAME __FILE_NAME__
#else
#define TLIBC_SOURCE_NAME ::tavo::core::BaseName(__FILE__)
constexpr const char *BaseName(const char *path)
{
    const char *base = path;
    for (const char *p = path; *p != '\0'; ++p) {
        if (*p == '/')
            base = p + 1;
    }
    return base;
}
#endif

// Record a failure at the current line: without an errno, with the current
// errno, or with an explicit one (for APIs that return their error code).
#define TLIBC_FAIL(code) ::tavo::core::RecordError((code), TLIBC_SOURCE_NAME, __LINE__, 0)
#define TLIBC_FAIL_ERRNO(code) ::tavo::core::RecordError((code), TLIBC_SOURCE_NAME, __LINE__, errno)
#define TLIBC_FAIL_ERR(code, err)                                                                  \
    ::tavo::core::RecordError((code), TLIBC_SOURCE_NAME, __LINE__, (err))

// Runs body, turning an allocation failure inside the C++ internals into the
// C API's failure result: no exception may cross the extern "C" boundary.
template <typename R, typename F> R NoThrow(R on_nomem, F &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        TLIBC_FAIL_ERR(TLIBC_E_NOMEM, ENOMEM);
        return on_nomem;
    }
}

// ---- resources ----

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
using MallocString = std::unique_ptr<char, FreeDeleter>;

using UniqueFd = tavo::common::UniqueFd;

struct FileCloser {
    void operator()(FILE *f) const noexcept { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// ---- files ----

// Opens an existing file for reading as a stream. A missing file records
// TLIBC_E_NOENT, a directory or any other failure TLIBC_E_OPEN. With
// regular_only, anything but a regular file is refused too. The file's status
// goes to *st when st is not NULL.
UniqueFile OpenForReading(const char *path, bool regular_only, struct stat *st);

// Reads the stream line by line, whatever the length of a line, calling
// on_line(std::string_view) with each line without its "\n"; on_line returns
// false to stop with a failure it has recorded. 0 at the end of the file, -1
// on failure (a read error is recorded as TLIBC_E_READ).
template <typename F> int ForEachLine(FILE *stream, F &&on_line)
{
    struct LineBuffer {
        char *data = nullptr;
        size_t capacity = 0;
        ~LineBuffer() { std::free(data); }
    } buffer;
    for (;;) {
        errno = 0;
        const ssize_t n = getline(&buffer.data, &buffer.capacity, stream);
        if (n < 0) {
            if (std::ferror(stream)) {
                TLIBC_FAIL_ERRNO(TLIBC_E_READ);
                return -1;
            }
            if (!std::feof(stream)) { // getline could not grow its buffer
                TLIBC_FAIL_ERRNO(TLIBC_E_NOMEM);
                return -1;
            }
            return 0;
        }
        size_t length = static_cast<size_t>(n);
        if (length > 0 && buffer.data[length - 1] == '\n')
            --length;
        if (!on_line(std::string_view(buffer.data, length)))
            return -1;
    }
}

// ForEachLine over the file at path, opened as OpenForReading opens any
// kind of file; -1 also when it cannot be opened.
template <typename F> int ForEachLineOf(const char *path, F &&on_line)
{
    const UniqueFile file = OpenForReading(path, false, nullptr);
    if (!file)
        return -1;
    return ForEachLine(file.get(), std::forward<F>(on_line));
}

// Splits "key=value" at the first '='; false when there is none.
inline bool SplitKeyValue(std::string_view line, std::string_view *key, std::string_view *value)
{
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    *key = line.substr(0, eq);
    *value = line.substr(eq + 1);
    return true;
}

// Trims the characters of blanks off both ends of text.
inline std::string_view TrimView(std::string_view text, std::string_view blanks)
{
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return std::string_view();
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// ---- containers ----

// Shrinks the list back to count items, freeing those beyond it, so a reader
// that fails halfway leaves the caller's list as it found it.
void ListTruncate(TLIBCSzList *list, int count) noexcept;

// ---- child processes ----

// What TLIBCPopen needs connected in the child besides the option mask.
struct ChildStdio {
    int stdin_fd = -1;  // becomes the child's standard input when >= 0
    int stdout_fd = -1; // becomes the child's standard output when >= 0
    int stderr_fd = -1; // becomes the child's standard error when >= 0
};

// Maximum number of arguments after the program path.
constexpr int kMaxExecArgs = 64;

// Starts path with argv (argv[0] first, NULL-terminated) as options select;
// 0 with *pid set, or -1 with the error recorded.
int SpawnChild(const char *path, char *const argv[], int options, const ChildStdio &stdio,
               pid_t *pid) noexcept;

// How WaitChild waits for a bounded child.
enum class WaitMethod {
    kPidfd,   // pidfd_open + poll
    kPolling, // waitpid(WNOHANG) at short intervals, for kernels without pidfd_open
};

// Waits for pid and codes the result as TLIBCExecl does. With bounded, the
// child (whose process group it leads) and its group are killed once
// timeout_ms has passed and the result is a TLIBC_E_TIMEOUT failure. A wait
// that fails (TLIBC_E_WAIT) kills the child and its group too, and reaps the
// child, before it answers.
int WaitChild(pid_t pid, bool bounded, int timeout_ms,
              WaitMethod method = WaitMethod::kPidfd) noexcept;

// The result coding of TLIBCExecl for a wait status.
int CodeWaitStatus(int status) noexcept;

// TLIBCExecPipe with its run-time bound in milliseconds, collecting into
// *output (what came before a failure too).
int ExecPipe(const char *path, char *const argv[], int options, const char *input,
             size_t input_size, std::string *output, int timeout_ms) noexcept;

// TLIBCPopen with its run-time bound in milliseconds: the stream reports a
// read or write error (ETIMEDOUT) once the bound has passed, the child and
// its group are killed then, and TLIBCPclose answers TLIBC_E_TIMEOUT.
FILE *OpenChildStream(const char *path, char *const argv[], bool writing, int timeout_ms) noexcept;

} // namespace tavo::core

#endif // TAVOCORE_INTERNAL_H
