#pragma once

#include "base/errors.h"

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kestro {

// The wait policy around one long operation (a preparation, a hydration):
// after each RetryableError it pauses, probes the server and says whether to
// try again, giving up when the budget passes without progress. Used from one thread.
class NetWait {
public:
    using Clock = std::chrono::steady_clock;

    // Time, pauses and the probe; each one left empty is the real one.
    struct Hooks {
        std::function<Clock::time_point()> now;
        std::function<void(double seconds)> sleep;
        std::function<bool(const std::optional<std::string>& url)> reachable;
    };

    // `progress` fingerprints the operation's progress (any change counts);
    // `stop` is true once the user stopped the wait; `waiting` is told the kind
    // when a pause begins and none when it ends.
    NetWait(double budget, std::function<std::string()> progress, std::function<bool()> stop,
            std::function<void(std::optional<RetryKind>)> waiting, Hooks hooks = {});

    // True: try the operation again now. False: give up (stopped when `stop` says so).
    bool wait(const RetryableError& error);

    static constexpr std::array<double, 6> delays{2, 5, 10, 20, 40, 60};

private:
    bool waitForBundle(const RetryableError& error);
    bool waitForNetwork(const RetryableError& error);
    // True when the whole time passed; false as soon as `stop` holds (checked every 0.25 s).
    bool pause(double seconds);
    double secondsSince(Clock::time_point start) const;

    double budget_;
    std::function<std::string()> progress_;
    std::function<bool()> stop_;
    std::function<void(std::optional<RetryKind>)> waiting_;
    Hooks hooks_;
    std::optional<Clock::time_point> since_;
    std::string mark_;
    int round_ = 0;
    int bundleTried_ = 0;
};

}  // namespace kestro
