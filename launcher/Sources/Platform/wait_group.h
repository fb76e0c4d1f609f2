#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestro {

// Stands in for a dispatch group: work enters before it starts and leaves
// when done; another thread waits until nothing is left inside.
class WaitGroup {
public:
    void enter() {
        std::lock_guard guard(lock_);
        ++inside_;
    }

    void leave() {
        {
            std::lock_guard guard(lock_);
            if (inside_ > 0) --inside_;
        }
        empty_.notify_all();
    }

    // True when the group is empty, or became empty within the time-out.
    bool waitFor(std::chrono::steady_clock::duration timeout) {
        std::unique_lock guard(lock_);
        return empty_.wait_until(guard, std::chrono::steady_clock::now() + timeout, [&] { return inside_ == 0; });
    }

private:
    std::mutex lock_;
    std::condition_variable empty_;
    long inside_ = 0;
};

}  // namespace kestro
