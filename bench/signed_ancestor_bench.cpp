// The search for the newest signed ancestor when HEAD is not signed here and
// every note is another install's (a root restored onto a new machine): the
// whole outside-changes check on histories of 50, 200 and 500 commits, the
// longer ones interleaved with the shortest. Its time should barely grow
// with the history: at 500 commits within 3 times its time at 50.
#include "LauncherUI/pq/kestro_pq.h"
#include "foundation/git_tool.h"
#include "foundation/paths.h"
#include "ratio.h"
#include "support/temp_dir.h"
#include "trust/p256_key.h"
#include "trust/tree_signer.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace kestro;

namespace {

struct History {
    test::TempDir folder;
    fs::path app = folder / "app";
    GitTool git{.bin = "/usr/bin/git", .root = std::nullopt, .baseEnv = {{"HOME", folder.path().string()}}, .ceiling = {}};
    std::unique_ptr<TreeSigner> signer;

    explicit History(int commits) {
        test::ScopedEnv key("KESTRO_LAUNCHER_KEY_FILE", (folder / "key.pem").string());
        fs::create_directories(folder / "root");
        signer = std::make_unique<TreeSigner>(LauncherPaths{folder / "root", false, std::nullopt});
        fs::create_directories(app);
        git.run({"init", "-q", "-b", "main"}, app);
        std::string stream;
        for (int i = 1; i <= commits; ++i) {
            const std::string content = "version " + std::to_string(i) + "\n";
            stream += "commit refs/heads/main\ncommitter Maker <maker@example.invalid> " +
                      std::to_string(1700000000 + i) + " +0000\ndata 1\nv\nM 644 inline file\ndata " +
                      std::to_string(content.size()) + "\n" + content + "\n";
        }
        fastImport(stream);
        // Every commit carries a classical note of another install's key.
        const P256Key theirs = P256Key::generate();
        std::string notes =
            "commit refs/notes/kestro-signed\ncommitter Maker <maker@example.invalid> 1700000000 +0000\ndata 5\nnotes\n";
        const std::string listing = git.run({"log", "--format=%H %T", "main"}, app);
        for (size_t at = 0; at < listing.size();) {
            size_t end = listing.find('\n', at);
            if (end == std::string::npos) end = listing.size();
            const std::string line = listing.substr(at, end - at);
            at = end + 1;
            const std::string commit = line.substr(0, 40), tree = line.substr(41);
            const std::string text = kpq_base64(kpq_bytes(theirs.signDer(kpq_bytes(TreeSigner::treeMessage(tree)))));
            notes += "N inline " + commit + "\ndata " + std::to_string(text.size()) + "\n" + text + "\n";
        }
        fastImport(notes);
        git.run({"reset", "-q", "--hard", "main"}, app);
    }

    void fastImport(const std::string& stream) {
        const ShellResult result = git.rawWithInput({"fast-import", "--quiet"}, app, {}, stream);
        if (result.code != 0) {
            std::fprintf(stderr, "signed_ancestor_bench: fast-import failed: %s\n", result.stderr.c_str());
            std::exit(1);
        }
    }

    // The check a start makes; nothing signed here, so no base is found.
    void check() const {
        const auto changes = signer->outsideChanges(git, app);
        if (!changes || !changes->files.empty()) {
            std::fprintf(stderr, "signed_ancestor_bench: the check found a signed ancestor\n");
            std::exit(1);
        }
    }
};

History& history(int commits) {
    static std::map<int, std::unique_ptr<History>> made;
    auto& slot = made[commits];
    if (!slot) slot = std::make_unique<History>(commits);
    return *slot;
}

void OutsideChangesCheck(benchmark::State& state) {
    const History& h = history(static_cast<int>(state.range(0)));
    for (auto _ : state) h.check();
}
BENCHMARK(OutsideChangesCheck)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    using namespace kestro::bench;
    runBenchmarks(argc, argv);
    // A check is a few git runs and, on the longer histories, the notes it
    // reads and verifies; three checks a round, so that one slow git start
    // on a busy machine weighs less.
    const History& shortest = history(50);
    const Timed at50 = warmedRepeated([&] { shortest.check(); }, 3);
    for (const int commits : {200, 500}) {
        const History& longer = history(commits);
        const std::string label = "signed-ancestor search (outside-changes check), " + std::to_string(commits) +
                                  " commits / 50 commits, 3 checks a round";
        compareAndPrint(label.c_str(), 21, warmedRepeated([&] { longer.check(); }, 3), at50, Ratio::time,
                        commits == 500 ? std::optional<Target>(Target{3.0}) : std::nullopt,
                        (std::to_string(commits) + " commits").c_str(), "50 commits");
    }
    return 0;
}
