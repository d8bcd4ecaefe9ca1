#pragma once
// Runs the registered benchmarks and, after the usual table, prints each of our
// figures as a ratio to its reference measured in the same run:
// "ratio <ours> / <reference> = <x>".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace mvr::bench {

struct RatioPair {
    const char* ours;
    const char* reference;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::span<const RatioPair> pairs) : pairs_(pairs) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }

    void PrintRatios() const {
        for (const auto& [ours, reference] : pairs_) {
            const auto a = times_.find(ours);
            const auto b = times_.find(reference);
            if (a != times_.end() && b != times_.end() && b->second > 0)
                std::printf("ratio %s / %s = %.2f\n", ours, reference, a->second / b->second);
        }
    }

private:
    std::span<const RatioPair> pairs_;
    std::map<std::string, double> times_;
};

inline int RunWithRatios(int argc, char** argv, std::span<const RatioPair> pairs) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(pairs);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}

} // namespace mvr::bench
