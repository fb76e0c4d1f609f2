/*
 * Hands a mutex to a background thread, keeping the caller waiting until that thread owns it.
 */
#include "install/prefetch.h"

#include <memory>
#include <semaphore>
#include <thread>

namespace kestro::Install {

void startHolding(std::mutex& lock, std::function<void()> work) {
    // Shared, because the thread may still be inside release() when the caller returns.
    auto held = std::make_shared<std::binary_semaphore>(0);
    std::thread([&lock, held, work = std::move(work)] {
        const std::lock_guard guard(lock);
        held->release();
        work();
    }).detach();
    held->acquire();
}

}  // namespace kestro::Install
