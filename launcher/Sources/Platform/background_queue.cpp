/*
 * Holds delayed work in a map sorted by due time, guarded by one mutex, and runs it on a single
 * detached thread that the first post starts. Posting inserts an entry and signals; the thread
 * sleeps until the earliest time or a signal, then takes that entry out and calls it.
 */
#include "Platform/background_queue.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kestro::BackgroundQueue {

namespace {

using Clock = std::chrono::steady_clock;

struct Timers {
    std::mutex lock;
    std::condition_variable changed;
    std::multimap<Clock::time_point, std::function<void()>> due;  // equal times keep their order
    bool running = false;

    void serve() noexcept {
        std::unique_lock guard(lock);
        for (;;) {
            if (due.empty()) {
                changed.wait(guard);
                continue;
            }
            // Looked up afresh after every wait, so a spurious wake-up or newly posted earlier
            // work needs no case of its own.
            const auto first = due.begin();
            if (Clock::now() < first->first) {
                changed.wait_until(guard, first->first);
                continue;
            }
            auto work = std::move(first->second);
            due.erase(first);
            // Released during the call so that work may itself post through `after`, which takes
            // this same mutex.
            guard.unlock();
            work();
            guard.lock();
        }
    }
};

Timers& timers() {
    static Timers& shared = *new Timers;  // used by threads until the process ends
    return shared;
}

}  // namespace

void after(Clock::duration delay, std::function<void()> work) {
    Timers& shared = timers();
    {
        std::lock_guard guard(shared.lock);
        shared.due.emplace(Clock::now() + delay, std::move(work));
        if (!shared.running) {
            shared.running = true;
            std::thread([&shared] { shared.serve(); }).detach();
        }
    }
    shared.changed.notify_one();
}

}  // namespace kestro::BackgroundQueue
