#include "window/main_thread.h"

#include "Platform/main_queue.h"

namespace kestro {

MainThread MainThread::mainQueue() {
    return {[](std::function<void()> work) { MainQueue::async(std::move(work)); },
            [](double seconds, std::function<void()> work) { MainQueue::after(seconds, std::move(work)); }};
}

}  // namespace kestro
