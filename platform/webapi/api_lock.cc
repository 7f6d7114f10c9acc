// The per-API lock: a file lock, so that requests of one API exclude each
// other across threads and processes alike (the service and the command line).
// The firewall script relies on it to tell the update in flight from the
// leftovers of cut-off ones: the update's protocol, in
// docs/reliability.md.
#include "internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace TAVO {
namespace {

bool Plain(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

constexpr int kLockFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;

// Only the owner may open a lock: anyone who can open it can hold it and so
// stall every update of that API. The owner is the folder's: a lock that
// root (the command line) makes first in the service's folder is handed to
// the service's user, who could not open it otherwise. Only a file this call
// made is handed over, never one that was there.
int OpenLockFile(const std::string &dir, const std::string &path)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        tavo::common::UniqueFd made(open(path.c_str(), kLockFlags | O_CREAT | O_EXCL, 0600));
        if (made.Valid()) {
            struct stat folder;
            if (geteuid() == 0 && stat(dir.c_str(), &folder) == 0 && folder.st_uid != 0 &&
                fchown(made.Get(), folder.st_uid, folder.st_gid) != 0) {
                const int error = errno;
                unlink(path.c_str());
                errno = error;
                return -1;
            }
            return made.Release();
        }
        if (errno != EEXIST)
            return -1;
        const int fd = open(path.c_str(), kLockFlags);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        // Removed between the two opens: make it again.
    }
    errno = EAGAIN;
    return -1;
}

bool LockFailure(const std::string &what, const std::string &path, int error, Answer &answer)
{
    answer = HostFailure(kHostLockFailed, what + " " + path + ": " + std::strerror(error));
    return false;
}

} // namespace

std::string LockFileName(const std::string &api)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (const char ch : api) {
        const auto c = static_cast<unsigned char>(ch);
        if (Plain(c)) {
            name += ch;
            continue;
        }
        name += '%';
        name += kHex[c >> 4];
        name += kHex[c & 0x0f];
    }
    return name + ".lock";
}

bool ApiLock::Acquire(const std::string &dir, const std::string &api, bool exclusive,
                      Answer &answer)
{
    const std::string path = dir + "/" + LockFileName(api);
    int fd = OpenLockFile(dir, path);
    if (fd < 0 && errno == ENOENT) {
        // Only the folder itself: its parent is the system's (/run).
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return LockFailure("cannot create", dir, errno, answer);
        fd = OpenLockFile(dir, path);
    }
    if (fd < 0)
        return LockFailure("cannot open", path, errno, answer);
    fd_.Reset(fd);
    int rc;
    while ((rc = flock(fd_.Get(), exclusive ? LOCK_EX : LOCK_SH)) != 0 && errno == EINTR) {
    }
    if (rc != 0)
        return LockFailure("cannot lock", path, errno, answer);
    return true;
}

} // namespace TAVO
