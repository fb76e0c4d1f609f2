// A staged launcher on trial, end to end: this test process plays the running
// launcher (it holds the instance lock and starts the trial), and the
// candidate is the local deployment's launcher in a Kestro.app of a higher
// build, starting the fake application from an install made first by the same
// launcher. A watcher reads /proc/locks every 20 ms: the lock must never be
// free from the moment this process takes it until the test stops the last launcher.

#include "update/instance_lock.h"
#include "update/launcher_updater.h"
#include "update/open_links.h"

#include "Platform/inbox.h"

#include "support/child_process.h"
#include "support/lock_watcher.h"
#include "support/demo_deployment.h"
#include "support/fake_app.h"
#include "support/launcher_install.h"
#include "support/launcher_log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/xvfb.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iomanip>
#include <set>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <system_error>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

using namespace kestro;
using kestro::test::LogCapture;
using testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

constexpr auto patience = std::chrono::minutes(2);  // only ever reached when something is wrong


// The running launcher's inbox at <root>/launcher.sock, for as long as it lives:
// it takes every connection and answers nothing, until stopped.
class StartingInbox {
public:
    explicit StartingInbox(const fs::path& file) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (file.string().size() >= sizeof address.sun_path)
            throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket " + file.string());
        std::strcpy(address.sun_path, file.c_str());
        // What the launcher of the first install left there is stale: that launcher is gone.
        ::unlink(file.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0) {
            const int error = errno;
            if (fd_ >= 0) ::close(fd_);
            throw std::system_error(error, std::generic_category(), "listening on " + file.string());
        }
        thread_ = std::thread([this] {
            for (int taken; (taken = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(taken);
        });
    }
    ~StartingInbox() { stop(); }
    // Its launcher is gone: nothing listens there any more, the file stays.
    void stop() {
        if (!thread_.joinable()) return;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_ = -1;
    std::thread thread_;
};

ino_t inode(const fs::path& file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::string info(const nlohmann::json& base, const std::string& version) {
    nlohmann::json made = base;
    made["CFBundleVersion"] = version;
    made["CFBundleIdentifier"] = "com.kestro.launcher";
    return made.dump(2);
}

// One install of the demo deployment, made by the local deployment's launcher
// from a bundle of its own, then an installed Kestro.app of build 120 and a
// staged candidate of build 121 beside it.
class TrialInstall : public test::LauncherInstall {
public:
    TrialInstall() {
        deployment.serve(server);
        const fs::path first = deployment.layOutApp(dir / "first" / "Kestro.app", server);
        env = test::trialLauncherEnvironment(dir.path(), root);
        test::ChildProcess install(first, {"--self-test", "--hold", "1"}, env);
        installed_ = install.wait(patience) == 0;
        installLog = test::logLinesSince(root / "logs" / "launcher.log", 0);

        deployment.layOutApp(installed, server);
        test::writeFile(installed / "Contents/Info.json", info(test::atBase(deployment.info(), server.base()), "120"));
        deployment.layOutApp(candidate, server);
        test::writeFile(candidate / "Contents/Info.json", info(test::atBase(deployment.info(), server.base()), "121"));
        test::vouchFor(root, candidate);
    }

    bool installedFirst() const { return installed_; }

    // This process as the running launcher: the candidate inherits the
    // environment, and the lock it holds.
    std::unique_ptr<LauncherUpdater> becomeTheRunningLauncher() {
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        test::holdInstanceLock(root);
        return test::launcherUpdater(root, installed, 120);
    }

    std::vector<std::string> log() const { return test::logLinesSince(root / "logs" / "launcher.log", 0); }
    std::string logText() const {
        std::string all;
        for (const auto& line : log()) all += line + "\n";
        return all;
    }
    bool logged(const std::string& start) const {
        return test::waitUntil(
            [&] {
                for (const auto& line : log())
                    if (line.starts_with(start)) return true;
                return false;
            },
            patience);
    }

    test::TestServer server;
    const test::DemoDeployment deployment;
    test::Environment env;
    std::vector<std::string> installLog;

private:
    bool installed_ = false;
};

std::string version(const fs::path& bundle) {
    return nlohmann::json::parse(test::readFile(bundle / "Contents/Info.json")).value("CFBundleVersion", "");
}

// The inode numbers of the files the process has mapped.
std::set<ino_t> mappedFiles(pid_t pid) {
    std::set<ino_t> inodes;
    std::istringstream maps(test::readFile("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, mode, offset, device;
        ino_t inode = 0;
        if (fields >> range >> mode >> offset >> device >> inode && inode != 0) inodes.insert(inode);
    }
    return inodes;
}

// The launcher on trial has Kestro ready and this process, which started it, exits: its ends of the socket and the lock close.
void starterExits(LauncherUpdater& updater) {
    {
        std::lock_guard guard(updater.lock);
        ::close(updater.trialSocket);
    }
    ::close(InstanceLock::fd());
}

// What a launcher on trial whose files changed meanwhile leaves: the installed
// launcher as it was, this build refused, and a next start that runs neither it nor what was put in it.
void expectNotPromoted(const TrialInstall& install) {
    EXPECT_TRUE(install.logged("update: 121 doesn't take the place of " + install.installed.string() +
                               ": its files aren't the ones tried"))
        << install.logText();
    const fs::path record = install.root / "launcher-trial.json";
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return fs::exists(record) && test::readFile(record) == "{\"candidate\":0,\"attempts\":0,\"refused\":121}\n";
        },
        patience))
        << install.logText();
    EXPECT_EQ(version(install.installed), "120");
    EXPECT_FALSE(fs::exists(install.root / "launcher-previous"));
    for (const auto& line : install.log()) EXPECT_FALSE(line.find("121 is the installed launcher now") != std::string::npos);
    // The next start of the installed launcher finds nothing to hand over to, and removes it.
    EXPECT_EQ(test::launcherUpdater(install.root, install.installed, 120)->pending(), std::nullopt);
    EXPECT_FALSE(fs::exists(install.candidate));
}

}  // namespace

TEST(TrialEndToEnd, ALauncherOnTrialWithKestroReadyTakesTheInstalledPlaceWithTheLockNeverFree) {
    TrialInstall install;
    ASSERT_TRUE(install.installedFirst()) << install.logText();
    auto updater = install.becomeTheRunningLauncher();
    test::LockWatcher watcher(install.root / "launcher.lock");
    const fs::path inbox = install.root / "launcher.sock";
    StartingInbox startingInbox(inbox);
    const ino_t startingInode = inode(inbox);
    // Held open, the starting inbox's file keeps its inode number from being reused for the next one.
    const int startingFile = ::open(inbox.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(startingFile, 0);
    OpenLinks::add("kestro://open/first");
    OpenLinks::add("kestro://open/second");

    LogCapture log;
    ASSERT_TRUE(updater->trial(121, std::nullopt, false)) << install.logText();
    const pid_t pid = test::startedOnTrial(log, 121);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(install.logged("launcher: started on trial (version 121); holding the lock handed over"));
    // Started from the descriptor it was checked through, it still goes by its program's name.
    EXPECT_EQ(test::readFile("/proc/" + std::to_string(pid) + "/comm"), "KestroLauncher\n");
    EXPECT_TRUE(install.logged("update: Kestro is ready; 121 becomes the installed launcher once the launcher that "
                               "started it exits"));
    // While this launcher lives, the inbox stays its own.
    EXPECT_EQ(inode(inbox), startingInode);

    // This launcher exits: its ends of the socket and the lock close, and its inbox goes.
    {
        std::lock_guard guard(updater->lock);
        ::close(updater->trialSocket);
    }
    startingInbox.stop();
    ::close(InstanceLock::fd());
    ASSERT_TRUE(install.logged("update: 121 is the installed launcher now")) << install.logText();
    ASSERT_TRUE(install.logged("update: the launcher it replaced is in ")) << install.logText();
    // The record is cleared after the swap is logged.
    const fs::path record = install.root / "launcher-trial.json";
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return fs::exists(record) && test::readFile(record) == "{\"candidate\":0,\"attempts\":0,\"refused\":0}\n";
        },
        patience))
        << install.logText();
    EXPECT_EQ(version(install.installed), "121");
    EXPECT_EQ(version(install.root / "launcher-previous" / "Kestro.app"), "120");
    EXPECT_FALSE(fs::exists(install.candidate));

    // The promoted launcher took the inbox over: a later start reaches it, and its application.
    EXPECT_EQ(Inbox::deliver(inbox, {"link kestro://open/third"}, patience), 0) << install.logText();
    EXPECT_NE(inode(inbox), startingInode);
    ::close(startingFile);
    EXPECT_TRUE(test::waitUntil(
        [&] {
            const fs::path record = install.dir / "app-record";
            return fs::exists(record) && test::readFile(record).find("kestro://open/third") != std::string::npos;
        },
        patience))
        << install.logText();

    // Watched up to here: stopping the last launcher frees the lock.
    EXPECT_EQ(watcher.finish(), 0) << "the instance lock was free for a moment";
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The links queued here reached the launcher on trial, in order, and its application.
    const std::string received = test::readFile(install.dir / "app-record");
    const size_t first = received.find("kestro://open/first");
    EXPECT_NE(first, std::string::npos) << received;
    EXPECT_LT(first, received.find("kestro://open/second")) << received;
    EXPECT_LT(received.find("kestro://open/second"), received.find("kestro://open/third")) << received;
}

TEST(TrialEndToEnd, ALauncherOnTrialWhoseKestroFailsIsRefusedAndTheLinksComeBack) {
    TrialInstall install;
    ASSERT_TRUE(install.installedFirst()) << install.logText();
    install.env["KESTRO_FAKE_APP_SCENARIO"] = test::fakeAppScenario({"fail it broke"});
    auto updater = install.becomeTheRunningLauncher();
    test::LockWatcher watcher(install.root / "launcher.lock");
    OpenLinks::add("kestro://open/first");
    OpenLinks::add("kestro://open/second");

    LogCapture log;
    EXPECT_FALSE(updater->trial(121, std::nullopt, false)) << install.logText();
    EXPECT_THAT(log.messages("update: launcher 121 on trial "),
                ElementsAre(testing::StartsWith("update: launcher 121 on trial exited ")))
        << install.logText();
    EXPECT_THAT(log.messages("update: launcher 121 refused"),
                ElementsAre("update: launcher 121 refused here; staying on 120 until a newer one is published"));
    EXPECT_EQ(OpenLinks::takeAll(), (std::vector<std::string>{"kestro://open/first", "kestro://open/second"}));
    EXPECT_EQ(test::readFile(install.root / "launcher-trial.json"), "{\"candidate\":0,\"attempts\":0,\"refused\":121}\n");
    EXPECT_FALSE(fs::exists(install.candidate));
    EXPECT_EQ(version(install.installed), "120");
    EXPECT_EQ(watcher.finish(), 0) << "the instance lock was free for a moment";
}

TEST(TrialEndToEnd, AnExecutableRenamedOverTheCandidatesDuringItsTrialIsNeverPromoted) {
    TrialInstall install;
    ASSERT_TRUE(install.installedFirst()) << install.logText();
    auto updater = install.becomeTheRunningLauncher();
    LogCapture log;
    ASSERT_TRUE(updater->trial(121, std::nullopt, false)) << install.logText();
    const pid_t pid = test::startedOnTrial(log, 121);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(install.logged("update: Kestro is ready; 121 becomes the installed launcher once the launcher that "
                               "started it exits"))
        << install.logText();

    // Another program is put in the executable's place while the build is on trial.
    const fs::path planted = install.dir / "planted-ran";
    test::replaceFile(install.candidate / "Contents/MacOS/KestroLauncher",
                      "#!/bin/sh\necho ran > '" + planted.string() + "'\n");
    starterExits(*updater);
    expectNotPromoted(install);
    EXPECT_FALSE(fs::exists(planted));

    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(TrialEndToEnd, AWindowModuleRenamedOverTheCandidatesAsItStartsIsNeitherLoadedNorPromoted) {
    TrialInstall install;
    ASSERT_TRUE(install.installedFirst()) << install.logText();
    test::Xvfb xvfb;
    install.env["DISPLAY"] = xvfb.display();
    install.env["GDK_BACKEND"] = "x11";
    install.env["NO_AT_BRIDGE"] = "1";
    auto updater = install.becomeTheRunningLauncher();

    // Another library is put in the module's place after the check, just before the build starts on trial.
    const fs::path module = install.candidate / "Contents/MacOS/kestro-window.so";
    const ino_t checked = inode(module);
    const fs::path other = install.dir / "other.so";
    fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", other);
    const ino_t planted = inode(other);
    LogCapture log;
    {
        test::AtStep renamedOver("trial start", [&] { fs::rename(other, module); });
        ASSERT_TRUE(updater->trial(121, std::nullopt, true)) << install.logText();
    }
    const pid_t pid = test::startedOnTrial(log, 121);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(inode(module), planted);
    // It brought its window up with the module that was checked.
    const std::set<ino_t> mapped = mappedFiles(pid);
    EXPECT_TRUE(mapped.contains(checked)) << install.logText();
    EXPECT_FALSE(mapped.contains(planted));
    for (const auto& line : install.log()) EXPECT_FALSE(line.find("window module") != std::string::npos) << line;

    ASSERT_TRUE(install.logged("update: Kestro is ready; 121 becomes the installed launcher once the launcher that "
                               "started it exits"))
        << install.logText();
    starterExits(*updater);
    expectNotPromoted(install);

    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}
