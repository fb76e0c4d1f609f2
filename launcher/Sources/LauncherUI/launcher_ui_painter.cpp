// The window painter: the guarded drawing calls, the palette, paths, icons,
// the brand mark, the controls and the frame around the screens.

#include "LauncherUI/launcher_ui_internal.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <new>

namespace lui {

namespace {

// Runs host code; whatever it throws stays here. Running out of memory still
// ends the process, as everywhere else.
template <typename Fn>
bool guarded(Fn&& fn) noexcept {
    try {
        fn();
        return true;
    } catch (const std::bad_alloc&) {
        std::terminate();
    } catch (...) {
        return false;
    }
}

template <typename Slot, typename... Args>
bool call(const Slot& slot, const Args&... args) noexcept {
    // An empty slot counts as a failed call, so a host may leave drawing functions out.
    return slot && guarded([&] { slot(args...); });
}

// Takes channels from 0 to 255 and scales them to 0 to 1; alpha is already in that range.
constexpr LuiColor rgb(int r, int g, int b, float a = 1) { return {r / 255.0f, g / 255.0f, b / 255.0f, a}; }

}  // namespace

// Like the other drawing wrappers, it ignores the result of call: a host function that is missing
// or throws leaves a gap in the picture, and the rest of the frame is still painted.
void Frame::fill_rect(float x, float y, float w, float h, float radius, LuiColor c) const noexcept {
    call(p.fill_rect, p.user, x, y, w, h, radius, c);
}

void Frame::stroke_rect(float x, float y, float w, float h, float radius, float width, LuiColor c) const noexcept {
    call(p.stroke_rect, p.user, x, y, w, h, radius, width, c);
}

void Frame::fill_path(std::span<const LuiPathOp> path, const LuiPaint& paint) const noexcept {
    call(p.fill_path, p.user, path, paint);
}

void Frame::stroke_path(std::span<const LuiPathOp> path, float width, LuiColor c) const noexcept {
    call(p.stroke_path, p.user, path, width, c);
}

bool Frame::text_metrics(const LuiTextStyle& style, float& ascent, float& descent) const noexcept {
    // The host writes into locals, so when it throws halfway the caller's ascent and descent stay
    // as they were.
    float a = 0, d = 0;
    if (!p.text_metrics || !guarded([&] { p.text_metrics(p.user, style, a, d); })) return false;
    ascent = a;
    descent = d;
    return true;
}

float Frame::measure(const LuiTextStyle& style, std::string_view text) const noexcept {
    float width = 0;
    if (p.measure_text) guarded([&] { width = p.measure_text(p.user, style, text); });
    // Widths go straight into positions, so NaN or infinity from the host becomes 0 before it can
    // spread through a layout. A missing or throwing function gives 0 as well.
    return std::isfinite(width) ? width : 0;
}

void Frame::draw_text(const LuiTextStyle& style, float x, float y, LuiColor c, std::string_view text) const noexcept {
    // Text faded out almost entirely isn't sent to the host at all.
    if (c.a <= 0.002f || text.empty()) return;
    call(p.draw_text, p.user, style, x, y, c, text);
}

void Frame::push_clip(float x, float y, float w, float h) const noexcept { call(p.push_clip, p.user, x, y, w, h); }

void Frame::pop_clip() const noexcept { call(p.pop_clip, p.user); }

LuiColor Frame::ink(int index, float alpha) const { return with_alpha(m.palette[index], alpha); }

// Ids outside the array have no animation of their own and count as not hovered.
float Frame::hover_of(int id) const { return id >= 0 && id < kHitIds ? anim_value(m.hover[id], now) : 0; }

float Frame::press_of(int id) const { return id >= 0 && id < kHitIds ? anim_value(m.press[id], now) : 0; }

// Everything is derived from three base colours, most entries being the ink or the warning colour
// at a lower alpha. The list is read by INK_ index, so its order must match those constants.
std::array<LuiColor, 12> palette_for(bool dark) {
    const LuiColor bg = dark ? rgb(15, 15, 13) : rgb(253, 253, 251);
    const LuiColor ink = dark ? rgb(244, 243, 238) : rgb(20, 20, 19);
    const LuiColor warn = dark ? rgb(239, 107, 88) : rgb(200, 65, 47);
    return {
        bg,
        ink,
        with_alpha(ink, 0.52f),
        with_alpha(ink, dark ? 0.32f : 0.34f),
        with_alpha(ink, 0.09f),
        with_alpha(ink, dark ? 0.06f : 0.05f),
        with_alpha(ink, dark ? 0.11f : 0.09f),
        ink,
        bg,
        dark ? rgb(255, 255, 255) : rgb(43, 43, 41),
        warn,
        with_alpha(warn, dark ? 0.12f : 0.08f),
    };
}

// Multiplies, so a colour's own transparency survives a fade: alpha 0.34 in a view that is half
// faded gives 0.17.
LuiColor with_alpha(LuiColor c, float alpha) { return {c.r, c.g, c.b, c.a * alpha}; }

// Blends the channels weighted by alpha, so a transparent colour doesn't tint the result. Opaque
// black mixed halfway with fully transparent white gives black at alpha 0.5, not grey. NaN for t
// counts as 0.
LuiColor mix(LuiColor a, LuiColor b, float t) {
    if (!(t > 0)) return a;
    if (t >= 1) return b;
    const float alpha = a.a + (b.a - a.a) * t;
    // Two transparent ends would otherwise lead to a division by zero below.
    if (!(alpha > 0)) return {0, 0, 0, 0};
    auto channel = [&](float ac, float bc) { return (ac * a.a + t * (bc * b.a - ac * a.a)) / alpha; };
    return {channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b), alpha};
}

// Paths.

std::vector<LuiPathOp> shape_parse(std::string_view text) {
    // Reads path text with the absolute commands M, L, C and Z. It stops at the first thing it
    // can't read and returns the steps up to there; it never reports an error.
    std::vector<LuiPathOp> ops;
    try {
        ops.reserve(256);
    } catch (const std::bad_alloc&) {
        return ops;
    }
    const char* at = text.data();
    const char* const end = at + text.size();
    auto skip = [&] {
        while (at < end && (*at == ' ' || *at == ',' || *at == '\t' || *at == '\n' || *at == '\r')) ++at;
    };
    auto number = [&](float& out) {
        skip();
        // std::from_chars doesn't accept a leading plus, so it is stepped over here.
        if (at < end && *at == '+') ++at;
        // The first character is checked because std::from_chars would also read words such as
        // "inf" and "nan"; a "-inf" gets past this and is caught by the finite check.
        if (at >= end || !(std::isdigit(static_cast<unsigned char>(*at)) || *at == '-' || *at == '.')) return false;
        const auto [stop, ec] = std::from_chars(at, end, out);
        if (ec != std::errc() || !std::isfinite(out)) return false;
        // Reading goes on right where the number ended, so numbers need no separator if the next
        // has a sign: "7.4-7.48" gives two.
        at = stop;
        return true;
    };
    char command = 0;
    for (;;) {
        skip();
        if (at >= end) break;
        if (*at == 'M' || *at == 'L' || *at == 'C' || *at == 'Z') {
            command = *at++;
        } else if (std::isdigit(static_cast<unsigned char>(*at)) || *at == '-' || *at == '+' || *at == '.') {
            // A number repeats the last command; a repeated move draws a line.
            if (command == 0 || command == 'Z') break;
            if (command == 'M') command = 'L';
        } else {
            break;
        }
        LuiPathOp op{};
        if (command == 'Z') {
            op.kind = LUI_CLOSE;
        } else if (command == 'C') {
            op.kind = LUI_CUBIC;
            // The text gives both control points before the end point. A missing number leaves the
            // loop before the push, so a half-read curve is never stored.
            if (!number(op.c1x) || !number(op.c1y) || !number(op.c2x) || !number(op.c2y) || !number(op.x) ||
                !number(op.y))
                break;
        } else {
            op.kind = command == 'M' ? LUI_MOVE : LUI_LINE;
            if (!number(op.x) || !number(op.y)) break;
        }
        try {
            ops.push_back(op);
        } catch (const std::bad_alloc&) {
            break;  // the path stays shorter
        }
    }
    return ops;
}

std::span<const LuiPathOp> place(Frame& f, std::span<const LuiPathOp> path, float origin_x, float origin_y,
                                 float scale, float x, float y) {
    // The result lives in the model's one scratch buffer: the next call overwrites it, so a placed
    // path must be drawn before another is placed. Steps beyond the buffer's size are cut off.
    const size_t n = std::min<size_t>(path.size(), f.m.scratch.size());
    // The origin is moved to zero first, then scaled, then shifted to x, so the path's origin
    // lands exactly on the given point.
    auto map_x = [&](float px) { return (px - origin_x) * scale + x; };
    auto map_y = [&](float py) { return (py - origin_y) * scale + y; };
    for (size_t i = 0; i < n; ++i) {
        const LuiPathOp& o = path[i];
        f.m.scratch[i] = {o.kind, map_x(o.x), map_y(o.y), map_x(o.c1x), map_y(o.c1y), map_x(o.c2x), map_y(o.c2y)};
    }
    return {f.m.scratch.data(), n};
}

namespace {

// A small path on the icons' 24-point grid.
struct GridPath {
    // Room for 40 steps, with further ones dropped by add. The settings icon takes 20: four
    // segments of 2 and two circles of 6.
    std::array<LuiPathOp, 40> ops{};
    size_t n = 0;
    void add(int kind, float x, float y, float c1x = 0, float c1y = 0, float c2x = 0, float c2y = 0) {
        if (n < ops.size()) ops[n++] = {kind, x, y, c1x, c1y, c2x, c2y};
    }
    void move(float x, float y) { add(LUI_MOVE, x, y); }
    void line(float x, float y) { add(LUI_LINE, x, y); }
    // Takes the control points first, as path text does, while add takes the end point first.
    void cubic(float c1x, float c1y, float c2x, float c2y, float x, float y) { add(LUI_CUBIC, x, y, c1x, c1y, c2x, c2y); }
    void close() { add(LUI_CLOSE, 0, 0); }
    void segment(float x0, float y0, float x1, float y1) {
        move(x0, y0);
        line(x1, y1);
    }
    // Four cubic quarter arcs.
    void circle(float cx, float cy, float r) {
        // The usual handle length with which a cubic comes very close to a quarter circle. For
        // radius 2 it is about 1.1046.
        const float k = 0.5522847f * r;
        move(cx + r, cy);
        cubic(cx + r, cy + k, cx + k, cy + r, cx, cy + r);
        cubic(cx - k, cy + r, cx - r, cy + k, cx - r, cy);
        cubic(cx - r, cy - k, cx - k, cy - r, cx, cy - r);
        cubic(cx + k, cy - r, cx + r, cy - k, cx + r, cy);
        close();
    }
};

// A sheet with three corners of radius 2 and a cut one at the top right. The corner handles use
// the same factor as circle: 7 - 1.1046 gives 5.8954.
void page(GridPath& g) {
    g.move(14, 3);
    g.line(7, 3);
    g.cubic(5.8954f, 3, 5, 3.8954f, 5, 5);
    g.line(5, 19);
    g.cubic(5, 20.1046f, 5.8954f, 21, 7, 21);
    g.line(17, 21);
    g.cubic(18.1046f, 21, 19, 20.1046f, 19, 19);
    g.line(19, 8);
    g.close();
    g.move(14, 3);  // the folded corner
    g.line(14, 8);
    g.line(19, 8);
}

}  // namespace

void draw_icon(Frame& f, int icon, float x, float y, float size, float stroke_width, LuiColor c) {
    GridPath g;
    switch (icon) {
    case ICON_SETTINGS:
        g.segment(4, 7, 14, 7);
        g.segment(18, 7, 20, 7);
        g.segment(4, 17, 8, 17);
        g.segment(12, 17, 20, 17);
        g.circle(16, 7, 2);
        g.circle(10, 17, 2);
        break;
    case ICON_CLOSE:
        g.segment(7, 7, 17, 17);
        g.segment(17, 7, 7, 17);
        break;
    case ICON_BACK:
        g.move(15, 5);
        g.line(8, 12);
        g.line(15, 19);
        break;
    case ICON_FILE: page(g); break;
    case ICON_CHANGED_FILE:
        page(g);
        g.move(9, 13.5f);
        g.line(11, 15.5f);
        g.line(15, 11.5f);
        break;
    default: return;
    }
    // The line width is given in grid units and shrinks with the icon: at size 17 a width of 1.8
    // is drawn as 1.275.
    const float scale = size / 24;
    f.stroke_path(place(f, {g.ops.data(), g.n}, 0, 0, scale, x, y), stroke_width * scale, c);
}

// A stand-in mark: a rounded square with two eyes, in its own units from
// about (-7.4, -7.48) to (236, 236).
const char* const LUI_MARK_BODY =
    "M60.6 -7.48 L167.94 -7.48 C205.496 -7.48 235.94 22.964 235.94 60.52 L235.94 167.86 "
    "C235.94 205.416 205.496 235.86 167.94 235.86 L60.6 235.86 C23.044 235.86 -7.4 205.416 -7.4 167.86 "
    "L-7.4 60.52 C-7.4 22.964 23.044 -7.48 60.6 -7.48 Z";
const char* const LUI_MARK_EYE_LEFT =
    "M95.27 112 C95.27 121.389 87.659 129 78.27 129 C68.881 129 61.27 121.389 61.27 112 "
    "C61.27 102.611 68.881 95 78.27 95 C87.659 95 95.27 102.611 95.27 112 Z";
const char* const LUI_MARK_EYE_RIGHT =
    "M167.27 112 C167.27 121.389 159.659 129 150.27 129 C140.881 129 133.27 121.389 133.27 112 "
    "C133.27 102.611 140.881 95 150.27 95 C159.659 95 167.27 102.611 167.27 112 Z";

void draw_mark(Frame& f, float x, float y, float alpha) {
    constexpr float kOriginX = -7.4f, kOriginY = -7.48f, kScale = 0.279456f;
    // Deep at the bottom, light at the top.
    static constexpr LuiColor ink[5] = {rgb(140, 52, 26), rgb(178, 72, 31), rgb(209, 97, 41), rgb(229, 128, 56),
                                        rgb(245, 163, 82)};
    std::array<LuiPaintStop, 5> body_stops;
    for (int i = 0; i < 5; ++i) body_stops[i] = {i * 0.25f, with_alpha(ink[i], alpha)};
    // The vertical middle line of the mark: its width of 243.34 units times the scale is about 68,
    // and half of that is 34.
    const float axis_x = x + 34.0015f;
    // The body is placed once and filled twice. Both fills must come before the eyes, because
    // placing an eye overwrites the same buffer.
    const std::span<const LuiPathOp> body = place(f, f.m.mark[0], kOriginX, kOriginY, kScale, x, y);
    f.fill_path(body, {LUI_PAINT_LINEAR, {}, axis_x, y + 61.49f, axis_x, y + 6.56f, 0, body_stops});
    const std::array<LuiPaintStop, 3> highlight_stops = {{{0, {1, 1, 1, 0.26f * alpha}},
                                                          {0.32f, {1, 1, 1, 0.09f * alpha}},
                                                          {1, {1, 1, 1, 0}}}};
    // A white glow over the gradient, strongest in the middle and gone at the edge of its radius.
    f.fill_path(body, {LUI_PAINT_RADIAL, {}, axis_x, y + 34.02f, axis_x, y + 34.02f, 29.38f, highlight_stops});
    const LuiPaint white{LUI_PAINT_SOLID, {1, 1, 1, alpha}, 0, 0, 0, 0, 0, {}};
    for (int eye = 1; eye <= 2; ++eye) f.fill_path(place(f, f.m.mark[eye], kOriginX, kOriginY, kScale, x, y), white);
}

// Controls.

void add_target(LuiModel& m, int id, bool enabled, bool focusable, int region, float x, float y, float w, float h,
                float radius) {
    // A target beyond the limit is dropped: its control is still drawn but takes no input. The
    // order of adding matters, since hit prefers later targets and Tab follows the same order.
    if (m.target_count >= kMaxTargets) return;
    if (region >= 0 && region < kRegions) {
        // What scrolled out of the region can't be hit; it keeps its place on the edge.
        const Rect& r = m.regions[region];
        const float x0 = std::clamp(x, r.x, r.x + r.w), x1 = std::clamp(x + w, r.x, r.x + r.w);
        // Both edges are clamped. In a region from 100 to 300, a row at 80 of height 44 becomes
        // 100 with height 24, and one at 320 becomes 300 with height 0. That can't be hit, but tab
        // still finds it on the edge and scrolls towards it.
        const float y0 = std::clamp(y, r.y, r.y + r.h), y1 = std::clamp(y + h, r.y, r.y + r.h);
        x = x0;
        y = y0;
        w = x1 - x0;
        h = y1 - y0;
    } else {
        // Any number that isn't a region becomes -1, so later readers see a plain target that
        // doesn't scroll.
        region = -1;
    }
    m.targets[m.target_count++] = {id, x, y, w, h, radius, enabled, focusable, region};
}

void focus_ring(Frame& f, int id, float x, float y, float w, float h, float radius, float alpha) {
    if (!f.ring_on(id)) return;
    // Drawn 3 outside the control, with the radius grown by the same 3 so that the corners stay
    // parallel.
    f.stroke_rect(x - 3, y - 3, w + 6, h + 6, radius + 3, 2, f.ink(INK_TEXT, alpha * 0.35f));
}

void icon_button(Frame& f, int id, int icon, bool add, float x, float y, float stroke_width, float alpha) {
    const float h = f.hover_of(id);
    if (h > 0) f.fill_rect(x, y, 30, 30, 8, f.ink(INK_QUIET, alpha * h));
    const LuiColor c = mix(f.m.palette[INK_TERTIARY], f.m.palette[INK_TEXT], h);
    // The 17-wide icon sits centred in the 30-wide button: (30 - 17) / 2 is 6.5.
    draw_icon(f, icon, x + 6.5f, y + 6.5f, 17, stroke_width, with_alpha(c, alpha));
    focus_ring(f, id, x, y, 30, 30, 8, alpha);
    // With `add` false the button is only drawn and can be neither hit nor focused.
    if (add) add_target(f.m, id, true, true, -1, x, y, 30, 30, 8);
}

void pill(Frame& f, int id, int style_kind, std::string_view label, bool enabled, float x, float y, float w, float h,
          float text_size, float alpha, bool add, int region) {
    // A disabled pill ignores hover and press that are still fading from when it was enabled, and
    // is drawn at 40 per cent.
    const float hover = enabled ? f.hover_of(id) : 0;
    const float press = enabled ? f.press_of(id) : 0;
    const float a = alpha * (enabled ? 1 : 0.4f);
    // A full press shrinks the pill by 3 per cent round its centre: 100 by 32 becomes 97 by 31.04,
    // moved in by 1.5 and 0.48.
    const float s = 1 - 0.03f * press;
    const float sw = w * s, sh = h * s;
    const float sx = x + (w - sw) / 2, sy = y + (h - sh) / 2;
    const float radius = sh / 2;
    const auto& pal = f.m.palette;
    LuiColor fill, text;
    switch (style_kind) {
    case PILL_SECONDARY:
        fill = mix(pal[INK_QUIET], pal[INK_QUIET_HOVER], hover);
        text = pal[INK_TEXT];
        break;
    case PILL_WARNING:
        fill = mix(pal[INK_WARNING_FILL], pal[INK_QUIET_HOVER], hover);
        text = pal[INK_WARNING];
        break;
    default:
        fill = mix(pal[INK_PRIMARY], pal[INK_PRIMARY_HOVER], hover);
        text = pal[INK_PRIMARY_TEXT];
        break;
    }
    f.fill_rect(sx, sy, sw, sh, radius, with_alpha(fill, a));
    if (style_kind == PILL_SECONDARY)
        f.stroke_rect(sx + 0.5f, sy + 0.5f, sw - 1, sh - 1, radius - 0.5f, 1, f.ink(INK_HAIRLINE, a));
    // The text shrinks with the pill, and it is measured at that size to stay centred.
    const LuiTextStyle ls = style(LUI_FONT_TEXT_600, text_size * s);
    text_in(f, ls, label, sx + (sw - f.measure(ls, label)) / 2, sy, sh, with_alpha(text, a));
    focus_ring(f, id, x, y, w, h, h / 2, alpha);
    // The target keeps the full size, so a press near the edge doesn't slip off as the pill
    // shrinks. A disabled pill is added too and still covers what lies beneath it.
    if (add) add_target(f.m, id, enabled, true, region, x, y, w, h, h / 2);
}

void link(Frame& f, int id, std::string_view label, bool add, float centre_x, float top, float height, float alpha) {
    const LuiTextStyle ls = style(LUI_FONT_TEXT_500, 12);
    const float w = f.measure(ls, label);
    const float x = centre_x - w / 2;
    const LuiColor c = mix(f.m.palette[INK_SECONDARY], f.m.palette[INK_TEXT], f.hover_of(id));
    text_in(f, ls, label, x, top, height, with_alpha(c, alpha));
    if (f.ring_on(id)) f.stroke_rect(x - 3, top - 3, w + 6, height + 6, 5, 2, f.ink(INK_TEXT, alpha * 0.35f));
    // A label without a width, such as an empty one, gets no target, so Tab can't stop on
    // something invisible.
    if (add && w > 0 && height > 0) add_target(f.m, id, true, true, -1, x, top, w, height, 2);
}

void status_line(Frame& f, std::string_view text, std::optional<std::string_view> right, int font, float top,
                 LuiColor c, float alpha) {
    const LuiTextStyle ts = style(font, 13);
    const LuiTextStyle rs = {LUI_FONT_TEXT_500, 13, -0.065f, 1};
    const float rw = right ? f.measure(rs, *right) : 0;
    const float gap = right ? 8 : 0;
    // Text, gap and right part together stay within 300, and the text gives way first. With a
    // right part of 40 and the gap of 8, a text of 280 is cut to 252.
    const float tw = std::min(f.measure(ts, text), 300 - rw - gap);
    // The whole group is centred, not the text alone, so the text moves left when a right part
    // appears.
    const float x = (LUI_CANVAS_WIDTH - (gap + tw + rw)) / 2;
    float ascent, descent;
    font_metrics(f, ts, ascent, descent);
    // Centres the font's full height in a box of 20, then goes down by the ascent to the baseline.
    const float baseline = top + (20 - (ascent + descent)) / 2 + ascent;
    text_end_ellipsis(f, ts, text, x, baseline, with_alpha(c, alpha), tw);
    if (right) text_in(f, rs, *right, x + tw + gap, top, 20, f.ink(INK_TEXT, alpha));
}

namespace {

constexpr LuiTextStyle kRowLabel = style(LUI_FONT_TEXT_600, 13);
constexpr LuiTextStyle kRowHint = style(LUI_FONT_TEXT_400, 11.5f);
// The height of one hint line, 1.4 times the hint's size of 11.5.
constexpr float kHintBox = 16.1f;
constexpr int kHintLines = 3;  // the last one ends in "…" when the hint needs more

struct HintLines {
    std::array<Line, kHintLines> lines{};
    int count = 0;
    // How much of the hint the lines cover; less than its length means that the last line must be
    // cut.
    int consumed = 0;
};

HintLines wrap_hint(Frame& f, std::string_view hint, float max_w) {
    HintLines h;
    // An empty hint still counts as one line, so a row given a hint keeps the space for it.
    h.count = std::max(1, wrap_lines(f, kRowHint, hint, true, max_w, kHintLines, h.lines.data(), h.consumed));
    return h;
}

float row_content(float label_h, int hint_lines) { return label_h + (hint_lines > 0 ? 3 + kHintBox * hint_lines : 0); }

// The 21 is 10 above, 10 below and 1 for the dividing line. A label of 16 with two hint lines has
// a content of 51.2 and a row of 72.2; without a hint the minimum of 54 applies.
float row_height_for(float content) { return std::max(54.0f, content + 21); }

int hint_count(Frame& f, std::optional<std::string_view> hint, float hint_w) {
    return hint ? wrap_hint(f, *hint, hint_w).count : 0;
}

}  // namespace

// Gives the height without drawing, by the same steps as settings_row, so a layout can be worked
// out first and still match.
float settings_row_height(Frame& f, std::optional<std::string_view> hint, float hint_w) {
    return row_height_for(row_content(line_height(f, kRowLabel), hint_count(f, hint, hint_w)));
}

// Draws the label and the dividing line but not the hint, for which it only keeps room; row_hint
// draws that. It returns the row's height and the middle of its content, where a control can be
// centred.
RowPlace settings_row(Frame& f, std::string_view label, std::optional<std::string_view> hint, float hint_w, float x,
                      float top, float alpha) {
    const float l = line_height(f, kRowLabel);
    const float c = row_content(l, hint_count(f, hint, hint_w));
    const float r = row_height_for(c);
    text_in(f, kRowLabel, label, x, top + 10 + (r - 21 - c) / 2, l, f.ink(INK_TEXT, alpha));
    f.fill_rect(x, top + r - 1, 340, 1, 0, f.ink(INK_HAIRLINE, alpha));
    return {r, top + 10 + (r - 21) / 2};
}

void row_hint(Frame& f, std::string_view hint, float x, float row_top, float row_height, float max_w, float alpha) {
    // The width must equal the hint_w given to settings_row, and row_height the height it
    // returned. Otherwise the hint wraps differently and its start no longer fits below the label.
    const HintLines h = wrap_hint(f, hint, max_w);
    const float l = line_height(f, kRowLabel);
    const float label_top = row_top + 10 + (row_height - 21 - row_content(l, h.count)) / 2;
    float ascent, descent;
    font_metrics(f, kRowHint, ascent, descent);
    const LuiColor c = f.ink(INK_SECONDARY, alpha);
    for (int i = 0; i < h.count; ++i) {
        // Each line is centred in its own box of 16.1, starting 3 below the label.
        const float baseline = label_top + l + 3 + kHintBox * i + (kHintBox - (ascent + descent)) / 2 + ascent;
        const Line& line = h.lines[i];
        const bool last_cut = i == h.count - 1 && h.consumed < static_cast<int>(hint.size());
        // The last line of a hint too long for its lines takes the rest, cut with "…".
        const std::string_view text = last_cut ? hint.substr(line.start) : hint.substr(line.start, line.length);
        text_end_ellipsis(f, kRowHint, text, x, baseline, c, max_w);
    }
}

float small_pill_width(Frame& f, std::string_view label) {
    // Leaves 13 on either side of the label, and short labels still get a pill of 84.
    return std::max(84.0f, f.measure(style(LUI_FONT_TEXT_600, 12), label) + 26);
}

void scrollbar(Frame& f, int region, float content_height, float alpha) {
    if (region < 0 || region >= kRegions) return;
    const Rect& r = f.m.regions[region];
    // No bar is drawn when everything fits; the half point absorbs rounding.
    if (!(content_height > r.h + 0.5f)) return;
    // The thumb's share of the region equals the region's share of the content. At height 200 with
    // content of 400 it is 100; scrolled to the end it starts at 102 and, drawn 4 shorter, stops
    // at 198, leaving 2 free at either end.
    const float thumb = std::max(24.0f, r.h * r.h / content_height);
    const float y = r.y + 2 + (f.m.scroll[region] / std::max(1.0f, content_height - r.h)) * (r.h - thumb);
    f.fill_rect(r.x + r.w - 5, y, 3, thumb - 4, 1.5f, f.ink(INK_TERTIARY, alpha * 0.7f));
}

// The frame.

namespace {

// Each animation of the model that is to run to its end has to be listed here, since paint_frame
// asks for further frames on this answer.
bool anything_moves(const LuiModel& m, double now) {
    auto any = [&](const auto& anims) {
        return std::any_of(anims.begin(), anims.end(), [&](const Anim& a) { return anim_running(a, now); });
    };
    return any(m.view_fade) || any(m.view_offset) || any(m.layer_fade) || any(m.layer_offset) ||
           anim_running(m.failure_fade, now) || anim_running(m.bar, now) || any(m.hover) || any(m.press);
}

}  // namespace

int paint_frame(LuiModel& m, const LuiPainter& p, double now, const std::function<void(Frame&)>& views) {
    Frame f{m, p, now};
    // The creeping bar is moved on from here at most every quarter of a second, so it needs no
    // timer of its own.
    if (m.phase == LUI_PHASE_STARTING && now >= m.next_tick) {
        bar_tick(m, now);
        m.next_tick = now + 0.25;
    }
    // The targets are rebuilt with every frame: the views add theirs as they draw. Between frames,
    // input works on the list of the last one.
    m.target_count = 0;
    f.fill_rect(0, 0, LUI_CANVAS_WIDTH, LUI_CANVAS_HEIGHT, 0, m.palette[INK_BACKGROUND]);
    if (views) views(f);
    // Added after the views, so it lies in front of anything they put in that corner.
    if (m.platform == LUI_PLATFORM_GENERIC) icon_button(f, ID_CLOSE, ICON_CLOSE, true, 340, 10, 1.8f, 1);

    // Cleared before the hover is updated. If a control moved under a resting pointer,
    // update_hover sets the flag again and the result below asks for another frame.
    m.dirty = false;
    update_hover(m, now);
    bool focus_kept = false;
    for (int i = 0; i < m.target_count; ++i) focus_kept = focus_kept || m.targets[i].id == m.focused;
    // A focused control that wasn't painted this time loses the focus, so the keys can't reach
    // something no longer shown. A disabled one keeps it.
    if (!focus_kept) m.focused = -1;
    // Nonzero asks for another frame. A start always does, because its bar keeps creeping even
    // when no animation runs.
    return m.phase == LUI_PHASE_STARTING || anything_moves(m, now) || m.dirty;
}

}  // namespace lui

// Both pointers are used without a check and must not be null. The model is changed too: targets,
// hover, focus and the bar are brought up to date while painting.
int lui_paint(LuiModel* model, const LuiPainter* painter, double now) noexcept {
    return lui::paint_frame(*model, *painter, now, lui::paint_views);
}
