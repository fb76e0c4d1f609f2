// sha256File against `openssl dgst -sha256` on one 256 MiB file, and the
// spawn-and-wait cost of Shell::run against bare posix_spawn + waitpid.
// Prints both ratios after the table; in the first, each side is a process
// of its own (this program's --hash against openssl).
//   shell_bench [benchmark flags]     the benchmarks
//   shell_bench --hash FILE           prints sha256File(FILE), for whole-process timings
#include "base/sha256.h"
#include "foundation/shell.h"
#include "ratio.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;
using namespace kestro;

namespace {

constexpr size_t kFileSize = 256u << 20;

// The 256 MiB file, made once per run in a temporary folder and removed at exit.
const fs::path& bigFile() {
    static const fs::path& file = *new fs::path([] {
        std::string folder = (fs::temp_directory_path() / "kestro-bench-XXXXXX").string();
        if (!::mkdtemp(folder.data())) std::abort();
        const fs::path path = fs::path(folder) / "big.bin";
        std::vector<uint64_t> block(1 << 17);  // 1 MiB
        std::mt19937_64 random(42);
        std::ofstream out(path, std::ios::binary);
        for (size_t written = 0; written < kFileSize; written += block.size() * sizeof(uint64_t)) {
            for (auto& word : block) word = random();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(bigFile().parent_path(), ignored);
        });
        return path;
    }());
    return file;
}

void Sha256File(benchmark::State& state) {
    const fs::path& file = bigFile();
    for (auto _ : state) benchmark::DoNotOptimize(sha256File(file));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(Sha256File)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void OpensslDgst(benchmark::State& state) {
    const std::string file = bigFile().string();
    for (auto _ : state) {
        const ShellResult result = Shell::run("/usr/bin/openssl", {"dgst", "-sha256", file}, std::nullopt, {});
        if (result.code != 0) state.SkipWithError("openssl dgst failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void ShellRunTrue(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Shell::run("/bin/true", {}, std::nullopt, {}).code);
}
BENCHMARK(ShellRunTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

// /bin/true started and waited for with nothing else: no pipes, no descriptor
// actions, an empty environment.
void posixSpawnWaitpidTrue() {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, envp) != 0) std::abort();
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void PosixSpawnWaitpidTrue(benchmark::State& state) {
    for (auto _ : state) posixSpawnWaitpidTrue();
}
BENCHMARK(PosixSpawnWaitpidTrue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--hash") == 0) {
        std::printf("%s  %s\n", sha256File(argv[2]).c_str(), argv[2]);
        return 0;
    }
    using namespace kestro::bench;
    runBenchmarks(argc, argv);
    // Both sides are whole processes that start, read the file and print its
    // digest, so a round holds the same steps on each side; the file stays in
    // the page cache, so the disk is not what is timed.
    const std::string file = bigFile().string();
    const std::string self = fs::canonical("/proc/self/exe").string();
    const auto hashing = [](const std::string& program, const std::vector<std::string>& arguments) {
        return [program, arguments] {
            return timed([&] {
                if (Shell::run(program, arguments, std::nullopt, {}).code != 0) std::abort();
            });
        };
    };
    compareAndPrint("sha256File throughput / openssl dgst -sha256, 256 MiB, each a process of its own", 21,
                    hashing(self, {"--hash", file}), hashing("/usr/bin/openssl", {"dgst", "-sha256", file}),
                    Ratio::speed, Target{0.9}, "sha256File", "openssl dgst");
    // A spawn costs far more than what Shell::run adds, and it varies from one
    // to the next: many short rounds, each pair back to back, show the part
    // Shell::run adds in the ratio and in the difference of the medians.
    const Compared spawn = compare(
        1001, [] { return timed([] { Shell::run("/bin/true", {}, std::nullopt, {}); }); },
        [] { return timed(posixSpawnWaitpidTrue); }, Ratio::time);
    print("Shell::run(/bin/true) time / posix_spawn + waitpid", spawn, Ratio::time, std::nullopt, "Shell::run",
          "posix_spawn + waitpid");
    return 0;
}
