#pragma once

// The launcher's main loop on a thread of its own, as start-up runs it, with
// the window's work on the test's thread. The application's source is
// published by a maker to a bare repository on this machine, which the
// launcher clones as its --source; the engine is the fake application, which
// follows the file "scenario" of the version checked out, and Bun is the
// stand-in. Nothing leaves this machine.

#include "launch/launcher.h"
#include "launcher_fixture.h"
#include "supervision_fixture.h"

#include "LauncherUI/source_keeper.h"
#include "support/checkout.h"
#include "support/fake_app.h"
#include "support/fake_bun.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "trust/shared_host.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestro::test {

// run() on a thread of its own. The test's thread is the window's main
// thread: it runs the window's work while it waits. A run that spawns the
// application more often than its limit is stopped and fails the test, so a
// start that loops ends instead of hanging.
class MainLoopRun {
public:
    explicit MainLoopRun(TestLauncher& launcher, size_t runLimit = 6) : launcher_(launcher), runLimit_(runLimit) {
        thread_ = std::thread([this] {
            status_ = launcher_->run();
            done_ = true;
        });
    }
    ~MainLoopRun() {
        if (done_) {
            if (thread_.joinable()) thread_.join();
            return;
        }
        stop();
        if (!finish(std::chrono::seconds(60))) {
            ADD_FAILURE() << "the main loop did not end";
            std::abort();
        }
    }
    MainLoopRun(const MainLoopRun&) = delete;
    MainLoopRun& operator=(const MainLoopRun&) = delete;

    // Runs the window's work until the test holds; false when the time-out
    // passes first, or the main loop ended without it.
    bool until(const std::function<bool()>& holds, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            launcher_.queue.run();
            if (holds()) return true;
            if (done_) {
                launcher_.queue.run();
                return holds();
            }
            if (spawned() > runLimit_ && !stopped_) {
                ADD_FAILURE() << "the application was started more than " << runLimit_ << " times";
                stop();
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool logged(std::string_view prefix, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return until([&] { return !log.messages(prefix).empty(); }, timeout);
    }
    // What the window shows, once the work posted to it has run.
    const LauncherViewState& view() {
        launcher_.queue.run();
        return launcher_->ui.state();
    }

    // The exit status once run() returned; none when it still runs after the time-out.
    std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        if (!until([&] { return done_.load(); }, timeout)) return std::nullopt;
        if (thread_.joinable()) thread_.join();
        return status_;
    }
    // Ends the run from outside: no application starts any more, a wait for
    // the network stops, and a window waiting for a choice is closed.
    void stop() {
        stopped_ = true;
        launcher_->current.stop();
        launcher_->setupStopped = true;
        launcher_->commands.post(LauncherCommand::close);
    }

    size_t spawned() const { return log.messages("supervisor: spawned").size(); }
    // Failure windows shown so far.
    size_t failures() const { return log.messages("launcher: failure: ").size(); }

    LogCapture log;

private:
    TestLauncher& launcher_;
    const size_t runLimit_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    bool stopped_ = false;
    int status_ = -1;
};

class StartTest : public ::testing::Test {
protected:
    StartTest() {
        seedGitRuntime(root);
        maker.run({"init", "-q", "-b", "main", work.string()});
        maker.run({"init", "-q", "--bare", "-b", "main", bare.string()});
        writeFakeBun(fakeBun);
    }

    // Commits a version whose application follows the scenario, with the
    // files given (none removes one), and publishes it on main.
    std::string publish(const std::vector<std::string>& scenario,
                        const std::map<std::string, std::optional<std::string>>& files = {}) {
        writeFile(work / "packages/desktop-vark/host/main.tsx", "// the engine host\n");
        writeFile(work / "scenario", fakeAppScenario(scenario) + "\n");
        writeFile(work / "bun.lock", "{}\n");
        writeFile(work / ".gitignore", "node_modules/\n");
        for (const auto& [path, bytes] : files) {
            if (bytes)
                writeFile(work / path, *bytes);
            else
                std::filesystem::remove(work / path);
        }
        maker.run({"add", "-A"}, work);
        maker.run({"commit", "-q", "-m", "version " + std::to_string(++versions_)}, work, GitTool::identityEnv());
        maker.run({"push", "-q", bare.string(), "main"}, work);
        return maker.run({"rev-parse", "HEAD"}, work);
    }

    // The source, Bun and engine of this machine, unless the test gives its own.
    Options options(Options given = {}) const {
        if (!given.source) given.source = bare.string();
        if (!given.localBun) given.localBun = fakeBun.string();
        if (!given.engineBin) given.engineBin = fakeApp().string();
        return given;
    }
    EnvMap environment() const {
        EnvMap env = plainEnvironment(dir / "home");
        env["KESTRO_FAKE_APP_SCENARIO_FILE"] = "scenario";
        env["KESTRO_FAKE_APP_RECORD"] = (dir / "record").string();
        env["KESTRO_FAKE_APP_LIFETIME_MS"] = "60000";
        env["FAKE_BUN_CALLS"] = (dir / "bun-calls").string();
        return env;
    }
    std::unique_ptr<TestLauncher> launcher(Options given = {}, std::optional<EnvMap> env = std::nullopt) {
        auto made = std::make_unique<TestLauncher>(root, options(std::move(given)), env ? *env : environment());
        (*made)->supervisionTimings = quickTimings();
        return made;
    }
    // A launcher whose self-updater has a channel and whose first update check
    // runs until the test ends it; a running launcher of build 120 with no
    // newer one beside it.
    std::unique_ptr<TestLauncher> launcherWithUpdates(Options given = {}) {
        auto made = std::make_unique<TestLauncher>(
            root, options(std::move(given)), environment(), true,
            UpdaterSeam{updatingContext(dir / "apps" / "Kestro.app", 120), updateCheck.checker(),
                        [check = updateCheck] { check.end(LauncherUpdater::CheckOutcome::failed("the test ended")); }});
        (*made)->supervisionTimings = quickTimings();
        (*made)->fallBackPause = 0;
        return made;
    }
    HeldUpdateCheck updateCheck;

    // Installs what is published, as a first start does, without starting it.
    void install() { (*launcher())->prepareForLaunch(); }

    // Commits a change in the checkout and signs it, as the application's own
    // signed commits are made.
    std::string commitInCheckout(Launcher& launcher, const std::vector<std::string>& scenario) {
        const Launcher::Tools made = launcher.tools(true);
        writeFile(app / "scenario", fakeAppScenario(scenario) + "\n");
        made.git.run({"add", "-A"}, app);
        made.git.run({"commit", "-q", "-m", "own change"}, app, GitTool::identityEnv());
        SharedHost host(made.git, *made.signer, app);
        EXPECT_TRUE(sk_sign_head(host.raw()).has_value()) << host.error();
        return made.git.run({"rev-parse", "HEAD"}, app);
    }

    // What the application received, in order, of one kind.
    std::vector<nlohmann::json> received(const std::string& op) const { return recorded(dir / "record", op); }

    std::string head() const { return checkoutGit().run({"rev-parse", "HEAD"}, app); }
    std::string tree(const std::string& commit) const {
        return checkoutGit().run({"rev-parse", commit + "^{tree}"}, app);
    }
    GitTool checkoutGit() const { return plainGit(dir / "home"); }

    TempDir dir;
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv key{"KESTRO_LAUNCHER_KEY_FILE", (dir / "keys" / "tree.pem").string()};
    const std::filesystem::path root = dir / "root";
    const std::filesystem::path app = root / "app";
    const std::filesystem::path work = dir / "work";
    const std::filesystem::path bare = dir / "source.git";
    const std::filesystem::path fakeBun = dir / "bun";
    GitTool maker = plainGit(dir / "maker");

private:
    int versions_ = 0;
};

}  // namespace kestro::test
