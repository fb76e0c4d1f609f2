#include "launch/launcher.h"

#include "Platform/modifier_keys.h"
#include "foundation/logger.h"
#include "update/open_links.h"

#include <csignal>

namespace kestro {

namespace {

// Whether the application process is still there to come forward. Its own
// "focus" handling raises its window: there is no activation by process on
// this desktop, and the window steps in when the application doesn't answer.
bool bringForward(const ApplicationProcess& application) { return ::kill(application.pid(), 0) == 0; }

}  // namespace

// A launcher on trial under this one is told of reopens and links by the
// self-updater, which is not built yet: there is never one to pass them on to.
void Launcher::reopened() {
    const bool duringSetup = finish([](Finish& state) {
        if (state.finishingSetup) state.reopenedDuringSetup = true;
        return state.finishingSetup;
    });
    if (duringSetup) {
        log("launcher: Kestro was opened again while its setup finishes");
        return;
    }
    ui.reopen([application = current.get()] {
        // Option held always shows the launcher's own window.
        if (ModifierKeys::optionHeld() || !application || !bringForward(*application)) return false;
        log("launcher: reopened while Kestro runs; bringing Kestro forward");
        application->postTimer("focus");
        return true;
    });
}

void Launcher::linkWaiting() {
    // Without an application the links wait for the next run to take them.
    const auto application = current.get();
    if (!application) return;
    // The application comes forward by itself when it takes the links.
    application->postTimer("focus");
}

void Launcher::opened(const std::vector<std::string>& links) {
    size_t kept = 0;
    for (const auto& link : links) kept += OpenLinks::valid(link) ? 1 : 0;
    if (kept == 0) return;
    log("launcher: opened with " + std::to_string(kept) + " kestro:// link(s)");
    for (const auto& link : links) OpenLinks::add(link);
    linkWaiting();
}

}  // namespace kestro
