/*
 * Puts a datagram socket at /dev/log and turns what syslog() sends there into LogLine records. The
 * constructor sets everything up, and a reader thread then moves waiting datagrams into lines_.
 * Take() drains the socket itself before handing the lines over, so a test need not wait for the
 * thread. Both go through ReadWaiting(), with mutex_ guarding lines_.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

extern char **environ;

namespace webapi_test {
SyslogCapture &SyslogCapture::Get()
{
    static SyslogCapture capture;
    return capture;
}

SyslogCapture::SyslogCapture()
{
    if (geteuid() != 0) {
        why_ = "needs root for a private mount namespace";
        return;
    }
    // The mounts are made private before the tmpfs goes over /dev; with shared propagation it
    // would appear in the parent namespace too.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
        why_ = std::string("private /dev: ") + strerror(errno);
        return;
    }
    // Non-blocking, so that ReadWaiting() ends once the queue is empty instead of waiting with
    // mutex_ held.
    tavo::common::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    int stop[2];
    if (!fd.Valid() || bind(fd.Get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        pipe2(stop, O_CLOEXEC) != 0) {
        why_ = std::string("bind /dev/log: ") + strerror(errno);
        return;
    }
    stop_read_.Reset(stop[0]);
    stop_write_.Reset(stop[1]);
    // Set only after every step succeeded, since Available() goes by this descriptor.
    fd_ = std::move(fd);
    closelog(); // whatever syslog() connected to before is not ours
    reader_ = std::thread(&SyslogCapture::Reader, this);
}

SyslogCapture::~SyslogCapture()
{
    if (reader_.joinable()) {
        // Closing the write end raises POLLHUP on the read end, which poll() reports unasked.
        stop_write_.Reset();
        reader_.join();
    }
}

void SyslogCapture::Reader()
{
    pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {stop_read_.Get(), POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        const std::lock_guard<std::mutex> lock(mutex_);
        ReadWaiting();
    }
}

void SyslogCapture::ReadWaiting()
{
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd_.Get(), buf, sizeof(buf), 0)) > 0) {
        // "<PRI>Mmm dd hh:mm:ss ident[pid]: message"
        const std::string raw(buf, static_cast<size_t>(n));
        const size_t close_angle = raw.find('>');
        // Starts past the 15-character timestamp: in "<12>Oct  5 10:00:00 prog[7]: hi" the '>' is
        // at 3 and the search begins at 19.
        const size_t colon = raw.find(": ", close_angle + 16);
        if (raw[0] != '<' || close_angle == std::string::npos || colon == std::string::npos) {
            lines_.push_back({-1, raw});
            continue;
        }
        const int priority = std::atoi(raw.c_str() + 1);
        // PRI 12 splits into severity 4 (LOG_WARNING) and facility 8 (LOG_USER).
        lines_.push_back({priority & 7, raw.substr(colon + 2), priority & ~7});
    }
}

std::vector<LogLine> SyslogCapture::Take()
{
    if (!fd_.Valid())
        return {};
    // Whatever syslog() sent before this call is either read or waiting.
    const std::lock_guard<std::mutex> lock(mutex_);
    ReadWaiting();
    std::vector<LogLine> lines;
    lines.swap(lines_);
    return lines;
}

} // namespace webapi_test
