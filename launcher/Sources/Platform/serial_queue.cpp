/*
 * Posting pushes an item onto a heap under lock_ and wakes the thread, which sleeps until the
 * front item is due, takes it out and runs it with the lock released. Work may therefore post more
 * work to its own queue. The destructor sets ending_, which turns later posts into no-ops and
 * makes the loop return at its next check, then joins the thread.
 */
#include "Platform/serial_queue.h"

#include <algorithm>
#include <pthread.h>

namespace kestro {

namespace {
// The heap's order: the item that is due last is at the bottom.
bool later(const auto& a, const auto& b) {
    if (a.due != b.due) return a.due > b.due;
    return a.order > b.order;
}
}  // namespace

// thread_ is declared last, so the lock, the heap and the flags exist before run() can touch them.
SerialQueue::SerialQueue(std::string name) : name_(std::move(name)), thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard guard(lock_);
        ending_ = true;
        items_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(std::function<void()> work) { after(std::chrono::system_clock::duration::zero(), std::move(work)); }

void SerialQueue::after(std::chrono::system_clock::duration delay, std::function<void()> work) {
    {
        std::lock_guard guard(lock_);
        if (ending_) return;
        const auto now = std::chrono::system_clock::now();
        const auto due = delay > std::chrono::system_clock::duration::zero() ? now + delay : now;
        items_.push_back({due, posted_++, std::move(work)});
        std::push_heap(items_.begin(), items_.end(), later<Item, Item>);
    }
    changed_.notify_all();
}

void SerialQueue::run() {
    ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock guard(lock_);
    for (;;) {
        if (ending_) return;
        if (items_.empty()) {
            changed_.wait(guard);
            continue;
        }
        const auto due = items_.front().due;
        if (std::chrono::system_clock::now() < due) {
            // The wall clock may jump; a bounded wait looks again at least once a second.
            changed_.wait_until(guard, std::min(due, std::chrono::system_clock::now() + std::chrono::seconds(1)));
            continue;
        }
        std::pop_heap(items_.begin(), items_.end(), later<Item, Item>);
        std::function<void()> work = std::move(items_.back().work);
        items_.pop_back();
        guard.unlock();
        work();
        // Destroys what the work captured while the lock is still free, since those destructors
        // may post here, and before the wait for the next piece.
        work = nullptr;
        guard.lock();
    }
}

}  // namespace kestro
