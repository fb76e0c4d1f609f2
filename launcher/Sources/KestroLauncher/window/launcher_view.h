#pragma once

#include "LauncherUI/launcher_ui.h"
#include "window/launcher_view_state.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _cairo cairo_t;

namespace kestro {

class Canvas;
class FontSet;
struct WindowToolkit;

// The window's content without any toolkit: the model, the canvas it paints
// through, and the state handed to it. The toolkit's window feeds it input in
// canvas points and lets it paint; pictures are painted off-screen. The canvas
// and its fonts are made on the first paint, through the window toolkit. Main thread only.
class LauncherView {
public:
    // At most this many changed files go to the model; the rest are counted.
    static constexpr size_t kMaxChanges = 200;

    // The fonts are asked for on the first paint and must outlive the view.
    // Ends the process when no model can be made.
    explicit LauncherView(std::function<const FontSet&()> fonts);
    explicit LauncherView(const FontSet& fonts);
    ~LauncherView();
    LauncherView(const LauncherView&) = delete;
    LauncherView& operator=(const LauncherView&) = delete;

    // Seconds of the monotonic clock, the model's time.
    static double uptime();

    // Hands the state to the model. Texts that are not UTF-8 are repaired first.
    void render(const LauncherViewState& state);
    // One frame into `cr` (user space in canvas points); true while anything still moves.
    bool paint(cairo_t* cr);
    // One frame as a PNG file at the scale; none when written, else what failed
    // ("no window toolkit" when it can't be loaded).
    std::optional<std::string> snapshot(const std::filesystem::path& file, int scale);

    void setDark(bool dark);
    bool dirty() const;
    void showSettings(bool open);
    // The failure reason and the last output lines, as the settings page shows them, valid UTF-8.
    std::string logText() const;
    // The oldest action the user queued; none when none is left.
    std::optional<LuiAction> nextAction();

    void pointerMove(double x, double y);
    void pointerLeave();
    void pointerDown(double x, double y);
    void pointerUp(double x, double y);
    // Positive dy scrolls towards the end.
    void scroll(double x, double y, double dy);
    void key(LuiKey key, bool shift);

    LuiModel* model() const { return model_.get(); }

private:
    Canvas* canvas();

    LuiModelPtr model_;
    std::function<const FontSet&()> fonts_;
    const WindowToolkit* toolkit_ = nullptr;
    std::unique_ptr<Canvas, void (*)(Canvas*)> canvas_{nullptr, nullptr};
};

}  // namespace kestro
