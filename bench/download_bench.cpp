// Net::download of a 512 MiB file from the loopback test server, SHA-256
// checked, against `curl -o` followed by `openssl dgst -sha256` of the same
// file, the two taking turns within each iteration. Each download runs in a
// child process so its peak memory can be read; a 64 MiB download shows that
// peak memory does not grow with the file. After the table, interleaved
// rounds compare it with both `curl -o` + `openssl dgst` and the streaming
// `curl | openssl dgst`, the latter also with every core kept busy.
//   download_bench [benchmark flags]            the benchmarks
//   download_bench --download URL DEST SHA256   one Net::download, for whole-process timings
#include "base/sha256.h"
#include "foundation/download.h"
#include "foundation/net_config.h"
#include "ratio.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace kestro;

extern char** environ;

namespace {

std::string self;

struct Served {
    test::TempDir folder;
    test::TestServer server;
    std::map<int, std::string> digests;  // by size in MiB

    std::string url(int mebibytes) {
        if (!digests.count(mebibytes)) {
            const fs::path file = folder / ("big-" + std::to_string(mebibytes) + ".bin");
            std::vector<uint64_t> block(1 << 17);  // 1 MiB
            std::mt19937_64 random(42);
            std::ofstream out(file, std::ios::binary);
            for (int i = 0; i < mebibytes; ++i) {
                for (auto& word : block) word = random();
                out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
            }
            out.close();
            digests[mebibytes] = sha256File(file);
            server.route("/big-" + std::to_string(mebibytes) + ".bin", {{"file", file.string()}});
        }
        return server.url("/big-" + std::to_string(mebibytes) + ".bin");
    }
};

Served& served() {
    static Served s;  // the server and its files go at exit
    return s;
}

struct Finished {
    double seconds = 0;
    double peakMiB = 0;
    bool ok = false;
};

// Runs a program to its end; its wall time and peak resident memory.
Finished runProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    Finished finished;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        finished.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        finished.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
        finished.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    return finished;
}

Finished ours(const std::string& url, const fs::path& dest, const std::string& digest) {
    fs::remove(dest);
    return runProgram({self, "--download", url, dest.string(), digest});
}

Finished curlThenOpenssl(const std::string& url, const fs::path& dest) {
    fs::remove(dest);
    Finished curl = runProgram({"curl", "-sS", "--noproxy", "*", "-o", dest.string(), url});
    Finished dgst = runProgram({"openssl", "dgst", "-sha256", dest.string()});
    return {curl.seconds + dgst.seconds, std::max(curl.peakMiB, dgst.peakMiB), curl.ok && dgst.ok};
}

// `curl | openssl dgst -sha256`: hashing while the bytes arrive, as we do.
Finished curlPipedToOpenssl(const std::string& url) {
    return runProgram({"/bin/sh", "-c", "curl -sS --noproxy '*' \"$0\" | openssl dgst -sha256", url});
}

// Keeps every core busy while it lives.
class BusyCores {
public:
    BusyCores() {
        const unsigned count = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spin);
            });
    }
    ~BusyCores() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

std::map<std::string, double> results;

// Ours and the pair take turns within each iteration; the iteration time is ours.
void DownloadVsCurlAndOpenssl(benchmark::State& state) {
    const int mebibytes = static_cast<int>(state.range(0));
    const std::string url = served().url(mebibytes);
    const std::string digest = served().digests[mebibytes];
    const fs::path dest = served().folder / "dest.bin";
    double theirsTotal = 0, oursPeak = 0, theirsPeak = 0;
    bool oursFirst = true;
    for (auto _ : state) {
        // Each goes first every other time, so neither always meets the other's disk writes.
        Finished a, b;
        if (oursFirst) {
            a = ours(url, dest, digest);
            b = curlThenOpenssl(url, dest);
        } else {
            b = curlThenOpenssl(url, dest);
            a = ours(url, dest, digest);
        }
        oursFirst = !oursFirst;
        if (!a.ok || !b.ok) state.SkipWithError("a download failed");
        state.SetIterationTime(a.seconds);
        theirsTotal += b.seconds;
        oursPeak = std::max(oursPeak, a.peakMiB);
        theirsPeak = std::max(theirsPeak, b.peakMiB);
    }
    fs::remove(dest);
    const double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{mebibytes} << 20));
    state.counters["curl_openssl_s"] = theirsTotal / n;
    state.counters["peak_MiB"] = oursPeak;
    state.counters["curl_peak_MiB"] = theirsPeak;
    results["peak/" + std::to_string(mebibytes)] = oursPeak;
}
BENCHMARK(DownloadVsCurlAndOpenssl)->Arg(512)->Arg(64)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    self = fs::canonical("/proc/self/exe").string();
    if (argc == 5 && std::strcmp(argv[1], "--download") == 0) {
        Net::download(argv[2], argv[3], argv[4], false);
        return 0;
    }
    bench::runBenchmarks(argc, argv);
    if (results.count("peak/512") && results.count("peak/64"))
        std::printf("Net::download peak memory: %.1f MiB for 512 MiB, %.1f MiB for 64 MiB (should not grow with the file)\n",
                    results["peak/512"], results["peak/64"]);

    const std::string url = served().url(512);
    const std::string digest = served().digests[512];
    const fs::path dest = served().folder / "dest.bin";
    const auto timedOrFail = [](const Finished& finished) {
        if (!finished.ok) {
            std::fprintf(stderr, "download_bench: a download failed\n");
            std::exit(1);
        }
        return finished.seconds;
    };
    const bench::Timed download = [&] { return timedOrFail(ours(url, dest, digest)); };
    const bench::Timed staged = [&] { return timedOrFail(curlThenOpenssl(url, dest)); };
    const bench::Timed piped = [&] { return timedOrFail(curlPipedToOpenssl(url)); };
    bench::compareAndPrint("Net::download throughput / (curl -o + openssl dgst -sha256), 512 MiB", 5, download, staged,
                           bench::Ratio::speed, "target at least 0.9");
    bench::compareAndPrint("Net::download throughput / (curl | openssl dgst -sha256), 512 MiB", 5, download, piped,
                           bench::Ratio::speed, "target at least 0.9");
    {
        const BusyCores busy;
        bench::compareAndPrint("Net::download throughput / (curl | openssl dgst -sha256), 512 MiB, every core busy", 5,
                               download, piped, bench::Ratio::speed, "target at least 0.9");
    }
    fs::remove(dest);
    return 0;
}
