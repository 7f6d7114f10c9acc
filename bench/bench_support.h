// What the benchmark programs share: starting the child processes that the
// anchors are made of, statistics, and the result rows that bench/run.sh
// turns into one table.
#ifndef BENCH_BENCH_SUPPORT_H
#define BENCH_BENCH_SUPPORT_H

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d);

// An argument vector built once, so that what a timed loop pays for is the
// child, not the making of its arguments.
class Argv {
public:
    explicit Argv(std::vector<std::string> args);
    Argv(const Argv &other) : Argv(other.args_) {}
    Argv &operator=(const Argv &) = delete;
    char *const *get() const { return pointers_.data(); }
    const char *path() const { return args_.front().c_str(); }

private:
    std::vector<std::string> args_;
    std::vector<char *> pointers_;
};

// The environment the core library gives its children, so that a floor and
// a request run the same child in the same conditions.
char *const *ChildEnvironment();

enum class Start {
    kSpawn, // posix_spawn: the child shares the parent's memory until it execs
    kFork,  // fork + exec: the kernel copies the parent's page tables first
};

// Runs argv with its standard output on a pipe, reads the pipe to its end
// with plain read(2) calls and reaps the child. Returns the bytes read;
// throws when the child cannot be started or does not exit 0.
size_t RunReading(const Argv &argv, Start how);

// Runs argv with input (when not null) on its standard input, standard
// output and error collected into output (when not null) and waits for it.
// Returns the wait status coded as the shell does (exit status, 128+signal).
int Run(const Argv &argv, const std::string *input = nullptr, std::string *output = nullptr);
// Run, throwing when the status is not 0.
void MustRun(const Argv &argv, const std::string *input = nullptr);

// Every thread of process pid (0: the calling thread alone) allowed onto
// cpus. A thread that a pinned thread starts inherits the pin, and so does a
// child, so a thread that exits or starts meanwhile cannot escape it.
void Place(pid_t pid, const cpu_set_t &cpus);

// The CPUs this process may use, and the last of them on its own: where the
// rounds "all on one CPU" run, as on a single-core appliance.
struct CpuSets {
    cpu_set_t all;
    cpu_set_t one;

    CpuSets();
};

// Statistics of samples (copied: they are sorted).
double Median(std::vector<double> samples);
double Percentile(std::vector<double> samples, double fraction);

// A field of /proc/PID/status in kB (VmRSS, VmHWM), -1 when absent.
long ProcStatusKb(pid_t pid, const char *field);

// Text of figures.
std::string Duration(double seconds); // "1.52 ms", "310 ms", "41.0 µs"
std::string MiB(double kib);          // "7.9 MiB"
std::string Fixed(double value, int decimals);

// The goal of one row: the ratio it names must stay at most or at least limit.
struct Goal {
    enum Kind { kAtMost, kAtLeast, kNone } kind;
    double limit;
    std::string text; // how the table states it, e.g. "≤ 1.10×"
};

// One row of the table, on standard output as
//   ROW <tab> case <tab> ours <tab> anchor <tab> ratio <tab> goal <tab> verdict
// verdict is "pass", "FAIL" or "info" (a figure without a goal).
void Row(const std::string &name, const std::string &ours, const std::string &anchor, double ratio,
         const Goal &goal);
// A row whose ratio is no division of two figures (e.g. a growth in MiB).
void Row(const std::string &name, const std::string &ours, const std::string &anchor,
         const std::string &ratio, const std::string &goal, bool pass);
void InfoRow(const std::string &name, const std::string &ours, const std::string &anchor = "—",
             const std::string &ratio = "—");

} // namespace bench

#endif // BENCH_BENCH_SUPPORT_H
