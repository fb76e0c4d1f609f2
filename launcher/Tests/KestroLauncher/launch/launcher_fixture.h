#pragma once

// A launcher object on a root of the test's own, with its window on a main
// thread the test runs (painted off-screen only) and an environment the test
// gives, never the test program's own.

#include "KestroLauncher/window/manual_queue.h"
#include "KestroLauncher/window/test_fonts.h"
#include "Platform/workspace.h"
#include "install/git_runtime.h"
#include "launch/launcher.h"
#include "support/checkout.h"
#include "support/temp_dir.h"
#include "window/window_backend.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kestro::test {

class NoWorkspace : public Workspace {
public:
    void open(const std::filesystem::path&, const EnvMap&) override {}
    void reveal(const std::filesystem::path&, const EnvMap&) override {}
};

// The environment of a launcher started from a shell with nothing of this machine's git setup.
inline EnvMap plainEnvironment(const std::filesystem::path& home) {
    return {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}, {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"LC_ALL", "C"}};
}

inline LauncherPaths pathsAt(const std::filesystem::path& root, bool isolated = true) {
    LauncherPaths paths;
    paths.root = root;
    paths.isolated = isolated;
    return paths;
}

// An update check that runs until the test ends it with an outcome (or the
// launcher using it goes), for the update gates' waits.
class HeldUpdateCheck {
public:
    HeldUpdateCheck() : state_(std::make_shared<State>()) {}
    LauncherUpdater::Checker checker() const {
        return [state = state_](const LauncherUpdater::Progress&) {
            std::unique_lock guard(state->lock);
            state->ended.wait(guard, [&] { return state->outcome.has_value(); });
            return *state->outcome;
        };
    }
    void end(LauncherUpdater::CheckOutcome outcome) const {
        {
            std::lock_guard guard(state_->lock);
            if (!state_->outcome) state_->outcome = std::move(outcome);
        }
        state_->ended.notify_all();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable ended;
        std::optional<LauncherUpdater::CheckOutcome> outcome;
    };
    std::shared_ptr<State> state_;
};

// What an updater with an update channel takes from a launcher of build `own`
// running from `bundle`; its checks are the test's own, so nothing is fetched.
inline LauncherUpdater::Context updatingContext(const std::filesystem::path& bundle, int64_t own) {
    LauncherUpdater::Context context;
    context.runningBundle = bundle;
    context.ownVersion = own;
    context.releasePublicKey = "a key is pinned";
    context.releasesURL = "http://127.0.0.1:9";
    context.env = [](const std::string& name) -> std::optional<std::string> {
        if (name == "KESTRO_LAUNCHER_UPDATE_URL") return "http://127.0.0.1:9/launcher/stable";
        return std::nullopt;
    };
    return context;
}

// The self-updater a test launcher gets; none: one without a channel, as on an isolated root.
struct UpdaterSeam {
    LauncherUpdater::Context context;
    LauncherUpdater::Checker check;
    std::function<void()> atEnd = {};  // run before the launcher goes, e.g. to end a held check
};

struct TestLauncher {
    explicit TestLauncher(const std::filesystem::path& root, Options options = {}, EnvMap environment = {},
                          bool isolated = true, std::optional<UpdaterSeam> updates = std::nullopt)
        : atEnd(updates ? updates->atEnd : std::function<void()>()),
          launcher(std::make_unique<Launcher>(
              std::move(options), pathsAt(root, isolated),
              Launcher::Host{LauncherWindow::Host{queue.thread(),
                                                  [this] {
                                                      auto made = std::make_unique<HeadlessBackend>();
                                                      backend = made.get();
                                                      return made;
                                                  },
                                                  &workspace, bundledFonts},
                             HoldWindow::Host{queue.thread(), [](const UpdateHold&) { return nullptr; },
                                              [] { return 0.0; }},
                             std::move(environment), [this] { return headless; },
                             updates ? std::optional(std::move(updates->context)) : std::nullopt,
                             updates ? std::move(updates->check) : LauncherUpdater::Checker()})) {}
    ~TestLauncher() {
        if (atEnd) atEnd();
    }

    Launcher* operator->() { return launcher.get(); }
    Launcher& operator*() { return *launcher; }

    // What the window shows once the work posted to it has run.
    const LauncherViewState& view() {
        queue.run();
        return launcher->ui.state();
    }

    // The fonts are made first, while no launcher thread runs: making them sets
    // an environment variable for a moment.
    const FontSet& fonts = bundledFonts();
    ManualQueue queue;
    NoWorkspace workspace;
    HeadlessBackend* backend = nullptr;  // once the window was first needed
    bool headless = false;               // no one can see the window
    std::function<void()> atEnd;
    std::unique_ptr<Launcher> launcher;
};

// The pinned git runtime as the installer leaves it, made of this machine's git,
// so that nothing is downloaded.
inline void seedGitRuntime(const std::filesystem::path& root) {
    const std::filesystem::path runtime = root / "runtimes" / ("git-" + std::string(kestro::Install::gitVersion()));
    std::filesystem::create_directories(runtime / "bin");
    std::filesystem::create_directories(runtime / "libexec");
    std::filesystem::create_directories(runtime / "share" / "git-core");
    std::filesystem::create_symlink("/usr/bin/git", runtime / "bin" / "git");
    std::filesystem::create_directory_symlink("/usr/lib/git-core", runtime / "libexec" / "git-core");
    std::filesystem::create_directory_symlink("/usr/share/git-core/templates",
                                              runtime / "share" / "git-core" / "templates");
}

}  // namespace kestro::test
