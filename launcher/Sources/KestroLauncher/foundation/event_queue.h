#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace kestro {

// An unbounded first-in first-out queue between threads: any thread posts,
// one reader waits for the next item, optionally only until a deadline.
template <typename T>
class EventQueue {
public:
    using Clock = std::chrono::steady_clock;

    void post(T item) {
        {
            std::lock_guard guard(lock_);
            items_.push_back(std::move(item));
        }
        condition_.notify_one();
    }

    // The oldest item; none when the deadline passes with the queue still
    // empty. An item already queued comes back even when the deadline is past.
    std::optional<T> next(std::optional<Clock::time_point> deadline = std::nullopt) {
        std::unique_lock guard(lock_);
        if (deadline) {
            if (!condition_.wait_until(guard, *deadline, [&] { return !items_.empty(); })) return std::nullopt;
        } else {
            condition_.wait(guard, [&] { return !items_.empty(); });
        }
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    std::mutex lock_;
    std::condition_variable condition_;
    std::deque<T> items_;
};

}  // namespace kestro
