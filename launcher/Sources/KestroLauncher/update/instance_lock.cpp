#include "update/instance_lock.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>

namespace kestro::InstanceLock {

namespace {
std::atomic<int> heldFd{-1};

bool tryLock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EINTR) return false;
    }
}
}  // namespace

int fd() noexcept { return heldFd.load(); }

void setFd(int fd) noexcept { heldFd.store(fd); }

bool take(const std::filesystem::path& lockFile, std::chrono::milliseconds wait) {
    if (fd() < 0) {
        const int opened = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (opened < 0) return false;
        setFd(opened);
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!tryLock(fd())) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace kestro::InstanceLock
