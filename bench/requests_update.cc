// The phases of the settings update: at 1 and 64 interfaces, against the
// per-rule peer script, and against its own floor.
#include "bench_floor.h"
#include "files.h"
#include "requests_device.h"
#include "requests_phases.h"
#include "requests_settings.h"

#include <string>

namespace requests {
namespace {

using bench::Goal;

const Goal kUpdateFloorGoal{Goal::kAtMost, 1.5, "≤ 1.5×"};
const std::string kUpdateFloor =
    "Update vs its floor (iptables-save -t nat, both families' save and restore of its rules, the "
    "settings file written, synced, renamed)";

} // namespace

// All on one CPU, as the other goal rows: across CPUs, where the script's
// children land moved the 64-interface side alone from 13 to 27 ms between
// two runs of the same tree.
void UpdatePhase(Recorder &recorder, Requests &requests, const bench::CpuSets &cpus)
{
    const OnOneCpu pinned(cpus);
    const Op update = [&requests] { requests.Update(); };
    update(); // the rule set in force is the script's from here on
    const int ours = IterationsFor(TimeOnce(update), 0.1);
    TheDevice().BindPeer();
    double peer_once = 0;
    try {
        update();
        peer_once = TimeOnce(update);
    } catch (...) {
        TheDevice().UnbindPeer();
        throw;
    }
    TheDevice().UnbindPeer();
    const int peer = IterationsFor(peer_once, 0.1);
    RunPhase(recorder, "update", Repetitions(11),
             {{"ours_1", update, ours, {0, 0}, SetupUpdate, TeardownUpdate, update},
              {"ours_64", update, ours, {1, 0}, SetupUpdate, TeardownUpdate, update},
              {"peer_1", update, peer, {0, 1}, SetupUpdate, TeardownUpdate},
              {"peer_64", update, 1, {1, 1}, SetupUpdate, TeardownUpdate}});
    Compare(
        recorder,
        "Update with the real firewall script, 64 vs 1 interfaces with settings, all on one CPU",
        "update/ours_64", "update/ours_1", {Goal::kAtMost, 2.0, "≤ 2×"});
    Compare(
        recorder,
        "Update at 64 interfaces vs per-rule iptables peer script, times faster, all on one CPU",
        "update/ours_64", "update/peer_64", {Goal::kAtLeast, 10, "≥ 10× faster"}, true);
    Compare(recorder,
            "Update at 1 interface vs per-rule iptables peer script, times faster, all on one CPU",
            "update/ours_1", "update/peer_1", kNoGoal, true);
}

// The update against its floor at the appliance's own interfaces and at 64
// with settings, turning no switch off; and updates that each turn one
// switch off (and the one that was off on again), against the floor and one
// conntrack deletion.
void UpdateFloorPhase(Recorder &recorder, Requests &requests, const bench::CpuSets &cpus)
{
    bench::UpdateFloor floor(kScript, Settings().run_dir + "/floor", kConfDir);
    const Op update = [&requests] { requests.Update(); };
    const Op bare = [&floor] { floor.Run(); };
    requests.Update();
    floor.Capture();
    AgainstFloor(recorder,
                 {"floor_1", kUpdateFloor + ", 1 interface, no switch going off", update, bare,
                  kUpdateFloorGoal},
                 cpus);
    {
        const WithInterfaces added;
        requests.Update();
        floor.Capture();
        AgainstFloor(recorder,
                     {"floor_64",
                      kUpdateFloor + ", 64 interfaces with settings, no switch going off", update,
                      bare, kUpdateFloorGoal},
                     cpus);
    }
    // The capture takes the step from switch 0 off to switch 1 off.
    requests.UpdateAllBut(0);
    testsupport::WriteFile(std::string(kConfDir) + "/" + kAdapter + ".conf",
                           std::string("[SETTINGS]\n") + kSwitchKeys[0] + "=yes\n" +
                               kSwitchKeys[1] + "=no\n" + kSwitchKeys[2] + "=yes\n");
    floor.Capture();
    int off = 1;
    const Op switch_off = [&requests, &off] {
        off = (off + 1) % 3;
        requests.UpdateAllBut(off);
    };
    const Op bare_off = [&floor] {
        floor.Run();
        floor.Delete();
    };
    AgainstFloor(recorder,
                 {"floor_off", kUpdateFloor + " and one conntrack -D, a switch going off",
                  switch_off, bare_off, kUpdateFloorGoal},
                 cpus);
    requests.Update();
}

} // namespace requests
