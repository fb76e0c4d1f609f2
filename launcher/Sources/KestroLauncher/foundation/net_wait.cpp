/*
 * Blocks the calling thread after a retryable failure and then tells the caller whether to try
 * again. Bundle failures use up a fixed number of tries, network failures a time budget that
 * starts over when the progress text changes. The counters outlive each call, so one object has to
 * serve a whole series of tries.
 */
#include "foundation/net_wait.h"

#include "base/logger.h"
#include "foundation/http.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace kestro {

namespace {

// Whole seconds for log lines, truncated.
std::string whole(double seconds) {
    // Converting infinity or NaN to an integer is undefined behaviour, so both print as 0.
    if (!std::isfinite(seconds)) return "0";
    return std::to_string(static_cast<long long>(seconds));
}

}  // namespace

NetWait::NetWait(double budget, std::function<std::string()> progress, std::function<bool()> stop,
                 std::function<void(std::optional<RetryKind>)> waiting, Hooks hooks)
    : budget_(budget),
      progress_(std::move(progress)),
      stop_(std::move(stop)),
      waiting_(std::move(waiting)),
      hooks_(std::move(hooks)) {
    // Calling an empty std::function throws, so missing hooks get real defaults here. The other
    // callbacks get none and must be set by the caller.
    if (!hooks_.now) hooks_.now = [] { return Clock::now(); };
    if (!hooks_.sleep)
        hooks_.sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
    if (!hooks_.reachable) hooks_.reachable = [](const std::optional<std::string>& url) { return Net::reachable(url); };
}

bool NetWait::wait(const RetryableError& error) {
    return error.kind() == RetryKind::bundle ? waitForBundle(error) : waitForNetwork(error);
}

bool NetWait::waitForBundle(const RetryableError& error) {
    bundleTried_ += 1;
    // The count is kept across calls, and network progress does not reset it.
    if (bundleTried_ > static_cast<int>(delays.size())) {
        log("net: still missing or damaged after 6 tries; giving up: " + error.description());
        return false;
    }
    const double delay = delays[static_cast<size_t>(bundleTried_ - 1)];
    waiting_(RetryKind::bundle);
    log("net: " + error.description() + "; fetching it again in " + whole(delay) + "s (try " +
        std::to_string(bundleTried_) + " of 6)");
    const bool result = pause(delay);
    waiting_(std::nullopt);
    return result;
}

bool NetWait::waitForNetwork(const RetryableError& error) {
    const Clock::time_point now = hooks_.now();
    std::string fingerprint = progress_();
    // The clock starts at the first failure and restarts only when the progress text differs, so
    // repeated failures without progress share one budget.
    if (!since_ || fingerprint != mark_) {
        if (since_) log("net: progress since the last try; waiting starts over");
        since_ = now;
        mark_ = std::move(fingerprint);
        round_ = 0;
    }
    const double elapsed = std::chrono::duration<double>(now - *since_).count();
    if (!(budget_ > elapsed)) {
        log("net: no progress for " + whole(elapsed) + "s; giving up: " + error.description());
        return false;
    }
    waiting_(RetryKind::network);
    while (true) {
        // From the sixth round on the index stays at 5. The round survives a successful return, so
        // another failure without progress goes on with the later delays.
        const double delay = delays[static_cast<size_t>(std::min(round_, 5))];
        round_ += 1;
        log("net: " + error.description() + "; waiting " + whole(delay) + "s for the connection (try " +
            std::to_string(round_) + ")");
        // The pause is cut to the remaining budget, but to no less than 1 s: for a 30 s delay, 4 s
        // left gives 4 s and 0.2 s left gives 1 s.
        const double rest = budget_ - secondsSince(*since_);
        if (!pause(std::min(std::max(rest, 1.0), delay))) {
            log("net: stopped waiting for the connection");
            waiting_(std::nullopt);
            return false;
        }
        if (hooks_.reachable(error.url())) {
            log("net: the network answers again; trying again");
            waiting_(std::nullopt);
            return true;
        }
        // Checked after the probe, so a network that answers just as the budget runs out still
        // gets its try.
        const double waited = secondsSince(*since_);
        if (waited >= budget_) {
            log("net: no connection for " + whole(waited) + "s; giving up: " + error.description());
            waiting_(std::nullopt);
            return false;
        }
    }
}

bool NetWait::pause(double seconds) {
    const Clock::time_point start = hooks_.now();
    while (secondsSince(start) < seconds) {
        if (stop_()) return false;
        // Short slices let a stop request be noticed within about a quarter second: 0.6 s is slept
        // as 0.25, 0.25 and 0.1. The clock may pass the end after the loop test, hence the floor
        // of 0.
        hooks_.sleep(std::min(std::max(seconds - secondsSince(start), 0.0), 0.25));
    }
    return !stop_();
}

double NetWait::secondsSince(Clock::time_point start) const {
    return std::chrono::duration<double>(hooks_.now() - start).count();
}

}  // namespace kestro
