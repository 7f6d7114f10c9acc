// The floor of a settings update: the children and the file work that no
// update can do without, run bare from this process. They are the
// capability check's dump (iptables-save -t nat); reading the rules in force
// and applying the new ones (iptables-save and iptables-restore --noflush of
// exactly the rules the firewall script applies, and the same for
// ip6tables); and the settings file written, synced, renamed into place and
// its folder synced, which is what makes a replacement durable. For an
// update that turns a switch off, also one `conntrack -D` of a mark: the
// kernel walking its connection table, the price of cutting tunnels.
#ifndef BENCH_BENCH_FLOOR_H
#define BENCH_BENCH_FLOOR_H

#include "bench_support.h"

#include <memory>
#include <string>

namespace bench {

class UpdateFloor {
public:
    // script: the firewall script; work_dir: a folder of this bench's own
    // for the recording tools; conf_dir: the settings files' folder, where
    // the floor writes a file of its own (removed with the floor).
    UpdateFloor(std::string script, std::string work_dir, std::string conf_dir);
    ~UpdateFloor();
    UpdateFloor(const UpdateFloor &) = delete;
    UpdateFloor &operator=(const UpdateFloor &) = delete;

    // Runs the script's restart once with its restores and conntrack
    // recorded, and keeps the rule sets it applied and the first mark whose
    // connections it deleted (none when no switch went off). The device's
    // rules are then what an update would leave.
    void Capture();

    // The floor, with the rule sets last captured.
    void Run() const;
    // One deletion of the connections of the mark last captured; throws
    // when the capture deleted none.
    void Delete() const;

private:
    void WriteSettings() const;
    void CommitSettings() const;

    std::string script_;
    std::string work_dir_;
    std::string settings_;
    std::string new_settings_;
    std::string conf_dir_;
    std::string rules_;
    std::string rules6_;
    std::string mark_;
    std::unique_ptr<Argv> deletion_;
};

} // namespace bench

#endif // BENCH_BENCH_FLOOR_H
