#pragma once

#include "LauncherUI/launcher_ui.h"
#include "base/files.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

typedef struct _cairo cairo_t;

namespace kestro {

class Canvas;
class FontSet;
class HoldSurface;
class WindowBackend;
struct UpdateHold;

// The part of the window that needs GTK, GDK, cairo, Pango or fontconfig. The
// launcher loads it from a module beside its executable the first time a
// display is opened or a picture painted, so a run without either never maps
// those libraries; a program that links it in uses it as linked.
struct WindowToolkit {
    // The module's file name, beside the executable.
    static constexpr const char* kModule = "kestro-window.so";

    // Brings GTK up (without command line arguments) on the display the
    // environment names; false when none opens.
    bool (*openDisplay)();
    // Whether Alt is held now, as the display server has it; GTK must be up.
    bool (*optionHeld)();
    // A GTK window; GTK must be up.
    std::unique_ptr<WindowBackend> (*makeWindow)();
    // A GTK popup for the hold, its label in the fonts; none when its picture can't be loaded. GTK must be up.
    std::unique_ptr<HoldSurface> (*makeHoldSurface)(const UpdateHold& hold, const FontSet& (*fonts)());
    // FontSet::shared().
    const FontSet& (*bundleFonts)();
    // A canvas on the fonts, which must outlive it; freed with deleteCanvas.
    Canvas* (*newCanvas)(const FontSet& fonts);
    void (*deleteCanvas)(Canvas* canvas);
    // paintFrame and writeSnapshot.
    int (*paintFrame)(LuiModel* model, Canvas& canvas, cairo_t* cr, double now);
    std::optional<std::string> (*writeSnapshot)(LuiModel* model, Canvas& canvas, const std::filesystem::path& file,
                                                int scale, double now);

    // The toolkit, loaded on first use; null when it can't be loaded (logged once).
    static const WindowToolkit* load();
    // Before the first load: the module is the file open at `module` (as a
    // check of the bundle read it), never the one at its path; with none, no
    // module is loaded.
    static void loadFrom(UniqueFd module);
    // For MainQueue::prepare: GTK brought up through the toolkit.
    static bool openToolkitDisplay();
};

namespace ModifierKeys {

// Whether the Option key (Alt here) is held at this moment; read through GDK,
// so false unless MainQueue::prepare() brought a display up.
bool optionHeld();

}  // namespace ModifierKeys

}  // namespace kestro
