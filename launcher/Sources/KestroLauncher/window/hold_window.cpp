/*
 * Puts a hold's surface on screen and takes it off again, in work posted to the main thread. show
 * raises the generation and starts two timers that carry its number; hide starts one with the
 * number current when its work runs. A timer whose number no longer matches does nothing.
 */
#include "window/hold_window.h"

#include "Platform/main_queue.h"
#include "window/toolkit.h"

#include <algorithm>

namespace kestro {

HoldWindow::Host HoldWindow::defaultHost() {
    return {MainThread::mainQueue(),
            [](const UpdateHold& hold) -> std::unique_ptr<HoldSurface> {
                const WindowToolkit* toolkit = MainQueue::hasDisplay() ? WindowToolkit::load() : nullptr;
                if (toolkit == nullptr) return nullptr;
                return toolkit->makeHoldSurface(hold, toolkit->bundleFonts);
            },
            wallClockNow};
}

HoldWindow::HoldWindow(Host host) : host_(std::move(host)) {
    host_.thread = host_.thread.guardedBy(alive_);
}

void HoldWindow::show(UpdateHold hold, double giveUpAfter) {
    host_.thread.async([this, hold = std::move(hold), giveUpAfter] {
        const int generation = ++generation_;
        // The old surface goes before the new one is made, so two holds are not up together, and
        // none stays if the maker returns none.
        surface_.reset();
        surface_ = host_.surface(hold);
        if (!surface_) return;
        // A hold that began a while ago shows its badge at once.
        const double fadeAfter = std::max(0.0, hold.since + kFadeDelay - host_.wallClock());
        // A hold begun 0.2 seconds ago waits 0.5 more; one begun 2 seconds ago waits 0.
        host_.thread.after(fadeAfter, [this, generation] {
            if (generation_ == generation && surface_) surface_->fadeIn(kFadeDuration);
        });
        host_.thread.after(giveUpAfter, [this, generation] {
            if (generation_ == generation) surface_.reset();
        });
    });
}

void HoldWindow::hide(double after) {
    host_.thread.async([this, after] {
        const int generation = generation_;
        host_.thread.after(after, [this, generation] {
            if (generation_ == generation) surface_.reset();
        });
    });
}

}  // namespace kestro
