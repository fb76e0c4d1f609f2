// The hold on GTK 3: a popup window (never activated, never focused) with an
// empty input shape, so clicks reach whatever lies below it.

#include "LauncherUI/launcher_ui.h"
#include "Platform/main_queue.h"
#include "base/text.h"
#include "window/canvas.h"
#include "window/hold_picture.h"
#include "window/hold_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace kestro {

namespace {

constexpr int kMarkSize = 34;
constexpr double kCornerRadius = 10;
constexpr double kShimmerPeriod = 1.8;

double seconds() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }

// The extent of all screens together, in points; empty without a screen.
GdkRectangle screensExtent(GdkDisplay* display) {
    GdkRectangle extent{0, 0, 0, 0};
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
        if (extent.width == 0 || extent.height == 0)
            extent = area;
        else
            gdk_rectangle_union(&extent, &area, &extent);
    }
    return extent;
}

void roundedRect(cairo_t* cr, double w, double h, double r) {
    constexpr double pi = std::numbers::pi;
    cairo_new_sub_path(cr);
    cairo_arc(cr, w - r, r, r, -pi / 2, 0);
    cairo_arc(cr, w - r, h - r, r, 0, pi / 2);
    cairo_arc(cr, r, h - r, r, pi / 2, pi);
    cairo_arc(cr, r, r, r, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

// A picture drawn at (x, y) over w x h points, its pixels at the device's scale.
void drawPicture(cairo_t* cr, GdkPixbuf* picture, double x, double y, double w, double h) {
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, w / gdk_pixbuf_get_width(picture), h / gdk_pixbuf_get_height(picture));
    gdk_cairo_set_source_pixbuf(cr, picture, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
}

// The label: the launcher's text face, semibold, as every text of the window.
constexpr LuiTextStyle kLabelStyle{LUI_FONT_TEXT_600, 13, 0, 0};

class GtkHoldSurface : public HoldSurface {
public:
    explicit GtkHoldSurface(const FontSet& (*fonts)()) : fonts_(fonts) {}

    // False when the frame is larger than the screens it would cover, or
    // there is no screen. The pictures are decoded off the main thread; the
    // hold appears once they are, and not at all when the picture can't be read.
    bool make(const UpdateHold& hold) {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* primary = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
        if (primary == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0)
            primary = gdk_display_get_monitor(display, 0);
        if (primary == nullptr) return false;
        GdkRectangle screen;
        gdk_monitor_get_geometry(primary, &screen);
        const GdkRectangle extent = screensExtent(display);
        // The picture is decoded at the frame's size: never more than the screens show.
        if (hold.frame.width > extent.width || hold.frame.height > extent.height) return false;
        const int scale = std::max(1, gdk_monitor_get_scale_factor(primary));
        scale_ = scale;

        width_ = std::max(1L, std::lround(hold.frame.width));
        height_ = std::max(1L, std::lround(hold.frame.height));
        label_ = decodeUtf8Lossy(hold.label);
        dark_ = hold.dark;

        window_ = gtk_window_new(GTK_WINDOW_POPUP);
        GtkWindow* window = GTK_WINDOW(window_);
        gtk_window_set_accept_focus(window, FALSE);
        gtk_window_set_focus_on_map(window, FALSE);
        gtk_widget_set_app_paintable(window_, TRUE);
        GdkScreen* gdkScreen = gtk_widget_get_screen(window_);
        GdkVisual* rgba = gdk_screen_get_rgba_visual(gdkScreen);
        // Rounded corners need a compositor; without one the picture stays square.
        rounded_ = rgba != nullptr && gdk_screen_is_composited(gdkScreen);
        if (rounded_) gtk_widget_set_visual(window_, rgba);
        gtk_window_set_default_size(window, width_, height_);
        gtk_widget_set_size_request(window_, width_, height_);
        // Top-left based like the frame, so no flip.
        gtk_window_move(window, screen.x + static_cast<int>(std::lround(hold.frame.x)),
                        screen.y + static_cast<int>(std::lround(hold.frame.y)));
        g_signal_connect(window_, "draw", G_CALLBACK(onDraw), this);
        gtk_widget_realize(window_);
        cairo_region_t* nothing = cairo_region_create();
        gdk_window_input_shape_combine_region(gtk_widget_get_window(window_), nothing, 0, 0);
        cairo_region_destroy(nothing);

        std::thread([alive = std::weak_ptr<const char>(alive_), self = this, image = hold.image, mark = hold.mark,
                     w = width_ * scale, h = height_ * scale, side = kMarkSize * scale, stop = stop_.get_token()] {
            auto pictures =
                std::make_shared<std::pair<Picture, Picture>>(decodeHoldPicture(image, w, h, false, stop), nullptr);
            if (pictures->first && mark) pictures->second = decodeHoldPicture(*mark, side, side, true, stop);
            // Dropped on the main thread when the hold went meanwhile.
            MainQueue::async([alive, self, pictures] {
                if (alive.expired() || !pictures->first) return;
                self->reveal(std::move(pictures->first), std::move(pictures->second));
            });
        }).detach();
        return true;
    }

    ~GtkHoldSurface() override {
        stop_.request_stop();  // the pictures of a hold that went are not decoded on
        if (window_ != nullptr) gtk_widget_destroy(window_);
    }

    void fadeIn(double duration) override {
        fadeStart_ = seconds();
        fadeDuration_ = duration;
        // Repainted every frame from now on: the fade, then the shimmer.
        if (tick_ == 0) tick_ = gtk_widget_add_tick_callback(window_, onTick, nullptr, nullptr);
    }

private:
    void reveal(Picture picture, Picture mark) {
        picture_ = std::move(picture);
        mark_ = std::move(mark);
        shownAt_ = seconds();
        gtk_widget_show(window_);
    }

    static gboolean onTick(GtkWidget* window, GdkFrameClock*, gpointer) {
        gtk_widget_queue_draw(window);
        return G_SOURCE_CONTINUE;
    }

    static gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer self) {
        static_cast<GtkHoldSurface*>(self)->draw(cr);
        return TRUE;
    }

    void draw(cairo_t* cr) {
        if (!picture_) return;
        const double w = width_, h = height_;
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        if (rounded_) {
            roundedRect(cr, w, h, kCornerRadius);
            cairo_clip(cr);
        }
        drawPicture(cr, picture_.get(), 0, 0, w, h);

        const double alpha = fadeStart_ < 0 ? 0 : lui_snap((seconds() - fadeStart_) / fadeDuration_);
        if (alpha <= 0) return;

        // The fonts load with the first label, as the badge fades in, not before the hold shows.
        if (!canvas_) canvas_.emplace(fonts_());
        Canvas& canvas = *canvas_;
        canvas.setContext(cr);
        float ascent = 0, descent = 0;
        canvas.textMetrics(kLabelStyle, ascent, descent);
        const double lw = canvas.measureText(kLabelStyle, label_);
        const double lh = ascent + descent;

        // The badge: the mark above the label, centred in the window.
        const double bw = std::max(lw, static_cast<double>(kMarkSize)), bh = lh + 46;
        const double bx = (w - bw) / 2, by = (h - bh) / 2;
        if (mark_ != nullptr) {
            // Decoded to fit the mark's square, keeping its proportions.
            const double mw = static_cast<double>(gdk_pixbuf_get_width(mark_.get())) / scale_;
            const double mh = static_cast<double>(gdk_pixbuf_get_height(mark_.get())) / scale_;
            cairo_save(cr);
            cairo_push_group(cr);
            drawPicture(cr, mark_.get(), bx + (bw - mw) / 2, by + (kMarkSize - mh) / 2, mw, mh);
            cairo_pop_group_to_source(cr);
            cairo_paint_with_alpha(cr, alpha);
            cairo_restore(cr);
        }

        // The label under a band of light sweeping left to right.
        const double lx = bx + (bw - lw) / 2, ly = by + bh - lh;
        cairo_save(cr);
        cairo_push_group(cr);
        const LuiColor ink = dark_ ? LuiColor{0.961f, 0.961f, 0.969f, 1} : LuiColor{0.114f, 0.114f, 0.122f, 1};
        canvas.drawText(kLabelStyle, static_cast<float>(lx), static_cast<float>(ly + ascent), ink, label_);
        cairo_pop_group_to_source(cr);
        // The band's stops run from (-0.3, -0.15, 0) to (1, 1.15, 1.3) of the
        // label's width; cairo keeps offsets in 0..1, so the pattern spans the band instead.
        const double phase = std::fmod(seconds() - shownAt_, kShimmerPeriod) / kShimmerPeriod;
        const double start = -0.3 + 1.3 * phase, end = 0 + 1.3 * phase;
        cairo_pattern_t* band = cairo_pattern_create_linear(lx + start * lw, 0, lx + end * lw, 0);
        cairo_pattern_add_color_stop_rgba(band, 0, 1, 1, 1, 0.45 * alpha);
        cairo_pattern_add_color_stop_rgba(band, 0.5, 1, 1, 1, alpha);
        cairo_pattern_add_color_stop_rgba(band, 1, 1, 1, 1, 0.45 * alpha);
        cairo_pattern_set_extend(band, CAIRO_EXTEND_PAD);
        cairo_mask(cr, band);
        cairo_pattern_destroy(band);
        cairo_restore(cr);
        canvas.setContext(nullptr);
    }

    const std::shared_ptr<const char> alive_ = std::make_shared<const char>();  // what the decoding checks
    std::stop_source stop_;
    const FontSet& (*fonts_)();
    std::optional<Canvas> canvas_;
    GtkWidget* window_ = nullptr;
    Picture picture_;
    Picture mark_;
    std::string label_;
    bool dark_ = false;
    bool rounded_ = false;
    int width_ = 0, height_ = 0;
    int scale_ = 1;
    double shownAt_ = 0;
    double fadeStart_ = -1;
    double fadeDuration_ = 1;
    guint tick_ = 0;
};

}  // namespace

std::unique_ptr<HoldSurface> makeGtkHoldSurface(const UpdateHold& hold, const FontSet& (*fonts)()) {
    auto surface = std::make_unique<GtkHoldSurface>(fonts);
    if (!surface->make(hold)) return nullptr;
    return surface;
}

}  // namespace kestro
