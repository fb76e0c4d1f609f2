#pragma once

// Comparisons of our code with its baseline, printed after the usual table.
// The two run in turn within one run of the program, round after round, so
// that whatever else the machine does meets both alike; each round gives one
// ratio, and the minimum and the median of those are printed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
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

enum class Ratio {
    time,   // our time over theirs: lower is better
    speed,  // their time over ours: higher is better
};

struct Compared {
    double min = 0, median = 0;
    int rounds = 0;
};

// The ratio of each of `rounds` rounds, after one warm-up round; who goes
// first alternates, so neither always meets the other's after-effects.
inline Compared compare(int rounds, const Timed& ours, const Timed& theirs, Ratio kind) {
    std::vector<double> ratios;
    for (int round = -1; round < rounds; ++round) {
        double a = 0, b = 0;
        if (round % 2 == 0) {
            a = ours();
            b = theirs();
        } else {
            b = theirs();
            a = ours();
        }
        if (round < 0 || a <= 0 || b <= 0) continue;
        ratios.push_back(kind == Ratio::time ? a / b : b / a);
    }
    Compared result;
    result.rounds = static_cast<int>(ratios.size());
    if (ratios.empty()) return result;
    std::sort(ratios.begin(), ratios.end());
    result.min = ratios.front();
    const size_t middle = ratios.size() / 2;
    result.median = ratios.size() % 2 ? ratios[middle] : (ratios[middle - 1] + ratios[middle]) / 2;
    return result;
}

// Prints "<label>: min <x>, median <y> over <n> interleaved rounds (<note>)".
inline void print(const char* label, const Compared& compared, const char* note) {
    std::printf("%s: min %.3f, median %.3f over %d interleaved rounds (%s)\n", label, compared.min, compared.median,
                compared.rounds, note);
    std::fflush(stdout);
}

inline Compared compareAndPrint(const char* label, int rounds, const Timed& ours, const Timed& theirs, Ratio kind,
                                const char* note) {
    const Compared compared = compare(rounds, ours, theirs, kind);
    print(label, compared, note);
    return compared;
}

// Runs the program's benchmarks (as the command line selects): the table.
inline void runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

}  // namespace kestro::bench
