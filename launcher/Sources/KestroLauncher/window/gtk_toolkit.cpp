// The window module's entry: GTK 3, cairo, Pango and fontconfig behind the
// toolkit's table.

#include "window/canvas.h"
#include "window/font_set.h"
#include "window/hold_window.h"
#include "window/snapshot.h"
#include "window/toolkit.h"
#include "window/window_backend.h"

#include <gtk/gtk.h>

namespace kestro {

namespace {

bool openDisplay() { return gtk_init_check(nullptr, nullptr) == TRUE; }

bool optionHeld() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return false;
    // The keyboard's state as the display server has it now, not as events reported it.
    return (gdk_keymap_get_modifier_state(gdk_keymap_get_for_display(display)) & GDK_MOD1_MASK) != 0;
}

Canvas* newCanvas(const FontSet& fonts) { return new Canvas(fonts); }

void deleteCanvas(Canvas* canvas) { delete canvas; }

constexpr WindowToolkit kGtkToolkit{.openDisplay = openDisplay,
                                    .optionHeld = optionHeld,
                                    .makeWindow = makeGtkBackend,
                                    .makeHoldSurface = makeGtkHoldSurface,
                                    .bundleFonts = FontSet::shared,
                                    .newCanvas = newCanvas,
                                    .deleteCanvas = deleteCanvas,
                                    .paintFrame = paintFrame,
                                    .writeSnapshot = writeSnapshot};

}  // namespace

}  // namespace kestro

extern "C" __attribute__((visibility("default"))) const kestro::WindowToolkit* kestro_window_toolkit() {
    return &kestro::kGtkToolkit;
}
