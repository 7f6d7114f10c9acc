/*
 * Produces listening sockets in two ways: by binding a Unix socket at a path, or by adopting
 * descriptors that a launcher left open and announced in the environment. For a path, the address
 * is built, the parent folder made and a dead socket file cleared before bind, since bind fails on
 * a name that exists. SocketFile then remembers the new file by device and inode, so that its
 * removal can tell that file from a later one at the same path. Adopted descriptors are checked
 * one by one before a Listener takes them. Failures come back as false with a text in error.
 */
#include "listeners.h"

#include "common/failure.h"

#include "webapi/address.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavo::http {
namespace {

using common::Fail;
using common::FailErrno;

constexpr int kFirstHandedIn = 3; // SD_LISTEN_FDS_START
constexpr int kMaxHandedIn = 64;

// The size test is strict because the terminating NUL must fit too: with a 108-byte sun_path, a
// path of 107 bytes passes and one of 108 is refused.
bool UnixAddress(const std::string &path, sockaddr_un &address, std::string &error)
{
    address = sockaddr_un();
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return Fail(error, "socket path must be 1 to " +
                               std::to_string(sizeof(address.sun_path) - 1) + " bytes: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Makes one level only: for "/run/app/api.sock" it creates "/run/app", and fails if "/run" is
// missing. A path without a slash, or directly under the root, has no folder to make.
bool EnsureParent(const std::string &path, std::string &error)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return true;
    const std::string parent = path.substr(0, slash);
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
        return FailErrno(error, "cannot create " + parent);
    return true;
}

// A socket file may be replaced only when no service answers on it.
bool ClearStale(const std::string &path, const sockaddr_un &address, std::string &error)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link at the path is refused as not a socket, even
    // if it points to one. A path that does not exist is already clear.
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT || FailErrno(error, "cannot examine " + path);
    if (!S_ISSOCK(st.st_mode))
        return Fail(error, path + " exists and is not a socket");
    // Without waiting: a blocking connect to a listener whose backlog is full
    // waits for room as long as that lasts. EAGAIN says the listener is alive.
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe.Valid())
        return FailErrno(error, "socket");
    if (connect(probe.Get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0 ||
        errno == EAGAIN)
        return Fail(error, path + " is in use by a running service");
    // Only a refused connection proves that nobody listens. Any other error, such as missing
    // permission, leaves the question open, so the file stays.
    if (errno != ECONNREFUSED)
        return FailErrno(error, "cannot tell whether " + path + " is in use");
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return FailErrno(error, "cannot remove the stale socket " + path);
    return true;
}

// Under a umask that leaves at most 0660, so that the file is never wider
// than that, not even before the chmod that follows. The service runs one
// thread while it binds, so the process-wide umask is safe to swap.
bool BindRestricted(int fd, const std::string &path, const sockaddr_un &address, std::string &error)
{
    // A mask of 0117 turns the 0777 that bind starts from into 0660.
    const mode_t old_mask = umask(0117);
    const int rc = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    const int bind_errno = errno;
    umask(old_mask);
    if (rc == 0)
        return true;
    errno = bind_errno;
    return FailErrno(error, "cannot bind " + path);
}

// The return value says whether the queries worked, the answer itself is in yes. On false, yes is
// untouched and errno tells why.
bool IsListeningStream(int fd, bool &yes)
{
    int type = 0;
    int listening = 0;
    socklen_t type_size = sizeof(type);
    socklen_t listening_size = sizeof(listening);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_size) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_size) != 0)
        return false;
    yes = type == SOCK_STREAM && listening != 0;
    return true;
}

// False for a variable that is unset, empty, out of range or followed by other text. value may
// have been written even then: "12x" stores 12 and returns false.
bool IntFromEnv(const char *name, long &value)
{
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && *end == '\0';
}

// Empty names keep their place, because names are matched to descriptors by position: "a::b" gives
// "a", "" and "b".
std::vector<std::string> HandedInNames()
{
    std::vector<std::string> names;
    const char *text = std::getenv("LISTEN_FDNAMES");
    if (text == nullptr)
        return names;
    std::string all = text;
    size_t start = 0;
    for (size_t colon; (colon = all.find(':', start)) != std::string::npos; start = colon + 1)
        names.push_back(all.substr(start, colon - start));
    names.push_back(all.substr(start));
    return names;
}

bool ClassifyHandedIn(int fd, const std::string &name, Listener &listener, std::string &error)
{
    const std::string subject =
        "handed-in descriptor " + std::to_string(fd) + (name.empty() ? "" : " (" + name + ")");
    // Close-on-exec keeps the socket from programs started later. As the first call on the
    // descriptor, it also catches a number that is not open.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        return FailErrno(error, subject);
    bool listening = false;
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (!IsListeningStream(fd, listening) ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return FailErrno(error, subject + " is not a socket");
    if (!listening)
        return Fail(error, subject + " is not a listening stream socket");
    const int family = address.ss_family;
    if (family != AF_UNIX && family != AF_INET && family != AF_INET6)
        return Fail(error, subject + " is neither a Unix nor a TCP socket");
    // Ownership passes to the listener only once every check has succeeded.
    listener.fd.Reset(fd);
    listener.tcp = family != AF_UNIX;
    listener.name = name;
    listener.where =
        net::Describe(reinterpret_cast<const sockaddr *>(&address), length) + " (handed in)";
    return true;
}

void ForgetHandedIn()
{
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
}

} // namespace

SocketFile::~SocketFile() { Remove(); }

void SocketFile::Own(const std::string &path, dev_t dev, ino_t ino)
{
    path_ = path;
    dev_ = dev;
    ino_ = ino;
}

// Clearing the path makes a second call, such as the destructor's after an explicit one, do
// nothing.
void SocketFile::Remove()
{
    struct stat st;
    if (path_.empty())
        return;
    if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
        unlink(path_.c_str());
    path_.clear();
}

bool ListenUnix(const std::string &path, Listener &listener, SocketFile &file, std::string &error)
{
    sockaddr_un address;
    if (!UnixAddress(path, address, error) || !EnsureParent(path, error) ||
        !ClearStale(path, address, error))
        return false;
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid())
        return FailErrno(error, "socket");
    if (!BindRestricted(fd.Get(), path, address, error))
        return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return FailErrno(error, "cannot examine " + path);
    // Recorded before chmod and listen, so that if either fails the file is still removed through
    // its SocketFile.
    file.Own(path, st.st_dev, st.st_ino);
    if (chmod(path.c_str(), 0660) != 0)
        return FailErrno(error, "cannot set the mode of " + path);
    if (listen(fd.Get(), net::kListenBacklog) != 0)
        return FailErrno(error, "cannot listen on " + path);
    listener.fd = std::move(fd);
    listener.tcp = false;
    listener.where = "unix:" + path;
    return true;
}

bool TakeHandedIn(std::vector<Listener> &listeners, std::string &error)
{
    long pid = 0;
    long count = 0;
    const bool ours = IntFromEnv("LISTEN_PID", pid) && pid == getpid();
    const bool counted = IntFromEnv("LISTEN_FDS", count);
    const std::vector<std::string> names = HandedInNames();
    // Done after the last read of the variables and before the first return, so that they are gone
    // on every outcome.
    ForgetHandedIn();
    if (!ours)
        return true; // meant for another process, or none at all
    // The bound is checked while count is still a long, before the int loop relies on it. Zero is
    // valid and adds nothing.
    if (!counted || count < 0 || count > kMaxHandedIn)
        return Fail(error, "LISTEN_FDS must be a count of 0 to " + std::to_string(kMaxHandedIn));
    for (int i = 0; i < count; ++i) {
        Listener listener;
        const std::string name = static_cast<size_t>(i) < names.size() ? names[i] : "";
        // Descriptors are consecutive: a count of 2 means 3 and 4. On a failure, listeners added
        // by earlier rounds stay in the vector.
        if (!ClassifyHandedIn(kFirstHandedIn + i, name, listener, error))
            return false;
        listeners.push_back(std::move(listener));
    }
    return true;
}

} // namespace tavo::http
