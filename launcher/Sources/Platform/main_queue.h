#pragma once

#include <functional>

// Stands in for the main dispatch queue and the application's run loop: the
// GLib main loop of the default context, run on the main thread, with GTK on
// it when a display exists. Signal sources and timers need no display.
namespace kestro::MainQueue {

// Once, on the main thread, before run(): calls openDisplay, which brings the
// window toolkit up, only when DISPLAY or WAYLAND_DISPLAY names a display.
// True when it did. Opening may start threads and set the process locale.
bool prepare(const std::function<bool()>& openDisplay);

// Whether prepare() brought a display up.
bool hasDisplay();

// Runs the work on the main thread later, after all work posted before it;
// never inline, even when called on the main thread. Safe from any thread.
void async(std::function<void()> work);

// Runs the work on the main thread once the seconds (monotonic) have passed.
void after(double seconds, std::function<void()> work);

// Runs the handler on the main thread each time the signal arrives, instead of
// the signal's default action. For SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH.
void onSignal(int signal, std::function<void()> handler);

// Runs the loop on the calling (main) thread until quit().
void run();
// Makes run() return; safe from any thread.
void quit();

}  // namespace kestro::MainQueue
