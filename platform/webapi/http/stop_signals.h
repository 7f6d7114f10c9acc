// How `tavo-webapi serve` takes signals. SIGTERM and SIGINT stop it, SIGHUP
// reloads its secrets once it serves (ignored before, and during a stop),
// SIGUSR1 and SIGUSR2 never do. While start-up can wait, a stop signal ends
// it at once. From the end of start-up (before the socket file is bound and
// before any thread exists) the signals are blocked, and the main thread
// takes them as they come; a stop signal begins a graceful stop, and
// another one during that stop ends it at once. Ending at once removes the
// socket file, if any, then dies by the signal (or, where that cannot end
// the process, as for the init of a PID namespace, exits with 128 + its
// number).
//
// What the service ignores or blocks never reaches its children: the core
// library starts them with default dispositions and an empty mask.
#ifndef PLATFORM_WEBAPI_HTTP_STOP_SIGNALS_H
#define PLATFORM_WEBAPI_HTTP_STOP_SIGNALS_H

#include "listeners.h"

#include <functional>
#include <string>

namespace tavo::http {

class StopSignals {
public:
    // The start-up dispositions, from the first moment: a stop signal ends the
    // process at once; SIGUSR1, SIGUSR2 and SIGPIPE are ignored. One object
    // per process, in the main thread.
    StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // Blocks the signals it takes, for the calling thread and every thread
    // made after: call it in the main thread before any other exists, once
    // start-up can no longer wait. False, with error, when the signals cannot
    // be taken.
    bool Block(std::string &error);
    // After Block: waits for a stop signal and answers its number; runs
    // reload for each SIGHUP on the way, and logs SIGUSR1 and SIGUSR2.
    int WaitForStop(const std::function<void()> &reload);
    // After WaitForStop: runs stop on a thread of its own and returns when it
    // has; a stop signal meanwhile removes socket_file and ends the process.
    void StopGracefully(const std::function<void()> &stop, SocketFile &socket_file);

private:
    // The next signal taken; 0 when other (unless -1) became readable first;
    // -1 when the signals cannot be read.
    int Next(int other);

    UniqueFd fd_; // a signalfd, after Block
};

} // namespace tavo::http

#endif // PLATFORM_WEBAPI_HTTP_STOP_SIGNALS_H
