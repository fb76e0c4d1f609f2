/*
 * Checks how a launcher started on trial takes over from the one that started it. Lock and socket
 * descriptors arrive as numbers in environment variables; adopt() takes or refuses them, and after
 * ready() the promotion runs once the other end of the socket is closed. Refusals are tested in
 * the test process, as they leave it off trial and without a lock. Successful adoptions change
 * state of the whole process, so they run in a forked child that prints what it sees, and the
 * parent compares that output and the log.
 */
#include "update/launcher_trial.h"

#include "Platform/detached_process.h"
#include "Platform/main_queue.h"
#include "base/errors.h"
#include "update/instance_lock.h"
#include "update/launcher_updater.h"
#include "update/open_links.h"
#include "window/toolkit.h"

#include "support/child_process.h"
#include "support/forked.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unistd.h>

using namespace kestro;
using kestro::test::LogCapture;
using kestro::test::ScopedEnv;
using kestro::test::TempDir;
using testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

// adopt() has to unset these whether it takes or refuses the hand-over; one left behind would be
// inherited by programs started later.
const char* const variables[] = {"KESTRO_LAUNCHER_LOCK_FD", "KESTRO_LAUNCHER_TRIAL_FD",
                                 "KESTRO_LAUNCHER_TRIAL_INSTALLED", "KESTRO_LAUNCHER_WINDOW_FD"};

bool anySet() {
    for (const char* name : variables)
        if (std::getenv(name) != nullptr) return true;
    return false;
}

// F_GETFD fails for a number that isn't open. A number reused by a later open would count as open
// again.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

// Lock, socket and installed path have to come together. An incomplete set is dropped without a
// log line, unlike malformed numbers, and the numbers given here are not taken over.
TEST(LauncherTrial, WithoutTheThreeVariablesNothingIsAdopted) {
    TempDir dir;
    test::writeFile(dir / "launcher.lock", "");
    LogCapture log;
    {
        ScopedEnv lock("KESTRO_LAUNCHER_LOCK_FD", "3");
        ScopedEnv trial("KESTRO_LAUNCHER_TRIAL_FD", "4");
        ScopedEnv installed("KESTRO_LAUNCHER_TRIAL_INSTALLED", "");  // an empty path counts as missing
        ScopedEnv module("KESTRO_LAUNCHER_WINDOW_FD", "5");
        LauncherTrial::adopt(dir / "launcher.lock");
        EXPECT_FALSE(anySet());
    }
    {
        // Here the other two are absent rather than empty; the result is the same.
        ScopedEnv lock("KESTRO_LAUNCHER_LOCK_FD", "3");
        LauncherTrial::adopt(dir / "launcher.lock");
        EXPECT_FALSE(anySet());
    }
    EXPECT_FALSE(LauncherTrial::onTrial());
    EXPECT_EQ(InstanceLock::fd(), -1);
    EXPECT_TRUE(log.messages().empty());
}

// One unusable number refuses the whole hand-over, even when the other is well formed, and both
// kinds of mistake give the same message.
TEST(LauncherTrial, NumbersThatAreNoDescriptorsAreRefused) {
    TempDir dir;
    // Each pair has one bad half: trailing text, a negative number, an empty text, a leading
    // space, and a number too large for an int.
    for (const auto& [lockText, socketText] : {std::pair{"3x", "4"}, {"-1", "4"}, {"3", ""}, {"3", " 4"},
                                               {"99999999999", "4"}}) {
        LogCapture log;
        ScopedEnv lock("KESTRO_LAUNCHER_LOCK_FD", lockText);
        ScopedEnv trial("KESTRO_LAUNCHER_TRIAL_FD", socketText);
        ScopedEnv installed("KESTRO_LAUNCHER_TRIAL_INSTALLED", (dir / "Kestro.app").string());
        LauncherTrial::adopt(dir / "launcher.lock");
        EXPECT_THAT(log.messages(), ElementsAre("launcher: KESTRO_LAUNCHER_LOCK_FD/KESTRO_LAUNCHER_TRIAL_FD aren't "
                                                "descriptors; not on trial"))
            << lockText << " " << socketText;
        EXPECT_FALSE(anySet());
    }
    EXPECT_FALSE(LauncherTrial::onTrial());
    EXPECT_EQ(InstanceLock::fd(), -1);
}

// The lock descriptor is open and valid here but belongs to other.lock, so the refusal comes from
// comparing it with the expected path, not from parsing the number.
TEST(LauncherTrial, ALockDescriptorOfAnotherFileIsRefusedBothAreClosedAndTheModuleIsNotPassedOn) {
    TempDir dir;
    test::writeFile(dir / "launcher.lock", "");
    test::writeFile(dir / "other.lock", "");
    test::writeFile(dir / "kestro-window.so", "");
    const int other = ::open((dir / "other.lock").c_str(), O_RDWR | O_CLOEXEC);
    // Opened without O_CLOEXEC so that the check after adopt() shows the flag being set there.
    const int module = ::open((dir / "kestro-window.so").c_str(), O_RDONLY);  // as handed: inherited
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);

    LogCapture log;
    ScopedEnv lock("KESTRO_LAUNCHER_LOCK_FD", std::to_string(other));
    ScopedEnv trial("KESTRO_LAUNCHER_TRIAL_FD", std::to_string(pair[1]));
    ScopedEnv installed("KESTRO_LAUNCHER_TRIAL_INSTALLED", (dir / "Kestro.app").string());
    ScopedEnv handedModule("KESTRO_LAUNCHER_WINDOW_FD", std::to_string(module));
    LauncherTrial::adopt(dir / "launcher.lock");
    // Unlike the lock and the socket, the module descriptor stays open after a refusal, but
    // programs started later no longer inherit it. The test closes it itself.
    EXPECT_NE(::fcntl(module, F_GETFD) & FD_CLOEXEC, 0);
    ::close(module);

    EXPECT_THAT(log.messages(),
                ElementsAre("launcher: the lock handed over isn't " + (dir / "launcher.lock").string() + "; not on trial"));
    // adopt() owns both descriptors once it has read their numbers, so a refusal has to close
    // them. The starter's end, pair[0], still belongs to the test.
    EXPECT_FALSE(isOpen(other));
    EXPECT_FALSE(isOpen(pair[1]));
    EXPECT_FALSE(LauncherTrial::onTrial());
    EXPECT_EQ(InstanceLock::fd(), -1);
    ::close(pair[0]);
}

// Follows one complete hand-over: the descriptors are adopted under their own numbers, and the
// lines already waiting in the socket reach the link and reopen handlers.
TEST(LauncherTrial, AHandedLockAndSocketAreAdoptedAndTheSocketIsRead) {
    TempDir dir;
    test::writeFile(dir / "launcher.lock", "");
    LogCapture log;
    // The handed descriptors, as a launcher starting this one on trial leaves them: inheritable.
    const int lockFd = ::open((dir / "launcher.lock").c_str(), O_RDWR);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int parent = pair[0];

    // Lines the starting launcher wrote before the reader even started are read all the same.
    const std::string lines = "reopen\r\nready\nlink kestro://open/a\nlink not a link\n" + std::string(70000, 'x') +
                              "\nlink kestro://open/b\nreopen\n";
    // Nobody reads yet, so this relies on the socket buffer taking the roughly 70,000 bytes in one
    // call. Of the lines, "reopen\r" and "ready" have no effect and the overlong one is dropped.
    // The three link lines each call the link handler, but "not a link" is not queued, which
    // leaves two links.
    ASSERT_EQ(::write(parent, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));

    // The fork keeps the descriptors open under the same numbers, so the numbers can be passed as
    // text. The lock's number has a leading "+", which is accepted.
    const auto result = test::runForked([&] {
        ::setenv("KESTRO_LAUNCHER_LOCK_FD", ("+" + std::to_string(lockFd)).c_str(), 1);
        ::setenv("KESTRO_LAUNCHER_TRIAL_FD", std::to_string(pair[1]).c_str(), 1);
        ::setenv("KESTRO_LAUNCHER_TRIAL_INSTALLED", (dir / "Kestro.app").c_str(), 1);
        LauncherTrial::adopt(dir / "launcher.lock");

        std::printf("variables left %d\n", anySet());
        std::printf("lock %d socket %d\n", InstanceLock::fd() == lockFd, LauncherTrial::socket() == pair[1]);
        // Both were inheritable when handed over; adopt() sets the flag so that programs this
        // launcher starts don't hold the lock or the socket open.
        std::printf("close-on-exec %d %d\n", (::fcntl(lockFd, F_GETFD) & FD_CLOEXEC) != 0,
                    (::fcntl(pair[1], F_GETFD) & FD_CLOEXEC) != 0);
        std::printf("installed %s\n", LauncherTrial::installedBundle().value_or("none").c_str());
        // Static, so that both handlers can use it without capturing anything.
        static int linkCalls = 0;
        LauncherTrial::setOnLink([] { ++linkCalls; });
        LauncherTrial::setOnReopen([] {
            // A count of 3 shows that the first line, "reopen\r", was not taken for a reopen; it
            // would have been reported after 0 calls.
            std::printf("reopen after %d link calls\n", linkCalls);
            while (auto link = OpenLinks::next()) std::printf("link %s\n", link->c_str());
            MainQueue::quit();
        });
        // Returns only once the reopen handler calls quit(), so the last line written to the
        // socket is what ends the child.
        MainQueue::run();
    });

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "variables left 0\n"
                          "lock 1 socket 1\n"
                          "close-on-exec 1 1\n"
                          "installed " + (dir / "Kestro.app").string() + "\n"
                          "reopen after 3 link calls\n"
                          "link kestro://open/a\n"
                          "link kestro://open/b\n");
    EXPECT_THAT(log.messages(), ElementsAre("launcher: started on trial (version 0); holding the lock handed over"));
    ::close(pair[1]);
    ::close(lockFd);
    ::close(parent);
}

// On trial the window module may come only from the handed descriptor. A missing or unusable one
// must not lead to loading the file beside the program.
TEST(LauncherTrial, OnTrialTheWindowModuleIsLoadedOnlyFromTheDescriptorHandedOver) {
    TempDir dir;
    test::writeFile(dir / "launcher.lock", "");
    // Any library stands for the module here: loaded from the descriptor, it
    // is found to be no window module; the one beside this program would not
    // even load, as there is none.
    fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", dir / "module.so");
    const int lockFd = ::open((dir / "launcher.lock").c_str(), O_RDWR);
    const int moduleFd = ::open((dir / "module.so").c_str(), O_RDONLY);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Runs one trial in a fresh child, so each case adopts anew while the parent's descriptors
    // stay open for the next one. Without a value the module variable is left unset.
    const auto onTrial = [&](std::optional<std::string> module) {
        return test::runForked([&] {
            ::setenv("KESTRO_LAUNCHER_LOCK_FD", std::to_string(lockFd).c_str(), 1);
            ::setenv("KESTRO_LAUNCHER_TRIAL_FD", std::to_string(pair[1]).c_str(), 1);
            ::setenv("KESTRO_LAUNCHER_TRIAL_INSTALLED", (dir / "Kestro.app").c_str(), 1);
            if (module) ::setenv("KESTRO_LAUNCHER_WINDOW_FD", module->c_str(), 1);
            LauncherTrial::adopt(dir / "launcher.lock");
            std::printf("variables left %d close-on-exec %d\n", anySet(),
                        (::fcntl(moduleFd, F_GETFD) & FD_CLOEXEC) != 0);
            const bool toolkit = WindowToolkit::load() != nullptr;
            // Whether moduleFd is still open tells if load() used it: a load from the descriptor
            // closes it, even when the library turns out to be no window module.
            std::printf("toolkit %d module open %d\n", toolkit, isOpen(moduleFd));
        });
    };
    // The log names this path even when the library came from the descriptor. No file may exist
    // there, or a load from beside the program could not be told from one through the descriptor.
    const std::string beside = (fs::read_symlink("/proc/self/exe").parent_path() / WindowToolkit::kModule).string();
    ASSERT_FALSE(fs::exists(beside));

    LogCapture handed;
    const auto loaded = onTrial(std::to_string(moduleFd));
    EXPECT_EQ(loaded.out, "variables left 0 close-on-exec 1\ntoolkit 0 module open 0\n") << loaded.err;
    EXPECT_THAT(handed.messages("ui: "), ElementsAre("ui: " + beside + " is not a window module"));

    // Without one, or with a descriptor that holds no file, no module is loaded.
    for (const std::optional<std::string>& module :
         {std::optional<std::string>(), std::optional<std::string>(std::to_string(pair[0])),
          std::optional<std::string>(std::to_string(lockFd)), std::optional<std::string>("x")}) {
        // The four cases are no variable, a socket, the empty lock file and a text that is no
        // number. In each, moduleFd itself isn't named, so it stays open and without
        // close-on-exec.
        LogCapture log;
        const auto none = onTrial(module);
        EXPECT_EQ(none.out, "variables left 0 close-on-exec 0\ntoolkit 0 module open 1\n")
            << module.value_or("none") << none.err;
        EXPECT_THAT(log.messages("ui: "), ElementsAre("ui: the window module can't be loaded: the launcher's bundle "
                                                      "was checked without one"))
            << module.value_or("none");
    }
    for (const int fd : {lockFd, moduleFd, pair[0], pair[1]}) ::close(fd);
}

namespace {

// A launcher on trial in this process: the handed lock and one end of a
// socket adopted, the other end (the starting launcher's) answered.
int adoptHere(const fs::path& dir) {
    // Call this only in a forked child: the variables, the adopted lock and the socket belong to
    // the whole process and are not put back.
    test::writeFile(dir / "launcher.lock", "");
    const int lockFd = ::open((dir / "launcher.lock").c_str(), O_RDWR);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    ::setenv("KESTRO_LAUNCHER_LOCK_FD", std::to_string(lockFd).c_str(), 1);
    ::setenv("KESTRO_LAUNCHER_TRIAL_FD", std::to_string(pair[1]).c_str(), 1);
    ::setenv("KESTRO_LAUNCHER_TRIAL_INSTALLED", (dir / "Kestro.app").c_str(), 1);
    LauncherTrial::adopt(dir / "launcher.lock");
    // Throws because the fatal gtest assertions can't be used in a function that returns a value.
    if (!LauncherTrial::onTrial()) throw std::runtime_error("the handed lock and socket were not adopted");
    // The caller owns this end and closes it to play the starting launcher's exit. The other end
    // now belongs to LauncherTrial.
    return pair[0];
}

// Whether the condition comes true within 10 s.
bool eventually(const std::function<bool()>& condition) { return test::waitUntil(condition, std::chrono::seconds(10)); }

// Makes a single read, which blocks until something arrives; a closed peer or an error gives an
// empty string. Whatever was written before the call comes back together, up to 64 bytes, so a
// message sent twice would show.
std::string readSome(int fd) {
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// ready() tells the starter and hands in the promotion, but the promotion has to wait until the
// starter's end closes, because the starter is still running until then.
TEST(LauncherTrial, ReadyIsSentOnceAndThePromotionWaitsForTheStartingLauncherToGo) {
    TempDir dir;
    LogCapture log;
    const auto result = test::runForked([&] {
        const int starter = adoptHere(dir.path());
        // Kept now because socket() answers -1 after ready(), although the descriptor stays open
        // until the starter has gone.
        const int socket = LauncherTrial::socket();
        // Atomic because the promotion is awaited by polling and may run on another thread. The
        // second callback adds 10, so had it been kept, the count could not settle at 1.
        static std::atomic<int> promoted{0};
        std::printf("first %d\n", LauncherTrial::ready([] { ++promoted; }));
        std::printf("again %d\n", LauncherTrial::ready([] { promoted += 10; }));
        std::printf("on trial %d socket %d\n", LauncherTrial::onTrial(), LauncherTrial::socket());
        std::printf("starter read %s", readSome(starter).c_str());
        // Lines still come after "ready", until the starting launcher exits.
        const std::string link = "link kestro://open/after\n";
        (void)!::write(starter, link.data(), link.size());
        // The link arriving shows that the socket is still read after ready(), even though
        // onTrial() is already false.
        std::printf("link %d\n", eventually([] { return OpenLinks::count() == 1; }));
        std::printf("promoted while it runs %d\n", promoted.load());
        ::close(starter);
        std::printf("promoted once it is gone %d\n", eventually([] { return promoted.load() == 1; }));
        // Polled, since the socket may be closed a little after the promotion has been counted.
        std::printf("socket closed %d\n", eventually([&] { return !isOpen(socket); }));
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "first 1\n"
                          "again 0\n"
                          "on trial 0 socket -1\n"
                          "starter read ready\n"
                          "link 1\n"
                          "promoted while it runs 0\n"
                          "promoted once it is gone 1\n"
                          "socket closed 1\n");
    EXPECT_THAT(log.messages(), ElementsAre("launcher: started on trial (version 0); holding the lock handed over"));
}

// The reverse order: the starter closes its end first. That alone must not promote anything;
// ready() then runs the callback itself.
TEST(LauncherTrial, AStartingLauncherGoneBeforeReadyMeansThePromotionRunsAtReady) {
    TempDir dir;
    LogCapture log;
    const auto result = test::runForked([&] {
        const int starter = adoptHere(dir.path());
        const int socket = LauncherTrial::socket();
        ::close(starter);
        // Waits until the end of the stream has been noticed; calling ready() earlier could take
        // the other path, in which the promotion runs later.
        std::printf("gone %d\n", eventually([] { return LauncherTrial::parentGone(); }));
        // Nothing happens until the application is ready: the socket stays.
        std::printf("still on trial %d open %d\n", LauncherTrial::onTrial(), isOpen(socket));
        static std::atomic<int> promoted{0};
        std::printf("ready %d\n", LauncherTrial::ready([] { ++promoted; }));
        // Read without waiting: the callback has run and the socket is closed by the time ready()
        // returns.
        std::printf("promoted %d closed %d\n", promoted.load(), !isOpen(socket));
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "gone 1\n"
                          "still on trial 1 open 1\n"
                          "ready 1\n"
                          "promoted 1 closed 1\n");
    EXPECT_THAT(log.messages(),
                ElementsAre("launcher: started on trial (version 0); holding the lock handed over",
                            "launcher: the launcher that started this one is gone; carrying on as the installed launcher"));
}

// Shutting down only the writing side makes sending "ready" fail while the end of the stream can
// still be noticed. The failed write is logged but doesn't count as the starter being gone, so the
// promotion still waits for the close.
TEST(LauncherTrial, AReadyThatCannotBeWrittenStillWaitsForTheEndBeforePromoting) {
    TempDir dir;
    LogCapture log;
    const auto result = test::runForked([&] {
        const int starter = adoptHere(dir.path());
        ::shutdown(LauncherTrial::socket(), SHUT_WR);
        static std::atomic<int> promoted{0};
        std::printf("ready %d promoted %d\n", LauncherTrial::ready([] { ++promoted; }), promoted.load());
        ::close(starter);
        std::printf("promoted %d\n", eventually([] { return promoted.load() == 1; }));
    });
    // Writing to such a socket raises SIGPIPE by default, so a status of 0 also shows that the
    // signal didn't end the child.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "ready 1 promoted 0\npromoted 1\n");
    EXPECT_THAT(log.messages("launcher: the launcher that started this one is going"),
                ElementsAre("launcher: the launcher that started this one is going (" + errnoText(EPIPE) + ")"));
}

// Goes through LauncherUpdater instead of calling ready() directly. confirmTrial() may be called
// at any time: off trial it does nothing, and after the first confirmation it sends and logs
// nothing more.
TEST(LauncherTrial, ConfirmTrialTellsTheStartingLauncherOnlyOnTrialAndOnlyOnce) {
    TempDir dir;
    LogCapture log;
    const auto result = test::runForked([&] {
        LauncherPaths paths;
        paths.root = dir.path();
        LauncherUpdater updater(paths, false);
        updater.confirmTrial();  // not on trial: nothing
        const int starter = adoptHere(dir.path());
        updater.confirmTrial();
        updater.confirmTrial();
        // Both confirmations were made before this read, so a second "ready" would appear in the
        // same text.
        std::printf("starter read %s", readSome(starter).c_str());
        ::close(starter);
        std::printf("socket closed %d\n", eventually([] { return LauncherTrial::parentGone(); }));
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "starter read ready\nsocket closed 1\n");
    EXPECT_THAT(log.messages(),
                ElementsAre("launcher: started on trial (version 0); holding the lock handed over",
                            "update: Kestro is ready; 0 becomes the installed launcher once the launcher that started it "
                            "exits"));
}

// whenParentGone() has two paths: a callback kept until the end of the stream is noticed, and one
// run directly when that has already happened.
TEST(LauncherTrial, WhatWaitsForTheStartingLauncherRunsOnceItClosedItsEndOnce) {
    TempDir dir;
    test::writeFile(dir / "launcher.lock", "");
    const int lockFd = ::open((dir / "launcher.lock").c_str(), O_RDWR);
    // pair[0] has to be closed before the fork. A copy inherited by the child would keep the
    // stream open, and its end would not be seen.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[0]);  // the starting launcher is gone

    const auto result = test::runForked([&] {
        ::setenv("KESTRO_LAUNCHER_LOCK_FD", std::to_string(lockFd).c_str(), 1);
        ::setenv("KESTRO_LAUNCHER_TRIAL_FD", std::to_string(pair[1]).c_str(), 1);
        ::setenv("KESTRO_LAUNCHER_TRIAL_INSTALLED", (dir / "Kestro.app").c_str(), 1);
        LauncherTrial::adopt(dir / "launcher.lock");
        // The first callback may run on another thread, so the count is changed and awaited under
        // this mutex.
        std::mutex lock;
        std::condition_variable changed;
        int gone = 0;
        LauncherTrial::whenParentGone([&] {
            std::lock_guard guard(lock);
            ++gone;
            changed.notify_all();
        });
        {
            std::unique_lock guard(lock);
            // The predicate covers a callback that ran before the wait began; its notification
            // alone would be missed.
            changed.wait_for(guard, std::chrono::seconds(20), [&] { return gone == 1; });
        }
        std::printf("gone %d\n", gone);
        // Asked once it has gone: at once, on the calling thread.
        LauncherTrial::whenParentGone([&] { std::printf("at once\n"); });
        // Still 1: registering a second callback doesn't run the first one again.
        std::printf("gone %d\n", gone);
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "gone 1\nat once\ngone 1\n");
    ::close(pair[1]);
    ::close(lockFd);
}

// While on trial, each program started detached is reported to the starter as a "session" line
// with its process id; after ready() no more are reported.
TEST(LauncherTrial, TheStartingLauncherIsToldTheSessionsOfWhatIsOpenedForTheUserUntilReady) {
    TempDir dir;
    const auto result = test::runForked([&] {
        const int starter = adoptHere(dir.path());
        // Waits for the program to end, so no zombie is left in the child. On failure the returned
        // pid is whatever startDetached() left in it, -1 if untouched.
        const auto open = [] {
            pid_t pid = -1;
            if (startDetached("/bin/true", {}, EnvMap{}, pid) == 0) ::waitpid(pid, nullptr, 0);
            return pid;
        };
        const pid_t first = open();
        // For a pid of 4321 the starter has to read exactly "session 4321\n".
        std::printf("told %d\n", readSome(starter) == "session " + std::to_string(first) + "\n");
        LauncherTrial::ready([] {});
        open();
        // The second program was started before this read, so a session line for it would have
        // followed "ready" in the same text.
        std::printf("then %s", readSome(starter).c_str());
        ::close(starter);
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "told 1\nthen ready\n");
}
