/*
 * Runs child programs for the benchmarks, sets CPU affinity, and turns samples into figures and
 * tab-separated rows. A child starts from an Argv with a fixed environment; the parent then drops
 * its copies of the child's pipe ends, moves data until end of file, and reaps the child last.
 * That order matters: end of file comes only when no write end is left open, and a wait before the
 * reading could leave the child stuck on a full pipe. Failures to start, poll or wait are thrown
 * as std::runtime_error.
 */
#include "bench_support.h"

#include "common/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace bench {
namespace {

using tavo::common::UniqueFd;

// Owns a posix_spawn action list, so that it is destroyed also when a later step throws. It cannot
// be copied, as two owners would destroy the same list twice.
class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions &) = delete;
    FileActions &operator=(const FileActions &) = delete;
    posix_spawn_file_actions_t *get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// The error number is an argument because posix_spawn returns its error instead of setting errno;
// the other callers pass errno.
std::runtime_error Failure(const std::string &what, int error)
{
    return std::runtime_error(what + ": " + std::strerror(error));
}

// Both ends close on exec, while the copies that dup2 puts on the child's standard streams stay
// open. Without the flag a child would inherit the write end of its own input pipe and never see
// that input end.
void MakePipe(UniqueFd &read_end, UniqueFd &write_end)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw Failure("pipe", errno);
    read_end.Reset(ends[0]);
    write_end.Reset(ends[1]);
}

// A wait interrupted by a signal is tried again. An exit code comes back as it is and a death by
// signal as 128 plus its number: exit 3 gives 3, SIGKILL (9) gives 137.
int WaitStatus(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw Failure("waitpid", errno);
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// Fixed, so that a child does not vary with the environment of whoever starts the benchmark. The
// casts are needed because execve and posix_spawn take char *const[]; the nullptr ends the list.
char *const kEnvironment[] = {
    const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
    const_cast<char *>("LANG=C"),
    nullptr,
};

} // namespace

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// args must hold at least the program's path, which path() reads from the first element.
Argv::Argv(std::vector<std::string> args) : args_(std::move(args))
{
    // The pointers lead into the strings of args_, which must therefore not change afterwards. The
    // copy constructor comes through here too, since copied pointers would still lead into the
    // other object.
    for (std::string &arg : args_)
        pointers_.push_back(arg.data());
    pointers_.push_back(nullptr);
}

char *const *ChildEnvironment() { return kEnvironment; }

size_t RunReading(const Argv &argv, Start how)
{
    UniqueFd read_end;
    UniqueFd write_end;
    MakePipe(read_end, write_end);
    pid_t pid = -1;
    if (how == Start::kSpawn) {
        FileActions actions;
        ::posix_spawn_file_actions_adddup2(actions.get(), write_end.Get(), STDOUT_FILENO);
        // posix_spawn does not search PATH, so the first argument has to be a path to the program.
        const int rc =
            ::posix_spawn(&pid, argv.path(), actions.get(), nullptr, argv.get(), kEnvironment);
        if (rc != 0)
            throw Failure(std::string("posix_spawn ") + argv.path(), rc);
    } else {
        pid = ::fork();
        if (pid < 0)
            throw Failure("fork", errno);
        // The child ends with _exit, not exit, so that it neither flushes the parent's buffered
        // output a second time nor runs its exit handlers. When execve fails, 127 reaches
        // WaitStatus below and the run throws.
        if (pid == 0) {
            ::dup2(write_end.Get(), STDOUT_FILENO);
            ::execve(argv.path(), argv.get(), kEnvironment);
            ::_exit(127);
        }
    }
    // The child has its own copy by now. With this one open, the read below would never return 0
    // and the loop would hang.
    write_end.Reset();
    // Each thread has its own buffer, off the stack and kept between runs. Its contents are
    // overwritten by the next read, as only the byte count matters.
    static thread_local char buffer[65536];
    size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(read_end.Get(), buffer, sizeof(buffer));
        if (n > 0) {
            total += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || errno != EINTR)
            break;
    }
    // Closed before the wait, so that a child still writing gets an error or SIGPIPE instead of
    // blocking on a full pipe while we wait for it.
    read_end.Reset();
    const int status = WaitStatus(pid);
    if (status != 0)
        throw std::runtime_error(std::string(argv.path()) + " ended with status " +
                                 std::to_string(status));
    return total;
}

namespace {

// The child's standard input on in_read (from a pipe whose write end is
// ours) or /dev/null, its standard output and error on out_write when its
// output is wanted.
void PlanStdio(FileActions &actions, const std::string *input, std::string *output,
               UniqueFd &in_read, UniqueFd &in_write, UniqueFd &out_read, UniqueFd &out_write)
{
    // The actions hold only descriptor numbers, so the caller must keep these ends open until
    // posix_spawn has run. Null and empty input differ: null gives /dev/null, an empty string a
    // pipe that Pump closes at once.
    if (input != nullptr) {
        MakePipe(in_read, in_write);
        // Ours only: a write never blocks while the child waits for us to read.
        ::fcntl(in_write.Get(), F_SETFL, O_NONBLOCK);
        ::posix_spawn_file_actions_adddup2(actions.get(), in_read.Get(), STDIN_FILENO);
    } else {
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    // With a null output the child keeps our own standard output and error.
    if (output != nullptr) {
        MakePipe(out_read, out_write);
        ::posix_spawn_file_actions_adddup2(actions.get(), out_write.Get(), STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(actions.get(), out_write.Get(), STDERR_FILENO);
    }
}

// Writes input to in_write and reads out_read into output at once, so that
// neither side waits on a full pipe; each end is closed when it is done.
void Pump(const std::string *input, UniqueFd &in_write, std::string *output, UniqueFd &out_read)
{
    // Offset of the first byte not yet sent, as one write may take only part of the input: if
    // 65536 of 100000 bytes go through, the next write starts at byte 65536.
    size_t written = 0;
    if (input == nullptr || input->empty())
        in_write.Reset();
    if (output != nullptr)
        output->clear();
    char buffer[16384];
    // An end that is closed, or was never made, is left out of fds, so n is 1 or 2 and poll never
    // waits without a descriptor.
    while (in_write.Valid() || out_read.Valid()) {
        struct pollfd fds[2];
        nfds_t n = 0;
        if (in_write.Valid())
            fds[n++] = {in_write.Get(), POLLOUT, 0};
        if (out_read.Valid())
            fds[n++] = {out_read.Get(), POLLIN, 0};
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw Failure("poll", errno);
        }
        for (nfds_t i = 0; i < n; ++i) {
            // poll also reports hang-ups and errors that were not asked for; the write or read
            // below then finds out which it is.
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == in_write.Get()) {
                const ssize_t w =
                    ::write(in_write.Get(), input->data() + written, input->size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                // EINTR and EAGAIN leave the end open for another round of poll; another error
                // gives up the rest of the input. Closing after the last byte is what tells the
                // child that its input has ended.
                if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == input->size())
                    in_write.Reset();
            } else {
                const ssize_t r = ::read(out_read.Get(), buffer, sizeof(buffer));
                if (r > 0)
                    output->append(buffer, static_cast<size_t>(r));
                else if (r == 0 || errno != EINTR)
                    out_read.Reset();
            }
        }
    }
}

} // namespace

int Run(const Argv &argv, const std::string *input, std::string *output)
{
    UniqueFd in_read, in_write, out_read, out_write;
    FileActions actions;
    PlanStdio(actions, input, output, in_read, in_write, out_read, out_write);
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, argv.path(), actions.get(), nullptr, argv.get(), kEnvironment);
    if (rc != 0)
        throw Failure(std::string("posix_spawn ") + argv.path(), rc);
    // The child has its own copies. Our out_write, left open, would keep Pump waiting for an end
    // of file that cannot come.
    in_read.Reset();
    out_write.Reset();
    Pump(input, in_write, output, out_read);
    return WaitStatus(pid);
}

// Collects the output only to put the child's own message into the exception; on success it is
// dropped.
void MustRun(const Argv &argv, const std::string *input)
{
    std::string output;
    const int status = Run(argv, input, &output);
    if (status != 0)
        throw std::runtime_error(std::string(argv.path()) + " ended with status " +
                                 std::to_string(status) + ": " + output);
}

void Place(pid_t pid, const cpu_set_t &cpus)
{
    if (pid == 0) {
        if (::sched_setaffinity(0, sizeof(cpus), &cpus) != 0)
            throw Failure("sched_setaffinity", errno);
        return;
    }
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(tasks.c_str()), ::closedir);
    if (!dir)
        throw std::runtime_error("cannot list " + tasks);
    while (const dirent *entry = ::readdir(dir.get())) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        // atoi gives 0 for "." and "..", which skips them. ESRCH means that the thread ended after
        // it was listed, which is no failure.
        if (tid > 0 && ::sched_setaffinity(tid, sizeof(cpus), &cpus) != 0 && errno != ESRCH)
            throw std::runtime_error("sched_setaffinity failed for thread " + std::to_string(tid));
    }
}

CpuSets::CpuSets()
{
    CPU_ZERO(&all);
    CPU_ZERO(&one);
    if (::sched_getaffinity(0, sizeof(all), &all) != 0)
        throw Failure("sched_getaffinity", errno);
    // Searching from the top makes the first hit the highest allowed CPU: with 0, 1 and 3 allowed,
    // one holds just 3.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
}

double Median(std::vector<double> samples) { return Percentile(std::move(samples), 0.5); }

double Percentile(std::vector<double> samples, double fraction)
{
    // Also keeps the indexing below off an empty vector.
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    // The median of an even count is the mean of the middle two: 1, 2, 3, 10 gives 2.5.
    if (fraction == 0.5 && samples.size() % 2 == 0)
        return (samples[samples.size() / 2 - 1] + samples[samples.size() / 2]) / 2;
    // Nearest rank: the smallest sample with at least that fraction at or below it.
    const double rank = std::ceil(fraction * static_cast<double>(samples.size()));
    // Ten samples at 0.95 give rank ceil(9.5) = 10 and index 9, the largest. A fraction of 0 gives
    // index 0, and the min below holds a fraction above 1 to the last sample.
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return samples[std::min(index, samples.size() - 1)];
}

long ProcStatusKb(pid_t pid, const char *field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The colon makes the whole name match, so that "VmR" does not find the VmRSS line.
    const std::string prefix = std::string(field) + ":";
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    // Reached as well when the process is gone, since a file that did not open yields no lines.
    return -1;
}

std::string Fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

std::string Duration(double seconds)
{
    const auto scaled = [](double value, const char *unit) {
        // Keeps about three significant figures: 1.52, 41.0, 310. The choice is made before
        // rounding, so 9.999 prints as 10.00.
        const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : 2;
        return Fixed(value, decimals) + " " + unit;
    };
    if (seconds >= 1)
        return scaled(seconds, "s");
    if (seconds >= 1e-3)
        return scaled(seconds * 1e3, "ms");
    return scaled(seconds * 1e6, "µs");
}

std::string MiB(double kib) { return Fixed(kib / 1024, 1) + " MiB"; }

void Row(const std::string &name, const std::string &ours, const std::string &anchor,
         const std::string &ratio, const std::string &goal, bool pass)
{
    // std::endl flushes each row, so that it stands ahead of what a later child writes to the same
    // output.
    std::cout << "ROW\t" << name << '\t' << ours << '\t' << anchor << '\t' << ratio << '\t' << goal
              << '\t' << (pass ? "pass" : "FAIL") << std::endl;
}

void Row(const std::string &name, const std::string &ours, const std::string &anchor, double ratio,
         const Goal &goal)
{
    if (goal.kind == Goal::kNone) {
        InfoRow(name, ours, anchor, Fixed(ratio, 2) + "×");
        return;
    }
    // The limit itself passes. The unrounded ratio is compared, so against at most 1.10 a ratio of
    // 1.101 fails although it prints as 1.10×.
    const bool pass = goal.kind == Goal::kAtMost ? ratio <= goal.limit : ratio >= goal.limit;
    Row(name, ours, anchor, Fixed(ratio, 2) + "×", goal.text, pass);
}

void InfoRow(const std::string &name, const std::string &ours, const std::string &anchor,
             const std::string &ratio)
{
    std::cout << "ROW\t" << name << '\t' << ours << '\t' << anchor << '\t' << ratio << "\t—\tinfo"
              << std::endl;
}

} // namespace bench
