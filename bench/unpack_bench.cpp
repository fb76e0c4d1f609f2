// unpackArchive against `tar -xzf` on one tar.gz of about 200 MiB holding
// 20,000 files in 200 folders (two thirds random bytes, one third text),
// made once per run. Prints the speed ratio after the table.
#include "Platform/unpack.h"
#include "foundation/shell.h"
#include "ratio.h"

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kestro;

namespace {

// Each file holds 10 KiB of noise and 5 KiB of text, so 200 × 100 files come to 300,000 KiB, about
// 293 MiB unpacked. The noise hardly shrinks, which keeps the gzip file near 200 MiB.
constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;

// Makes the folder on first use and returns the same one from then on. The path is allocated and
// never deleted, so the exit handler, which calls this function again, still finds it whatever
// order statics are destroyed in.
const fs::path& workFolder() {
    static const fs::path& folder = *new fs::path([] {
        std::string pattern = (fs::temp_directory_path() / "kestro-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(workFolder(), ignored);
        });
        return pattern;
    }());
    return folder;
}

// Builds the archive on the first call and hands out the same path afterwards; callers make that
// call before they start timing.
const fs::path& bigArchive() {
    static const fs::path& file = *new fs::path([] {
        const fs::path path = workFolder() / "big.tar.gz";
        archive* writer = archive_write_new();
        archive_write_set_format_pax_restricted(writer);
        archive_write_add_filter_gzip(writer);
        if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) std::abort();
        // The fixed seed gives the files the same contents on each run, so timings from different
        // runs unpack equal data.
        std::mt19937_64 random(42);
        std::string text;
        while (text.size() < 5 * 1024) text += "The quick brown fox jumps over the lazy dog. ";
        text.resize(5 * 1024);
        std::vector<uint64_t> noise(10 * 1024 / 8);
        archive_entry* entry = archive_entry_new();
        for (int folder = 0; folder < kFolders; ++folder) {
            const std::string folderName = "tree/d" + std::to_string(folder);
            archive_entry_clear(entry);
            archive_entry_set_pathname(entry, folderName.c_str());
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
            archive_write_header(writer, entry);
            for (int file = 0; file < kFilesPerFolder; ++file) {
                for (auto& word : noise) word = random();
                const std::string name = folderName + "/f" + std::to_string(file) + ".bin";
                archive_entry_clear(entry);
                archive_entry_set_pathname(entry, name.c_str());
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_perm(entry, file % 10 == 0 ? 0755 : 0644);
                // libarchive wants the size before the data, and it must match the two writes
                // below: 1,280 words of 8 bytes plus 5,120 bytes of text, 15,360 in all.
                archive_entry_set_size(entry, static_cast<la_int64_t>(noise.size() * 8 + text.size()));
                archive_write_header(writer, entry);
                archive_write_data(writer, noise.data(), noise.size() * 8);
                archive_write_data(writer, text.data(), text.size());
            }
        }
        archive_entry_free(entry);
        // Closing flushes the last compressed data and the trailer, so a write error may show up
        // only here.
        if (archive_write_close(writer) != ARCHIVE_OK) std::abort();
        archive_write_free(writer);
        return path;
    }());
    return file;
}

// A fresh empty folder for one unpack; the previous one is removed outside the timing.
fs::path freshFolder(benchmark::State& state) {
    state.PauseTiming();
    // Both benchmarks and main unpack into this one name, so at most one unpacked tree is on disk.
    const fs::path folder = workFolder() / "out";
    fs::remove_all(folder);
    fs::create_directory(folder);
    state.ResumeTiming();
    return folder;
}

void UnpackArchiveTarGz(benchmark::State& state) {
    const fs::path& archive = bigArchive();
    for (auto _ : state) {
        const UnpackResult result = unpackArchive(ArchiveKind::tarGz, archive, freshFolder(state));
        if (!result.ok) state.SkipWithError(result.message.c_str());
    }
    // The size is that of the compressed archive, so the reported rate is archive bytes read per
    // second, not bytes written.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(archive)));
}
BENCHMARK(UnpackArchiveTarGz)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);

void TarXzf(benchmark::State& state) {
    const std::string archive = bigArchive().string();
    for (auto _ : state) {
        const fs::path folder = freshFolder(state);
        const ShellResult result =
            Shell::run("/usr/bin/tar", {"-xzf", archive, "-C", folder.string()}, std::nullopt, {{"PATH", "/usr/bin:/bin"}});
        if (result.code != 0) state.SkipWithError("tar -xzf failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(archive)));
}
// tar works in a child process whose CPU time is not counted here; wall-clock time makes the two
// comparable, start-up of the child included.
BENCHMARK(TarXzf)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);

}  // namespace

int main(int argc, char** argv) {
    using namespace kestro::bench;
    runBenchmarks(argc, argv);
    // Builds the archive now if no benchmark did, for instance because of a filter, which keeps
    // that work out of the first timed sample.
    const fs::path& archive = bigArchive();
    const auto emptied = [] {
        const fs::path folder = workFolder() / "out";
        fs::remove_all(folder);
        fs::create_directory(folder);
        return folder;
    };
    compareAndPrint(
        "unpackArchive speed / tar -xzf", 7,
        [&] {
            const fs::path folder = emptied();
            return timed([&] {
                // A failed unpack may stop early and would count as a fast one, so it ends the run
                // instead.
                if (!unpackArchive(ArchiveKind::tarGz, archive, folder).ok) std::abort();
            });
        },
        [&] {
            const fs::path folder = emptied();
            return timed([&] {
                const ShellResult result = Shell::run("/usr/bin/tar", {"-xzf", archive.string(), "-C", folder.string()},
                                                      std::nullopt, {{"PATH", "/usr/bin:/bin"}});
                if (result.code != 0) std::abort();
            });
        },
        Ratio::speed, Target{1.0}, "unpackArchive", "tar -xzf");
    return 0;
}
