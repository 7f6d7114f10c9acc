/*
 * Runs named groups of cases through Google Benchmark and turns pairs of their medians into rows.
 * RunPhase registers each case as phase/name and runs them with the caller's recorder, which
 * gathers medians and errors. Compare looks two of them up by those same full names, so it has to
 * come after the phase that produced them.
 */
#include "requests_phase.h"

namespace requests {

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
                                                       // Outside the timing, which starts with the loop
                                                       // below.
                                                       if (warm_up)
                                                           warm_up();
                                                       for (auto _ : state)
                                                           op();
                                                   } catch (const std::exception &e) {
                                                       // A throw ends up as this case's error, which
                                                       // Compare then shows in its row.
                                                       state.SkipWithError(e.what());
                                                   }
                                               });
        // The recorder divides by 1e6 to get seconds, so the unit has to stay microseconds.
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

void Compare(const Recorder &recorder, const std::string &title, const std::string &ours,
             const std::string &anchor, const bench::Goal &goal, bool faster)
{
    double ours_s = 0, anchor_s = 0;
    std::string error;
    if (!recorder.Median(ours, ours_s, error) || !recorder.Median(anchor, anchor_s, error)) {
        bench::Row(title, "error: " + error, "—", "—", goal.text, false);
        return;
    }
    // With ours at 2 ms and the anchor at 10 ms this gives 5 when faster is set, 0.2 otherwise.
    bench::Row(title, bench::Duration(ours_s), bench::Duration(anchor_s),
               faster ? anchor_s / ours_s : ours_s / anchor_s, goal);
}

} // namespace requests
