// mj_parse throughput on a 1 MiB document against nlohmann-json's parser.

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "LauncherUI/mini_json.h"
#include "ratio.h"

namespace {

// About 1 MiB of statement-like records: strings, escapes, numbers, literals, nesting.
const std::string& document() {
    static const std::string text = [] {
        std::string out = "[";
        for (int i = 0; out.size() < (1u << 20); ++i) {
            if (i > 0) out += ",\n";
            out += R"({"v":1,"kind":"kestro-app-bundle","namespace":"kestro","branch":"main","commit":")" +
                   std::string(40, static_cast<char>('a' + i % 6)) + R"(","issuedAt":)" + std::to_string(1700000000000LL + i) +
                   R"(,"ratio":)" + std::to_string(i) + R"(.25,"ok":true,"none":null,"name":"caf\u00e9 \")" +
                   std::to_string(i) + R"(\"\n","platforms":{"linux-x64":{"sha256":")" + std::string(64, '0') +
                   R"(","engine":{"version":"1.2.3","member":"bin/kestro-engine"}}},"tags":["a","b","c",1,2,3]})";
        }
        return out + "]";
    }();
    return text;
}

void BM_MiniJsonParse(benchmark::State& state) {
    const auto& text = document();
    if (!mj_parse(text)) throw std::runtime_error("bench: mj_parse refused the document");
    for (auto _ : state) benchmark::DoNotOptimize(mj_parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
    const auto& text = document();
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_MiniJsonParse)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NlohmannParse)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    using namespace kestro::bench;
    runBenchmarks(argc, argv);
    const auto& text = document();
    // One parse takes a few milliseconds, about one time slice of a busy
    // machine: a round of one parse each swings with every slice lost to
    // another program. Ten parses a round, after an untimed one that meets
    // the other parser's leftovers (its heap, its caches).
    compareAndPrint("mj_parse throughput on 1 MiB / nlohmann-json, 10 parses a round", 21,
                    warmedRepeated([&] { benchmark::DoNotOptimize(mj_parse(text)); }, 10),
                    warmedRepeated([&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); }, 10), Ratio::speed,
                    Target{1.0}, "mj_parse", "nlohmann-json");
    return 0;
}
