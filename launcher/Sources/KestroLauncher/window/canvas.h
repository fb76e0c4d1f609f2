#pragma once

#include "LauncherUI/launcher_ui.h"
#include "window/font_set.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct _cairo cairo_t;
typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;
typedef struct _PangoLayoutLine PangoLayoutLine;

namespace kestro {

// The window model's drawing table on cairo, with text through Pango: sizes
// are absolute points, hinting and metric rounding are off (so widths don't
// depend on the scale painted at), kern is letter spacing and tabular figures
// are the "tnum" feature. Main thread only, like the model.
class Canvas {
public:
    // The fonts must outlive the canvas.
    explicit Canvas(const FontSet& fonts = FontSet::shared());
    explicit Canvas(const FontSet&& fonts) = delete;
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Frames go into `cr` until the next call; its user space is in canvas
    // points (the caller scales it). Null stops drawing; measuring still works.
    // Clips a frame left open are closed.
    void setContext(cairo_t* cr);
    // The drawing table; every slot calls this canvas.
    const LuiPainter& painter() const { return painter_; }

    // The slots. Shapes that are fully transparent, and numbers that are not
    // finite, draw nothing.
    void fillRect(float x, float y, float w, float h, float radius, LuiColor color);
    void strokeRect(float x, float y, float w, float h, float radius, float width, LuiColor color);
    void fillPath(std::span<const LuiPathOp> path, const LuiPaint& paint);
    void strokePath(std::span<const LuiPathOp> path, float width, LuiColor color);
    void textMetrics(const LuiTextStyle& style, float& ascent, float& descent);
    // Invalid UTF-8 is measured and drawn with each broken sequence as U+FFFD.
    float measureText(const LuiTextStyle& style, std::string_view utf8);
    void drawText(const LuiTextStyle& style, float x, float y, LuiColor color, std::string_view utf8);
    void pushClip(float x, float y, float w, float h);
    void popClip();

    // Fonts are kept per face, size in 1/64 points and figures, at most this many.
    static constexpr size_t kFontCacheSize = 32;
    size_t cachedFonts() const { return fonts_.size(); }

private:
    struct Font {
        int face;
        int size64;  // the size in 1/64 points
        bool tabular;
        PangoFontDescription* description;
        float ascent, descent;
        uint64_t used;
    };
    Font* font(const LuiTextStyle& style);
    // The layout holding the text in the style; its only line, or null when there is nothing to lay out.
    PangoLayoutLine* line(const LuiTextStyle& style, std::string_view utf8);

    const FontSet& fontSet_;
    cairo_t* cr_ = nullptr;
    int clips_ = 0;  // pushes not yet popped on cr_
    PangoContext* context_ = nullptr;
    PangoLayout* layout_ = nullptr;
    std::vector<Font> fonts_;
    uint64_t uses_ = 0;
    std::string repaired_;
    LuiPainter painter_;
};

// Paints one frame of the model into `cr` (user space in canvas points) through
// the canvas; lui_paint's result: 1 while anything still moves.
int paintFrame(LuiModel* model, Canvas& canvas, cairo_t* cr, double now);

}  // namespace kestro
