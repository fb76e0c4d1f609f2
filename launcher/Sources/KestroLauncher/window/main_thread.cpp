/*
 * Wraps both ways of posting work so that a destroyed owner's work is dropped when its turn comes.
 */
#include "window/main_thread.h"

#include "Platform/main_queue.h"

namespace kestro {

MainThread MainThread::guardedBy(std::weak_ptr<const void> owner) const {
    const auto guard = [owner](std::function<void()> work) {
        return [owner, work = std::move(work)] {
            // Checked as the work runs, not as it is posted: the owner is destroyed on this same
            // thread, so it can't go between check and call.
            if (!owner.expired()) work();
        };
    };
    return {[async = async, guard](std::function<void()> work) { async(guard(std::move(work))); },
            [after = after, guard](double seconds, std::function<void()> work) { after(seconds, guard(std::move(work))); }};
}

MainThread MainThread::mainQueue() {
    return {[](std::function<void()> work) { MainQueue::async(std::move(work)); },
            [](double seconds, std::function<void()> work) { MainQueue::after(seconds, std::move(work)); }};
}

}  // namespace kestro
