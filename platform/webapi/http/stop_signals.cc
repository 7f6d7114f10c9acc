#include "stop_signals.h"

#include "common/failure.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

namespace tavo::http {
namespace {

using common::FailErrno;

constexpr int kStopSignals[] = {SIGTERM, SIGINT};
constexpr int kIgnoredSignals[] = {SIGUSR1, SIGUSR2};

bool IsStop(int signal_number)
{
    for (const int stop : kStopSignals) {
        if (signal_number == stop)
            return true;
    }
    return false;
}

sigset_t StopSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int stop : kStopSignals)
        sigaddset(&set, stop);
    return set;
}

sigset_t TakenSet()
{
    sigset_t set = StopSet();
    for (const int ignored : kIgnoredSignals)
        sigaddset(&set, ignored);
    sigaddset(&set, SIGHUP);
    return set;
}

// Async-signal-safe: the handler while start-up can wait.
[[noreturn]] void DieBy(int signal_number)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
    // Still here: the init of a PID namespace, which its own signals do not end.
    _exit(128 + signal_number);
}

void SetDisposition(int signal_number, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    // A second stop signal waits until the handler is done with the first.
    action.sa_mask = StopSet();
    sigaction(signal_number, &action, nullptr);
}

void LogIgnored(int signal_number)
{
    syslog(LOG_NOTICE, "ignoring SIG%s: SIGTERM or SIGINT stop the service",
           sigabbrev_np(signal_number));
}

void Notify(int fd)
{
    const uint64_t one = 1;
    while (write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

} // namespace

StopSignals::StopSignals()
{
    // A handler rather than the default: the init of a PID namespace (the
    // appliance's service) never sees a signal whose action is the default.
    for (const int stop : kStopSignals)
        SetDisposition(stop, DieBy);
    for (const int ignored : kIgnoredSignals)
        SetDisposition(ignored, SIG_IGN);
    // Nothing to reload before the service serves.
    SetDisposition(SIGHUP, SIG_IGN);
    SetDisposition(SIGPIPE, SIG_IGN); // a client that went away is an error return, not an exit
    // A mask inherited from whoever started the service must not hold a
    // stop back while start-up waits.
    const sigset_t stop = StopSet();
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

bool StopSignals::Block(std::string &error)
{
    const sigset_t taken = TakenSet();
    const int rc = pthread_sigmask(SIG_BLOCK, &taken, nullptr);
    if (rc != 0) {
        errno = rc;
        return FailErrno(error, "cannot block the stop signals");
    }
    fd_.Reset(signalfd(-1, &taken, SFD_CLOEXEC));
    if (!fd_.Valid())
        return FailErrno(error, "cannot take the stop signals");
    return true;
}

int StopSignals::Next(int other)
{
    pollfd fds[] = {{fd_.Get(), POLLIN, 0}, {other, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info;
            if (read(fd_.Get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
                return static_cast<int>(info.ssi_signo);
            if (errno != EINTR && errno != EAGAIN)
                return -1;
        } else if (fds[1].revents != 0) {
            return 0;
        }
    }
}

int StopSignals::WaitForStop(const std::function<void()> &reload)
{
    for (;;) {
        const int signal_number = Next(-1);
        if (signal_number < 0)
            break;
        if (IsStop(signal_number))
            return signal_number;
        if (signal_number == SIGHUP)
            reload();
        else
            LogIgnored(signal_number);
    }
    // The descriptor failed: the signals are still blocked for sigwait.
    syslog(LOG_ERR, "cannot read the signals taken (%s): waiting for a stop signal alone",
           strerror(errno));
    const sigset_t stop = StopSet();
    int signal_number = 0;
    while (sigwait(&stop, &signal_number) != 0) {
    }
    return signal_number;
}

void StopSignals::StopGracefully(const std::function<void()> &stop, SocketFile &socket_file)
{
    const UniqueFd done(eventfd(0, EFD_CLOEXEC));
    std::thread stopper;
    try {
        if (done.Valid())
            stopper = std::thread([&stop, &done] {
                stop();
                Notify(done.Get());
            });
    } catch (const std::system_error &) {
    }
    if (!stopper.joinable()) {
        syslog(LOG_WARNING, "cannot watch for a second signal during the stop");
        stop();
        return;
    }
    for (int signal_number; (signal_number = Next(done.Get())) > 0;) {
        if (!IsStop(signal_number)) {
            LogIgnored(signal_number);
            continue;
        }
        syslog(LOG_NOTICE, "stopping at once on %s: the requests in progress go unanswered",
               strsignal(signal_number));
        socket_file.Remove();
        DieBy(signal_number);
    }
    stopper.join();
}

} // namespace tavo::http
