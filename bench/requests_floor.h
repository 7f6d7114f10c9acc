// The module's requests in this process, the bare runs of the children they
// must make (their floors), and a request measured against its floor.
#ifndef BENCH_REQUESTS_FLOOR_H
#define BENCH_REQUESTS_FLOOR_H

#include "bench_support.h"
#include "requests_phase.h"

#include <tavo/webapi_host.h>

#include <string>
#include <vector>

namespace requests {

// The status request and the factory settings' update of br-lan, through a
// host of this process with the build's modules loaded.
class Requests {
public:
    Requests();
    // An update of the adapter with every switch on but the one numbered off
    // (0 PPTP, 1 IPsec, 2 L2TP).
    void UpdateAllBut(int off);
    // Each throws unless the module answers with success (and support).
    void Status();
    void Update();
    // Throws unless the module answers with counters of some interface.
    void Counters();

private:
    TAVO::ModuleHost host_;
    TAVO::Request status_;
    TAVO::Request update_;
    TAVO::Request counters_;
};

// One bare run of the status request's dump: posix_spawn, read, wait; the
// same by fork and exec; a CGI's shell pipeline that greps the dump.
void Floor();
void ForkFloor();
void Pipeline();

inline const bench::Goal kFloorGoal{bench::Goal::kAtMost, 1.10, "≤ 1.10×"};
inline const bench::Goal kNoGoal{bench::Goal::kNone, 0, ""};

// This process, and so every child it starts, on the one CPU of cpus while
// it lives; on all of them again after.
class OnOneCpu {
public:
    explicit OnOneCpu(const bench::CpuSets &cpus);
    ~OnOneCpu();
    OnOneCpu(const OnOneCpu &) = delete;
    OnOneCpu &operator=(const OnOneCpu &) = delete;

private:
    const bench::CpuSets &cpus_;
};

// A request against its floor twice: all on one CPU, where the goal is held,
// and across CPUs, shown beside it with the phase's other cases. Across CPUs
// the times of the same dump fall into two heaps, up to a third apart at
// 100,000 rules, with where the scheduler put it and its reader; a median of
// either side then moves with how many of its repetitions drew the slow
// heap. On one CPU they form one heap, and what is left of the ratio is the
// request's own work.
struct AgainstFloorCase {
    std::string phase;
    std::string title;
    Op request;
    Op floor;
    bench::Goal goal;
};

void AgainstFloor(Recorder &recorder, const AgainstFloorCase &c, const bench::CpuSets &cpus,
                  const std::vector<Case> &others = {});
// The status request against one bare run of its dump.
void AgainstFloor(Recorder &recorder, const std::string &phase, const std::string &title,
                  const Op &status, const bench::CpuSets &cpus,
                  const std::vector<Case> &others = {});

} // namespace requests

#endif // BENCH_REQUESTS_FLOOR_H
