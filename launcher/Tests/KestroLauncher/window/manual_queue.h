#pragma once

// A main thread of the test's own: posted work waits until the test runs it,
// on a clock the test moves.

#include "window/main_thread.h"

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace kestro::test {

class ManualQueue {
public:
    MainThread thread() {
        return {[this](std::function<void()> work) { post(0, std::move(work)); },
                [this](double seconds, std::function<void()> work) { post(seconds, std::move(work)); }};
    }

    double now() const { return now_; }

    // Runs everything due by now, work posted meanwhile included, in order of
    // its time and then of its posting.
    void run() {
        while (!work_.empty() && work_.begin()->first.first <= now_) {
            auto work = std::move(work_.begin()->second);
            work_.erase(work_.begin());
            work();
        }
    }

    // Moves the clock on, running each piece of work at its own time.
    void advance(double seconds) {
        const double end = now_ + seconds;
        run();
        while (!work_.empty() && work_.begin()->first.first <= end) {
            now_ = work_.begin()->first.first;
            run();
        }
        now_ = end;
    }

    bool idle() const { return work_.empty(); }

private:
    void post(double seconds, std::function<void()> work) {
        work_.emplace(std::make_pair(now_ + (seconds > 0 ? seconds : 0), next_++), std::move(work));
    }

    double now_ = 0;
    uint64_t next_ = 0;
    std::map<std::pair<double, uint64_t>, std::function<void()>> work_;
};

}  // namespace kestro::test
