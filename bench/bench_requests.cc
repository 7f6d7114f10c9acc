// In-process cost of the module's requests, each against the child processes
// it has to run: the status request against one bare run of the NAT dump, at
// several table sizes and from a small and a large process; the settings
// update with the real firewall script at 1 and 64 interfaces, against a
// script that adds one rule per iptables call, and against its own floor
// (bench_floor.h), with and without a switch going off; the counters
// request against its one child run bare.
//
// Every pair is measured in one run of Google Benchmark with its repetitions
// randomly interleaved, and their medians are compared: the ratios are what
// counts, the times only show the scale. The requests against their floors
// run twice, all on one CPU (the goal rows) and across CPUs; the cases of a
// large process run on one CPU only. Runs as root inside the emulated
// appliance (bench/run.sh starts it there); it changes the device's NAT
// table, interfaces and settings files, and puts them back.
//
// Usage: bench_requests --modules DIR --webapi PROGRAM --peer-script PATH --run-dir DIR
//                       [--lock-dir DIR] [--scale F] [--phases LIST] [--benchmark_...]
// Prints the result rows (see bench_support.h) on standard output and
// Google Benchmark's own report on standard error.
#include "requests_phases.h"
#include "requests_settings.h"

#include <benchmark/benchmark.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace requests;

// The phases in the order they run.
const struct {
    const char *name;
    void (*run)(Recorder &, Requests &, const bench::CpuSets &);
} kPhases[] = {
    {"status", StatusPhase},     {"size", SizePhase},   {"update", UpdatePhase},
    {"floor", UpdateFloorPhase}, {"table", TablePhase}, {"counters", CountersPhase},
};

} // namespace

int main(int argc, char **argv)
{
    // Repetitions of the cases of a phase run in random order among each
    // other, so that a slow spell of the machine falls on both sides.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::vector<char *> args = {argv[0], interleave.data()};
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (!ParseArgs(count, args.data()))
        return 2;
    try {
        Recorder recorder;
        Requests requests;
        const bench::CpuSets cpus;
        for (const auto &phase : kPhases) {
            if (Settings().phases.count(phase.name))
                phase.run(recorder, requests, cpus);
        }
    } catch (const std::exception &e) {
        std::cerr << "bench_requests: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
