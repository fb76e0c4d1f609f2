#pragma once

// An app bundle installed from a repository's tree, ready to be hydrated:
// a maker's repository (main: c1, c2; side: c3 on c2) with a release note on
// each commit, served as a bare repository through git's smart HTTP behind a
// bearer token (fetching any commit by id allowed), its history packs, the
// backend's bootstrap answering that remote, a launcher on a root of its own
// whose git runtime is this machine's git through a wrapper that notes every
// command, a tree-signing key file and a fake Bun.

#include "launch/launcher.h"

#include "LauncherUI/source_keeper.h"
#include "base/sha256.h"
#include "launcher_fixture.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

#include "support/checkout.h"
#include "support/fake_bun.h"
#include "support/release_signer.h"
#include "support/release_notes.h"
#include "support/run_keys.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestro::test {

class HydrationTest : public ::testing::Test {
protected:
    static constexpr const char* kToken = "tok-hydrate-7c1e";
    static constexpr const char* kBootstrapPath = "/api/app-source/bootstrap";

    HydrationTest() {
        maker.run({"init", "-q", "-b", "main", work.string()});
        write(".gitignore", "node_modules/\n");
        write("bun.lock", "{\"lockfileVersion\": 1}\n");
        write("package.json", "{\"name\": \"kestro\"}\n");
        write("packages/desktop/launcher.json", "{}\n");
        write("packages/desktop-vark/host/main.tsx", "export {};\n");
        write("scripts/run.sh", "#!/bin/sh\necho run\n");
        std::filesystem::permissions(work / "scripts/run.sh", std::filesystem::perms(0755));
        std::filesystem::create_symlink("bun.lock", work / "lock-link");
        c1 = commit("c1");
        write("README.md", "Kestro\n");
        c2 = commit("c2");
        maker.run({"checkout", "-q", "-b", "side"}, work);
        write("side.txt", "side\n");
        c3 = commit("c3");
        maker.run({"checkout", "-q", "main"}, work);

        maker.run({"init", "-q", "--bare", "-b", "main", bare.string()});
        maker.run({"config", "uploadpack.allowAnySHA1InWant", "true"}, bare);
        maker.run({"push", "-q", bare.string(), "main", "side", "+" + std::string(AppRelease::notesRef)}, work);

        pack(c2, fullPack);
        pack(c1, oldPack);

        server.route("/git",
                     {{"kind", "git"}, {"prefix", true}, {"root", (dir / "served").string()}, {"token", kToken}});
        answer(remote());

        std::filesystem::create_directories(root / "logs");  // made at start-up
        seedRecordingGit();
        writeFakeBun(bunBin);
        std::filesystem::create_directories(bunCalls);
        relaunch();
    }

    // A launcher on the root asking the test's backend unless the options say
    // otherwise, with these variables in its environment besides the usual ones.
    void relaunch(const EnvMap& extra = {}, std::optional<Options> given = std::nullopt) {
        launcher.reset();
        EnvMap environment = plainEnvironment(dir / "home");
        environment["FAKE_BUN_HOOK"] = bunHook.string();
        environment["FAKE_BUN_CALLS"] = bunCalls.string();
        for (const auto& [name, value] : extra) environment[name] = value;
        Options options;
        options.backend = server.base();
        launcher = std::make_unique<TestLauncher>(root, given.value_or(options), environment);
        (*launcher)->bun = kestro::Install::ReadyRuntime{bunBin, "1.4.6"};
    }

    Launcher& hydrator() { return **launcher; }

    std::string remote() const { return server.url("/git/kestro/app-source.git"); }
    void answer(const std::string& remoteUrl) {
        server.unroute(kBootstrapPath);
        server.route(kBootstrapPath,
                     {{"kind", "bootstrap"}, {"answer", {{"upstream", {{"remote", remoteUrl}, {"token", kToken}}}}}});
    }

    // The commit's files as an app bundle unpacks them, without git, and its
    // facts as the install recorded them.
    struct Bundle {
        std::optional<std::string> history;
        std::optional<std::string> historySha256;
        std::optional<std::string> tree;
        std::optional<std::string> branch = "main";
    };
    void install(const std::string& commitId, const Bundle& bundle) {
        std::filesystem::create_directories(app());
        const ShellResult unpacked = Shell::run(
            "/bin/sh",
            {"-c", "\"$0\" archive --format=tar \"$1\" | tar -x -C \"$2\"", maker.bin, commitId, app().string()}, work,
            maker.baseEnv);
        ASSERT_EQ(unpacked.code, 0) << unpacked.stderr;
        hydrator().state.update(hydrator().paths(), [&](LauncherState& facts) {
            facts = LauncherState{};
            facts.installedAt = "2025-01-01T00:00:00Z";
            facts.bundleCommit = commitId;
            facts.bundleHistory = bundle.history;
            facts.bundleHistorySha256 = bundle.historySha256;
            facts.bundleTree = bundle.tree;
            facts.bundleBranch = bundle.branch;
            facts.bundleReadyAt = "2025-01-01T00:00:01Z";
        });
    }
    // The usual bundle: c2 with its whole history in a local pack and its signed tree.
    Bundle withHistory() const { return {fullPack.string(), sha256File(fullPack), treeOf(c2), "main"}; }

    std::filesystem::path app() const { return root / "app"; }
    std::string treeOf(const std::string& commitId) const {
        return maker.run({"rev-parse", commitId + "^{tree}"}, work);
    }
    std::string in(const std::vector<std::string>& arguments) const { return maker.run(arguments, app()); }

    // Whether this install's notes sign the checkout's HEAD.
    int headSigned() {
        ScopedEnv key("KESTRO_LAUNCHER_KEY_FILE", keyFile.string());
        const auto signer = hydrator().signer();
        if (!signer) return -2;
        SharedHost host(maker, *signer, app());
        return sk_commit_is_signed(host.raw(), in({"rev-parse", "HEAD"}));
    }

    // The git commands the launcher ran, one line of arguments each.
    std::vector<std::string> gitCalls() const {
        std::vector<std::string> lines;
        std::ifstream calls(gitLog);
        for (std::string line; std::getline(calls, line);) lines.push_back(line);
        return lines;
    }
    std::vector<std::string> gitCalls(const std::string& containing) const {
        std::vector<std::string> found;
        for (const auto& line : gitCalls())
            if (line.find(containing) != std::string::npos) found.push_back(line);
        return found;
    }
    void forgetGitCalls() const { std::filesystem::remove(gitLog); }

    // Waits for the background hydration to end (a minute at most, so a fault shows as a failure, not a hang).
    bool hydrationEnded() {
        return eventually([&] { return hydrator().hydration([](Launcher::Hydration& h) { return h.finished; }); });
    }
    template <typename Test>
    bool eventually(Test&& test) {
        for (int tries = 0; tries < 2400; ++tries) {
            if (test()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    nlohmann::json hydrationFile() const {
        return nlohmann::json::parse(readFile(Launcher::hydrationFile(pathsAt(root))));
    }

    TempDir dir;
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    const std::filesystem::path keyFile = dir / "keys/tree.pem";
    ScopedEnv key{"KESTRO_LAUNCHER_KEY_FILE", keyFile.string()};
    TestServer server;
    GitTool maker = plainGit(dir / "maker-home");
    const std::filesystem::path work = dir / "work";
    const std::filesystem::path bare = dir / "served/kestro/app-source.git";
    const std::filesystem::path fullPack = dir / "history.pack";
    const std::filesystem::path oldPack = dir / "old-history.pack";
    const std::filesystem::path root = dir / "root";
    const std::filesystem::path gitLog = dir / "git-calls.txt";
    const std::filesystem::path bunBin = dir / "bun/bun";
    const std::filesystem::path bunHook = dir / "bun-hook.sh";
    const std::filesystem::path bunCalls = dir / "bun-calls";
    std::string c1, c2, c3;
    std::unique_ptr<TestLauncher> launcher;

private:
    void write(const std::string& path, const std::string& bytes) const { writeFile(work / path, bytes); }

    // Commits everything, with a release note on the commit signed by the pinned key.
    std::string commit(const std::string& message) {
        const std::string date = "@" + std::to_string(1700000000 + ++clock_) + " +0000";
        const EnvMap who{{"GIT_AUTHOR_NAME", "Maker"},    {"GIT_AUTHOR_EMAIL", "maker@example.invalid"},
                         {"GIT_COMMITTER_NAME", "Maker"}, {"GIT_COMMITTER_EMAIL", "maker@example.invalid"},
                         {"GIT_AUTHOR_DATE", date},       {"GIT_COMMITTER_DATE", date}};
        maker.run({"add", "-A"}, work);
        maker.run({"commit", "-q", "-m", message}, work, who);
        const std::string head = maker.run({"rev-parse", "HEAD"}, work);
        addSourceReleaseNote(maker, work, dir.path(), head, "main", 1700000000000 + clock_ * 1000, nullptr, who);
        return head;
    }

    // The commit and all it stands on, as one self-contained pack.
    void pack(const std::string& commitId, const std::filesystem::path& file) const {
        const ShellResult made = Shell::run(
            "/bin/sh",
            {"-c", "echo \"$1\" | \"$0\" pack-objects --revs --stdout >\"$2\"", maker.bin, commitId, file.string()},
            work, maker.baseEnv);
        ASSERT_EQ(made.code, 0) << made.stderr;
    }

    // The pinned git runtime made of this machine's git, whose git notes its arguments first.
    void seedRecordingGit() const {
        seedGitRuntime(root);
        const std::filesystem::path bin = root / "runtimes/git-2.53.0/bin/git";
        std::filesystem::remove(bin);
        writeFile(bin, "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + gitLog.string() + "'\nexec /usr/bin/git \"$@\"\n");
        std::filesystem::permissions(bin, std::filesystem::perms(0755));
    }

    int clock_ = 0;
};

}  // namespace kestro::test
