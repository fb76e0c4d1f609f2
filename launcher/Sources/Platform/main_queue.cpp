#include "Platform/main_queue.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <glib-unix.h>
#include <mutex>

namespace kestro::MainQueue {

namespace {

std::atomic<bool> displayUp{false};

// Work must not throw: an exception escaping it ends the process.
// One queue drained by one idle source at a time, so work runs in the order it was posted.
struct Pending {
    std::mutex lock;
    std::deque<std::function<void()>> work;
    bool scheduled = false;
};

Pending& pending() {
    static Pending& queue = *new Pending;  // posted to until the process ends
    return queue;
}

gboolean drain(gpointer) noexcept {
    std::deque<std::function<void()>> batch;
    {
        Pending& queue = pending();
        std::lock_guard guard(queue.lock);
        batch.swap(queue.work);
        queue.scheduled = false;
    }
    // Work posted while this batch runs lands in a new batch, run on a later pass.
    for (auto& work : batch) work();
    return G_SOURCE_REMOVE;
}

gboolean runOnce(gpointer data) noexcept {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

gboolean runEach(gpointer data) noexcept {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_CONTINUE;
}

void destroyWork(gpointer data) { delete static_cast<std::function<void()>*>(data); }

bool nonEmptyVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

GMainLoop* mainLoop() {
    static GMainLoop* const loop = g_main_loop_new(nullptr, FALSE);
    return loop;
}

}  // namespace

bool prepare(const std::function<bool()>& openDisplay) {
    if (!displayUp.load() && (nonEmptyVariable("DISPLAY") || nonEmptyVariable("WAYLAND_DISPLAY")))
        displayUp.store(openDisplay());
    return displayUp.load();
}

bool hasDisplay() { return displayUp.load(); }

void async(std::function<void()> work) {
    Pending& queue = pending();
    std::lock_guard guard(queue.lock);
    queue.work.push_back(std::move(work));
    if (!queue.scheduled) {
        queue.scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
    }
}

void after(double seconds, std::function<void()> work) {
    const double milliseconds = std::isfinite(seconds) && seconds > 0 ? std::ceil(seconds * 1000) : 0;
    const guint delay = milliseconds >= G_MAXUINT ? G_MAXUINT : static_cast<guint>(milliseconds);
    g_timeout_add_full(G_PRIORITY_DEFAULT, delay, runOnce, new std::function<void()>(std::move(work)), destroyWork);
}

void onSignal(int signal, std::function<void()> handler) {
    g_unix_signal_add_full(G_PRIORITY_DEFAULT, signal, runEach, new std::function<void()>(std::move(handler)),
                           destroyWork);
}

void run() { g_main_loop_run(mainLoop()); }

void quit() { g_main_loop_quit(mainLoop()); }

}  // namespace kestro::MainQueue
