// The window's screens: the main, changed and settings views.

#include "LauncherUI/launcher_ui_internal.h"

namespace lui {

void paint_views(Frame&) {}

}  // namespace lui
