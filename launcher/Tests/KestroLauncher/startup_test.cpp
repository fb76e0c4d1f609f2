#include "startup.h"

#include "Platform/main_queue.h"
#include "base/logger.h"
#include "launch/electron_process.h"

#include "support/fake_app.h"
#include "support/forked.h"
#include "support/log_capture.h"
#include "support/no_process.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kestro;
using kestro::test::NoProcess;
using namespace std::chrono_literals;
using kestro::test::LogCapture;
using kestro::test::TempDir;
using testing::ElementsAre;
using testing::StartsWith;

namespace {

LauncherPaths pathsAt(const std::filesystem::path& root) {
    LauncherPaths paths;
    paths.root = root;
    paths.isolated = true;
    return paths;
}

// A real child process in the application's place: sleep, with SIGTERM ignored when asked
// (an ignored signal stays ignored across exec). Logs how it ended once reaped.
class SleepingApplication : public ApplicationProcess {
public:
    explicit SleepingApplication(bool ignoreTerm) {
        int execed[2];
        EXPECT_EQ(::pipe2(execed, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (ignoreTerm) std::signal(SIGTERM, SIG_IGN);
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The pipe reads its end once the child has exec'd, its disposition in place.
        ::close(execed[1]);
        char byte;
        while (::read(execed[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(execed[0]);
    }
    pid_t pid() const override { return pid_; }
    void terminate() override { send(SIGTERM); }
    void kill() override { send(SIGKILL); }
    bool waitExit(std::chrono::milliseconds timeout) override {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::lock_guard guard(lock_);
        while (!reaped_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                log("test: application ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0));
            } else if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        return true;
    }
    void postTimer(const std::string&) override {}

private:
    void send(int signal) {
        std::lock_guard guard(lock_);
        if (!reaped_) ::kill(pid_, signal);
    }
    std::mutex lock_;
    pid_t pid_;
    bool reaped_ = false;
};

}  // namespace

TEST(StopForSignal, WithoutAnApplicationTheProcessEndsAtOnce) {
    TempDir root;
    LogCapture log;
    for (const auto& [signal, status] : {std::pair{SIGTERM, 143}, {SIGINT, 130}, {SIGHUP, 129}}) {
        const auto result = test::runForked([&, signal = signal] {
            Options options;
        options.recovery = true;  // nothing starts before the window is closed
        static Launcher& launcher = *new Launcher(options, pathsAt(root.path()));
            stopForSignal(launcher, signal);
        });
        EXPECT_EQ(result.status, status);
    }
    EXPECT_THAT(log.messages(), ElementsAre("launcher: signal 15; stopping Kestro", "launcher: signal 2; stopping Kestro",
                                            "launcher: signal 1; stopping Kestro"));
}

TEST(StopForSignal, AnApplicationThatStopsOnSigtermIsWaitedFor) {
    TempDir root;
    LogCapture log;
    const auto result = test::runForked([&] {
        Options options;
        options.recovery = true;  // nothing starts before the window is closed
        static Launcher& launcher = *new Launcher(options, pathsAt(root.path()));
        launcher.current.replace(std::make_shared<SleepingApplication>(false));
        stopForSignal(launcher, SIGTERM, 60s);
        std::this_thread::sleep_for(60s);
    });
    EXPECT_EQ(result.status, 143);
    EXPECT_THAT(log.messages(),
                ElementsAre("launcher: signal 15; stopping Kestro", "test: application ended by signal 15"));
}

TEST(StopForSignal, AnApplicationThatIgnoresSigtermIsKilledAfterTheGraceTime) {
    TempDir root;
    LogCapture log;
    const auto result = test::runForked([&] {
        Options options;
        options.recovery = true;  // nothing starts before the window is closed
        static Launcher& launcher = *new Launcher(options, pathsAt(root.path()));
        launcher.current.replace(std::make_shared<SleepingApplication>(true));
        stopForSignal(launcher, SIGINT, 200ms);
        // A second signal meanwhile is logged; the first decides the status.
        stopForSignal(launcher, SIGHUP, 200ms);
        // No application starts once the launcher is stopping.
        std::printf("replaced %d\n", launcher.current.replace(std::make_shared<NoProcess>()));
        std::fflush(stdout);
        std::this_thread::sleep_for(60s);
    });
    EXPECT_EQ(result.status, 130);
    EXPECT_EQ(result.out, "replaced 0\n");
    EXPECT_THAT(log.messages(),
                ElementsAre("launcher: signal 2; stopping Kestro", "launcher: signal 1; stopping Kestro",
                            "test: application ended by signal 9"));
}

TEST(StopForSignal, SigtermToTheLauncherEndsARealApplicationThatIgnoresIt) {
    TempDir root;
    LogCapture log;
    const auto record = root / "record";
    const auto result = test::runForked([&] {
        Options options;
        options.recovery = true;  // nothing starts before the window is closed
        static Launcher& launcher = *new Launcher(options, pathsAt(root.path()));
        MainQueue::onSignal(SIGTERM, [] { stopForSignal(launcher, SIGTERM); });
        const EnvMap env{{"KESTRO_FAKE_APP_SCENARIO", test::fakeAppScenario({"ignore-term", "ready"})},
                         {"KESTRO_FAKE_APP_RECORD", record.string()}};
        // The real waits: SIGKILL follows 8 s after SIGTERM.
        const auto application = std::make_shared<ElectronProcess>(test::fakeApp(), std::vector<std::string>{},
                                                                   root.path(), env, root / "electron.log", true);
        application->events().next();  // "ready": it ignores SIGTERM from now on
        launcher.current.replace(application);
        std::printf("%d\n", application->pid());
        std::fflush(stdout);
        ::kill(::getpid(), SIGTERM);
        MainQueue::run();
    });
    EXPECT_EQ(result.status, 143);
    // The application got SIGTERM, outlived it, and is gone: killed and reaped before the launcher ended.
    EXPECT_EQ(test::readFile(record), "signal 15\n");
    const pid_t application = std::stoi(result.out);
    EXPECT_EQ(::kill(application, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_THAT(log.messages("launcher: "), ElementsAre("launcher: signal 15; stopping Kestro"));
}

TEST(AppDelegate, TheLauncherThreadEndsTheProcessWithTheMainLoopsStatus) {
    TempDir root;
    LogCapture log;
    const auto result = test::runForked([&] {
        Options options;
        options.recovery = true;  // nothing starts before the window is closed
        Launcher::Host host = Launcher::defaultHost();
        host.headless = [] { return false; };  // someone sees the window
        static Launcher& launcher = *new Launcher(options, pathsAt(root.path()), std::move(host));
        // A capture that never finishes holds the end back only as long as the wait allows.
        launcher.ui.captures().enter();
        static AppDelegate delegate(launcher, 100ms);
        delegate.didFinishLaunching();
        launcher.commands.post(LauncherCommand::close);
        std::this_thread::sleep_for(60s);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(log.messages(),
                ElementsAre(StartsWith("launcher: start root="), "update: off (version 0)",
                            "launcher: recovery window: waiting for a choice", "launcher: exit 0"));
}

TEST(AppDelegate, ReopeningIsLoggedAndLeftToTheLauncher) {
    TempDir root;
    LogCapture log;
    Launcher launcher(Options{}, pathsAt(root.path()));
    AppDelegate delegate(launcher);
    EXPECT_FALSE(delegate.shouldHandleReopen());
    EXPECT_THAT(log.messages(), ElementsAre("launcher: reopened"));
}
