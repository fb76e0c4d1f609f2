// Handing the start to a newer installed launcher, whose launcher is a small
// shell script: it writes its arguments and environment, and whether it could
// take the instance lock, into the test's folder.
#include "update/launcher_updater.h"

#include "Platform/inbox.h"
#include "foundation/process_environment.h"
#include "update/instance_lock.h"
#include "update/open_links.h"

#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

using namespace kestro;
using kestro::test::LogCapture;
using kestro::test::TempDir;
using testing::ElementsAre;
using testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// The environment start-up takes, set before anything reads it.
const bool environmentSet = [] {
    ::setenv("SECRET_CANARY", "1", 1);
    ::setenv("LD_LIBRARY_PATH", "/nowhere", 1);
    ::setenv("XDG_DATA_HOME", "/tmp/data-home", 1);
    ::setenv("KESTRO_LAUNCHER_STABLE_SECONDS", "7", 1);
    ::setenv("KESTRO_LAUNCHER_TRIAL_TIMEOUT_SECONDS", "9", 1);
    return true;
}();

bool lockFree(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

struct HandOver {
    TempDir dir;
    const fs::path installed = dir / "Applications" / "Kestro.app";
    const fs::path root = dir / "root";
    const fs::path lockFile = root / "launcher.lock";
    const fs::path hold = root / "launcher-handover-hold.json";
    std::unique_ptr<LauncherUpdater> updater;

    // This launcher runs build 120 and holds the lock; the installed one is `installedVersion`.
    explicit HandOver(int installedVersion = 121, bool holdsLock = true) {
        EXPECT_TRUE(environmentSet);
        test::writeFile(installed / "Contents/Info.json",
                        R"({"CFBundleVersion": ")" + std::to_string(installedVersion) + R"("})");
        const fs::path executable = installed / "Contents/MacOS/KestroLauncher";
        test::writeFile(executable, "#!/bin/sh\ncd '" + dir.path().string() + R"('
for a in "$@"; do echo "$a"; done > arguments
env > environment
flock -n ')" + lockFile.string() + "' true && echo free > lock || echo held > lock\n");
        fs::permissions(executable, fs::perms(0755));
        fs::create_directories(root);
        if (holdsLock) {
            const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
                throw std::system_error(errno, std::generic_category(), "flock " + lockFile.string());
            InstanceLock::setFd(fd);
        }
        LauncherPaths paths;
        paths.root = root;
        LauncherUpdater::Context context;
        context.runningBundle = installed;
        context.ownVersion = 120;
        context.env = [](const std::string&) { return std::nullopt; };
        updater = std::make_unique<LauncherUpdater>(paths, false, context);
    }
    ~HandOver() {
        if (InstanceLock::fd() >= 0) ::close(InstanceLock::fd());
        InstanceLock::setFd(-1);
        (void)OpenLinks::takeAll();
    }

    // What the started launcher wrote, once it has written it all.
    std::vector<std::string> lines(const std::string& name) const {
        EXPECT_TRUE(test::waitForText(dir / "lock", "e\n", std::chrono::seconds(30)));
        std::vector<std::string> out;
        std::istringstream text(test::readFile(dir / name));
        for (std::string line; std::getline(text, line);) out.push_back(line);
        return out;
    }
};

}  // namespace

TEST(HandOver, TheNewerInstalledLauncherIsStartedWithTheLockLetGoTheLinksTheHoldAndTheSessionsVariablesOnly) {
    HandOver handOver;
    OpenLinks::add("kestro://open/first");
    OpenLinks::add("kestro://open/second");
    const nlohmann::json hold = {{"image", "/tmp/picture.png"}, {"frame", {{"x", 1}}}};
    LogCapture log;
    EXPECT_TRUE(handOver.updater->handOver(121, hold, false));

    EXPECT_THAT(log.messages("update: "), ElementsAre("update: handing over to 121",
                                                      StartsWith("update: launcher 121 started as pid ")));
    EXPECT_THAT(handOver.lines("arguments"),
                ElementsAre("--start", "--hold-window", handOver.hold.string(), "kestro://open/first",
                            "kestro://open/second"));
    EXPECT_EQ(nlohmann::json::parse(test::readFile(handOver.hold)), hold);
    EXPECT_EQ(OpenLinks::count(), 0u);
    // Let go, not closed: the new launcher could take it.
    EXPECT_EQ(handOver.lines("lock"), std::vector<std::string>{"free"});
    EXPECT_GE(::fcntl(InstanceLock::fd(), F_GETFD), 0);

    std::map<std::string, std::string> env;
    for (const auto& line : handOver.lines("environment"))
        if (const size_t equals = line.find('='); equals != std::string::npos)
            env[line.substr(0, equals)] = line.substr(equals + 1);
    EXPECT_EQ(env["XDG_DATA_HOME"], "/tmp/data-home");
    EXPECT_EQ(env["KESTRO_LAUNCHER_STABLE_SECONDS"], "7");
    for (const char* dropped : {"SECRET_CANARY", "LD_LIBRARY_PATH", "KESTRO_LAUNCHER_TRIAL_TIMEOUT_SECONDS",
                                "KESTRO_LAUNCHER_LOCK_FD", "KESTRO_LAUNCHER_TRIAL_FD"})
        EXPECT_EQ(env.count(dropped), 0u) << dropped;
}

TEST(HandOver, ThisLaunchersInboxStopsTakingLinksBeforeTheNewerLauncherStarts) {
    HandOver handOver;
    const fs::path socket = handOver.root / "launcher.sock";
    const auto inbox = Inbox::listen(socket, {.reopen = {}, .links = [](const std::vector<std::string>& urls, const std::shared_ptr<Inbox::Receipt>&) {
                                                  for (const auto& url : urls) OpenLinks::add(url);
                                              }});
    ASSERT_TRUE(inbox);
    ASSERT_EQ(Inbox::deliver(socket, {"link kestro://open/before"}, std::chrono::seconds(30)), 0);
    std::vector<std::string> seen;
    handOver.updater->stopTakingLinks = [&] {
        seen.push_back(fs::exists(handOver.dir / "arguments") ? "stop after the start" : "stop");
        inbox->close();
    };
    handOver.updater->takeLinksAgain = [&] { seen.push_back("again"); };
    EXPECT_TRUE(handOver.updater->handOver(121, std::nullopt, false));
    EXPECT_EQ(seen, std::vector<std::string>{"stop"});
    // A later start finds nobody here and tries again, until the new launcher answers.
    EXPECT_FALSE(Inbox::answering(socket));
    EXPECT_THAT(handOver.lines("arguments"), ElementsAre("--start", "kestro://open/before"));
}

TEST(HandOver, WithTheWindowAndNothingElseTheLauncherGetsStartAndShowOnly) {
    HandOver handOver;
    EXPECT_TRUE(handOver.updater->handOver(121, std::nullopt, true));
    EXPECT_THAT(handOver.lines("arguments"), ElementsAre("--start", "--show"));
    EXPECT_FALSE(fs::exists(handOver.hold));
}

TEST(HandOver, ALauncherThatCannotBeStartedLeavesTheLockTheLinksAndNoHoldFile) {
    HandOver handOver;
    fs::permissions(handOver.installed / "Contents/MacOS/KestroLauncher", fs::perms(0644));
    OpenLinks::add("kestro://open/first");
    OpenLinks::add("kestro://open/second");
    LogCapture log;
    std::vector<std::string> seen;
    handOver.updater->stopTakingLinks = [&] { seen.push_back("stop"); };
    handOver.updater->takeLinksAgain = [&] { seen.push_back("again"); };
    EXPECT_FALSE(handOver.updater->handOver(121, nlohmann::json{{"image", "/tmp/p.png"}}, true));

    EXPECT_THAT(log.messages("update: "),
                ElementsAre("update: handing over to 121", StartsWith("update: handover to 121 failed: ")));
    // It takes links again.
    EXPECT_EQ(seen, (std::vector<std::string>{"stop", "again"}));
    EXPECT_EQ(OpenLinks::takeAll(), (std::vector<std::string>{"kestro://open/first", "kestro://open/second"}));
    EXPECT_FALSE(fs::exists(handOver.hold));
    EXPECT_FALSE(lockFree(handOver.lockFile));
}

TEST(HandOver, WhenTheLockIsHeldElsewhereAfterAFailedStartKestroIsLeftToTheOtherLauncher) {
    HandOver handOver(121, false);
    fs::permissions(handOver.installed / "Contents/MacOS/KestroLauncher", fs::perms(0644));
    test::ChildProcess other("/usr/bin/flock", {handOver.lockFile.string(), "sleep", "30"}, {});
    // Held once flock has made the file and locked it.
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(handOver.lockFile) && !lockFree(handOver.lockFile); },
                                std::chrono::seconds(30)));
    OpenLinks::add("kestro://open/first");
    LogCapture log;
    EXPECT_TRUE(handOver.updater->handOver(121, nlohmann::json{{"image", "/tmp/p.png"}}, false));
    EXPECT_THAT(log.messages("update: "),
                ElementsAre("update: handing over to 121", StartsWith("update: handover to 121 failed: "),
                            "update: the new launcher took the lock anyway; leaving Kestro to it"));
    EXPECT_EQ(OpenLinks::count(), 0u);
    EXPECT_TRUE(fs::exists(handOver.hold));
}

TEST(HandOver, AnInstalledLauncherNoNewerIsNoHandOver) {
    for (const int installedVersion : {120, 119}) {
        HandOver handOver(installedVersion);
        LogCapture log;
        EXPECT_FALSE(handOver.updater->handOver(121, std::nullopt, true));
        EXPECT_THAT(log.messages("update: "), ElementsAre("update: launcher 121 isn't waiting any more"));
        EXPECT_FALSE(lockFree(handOver.lockFile));
    }
}

TEST(HandOver, TheEnvironmentKeepsTheLaunchersOwnVariablesAndTheSessionsOnly) {
    const EnvMap given = {{"HOME", "/home/u"},           {"USER", "u"},
                          {"LOGNAME", "u"},              {"SHELL", "/bin/sh"},
                          {"PATH", "/usr/bin"},          {"LANG", "C.UTF-8"},
                          {"LC_TIME", "de_DE.UTF-8"},    {"TZ", "Europe/Paris"},
                          {"DISPLAY", ":1"},             {"WAYLAND_DISPLAY", "wayland-0"},
                          {"XAUTHORITY", "/x"},          {"XDG_DATA_HOME", "/d"},
                          {"XDG_RUNTIME_DIR", "/run/u"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"},
                          {"KESTRO_LAUNCHER_ROOT", "/r"}, {"KESTRO_BROWSER_EXT_PORT", "9"},
                          {"KESTRO_DATA_DIR", "/k"},     {"LD_PRELOAD", "/evil.so"},
                          {"LD_LIBRARY_PATH", "/l"},     {"KESTRO_LAUNCHER_LOCK_FD", "3"},
                          {"KESTRO_LAUNCHER_TRIAL_FD", "4"}, {"KESTRO_LAUNCHER_TRIAL_INSTALLED", "/i"},
                          {"KESTRO_LAUNCHER_NET_WAIT_SECONDS", "5"}, {"SECRET_CANARY", "1"},
                          {"XDGX", "no"}};
    const EnvMap kept = LauncherUpdater::handoverEnv(given);
    for (const auto& [name, value] : given) {
        const bool drops = name.starts_with("LD_") || name.starts_with("KESTRO_LAUNCHER_LOCK") ||
                           name.starts_with("KESTRO_LAUNCHER_TRIAL") || name == "KESTRO_LAUNCHER_NET_WAIT_SECONDS" ||
                           name == "SECRET_CANARY" || name == "XDGX";
        EXPECT_EQ(kept.count(name), drops ? 0u : 1u) << name;
    }
    EXPECT_EQ(LauncherUpdater::handoverEnvironment().size(), 28u);
}
