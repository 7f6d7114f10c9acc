/*
 * Sends requests to a module host in this process and measures them against bare runs of a child.
 * Requests builds its requests once, so that a timed call does not pay for that, and throws on a
 * wrong answer, so that a failed request does not pass for a fast one. AgainstFloor sizes its
 * repetitions by one run of the floor, runs the cases pinned and then across CPUs, and has Compare
 * report request against floor for each.
 */
#include "requests_floor.h"

#include "requests_settings.h"

#include <json/value.h>

#include <unistd.h>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>

namespace requests {
namespace {

using bench::Argv;

// The pipeline's status is grep's, so Pipeline throws when the table holds no DNAT rule. The "--"
// keeps grep from reading the pattern as options.
constexpr char kPipeline[] = "iptables-save -t nat | grep -q -- '-j DNAT'";

TAVO::Request MakeRequest(const char *api, const char *method, Json::Value params)
{
    TAVO::Request request;
    request.api = api;
    request.method = method;
    request.params = std::move(params);
    return request;
}

// Built at the first call and kept. Floor and ForkFloor share it, so that they differ only in how
// the child is started.
const Argv &DumpArgv()
{
    static const Argv argv({kDump, "-t", "nat"});
    return argv;
}

} // namespace

Requests::Requests()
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
    counters_ = MakeRequest(kCountersApi, "get", Json::Value(Json::objectValue));
}

void Requests::Counters()
{
    const TAVO::Answer answer = host_.Call(counters_);
    // An empty list of interfaces counts as a failure, so rules must be in force before the call;
    // CountersPhase sends an update first.
    if (answer.error_code != 0 || answer.data["interfaces"].empty())
        throw std::runtime_error("counters request answered " + TAVO::EncodeAnswer(answer));
}

void Requests::UpdateAllBut(int off)
{
    // Works on a copy, so that update_ keeps every switch on for later calls. off indexes
    // kSwitchKeys unchecked and must be 0, 1 or 2.
    TAVO::Request request = update_;
    request.params[kSwitchKeys[off]] = false;
    const TAVO::Answer answer = host_.Call(request);
    if (answer.error_code != 0)
        throw std::runtime_error("update answered " + TAVO::EncodeAnswer(answer));
}

void Requests::Status()
{
    const TAVO::Answer answer = host_.Call(status_);
    // Success alone is not enough: an answer without support would time a request that did other
    // work.
    if (answer.error_code != 0 || !answer.data["support_vpn_passthrough"].asBool())
        throw std::runtime_error("status request answered " + TAVO::EncodeAnswer(answer));
}

void Requests::Update()
{
    const TAVO::Answer answer = host_.Call(update_);
    if (answer.error_code != 0)
        throw std::runtime_error("update answered " + TAVO::EncodeAnswer(answer));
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

// Keeps a reference to cpus, which must outlive this object because the destructor reads it.
OnOneCpu::OnOneCpu(const bench::CpuSets &cpus) : cpus_(cpus)
{
    // The process id rather than 0, so that all its threads are pinned and not just the calling
    // one.
    bench::Place(::getpid(), cpus_.one);
}

OnOneCpu::~OnOneCpu()
{
    // An exception leaving a destructor would end the program through std::terminate, so a failure
    // is only reported.
    try {
        bench::Place(::getpid(), cpus_.all);
    } catch (const std::exception &e) {
        std::cerr << "bench_requests: " << e.what() << std::endl;
    }
}

void AgainstFloor(Recorder &recorder, const AgainstFloorCase &c, const bench::CpuSets &cpus,
                  const std::vector<Case> &others)
{
    for (const bool one : {true, false}) {
        // Lives for one pass of the loop, so the pin covers the measuring below and is lifted
        // before the round across CPUs.
        std::unique_ptr<OnOneCpu> pinned;
        if (one)
            pinned = std::make_unique<OnOneCpu>(cpus);
        // One request outside the measurement, so that work done only on a first call is not
        // counted.
        c.request();
        const double once = TimeOnce(c.floor);
        // Both sides get the same count, taken from the floor's time under the current placement,
        // so that their repetitions stay comparable.
        const int n = IterationsFor(once, kShortRepetition);
        std::vector<Case> cases = {{"request", c.request, n}, {"floor", c.floor, n}};
        if (!one) {
            // Taken by value because the iteration count is replaced; the caller's list stays as
            // it was.
            for (Case other : others) {
                other.iterations = n;
                cases.push_back(other);
            }
        }
        RunPhase(recorder, c.phase + (one ? "_1cpu" : ""), ShortRepetitions(n * once), cases);
    }
    // These names must stay in step with the phase and case names passed to RunPhase: phase
    // "counters" gives "counters_1cpu/request" and "counters_1cpu/floor".
    Compare(recorder, c.title + ", all on one CPU", c.phase + "_1cpu/request",
            c.phase + "_1cpu/floor", c.goal);
    Compare(recorder, c.title + ", across CPUs", c.phase + "/request", c.phase + "/floor", kNoGoal);
}

void AgainstFloor(Recorder &recorder, const std::string &phase, const std::string &title,
                  const Op &status, const bench::CpuSets &cpus, const std::vector<Case> &others)
{
    AgainstFloor(recorder, {phase, title, status, Floor, kFloorGoal}, cpus, others);
}

} // namespace requests
