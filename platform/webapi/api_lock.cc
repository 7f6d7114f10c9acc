// The per-API lock: a file lock, so that requests of one API exclude each
// other across threads and processes alike (the service and the command line).
// The firewall script relies on it to tell the update in flight from the
// leftovers of cut-off ones: the update's protocol, in the README's
// reliability section.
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

// Only the owner may open a lock: anyone who can open it can hold it and so
// stall every update of that API.
int OpenLockFile(const std::string &path)
{
    return open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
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
    int fd = OpenLockFile(path);
    if (fd < 0 && errno == ENOENT) {
        // Only the folder itself: its parent is the system's (/run).
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return LockFailure("cannot create", dir, errno, answer);
        fd = OpenLockFile(path);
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
