// The phases of the status request: against its floor, from a large
// process, and at NAT tables of many sizes.
#include "bench_http.h"
#include "requests_device.h"
#include "requests_phases.h"
#include "requests_settings.h"

#include <cstdlib>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

namespace requests {
namespace {

using bench::Argv;
using bench::Goal;

constexpr long kTableSizes[] = {10, 1000, 10000, 100000};

// Peak resident memory (kB, VmHWM) of a fresh service after a few status
// requests. Only the service's own: GNU time's figure for a whole
// `tavo-webapi call` would count the dump it reaped, whose memory grows
// with the table whoever reads it.
double ServicePeakRss()
{
    bench::Endpoint endpoint;
    endpoint.port = 18081;
    const std::string envelope = bench::Envelope(kStatusApi, "get");
    bench::Service service(Settings().webapi, Settings().modules, Settings().run_dir, endpoint,
                           envelope);
    bench::HttpClient client(endpoint, false, envelope);
    for (int i = 0; i < 5; ++i)
        client.Post();
    return static_cast<double>(bench::ProcStatusKb(service.pid(), "VmHWM"));
}

// Peak resident memory (kB) of the dump itself, as GNU time reports it.
double DumpPeakRss()
{
    const Argv argv({"/usr/bin/time", "-f", "%M", kDump, "-t", "nat"});
    std::string output;
    if (bench::Run(argv, nullptr, &output) != 0)
        throw std::runtime_error("iptables-save under GNU time failed: " + output.substr(0, 200));
    const size_t last = output.find_last_not_of("\n");
    const size_t line = output.rfind('\n', last);
    return std::strtod(output.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr);
}

std::string Thousands(long n)
{
    std::string text = std::to_string(n);
    for (int at = static_cast<int>(text.size()) - 3; at > 0; at -= 3)
        text.insert(static_cast<size_t>(at), ",");
    return text;
}

} // namespace

void StatusPhase(Recorder &recorder, Requests &requests, const bench::CpuSets &cpus)
{
    requests.Status(); // warm: the module, the dump's libraries in the page cache
    const Op status = [&requests] { requests.Status(); };
    AgainstFloor(recorder, "status",
                 "Status request vs floor (posix_spawn, read, wait of iptables-save -t nat)",
                 status, cpus, {{"pipeline", Pipeline, 0}, {"fork_floor", ForkFloor, 0}});
    // Across CPUs, where the pipeline's two children can run at once.
    Compare(
        recorder,
        "Status request vs CGI pipeline (sh -c \"iptables-save -t nat | grep -q\"), times faster, across CPUs",
        "status/request", "status/pipeline", {Goal::kAtLeast, 1.6, "≥ 1.6× faster"}, true);
    Compare(recorder, "fork+exec floor vs posix_spawn floor, small process, across CPUs",
            "status/fork_floor", "status/floor", kNoGoal);
}

// All on one CPU, as the goal rows against the floor: across CPUs the
// kernel's share alone moved between 1.01 and 1.36 from run to run, and the
// request's ratio with it; on one CPU it stayed within 0.93-1.00.
void SizePhase(Recorder &recorder, Requests &requests, const bench::CpuSets &cpus)
{
    const OnOneCpu pinned(cpus);
    const int n = IterationsFor(TimeOnce(Floor), 0.05);
    const Op status = [&requests] { requests.Status(); };
    // Touching the ballast leaves the kernel busy for a while (its page
    // faults and their accounting): a few untimed requests first, on both
    // sides alike. The fork contrast runs in a phase of its own, so that the
    // page tables it copies and frees do not weigh on the requests timed
    // after it.
    const Op settle = [&requests] {
        for (int i = 0; i < 5; ++i)
            requests.Status();
    };
    RunPhase(recorder, "size", Repetitions(21),
             {{"small_request", status, n, {0}, SetupBallast, TeardownBallast, settle},
              {"big_request", status, n, {1}, SetupBallast, TeardownBallast, settle},
              {"small_floor", Floor, n, {0}, SetupBallast, TeardownBallast, settle},
              {"big_floor", Floor, n, {1}, SetupBallast, TeardownBallast, settle}});
    Compare(recorder,
            "Status request from a process with 1 GiB touched vs a small one, all on one CPU",
            "size/big_request", "size/small_request", {Goal::kAtMost, 1.2, "≤ 1.2×"});
    Compare(
        recorder,
        "posix_spawn floor from a process with 1 GiB touched vs a small one (the kernel's share), all on one CPU",
        "size/big_floor", "size/small_floor", kNoGoal);
    RunPhase(recorder, "fork", Repetitions(5),
             {{"small_fork_floor", ForkFloor, n, {0}, SetupBallast, TeardownBallast},
              {"big_fork_floor", ForkFloor, n, {1}, SetupBallast, TeardownBallast},
              {"big_request", status, n, {1}, SetupBallast, TeardownBallast, settle}});
    Compare(
        recorder,
        "fork+exec floor from a process with 1 GiB touched vs a small one (contrast), all on one CPU",
        "fork/big_fork_floor", "fork/small_fork_floor", kNoGoal);
    Compare(recorder,
            "fork+exec floor vs status request, both from 1 GiB (contrast), all on one CPU",
            "fork/big_fork_floor", "fork/big_request", kNoGoal);
}

void TablePhase(Recorder &recorder, Requests &requests, const bench::CpuSets &cpus)
{
    const Op status = [&requests] { requests.Status(); };
    std::map<long, double> peak, dump_peak;
    for (const long size : kTableSizes) {
        LoadDnatRules(size);
        AgainstFloor(recorder, "table_" + std::to_string(size),
                     "Status request vs floor, " + Thousands(size) + " DNAT rules", status, cpus);
        if (size == kTableSizes[0] || size == kTableSizes[std::size(kTableSizes) - 1]) {
            peak[size] = ServicePeakRss();
            dump_peak[size] = DumpPeakRss();
        }
    }
    LoadDnatRules(0);
    const double small = peak.begin()->second;
    const double large = peak.rbegin()->second;
    const double growth = large - small;
    const std::string sizes =
        Thousands(peak.rbegin()->first) + " vs " + Thousands(peak.begin()->first) + " DNAT rules";
    bench::Row("Service peak RSS (VmHWM) after status requests, " + sizes, bench::MiB(large),
               bench::MiB(small), (growth >= 0 ? "+" : "") + bench::MiB(growth), "< 1 MiB growth",
               growth < 1024);
    const double dump_growth = dump_peak.rbegin()->second - dump_peak.begin()->second;
    bench::InfoRow("Peak RSS of the dump child itself (iptables-save -t nat), " + sizes,
                   bench::MiB(dump_peak.rbegin()->second), bench::MiB(dump_peak.begin()->second),
                   "+" + bench::MiB(dump_growth));
}

} // namespace requests
