/*
 * Exercises the lock that keeps one launcher running: an flock on a file, whose descriptor
 * `InstanceLock` keeps as state of the whole process. The cases set a second open file, or another
 * process, against `take`, then probe the lock through a fresh open. The last two cases look at
 * who holds or awaits the lock and whether a pid is a launcher.
 */
#include "update/instance_lock.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kestro;
using namespace std::chrono_literals;
using kestro::test::TempDir;

namespace {

// Another holder of the lock: its own open file, as another process would have.
struct Holder {
    // `LOCK_NB` makes a lock that is already held fail the expectation instead of hanging the
    // test.
    explicit Holder(const std::filesystem::path& file) : fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    // Closing the last descriptor of this open file releases the lock; a duplicate would keep it
    // held.
    ~Holder() { ::close(fd); }
    int fd;
};

// An flock belongs to the open file, so this fresh open is refused even when the holder is this
// very process. The file must exist already, since nothing here creates it.
bool lockedElsewhere(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return locked;
}

// Each case starts with no lock held by this process.
class InstanceLockTest : public testing::Test {
protected:
    // The descriptor outlives the fixture, so a lock left by one case would reach the next. It is
    // closed before the reset because `fd()` is what still names it.
    ~InstanceLockTest() override {
        if (InstanceLock::fd() >= 0) ::close(InstanceLock::fd());
        InstanceLock::setFd(-1);
    }
    TempDir dir;
    std::filesystem::path file = dir / "launcher.lock";
};

}  // namespace

TEST_F(InstanceLockTest, AFreeLockIsTakenAndKept) {
    ASSERT_TRUE(InstanceLock::take(file, 0ms));
    const int fd = InstanceLock::fd();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(lockedElsewhere(file));
    // Without close-on-exec, programs started later would inherit the descriptor and keep the lock
    // held.
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(InstanceLockTest, ALockHeldElsewhereIsTriedOnceWithoutWaiting) {
    Holder holder(file);
    EXPECT_FALSE(InstanceLock::take(file, 0ms));
    EXPECT_GE(InstanceLock::fd(), 0);  // kept open; the process ends next
}

TEST_F(InstanceLockTest, WaitingTakesALockThatIsLetGoMeanwhile) {
    // Held by pointer so that the thread can let the lock go by destroying the holder after 300
    // ms, well within the 60 s wait.
    auto holder = std::make_unique<Holder>(file);
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        holder.reset();
    });
    EXPECT_TRUE(InstanceLock::take(file, 60s));
    release.join();
    EXPECT_TRUE(lockedElsewhere(file));
}

TEST_F(InstanceLockTest, WaitingGivesUpOnceTheWaitHasPassed) {
    Holder holder(file);
    EXPECT_FALSE(InstanceLock::take(file, 250ms));
}

TEST_F(InstanceLockTest, AFileThatCannotBeOpenedIsNoLock) {
    // A plain file where a folder is needed makes the open fail whatever the user's rights are.
    test::writeFile(dir / "not-a-folder", "");
    EXPECT_FALSE(InstanceLock::take(dir / "not-a-folder" / "launcher.lock", 0ms));
    EXPECT_EQ(InstanceLock::fd(), -1);
}

TEST_F(InstanceLockTest, AHandedOverDescriptorHoldsTheLockItShares) {
    Holder starter(file);
    // A launcher on trial inherits a duplicate of the starter's descriptor: one open file, one lock.
    InstanceLock::setFd(::fcntl(starter.fd, F_DUPFD_CLOEXEC, 0));
    // Locking again through the same open file succeeds at once, so a wait of zero is enough.
    EXPECT_TRUE(InstanceLock::take(file, 0ms));
    EXPECT_TRUE(lockedElsewhere(file));
}

TEST_F(InstanceLockTest, AProcessWaitingForTheLockIsNoHolder) {
    Holder holder(file);
    // Waits for the lock, blocked, as "1: -> FLOCK …" in /proc/locks.
    test::ChildProcess waiter("/usr/bin/flock", {file.string(), "true"}, test::currentEnvironment());
    // The blanks around the pid keep 12 from matching a line about 123.
    const auto waiting = [&] {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
            if (line.find(" -> FLOCK ") != std::string::npos &&
                line.find(" " + std::to_string(waiter.pid()) + " ") != std::string::npos)
                return true;
        return false;
    };
    // `holders` must be asked while the waiter is listed, or the case would prove nothing about
    // waiters.
    ASSERT_TRUE(test::waitUntil(waiting, 60s));
    // This process took it; it is named only when no other process is seen holding it.
    EXPECT_EQ(InstanceLock::holders(file), std::vector<pid_t>{::getpid()});
    EXPECT_FALSE(InstanceLock::launcherAmong({::getpid(), waiter.pid()}));
}

TEST_F(InstanceLockTest, ALauncherIsKnownByItsProgramsName) {
    // Any program, under the launcher's name.
    std::filesystem::copy_file("/bin/sleep", dir / "KestroLauncher");
    test::ChildProcess launcher(dir / "KestroLauncher", {"60"}, test::currentEnvironment());
    test::ChildProcess other("/bin/sleep", {"60"}, test::currentEnvironment());
    // The kernel cuts this name to 15 characters; `KestroLauncher` has 14 and shows whole.
    const auto named = [](pid_t pid) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        return name;
    };
    // Until the child has executed its program it may still bear the name of the test, so both
    // names are awaited first.
    ASSERT_TRUE(test::waitUntil([&] { return named(launcher.pid()) == "KestroLauncher"; }, 60s));
    ASSERT_TRUE(test::waitUntil([&] { return named(other.pid()) == "sleep"; }, 60s));
    EXPECT_TRUE(InstanceLock::launcherAmong({other.pid(), launcher.pid()}));
    EXPECT_FALSE(InstanceLock::launcherAmong({other.pid()}));
    EXPECT_FALSE(InstanceLock::launcherAmong({}));
}
