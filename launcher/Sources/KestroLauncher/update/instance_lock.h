#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

// The instance lock: an exclusive flock on <root>/launcher.lock, held by the
// one running launcher until its process ends. The lock belongs to the open
// file, so a descriptor handed to a launcher on trial holds the same lock.
namespace kestro::InstanceLock {

// The descriptor of the held lock file; -1 while none is held.
int fd() noexcept;
void setFd(int fd) noexcept;

// Takes the lock: opens the lock file (read-write, created with mode 0600,
// close-on-exec) unless a descriptor was handed over, then tries the lock
// without blocking every 0.1 s until it holds or the wait has passed (one
// try with no wait). False when the file cannot be opened or the lock stays
// held elsewhere. The descriptor is kept either way and never closed.
bool take(const std::filesystem::path& lockFile, std::chrono::milliseconds wait);

// Who holds the lock now, as /proc/locks has it: /proc/locks names the
// process that took it, while the lock goes with the open file, to every
// process that inherited a descriptor of it. So these are the processes one
// of whose descriptors of the file carries the lock, and only when none can
// be seen (another user's), the one that took it. Empty when nobody holds it.
std::vector<pid_t> holders(const std::filesystem::path& lockFile);

// Whether one of the processes runs a launcher (goes by the launcher program's name).
bool launcherAmong(const std::vector<pid_t>& pids);

// "process 12 (name)", or "processes 12 (name), 13 (other)"; "no process" for none.
std::string describeProcesses(const std::vector<pid_t>& pids);

}  // namespace kestro::InstanceLock
