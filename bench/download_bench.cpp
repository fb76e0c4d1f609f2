// Net::download of a 512 MiB file from the loopback test server, SHA-256
// checked, against `curl | tee FILE | openssl dgst -sha256`, which does the
// same work: it receives the bytes, writes them to a file and hashes them as
// they arrive. Each download runs as a process of its own, so that its peak
// memory can be read; the table shows our throughput and that the peak does
// not grow with the file (512 MiB against 64 MiB). After the table,
// interleaved rounds compare the two with the machine otherwise idle, then
// with every core kept busy by spinning threads of this program.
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

constexpr int kMebibytes = 512;
// Each side's time swings by a fifth from round to round, and by twice that
// against the spinning threads: enough rounds that two runs' medians agree
// within 10 %.
constexpr int kIdleRounds = 31;
constexpr int kBusyRounds = 61;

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

// Each side starts with no file at the destination, as a first download does.
void clear(const fs::path& dest) {
    fs::remove(dest);
    fs::remove(dest.string() + ".download");
}

Finished ours(const std::string& url, const fs::path& dest, const std::string& digest) {
    clear(dest);
    return runProgram({self, "--download", url, dest.string(), digest});
}

// Receives, writes and hashes as the bytes arrive, as we do. The shell's
// status is openssl's, so the file's size tells whether curl got it all.
Finished curlTeeOpenssl(const std::string& url, const fs::path& dest, uintmax_t size) {
    clear(dest);
    Finished finished = runProgram(
        {"/bin/sh", "-c", "curl -sS --noproxy '*' \"$0\" | tee \"$1\" | openssl dgst -sha256", url, dest.string()});
    std::error_code error;
    finished.ok = finished.ok && fs::file_size(dest, error) == size && !error;
    return finished;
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
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

    unsigned count() const { return static_cast<unsigned>(threads_.size()); }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

std::map<int, double> peaks;  // by size in MiB

void NetDownload(benchmark::State& state) {
    const int mebibytes = static_cast<int>(state.range(0));
    const std::string url = served().url(mebibytes);
    const std::string digest = served().digests[mebibytes];
    const fs::path dest = served().folder / "dest.bin";
    double peak = 0;
    for (auto _ : state) {
        const Finished finished = ours(url, dest, digest);
        if (!finished.ok) state.SkipWithError("a download failed");
        state.SetIterationTime(finished.seconds);
        peak = std::max(peak, finished.peakMiB);
    }
    clear(dest);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{mebibytes} << 20));
    state.counters["peak_MiB"] = peak;
    peaks[mebibytes] = peak;
}
BENCHMARK(NetDownload)->Arg(kMebibytes)->Arg(64)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    self = fs::canonical("/proc/self/exe").string();
    if (argc == 5 && std::strcmp(argv[1], "--download") == 0) {
        Net::download(argv[2], argv[3], argv[4], false);
        return 0;
    }
    bench::runBenchmarks(argc, argv);
    if (peaks.count(kMebibytes) && peaks.count(64))
        std::printf("Net::download peak memory: %.1f MiB for %d MiB, %.1f MiB for 64 MiB (should not grow with the file)\n",
                    peaks[kMebibytes], kMebibytes, peaks[64]);

    const std::string url = served().url(kMebibytes);
    const std::string digest = served().digests[kMebibytes];
    const uintmax_t size = uintmax_t{kMebibytes} << 20;
    const fs::path dest = served().folder / "dest.bin";
    const auto timedOrFail = [](const Finished& finished) {
        if (!finished.ok) {
            std::fprintf(stderr, "download_bench: a download failed\n");
            std::exit(1);
        }
        return finished.seconds;
    };
    const bench::Timed download = [&] { return timedOrFail(ours(url, dest, digest)); };
    const bench::Timed baseline = [&] { return timedOrFail(curlTeeOpenssl(url, dest, size)); };
    const std::string label =
        "Net::download throughput / (curl | tee FILE | openssl dgst -sha256), " + std::to_string(kMebibytes) + " MiB";
    bench::compareAndPrint((label + ", no load added").c_str(), kIdleRounds, download, baseline, bench::Ratio::speed,
                           bench::Target{0.9}, "Net::download", "curl | tee | openssl");
    {
        const BusyCores busy;
        bench::compareAndPrint((label + ", every core busy (" + std::to_string(busy.count()) + " spinning threads)").c_str(),
                               kBusyRounds, download, baseline, bench::Ratio::speed, bench::Target{0.9}, "Net::download",
                               "curl | tee | openssl");
    }
    clear(dest);
    return 0;
}
