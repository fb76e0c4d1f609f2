#pragma once

// A launcher object on a root of the test's own, with its window on a main
// thread the test runs (painted off-screen only) and an environment the test
// gives, never the test program's own.

#include "KestroLauncher/window/manual_queue.h"
#include "KestroLauncher/window/test_fonts.h"
#include "Platform/workspace.h"
#include "launch/launcher.h"
#include "support/checkout.h"
#include "support/temp_dir.h"
#include "window/window_backend.h"

#include <filesystem>
#include <memory>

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

struct TestLauncher {
    explicit TestLauncher(const std::filesystem::path& root, Options options = {}, EnvMap environment = {},
                          bool isolated = true)
        : launcher(std::make_unique<Launcher>(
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
                             std::move(environment), [this] { return headless; }})) {}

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
    std::unique_ptr<Launcher> launcher;
};

// The pinned git runtime as the installer leaves it, made of this machine's git,
// so that nothing is downloaded.
inline void seedGitRuntime(const std::filesystem::path& root) {
    const std::filesystem::path runtime = root / "runtimes" / "git-2.53.0";
    std::filesystem::create_directories(runtime / "bin");
    std::filesystem::create_directories(runtime / "libexec");
    std::filesystem::create_directories(runtime / "share" / "git-core");
    std::filesystem::create_symlink("/usr/bin/git", runtime / "bin" / "git");
    std::filesystem::create_directory_symlink("/usr/lib/git-core", runtime / "libexec" / "git-core");
    std::filesystem::create_directory_symlink("/usr/share/git-core/templates",
                                              runtime / "share" / "git-core" / "templates");
}

}  // namespace kestro::test
