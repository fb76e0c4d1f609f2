/*
 * Keeps, for each namespace and branch, the highest release generation taken in a directory, and
 * refuses a signed release older than that. The record lives in two text files, the state and the
 * floors, and the higher generation of the two counts. A recording takes the locks, loads and
 * combines both files, checks the release, raises the floors and then commits the state. Writes go
 * to a synced temporary file that is renamed over the old one, so a reader sees whole files. A
 * check that records nothing takes no lock, except briefly to raise floors that lag behind the
 * state.
 */
#include "LauncherUI/app_release_internal.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

std::atomic<int> kar_record_lock_wait_ms{KAR_RECORD_LOCK_WAIT_MS};
void (*kar_step_hook)(const char* step) = nullptr;

namespace {

// A failed statfs counts as a share whose locks may not reach everyone. That is the cautious
// answer, since leftovers are then removed by age and not at once.
bool flockReachesAll(std::string_view dir) {
    struct statfs info {};
    if (::statfs(std::string(dir).c_str(), &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs and the like)
    case 0x01021997:  // 9P
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x00C36400:  // Ceph
    case 0x73757245:  // Coda
    case 0x01161970:  // GFS2
    case 0x7461636F:  // OCFS2
    case 0x0BD00BD0:  // Lustre
        return false;
    default:
        return true;
    }
}

}  // namespace

bool (*kar_flock_reaches_all)(std::string_view dir) = flockReachesAll;

namespace {

// Keeps the names of temporary files apart within one process; the pid in the name does so between
// processes on one machine.
std::atomic<unsigned> tempCounter{0};

void step(const char* name) {
    if (kar_step_hook != nullptr) kar_step_hook(name);
}

int64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Empty text passes, so callers rule that out themselves: kar_field refuses an empty field and
// isRecordTemp tests for one.
bool allDigits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Whether the entry can be written as one line that reads back the same.
bool writable(const KarEntry& entry) {
    // The largest generation has 16 digits, the most that parseRecord takes for that field. One
    // more digit would make the whole file malformed on the next load.
    return kar_ns_valid(entry.ns) && kar_branch_name(entry.branch) && kar_key_id_ok(entry.key_id) &&
           entry.generation >= 0 && entry.generation <= 9999999999999999LL;
}

// The field from `at` to the next space (or, for the last, to the line end); none when empty or too long.
std::optional<std::string_view> kar_field(std::string_view line, size_t& at, size_t capacity, bool last) {
    const size_t space = line.find(' ', at);
    // A middle field needs a space after it and the last must have none, so a line with too few or
    // too many fields is refused. In "a b k 7" the cursor goes 0, 2, 4, 6 and the last field is
    // "7".
    if (last ? space != std::string_view::npos : space == std::string_view::npos) return std::nullopt;
    const size_t end = last ? line.size() : space;
    const std::string_view field = line.substr(at, end - at);
    if (field.empty() || field.size() >= capacity) return std::nullopt;
    at = end + 1;
    return field;
}

int parseRecord(std::string_view text, std::string_view first_line, KarList& out) {
    const size_t firstEnd = text.find('\n');
    // An empty file has no first line and is malformed, while a file that does not exist loads as
    // an empty list.
    if (firstEnd == std::string_view::npos || text.substr(0, firstEnd) != first_line) return -2;
    for (size_t at = firstEnd + 1; at < text.size();) {
        const size_t end = text.find('\n', at);
        // Each line must end in a newline, so a file cut off in the middle of a line is refused
        // instead of giving a shortened generation.
        if (end == std::string_view::npos) return -2;
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        size_t cursor = 0;
        const auto ns = kar_field(line, cursor, KAR_NS_BYTES, false);
        // Each field is read only when the one before it was found, so the single test of
        // generation below covers all four.
        const auto branch = ns ? kar_field(line, cursor, KAR_BRANCH_BYTES, false) : std::nullopt;
        const auto keyId = branch ? kar_field(line, cursor, KAR_KEY_ID_BYTES, false) : std::nullopt;
        // A capacity of 17 lets through at most 16 digits, which always fit in 64 bits, so
        // std::stoll can't overflow.
        const auto generation = keyId ? kar_field(line, cursor, 17, true) : std::nullopt;
        if (!generation || !kar_ns_valid(*ns) || !kar_branch_name(*branch) || !kar_key_id_ok(*keyId) ||
            !allDigits(*generation)) {
            return -2;
        }
        // When a namespace and branch appear twice, the line with the higher generation wins.
        kar_state_put(out, KarEntry{std::string(*ns), std::string(*branch), std::string(*keyId),
                                    std::stoll(std::string(*generation))});
    }
    return 0;
}

}  // namespace

std::string kar_path(std::string_view dir, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + name.size() + 1);
    path.append(dir).append("/").append(name);
    return path;
}

// ---- entry lists ----

const KarEntry* kar_state_find(const KarList& list, std::string_view ns, std::string_view branch) {
    // The result points into the list and is good only until the list is changed.
    for (const KarEntry& entry : list) {
        if (entry.ns == ns && entry.branch == branch) return &entry;
    }
    return nullptr;
}

// Entries only ever go up: an equal or lower generation leaves the existing entry alone, its key
// id included. True means that the list changed, which the merging callers use to decide whether
// to write or try again.
bool kar_state_put(KarList& list, const KarEntry& entry) {
    for (KarEntry& existing : list) {
        if (existing.ns == entry.ns && existing.branch == entry.branch) {
            if (entry.generation <= existing.generation) return false;
            existing = entry;
            return true;
        }
    }
    list.push_back(entry);
    return true;
}

// One-sided: entries found only in `a` don't matter, and an empty `b` is always covered. If `a`
// has a branch at 7, it covers `b` with 5 or 7 but not with 8.
int kar_state_covers(const KarList& a, const KarList& b) {
    for (const KarEntry& entry : b) {
        const KarEntry* found = kar_state_find(a, entry.ns, entry.branch);
        if (found == nullptr || found->generation < entry.generation) return 0;
    }
    return 1;
}

bool kar_state_merge(KarList& a, const KarList& b) {
    bool changed = false;
    // The put stands left of the ||, so it runs for every entry; the other way round, merging
    // would stop after the first change.
    for (const KarEntry& entry : b) changed = kar_state_put(a, entry) || changed;
    return changed;
}

std::string kar_state_text(const KarList& list, std::string_view first_line) {
    std::string text(first_line);
    text += '\n';
    for (const KarEntry& entry : list) {
        text += entry.ns + ' ' + entry.branch + ' ' + entry.key_id + ' ' + std::to_string(entry.generation) + '\n';
    }
    return text;
}

// ---- files ----

int kar_state_load_file(std::string_view dir, std::string_view name, std::string_view first_line, KarList& out) {
    out.clear();
    const std::string path = kar_path(dir, name);
    // Only a regular file is read, and nothing is ever waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A missing file is a record nobody has written yet and loads as empty; other failures must
    // not pass for that, or the generations on record would be forgotten.
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) >= KAR_MAX_RECORD_BYTES) {
        ::close(fd);
        return -1;
    }
    std::string text(4096, '\0');
    size_t used = 0;
    int result = 0;
    for (;;) {
        if (used == text.size()) text.resize(text.size() * 2);
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = -1;
            break;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
        // The limit is tested again while reading because the file may grow after fstat.
        if (used >= KAR_MAX_RECORD_BYTES) {
            result = -1;
            break;
        }
    }
    ::close(fd);
    if (result != 0) return result;
    text.resize(used);
    // A NUL byte is reported as unreadable (-1), not as malformed (-2).
    if (text.find('\0') != std::string::npos) return -1;
    result = parseRecord(text, first_line, out);
    // Parsing may have added the lines before the bad one, and a partial list must not reach the
    // caller.
    if (result != 0) out.clear();
    return result;
}

int kar_sync_fd(int fd) {
    // Linux has no stronger flush than fsync.
    for (;;) {
        if (::fsync(fd) == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Returns the path only once the whole text is written and synced, since the rename that follows
// must not expose a file whose contents could still be lost. On a failure after the open, the
// temporary file is removed.
std::optional<std::string> kar_write_temp(std::string_view dir, std::string_view name, std::string_view text) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char suffix[96];
    std::snprintf(suffix, sizeof suffix, ".%ld.%u.%lx.tmp", static_cast<long>(::getpid()), ++tempCounter,
                  static_cast<unsigned long>(now.tv_sec) ^ static_cast<unsigned long>(now.tv_nsec));
    const std::string temp = kar_path(dir, std::string(name) + suffix);
    // O_EXCL makes the open fail if the name is already there, so another writer's file is never
    // overwritten.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    const bool synced = written == text.size() && kar_sync_fd(fd) == 0;
    // The close stands first in the condition so that the descriptor is closed whether or not the
    // sync succeeded.
    if (::close(fd) != 0 || !synced) {
        ::unlink(temp.c_str());
        return std::nullopt;
    }
    return temp;
}

// Takes over `temp`, which is gone afterwards unless its removal fails. The rename swaps the file
// in one step, which needs both names on the same file system, hence the shared directory. A
// result of -1 does not prove that the old file is still in place, because the directory sync
// comes after the rename.
int kar_commit_temp(std::string_view dir, std::string_view name, const std::string& temp) {
    const std::string target = kar_path(dir, name);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return -1;
    }
    // The rename itself lives in the directory, so the directory must be synced too for the new
    // file to outlast a power cut.
    const int fd = ::open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int synced = kar_sync_fd(fd);
    ::close(fd);
    return synced;
}

int kar_floors_write(std::string_view dir, const KarList& list) {
    const auto temp = kar_write_temp(dir, KAR_FLOORS_FILE, kar_state_text(list, KAR_FLOORS_FIRST_LINE));
    if (!temp) return -1;
    return kar_commit_temp(dir, KAR_FLOORS_FILE, *temp);
}

// ---- locks ----

namespace {

// Lower case only, as the %lx in kar_write_temp prints it.
bool isHex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// "<record file>.<pid>.<n>.<hex>.tmp", as kar_write_temp names them.
bool isRecordTemp(std::string_view name) {
    for (const std::string_view file : {KAR_STATE_FILE, KAR_FLOORS_FILE}) {
        // The dot must follow the record name directly. The flock file and the lock directory get
        // past this test but fail the next, as they don't end in ".tmp".
        if (!name.starts_with(file) || name.size() <= file.size() || name[file.size()] != '.') continue;
        std::string_view rest = name.substr(file.size() + 1);
        if (!rest.ends_with(".tmp")) return false;
        rest.remove_suffix(4);
        const size_t first = rest.find('.'), second = rest.find('.', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos ||
            rest.find('.', second + 1) != std::string_view::npos) {
            return false;
        }
        const std::string_view pid = rest.substr(0, first), n = rest.substr(first + 1, second - first - 1),
                               hex = rest.substr(second + 1);
        // For "app-release-state.412.3.6ab1.tmp" the parts are "412", "3" and "6ab1", and the name
        // matches.
        return !pid.empty() && allDigits(pid) && !n.empty() && allDigits(n) && !hex.empty() && isHex(hex);
    }
    return false;
}

// The lock file, a regular file of its own: a link, FIFO, socket or device put
// in its place is removed first, so that nothing is made or locked elsewhere.
int openLockFile(const std::string& path) {
    for (int round = 0; round < 4; ++round) {
        struct stat seen {};
        if (::lstat(path.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode)) {
            // A directory is not removed and ends the attempt. ENOENT from unlink means that
            // somebody else removed the entry first, which is just as good.
            if (S_ISDIR(seen.st_mode) || (::unlink(path.c_str()) != 0 && errno != ENOENT)) return -1;
            continue;
        }
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        if (fd < 0) {
            // O_NOFOLLOW gives ELOOP for a link, and opening a socket gives ENXIO. Either can
            // appear between lstat and open, so the next round looks again, up to four times in
            // all.
            if (errno == ELOOP || errno == ENXIO) continue;
            return -1;
        }
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return fd;
        ::close(fd);
    }
    return -1;
}

// The test is strict: something last modified 60 seconds ago stays, at 61 seconds it is stale.
bool olderThanStale(const struct stat& info) { return info.st_mtime < ::time(nullptr) - KAR_STALE_LOCK_SECONDS; }

// Every writer makes its temporary files under the file lock, so whatever the holder of the
// lock finds was left by a writer that died.
void removeDeadTemps(std::string_view dir, bool reachesAll) {
    // Cleaning up is optional, so a directory that can't be listed does not keep the caller from
    // its lock.
    DIR* folder = ::opendir(std::string(dir).c_str());
    if (folder == nullptr) return;
    while (const dirent* entry = ::readdir(folder)) {
        if (!isRecordTemp(entry->d_name)) continue;
        struct stat info {};
        if (::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (reachesAll || olderThanStale(info)) ::unlinkat(::dirfd(folder), entry->d_name, 0);
    }
    ::closedir(folder);
}

}  // namespace

// The wake-up time is absolute, so a signal that interrupts the sleep does not lengthen it.
bool kar_wait_until(int64_t deadline_ms) {
    const int64_t left = deadline_ms - monotonicMs();
    if (left <= 0) return false;
    const int64_t pause = std::min<int64_t>(KAR_LOCK_STEP_MS, left);
    timespec wake{};
    clock_gettime(CLOCK_MONOTONIC, &wake);
    wake.tv_sec += pause / 1000;
    wake.tv_nsec += (pause % 1000) * 1000000;
    // The nanoseconds must stay below one second or the sleep fails: 980000000 plus a 50 ms pause
    // is 1030000000, which becomes one second more and 30000000.
    if (wake.tv_nsec >= 1000000000) {
        wake.tv_sec += 1;
        wake.tv_nsec -= 1000000000;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
    return monotonicMs() < deadline_ms;
}

// One deadline covers both waits, and a `wait_ms` of 0 tries without sleeping. On failure nothing
// stays held and `lock` is left as it was; on success the caller must pass it to kar_unlock.
int kar_lock(std::string_view dir, KarLock& lock, int wait_ms, bool take_dir) {
    const int64_t deadline = monotonicMs() + wait_ms;
    const int fd = openLockFile(kar_path(dir, KAR_FLOCK_FILE));
    if (fd < 0) return -1;
    for (;;) {
        // LOCK_NB is needed because a blocking flock would ignore the deadline.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || !kar_wait_until(deadline)) {
            ::close(fd);
            return -1;
        }
    }
    const bool reachesAll = kar_flock_reaches_all(dir);
    // This must come after the flock: without it, the temporary files found could belong to a
    // writer still at work.
    removeDeadTemps(dir, reachesAll);
    if (!take_dir) {
        lock = KarLock{fd, false};
        return 0;
    }
    const std::string lockDir = kar_path(dir, KAR_LOCK_DIR);
    for (;;) {
        if (::mkdir(lockDir.c_str(), 0700) == 0) {
            lock = KarLock{fd, true};
            return 0;
        }
        if (errno != EEXIST) break;
        // Its maker died holding it: every writer takes the file lock before making it. Where the
        // file lock may not reach a writer on another machine, only its age tells.
        struct stat info {};
        // After a successful rmdir the mkdir is tried again at once, without a pause. rmdir
        // removes only an empty directory, so one with contents is waited on until the deadline.
        if (::lstat(lockDir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (reachesAll || olderThanStale(info))) {
            if (::rmdir(lockDir.c_str()) == 0) continue;
        }
        if (!kar_wait_until(deadline)) break;
    }
    ::close(fd);  // releases the flock
    return -1;
}

void kar_unlock(std::string_view dir, KarLock& lock) {
    // The directory goes while the flock is still held. Were the flock released first, another
    // writer could make its own lock directory and this call would remove that one.
    if (lock.made_dir) ::rmdir(kar_path(dir, KAR_LOCK_DIR).c_str());
    if (lock.fd >= 0) ::close(lock.fd);
    lock = KarLock{};
}

// ---- loading, raising and recording ----

int kar_state_load_all(std::string_view dir, KarList& out, bool heal) {
    out.clear();
    KarList floors;
    // A recording raises the floors before it commits the state. Reading in the opposite order
    // here keeps a load that overlaps one from seeing a new state beside old floors.
    int result = kar_state_load_file(dir, KAR_STATE_FILE, KAR_STATE_FIRST_LINE, out);
    if (result == 0) result = kar_state_load_file(dir, KAR_FLOORS_FILE, KAR_FLOORS_FIRST_LINE, floors);
    if (result != 0) {
        out.clear();
        return result;
    }
    KarLock lock;
    // The wait is 0, so a load is never held up by a busy writer. A caller that already holds the
    // lock passes `heal` as false, since a second open of the lock file conflicts with the first
    // even within one process.
    if (heal && !kar_state_covers(floors, out) && kar_lock(dir, lock, 0, false) == 0) {
        // Both files are read again because another writer may have changed them before the lock
        // was taken.
        KarList state2, floors2;
        if (kar_state_load_file(dir, KAR_STATE_FILE, KAR_STATE_FIRST_LINE, state2) == 0 &&
            kar_state_load_file(dir, KAR_FLOORS_FILE, KAR_FLOORS_FIRST_LINE, floors2) == 0) {
            const bool raised = kar_state_merge(floors2, out);
            // The first merge has its own variable and the second stands left of the ||, so both
            // run. A failed write changes nothing for the caller, who gets the combined list
            // anyway.
            if (kar_state_merge(floors2, state2) || raised) kar_floors_write(dir, floors2);
            kar_state_merge(out, state2);
        }
        kar_unlock(dir, lock);
    }
    // With the state at 5 and the floors at 7 for a branch, the caller sees 7, so losing or
    // rolling back one file does not lower the record.
    kar_state_merge(out, floors);
    return 0;
}

// Needs the locks held by the caller, since it reads the floors, merges and writes them back. It
// carries over all of `list`, so the floors also catch up on other branches.
int kar_floors_raise(std::string_view dir, KarList& list, std::string_view ns, std::string_view branch,
                     int64_t generation, std::string& why) {
    const std::string d(dir);
    KarList floors;
    if (kar_state_load_file(dir, KAR_FLOORS_FILE, KAR_FLOORS_FIRST_LINE, floors) != 0) {
        kar_why(why, "the app release floors %s/app-release-floors can't be read", d.c_str());
        return -1;
    }
    // Only a higher generation refuses; the same release may be taken again.
    if (const KarEntry* entry = kar_state_find(floors, ns, branch); entry && entry->generation > generation) {
        kar_why(why, "it was signed before the last release taken here; refusing to go back to it");
        return -1;
    }
    kar_state_merge(floors, list);
    if (kar_floors_write(dir, floors) != 0) {
        kar_why(why, "could not record the signed app release in %s/app-release-floors", d.c_str());
        return -1;
    }
    return 0;
}

// Writes, compares and tries again, for writers the file lock may not hold off. `list` is the
// caller's and grows with whatever others have recorded, so that committing it drops none of their
// entries.
int kar_state_record(std::string_view dir, KarList& list, std::string_view ns, std::string_view branch,
                     int64_t generation, std::string& why) {
    const std::string d(dir);
    const auto older = [&](const KarList& current) {
        const KarEntry* entry = kar_state_find(current, ns, branch);
        return entry != nullptr && entry->generation > generation;
    };
    for (int attempt = 0; attempt < 4; ++attempt) {
        const auto temp = kar_write_temp(dir, KAR_STATE_FILE, kar_state_text(list, KAR_STATE_FIRST_LINE));
        if (!temp) {
            kar_why(why, "could not record the signed app release in %s/app-release-state", d.c_str());
            return -1;
        }
        step("state-written");
        KarList current;
        if (kar_state_load_file(dir, KAR_STATE_FILE, KAR_STATE_FIRST_LINE, current) != 0) {
            ::unlink(temp->c_str());
            kar_why(why, "the app release record %s/app-release-state changed into one that can't be read", d.c_str());
            return -1;
        }
        // Must be tested before the merge, which would raise this release's own entry to the newer
        // generation and hide that the release is now too old.
        if (older(current)) {
            ::unlink(temp->c_str());
            kar_why(why, "it was signed before the last release taken here; refusing to go back to it");
            return -1;
        }
        // The temporary file no longer matches the merged list, so it is dropped and the next
        // round writes a new one.
        if (kar_state_merge(list, current)) {  // another writer added or raised entries
            ::unlink(temp->c_str());
            continue;
        }
        if (kar_commit_temp(dir, KAR_STATE_FILE, *temp) != 0) {
            kar_why(why, "could not record the signed app release in %s/app-release-state", d.c_str());
            return -1;
        }
        // Between the comparison and the rename another writer may have committed, or may do so
        // right after. Reading the file back shows whether this list is what stayed.
        step("state-committed");
        KarList back;
        if (kar_state_load_file(dir, KAR_STATE_FILE, KAR_STATE_FIRST_LINE, back) != 0) {
            kar_why(why, "the app release record %s/app-release-state can't be read back", d.c_str());
            return -1;
        }
        if (older(back)) {
            kar_why(why, "it was signed before the last release taken here; refusing to go back to it");
            return -1;
        }
        // More than was written is fine, less is not: entries missing or lowered in the file are
        // written again in the next round, together with what the other writer added.
        if (kar_state_covers(back, list)) return 0;
        kar_state_merge(list, back);
    }
    kar_why(why, "the app release record %s/app-release-state kept changing under another writer", d.c_str());
    return -1;
}

// ---- decisions ----

int kar_admit(std::string_view dir, KarText pins, KarText ns, KarText branch, int verdict,
              const KarStatement* statement, int record, std::string& why) {
    if (verdict != 1 && verdict != 0) {
        if (why.empty()) kar_why(why, "its release signature is refused");
        return -1;
    }
    const std::string d(dir);
    KarLock lock;
    // Only a signed release that is to be recorded will write, so only that case waits for the
    // locks.
    const bool locking = verdict == 1 && record == 1;
    if (locking && kar_lock(dir, lock, kar_record_lock_wait_ms.load(), true) != 0) {
        kar_why(why, "the app release record in %s is locked by another process", d.c_str());
        return -1;
    }
    if (locking) step("locked");
    // The decision runs in a lambda so that each of its returns passes the unlock below.
    const int result = [&] {
        KarList list;
        // While the locks are held there is no healing here; the floors are raised further down
        // anyway.
        const int loaded = kar_state_load_all(dir, list, !locking);
        if (loaded == -2) {
            kar_why(why, "the app release record in %s is malformed; it needs a repair", d.c_str());
            return -1;
        }
        if (loaded != 0) {
            kar_why(why, "the app release record in %s can't be read", d.c_str());
            return -1;
        }
        if (!kar_pins_present(pins)) {
            // An unsigned release passes only while the record is empty. Once a signed one is
            // recorded, taking the pins away does not bring unsigned releases back.
            if (list.empty()) return 0;
            kar_why(why, "this launcher pins no app release key, but every app release here must be signed");
            return -1;
        }
        if (verdict == 0) {
            if (list.empty()) return 0;
            kar_why(why, "it has no valid post-quantum release signature, which every release needs here now");
            return -1;
        }
        const KarEntry entry = statement && ns && branch
                                   ? KarEntry{std::string(*ns), std::string(*branch), statement->key_id,
                                              statement->generation}
                                   : KarEntry{};
        // An entry that would not read back must be stopped here, because a single bad line makes
        // the whole record malformed and blocks later releases.
        if (!statement || !ns || !branch || statement->ns != *ns || statement->branch != *branch ||
            !writable(entry)) {
            kar_why(why, "its release statement is not for this install's namespace and branch");
            return -1;
        }
        if (const KarEntry* taken = kar_state_find(list, entry.ns, entry.branch);
            taken && taken->generation > entry.generation) {
            kar_why(why, "it was signed before the last release taken here; refusing to go back to it");
            return -1;
        }
        if (record != 1) return 0;

        // The entry is replaced directly because kar_state_put ignores an equal generation; this
        // way the same generation signed with another key gets its new key id into the list.
        bool replaced = false;
        for (KarEntry& existing : list) {
            if (existing.ns == entry.ns && existing.branch == entry.branch) {
                existing = entry;
                replaced = true;
            }
        }
        if (!replaced) list.push_back(entry);
        step("checked");
        // The floors go first. If the process dies between the two writes, with the floors at 8
        // and the state at 7, loading combines them to 8 and generation 7 is still refused.
        if (kar_floors_raise(dir, list, entry.ns, entry.branch, entry.generation, why) != 0) return -1;
        step("floors-raised");
        if (kar_state_record(dir, list, entry.ns, entry.branch, entry.generation, why) != 0) return -1;
        return 0;
    }();
    if (locking) kar_unlock(dir, lock);
    return result;
}

// A record that can't be read or is malformed counts as engaged, so damage to the files does not
// look like a directory where no signed release was ever taken.
int kar_engaged(std::string_view dir) {
    KarList list;
    if (kar_state_load_all(dir, list, true) != 0) return 1;
    return list.empty() ? 0 : 1;
}
