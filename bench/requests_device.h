// What bench_requests changes on the device for a case and puts back after
// it: the NAT table's size, 63 more interfaces with settings, the per-rule
// peer script in the real one's place, and a large resident ballast.
#ifndef BENCH_REQUESTS_DEVICE_H
#define BENCH_REQUESTS_DEVICE_H

#include <benchmark/benchmark.h>

#include <cstddef>
#include <functional>

namespace requests {

constexpr std::size_t kBallastBytes = std::size_t{1} << 30;
constexpr int kExtraInterfaces = 63; // beside br-lan, the one with factory settings

// The NAT table's PREROUTING holds exactly count DNAT rules, loaded by one
// iptables-restore; 0 puts back the appliance's own port forward.
void LoadDnatRules(long count);

// What the bench changes on the device for one repetition, undone after it.
struct Device {
    void *ballast = nullptr;
    bool interfaces = false;
    bool peer = false;

    // Memory of the process made resident, in small pages as a heap of many
    // small objects would be, so that a fork has that many entries to copy.
    void MapBallast();
    void UnmapBallast();
    // 63 tap interfaces beside the device's own, each with a settings file,
    // half of them with every switch on.
    void AddInterfaces();
    void RemoveInterfaces();
    // The per-rule script takes the real one's place, as the module runs it.
    void BindPeer();
    void UnbindPeer();
};

Device &TheDevice();

// Setup and teardown of one repetition, chosen by the benchmark's arguments.
// Google Benchmark calls them outside any case, where a failure can only end
// the run: Guard runs step, and ends the run when it throws.
void Guard(const std::function<void()> &step);
// range(0): with the ballast.
void SetupBallast(const benchmark::State &state);
void TeardownBallast(const benchmark::State &state);
// range(0): with the 63 interfaces; range(1): with the peer script.
void SetupUpdate(const benchmark::State &state);
void TeardownUpdate(const benchmark::State &state);

// The 63 extra interfaces for as long as it lives.
class WithInterfaces {
public:
    WithInterfaces() { TheDevice().AddInterfaces(); }
    ~WithInterfaces()
    {
        Guard([] { TheDevice().RemoveInterfaces(); });
    }
    WithInterfaces(const WithInterfaces &) = delete;
    WithInterfaces &operator=(const WithInterfaces &) = delete;
};

} // namespace requests

#endif // BENCH_REQUESTS_DEVICE_H
