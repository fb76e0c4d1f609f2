#pragma once

// Ratios between benchmarks of one program, printed after the usual table:
// runBenchmarks with a RatioReporter, then printRatio for each pair.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kestro::bench {

// Keeps each benchmark's real time per iteration in seconds: the median of its
// repetitions when it has several, else its one run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations <= 0) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (median || single) {
                seconds[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
    }
    std::map<std::string, double> seconds;
};

// Runs the program's benchmarks (as the command line selects) into the reporter.
inline void runBenchmarks(int argc, char** argv, RatioReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

// Prints "<label>: <time of numerator / time of denominator> (<note>)". For a
// speed ratio ("ours per second over theirs"), the numerator is theirs.
inline void printRatio(const RatioReporter& reporter, const char* label, const char* numerator,
                       const char* denominator, const char* note) {
    const auto a = reporter.seconds.find(numerator), b = reporter.seconds.find(denominator);
    if (a == reporter.seconds.end() || b == reporter.seconds.end() || b->second <= 0) return;
    std::printf("%s: %.3f (%s)\n", label, a->second / b->second, note);
}

}  // namespace kestro::bench
