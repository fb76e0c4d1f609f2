/*
 * Polls /proc/locks on a thread of its own and counts the polls that find no flock on the watched
 * file. The file is known by device and inode, taken once at construction, so it must exist by
 * then, and a file later renamed over it is not the one watched.
 */
#pragma once

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <system_error>
#include <thread>

namespace kestro::test {

// Watches /proc/locks for the flock on one file, every 20 ms, until stopped.
class LockWatcher {
public:
    explicit LockWatcher(const std::filesystem::path& file) {
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), "stat " + file.string());
        std::ostringstream key;
        // Builds the form the kernel prints: device 8:1 with inode 1234 becomes "08:01:1234 ". The
        // closing space keeps inode 12345 from matching.
        key << std::hex << std::setw(2) << std::setfill('0') << major(info.st_dev) << ":" << std::setw(2)
            << minor(info.st_dev) << ":" << std::dec << info.st_ino << " ";
        key_ = key.str();
        thread_ = std::thread([this] {
            while (!stop_) {
                if (holder() < 0) ++freeSeen_;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~LockWatcher() { finish(); }
    // Stops watching; how often the lock was seen free.
    int finish() {
        // May be called again, as the destructor does: the thread is joined once and the count
        // stays.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return freeSeen_;
    }
    // The process holding the lock now; -1 when none does.
    pid_t holder() const {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            if (line.find("FLOCK") == std::string::npos || line.find(key_) == std::string::npos) continue;
            std::istringstream fields(line);
            std::string field;
            // The pid is the fifth field: "1: FLOCK ADVISORY WRITE 4321 08:01:1234 0 EOF" gives
            // 4321.
            for (int i = 0; i < 5; ++i) fields >> field;
            return static_cast<pid_t>(std::stol(field));
        }
        return -1;
    }

private:
    std::string key_;
    std::atomic<bool> stop_{false};
    std::atomic<int> freeSeen_{0};
    std::thread thread_;
};

}  // namespace kestro::test
