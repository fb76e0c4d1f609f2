#include "Platform/modifier_keys.h"

#include "Platform/main_queue.h"

#include <gtk/gtk.h>

namespace kestro::ModifierKeys {

bool optionHeld() {
    if (!MainQueue::hasDisplay()) return false;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return false;
    // The keyboard's state as the display server has it now, not as events reported it.
    return (gdk_keymap_get_modifier_state(gdk_keymap_get_for_display(display)) & GDK_MOD1_MASK) != 0;
}

}  // namespace kestro::ModifierKeys
