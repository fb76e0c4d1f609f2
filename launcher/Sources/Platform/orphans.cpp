#include "Platform/orphans.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace kestro::Orphans {

namespace {

using Clock = std::chrono::steady_clock;

// Children started kept in the record before the ended ones are dropped from it.
constexpr size_t kChildrenKept = 256;
// Sessions of detached programs remembered, the newest.
constexpr size_t kSessionsKept = 64;
constexpr auto kCheck = std::chrono::milliseconds(100);

struct Facts {
    pid_t parent = 0;
    pid_t session = 0;
    unsigned long long startTime = 0;  // in clock ticks since boot: tells a reused process id apart
};

// From /proc/<pid>/stat; none when the process is gone.
std::optional<Facts> factsOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text)) return std::nullopt;
    const size_t name = text.rfind(')');
    if (name == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(name + 1));
    std::string state;
    long long parent = 0, group = 0, session = 0;
    fields >> state >> parent >> group >> session;
    std::string skipped;
    for (int field = 7; field < 22; ++field) fields >> skipped;
    unsigned long long startTime = 0;
    fields >> startTime;
    if (!fields) return std::nullopt;
    return Facts{static_cast<pid_t>(parent), static_cast<pid_t>(session), startTime};
}

struct Record {
    std::mutex lock;
    // When adopting began, in the start times' clock: what started before it
    // and is a child here is this process's own (nothing came to it then).
    unsigned long long since = 0;
    std::map<pid_t, unsigned long long> children;  // started here: process id to start time
    std::deque<pid_t> sessions;                     // led by detached programs started here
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

bool startedHere(pid_t pid, const Facts& facts, const Record& known) {
    if (facts.startTime < known.since) return true;
    const auto found = known.children.find(pid);
    return found != known.children.end() && found->second == facts.startTime;
}

bool leftByDetached(const Facts& facts, const Record& known) {
    return std::find(known.sessions.begin(), known.sessions.end(), facts.session) != known.sessions.end();
}

// The children this process didn't start; with `spared`, also what its detached programs left.
std::vector<pid_t> adoptedChildren(bool spared) {
    const pid_t self = ::getpid();
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    Record& known = record();
    std::lock_guard guard(known.lock);
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        const auto facts = factsOf(static_cast<pid_t>(pid));
        if (facts && facts->parent == self && !startedHere(static_cast<pid_t>(pid), *facts, known) &&
            (spared || !leftByDetached(*facts, known)))
            found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

void reap(pid_t pid, int options) {
    int status = 0;
    while (::waitpid(pid, &status, options) < 0 && errno == EINTR) {
    }
}

}  // namespace

void started(pid_t pid, bool ownSession) {
    const auto facts = factsOf(pid);
    Record& known = record();
    std::lock_guard guard(known.lock);
    if (known.children.size() >= kChildrenKept)
        std::erase_if(known.children, [](const auto& entry) {
            const auto now = factsOf(entry.first);
            return !now || now->startTime != entry.second;
        });
    if (facts) known.children[pid] = facts->startTime;
    if (ownSession) {
        known.sessions.push_back(pid);
        if (known.sessions.size() > kSessionsKept) known.sessions.pop_front();
    }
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
    for (const pid_t pid : adoptedChildren(true)) std::thread(reap, pid, 0).detach();
}

std::vector<pid_t> adopted() { return adoptedChildren(false); }

void reapEnded() {
    for (const pid_t pid : adopted()) reap(pid, WNOHANG);
}

bool endAdopted(std::chrono::milliseconds grace) {
    std::vector<pid_t> left = adopted();
    if (left.empty()) return false;
    const auto deadline = Clock::now() + grace;
    // Each one ended may leave children of its own: they come here and are ended in turn.
    while (!left.empty() && Clock::now() < deadline) {
        for (const pid_t pid : left) ::kill(pid, SIGTERM);
        std::this_thread::sleep_for(kCheck);
        reapEnded();
        left = adopted();
    }
    while (!left.empty()) {
        for (const pid_t pid : left) ::kill(pid, SIGKILL);
        for (const pid_t pid : left) reap(pid, 0);
        left = adopted();
    }
    return true;
}

}  // namespace kestro::Orphans
