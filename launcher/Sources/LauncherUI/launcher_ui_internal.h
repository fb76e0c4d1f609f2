#pragma once

// The window model's record and the helpers that the model, the painter and
// the screens share. Not for the host: it sees only launcher_ui.h.

#include "LauncherUI/launcher_ui.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lui {

// A cubic-bezier easing curve from (0, 0) to (1, 1).
struct Curve {
    float x1, y1, x2, y2;
};
extern const Curve EASE;
extern const Curve SNAP;
extern const Curve EASE_OUT;

struct Anim {
    float from = 0;
    float to = 0;
    double start = 0;
    float duration = 0;  // 0 or less: the value is already the target
    const Curve* curve = &EASE;
};

float anim_value(const Anim& a, double now);
// Moves towards a new target from where the animation is now; an unchanged
// target leaves it alone, so repeated calls don't restart motion.
void anim_retarget(Anim& a, float to, double now, float duration, const Curve& curve);
// Shows `value` at once.
void anim_set(Anim& a, float value);
// Its target differs from where it started and it has not ended.
bool anim_running(const Anim& a, double now);

struct Rect {
    float x = 0, y = 0, w = 0, h = 0;
    bool holds(float px, float py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

struct Target {
    int id;
    float x, y, w, h;
    float radius;
    int enabled;
    int focusable;
    int region;  // -1 none
};

// Byte range of one wrapped line in its text.
struct Line {
    int start;
    int length;
};

struct WrapCache {
    const char* text = nullptr;  // identity of the text it was wrapped from
    int text_length = -1;
    int counter = -1;
    float width = -1;
    int count = 0;
    std::array<Line, 8> lines{};
    std::string shortened;  // the last line with "…", when it had to be cut
    bool is_shortened = false;
};

struct MetricsEntry {
    int font;
    float size;
    float ascent, descent;
};

inline constexpr int kHitIds = 301;
inline constexpr int kMaxTargets = 256;
inline constexpr int kRingSize = 16;
inline constexpr int kMaxChanges = 200;
inline constexpr int kMetricsEntries = 24;
inline constexpr int kScratchOps = 512;
inline constexpr int kViews = 3;
inline constexpr int kLayers = 5;
inline constexpr int kRegions = 3;

enum View { VIEW_MAIN = 0, VIEW_SETTINGS = 1, VIEW_CHANGED = 2 };
enum Region { REGION_SETTINGS = 0, REGION_LOG = 1, REGION_CHANGES = 2 };

// Palette indexes.
enum Ink {
    INK_BACKGROUND = 0,
    INK_TEXT = 1,
    INK_SECONDARY = 2,
    INK_TERTIARY = 3,
    INK_HAIRLINE = 4,
    INK_QUIET = 5,
    INK_QUIET_HOVER = 6,
    INK_PRIMARY = 7,
    INK_PRIMARY_TEXT = 8,
    INK_PRIMARY_HOVER = 9,
    INK_WARNING = 10,
    INK_WARNING_FILL = 11,
};

// Hit target ids; a changed-file row i is ID_CHANGE_ROW + i.
enum TargetId {
    ID_START = 1,
    ID_FAILURE_PRIMARY = 2,
    ID_SHUT_DOWN = 3,
    ID_UNDO = 4,
    ID_DETAILS = 5,
    ID_GEAR = 6,
    ID_CLOSE = 7,
    ID_BACK = 8,
    ID_OPEN_LOGS = 9,
    ID_RETURN = 10,
    ID_REINSTALL = 11,
    ID_COPY = 12,
    ID_START_ANYWAY = 13,
    ID_RESTORE = 14,
    ID_LOG_BOX = 15,
    ID_CHANGE_ROW = 100,
};

enum Icon { ICON_SETTINGS = 0, ICON_CLOSE = 1, ICON_BACK = 2, ICON_FILE = 3, ICON_CHANGED_FILE = 4 };

}  // namespace lui

struct LuiModel {
    int platform = LUI_PLATFORM_GENERIC;
    std::array<LuiColor, 12> palette{};
    int dark = 0;

    // The shown state.
    int phase = LUI_PHASE_IDLE;
    std::string status, reason, title, version;
    std::string log_text;
    std::string reason_line;  // the reason on one line
    std::string reason_fit;   // the one-line reason with words too wide for a line shortened in their middle
    int reason_fit_counter = -1;
    int recovery = 1;
    bool can_repair = false;
    bool has_known_good = false;
    std::vector<std::string> change_paths;
    std::vector<std::string> change_kinds;
    std::vector<std::optional<std::string>> change_folders;  // each row's folder text, filled when first drawn
    int more_changes = 0;

    int counter = 0;  // increases with every state; the wrapped-text caches are keyed on it

    bool settings_open = false;
    bool confirm_armed = false;

    // Progress bar.
    int bar_phase = LUI_PHASE_IDLE;
    double span_start = 0, span_end = 0, span_time = 0;
    double shown = 0;  // never decreases within one starting phase
    double next_tick = 0;
    int percent = 0;
    lui::Anim bar;

    std::array<lui::Anim, lui::kViews> view_fade{}, view_offset{};
    std::array<lui::Anim, lui::kLayers> layer_fade{}, layer_offset{};
    lui::Anim failure_fade;
    std::array<lui::Anim, lui::kHitIds> hover{}, press{};

    // Hit targets of the last painted frame.
    std::array<lui::Target, lui::kMaxTargets> targets{};
    int target_count = 0;

    float pointer_x = 0, pointer_y = 0;
    bool pointer_inside = false;
    int hovered = -1, pressed = -1, focused = -1;
    bool ring_visible = false;

    std::array<float, lui::kRegions> scroll{}, scroll_max{};
    std::array<lui::Rect, lui::kRegions> regions{};

    std::array<LuiAction, lui::kRingSize> ring{};
    int ring_head = 0, ring_count = 0;

    bool dirty = true;

    // Failure reason, and the heading and body of the changed view.
    std::array<lui::WrapCache, 3> wraps;
    std::vector<lui::Line> log_lines;
    int log_lines_counter = -1;

    std::array<lui::MetricsEntry, lui::kMetricsEntries> metrics{};
    int metrics_count = 0;

    std::array<std::vector<LuiPathOp>, 3> mark;  // body, left eye, right eye
    std::array<LuiPathOp, lui::kScratchOps> scratch{};
    std::string text_scratch;  // reused for texts put together while drawing
};

namespace lui {

// The palette of one appearance.
std::array<LuiColor, 12> palette_for(bool dark);

// One frame being painted: the model, the host's table and the time. The
// drawing calls go through here so that no exception of the host's comes back
// into the model; a slot that throws counts as having done nothing.
struct Frame {
    LuiModel& m;
    const LuiPainter& p;
    double now;

    void fill_rect(float x, float y, float w, float h, float radius, LuiColor c) const noexcept;
    void stroke_rect(float x, float y, float w, float h, float radius, float width, LuiColor c) const noexcept;
    void fill_path(std::span<const LuiPathOp> path, const LuiPaint& paint) const noexcept;
    void stroke_path(std::span<const LuiPathOp> path, float width, LuiColor c) const noexcept;
    // False when the host gave no answer.
    bool text_metrics(const LuiTextStyle& style, float& ascent, float& descent) const noexcept;
    float measure(const LuiTextStyle& style, std::string_view text) const noexcept;
    // Text whose alpha is 0.002 or less is not drawn.
    void draw_text(const LuiTextStyle& style, float x, float y, LuiColor c, std::string_view text) const noexcept;
    void push_clip(float x, float y, float w, float h) const noexcept;
    void pop_clip() const noexcept;

    LuiColor ink(int index, float alpha) const;
    float hover_of(int id) const;
    float press_of(int id) const;
    bool ring_on(int id) const { return m.ring_visible && m.focused == id; }
};

// A style with the usual kern (-0.065) and proportional figures.
constexpr LuiTextStyle style(int font, float size) { return {font, size, -0.065f, 0}; }

LuiColor with_alpha(LuiColor c, float alpha);
// Blends with premultiplied alpha; t is clamped to 0..1.
LuiColor mix(LuiColor a, LuiColor b, float t);

// Model operations the painter and screens use.
void retarget(LuiModel& m, double now);
void bar_tick(LuiModel& m, double now);
void show_settings(LuiModel& m, bool open, double now);
void update_hover(LuiModel& m, double now);
int hit(const LuiModel& m, float x, float y);  // index into targets, or -1

// Paints one frame around `views` (which draws the three views): the bar tick,
// the emptied target table, the background, the close button on the generic
// platform, the frame's result, and the end-of-frame hover and focus updates.
int paint_frame(LuiModel& m, const LuiPainter& p, double now, const std::function<void(Frame&)>& views);
// The main, changed and settings views.
void paint_views(Frame& f);

// Text.
void font_metrics(Frame& f, const LuiTextStyle& s, float& ascent, float& descent);
float line_height(Frame& f, const LuiTextStyle& s);  // ascent + descent
// One line vertically centred in the box.
void text_in(Frame& f, const LuiTextStyle& s, std::string_view text, float x, float top, float box_h, LuiColor c);
// Byte length of the longest prefix, ending on a character boundary, whose
// width plus `reserve` is at most `max_w`.
int fit_prefix(Frame& f, float max_w, float reserve, const LuiTextStyle& s, std::string_view text);
// The text, or as much as fits followed by "…".
void text_end_ellipsis(Frame& f, const LuiTextStyle& s, std::string_view text, float x, float baseline, LuiColor c,
                       float max_w);
// Greedy word wrap at spaces and line feeds; at most max_lines lines into
// `lines`; `consumed` is how many bytes the lines took. Returns the count.
int wrap_lines(Frame& f, const LuiTextStyle& s, std::string_view text, bool break_words, float width, int max_lines,
               Line* lines, int& consumed);
// Wraps into the cache unless text, state and width are unchanged; a text that
// needs more than max_lines (at most 8) ends its last line in "…".
void wrap_clamped(Frame& f, WrapCache& cache, const LuiTextStyle& s, std::string_view text, int max_lines,
                  float width);
std::string_view wrap_line_text(const WrapCache& cache, int i);
// The text into `out`, every space-separated word wider than `width` shortened in its middle
// with "…" so that it fits a line: a long path keeps its start and its end, and the words
// after it still show.
void shorten_wide_words(Frame& f, const LuiTextStyle& s, std::string_view text, float width, std::string& out);
void draw_wrap(Frame& f, const WrapCache& cache, const LuiTextStyle& s, bool centred, float x, float top,
               float line_h, LuiColor c);
// The start of the character that holds byte `at` (at most 3 bytes back).
int char_start(std::string_view text, int at);
// The byte after the character that starts at `at`.
int char_end(std::string_view text, int at);

// Paths and icons.
// Parses "M x y", "L x y", "C c1x c1y c2x c2y x y" and "Z"; numbers without a
// letter repeat the last command (a repeated M as L). Stops at the first fault.
std::vector<LuiPathOp> shape_parse(std::string_view text);
// Maps the path into the scratch buffer (at most 512 ops).
std::span<const LuiPathOp> place(Frame& f, std::span<const LuiPathOp> path, float origin_x, float origin_y,
                                 float scale, float x, float y);
void draw_icon(Frame& f, int icon, float x, float y, float size, float stroke_width, LuiColor c);
extern const char* const LUI_MARK_BODY;
extern const char* const LUI_MARK_EYE_LEFT;
extern const char* const LUI_MARK_EYE_RIGHT;
// The brand mark, about 68 points wide, its path origin placed at (x, y).
void draw_mark(Frame& f, float x, float y, float alpha);

// Controls.
// Records a hit target of this frame, cut to its region's rectangle as the
// frame set it; dropped when the table is full.
void add_target(LuiModel& m, int id, bool enabled, bool focusable, int region, float x, float y, float w, float h,
                float radius);
void icon_button(Frame& f, int id, int icon, bool add, float x, float y, float stroke_width, float alpha);
enum PillStyle { PILL_PRIMARY = 0, PILL_SECONDARY = 1, PILL_WARNING = 2 };
void pill(Frame& f, int id, int style, std::string_view label, bool enabled, float x, float y, float w, float h,
          float text_size, float alpha, bool add, int region);
void link(Frame& f, int id, std::string_view label, bool add, float centre_x, float top, float height, float alpha);
// One line centred on the canvas, with an optional right text in tabular figures.
void status_line(Frame& f, std::string_view text, std::optional<std::string_view> right, int font, float top,
                 LuiColor c, float alpha);
struct RowPlace {
    float height;
    float middle;  // where the row's control is centred
};
// The height settings_row gives a row with or without a hint; the hint wraps within hint_w and the row grows.
float settings_row_height(Frame& f, std::optional<std::string_view> hint, float hint_w);
RowPlace settings_row(Frame& f, std::string_view label, std::optional<std::string_view> hint, float hint_w, float x,
                      float top, float alpha);
// The hint's lines, wrapped within max_w as settings_row counted them.
void row_hint(Frame& f, std::string_view hint, float x, float row_top, float row_height, float max_w, float alpha);
float small_pill_width(Frame& f, std::string_view label);
void scrollbar(Frame& f, int region, float content_height, float alpha);
void focus_ring(Frame& f, int id, float x, float y, float w, float h, float radius, float alpha);

}  // namespace lui
