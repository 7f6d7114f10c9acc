// Opening files for the readers, and the small file queries.
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavo::core {

UniqueFile OpenForReading(const char *path, bool regular_only, struct stat *st)
{
    if (TLIBC_FIU_FAIL("tlibc/file/open")) {
        TLIBC_FAIL_ERR(TLIBC_E_OPEN, EACCES);
        return nullptr;
    }
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.Valid()) {
        TLIBC_FAIL_ERRNO(errno == ENOENT ? TLIBC_E_NOENT : TLIBC_E_OPEN);
        return nullptr;
    }
    struct stat local;
    struct stat *info = st != nullptr ? st : &local;
    if (::fstat(fd.Get(), info) != 0) {
        TLIBC_FAIL_ERRNO(TLIBC_E_OPEN);
        return nullptr;
    }
    // Linux opens a directory for reading; refuse it here rather than meet
    // EISDIR as a read error later.
    if (S_ISDIR(info->st_mode)) {
        TLIBC_FAIL_ERR(TLIBC_E_OPEN, EISDIR);
        return nullptr;
    }
    if (regular_only && !S_ISREG(info->st_mode)) {
        TLIBC_FAIL_ERR(TLIBC_E_OPEN, EINVAL);
        return nullptr;
    }
    FILE *stream = ::fdopen(fd.Get(), "r");
    if (stream == nullptr) {
        TLIBC_FAIL_ERRNO(errno == ENOMEM ? TLIBC_E_NOMEM : TLIBC_E_OPEN);
        return nullptr;
    }
    fd.Release(); // the stream owns it now
    return UniqueFile(stream);
}

} // namespace tavo::core

extern "C" {

TLIBC_API int TLIBCFileExist(const char *path)
{
    if (path == nullptr || *path == '\0') {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return -1;
    }
    struct stat st;
    // lstat: a dangling symbolic link is something at path too.
    if (::lstat(path, &st) == 0)
        return 1;
    if (errno == ENOENT || errno == ENOTDIR)
        return 0;
    TLIBC_FAIL_ERRNO(TLIBC_E_OPEN);
    return -1;
}

TLIBC_API int TLIBCFileTouch(const char *path)
{
    if (path == nullptr || *path == '\0') {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return -1;
    }
    if (TLIBC_FIU_FAIL("tlibc/file/open")) {
        TLIBC_FAIL_ERR(TLIBC_E_OPEN, EACCES);
        return -1;
    }
    tavo::core::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.Valid()) {
        // There already: only its being a file counts, not whether the caller
        // could write it in place (a settings file is replaced whole, by
        // whoever may write its folder).
        struct stat st;
        if (errno == EEXIST && ::stat(path, &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return 0;
            errno = EISDIR;
        }
        TLIBC_FAIL_ERRNO(TLIBC_E_OPEN);
        return -1;
    }
    if (fd.Close() != 0) {
        TLIBC_FAIL_ERRNO(TLIBC_E_WRITE);
        return -1;
    }
    return 0;
}

} // extern "C"
