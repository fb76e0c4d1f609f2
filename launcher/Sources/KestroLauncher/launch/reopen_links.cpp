#include "launch/launcher.h"

#include "base/logger.h"
#include "update/open_links.h"
#include "window/toolkit.h"

#include <csignal>

namespace kestro {

namespace {

// Whether the application process is still there to come forward. Its own
// "focus" handling raises its window: there is no activation by process on
// this desktop, and the window steps in when the application doesn't answer.
bool bringForward(const ApplicationProcess& application) { return ::kill(application.pid(), 0) == 0; }

}  // namespace

void Launcher::reopened() {
    bool passedOn = false;
    {
        std::lock_guard guard(updater.lock);
        if (updater.trialSocket >= 0) {
            updater.sendToTrialLocked("reopen");
            passedOn = true;
        }
    }
    if (passedOn) {
        log("launcher: reopened while a launcher is on trial; passing it on");
        return;
    }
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
    // Supervision sends each waiting link with a "focus" message; the
    // application comes forward by itself when it takes them.
    application->postTimer("focus");
}

std::optional<uint64_t> Launcher::opened(const std::vector<std::string>& links, std::function<void(bool)> left) {
    const std::vector<std::string> kept = OpenLinks::validOnly(links);
    if (kept.empty()) return 0;
    log("launcher: opened with " + std::to_string(kept.size()) + " kestro:// link(s)");
    std::vector<std::string> queued;
    for (const auto& link : kept) {
        {
            std::lock_guard guard(updater.lock);
            // No more than it can keep until its application takes them; the rest wait here.
            if (updater.trialSocket >= 0 && updater.forwardedLinks.size() < OpenLinks::capacity) {
                updater.forwardedLinks.push_back(link);
                updater.sendToTrialLocked("link " + link);
                continue;
            }
        }
        queued.push_back(link);
    }
    if (queued.empty()) return 0;
    std::optional<uint64_t> batch = 0;
    if (left) {
        batch = OpenLinks::addWaited(queued, std::move(left));
        if (!batch) {
            log("launcher: " + std::to_string(OpenLinks::count()) + " kestro:// links are waiting; no room for " +
                std::to_string(queued.size()) + " more");
            return batch;
        }
    } else {
        for (const auto& link : queued) OpenLinks::add(link);
    }
    linkWaiting();
    return batch;
}

}  // namespace kestro
