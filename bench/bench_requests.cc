// In-process cost of the module's requests, each against the child processes
// it has to run: the status request against one bare run of the NAT dump, at
// several table sizes and from a small and a large process; the settings
// update with the real firewall script at 1 and 64 interfaces, against a
// script that adds one rule per iptables call, and against its own floor
// (bench_floor.h), with and without a switch going off.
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
#include "bench_floor.h"
#include "bench_http.h"
#include "bench_support.h"

#include <tavo/webapi_host.h>

#include <benchmark/benchmark.h>
#include <json/value.h>

#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace {

using bench::Argv;
using bench::Goal;

constexpr char kStatusApi[] = "TAVO.Core.Security.VPNPassthrough.Status";
constexpr char kSettingsApi[] = "TAVO.Core.Security.VPNPassthrough";
constexpr char kScript[] = "/etc/fw_security/sysconf/iptables_security.sh";
constexpr char kConfDir[] = "/etc/fw_security";
constexpr char kDump[] = "/sbin/iptables-save";
constexpr char kPipeline[] = "iptables-save -t nat | grep -q -- '-j DNAT'";
constexpr char kAdapter[] = "br-lan";
constexpr size_t kBallastBytes = size_t{1} << 30;
constexpr int kExtraInterfaces = 63; // beside br-lan, the one with factory settings
constexpr long kTableSizes[] = {10, 1000, 10000, 100000};
constexpr const char *kSwitchKeys[] = {"pptp_passthrough_enable", "ipsec_passthrough_enable",
                                       "l2tp_passthrough_enable"};

struct Config {
    std::string modules;
    std::string webapi;
    std::string peer_script;
    std::string lock_dir = "/run/tavo-webapi";
    std::string run_dir;
    double scale = 1.0;
    std::set<std::string> phases = {"status", "size", "update", "floor", "table"};
};

Config &Settings()
{
    static Config config;
    return config;
}

int Repetitions(int base)
{
    return std::max(3, static_cast<int>(std::lround(base * Settings().scale)));
}

// Iterations of one repetition: about target seconds of an operation that
// takes op seconds, at least one.
int IterationsFor(double op, double target)
{
    return static_cast<int>(std::clamp(std::lround(target / std::max(op, 1e-6)), 1L, 200L));
}

// Short repetitions, and many: the cases of a phase then take turns every
// few milliseconds, so that the slow spells of a shared machine fall on the
// two sides of a ratio alike (with repetitions of 50 ms the ratio of the
// same build moved between 0.84 and 1.19 from run to run). About budget
// seconds of each case.
constexpr double kShortRepetition = 0.007;
int ShortRepetitions(double repetition_seconds, double budget = 1.0)
{
    return Repetitions(
        static_cast<int>(std::clamp(std::lround(budget / repetition_seconds), 21L, 201L)));
}

double TimeOnce(const std::function<void()> &op)
{
    const auto start = bench::Clock::now();
    op();
    return bench::Seconds(bench::Clock::now() - start);
}

// ---- the device ----

void WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::trunc);
    out << content;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

// The NAT table's PREROUTING holds exactly count DNAT rules, loaded by one
// iptables-restore; 0 puts back the appliance's own port forward.
void LoadDnatRules(long count)
{
    std::string rules = "*nat\n-F PREROUTING\n";
    if (count == 0)
        rules +=
            "-A PREROUTING -i wan -p tcp -m tcp --dport 8080 -j DNAT --to-destination 192.0.2.10:80\n";
    for (long i = 0; i < count; ++i) {
        rules += "-A PREROUTING -i wan -p tcp -m tcp --dport " + std::to_string(1024 + i % 64000) +
                 " -j DNAT --to-destination 192.0.2." + std::to_string(10 + i / 64000) + ":80\n";
    }
    rules += "COMMIT\n";
    bench::MustRun(Argv({"/sbin/iptables-restore", "-w", "--noflush"}), &rules);
}

std::string ExtraName(int i) { return "tap" + std::to_string(i); }

// What the bench changes on the device for one repetition, undone after it.
struct Device {
    void *ballast = nullptr;
    bool interfaces = false;
    bool peer = false;

    // Memory of the process made resident, in small pages as a heap of many
    // small objects would be, so that a fork has that many entries to copy.
    void MapBallast()
    {
        void *p = ::mmap(nullptr, kBallastBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::runtime_error("cannot map the ballast");
        ::madvise(p, kBallastBytes, MADV_NOHUGEPAGE);
        std::memset(p, 0x5a, kBallastBytes);
        ballast = p;
    }
    void UnmapBallast()
    {
        if (ballast != nullptr)
            ::munmap(ballast, kBallastBytes);
        ballast = nullptr;
    }

    // 63 tap interfaces beside the device's own, each with a settings file,
    // half of them with every switch on.
    void AddInterfaces()
    {
        std::string batch;
        for (int i = 1; i <= kExtraInterfaces; ++i) {
            batch += "tuntap add dev " + ExtraName(i) + " mode tap\n";
            const char *value = i % 2 ? "yes" : "no";
            WriteFile(std::string(kConfDir) + "/" + ExtraName(i) + ".conf",
                      std::string("[SETTINGS]\npptp_passthrough_enable=") + value +
                          "\nipsec_passthrough_enable=" + value +
                          "\nl2tp_passthrough_enable=" + value + "\n");
        }
        bench::MustRun(Argv({"/sbin/ip", "-batch", "-"}), &batch);
        interfaces = true;
    }
    void RemoveInterfaces()
    {
        if (!interfaces)
            return;
        std::string batch;
        for (int i = 1; i <= kExtraInterfaces; ++i) {
            batch += "link del " + ExtraName(i) + "\n";
            std::remove((std::string(kConfDir) + "/" + ExtraName(i) + ".conf").c_str());
        }
        bench::MustRun(Argv({"/sbin/ip", "-batch", "-"}), &batch);
        interfaces = false;
        // The rules and connection marks of the removed interfaces go now,
        // not in the first timed update after.
        bench::MustRun(Argv({kScript, "restart"}));
    }

    // The per-rule script takes the real one's place, as the module runs it.
    void BindPeer()
    {
        if (::mount(Settings().peer_script.c_str(), kScript, nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error(std::string("cannot bind the peer script: ") +
                                     std::strerror(errno));
        peer = true;
    }
    void UnbindPeer()
    {
        if (peer && ::umount2(kScript, 0) != 0)
            throw std::runtime_error(std::string("cannot unbind the peer script: ") +
                                     std::strerror(errno));
        peer = false;
    }
};

Device &TheDevice()
{
    static Device device;
    return device;
}

// Setup and teardown of one repetition, chosen by the benchmark's arguments.
// Google Benchmark calls them outside any case, where a failure can only end
// the run.
void Guard(const std::function<void()> &step)
{
    try {
        step();
    } catch (const std::exception &e) {
        std::cerr << "bench_requests: " << e.what() << std::endl;
        std::exit(1);
    }
}

void SetupBallast(const benchmark::State &state)
{
    if (state.range(0) != 0)
        Guard([] { TheDevice().MapBallast(); });
}
void TeardownBallast(const benchmark::State &) { TheDevice().UnmapBallast(); }

void SetupUpdate(const benchmark::State &state)
{
    const bool interfaces = state.range(0) != 0;
    const bool peer = state.range(1) != 0;
    Guard([interfaces, peer] {
        if (interfaces)
            TheDevice().AddInterfaces();
        if (peer)
            TheDevice().BindPeer();
    });
}
void TeardownUpdate(const benchmark::State &)
{
    Guard([] {
        TheDevice().UnbindPeer();
        TheDevice().RemoveInterfaces();
    });
}

// ---- Google Benchmark around the cases ----

// The display reporter, also keeping the median time (seconds) of each case.
class Recorder : public benchmark::ConsoleReporter {
public:
    Recorder() : ConsoleReporter(OO_Tabular)
    {
        SetOutputStream(&std::cerr);
        SetErrorStream(&std::cerr);
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            const std::string &name = run.run_name.function_name;
            if (run.error_occurred)
                errors_[name] = run.error_message;
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[name] = run.GetAdjustedRealTime() / 1e6; // the cases report microseconds
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The median of a case, or nothing when it failed (with why in error).
    bool Median(const std::string &name, double &seconds, std::string &error) const
    {
        const auto failed = errors_.find(name);
        if (failed != errors_.end()) {
            error = failed->second;
            return false;
        }
        const auto found = medians_.find(name);
        if (found == medians_.end()) {
            error = "not run";
            return false;
        }
        seconds = found->second;
        return true;
    }

private:
    std::map<std::string, double> medians_;
    std::map<std::string, std::string> errors_;
};

using Op = std::function<void()>;

struct Case {
    std::string name;
    Op op;
    int iterations;
    std::vector<int64_t> args; // for setup and teardown
    void (*setup)(const benchmark::State &) = nullptr;
    void (*teardown)(const benchmark::State &) = nullptr;
    Op warm_up; // run before the timed loop of each repetition
};

// Runs the cases of one phase, their repetitions interleaved.
void RunPhase(Recorder &recorder, const std::string &phase, int repetitions,
              const std::vector<Case> &cases)
{
    benchmark::ClearRegisteredBenchmarks();
    for (const Case &c : cases) {
        const Op op = c.op;
        const Op warm_up = c.warm_up;
        auto *b = benchmark::RegisterBenchmark((phase + "/" + c.name).c_str(),
                                               [op, warm_up](benchmark::State &state) {
                                                   try {
                                                       if (warm_up)
                                                           warm_up();
                                                       for (auto _ : state)
                                                           op();
                                                   } catch (const std::exception &e) {
                                                       state.SkipWithError(e.what());
                                                   }
                                               });
        b->Iterations(c.iterations)
            ->Repetitions(repetitions)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
        if (!c.args.empty())
            b->Args(c.args);
        if (c.setup != nullptr)
            b->Setup(c.setup);
        if (c.teardown != nullptr)
            b->Teardown(c.teardown);
    }
    std::cerr << "== " << phase << std::endl;
    benchmark::RunSpecifiedBenchmarks(&recorder, "^" + phase + "/");
}

// A row comparing two cases of a phase. faster: the goal is how many times
// the anchor takes our time (anchor / ours); otherwise ours / anchor.
void Compare(const Recorder &recorder, const std::string &title, const std::string &ours,
             const std::string &anchor, const Goal &goal, bool faster = false)
{
    double ours_s = 0, anchor_s = 0;
    std::string error;
    if (!recorder.Median(ours, ours_s, error) || !recorder.Median(anchor, anchor_s, error)) {
        bench::Row(title, "error: " + error, "—", "—", goal.text, false);
        return;
    }
    bench::Row(title, bench::Duration(ours_s), bench::Duration(anchor_s),
               faster ? anchor_s / ours_s : ours_s / anchor_s, goal);
}

// ---- the requests ----

TAVO::Request MakeRequest(const char *api, const char *method, Json::Value params)
{
    TAVO::Request request;
    request.api = api;
    request.method = method;
    request.params = std::move(params);
    return request;
}

class Requests {
public:
    Requests()
    {
        if (host_.LoadDirectory(Settings().modules) < 1)
            throw std::runtime_error("no module loaded from " + Settings().modules);
        host_.SetLockDir(Settings().lock_dir); // as the service does
        status_ = MakeRequest(kStatusApi, "get", Json::Value(Json::objectValue));
        Json::Value params(Json::objectValue);
        params["adapter"] = kAdapter;
        // The factory settings: an update that turns no switch off, so that
        // no run deletes connections and every run does the same work.
        params["pptp_passthrough_enable"] = true;
        params["ipsec_passthrough_enable"] = true;
        params["l2tp_passthrough_enable"] = true;
        update_ = MakeRequest(kSettingsApi, "set", params);
    }

    // An update of the adapter with every switch on but the one numbered off
    // (0 PPTP, 1 IPsec, 2 L2TP).
    void UpdateAllBut(int off)
    {
        TAVO::Request request = update_;
        request.params[kSwitchKeys[off]] = false;
        const TAVO::Answer answer = host_.Call(request);
        if (answer.error_code != 0)
            throw std::runtime_error("update answered " + TAVO::EncodeAnswer(answer));
    }

    void Status()
    {
        const TAVO::Answer answer = host_.Call(status_);
        if (answer.error_code != 0 || !answer.data["support_vpn_passthrough"].asBool())
            throw std::runtime_error("status request answered " + TAVO::EncodeAnswer(answer));
    }
    void Update()
    {
        const TAVO::Answer answer = host_.Call(update_);
        if (answer.error_code != 0)
            throw std::runtime_error("update answered " + TAVO::EncodeAnswer(answer));
    }

private:
    TAVO::ModuleHost host_;
    TAVO::Request status_;
    TAVO::Request update_;
};

const Argv &DumpArgv()
{
    static const Argv argv({kDump, "-t", "nat"});
    return argv;
}

void Floor() { bench::RunReading(DumpArgv(), bench::Start::kSpawn); }
void ForkFloor() { bench::RunReading(DumpArgv(), bench::Start::kFork); }
void Pipeline()
{
    static const Argv argv({"/bin/sh", "-c", kPipeline});
    const int status = bench::Run(argv);
    if (status != 0)
        throw std::runtime_error("the pipeline ended with status " + std::to_string(status));
}

const Goal kFloorGoal{Goal::kAtMost, 1.10, "≤ 1.10×"};
const Goal kNoGoal{Goal::kNone, 0, ""};

// This process, and so every child it starts, on the one CPU of cpus while
// it lives; on all of them again after.
class OnOneCpu {
public:
    explicit OnOneCpu(const bench::CpuSets &cpus) : cpus_(cpus)
    {
        bench::Place(::getpid(), cpus_.one);
    }
    ~OnOneCpu()
    {
        try {
            bench::Place(::getpid(), cpus_.all);
        } catch (const std::exception &e) {
            std::cerr << "bench_requests: " << e.what() << std::endl;
        }
    }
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
    Goal goal;
};

void AgainstFloor(Recorder &recorder, const AgainstFloorCase &c, const bench::CpuSets &cpus,
                  const std::vector<Case> &others = {})
{
    for (const bool one : {true, false}) {
        std::unique_ptr<OnOneCpu> pinned;
        if (one)
            pinned = std::make_unique<OnOneCpu>(cpus);
        c.request();
        const double once = TimeOnce(c.floor);
        const int n = IterationsFor(once, kShortRepetition);
        std::vector<Case> cases = {{"request", c.request, n}, {"floor", c.floor, n}};
        if (!one) {
            for (Case other : others) {
                other.iterations = n;
                cases.push_back(other);
            }
        }
        RunPhase(recorder, c.phase + (one ? "_1cpu" : ""), ShortRepetitions(n * once), cases);
    }
    Compare(recorder, c.title + ", all on one CPU", c.phase + "_1cpu/request",
            c.phase + "_1cpu/floor", c.goal);
    Compare(recorder, c.title + ", across CPUs", c.phase + "/request", c.phase + "/floor", kNoGoal);
}

// The status request against one bare run of its dump.
void AgainstFloor(Recorder &recorder, const std::string &phase, const std::string &title,
                  const Op &status, const bench::CpuSets &cpus,
                  const std::vector<Case> &others = {})
{
    AgainstFloor(recorder, {phase, title, status, Floor, kFloorGoal}, cpus, others);
}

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

const Goal kUpdateFloorGoal{Goal::kAtMost, 1.5, "≤ 1.5×"};
const std::string kUpdateFloor =
    "Update vs its floor (iptables-save -t nat, both families' save and restore of its rules, the "
    "settings file written, synced, renamed)";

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
    WriteFile(std::string(kConfDir) + "/" + kAdapter + ".conf",
              std::string("[SETTINGS]\n") + kSwitchKeys[0] + "=yes\n" + kSwitchKeys[1] + "=no\n" +
                  kSwitchKeys[2] + "=yes\n");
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

bool ParseArgs(int argc, char **argv)
{
    Config &config = Settings();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "bench_requests: " << arg << " needs a value" << std::endl;
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--modules")
            config.modules = value;
        else if (arg == "--webapi")
            config.webapi = value;
        else if (arg == "--peer-script")
            config.peer_script = value;
        else if (arg == "--lock-dir")
            config.lock_dir = value;
        else if (arg == "--run-dir")
            config.run_dir = value;
        else if (arg == "--scale")
            config.scale = std::strtod(value.c_str(), nullptr);
        else if (arg == "--phases") {
            config.phases.clear();
            std::istringstream list(value);
            for (std::string phase; std::getline(list, phase, ',');)
                config.phases.insert(phase);
        } else {
            std::cerr << "bench_requests: unknown option " << arg << std::endl;
            return false;
        }
    }
    if (config.modules.empty() || config.webapi.empty() || config.peer_script.empty() ||
        config.run_dir.empty()) {
        std::cerr
            << "usage: bench_requests --modules DIR --webapi PROGRAM --peer-script PATH --run-dir DIR "
               "[--lock-dir DIR] [--scale F] [--phases status,size,update,floor,table]"
            << std::endl;
        return false;
    }
    return config.scale > 0;
}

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
        const auto &phases = Settings().phases;
        if (phases.count("status"))
            StatusPhase(recorder, requests, cpus);
        if (phases.count("size"))
            SizePhase(recorder, requests, cpus);
        if (phases.count("update"))
            UpdatePhase(recorder, requests, cpus);
        if (phases.count("floor"))
            UpdateFloorPhase(recorder, requests, cpus);
        if (phases.count("table"))
            TablePhase(recorder, requests, cpus);
    } catch (const std::exception &e) {
        std::cerr << "bench_requests: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
