#pragma once

// A main thread of the test's own: posted work waits until the test runs it,
// on a clock the test moves. Any thread may post; one thread runs the work.

#include "window/main_thread.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace kestro::test {

class ManualQueue {
public:
    MainThread thread() {
        return {[this](std::function<void()> work) { post(0, std::move(work)); },
                [this](double seconds, std::function<void()> work) { post(seconds, std::move(work)); }};
    }

    double now() const {
        std::lock_guard guard(lock_);
        return now_;
    }

    // Runs everything due by now, work posted meanwhile included, in order of
    // its time and then of its posting.
    void run() {
        while (auto work = nextDue()) (*work)();
    }

    // Runs the first piece of work due by now: whether there was one.
    bool runOne() {
        auto work = nextDue();
        if (work) (*work)();
        return work.has_value();
    }

    // Moves the clock on, running each piece of work at its own time.
    void advance(double seconds) {
        const double end = now() + seconds;
        run();
        for (;;) {
            {
                std::lock_guard guard(lock_);
                if (work_.empty() || work_.begin()->first.first > end) {
                    now_ = end;
                    return;
                }
                now_ = work_.begin()->first.first;
            }
            run();
        }
    }

    bool idle() const {
        std::lock_guard guard(lock_);
        return work_.empty();
    }

    // Whether work is posted for the time (now() plus the same delay it was posted with).
    bool hasWorkAt(double time) const {
        std::lock_guard guard(lock_);
        const auto first = work_.lower_bound({time, 0});
        return first != work_.end() && first->first.first == time;
    }

private:
    void post(double seconds, std::function<void()> work) {
        std::lock_guard guard(lock_);
        work_.emplace(std::make_pair(now_ + (seconds > 0 ? seconds : 0), next_++), std::move(work));
    }

    // Taken off the queue under the lock, run outside it.
    std::optional<std::function<void()>> nextDue() {
        std::lock_guard guard(lock_);
        if (work_.empty() || work_.begin()->first.first > now_) return std::nullopt;
        auto work = std::move(work_.begin()->second);
        work_.erase(work_.begin());
        return work;
    }

    mutable std::mutex lock_;
    double now_ = 0;
    uint64_t next_ = 0;
    std::map<std::pair<double, uint64_t>, std::function<void()>> work_;
};

}  // namespace kestro::test
