/*
 * Picks the upstream branch an operation runs on and turns to "main" when "vark" proves absent at
 * the backend in use. withFallback() asks followed() for the branch and runs the operation; on a
 * missing-branch error it records the backend and the time, and varkMissing() consults that record
 * on later calls. The record and the last logged branch share one mutex, which is not held while a
 * hook or the operation runs.
 */
#include "foundation/upstream_channel.h"

#include "base/logger.h"
#include "foundation/pins.h"

#include <mutex>
#include <optional>

namespace kestro::UpstreamChannel {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kRemembered{600};

struct Absence {
    std::string backend;
    Clock::time_point at;
};

std::mutex lock;
std::optional<Absence> noVarkBranch;  // guarded by lock
std::optional<std::string> logged;    // guarded by lock
Hooks hooks;                          // set before other threads start

bool varkHere() { return hooks.varkHere ? hooks.varkHere() : true; }
std::string backend() { return hooks.backend ? hooks.backend() : Pins::defaultBackendURL(); }
Clock::time_point now() { return hooks.now ? hooks.now() : Clock::now(); }

// The record counts for one backend and for less than 600 seconds: at 599 the answer is still
// true, at 600 the record is dropped and "vark" is tried again. Asking about a different backend
// drops it too.
bool varkMissing(const std::string& on) {
    const Clock::time_point current = now();
    std::lock_guard guard(lock);
    if (!noVarkBranch) return false;
    if (noVarkBranch->backend == on && current - noVarkBranch->at < kRemembered) return true;
    noVarkBranch.reset();
    return false;
}

}  // namespace

void setHooks(Hooks given) {
    hooks = std::move(given);
    std::lock_guard guard(lock);
    noVarkBranch.reset();
    logged.reset();
}

std::string followed() {
    const bool wanted = varkHere();
    const std::string current = backend();
    const std::string branch = wanted && !varkMissing(current) ? "vark" : "main";
    std::lock_guard guard(lock);
    if (logged != branch) {
        log("upstream: following " + branch);
        logged = branch;
    }
    return branch;
}

std::string withFallback(const std::function<std::string(const std::string& branch)>& operation) {
    const std::string branch = followed();
    try {
        return operation(branch);
    } catch (const std::exception& error) {
        // Other errors, and those on "main", go to the caller unchanged, so the operation runs at
        // most twice.
        if (branch == "main" || !isMissingBranch(error)) throw;
    }
    const std::string current = backend();
    log("upstream: no " + branch + " branch yet at " + current + "; fetching main (asks again in 10 min)");
    const Clock::time_point at = now();
    {
        std::lock_guard guard(lock);
        noVarkBranch = Absence{current, at};
    }
    return operation("main");
}

bool isMissingBranch(const std::exception& error) {
    const std::string_view text = error.what();
    for (const char* marker :
         {"couldn't find remote ref", "not found in upstream", "Could not find remote branch", "no such ref was fetched"})
        if (text.find(marker) != std::string_view::npos) return true;
    return false;
}

}  // namespace kestro::UpstreamChannel
