#include "launch/launcher.h"

#include "update/open_links.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

using namespace kestro;
using kestro::test::LogCapture;
using kestro::test::TempDir;
using testing::ElementsAre;
using testing::StartsWith;

namespace {

// An application process that exists only for the slot.
struct NoProcess : ApplicationProcess {
    pid_t pid() const override { return 0; }
    void terminate() override {}
    void kill() override {}
    bool waitExit(std::chrono::milliseconds) override { return true; }
    void postTimer(const std::string&) override {}
};

LauncherPaths pathsAt(const std::filesystem::path& root) {
    LauncherPaths paths;
    paths.root = root;
    paths.isolated = true;
    return paths;
}

}  // namespace

TEST(CurrentApplication, OnceStoppingNoProcessBecomesCurrent) {
    CurrentApplication current;
    EXPECT_EQ(current.get(), nullptr);
    const auto first = std::make_shared<NoProcess>();
    EXPECT_TRUE(current.replace(first));
    EXPECT_EQ(current.get(), first);

    EXPECT_EQ(current.stop(), first);
    EXPECT_TRUE(current.stopping());
    EXPECT_FALSE(current.replace(std::make_shared<NoProcess>()));
    EXPECT_EQ(current.get(), first);
    EXPECT_TRUE(current.replace(nullptr));  // the process that ended may still be cleared
    EXPECT_EQ(current.get(), nullptr);
}

TEST(CurrentApplication, ReadersKeepTheProcessTheyGotWhileItIsReplaced) {
    CurrentApplication current;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            if (auto process = current.get()) {
                EXPECT_EQ(process->pid(), 0);
            }
        }
    });
    for (int i = 0; i < 10000; ++i) current.replace(i % 3 == 0 ? nullptr : std::make_shared<NoProcess>());
    done = true;
    reader.join();
}

TEST(Launcher, RunServesCommandsUntilTheWindowIsClosed) {
    TempDir root;
    LogCapture log;
    Options options;
    options.selfTest = true;
    Launcher launcher(options, pathsAt(root.path()));
    launcher.commands.post(LauncherCommand::start);
    launcher.commands.post(LauncherCommand::repair);
    launcher.commands.post(LauncherCommand::close);
    EXPECT_EQ(launcher.run(), 0);
    EXPECT_THAT(log.messages(),
                ElementsAre("launcher: start root=" + root.path().string() + " server=default version=0 selfTest=true "
                            "start=false pid=" + std::to_string(::getpid()),
                            "launcher: starting Kestro"));

    LogCapture recoveryLog;
    options.recovery = true;
    Launcher recovery(options, pathsAt(root.path()));
    recovery.commands.post(LauncherCommand::close);
    EXPECT_EQ(recovery.run(), 0);
    EXPECT_THAT(recoveryLog.messages(), ElementsAre(StartsWith("launcher: start root="),
                                                    "launcher: recovery window: waiting for a choice"));
}

TEST(Launcher, TakesTheSelfHostedServerUnlessABackendIsGiven) {
    TempDir root;
    test::writeFile(root / "server.json",
                    R"({"origin": "https://kestro.example", "serverId": "team", "name": "Team"})");
    test::writeFile(root / "servers/team/launcher-state.json", R"({"installedAt": "2025-01-02T03:04:05Z"})");

    Launcher chosen(Options{}, pathsAt(root.path()));
    ASSERT_TRUE(chosen.paths().server.has_value());
    EXPECT_EQ(chosen.paths().server->origin, "https://kestro.example");
    EXPECT_EQ(chosen.state.current().installedAt, "2025-01-02T03:04:05Z");
    EXPECT_EQ(chosen.ui.logs(), root / "logs");

    Options explicitBackend;
    explicitBackend.backend = "https://backend.example";
    Launcher given(explicitBackend, pathsAt(root.path()));
    EXPECT_FALSE(given.paths().server.has_value());
    EXPECT_EQ(given.state.current(), LauncherState{});
}

TEST(Launcher, OpenedQueuesOnlyValidLinks) {
    TempDir root;
    Launcher launcher(Options{}, pathsAt(root.path()));
    LogCapture log;
    launcher.opened({"kestro://", "https://x.example"});
    EXPECT_TRUE(log.messages().empty());
    launcher.opened({"kestro://open/1", "not a link", "KESTRO://open/2"});
    EXPECT_THAT(log.messages(), ElementsAre("launcher: opened with 2 kestro:// link(s)"));
    EXPECT_EQ(OpenLinks::next(), "kestro://open/1");
    EXPECT_EQ(OpenLinks::next(), "KESTRO://open/2");
    EXPECT_EQ(OpenLinks::next(), std::nullopt);
}
