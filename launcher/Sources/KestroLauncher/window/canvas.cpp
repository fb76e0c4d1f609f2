/*
 * Draws rectangles, paths and single lines of text on a cairo context that is lent for one frame
 * at a time. The constructor fills a table of callbacks that lead back to this object, and
 * paintFrame sets the context, lets lui_paint call through the table, then takes the context away
 * again. Text goes from a style through a small font cache into one shared Pango layout, which
 * measuring and drawing both overwrite. A laid-out line is therefore good only until the next text
 * call or context change.
 */
#include "window/canvas.h"

#include "base/text.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kestro {

namespace {

bool finite(std::initializer_list<float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

bool visible(LuiColor c) { return finite({c.r, c.g, c.b, c.a}) && c.a > 0; }

void setColor(cairo_t* cr, LuiColor c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// A rectangle with its corners rounded by at most half its width and height.
void roundedRect(cairo_t* cr, float x, float y, float w, float h, float radius) {
    // A 100 by 20 box with radius 16 gets r = min(16, 50, 10) = 10, so its short sides become half
    // circles.
    const double r = std::min({static_cast<double>(radius), w / 2.0, h / 2.0});
    cairo_new_path(cr);
    if (!(r > 0)) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    constexpr double pi = std::numbers::pi;
    cairo_new_sub_path(cr);
    // With y pointing down, the arcs run clockwise from the top right corner. cairo_arc first
    // draws a straight line from the current point to its own start, and those lines are the
    // sides.
    cairo_arc(cr, x + w - r, y + r, r, -pi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, pi / 2);
    cairo_arc(cr, x + r, y + h - r, r, pi / 2, pi);
    cairo_arc(cr, x + r, y + r, r, pi, 3 * pi / 2);
    cairo_close_path(cr);
}

// False when a point is not finite; the path is then left empty.
bool buildPath(cairo_t* cr, std::span<const LuiPathOp> path) {
    cairo_new_path(cr);
    for (const LuiPathOp& op : path) {
        // The end point is tested for each kind of step, LUI_CLOSE included, but the control
        // points only for a cubic, as the other kinds don't use them.
        if (!finite({op.x, op.y}) || (op.kind == LUI_CUBIC && !finite({op.c1x, op.c1y, op.c2x, op.c2y}))) {
            // Drops the steps already added, so a bad point late in the path doesn't leave half a
            // shape to be drawn.
            cairo_new_path(cr);
            return false;
        }
        switch (op.kind) {
        case LUI_MOVE: cairo_move_to(cr, op.x, op.y); break;
        case LUI_LINE: cairo_line_to(cr, op.x, op.y); break;
        case LUI_CUBIC: cairo_curve_to(cr, op.c1x, op.c1y, op.c2x, op.c2y, op.x, op.y); break;
        case LUI_CLOSE: cairo_close_path(cr); break;
        default: break;
        }
    }
    return true;
}

constexpr int kSizeSteps = 64;  // sizes are kept in 1/64 points

}  // namespace

Canvas::Canvas(const FontSet& fonts) : fontSet_(fonts) {
    context_ = pango_font_map_create_context(fonts.fontMap());
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(context_, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context_, FALSE);
    layout_ = pango_layout_new(context_);
    // One line, as the model measures it: a stray line feed adds no line.
    pango_layout_set_single_paragraph_mode(layout_, TRUE);
    // font() hands out pointers into this vector. It evicts before it adds, so the size stays
    // within this reservation and push_back never reallocates.
    fonts_.reserve(kFontCacheSize);

    // The table carries this object's address, so the canvas must stay where it is while the table
    // is in use.
    painter_.user = this;
    auto self = [](void* user) -> Canvas& { return *static_cast<Canvas*>(user); };
    painter_.fill_rect = [self](void* u, float x, float y, float w, float h, float r, LuiColor c) {
        self(u).fillRect(x, y, w, h, r, c);
    };
    painter_.stroke_rect = [self](void* u, float x, float y, float w, float h, float r, float width, LuiColor c) {
        self(u).strokeRect(x, y, w, h, r, width, c);
    };
    painter_.fill_path = [self](void* u, std::span<const LuiPathOp> path, const LuiPaint& paint) {
        self(u).fillPath(path, paint);
    };
    painter_.stroke_path = [self](void* u, std::span<const LuiPathOp> path, float width, LuiColor c) {
        self(u).strokePath(path, width, c);
    };
    painter_.text_metrics = [self](void* u, const LuiTextStyle& s, float& ascent, float& descent) {
        self(u).textMetrics(s, ascent, descent);
    };
    painter_.measure_text = [self](void* u, const LuiTextStyle& s, std::string_view text) {
        return self(u).measureText(s, text);
    };
    painter_.draw_text = [self](void* u, const LuiTextStyle& s, float x, float y, LuiColor c, std::string_view text) {
        self(u).drawText(s, x, y, c, text);
    };
    painter_.push_clip = [self](void* u, float x, float y, float w, float h) { self(u).pushClip(x, y, w, h); };
    painter_.pop_clip = [self](void* u) { self(u).popClip(); };
}

Canvas::~Canvas() {
    // Must come first: it closes clips still open on the target, which must be alive if one is
    // set, and it touches layout_, released below.
    setContext(nullptr);
    for (Font& f : fonts_) pango_font_description_free(f.description);
    g_object_unref(layout_);
    g_object_unref(context_);
}

void Canvas::setContext(cairo_t* cr) {
    if (cr_) {
        for (; clips_ > 0; --clips_) cairo_restore(cr_);
    }
    clips_ = 0;
    cr_ = cr;
    // Glyphs are laid out for the new target's transformation; without hinting their advances stay the same.
    if (cr_) pango_cairo_update_context(cr_, context_);
    // The layout keeps its result until told that its context changed.
    pango_layout_context_changed(layout_);
}

void Canvas::fillRect(float x, float y, float w, float h, float radius, LuiColor color) {
    if (!cr_ || !visible(color) || !finite({x, y, w, h, radius}) || !(w > 0) || !(h > 0)) return;
    roundedRect(cr_, x, y, w, h, radius);
    setColor(cr_, color);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr_);
}

// The stroke is centred on the edge: a width of 2 covers 1 point inside and 1 outside.
void Canvas::strokeRect(float x, float y, float w, float h, float radius, float width, LuiColor color) {
    if (!cr_ || !visible(color) || !finite({x, y, w, h, radius, width})) return;
    roundedRect(cr_, x, y, w, h, radius);
    setColor(cr_, color);
    cairo_set_line_width(cr_, width);
    cairo_stroke(cr_);
}

void Canvas::fillPath(std::span<const LuiPathOp> path, const LuiPaint& paint) {
    if (!cr_ || path.empty() || !buildPath(cr_, path)) return;
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
    cairo_pattern_t* pattern = nullptr;
    if (paint.kind == LUI_PAINT_LINEAR && finite({paint.x0, paint.y0, paint.x1, paint.y1})) {
        pattern = cairo_pattern_create_linear(paint.x0, paint.y0, paint.x1, paint.y1);
    } else if (paint.kind == LUI_PAINT_RADIAL && finite({paint.x0, paint.y0, paint.radius})) {
        // The inner circle has radius 0, so offsets run from the centre outwards: with radius 40,
        // a stop at 0.25 lies 10 points out.
        pattern = cairo_pattern_create_radial(paint.x0, paint.y0, 0, paint.x0, paint.y0, paint.radius);
    } else if (paint.kind == LUI_PAINT_SOLID && visible(paint.color)) {
        setColor(cr_, paint.color);
        cairo_fill(cr_);
        return;
    }
    // Reached for an unknown kind, a gradient with numbers that are not finite or an invisible
    // solid colour. The path is already built, and cairo would keep it on the context.
    if (!pattern) {
        cairo_new_path(cr_);
        return;
    }
    // A bad stop is skipped alone and the others still make the gradient. Transparent stops stay,
    // since a fade needs them.
    for (const LuiPaintStop& stop : paint.stops) {
        const LuiColor& c = stop.color;
        if (finite({stop.offset, c.r, c.g, c.b, c.a}))
            cairo_pattern_add_color_stop_rgba(pattern, stop.offset, c.r, c.g, c.b, c.a);
    }
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_set_source(cr_, pattern);
    cairo_fill(cr_);
    // The context holds its own reference to the pattern; this gives up only ours.
    cairo_pattern_destroy(pattern);
}

void Canvas::strokePath(std::span<const LuiPathOp> path, float width, LuiColor color) {
    // buildPath comes last because it is the only test that changes the context.
    if (!cr_ || path.empty() || !visible(color) || !finite({width}) || !buildPath(cr_, path)) return;
    setColor(cr_, color);
    cairo_set_line_width(cr_, width);
    cairo_set_line_cap(cr_, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr_, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr_);
}

// The pointer is good until the next call, which may erase an entry and shift the others. Kern is
// not part of the key, because line() applies it to each text.
Canvas::Font* Canvas::font(const LuiTextStyle& style) {
    // Written as negations so that NaN is turned away too.
    if (!(style.size > 0) || !(style.size < 10000)) return nullptr;
    // Size 13.3 gives 851.2, kept as 851, which is 13.296875 points. A tiny size such as 0.005
    // would round to 0 and is raised to 1.
    const int size64 = std::max(1, static_cast<int>(std::lround(style.size * kSizeSteps)));
    const bool tabular = style.tabular != 0;
    // Done before the lookup, so unknown face numbers share one entry.
    const int face = style.font >= 0 && style.font < FontSet::kFaces ? style.font : LUI_FONT_TEXT_400;
    // Each call gets a higher stamp, so the entry with the smallest one has gone unused longest:
    // of 5, 9 and 7, the 5 is evicted.
    ++uses_;
    for (Font& f : fonts_) {
        if (f.face == face && f.size64 == size64 && f.tabular == tabular) {
            f.used = uses_;
            return &f;
        }
    }
    if (fonts_.size() >= kFontCacheSize) {
        // The least recently used goes.
        auto oldest = std::min_element(fonts_.begin(), fonts_.end(),
                                       [](const Font& a, const Font& b) { return a.used < b.used; });
        pango_font_description_free(oldest->description);
        fonts_.erase(oldest);
    }
    // Described at the rounded size, so all styles with this key look the same whichever came
    // first. The entry owns the description, and its metrics stay 0 if no font loads.
    Font made{face, size64, tabular, fontSet_.describe(face, static_cast<double>(size64) / kSizeSteps), 0, 0, uses_};
    if (PangoFont* loaded = pango_font_map_load_font(fontSet_.fontMap(), context_, made.description)) {
        PangoFontMetrics* metrics = pango_font_get_metrics(loaded, nullptr);
        made.ascent = static_cast<float>(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE;
        made.descent = static_cast<float>(pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
        pango_font_metrics_unref(metrics);
        g_object_unref(loaded);
    }
    fonts_.push_back(made);
    return &fonts_.back();
}

void Canvas::textMetrics(const LuiTextStyle& style, float& ascent, float& descent) {
    const Font* f = font(style);
    ascent = f ? f->ascent : 0;
    descent = f ? f->descent : 0;
}

// The line belongs to layout_, so callers must not free or change it. Empty text returns before
// font() and leaves the cache alone.
PangoLayoutLine* Canvas::line(const LuiTextStyle& style, std::string_view utf8) {
    const Font* f = utf8.empty() ? nullptr : font(style);
    if (!f) return nullptr;
    // Pango takes only valid UTF-8 without NUL characters.
    if (!g_utf8_validate_len(utf8.data(), utf8.size(), nullptr)) {
        repaired_ = decodeUtf8Lossy(utf8);
        // The search resumes at the same index, which now holds the first byte of the replacement,
        // so it moves on. A NUL between two letters turns 3 bytes into 5.
        for (size_t at = repaired_.find('\0'); at != std::string::npos; at = repaired_.find('\0', at))
            repaired_.replace(at, 1, "\uFFFD");
        utf8 = repaired_;
    }
    // A fresh list for each text, so the spacing or figures of the last one don't carry over.
    PangoAttrList* attributes = pango_attr_list_new();
    // Spacing is in Pango units, 1024 to a point: a kern of 0.5 becomes 512. A kern that is not
    // finite is ignored and the text is still laid out.
    if (style.kern != 0 && std::isfinite(style.kern))
        pango_attr_list_insert(attributes,
                               pango_attr_letter_spacing_new(static_cast<int>(std::lround(style.kern * PANGO_SCALE))));
    if (f->tabular) pango_attr_list_insert(attributes, pango_attr_font_features_new("tnum=1"));
    pango_layout_set_font_description(layout_, f->description);
    pango_layout_set_attributes(layout_, attributes);
    pango_attr_list_unref(attributes);
    pango_layout_set_text(layout_, utf8.data(), static_cast<int>(utf8.size()));
    return pango_layout_get_line_readonly(layout_, 0);
}

float Canvas::measureText(const LuiTextStyle& style, std::string_view utf8) {
    PangoLayoutLine* l = line(style, utf8);
    if (!l) return 0;
    PangoRectangle logical;
    // The logical width is the advance, not the inked area, so trailing spaces count. A width of
    // 20992 units is 20.5 points.
    pango_layout_line_get_extents(l, nullptr, &logical);
    return static_cast<float>(logical.width) / PANGO_SCALE;
}

void Canvas::drawText(const LuiTextStyle& style, float x, float y, LuiColor color, std::string_view utf8) {
    if (!cr_ || !visible(color) || !finite({x, y})) return;
    PangoLayoutLine* l = line(style, utf8);
    if (!l) return;
    cairo_save(cr_);
    setColor(cr_, color);
    cairo_move_to(cr_, x, y);  // the line's baseline starts here
    pango_cairo_show_layout_line(cr_, l);
    cairo_restore(cr_);
}

void Canvas::pushClip(float x, float y, float w, float h) {
    if (!cr_) return;
    // Saved even when the rectangle is unusable, so that the matching popClip has something to
    // restore.
    cairo_save(cr_);
    ++clips_;
    cairo_new_path(cr_);
    // Numbers that are not finite leave the path empty, and a negative size becomes 0; either way
    // the clip hides everything until it is popped. cairo_clip only narrows the clip already set,
    // so nested clips intersect.
    if (finite({x, y, w, h})) cairo_rectangle(cr_, x, y, std::max(0.0f, w), std::max(0.0f, h));
    cairo_clip(cr_);
}

void Canvas::popClip() {
    if (!cr_ || clips_ == 0) return;  // a restore without its save would break the context for good
    --clips_;
    cairo_restore(cr_);
}

int paintFrame(LuiModel* model, Canvas& canvas, cairo_t* cr, double now) {
    canvas.setContext(cr);
    const int moving = lui_paint(model, &canvas.painter(), now);
    // Closes clips the model left open and forgets cr, which the caller may then destroy.
    canvas.setContext(nullptr);
    return moving;
}

}  // namespace kestro
