// The counters request against its one child, the firewall program's
// status --counters (through the script's exec) run bare, over the rules of
// the appliance's own interfaces.
#include "requests_phases.h"
#include "requests_settings.h"

namespace requests {

void CountersPhase(Recorder &recorder, Requests &requests, const bench::CpuSets &cpus)
{
    requests.Update(); // rules in force to count
    static const bench::Argv argv({kScript, "status", "--counters"});
    const Op counters = [&requests] { requests.Counters(); };
    const Op bare = [] { bench::RunReading(argv, bench::Start::kSpawn); };
    AgainstFloor(recorder,
                 {"counters",
                  "Counters request vs its floor (the firewall program's status "
                  "--counters, posix_spawn, read, wait)",
                  counters,
                  bare,
                  {bench::Goal::kAtMost, 1.2, "≤ 1.2×"}},
                 cpus);
}

} // namespace requests
