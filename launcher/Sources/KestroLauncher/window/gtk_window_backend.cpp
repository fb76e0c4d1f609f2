// The launcher window on GTK 3: an undecorated window of the canvas's size
// with one drawing area, painted by the view and feeding it input.

#include "window/window_backend.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace kestro {

namespace {

// A null text counts as no match, which covers both a theme name that is not set and a GTK_THEME
// missing from the environment.
bool endsWith(const char* text, std::string_view end) {
    return text != nullptr && std::string_view(text).ends_with(end);
}

// Dark when the settings ask for the dark variant or name a dark theme.
bool prefersDark(GtkSettings* settings) {
    gboolean preferDark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme, nullptr);
    // Both spellings count: "Adwaita-dark" matches the first test and "Adwaita:dark" the second.
    // The result is taken before g_free, because endsWith reads the string that g_object_get
    // allocated.
    const bool darkTheme = endsWith(theme, "-dark") || endsWith(theme, ":dark");
    g_free(theme);
    // GTK_THEME picks the theme without telling the settings.
    return preferDark || darkTheme || endsWith(std::getenv("GTK_THEME"), ":dark");
}

// Input and painting form one loop. GTK's events reach the static handlers with this object as
// their data; they pass them to the view, then afterInput runs the hooks and queues a draw if the
// view is dirty. onDraw paints the view and keeps a frame callback going while it animates. The
// view and the hooks are borrowed and must outlive this object.
class GtkBackend : public WindowBackend {
public:
    // The settings object belongs to GTK and lives on after this one, so both appearance handlers
    // must go, or a later theme change would call onAppearance with a dangling pointer. Destroying
    // the window takes the drawing area and its frame callback along.
    ~GtkBackend() override {
        if (settings_ != nullptr) g_signal_handlers_disconnect_by_data(settings_, this);
        if (window_ != nullptr) gtk_widget_destroy(window_);
        if (accelerators_ != nullptr) g_object_unref(accelerators_);
    }

    // May run before or after build: whichever comes second attaches the group to the window. A
    // second call returns at once, so the shortcuts are never connected twice.
    void installMenu(const WindowHooks& hooks) override {
        if (accelerators_ != nullptr) return;
        hooks_ = &hooks;
        accelerators_ = gtk_accel_group_new();
        const auto key = [this](guint keyval, GCallback callback) {
            gtk_accel_group_connect(accelerators_, keyval, GDK_CONTROL_MASK, GtkAccelFlags(0),
                                    g_cclosure_new(callback, this, nullptr));
        };
        key(GDK_KEY_w, G_CALLBACK(onCloseKey));
        key(GDK_KEY_q, G_CALLBACK(onCloseKey));
        key(GDK_KEY_c, G_CALLBACK(onCopyKey));
        if (window_ != nullptr) gtk_window_add_accel_group(GTK_WINDOW(window_), accelerators_);
    }

    bool build(LauncherView& view, const WindowHooks& hooks) override {
        view_ = &view;
        hooks_ = &hooks;
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(window_);
        gtk_window_set_title(window, "Kestro");
        gtk_window_set_decorated(window, FALSE);
        gtk_window_set_resizable(window, FALSE);
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
        if (accelerators_ != nullptr) gtk_window_add_accel_group(window, accelerators_);

        area_ = gtk_drawing_area_new();
        gtk_widget_set_size_request(area_, static_cast<int>(LUI_CANVAS_WIDTH), static_cast<int>(LUI_CANVAS_HEIGHT));
        // Without this the focus grabs in present and onPress would have no effect, and onKey
        // would get no keys.
        gtk_widget_set_can_focus(area_, TRUE);
        gtk_widget_add_events(area_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                         GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK |
                                         GDK_SMOOTH_SCROLL_MASK | GDK_KEY_PRESS_MASK);
        g_signal_connect(area_, "draw", G_CALLBACK(onDraw), this);
        g_signal_connect(area_, "motion-notify-event", G_CALLBACK(onMotion), this);
        g_signal_connect(area_, "enter-notify-event", G_CALLBACK(onEnter), this);
        g_signal_connect(area_, "leave-notify-event", G_CALLBACK(onLeave), this);
        g_signal_connect(area_, "button-press-event", G_CALLBACK(onPress), this);
        g_signal_connect(area_, "button-release-event", G_CALLBACK(onRelease), this);
        g_signal_connect(area_, "scroll-event", G_CALLBACK(onScroll), this);
        g_signal_connect(area_, "key-press-event", G_CALLBACK(onKey), this);
        gtk_container_add(GTK_CONTAINER(window_), area_);
        // Showing a window does not show its children, so the area is shown here; the window
        // itself stays hidden until present.
        gtk_widget_show(area_);

        settings_ = gtk_settings_get_default();
        if (settings_ != nullptr) {
            // Set before the first paint, so the window does not open in the wrong appearance; the
            // handlers below follow later changes.
            view.setDark(prefersDark(settings_));
            g_signal_connect(settings_, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(onAppearance), this);
            g_signal_connect(settings_, "notify::gtk-theme-name", G_CALLBACK(onAppearance), this);
        }
        return true;
    }

    void present() override {
        // Showing comes first because it realizes the window: before that there may be no
        // GdkWindow to ask for the time.
        gtk_widget_show(window_);
        GdkWindow* window = gtk_widget_get_window(window_);
        // The server's time, so that a window manager's focus-stealing guard lets it through.
        const guint32 time = window != nullptr && GDK_IS_X11_WINDOW(window) ? gdk_x11_get_server_time(window)
                                                                             : GDK_CURRENT_TIME;
        gtk_window_present_with_time(GTK_WINDOW(window_), time);
        gtk_widget_grab_focus(area_);
    }

    void orderOut() override {
        gtk_widget_hide(window_);
        // A hidden window gets no draw, and onDraw is the other place that ends the frame
        // callback, so it is ended here.
        stopTicking();
    }

    bool isVisible() const override {
        // A window the user minimised is out of sight, though GTK still counts it as shown.
        GdkWindow* window = gtk_widget_get_window(window_);
        return gtk_widget_get_visible(window_) && window != nullptr &&
               (gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED) == 0;
    }

    void redraw() override { gtk_widget_queue_draw(area_); }

    int backingScale() const override { return std::max(1, gtk_widget_get_scale_factor(window_)); }

    void setClipboard(const std::string& text) override {
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
    }

    // Works only while onPress is running afterInput, when press_ is set; at other times it does
    // nothing. The window manager needs the button, root position and time of the press that
    // started the drag.
    void beginDrag() override {
        if (press_ == nullptr) return;
        gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_->button),
                                   static_cast<gint>(press_->x_root), static_cast<gint>(press_->y_root), press_->time);
    }

private:
    // After each event the view took: the user's actions, then a frame if anything changed.
    void afterInput() {
        // Actions go first, so that whatever they change in the view is seen by the dirty check
        // and drawn in the same round.
        hooks_->drainActions();
        if (view_->dirty()) redraw();
    }

    // Resetting the id lets onDraw add a callback again, and makes repeated calls harmless.
    void stopTicking() {
        if (tick_ != 0) gtk_widget_remove_tick_callback(area_, tick_);
        tick_ = 0;
    }

    static gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer self) {
        auto& b = *static_cast<GtkBackend*>(self);
        const bool animating = b.view_->paint(cr);
        // The callback is added once, on the first animating frame; each tick then queues the next
        // draw. The first paint that reports no animation removes it, so an idle window is not
        // repainted.
        if (animating && gtk_widget_get_visible(b.window_)) {
            if (b.tick_ == 0) b.tick_ = gtk_widget_add_tick_callback(b.area_, onTick, self, nullptr);
        } else {
            b.stopTicking();
        }
        return TRUE;
    }

    static gboolean onTick(GtkWidget* area, GdkFrameClock*, gpointer) {
        gtk_widget_queue_draw(area);
        return G_SOURCE_CONTINUE;
    }

    static gboolean onMotion(GtkWidget*, GdkEventMotion* event, gpointer self) {
        auto& b = *static_cast<GtkBackend*>(self);
        b.view_->pointerMove(event->x, event->y);
        b.afterInput();
        return TRUE;
    }

    static gboolean onEnter(GtkWidget*, GdkEventCrossing* event, gpointer self) {
        auto& b = *static_cast<GtkBackend*>(self);
        // Entering counts as a move, so the view knows the pointer's position even if it then
        // stays still.
        b.view_->pointerMove(event->x, event->y);
        b.afterInput();
        return FALSE;
    }

    static gboolean onLeave(GtkWidget*, GdkEventCrossing*, gpointer self) {
        auto& b = *static_cast<GtkBackend*>(self);
        b.view_->pointerLeave();
        b.afterInput();
        return FALSE;
    }

    static gboolean onPress(GtkWidget* area, GdkEventButton* event, gpointer self) {
        auto& b = *static_cast<GtkBackend*>(self);
        // GTK adds a second and third event for double and triple clicks; the model counts presses itself.
        if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
        gtk_widget_grab_focus(area);
        b.view_->pointerDown(event->x, event->y);
        // The event belongs to GTK and is valid only during this handler, so the pointer is set
        // just for afterInput and cleared before returning.
        b.press_ = event;
        b.afterInput();
        b.press_ = nullptr;
        return TRUE;
    }

    static gboolean onRelease(GtkWidget*, GdkEventButton* event, gpointer self) {
        auto& b = *static_cast<GtkBackend*>(self);
        if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
        // GTK keeps sending pointer events to the area while the button is held, so a release may
        // carry coordinates outside it, negative ones included.
        b.view_->pointerUp(event->x, event->y);
        b.afterInput();
        return TRUE;
    }

    static gboolean onScroll(GtkWidget*, GdkEventScroll* event, gpointer self) {
        auto& b = *static_cast<GtkBackend*>(self);
        // A wheel step moves 16 points; positive is towards the end, as for the model.
        constexpr double kStep = 16;
        double dy = 0;
        switch (event->direction) {
        // Smooth deltas are fractions of a step: 0.5 gives 8 points, -2 gives -32. Sideways wheel
        // steps fall to the default and are left unhandled.
        case GDK_SCROLL_SMOOTH: dy = event->delta_y * kStep; break;
        case GDK_SCROLL_DOWN: dy = kStep; break;
        case GDK_SCROLL_UP: dy = -kStep; break;
        default: return FALSE;
        }
        b.view_->scroll(event->x, event->y, dy);
        b.afterInput();
        return TRUE;
    }

    static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer self) {
        auto& b = *static_cast<GtkBackend*>(self);
        LuiKey key;
        switch (event->keyval) {
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter: key = LUI_KEY_RETURN; break;
        case GDK_KEY_space: key = LUI_KEY_SPACE; break;
        case GDK_KEY_Escape: key = LUI_KEY_ESCAPE; break;
        case GDK_KEY_Tab:
        case GDK_KEY_ISO_Left_Tab: key = LUI_KEY_TAB; break;  // Shift-Tab arrives as ISO_Left_Tab
        default: return FALSE;
        }
        // Shift is still set in the state for ISO_Left_Tab, so Shift-Tab reaches the view as Tab
        // with shift true.
        b.view_->key(key, (event->state & GDK_SHIFT_MASK) != 0);
        b.afterInput();
        return TRUE;
    }

    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
        // The window is only ordered out; the controller decides what closing means.
        static_cast<GtkBackend*>(self)->hooks_->close();
        // TRUE keeps GTK from its default of destroying the window, which would leave window_
        // dangling.
        return TRUE;
    }

    static gboolean onCloseKey(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer self) {
        static_cast<GtkBackend*>(self)->hooks_->close();
        return TRUE;
    }

    static gboolean onCopyKey(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer self) {
        auto& b = *static_cast<GtkBackend*>(self);
        // The shortcuts can be installed before build has supplied a view.
        if (b.view_ == nullptr) return FALSE;
        b.view_->key(LUI_KEY_COPY, false);
        b.afterInput();
        return TRUE;
    }

    // Runs for either setting and works the answer out afresh from all sources, so a GTK_THEME
    // ending in ":dark" keeps the view dark whatever the settings change to.
    static void onAppearance(GObject*, GParamSpec*, gpointer self) {
        auto& b = *static_cast<GtkBackend*>(self);
        b.view_->setDark(prefersDark(b.settings_));
        b.redraw();
    }

    LauncherView* view_ = nullptr;
    const WindowHooks* hooks_ = nullptr;
    GtkWidget* window_ = nullptr;
    GtkWidget* area_ = nullptr;
    GtkAccelGroup* accelerators_ = nullptr;
    GtkSettings* settings_ = nullptr;
    // Zero means that no frame callback is installed.
    guint tick_ = 0;
    GdkEventButton* press_ = nullptr;  // the press being handled, for a drag
};

}  // namespace

// The backend starts without a window: build must run before present, orderOut, redraw or the
// visibility and scale queries, which use the widgets unchecked.
std::unique_ptr<WindowBackend> makeGtkBackend() { return std::make_unique<GtkBackend>(); }

}  // namespace kestro
