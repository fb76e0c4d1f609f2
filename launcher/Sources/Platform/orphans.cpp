#include "Platform/orphans.h"

#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <time.h>
#include <unistd.h>
#include <vector>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace kestro::Orphans {

namespace {

using Clock = std::chrono::steady_clock;

// Children started kept in the record before the ended ones are dropped from it.
constexpr size_t kChildrenKept = 256;
// Sessions whose programs are the user's remembered, the newest.
constexpr size_t kSessionsKept = 64;
constexpr auto kCheck = std::chrono::milliseconds(100);
// Between two rounds of SIGKILL, so that starts here are not held off.
constexpr auto kKillRound = std::chrono::milliseconds(1);

struct Facts {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    unsigned long long startTime = 0;  // in clock ticks since boot: tells a reused process id apart
};

// From /proc/<pid>/stat; none when the process is gone.
std::optional<Facts> factsOf(const std::string& pid) {
    const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[1024];
    ssize_t n;
    do n = ::read(fd, text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    // "pid (name) state ppid pgrp session ... starttime": the name may hold ")" itself.
    const char* name = std::strrchr(text, ')');
    Facts facts;
    int parent = 0, group = 0, session = 0;
    // Fields 3 to 6, then the 22nd; the 15 between skipped.
    if (name == nullptr ||
        std::sscanf(name + 1, " %c %d %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                    &facts.state, &parent, &group, &session, &facts.startTime) != 5)
        return std::nullopt;
    facts.parent = parent;
    facts.group = group;
    facts.session = session;
    return facts;
}

std::optional<Facts> factsOf(pid_t pid) { return factsOf(std::to_string(pid)); }

struct Adopted {
    UniqueFd handle;  // a pidfd: signals and the reaping reach this process, whatever reuses its id
    bool signalled = false;
};

struct Record {
    // Held shared while a child is started and noted, whole while anyone
    // looks for adopted children: a child of this process that is not noted
    // as its own is never one it started.
    std::shared_mutex starting;
    std::mutex lock;  // guards what follows
    // When adopting began, in the start times' clock: what started before it
    // and is a child here is this process's own (nothing came to it then).
    unsigned long long since = 0;
    std::map<pid_t, unsigned long long> children;  // started here: process id to start time
    std::deque<pid_t> sessions;                     // the user's
    std::map<pid_t, Adopted> adopted;               // came here, not yet reaped
};

Record& record() {
    static Record& shared = *new Record;  // spawns may come from any thread until the process ends
    return shared;
}

// The clock of the start times in /proc: clock ticks since boot.
unsigned long long ticksNow() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto perSecond = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    return static_cast<unsigned long long>(now.tv_sec) * perSecond +
           static_cast<unsigned long long>(now.tv_nsec) / (1000000000ULL / perSecond);
}

void rememberSessionLocked(Record& known, pid_t session) {
    if (std::find(known.sessions.begin(), known.sessions.end(), session) != known.sessions.end()) return;
    known.sessions.push_back(session);
    if (known.sessions.size() > kSessionsKept) known.sessions.pop_front();
}

bool ownLocked(const Record& known, pid_t pid, const Facts& facts) {
    if (facts.startTime < known.since) return true;
    const auto found = known.children.find(pid);
    return found != known.children.end() && found->second == facts.startTime;
}

bool sparedLocked(const Record& known, const Facts& facts) {
    return std::find(known.sessions.begin(), known.sessions.end(), facts.session) != known.sessions.end();
}

// Reaps the adopted children that have ended.
void reapLocked(Record& known) {
    for (auto it = known.adopted.begin(); it != known.adopted.end();) {
        siginfo_t info{};
        const auto handle = static_cast<id_t>(it->second.handle.get());
        const int result = ::waitid(static_cast<idtype_t>(P_PIDFD), handle, &info, WEXITED | WNOHANG);
        if ((result == 0 && info.si_pid != 0) || (result < 0 && errno == ECHILD))
            it = known.adopted.erase(it);
        else
            ++it;
    }
}

struct Seen {
    bool groupAlive = false;       // a process of the group that has not ended
    std::vector<pid_t> adopted;    // adopted, not the user's
    std::vector<pid_t> ofTheGroup;  // of those, the ones in the group
};

// Every adopted child is recorded (the user's too, to be reaped in the end).
// Held: `starting` whole, and `lock`.
Seen lookLocked(Record& known, pid_t group) {
    Seen seen;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return seen;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || number <= 0) continue;
        const auto pid = static_cast<pid_t>(number);
        const auto facts = factsOf(entry->d_name);
        if (!facts) continue;
        if (group > 0 && facts->group == group && facts->state != 'Z' && facts->state != 'X') seen.groupAlive = true;
        if (facts->parent != self || ownLocked(known, pid, *facts)) continue;
        // A child here, and no one else reaps an adopted one: the id is still this process's.
        if (!known.adopted.contains(pid)) {
            UniqueFd handle(::pidfd_open(pid, 0));
            if (!handle.valid()) continue;
            known.adopted[pid].handle = std::move(handle);
        }
        if (sparedLocked(known, *facts)) continue;
        seen.adopted.push_back(pid);
        if (group > 0 && facts->group == group) seen.ofTheGroup.push_back(pid);
    }
    ::closedir(proc);
    return seen;
}

Seen look(pid_t group) {
    Record& known = record();
    std::unique_lock starting(known.starting);
    std::lock_guard guard(known.lock);
    reapLocked(known);
    return lookLocked(known, group);
}

// Held: `lock`.
void signalLocked(Record& known, pid_t pid, int signal) {
    const auto found = known.adopted.find(pid);
    if (found != known.adopted.end()) ::pidfd_send_signal(found->second.handle.get(), signal, nullptr, 0);
}

}  // namespace

int startOwn(const std::function<int(pid_t&)>& spawn, bool ownSession, pid_t& pid) {
    Record& known = record();
    std::shared_lock starting(known.starting);
    const int error = spawn(pid);
    if (error != 0) return error;
    // Unreaped, since only its starter reaps it: its facts are its own.
    const auto facts = factsOf(pid);
    std::lock_guard guard(known.lock);
    if (known.children.size() >= kChildrenKept)
        std::erase_if(known.children, [](const auto& entry) {
            const auto now = factsOf(entry.first);
            return !now || now->startTime != entry.second;
        });
    if (facts) known.children[pid] = facts->startTime;
    if (ownSession) rememberSessionLocked(known, pid);
    return 0;
}

void spareSession(pid_t session) {
    if (session <= 1 || session == ::getsid(0)) return;
    Record& known = record();
    std::lock_guard guard(known.lock);
    rememberSessionLocked(known, session);
}

bool startAdopting() {
    {
        Record& known = record();
        std::lock_guard guard(known.lock);
        known.since = ticksNow();
    }
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

void stopAdopting() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    Record& known = record();
    std::unique_lock starting(known.starting);
    std::lock_guard guard(known.lock);
    reapLocked(known);
    lookLocked(known, 0);  // those that came before adopting stopped
    for (auto& [pid, adopted] : known.adopted) {
        std::thread([handle = std::move(adopted.handle)] {
            siginfo_t info{};
            while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle.get()), &info, WEXITED) != 0 &&
                   errno == EINTR) {
            }
        }).detach();
    }
    known.adopted.clear();
}

bool endLeftovers(pid_t group, std::chrono::milliseconds grace, std::chrono::milliseconds killing,
                  const std::function<void()>& beforeKill) {
    Record& known = record();
    const auto graceEnd = Clock::now() + grace;
    bool any = false;
    for (bool first = true;; first = false) {
        const Seen seen = look(group);
        if (!seen.groupAlive && seen.adopted.empty()) return any;
        any = true;
        {
            std::lock_guard guard(known.lock);
            // The group's share the group's signal; what comes here later gets one of its own.
            if (first && seen.groupAlive) {
                ::killpg(group, SIGTERM);
                for (const pid_t pid : seen.ofTheGroup)
                    if (const auto found = known.adopted.find(pid); found != known.adopted.end())
                        found->second.signalled = true;
            }
            for (const pid_t pid : seen.adopted) {
                const auto found = known.adopted.find(pid);
                if (found == known.adopted.end() || std::exchange(found->second.signalled, true)) continue;
                ::pidfd_send_signal(found->second.handle.get(), SIGTERM, nullptr, 0);
            }
        }
        const auto now = Clock::now();
        if (now >= graceEnd) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(kCheck, graceEnd - now));
    }
    if (beforeKill) beforeKill();
    // Each one killed may leave children of its own, which come here: they go too, until the deadline.
    const auto killEnd = Clock::now() + killing;
    for (;;) {
        const Seen seen = look(group);
        if ((!seen.groupAlive && seen.adopted.empty()) || Clock::now() >= killEnd) return true;
        if (seen.groupAlive) ::killpg(group, SIGKILL);
        {
            std::lock_guard guard(known.lock);
            for (const pid_t pid : seen.adopted) signalLocked(known, pid, SIGKILL);
        }
        std::this_thread::sleep_for(kKillRound);
    }
}

}  // namespace kestro::Orphans
