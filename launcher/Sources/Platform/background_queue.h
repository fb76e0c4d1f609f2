#pragma once

#include <chrono>
#include <functional>

// Stands in for a global dispatch queue's delayed work: one shared thread,
// started on first use, that runs each piece of work once its time has come,
// earliest first (in posting order at equal times). Work must be short and
// must not throw: an exception escaping it ends the process.
namespace kestro::BackgroundQueue {

// Runs the work on the background thread once the delay (monotonic) has passed. Safe from any thread.
void after(std::chrono::steady_clock::duration delay, std::function<void()> work);

}  // namespace kestro::BackgroundQueue
