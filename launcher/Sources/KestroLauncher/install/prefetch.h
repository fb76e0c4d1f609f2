#pragma once

#include <functional>
#include <mutex>

namespace kestro::Install {

// Starts `work` on a detached thread that holds `lock` for the whole of it,
// and returns once that thread holds the lock: whoever takes the lock next
// waits for the work to end. The work must not throw. Throws std::system_error
// when no thread can be started (nothing runs then).
void startHolding(std::mutex& lock, std::function<void()> work);

}  // namespace kestro::Install
