// The C library's syslog entry points, taken over (fuzz_syslog.h).
#include "fuzz_syslog.h"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

namespace fuzz {

std::vector<std::pair<int, std::string>> &Logged()
{
    // A local static is built on the first call, so a line logged while other globals are still
    // being set up finds the list ready.
    static std::vector<std::pair<int, std::string>> lines;
    return lines;
}

} // namespace fuzz

namespace {

__attribute__((format(printf, 2, 0))) void Record(int priority, const char *format, va_list args)
{
    va_list again;
    // Measuring uses up args, so the second pass needs a copy of its own.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    // The length leaves out the terminator: "ab" gives 2, and size() + 1 = 3 lets vsnprintf put
    // its zero where the string keeps its own. A format that fails gives an empty line, which is
    // still recorded.
    std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    fuzz::Logged().emplace_back(priority, std::move(line));
}

} // namespace

// Exported, so that they take the C library's place for the whole program.
extern "C" {
__attribute__((visibility("default"))) void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Record(priority, format, args);
    va_end(args);
}

__attribute__((visibility("default"), format(printf, 2, 0))) void
vsyslog(int priority, const char *format, va_list args)
{
    Record(priority, format, args);
}

// The unnamed int is glibc's fortify flag and is ignored; it moves the format to third place.
__attribute__((visibility("default"), format(printf, 3, 4))) void
__syslog_chk(int priority, int, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    Record(priority, format, args);
    va_end(args);
}

__attribute__((visibility("default"), format(printf, 3, 0))) void
__vsyslog_chk(int priority, int, const char *format, va_list args)
{
    Record(priority, format, args);
}
} // extern "C"
