// Google Benchmark around bench_requests' cases: a phase registers its
// cases, runs their repetitions interleaved, and keeps each case's median for
// the rows that compare two of them.
#ifndef BENCH_REQUESTS_PHASE_H
#define BENCH_REQUESTS_PHASE_H

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace requests {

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
              const std::vector<Case> &cases);

// A row comparing two cases of a phase. faster: the goal is how many times
// the anchor takes our time (anchor / ours); otherwise ours / anchor.
void Compare(const Recorder &recorder, const std::string &title, const std::string &ours,
             const std::string &anchor, const bench::Goal &goal, bool faster = false);

} // namespace requests

#endif // BENCH_REQUESTS_PHASE_H
