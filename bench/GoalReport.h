// Goal lines for the benchmarks: a program whose figures have a goal runs its
// benchmarks through RunWithGoals, which prints, after google-benchmark's own
// table, one line per goal: the measured figure, the reference it is printed
// beside, the goal, and "met" or "MISSED". Figures are wall-clock (real time) per
// iteration, so each benchmark named here uses UseRealTime().
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kavro::bench {

struct Goal {
    enum Kind {
        kAtMostNs,        // measured <= limit nanoseconds per iteration
        kAtLeastFraction  // reference time / measured time >= limit (a rate ratio)
    };
    std::string what;       // the goal in words
    std::string measured;   // benchmark run name, e.g. "BM_Lookup/100000/real_time"
    std::string reference;  // the run printed beside it
    Kind kind;
    double limit;
};

namespace detail {

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const double ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            nsPerIteration[run.benchmark_name()] = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nsPerIteration;
};

}  // namespace detail

// Runs the benchmarks selected by the command line, then prints the goal lines.
// Returns 0 (a missed goal is printed, not a failed run).
inline int RunWithGoals(int argc, char** argv, const std::vector<Goal>& goals)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    detail::CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto& ns = reporter.nsPerIteration;
    for (const Goal& g : goals) {
        const auto m = ns.find(g.measured);
        const auto r = ns.find(g.reference);
        if (m == ns.end() || r == ns.end()) {
            std::printf("GOAL %s: not measured in this run (%s, %s)\n", g.what.c_str(), g.measured.c_str(),
                        g.reference.c_str());
            continue;
        }
        if (g.kind == Goal::kAtMostNs) {
            std::printf("GOAL %s: measured %.2f ns (%s), reference %.2f ns (%s), goal <= %.2f ns: %s\n",
                        g.what.c_str(), m->second, g.measured.c_str(), r->second, g.reference.c_str(), g.limit,
                        m->second <= g.limit ? "met" : "MISSED");
        } else {
            const double fraction = r->second / m->second;
            std::printf("GOAL %s: measured %.2f ns (%s), reference %.2f ns (%s), rate %.0f %% of the "
                        "reference, goal >= %.0f %%: %s\n",
                        g.what.c_str(), m->second, g.measured.c_str(), r->second, g.reference.c_str(),
                        fraction * 100, g.limit * 100, fraction >= g.limit ? "met" : "MISSED");
        }
    }
    return 0;
}

}  // namespace kavro::bench
