#pragma once

#include <functional>
#include <memory>

namespace kestro {

// Where the window's work runs: the process's main queue in the launcher, a
// queue of their own in tests. Both return at once; neither runs the work inline.
struct MainThread {
    // Later, after all work posted before it.
    std::function<void(std::function<void()>)> async;
    // Once the seconds have passed.
    std::function<void(double seconds, std::function<void()>)> after;

    // The same, for the work of an object that may be destroyed on the main
    // thread before its work runs: work whose owner is gone is dropped.
    MainThread guardedBy(std::weak_ptr<const void> owner) const;

    // MainQueue::async and MainQueue::after.
    static MainThread mainQueue();
};

}  // namespace kestro
