// The phases of bench_requests, each a set of cases run together and the
// rows that compare them (--phases names them).
#ifndef BENCH_REQUESTS_PHASES_H
#define BENCH_REQUESTS_PHASES_H

#include "bench_support.h"
#include "requests_floor.h"
#include "requests_phase.h"

namespace requests {

// "status": the status request against its floor, a CGI pipeline and fork.
void StatusPhase(Recorder &recorder, Requests &requests, const bench::CpuSets &cpus);
// "size": the status request and its floor from a process with 1 GiB touched.
void SizePhase(Recorder &recorder, Requests &requests, const bench::CpuSets &cpus);
// "table": the status request against its floor at 10 to 100,000 DNAT rules,
// and the service's memory at the smallest and the largest.
void TablePhase(Recorder &recorder, Requests &requests, const bench::CpuSets &cpus);
// "update": the update at 1 and 64 interfaces, and against the peer script.
void UpdatePhase(Recorder &recorder, Requests &requests, const bench::CpuSets &cpus);
// "floor": the update against its own floor (bench_floor.h).
void UpdateFloorPhase(Recorder &recorder, Requests &requests, const bench::CpuSets &cpus);
// "counters": the counters request against its one child run bare.
void CountersPhase(Recorder &recorder, Requests &requests, const bench::CpuSets &cpus);

} // namespace requests

#endif // BENCH_REQUESTS_PHASES_H
