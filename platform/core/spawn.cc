// Child processes: posix_spawn only (no shell, no fork of the caller's
// address space), bounded waits, and popen-style streams.
#include "internal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace tavo::core {
namespace {

constexpr int kKnownOptions = TLIBC_EXEC_WAIT | TLIBC_EXEC_CLOSE_FDS | TLIBC_EXEC_SEARCH_PATH |
                              TLIBC_EXEC_STDIN_NULL | TLIBC_EXEC_STDOUT_TO_STDERR |
                              TLIBC_EXEC_TIMEOUT | TLIBC_EXEC_KEEP_ENV | TLIBC_EXEC_RESET_SIGNALS;

// Modules pass the platform's defaults as the number.
static_assert(TLIBC_EXEC_DEFAULT == 187, "TLIBC_EXEC_DEFAULT is part of the ABI");

char *const kFixedEnvironment[] = {
    const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
    const_cast<char *>("LANG=C"),
    nullptr,
};

// A posix_spawn object (file actions or attributes): initialized on
// construction, destroyed with it once its initialization has succeeded.
template <typename T, int (*Init)(T *) noexcept, int (*Destroy)(T *) noexcept> class SpawnObject {
public:
    SpawnObject() noexcept : rc_(Init(&object_)) {}
    ~SpawnObject()
    {
        if (rc_ == 0)
            Destroy(&object_);
    }
    SpawnObject(const SpawnObject &) = delete;
    SpawnObject &operator=(const SpawnObject &) = delete;
    int InitResult() const noexcept { return rc_; }
    T *Get() noexcept { return &object_; }

private:
    T object_;
    int rc_;
};

using FileActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                ::posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// Keeps a pipe end off descriptors 0-2, so dup2 onto a standard descriptor
// in the child always copies it (and drops its close-on-exec flag) even when
// the caller runs with a standard descriptor closed.
int AboveStdio(int fd) noexcept
{
    if (fd > STDERR_FILENO)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

int WaitPidBlocking(pid_t pid, int *status) noexcept
{
    for (;;) {
        const pid_t r = ::waitpid(pid, status, 0);
        if (r == pid)
            return 0;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

// A wait for a child that SIGKILL has been sent to can only end with it, so
// one that fails is tried again, a few times; ECHILD means that the child is
// no longer there to be reaped.
constexpr int kReapAttempts = 3;

// Kills the child's process group (with anything it started that stayed in
// it) and the child itself.
void KillGroupAndChild(pid_t pid) noexcept
{
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL); // in case it left its group; it is unreaped, so the pid is still its own
}

// KillGroupAndChild, then reaps the child.
int KillAndReap(pid_t pid, int *status) noexcept
{
    KillGroupAndChild(pid);
    int rc = -1;
    for (int attempt = 0; attempt < kReapAttempts && rc < 0; ++attempt) {
        rc = WaitPidBlocking(pid, status);
        if (rc < 0 && errno == ECHILD)
            break;
    }
    return rc;
}

// A wait that failed with err: the child and its group are killed and the
// child reaped before the failure is answered, so that no child outlives the
// call. ECHILD: it is no longer ours (reaped elsewhere), and its pid may
// already be another process's.
int FailWait(pid_t pid, int err) noexcept
{
    int status = 0;
    if (err != ECHILD)
        KillAndReap(pid, &status);
    TLIBC_FAIL_ERR(TLIBC_E_WAIT, err);
    return -1;
}

int CollectArgs(const char *path, va_list ap, std::array<char *, kMaxExecArgs + 2> *argv) noexcept
{
    size_t n = 0;
    (*argv)[n++] = const_cast<char *>(path);
    for (;;) {
        const char *arg = va_arg(ap, const char *);
        if (arg == nullptr)
            break;
        if (n == kMaxExecArgs + 1) {
            TLIBC_FAIL_ERR(TLIBC_E_INVAL, E2BIG);
            return -1;
        }
        (*argv)[n++] = const_cast<char *>(arg);
    }
    (*argv)[n] = nullptr;
    return 0;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, rounded up; 0 once it has passed.
int MsLeft(Clock::time_point deadline) noexcept
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

Clock::time_point DeadlineIn(int timeout_ms) noexcept
{
    return Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
}

// Waits on the child's pidfd until it ends, and reaps it: 1 when reaped
// (*status set), 0 when the deadline passed first, -1 on failure (errno set).
int ReapByPidfd(pid_t pid, int pidfd, Clock::time_point deadline, int *status) noexcept
{
    for (;;) {
        const int left = MsLeft(deadline);
        if (left == 0)
            return 0;
        struct pollfd pfd = {pidfd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, left);
        if (r > 0)
            return WaitPidBlocking(pid, status) < 0 ? -1 : 1;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

// The same by looking at short intervals, for want of a pidfd (a kernel
// before 5.3, or no descriptor left): the bound holds either way.
int ReapByPolling(pid_t pid, Clock::time_point deadline, int *status) noexcept
{
    for (;;) {
        const pid_t r = ::waitpid(pid, status, WNOHANG);
        if (r == pid)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
        const int left = MsLeft(deadline);
        if (left == 0)
            return 0;
        struct timespec step = {0, std::min(left, 10) * 1000000L};
        ::nanosleep(&step, nullptr); // an early wake-up only means one more look
    }
}

// The bound has passed: the child and its group are killed. It may have
// ended by itself just before the kill: then say how.
int KillAtBound(pid_t pid) noexcept
{
    int status = 0;
    if (KillAndReap(pid, &status) < 0) {
        TLIBC_FAIL_ERRNO(TLIBC_E_WAIT);
        return -1;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        TLIBC_FAIL(TLIBC_E_TIMEOUT);
        return -1;
    }
    return CodeWaitStatus(status);
}

// Buffer of a TLIBCPopen stream: room for a full pipe in one read, so that a
// long dump costs few wake-ups. glibc ignores the size of a buffer it is to
// allocate itself for a cookie stream (it takes BUFSIZ), so the stream is
// given this one.
constexpr size_t kStreamBufferSize = 65536;

// The cookie of a TLIBCPopen stream. Every read or write waits for the pipe
// only until the child's deadline, so a child that hangs without writing (or
// reading) cannot hold the caller past the bound, however it uses the stream.
struct ChildStream {
    int fd;
    pid_t pid;
    bool writing;
    Clock::time_point deadline;
    bool expired = false;
    std::unique_ptr<char[]> buffer; // outlives the stream: freed after fclose

    // Kills the child and its group; TLIBCPclose reaps it.
    void Expire() noexcept
    {
        if (!expired) {
            KillGroupAndChild(pid);
            expired = true;
        }
        errno = ETIMEDOUT;
    }

    // 1 when fd is ready for events, 0 when the deadline passed first, -1 on error.
    int AwaitReady(short events) noexcept
    {
        for (;;) {
            if (expired)
                return 0;
            const int left = MsLeft(deadline);
            if (left == 0)
                return 0;
            struct pollfd pfd = {fd, events, 0};
            const int r = ::poll(&pfd, 1, left);
            if (r > 0)
                return 1;
            if (r < 0 && errno != EINTR)
                return -1;
        }
    }

    static ssize_t Read(void *cookie, char *buf, size_t size) noexcept
    {
        auto *self = static_cast<ChildStream *>(cookie);
        for (;;) {
            const int ready = self->AwaitReady(POLLIN);
            if (ready <= 0) {
                if (ready == 0)
                    self->Expire();
                return -1;
            }
            const ssize_t n = ::read(self->fd, buf, size);
            if (n >= 0 || errno != EINTR)
                return n;
        }
    }

    // A cookie's write reports a failure as 0 bytes written (errno set):
    // stdio takes a negative count for a huge one and runs past the buffer.
    static ssize_t Write(void *cookie, const char *buf, size_t size) noexcept
    {
        auto *self = static_cast<ChildStream *>(cookie);
        for (;;) {
            const int ready = self->AwaitReady(POLLOUT);
            if (ready <= 0) {
                if (ready == 0)
                    self->Expire();
                return 0;
            }
            const ssize_t n = ::write(self->fd, buf, size);
            if (n >= 0)
                return n;
            if (errno != EINTR)
                return 0;
        }
    }

    static int Close(void *cookie) noexcept
    {
        auto *self = static_cast<ChildStream *>(cookie);
        const int rc = ::close(self->fd);
        self->fd = -1;
        return rc;
    }
};

// Pairs each stream of TLIBCPopen with its child. Never destroyed, so a
// thread still closing a stream while the process exits finds it intact.
struct PopenRegistry {
    std::mutex mutex;
    std::unordered_map<FILE *, std::unique_ptr<ChildStream>> children;
};

PopenRegistry &Registry()
{
    static PopenRegistry *registry = new PopenRegistry;
    return *registry;
}

// The child's descriptors as options and stdio select; 0 or an error number.
int AddFileActions(posix_spawn_file_actions_t *actions, int options,
                   const ChildStdio &stdio) noexcept
{
    int rc = 0;
    if (stdio.stdin_fd >= 0)
        rc = ::posix_spawn_file_actions_adddup2(actions, stdio.stdin_fd, STDIN_FILENO);
    else if (options & TLIBC_EXEC_STDIN_NULL)
        rc = ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && stdio.stdout_fd >= 0)
        rc = ::posix_spawn_file_actions_adddup2(actions, stdio.stdout_fd, STDOUT_FILENO);
    else if (rc == 0 && (options & TLIBC_EXEC_STDOUT_TO_STDERR))
        rc = ::posix_spawn_file_actions_adddup2(actions, STDERR_FILENO, STDOUT_FILENO);
    if (rc == 0 && stdio.stderr_fd >= 0)
        rc = ::posix_spawn_file_actions_adddup2(actions, stdio.stderr_fd, STDERR_FILENO);
    // Last, after the pipe ends have been copied onto the standard descriptors.
    if (rc == 0 && (options & TLIBC_EXEC_CLOSE_FDS))
        rc = ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
    return rc;
}

// The child's signal state and process group as options select; 0 or an
// error number.
int SetAttributes(posix_spawnattr_t *attr, int options) noexcept
{
    int rc = 0;
    short flags = 0;
    if (options & TLIBC_EXEC_RESET_SIGNALS) {
        sigset_t all;
        sigset_t none;
        ::sigfillset(&all);
        ::sigemptyset(&none);
        rc = ::posix_spawnattr_setsigdefault(attr, &all);
        if (rc == 0)
            rc = ::posix_spawnattr_setsigmask(attr, &none);
        flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    }
    if (rc == 0 && (options & TLIBC_EXEC_TIMEOUT)) {
        rc = ::posix_spawnattr_setpgroup(attr, 0); // a group of its own, led by the child
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (rc == 0)
        rc = ::posix_spawnattr_setflags(attr, flags);
    return rc;
}

// posix_spawn or posix_spawnp; 0 or an error number. glibc reports a failed
// exec here too (and has reaped that child).
int StartProgram(const char *path, char *const argv[], int options,
                 const posix_spawn_file_actions_t *actions, const posix_spawnattr_t *attr,
                 pid_t *pid) noexcept
{
    char *const *envp = (options & TLIBC_EXEC_KEEP_ENV) ? environ : kFixedEnvironment;
    if (TLIBC_FIU_FAIL("tlibc/spawn"))
        return EAGAIN;
    if (options & TLIBC_EXEC_SEARCH_PATH)
        return ::posix_spawnp(pid, path, actions, attr, argv, envp);
    return ::posix_spawn(pid, path, actions, attr, argv, envp);
}

// A pipe with both ends above the standard descriptors; 0, or -1 with the
// error recorded.
int OpenPipe(UniqueFd *read_end, UniqueFd *write_end) noexcept
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        TLIBC_FAIL_ERRNO(TLIBC_E_SPAWN);
        return -1;
    }
    read_end->Reset(AboveStdio(ends[0]));
    write_end->Reset(AboveStdio(ends[1]));
    if (!read_end->Valid() || !write_end->Valid()) {
        TLIBC_FAIL_ERRNO(TLIBC_E_SPAWN);
        return -1;
    }
    return 0;
}

// The stream of the caller's end of the child's pipe, registered for
// TLIBCPclose; it takes *ours over. NULL with *err set when it cannot be
// made; *ours then still holds the descriptor, unless the stream had taken
// it over (and closed it) already.
FILE *AttachStream(UniqueFd *ours, pid_t pid, bool writing, Clock::time_point deadline,
                   int *err) noexcept
{
    std::unique_ptr<ChildStream> child(new (std::nothrow)
                                           ChildStream{ours->Get(), pid, writing, deadline});
    if (child != nullptr)
        child->buffer.reset(new (std::nothrow) char[kStreamBufferSize]);
    if (child == nullptr || child->buffer == nullptr) {
        *err = ENOMEM;
        return nullptr;
    }
    const cookie_io_functions_t io = {ChildStream::Read, ChildStream::Write, nullptr,
                                      ChildStream::Close};
    FILE *stream = ::fopencookie(child.get(), writing ? "w" : "r", io);
    if (stream == nullptr) {
        *err = errno;
        return nullptr;
    }
    ours->Release(); // the stream closes it now
    std::setvbuf(stream, child->buffer.get(), _IOFBF, kStreamBufferSize);
    try {
        PopenRegistry &registry = Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.children.emplace(stream, std::move(child));
        return stream;
    } catch (const std::bad_alloc &) {
        std::fclose(stream);
        *err = ENOMEM;
        return nullptr;
    }
}

// The caller's ends of a TLIBCExecPipe child's standard input and output,
// and what goes through them.
struct PipeExchange {
    UniqueFd in;
    UniqueFd out;
    const char *input;
    size_t input_size;
    size_t written = 0;
    std::string output;

    // Writes what the child takes now; a child that stopped reading (EPIPE)
    // gets no more, and its status tells whether that was a failure.
    void Feed() noexcept
    {
        const ssize_t n = ::write(in.Get(), input + written, input_size - written);
        if (n > 0)
            written += static_cast<size_t>(n);
        if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input_size)
            in.Reset();
    }

    // Reads what the child wrote; false on a read error.
    bool Drain()
    {
        char buffer[16384];
        const ssize_t n = ::read(out.Get(), buffer, sizeof(buffer));
        if (n > 0)
            output.append(buffer, static_cast<size_t>(n));
        else if (n == 0)
            out.Reset();
        return n >= 0 || errno == EINTR || errno == EAGAIN;
    }

    // Runs until the child's output ends: 1 then, 0 when the deadline
    // (bounded) passed first, -1 on failure with errno set.
    int Run(bool bounded, Clock::time_point deadline)
    {
        if (input_size == 0)
            in.Reset();
        else if (::fcntl(in.Get(), F_SETFL, O_NONBLOCK) != 0)
            return -1;
        while (out.Valid()) {
            const int left = bounded ? MsLeft(deadline) : -1;
            if (left == 0)
                return 0;
            struct pollfd fds[2] = {{out.Get(), POLLIN, 0}, {in.Get(), POLLOUT, 0}};
            const int r = ::poll(fds, in.Valid() ? 2 : 1, left);
            if (r < 0 && errno != EINTR)
                return -1;
            if (r > 0 && in.Valid() && fds[1].revents != 0)
                Feed();
            if (r > 0 && fds[0].revents != 0 && !Drain())
                return -1;
        }
        return 1;
    }
};

} // namespace

int SpawnChild(const char *path, char *const argv[], int options, const ChildStdio &stdio,
               pid_t *pid) noexcept
{
    FileActions actions;
    SpawnAttributes attr;
    int rc = actions.InitResult() != 0 ? actions.InitResult() : attr.InitResult();
    if (rc == 0)
        rc = AddFileActions(actions.Get(), options, stdio);
    if (rc == 0)
        rc = SetAttributes(attr.Get(), options);
    if (rc == 0)
        rc = StartProgram(path, argv, options, actions.Get(), attr.Get(), pid);
    if (rc != 0) {
        TLIBC_FAIL_ERR(TLIBC_E_SPAWN, rc);
        return -1;
    }
    return 0;
}

int CodeWaitStatus(int status) noexcept
{
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code != 0)
            TLIBC_FAIL(TLIBC_E_CHILD);
        return code;
    }
    if (WIFSIGNALED(status)) {
        TLIBC_FAIL(TLIBC_E_CHILD);
        return 128 + WTERMSIG(status);
    }
    TLIBC_FAIL(TLIBC_E_WAIT);
    return -1;
}

int WaitChild(pid_t pid, bool bounded, int timeout_ms, WaitMethod method) noexcept
{
    int status = 0;
    if (!bounded)
        return WaitPidBlocking(pid, &status) < 0 ? FailWait(pid, errno) : CodeWaitStatus(status);

    // A child that has ended already (a stream read to its end usually
    // means that) is reaped without a descriptor to wait on.
    const pid_t early = ::waitpid(pid, &status, WNOHANG);
    if (early == pid)
        return CodeWaitStatus(status);
    if (early < 0 && errno != EINTR)
        return FailWait(pid, errno);

    const Clock::time_point deadline = DeadlineIn(timeout_ms);
    UniqueFd pidfd;
    if (method == WaitMethod::kPidfd)
        pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    const int reaped = pidfd.Valid() ? ReapByPidfd(pid, pidfd.Get(), deadline, &status)
                                     : ReapByPolling(pid, deadline, &status);
    if (reaped < 0)
        return FailWait(pid, errno);
    return reaped > 0 ? CodeWaitStatus(status) : KillAtBound(pid);
}

int ExecPipe(const char *path, char *const argv[], int options, const char *input,
             size_t input_size, std::string *output, int timeout_ms) noexcept
{
    const bool bounded = (options & TLIBC_EXEC_TIMEOUT) != 0;
    const Clock::time_point deadline = DeadlineIn(timeout_ms);
    PipeExchange exchange{{}, {}, input, input_size, 0, {}};
    UniqueFd child_in;
    UniqueFd child_out;
    if (OpenPipe(&child_in, &exchange.in) < 0 || OpenPipe(&exchange.out, &child_out) < 0)
        return -1;
    ChildStdio stdio;
    stdio.stdin_fd = child_in.Get();
    stdio.stdout_fd = child_out.Get();
    if (options & TLIBC_EXEC_STDERR_TO_OUTPUT)
        stdio.stderr_fd = child_out.Get();
    pid_t pid = -1;
    if (SpawnChild(path, argv, options & ~TLIBC_EXEC_STDERR_TO_OUTPUT, stdio, &pid) < 0)
        return -1;
    child_in.Reset(); // only the child holds its ends now
    child_out.Reset();
    int ran = -1;
    try {
        ran = exchange.Run(bounded, deadline);
        output->swap(exchange.output);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        ran = -1;
    }
    exchange.in.Reset();
    exchange.out.Reset();
    if (ran < 0)
        return FailWait(pid, errno);
    if (ran == 0)
        return KillAtBound(pid);
    return WaitChild(pid, bounded, MsLeft(deadline));
}

FILE *OpenChildStream(const char *path, char *const argv[], bool writing, int timeout_ms) noexcept
{
    const Clock::time_point deadline = DeadlineIn(timeout_ms);
    UniqueFd read_end;
    UniqueFd write_end;
    if (OpenPipe(&read_end, &write_end) < 0)
        return nullptr;

    // The platform's defaults, except that the stream takes the place of the
    // standard descriptor it connects, and waiting is TLIBCPclose's.
    int options = TLIBC_EXEC_DEFAULT & ~TLIBC_EXEC_WAIT;
    ChildStdio stdio;
    if (writing) {
        options &= ~TLIBC_EXEC_STDIN_NULL;
        stdio.stdin_fd = read_end.Get();
    } else {
        options &= ~TLIBC_EXEC_STDOUT_TO_STDERR;
        stdio.stdout_fd = write_end.Get();
    }
    pid_t pid = -1;
    if (SpawnChild(path, argv, options, stdio, &pid) < 0)
        return nullptr;

    UniqueFd &ours = writing ? write_end : read_end;
    (writing ? read_end : write_end).Reset(); // the child's end: only the child holds it now
    int err = 0;
    FILE *stream = AttachStream(&ours, pid, writing, deadline, &err);
    if (stream != nullptr)
        return stream;
    // No stream for the caller: the child must not outlive this call unreaped.
    int status = 0;
    ours.Reset();
    KillAndReap(pid, &status);
    TLIBC_FAIL_ERR(TLIBC_E_NOMEM, err);
    return nullptr;
}

} // namespace tavo::core

using tavo::core::ChildStdio;
using tavo::core::kMaxExecArgs;

extern "C" {

TLIBC_API int TLIBCExecl(const char *path, int options, ...)
{
    if (path == nullptr || *path == '\0' || (options & ~tavo::core::kKnownOptions) != 0 ||
        (options & TLIBC_EXEC_WAIT) == 0) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return -1;
    }
    std::array<char *, kMaxExecArgs + 2> argv;
    va_list ap;
    va_start(ap, options);
    const int rc = tavo::core::CollectArgs(path, ap, &argv);
    va_end(ap);
    if (rc < 0)
        return -1;
    pid_t pid = -1;
    if (tavo::core::SpawnChild(path, argv.data(), options, ChildStdio{}, &pid) < 0)
        return -1;
    return tavo::core::WaitChild(pid, (options & TLIBC_EXEC_TIMEOUT) != 0, TLIBC_EXEC_TIMEOUT_MS);
}

TLIBC_API int TLIBCExecPipe(const char *path, char *const argv[], int options, const char *input,
                            size_t input_size, char **output, size_t *output_size)
{
    if (output != nullptr)
        *output = nullptr;
    if (output_size != nullptr)
        *output_size = 0;
    size_t count = 0;
    while (argv != nullptr && argv[count] != nullptr && count <= tavo::core::kMaxExecArgs + 1)
        ++count;
    const int known = tavo::core::kKnownOptions | TLIBC_EXEC_STDERR_TO_OUTPUT;
    if (path == nullptr || *path == '\0' || argv == nullptr || count == 0 ||
        count > tavo::core::kMaxExecArgs + 1 || (options & ~known) != 0 ||
        (options & TLIBC_EXEC_WAIT) == 0 || (input == nullptr && input_size != 0) ||
        output == nullptr || output_size == nullptr) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return -1;
    }
    std::string collected;
    const int rc = tavo::core::ExecPipe(path, argv, options, input, input_size, &collected,
                                        TLIBC_EXEC_TIMEOUT_MS);
    *output = static_cast<char *>(std::malloc(collected.size() + 1));
    if (*output != nullptr) {
        std::memcpy(*output, collected.data(), collected.size());
        (*output)[collected.size()] = '\0';
        *output_size = collected.size();
    } else if (rc >= 0) {
        TLIBC_FAIL_ERR(TLIBC_E_NOMEM, ENOMEM);
        return -1;
    }
    return rc;
}

TLIBC_API FILE *TLIBCPopen(const char *path, const char *mode, ...)
{
    if (path == nullptr || *path == '\0' || mode == nullptr ||
        (std::strcmp(mode, "r") != 0 && std::strcmp(mode, "w") != 0)) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return nullptr;
    }
    const bool writing = mode[0] == 'w';
    std::array<char *, kMaxExecArgs + 2> argv;
    va_list ap;
    va_start(ap, mode);
    const int rc = tavo::core::CollectArgs(path, ap, &argv);
    va_end(ap);
    if (rc < 0)
        return nullptr;

    return tavo::core::OpenChildStream(path, argv.data(), writing, TLIBC_EXEC_TIMEOUT_MS);
}

TLIBC_API int TLIBCPclose(FILE *stream)
{
    if (stream == nullptr) {
        TLIBC_FAIL(TLIBC_E_INVAL);
        return -1;
    }
    std::unique_ptr<tavo::core::ChildStream> child;
    {
        tavo::core::PopenRegistry &registry = tavo::core::Registry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.children.find(stream);
        if (it == registry.children.end()) {
            TLIBC_FAIL(TLIBC_E_INVAL); // not ours: leave it open for its owner
            return -1;
        }
        child = std::move(it->second);
        registry.children.erase(it);
    }
    // Closing first gives the child its end of file (or end of reader).
    const int close_rc = std::fclose(stream);
    const int close_err = errno;
    const bool expired = child->expired;
    const int rc = tavo::core::WaitChild(child->pid, true, tavo::core::MsLeft(child->deadline));
    if (expired) {
        TLIBC_FAIL(TLIBC_E_TIMEOUT);
        return -1;
    }
    if (rc < 0)
        return -1;
    if (close_rc != 0) {
        TLIBC_FAIL_ERR(child->writing ? TLIBC_E_WRITE : TLIBC_E_READ, close_err);
        return -1;
    }
    return rc;
}

} // extern "C"
