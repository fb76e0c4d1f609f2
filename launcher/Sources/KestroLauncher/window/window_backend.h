#pragma once

#include "window/launcher_view.h"

#include <functional>
#include <memory>
#include <string>

namespace kestro {

// What the window hands back to its controller, on the main thread.
struct WindowHooks {
    std::function<void()> drainActions;  // after each input event the view took
    std::function<void()> close;         // the window's close request, and the menu's close and quit
};

// The window around a LauncherView on one toolkit, or none at all. The
// controller keeps every rule; a backend only does what it is told. Main thread only.
class WindowBackend {
public:
    virtual ~WindowBackend() = default;

    // Once, before the window is made: the menu's keys (close, quit, copy).
    virtual void installMenu(const WindowHooks& hooks) = 0;
    // Once: makes the window showing the view; false when none can be made.
    // The view and the hooks outlive the backend.
    virtual bool build(LauncherView& view, const WindowHooks& hooks) = 0;
    // Visible, in front of other windows, with the keyboard.
    virtual void present() = 0;
    virtual void orderOut() = 0;
    virtual bool isVisible() const = 0;
    // The view changed: paint it again soon.
    virtual void redraw() = 0;
    // Device pixels per point for pictures of the window.
    virtual int backingScale() const = 0;
    // Puts the text on the clipboard in place of what was there.
    virtual void setClipboard(const std::string& text) = 0;
    // Moves the window with the pointer, when the event being handled is a primary-button press.
    virtual void beginDrag() = 0;
};

// For a process without a display: no window on screen, but every rule of the
// controller still holds and pictures are painted off-screen (at scale 2).
// "Visible" is what was last asked for; the clipboard is kept in the process.
class HeadlessBackend : public WindowBackend {
public:
    void installMenu(const WindowHooks&) override {}
    bool build(LauncherView&, const WindowHooks&) override { return true; }
    void present() override {
        visible_ = true;
        ++presented_;
    }
    void orderOut() override { visible_ = false; }
    bool isVisible() const override { return visible_; }
    void redraw() override {}
    int backingScale() const override { return 2; }
    void setClipboard(const std::string& text) override { clipboard_ = text; }
    void beginDrag() override {}

    int presented() const { return presented_; }
    const std::string& clipboard() const { return clipboard_; }

private:
    bool visible_ = false;
    int presented_ = 0;
    std::string clipboard_;
};

// A GTK 3 window; GTK must be up (MainQueue::prepare).
std::unique_ptr<WindowBackend> makeGtkBackend();

}  // namespace kestro
