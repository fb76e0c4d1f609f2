#pragma once

// Comparisons of our code with its baseline, printed after the usual table.
// The two run in turn within one run of the program, round after round, so
// that whatever else the machine does meets both alike; each round gives one
// ratio, and the minimum, the median and the 90th percentile of those are
// printed, with the median time of each side and, where there is one, whether
// the median meets the target.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestro::bench {

// One side of a comparison: does its work once and gives the seconds it
// took, so that what a round sets up can be left out of the time.
using Timed = std::function<double()>;

// The seconds `work` takes.
inline double timed(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `work` done once untimed, then `times` times timed: the first run after the
// other side's meets its leftovers (a heap shaped by the other parser, caches
// filled with the other's data), which is not this side's cost.
inline Timed warmedRepeated(std::function<void()> work, int times) {
    return [work = std::move(work), times] {
        work();
        return timed([&] {
            for (int i = 0; i < times; ++i) work();
        });
    };
}

enum class Ratio {
    time,   // our time over theirs: lower is better
    speed,  // their time over ours: higher is better
};

// What the median ratio should reach: at least `bound` for a speed, at most
// for a time.
struct Target {
    double bound;
};

struct Compared {
    double min = 0, median = 0, p90 = 0;
    double oursMedian = 0, theirsMedian = 0;  // seconds
    int rounds = 0;
};

// The middle of sorted values.
inline double medianOf(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The smallest value at least 90 % of the values don't exceed.
inline double p90Of(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<size_t>(std::ceil(0.9 * static_cast<double>(values.size())));
    return values[std::max<size_t>(rank, 1) - 1];
}

// The ratio of each of `rounds` rounds, after `warmUp` rounds left out; who
// goes first alternates, so neither always meets the other's after-effects.
inline Compared compare(int rounds, const Timed& ours, const Timed& theirs, Ratio kind, int warmUp = 2) {
    std::vector<double> ratios, oursTimes, theirsTimes;
    for (int round = -warmUp; round < rounds; ++round) {
        double a = 0, b = 0;
        if ((round + warmUp) % 2 == 0) {
            a = ours();
            b = theirs();
        } else {
            b = theirs();
            a = ours();
        }
        if (round < 0 || a <= 0 || b <= 0) continue;
        ratios.push_back(kind == Ratio::time ? a / b : b / a);
        oursTimes.push_back(a);
        theirsTimes.push_back(b);
    }
    Compared result;
    result.rounds = static_cast<int>(ratios.size());
    if (ratios.empty()) return result;
    result.min = *std::min_element(ratios.begin(), ratios.end());
    result.median = medianOf(ratios);
    result.p90 = p90Of(ratios);
    result.oursMedian = medianOf(oursTimes);
    result.theirsMedian = medianOf(theirsTimes);
    return result;
}

// "target at least 0.9: met", or "missed" when the median falls short.
inline std::string verdict(Ratio kind, double median, Target target) {
    const bool met = kind == Ratio::speed ? median >= target.bound : median <= target.bound;
    char bound[32];
    std::snprintf(bound, sizeof bound, "%.2f", target.bound);
    std::string shown = bound;
    if (shown.ends_with('0')) shown.pop_back();  // 0.90 as 0.9, 2.00 as 2.0; 0.95 stays
    return std::string("target ") + (kind == Ratio::speed ? "at least " : "at most ") + shown +
           " at the median: " + (met ? "met" : "missed");
}

// Milliseconds with the digits that mean something at that size.
inline std::string milliseconds(double seconds) {
    const double ms = seconds * 1e3;
    char text[32];
    std::snprintf(text, sizeof text, ms >= 100 ? "%.0f ms" : ms >= 1 ? "%.1f ms" : "%.3f ms", ms);
    return text;
}

// Prints "<label>: min <x>, median <y>, p90 <z> over <n> interleaved rounds
// (<ours> <a> ms, <theirs> <b> ms at the median); <verdict or direction>".
inline void print(const char* label, const Compared& compared, Ratio kind, std::optional<Target> target,
                  const char* ours = "ours", const char* theirs = "baseline") {
    const std::string judged = target ? verdict(kind, compared.median, *target)
                                      : (kind == Ratio::speed ? "higher is better" : "lower is better");
    std::printf("%s: min %.3f, median %.3f, p90 %.3f over %d interleaved rounds (%s %s, %s %s at the median); %s\n",
                label, compared.min, compared.median, compared.p90, compared.rounds, ours,
                milliseconds(compared.oursMedian).c_str(), theirs, milliseconds(compared.theirsMedian).c_str(),
                judged.c_str());
    std::fflush(stdout);
}

inline Compared compareAndPrint(const char* label, int rounds, const Timed& ours, const Timed& theirs, Ratio kind,
                                std::optional<Target> target, const char* oursName = "ours",
                                const char* theirsName = "baseline") {
    const Compared compared = compare(rounds, ours, theirs, kind);
    print(label, compared, kind, target, oursName, theirsName);
    return compared;
}

// Runs the program's benchmarks (as the command line selects): the table.
inline void runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

}  // namespace kestro::bench
