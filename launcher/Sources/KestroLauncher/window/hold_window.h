#pragma once

#include "window/main_thread.h"
#include "window/update_hold.h"

#include <functional>
#include <memory>

namespace kestro {

class FontSet;

// One hold on screen: the picture in the application window's place with the
// badge, never taking focus and letting clicks through. Gone when destroyed.
class HoldSurface {
public:
    virtual ~HoldSurface() = default;
    // Fades the badge in over the seconds.
    virtual void fadeIn(double seconds) = 0;
};

// Shows a hold; none when its picture can't be loaded or there is no screen.
using HoldSurfaceMaker = std::function<std::unique_ptr<HoldSurface>(const UpdateHold&)>;

// The window that covers the application's window while an update hands it
// over or restarts it. show and hide may be called from any thread: they post
// their work to the main thread and return at once. Every show starts a new
// generation; a timer of an earlier one never removes a newer hold.
// Destroyed on the main thread only; work it posted is then dropped.
class HoldWindow {
public:
    static constexpr double kFadeDelay = 0.7;      // after the hold began, the badge fades in
    static constexpr double kFadeDuration = 0.35;

    struct Host {
        MainThread thread;
        HoldSurfaceMaker surface;
        std::function<double()> wallClock;  // seconds since 1970
    };
    // The main queue; a GTK popup when MainQueue::prepare brought GTK up, else
    // nothing to show on; the system clock.
    static Host defaultHost();

    explicit HoldWindow(Host host = defaultHost());
    HoldWindow(const HoldWindow&) = delete;
    HoldWindow& operator=(const HoldWindow&) = delete;

    // Shows the hold in place of any earlier one; it goes by itself after giveUpAfter seconds.
    void show(UpdateHold hold, double giveUpAfter);
    // Takes the hold away after the seconds, unless a newer show came meanwhile.
    void hide(double after);

    // Main thread.
    int generation() const { return generation_; }
    bool shown() const { return surface_ != nullptr; }

private:
    const std::shared_ptr<const char> alive_ = std::make_shared<const char>();  // what posted work checks
    Host host_;
    int generation_ = 0;
    std::unique_ptr<HoldSurface> surface_;
};

// A GTK popup with its label in the text face of the fonts, which are asked
// for when the label is first drawn; GTK must be up (MainQueue::prepare).
std::unique_ptr<HoldSurface> makeGtkHoldSurface(const UpdateHold& hold, const FontSet& (*fonts)());

}  // namespace kestro
