// The built launcher, run as a user would: from a temporary Kestro.app with
// KESTRO_LAUNCHER_ROOT pointing into the test's own folder.
#include "Platform/inbox.h"
#include "foundation/options.h"

#include "support/bundled_self.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using namespace kestro;
using namespace std::chrono_literals;
using kestro::test::ChildProcess;
using kestro::test::Environment;
using kestro::test::TempDir;
using kestro::test::waitForText;
namespace fs = std::filesystem;

namespace {

const fs::path builtLauncher = KESTRO_LAUNCHER_EXECUTABLE;
constexpr auto patience = 30s;  // only ever reached when something is wrong

// A Kestro.app holding the built launcher, and a root for it.
struct Install {
    explicit Install(const std::optional<std::string>& infoJson = R"({"CFBundleVersion": "1207"})",
                     const std::string& bundleName = "Kestro.app") {
        executable = test::placeInBundle(builtLauncher, dir / "Applications" / bundleName, "KestroLauncher", infoJson);
    }

    Environment env() const {
        // It registers itself for kestro:// links: in the test's folder, never the user's.
        Environment env = test::userEnvironment(dir.path());
        env["KESTRO_LAUNCHER_ROOT"] = root.string();
        // A start asks this machine for Kestro, where nothing answers: it waits for the connection.
        env["KESTRO_LAUNCHER_BACKEND_URL"] = "http://127.0.0.1:9";
        return env;
    }

    // A command line that starts Kestro, with a Bun of its own, so nothing is fetched from elsewhere.
    std::vector<std::string> starting(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"--bun", (dir / "no-bun").string()});
        return arguments;
    }

    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& arguments = {}) const {
        return std::make_unique<ChildProcess>(executable, arguments, env());
    }

    // Starts the launcher and waits until its main loop runs.
    std::unique_ptr<ChildProcess> startRunning(const std::vector<std::string>& arguments = {}) const {
        auto launcher = start(starting(arguments));
        EXPECT_TRUE(waitForText(log(), "launcher: starting Kestro", patience)) << launcher->err();
        return launcher;
    }

    // A launcher on trial, started with --start by the installed launcher at
    // `installed`, which holds the lock and hands it over with its end of a
    // socket; once its main loop runs.
    struct OnTrial {
        int lock = -1;     // the starting launcher's
        int starter = -1;  // the starting launcher's end of the socket
        std::unique_ptr<ChildProcess> launcher;
    };
    OnTrial startOnTrial(const fs::path& installed) const {
        OnTrial trial;
        fs::create_directories(root);
        trial.lock = ::open(lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        int pair[2];
        if (trial.lock < 0 || ::flock(trial.lock, LOCK_EX | LOCK_NB) != 0 ||
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::system_error(errno, std::generic_category(), "taking " + lockFile().string() + " for a trial");
        trial.starter = pair[0];
        Environment handed = env();
        handed["KESTRO_LAUNCHER_LOCK_FD"] = std::to_string(trial.lock);
        handed["KESTRO_LAUNCHER_TRIAL_FD"] = std::to_string(pair[1]);
        handed["KESTRO_LAUNCHER_TRIAL_INSTALLED"] = installed.string();
        trial.launcher = std::make_unique<ChildProcess>(executable, starting({"--start"}), handed,
                                                        std::vector<int>{trial.lock, pair[1]});
        ::close(pair[1]);
        EXPECT_TRUE(waitForText(log(), "launcher: starting Kestro", patience)) << trial.launcher->err() << logText();
        return trial;
    }

    std::string logText() const { return fs::exists(log()) ? test::readFile(log()) : ""; }
    fs::path log() const { return root / "logs" / "launcher.log"; }
    fs::path lockFile() const { return root / "launcher.lock"; }

    TempDir dir;
    fs::path root = dir / "root";
    fs::path executable;
};

int finish(ChildProcess& process) {
    const auto status = process.wait(patience);
    EXPECT_TRUE(status.has_value()) << "still running";
    return status.value_or(-1);
}

bool lockedElsewhere(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    return locked;
}

}  // namespace

TEST(Launcher, VersionPrintsOnlyTheBuildNumberAndCreatesNothing) {
    const std::vector<std::vector<std::string>> commandLines = {
        {"--version"}, {"--start", "--version"}, {"--source", "--version"}, {"-h", "--version"}, {"--version", "--nope"}};
    for (const auto& info : {std::optional<std::string>(R"({"CFBundleVersion": " 1207\t"})"),
                             std::optional<std::string>()}) {
        Install install(info);
        for (const auto& arguments : commandLines) {
            auto launcher = install.start(arguments);
            EXPECT_EQ(finish(*launcher), 0);
            EXPECT_EQ(launcher->out(), info ? "1207\n" : "0\n") << arguments.front();
            EXPECT_EQ(launcher->err(), "");
            EXPECT_FALSE(fs::exists(install.root));
        }
    }
    // Outside any bundle there is no information list.
    Install install;
    const fs::path unbundled = install.dir / "bin" / "KestroLauncher";
    fs::create_directories(unbundled.parent_path());
    fs::copy_file(builtLauncher, unbundled);
    ChildProcess plain(unbundled, {"--version"}, install.env());
    EXPECT_EQ(finish(plain), 0);
    EXPECT_EQ(plain.out(), "0\n");
}

TEST(Launcher, UsageAndCommandLineErrors) {
    Install install;
    for (const char* help : {"-h", "--help"}) {
        auto launcher = install.start({"--recovery", help});
        EXPECT_EQ(finish(*launcher), 0);
        EXPECT_EQ(launcher->out(), std::string(usageText()) + "\n");
        EXPECT_EQ(launcher->out().size(), 2101u);
    }
    auto missing = install.start({"--source"});
    EXPECT_EQ(finish(*missing), 64);
    EXPECT_EQ(missing->err(), "--source needs a value\n" + std::string(usageText()) + "\n");
    auto unknown = install.start({"--recovery-choice", "later"});
    EXPECT_EQ(finish(*unknown), 64);
    EXPECT_EQ(unknown->err(),
              "unknown recovery choice \"later\"; the choices are return, repair, reinstall, retry and quit\n");
    // Answered before any folder or log is made.
    EXPECT_FALSE(fs::exists(install.root));
}

TEST(Launcher, OneLauncherHoldsTheLockAndASecondEndsAtOnce) {
    Install install;
    auto first = install.startRunning();
    EXPECT_TRUE(lockedElsewhere(install.lockFile()));

    const std::string refused = "launcher: another launcher owns " + install.lockFile().string() + "; exiting";
    auto second = install.start();
    EXPECT_EQ(finish(*second), 0);
    auto selfTest = install.start({"--self-test"});
    EXPECT_EQ(finish(*selfTest), 1);
    const std::string log = install.logText();
    const size_t line = log.find(refused);
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.find(refused, line + 1), std::string::npos) << log;

    EXPECT_FALSE(first->wait(0ms).has_value());
    first->signal(SIGTERM);
    EXPECT_EQ(finish(*first), 143);
}

TEST(Launcher, WithStartItWaitsForTheHolderToLetGo) {
    Install install;
    fs::create_directories(install.root);
    const int holder = ::open(install.lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

    auto launcher = install.start(install.starting({"--start"}));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(launcher->wait(0ms).has_value());
    EXPECT_EQ(install.logText().find("launcher: start root="), std::string::npos);
    ::close(holder);

    EXPECT_TRUE(waitForText(install.log(), "launcher: starting Kestro", patience));
    EXPECT_NE(install.logText().find(" start=true "), std::string::npos);
    EXPECT_TRUE(lockedElsewhere(install.lockFile()));
    launcher->signal(SIGTERM);
    EXPECT_EQ(finish(*launcher), 143);
}

TEST(Launcher, SignalsEndItWithTheirNumberAfterTheLogLine) {
    for (const auto& [signal, status] : {std::pair{SIGTERM, 143}, {SIGINT, 130}, {SIGHUP, 129}}) {
        Install install;
        auto launcher = install.startRunning();
        launcher->signal(signal);
        EXPECT_EQ(finish(*launcher), status);
        const std::string line = "launcher: signal " + std::to_string(signal) + "; stopping Kestro\n";
        // The launcher's own last word; a background thread may still log after it.
        const std::string log = install.logText();
        const size_t said = log.rfind(line);
        ASSERT_NE(said, std::string::npos) << log;
        EXPECT_EQ(log.find(" launcher: ", said + line.size()), std::string::npos) << log;
        EXPECT_NE(launcher->err().find(line), std::string::npos);
    }
}

TEST(Launcher, AStagedCandidateOpenedByTheUserStartsTheInstalledCopy) {
    Install install(std::nullopt, ".Kestro-candidate.app");
    // The installed copy: a stand-in that notes it was started.
    const fs::path marker = install.dir / "installed-started";
    const fs::path installed = install.dir / "Applications" / "Kestro.app";
    test::writeFile(installed / "Contents/MacOS/KestroLauncher",
                    "#!/bin/sh\necho \"started with $# arguments: $*\" > '" + marker.string() + "'\n");
    fs::permissions(installed / "Contents/MacOS/KestroLauncher", fs::perms::owner_all);

    auto candidate = install.start();
    EXPECT_EQ(finish(*candidate), 0);
    EXPECT_TRUE(waitForText(marker, "started with 0 arguments: \n", patience));
    EXPECT_FALSE(fs::exists(install.lockFile()));
    EXPECT_NE(install.logText().find("launcher: opened from the staged candidate; passing 0 link(s) to " +
                                     installed.string() + "\n"),
              std::string::npos)
        << install.logText();

    // Opened with links: the valid ones go on to the installed copy.
    fs::remove(marker);
    auto linked = install.start({"kestro://a", "kestro://x y", "KESTRO://b?code=SECRET"});
    EXPECT_EQ(finish(*linked), 0);
    EXPECT_TRUE(waitForText(marker, "started with 2 arguments: kestro://a KESTRO://b?code=SECRET\n", patience));
    EXPECT_NE(install.logText().find("launcher: opened from the staged candidate; passing 2 link(s) to "),
              std::string::npos);
    EXPECT_EQ(install.logText().find("SECRET"), std::string::npos);
}

TEST(Launcher, OnTrialItHoldsTheLockHandedOverAndForwardsNothing) {
    // Started from the staged candidate by the installed launcher, which holds the lock.
    Install install(R"({"CFBundleVersion": "1300"})", ".Kestro-candidate.app");
    const fs::path installed = install.dir / "Applications" / "Kestro.app";
    fs::create_directories(installed);
    const auto trial = install.startOnTrial(installed);
    EXPECT_NE(install.logText().find("launcher: started on trial (version 1300); holding the lock handed over\n"),
              std::string::npos);
    EXPECT_EQ(install.logText().find("staged candidate"), std::string::npos);

    // The starting launcher goes; the lock stays with the one on trial, which a later start reaches.
    ::close(trial.lock);
    ::close(trial.starter);
    EXPECT_TRUE(lockedElsewhere(install.lockFile()));
    auto second = install.start();
    EXPECT_EQ(finish(*second), 0) << install.logText();

    trial.launcher->signal(SIGTERM);
    EXPECT_EQ(finish(*trial.launcher), 143);
}

// Something holds the lock and answers nothing: a launcher that hangs, or what one left running.
// A process that took the lock and answers nothing, as a hung launcher, or what one left running, does.
struct StrayHolder {
    explicit StrayHolder(const Install& install)
        : process("/usr/bin/python3",
                  {"-c", "import fcntl, sys, time\nf = open(sys.argv[1], 'a')\nfcntl.flock(f, fcntl.LOCK_EX)\n"
                         "print('held', flush=True)\ntime.sleep(120)\n",
                   (fs::create_directories(install.root), install.lockFile().string())},
                  test::currentEnvironment()),
          said("launcher: another launcher owns " + install.lockFile().string() +
               " but doesn't answer; the lock is held by process " + std::to_string(process.pid()) +
               " (python3); Kestro can't start until it ends") {
        EXPECT_TRUE(test::waitUntil([&] { return process.out() == "held\n"; }, patience));
    }
    ~StrayHolder() { process.signal(SIGTERM); }

    ChildProcess process;
    const std::string said;  // what a start that can't have the lock says
};

TEST(Launcher, AStartThatCannotReachTheLockHolderSaysWhoHoldsItAndFails) {
    Install install;
    StrayHolder holder(install);
    auto launcher = install.start({"kestro://open/a"});
    EXPECT_EQ(finish(*launcher), 1);
    EXPECT_NE(launcher->err().find(holder.said), std::string::npos) << launcher->err();
    EXPECT_NE(install.logText().find(holder.said + "\n"), std::string::npos) << install.logText();
    // Its link went nowhere, and it says so.
    const std::string lost = "launcher: 1 kestro:// link(s) not delivered\n";
    EXPECT_NE(launcher->err().find(lost), std::string::npos) << launcher->err();
    EXPECT_NE(install.logText().find(lost), std::string::npos) << install.logText();
}

namespace {

// The lock taken by this process, and an inbox at the launcher's socket that
// takes connections and answers each with `answer` (nothing: closes it), as
// a launcher that is ending does, or one whose link queue is full.
class StandIn {
public:
    StandIn(const Install& install, std::string answer) : answer_(std::move(answer)) {
        fs::create_directories(install.root);
        lock_ = ::open(install.lockFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(lock_, LOCK_EX | LOCK_NB), 0);
        listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socket = (install.root / "launcher.sock").string();
        std::strcpy(address.sun_path, socket.c_str());
        EXPECT_EQ(::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listening_, 16), 0);
        thread_ = std::thread([this] {
            for (int taken; (taken = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                char said[4096];
                while (::recv(taken, said, sizeof said, 0) > 0) {
                }
                (void)::send(taken, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                ::close(taken);
                ++taken_;
            }
        });
    }
    ~StandIn() {
        ::shutdown(listening_, SHUT_RDWR);
        thread_.join();
        ::close(listening_);
        letGo();
    }
    int taken() const { return taken_; }
    void letGo() {
        if (lock_ >= 0) ::close(lock_);
        lock_ = -1;
    }

private:
    const std::string answer_;
    int lock_ = -1;
    int listening_ = -1;
    std::atomic<int> taken_{0};
    std::thread thread_;
};

}  // namespace

TEST(Launcher, AStartTheEndingLauncherDoesntAnswerGoesOnInItsPlaceWithItsLinks) {
    Install install;
    StandIn ending(install, "");
    auto launcher = install.start(install.starting({"kestro://open/a?code=SECRET4"}));
    // Told nothing, it tries again, until the launcher has gone.
    EXPECT_TRUE(test::waitUntil([&] { return ending.taken() >= 2; }, patience)) << launcher->err();
    ending.letGo();
    EXPECT_TRUE(waitForText(install.log(), "launcher: starting Kestro", patience)) << install.logText();
    const std::string log = install.logText();
    EXPECT_NE(log.find("launcher: the launcher that owned " + install.lockFile().string() +
                       " has ended; starting in its place\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("launcher: opened with 1 kestro:// link(s)\n"), std::string::npos) << log;
    EXPECT_TRUE(lockedElsewhere(install.lockFile()));
    launcher->signal(SIGTERM);
    EXPECT_EQ(finish(*launcher), 143);
    EXPECT_EQ(install.logText().find("SECRET"), std::string::npos);
}

TEST(Launcher, AStartWhoseLinksTheRunningLauncherCantTakeSaysSoAndFails) {
    Install install;
    StandIn full(install, "no\n");
    auto launcher = install.start({"kestro://open/a", "kestro://open/b"});
    EXPECT_EQ(finish(*launcher), 1);
    const std::string said = "launcher: 2 kestro:// link(s) not delivered: the running launcher has no room for them now\n";
    EXPECT_NE(launcher->err().find(said), std::string::npos) << launcher->err();
    EXPECT_EQ(full.taken(), 1);
}

TEST(Launcher, WithADisplayAStartThatCannotReachTheLockHolderSaysSoInItsWindowUntilClosed) {
    Install install;
    StrayHolder holder(install);
    const std::string said = holder.said;
    test::Xvfb xvfb;
    Environment env = install.env();
    env["DISPLAY"] = xvfb.display();
    env["NO_AT_BRIDGE"] = "1";
    ChildProcess shown(install.executable, {}, env);
    EXPECT_TRUE(test::waitUntil(
        [&] { return xvfb.run("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Kestro$"}) == 0; },
        patience))
        << shown.err();
    EXPECT_NE(shown.err().find(said), std::string::npos) << shown.err();
    EXPECT_FALSE(shown.wait(0ms).has_value());
    // The window is in the middle of the screen, under the pointer: it has the keys.
    xvfb.run("/usr/bin/xdotool", {"mousemove", "320", "240"});
    xvfb.run("/usr/bin/xdotool", {"key", "ctrl+w"});
    EXPECT_EQ(finish(shown), 1) << shown.err();
}

TEST(Launcher, ALaterStartPassesItsLinksOrAReopeningToTheRunningLauncher) {
    Install install;
    auto first = install.startRunning();

    // Kestro doesn't run here (nothing answers for it): the link waits for it in the running launcher, and its start with it.
    auto linked = install.start(install.starting({"kestro://sign-in?code=SECRET1", "kestro://not valid"}));
    EXPECT_TRUE(waitForText(install.log(), "launcher: opened with 1 kestro:// link(s)", patience)) << install.logText();
    auto plain = install.start();
    EXPECT_EQ(finish(*plain), 0);
    EXPECT_TRUE(waitForText(install.log(), "launcher: reopened\n", patience)) << install.logText();
    EXPECT_NE(install.logText().find("launcher: passed the reopening on to the running launcher\n"), std::string::npos);
    // A launcher handed the start that can't have the lock passes on only its links: none here.
    auto handedOver = install.start({"--start"});
    EXPECT_EQ(finish(*handedOver), 0);
    EXPECT_FALSE(linked->wait(0ms).has_value());

    // The running launcher ends before Kestro took the link: its start goes on in its place, with it.
    first->signal(SIGTERM);
    EXPECT_EQ(finish(*first), 143);
    EXPECT_TRUE(waitForText(install.log(), "has ended; starting in its place", patience)) << install.logText();
    const auto startedTwice = [&] {
        const std::string log = install.logText();
        const size_t once = log.find("launcher: starting Kestro\n");
        return once != std::string::npos && log.find("launcher: starting Kestro\n", once + 1) != std::string::npos;
    };
    EXPECT_TRUE(test::waitUntil(startedTwice, patience)) << install.logText();
    linked->signal(SIGTERM);
    EXPECT_EQ(finish(*linked), 143);
    const std::string log = install.logText();
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
    EXPECT_EQ(log.find("not valid"), std::string::npos) << log;
    const auto times = [&](const std::string& line) {
        size_t count = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        return count;
    };
    EXPECT_EQ(times("launcher: passed the reopening on to the running launcher\n"), 1u) << log;
    EXPECT_EQ(times("launcher: reopened\n"), 1u) << log;
    EXPECT_EQ(times("launcher: opened with 1 kestro:// link(s)\n"), 2u) << log;
    // Taken back by the first, said lost by the second only, which ended before Kestro could take it.
    EXPECT_EQ(times("launcher: 1 kestro:// link(s) never reached Kestro\n"), 1u) << log;
    EXPECT_GT(log.find("launcher: 1 kestro:// link(s) never reached Kestro\n"), log.find("has ended; starting in its place"));
}

TEST(Launcher, WithoutALauncherRunningItStartsWithItsLinksWaiting) {
    Install install;
    auto launcher = install.startRunning({"kestro://open/a?code=SECRET2", "https://elsewhere.example/?token=SECRET3"});
    EXPECT_NE(install.logText().find("launcher: opened with 1 kestro:// link(s)\n"), std::string::npos)
        << install.logText();
    launcher->signal(SIGTERM);
    EXPECT_EQ(finish(*launcher), 143);
    EXPECT_EQ(install.logText().find("SECRET"), std::string::npos) << install.logText();
}

TEST(Launcher, ItRegistersItselfAsTheHandlerOfKestroLinks) {
    Install install;
    auto launcher = install.startRunning();
    Environment env = install.env();
    const auto query = [&] {
        ChildProcess xdgMime("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/kestro"}, env);
        xdgMime.wait(patience);
        return xdgMime.out();
    };
    test::waitUntil([&] { return query() == "kestro-launcher.desktop\n"; }, patience);
    EXPECT_EQ(query(), "kestro-launcher.desktop\n") << install.logText();
    EXPECT_NE(test::readFile(install.dir / "data/applications/kestro-launcher.desktop")
                  .find("Exec=\"" + install.executable.string() + "\" %u\n"),
              std::string::npos);
    launcher->signal(SIGTERM);
    EXPECT_EQ(finish(*launcher), 143);
}

TEST(Launcher, ALauncherOnTrialTakesTheInboxOverOnceTheOneThatStartedItIsGone) {
    Install install(R"({"CFBundleVersion": "1300"})", ".Kestro-candidate.app");
    // The installed launcher, which starts the one on trial and holds the lock and the inbox meanwhile.
    const fs::path installed = install.dir / "Applications" / "Kestro.app";
    const fs::path installedLauncher =
        test::placeInBundle(builtLauncher, installed, "KestroLauncher", R"({"CFBundleVersion": "1207"})");
    fs::create_directories(install.root);
    const fs::path inbox = install.root / "launcher.sock";
    std::mutex heardLock;
    std::vector<std::string> heard;
    ASSERT_TRUE(Inbox::listen(inbox, {.reopen = {}, .links = [&](const std::vector<std::string>& urls, const std::shared_ptr<Inbox::Receipt>&) {
                                          std::lock_guard guard(heardLock);
                                          heard.insert(heard.end(), urls.begin(), urls.end());
                                      }}));
    const auto trial = install.startOnTrial(installed);

    // Its end of the socket closes a moment before the starting launcher's inbox goes: links still go there.
    ::close(trial.starter);
    ::close(trial.lock);
    std::this_thread::sleep_for(300ms);
    ChildProcess early(installedLauncher, {"kestro://before/exit"}, install.env());
    EXPECT_EQ(finish(early), 0);
    {
        std::lock_guard guard(heardLock);
        EXPECT_EQ(heard, std::vector<std::string>{"kestro://before/exit"});
    }
    // Then the starting launcher's inbox is gone, and the one on trial answers.
    fs::remove(inbox);
    ChildProcess late(installedLauncher, {"kestro://after/exit"}, install.env());
    EXPECT_TRUE(waitForText(install.log(), "launcher: opened with 1 kestro:// link(s)", patience)) << install.logText();
    // Kestro doesn't run here: the start waits with its link until it does, or stops waiting.
    EXPECT_FALSE(late.wait(0ms).has_value());
    late.signal(SIGTERM);
    EXPECT_EQ(finish(late), 143);
    {
        std::lock_guard guard(heardLock);
        EXPECT_EQ(heard, std::vector<std::string>{"kestro://before/exit"});
    }

    trial.launcher->signal(SIGTERM);
    EXPECT_EQ(finish(*trial.launcher), 143);
}

TEST(Launcher, TheWindowLibrariesAreLoadedOnlyWithADisplay) {
    const auto mapped = [](pid_t pid) {
        std::set<std::string> names;
        std::istringstream maps(test::readFile("/proc/" + std::to_string(pid) + "/maps"));
        for (std::string line; std::getline(maps, line);)
            if (const size_t slash = line.rfind('/'); slash != std::string::npos) names.insert(line.substr(slash + 1));
        return names;
    };
    const auto windowLibraries = [](const std::set<std::string>& names) {
        std::vector<std::string> found;
        for (const std::string& name : names)
            for (const char* stem : {"kestro-window.so", "libgtk-3.so", "libgdk-3.so", "libfontconfig.so", "libpango-1.0.so",
                                     "libcairo.so"})
                if (name.starts_with(stem)) found.push_back(name);
        return found;
    };

    Install headless;
    auto launcher = headless.startRunning();
    EXPECT_EQ(windowLibraries(mapped(launcher->pid())), std::vector<std::string>{});
    launcher->signal(SIGTERM);
    EXPECT_EQ(finish(*launcher), 143);

    test::Xvfb xvfb;
    Install shown;
    Environment env = shown.env();
    env["DISPLAY"] = xvfb.display();
    env["NO_AT_BRIDGE"] = "1";
    ChildProcess withDisplay(shown.executable, shown.starting({}), env);
    ASSERT_TRUE(waitForText(shown.log(), "launcher: starting Kestro", patience)) << withDisplay.err();
    EXPECT_EQ(windowLibraries(mapped(withDisplay.pid())).size(), 6u) << test::readFile(shown.log());
    withDisplay.signal(SIGTERM);
    EXPECT_EQ(finish(withDisplay), 143);
}

// libcurl is opened the first time it is used: one that can't be loaded is said
// in the log and the start fails as any other does, without a crash.
TEST(Launcher, ANetworkLibraryThatCannotBeLoadedIsLoggedAndTheStartFails) {
    Install install;
    const fs::path broken = install.dir / "broken" / "libcurl.so.4";
    test::writeFile(broken, "");
    Environment env = install.env();
    env["LD_LIBRARY_PATH"] = broken.parent_path().string();
    ChildProcess launcher(install.executable, install.starting({}), env);
    EXPECT_EQ(finish(launcher), 1) << launcher.err();
    const std::string log = install.logText();
    EXPECT_NE(log.find("net: Could not load the network library: " + broken.string()), std::string::npos) << log;
    EXPECT_NE(log.find("launcher: failure: "), std::string::npos) << log;
}

TEST(Launcher, AltHeldAtLaunchAsksForTheRecoveryWindow) {
    test::Xvfb xvfb;
    const auto runOnce = [&](const std::vector<std::string>& arguments, bool recovery) {
        Install install;
        Environment env = install.env();
        env["DISPLAY"] = xvfb.display();
        env["NO_AT_BRIDGE"] = "1";
        ChildProcess launcher(install.executable, install.starting(arguments), env);
        EXPECT_TRUE(waitForText(install.log(),
                                recovery ? "launcher: recovery window: waiting for a choice" : "launcher: starting Kestro",
                                patience))
            << (arguments.empty() ? "" : arguments.front()) << " " << launcher.err();
        launcher.signal(SIGTERM);
        EXPECT_EQ(finish(launcher), 143);
    };

    auto alt = xvfb.hold("Alt_L");
    runOnce({}, true);
    runOnce({"--self-test"}, false);  // a self-test and a hand-over never look at the key
    runOnce({"--start"}, false);
    alt.reset();
    runOnce({}, false);
}
