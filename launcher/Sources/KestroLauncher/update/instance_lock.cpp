/*
 * Polls for an exclusive flock on the lock file and works out from /proc which processes hold it.
 * take() uses the descriptor stored by setFd(), or opens the file and stores one itself, then
 * tries until a deadline. holders() matches the file's device and inode against the kernel's lock
 * lists, and the ids it returns suit launcherAmong() and describeProcesses(). The stored
 * descriptor is the only state kept between calls.
 */
#include "update/instance_lock.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace kestro::InstanceLock {

namespace {
std::atomic<int> heldFd{-1};

bool tryLock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        // A signal only interrupts the try, so it is repeated; another error counts as "not held",
        // and take() goes on polling.
        if (errno != EINTR) return false;
    }
}

std::vector<pid_t> numberedEntries(const std::string& folder) {
    std::vector<pid_t> numbers;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return numbers;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        // Keeps names that are a number to their last character: "123" is taken, while ".", ".."
        // and "self" are not.
        if (end != entry->d_name && *end == '\0' && number >= 0) numbers.push_back(static_cast<pid_t>(number));
    }
    ::closedir(dir);
    return numbers;
}

// The process that holds a flock on the file, from a line of /proc/locks
// ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF") or of a
// descriptor's fdinfo (the same after "lock:"). -1 for another lock, and
// for a process waiting for one ("1: -> FLOCK …").
pid_t flockHolder(const std::string& line, const std::string& key) {
    std::istringstream fields(line.starts_with("lock:") ? line.substr(5) : line);
    std::string number, kind, mode, access, pid, file;
    // The fields are compared by position, so a waiting process fails here: its "->" lands in
    // kind.
    if (!(fields >> number >> kind >> mode >> access >> pid >> file) || kind != "FLOCK" || file != key) return -1;
    char* end = nullptr;
    const long value = std::strtol(pid.c_str(), &end, 10);
    return end != pid.c_str() && *end == '\0' && value >= 0 ? static_cast<pid_t>(value) : -1;
}

std::string commandOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

}  // namespace

int fd() noexcept { return heldFd.load(); }

void setFd(int fd) noexcept { heldFd.store(fd); }

bool take(const std::filesystem::path& lockFile, std::chrono::milliseconds wait) {
    // A descriptor handed over must be used as it is: opening the file again would make a separate
    // open file, whose flock conflicts with the one already held.
    if (fd() < 0) {
        try {
            setFd(openForWriting(lockFile, O_RDWR | O_CREAT, 0600).release());
        } catch (const Error& error) {
            log("launcher: " + error.description());
            return false;
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!tryLock(fd())) {
        // Checked after a failed try, so a wait of 250 ms gives tries at about 0, 100, 200 and 300
        // ms, and then false.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::vector<pid_t> holders(const std::filesystem::path& lockFile) {
    struct stat file {};
    if (::stat(lockFile.c_str(), &file) != 0) return {};
    char key[64];
    // Must match the kernel's text exactly, since flockHolder() compares strings: device 8:1 with
    // inode 1234 becomes "08:01:1234".
    std::snprintf(key, sizeof key, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));

    std::vector<pid_t> taker;
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (const pid_t pid = flockHolder(line, key); pid >= 0) taker.push_back(pid);
    if (taker.empty()) return {};

    std::vector<pid_t> holding;
    for (const pid_t pid : numberedEntries("/proc")) {
        if (pid == ::getpid()) continue;
        const std::string process = "/proc/" + std::to_string(pid);
        for (const pid_t descriptor : numberedEntries(process + "/fd")) {
            struct stat open {};
            const std::string number = std::to_string(descriptor);
            // stat follows the /proc link to the open file itself; a process that has ended or may
            // not be looked into fails here and is passed over.
            if (::stat((process + "/fd/" + number).c_str(), &open) != 0 || open.st_dev != file.st_dev ||
                open.st_ino != file.st_ino)
                continue;
            std::ifstream info(process + "/fdinfo/" + number);
            bool locked = false;
            // Having the file open isn't enough: fdinfo shows the lock only for a descriptor whose
            // open file carries it, so a process merely waiting is left out.
            for (std::string line; !locked && std::getline(info, line);) locked = flockHolder(line, key) >= 0;
            if (locked) {
                holding.push_back(pid);
                break;
            }
        }
    }
    return holding.empty() ? taker : holding;
}

bool launcherAmong(const std::vector<pid_t>& pids) {
    // The program's name, or the local deployment's build of it.
    for (const pid_t pid : pids)
        if (commandOf(pid).starts_with("KestroLauncher")) return true;
    return false;
}

std::string describeProcesses(const std::vector<pid_t>& pids) {
    if (pids.empty()) return "no process";
    std::string text = pids.size() == 1 ? "process " : "processes ";
    for (size_t i = 0; i < pids.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(pids[i]);
        const std::string name = commandOf(pids[i]);
        // A process can set its own name, so control characters are escaped; one that has ended
        // has no name and shows as its number alone.
        if (!name.empty()) text += " (" + escapeControl(name) + ")";
    }
    return text;
}

}  // namespace kestro::InstanceLock
