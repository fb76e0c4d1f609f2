#pragma once

// The launcher window, drawn and driven without any platform code: the host
// view makes one model, hands it the state to show, feeds it pointer, wheel and
// key input in canvas points, lets it paint through a table of drawing slots
// and then drains the user's actions. Everything runs on the host's main thread.
//
// The canvas is 380 x 460 points, origin top left, y down. `now` is seconds of
// a monotonic clock, passed on every call that can start or read an animation.

#include <functional>
#include <memory>
#include <span>
#include <string_view>

inline constexpr float LUI_CANVAS_WIDTH = 380;
inline constexpr float LUI_CANVAS_HEIGHT = 460;

// What the window is for; decides a few details of layout and input.
enum LuiPlatform : int {
    LUI_PLATFORM_GENERIC = 0,      // the model draws its own close button
    LUI_PLATFORM_TITLE_BAR = 1,    // a system title bar covers the top of the content
    LUI_PLATFORM_SYSTEM_DRAG = 2,  // the system drags the window; no drag action from empty space
};

enum LuiPhase : int {
    LUI_PHASE_IDLE = 0,
    LUI_PHASE_STARTING = 1,
    LUI_PHASE_RUNNING = 2,
    LUI_PHASE_STOPPING = 3,
    LUI_PHASE_FAILED = 4,
    LUI_PHASE_CHANGED = 5,
};

// The model's own key codes; the host maps its key events to these.
enum LuiKey : int {
    LUI_KEY_RETURN = 0,
    LUI_KEY_SPACE = 1,
    LUI_KEY_ESCAPE = 2,
    LUI_KEY_TAB = 3,
    LUI_KEY_COPY = 4,
};

// Action kinds; lui_action_name gives the name the host dispatches on.
enum LuiActionKind : int {
    LUI_ACTION_START = 1,
    LUI_ACTION_REPAIR = 2,
    LUI_ACTION_RETURN = 3,
    LUI_ACTION_REINSTALL = 4,
    LUI_ACTION_ACCEPT = 5,
    LUI_ACTION_SHUTDOWN = 6,
    LUI_ACTION_OPEN_LOGS = 7,
    LUI_ACTION_CLOSE = 8,
    LUI_ACTION_REVEAL = 9,  // index: the changed file's row
    LUI_ACTION_DRAG = 10,
    LUI_ACTION_COPY = 11,
};

// sRGB, 0..1.
struct LuiColor {
    float r, g, b, a;
};

// One file changed outside the launcher: path relative to the application
// root with '/' separators, kind "added", "removed" or anything else for changed.
struct LuiChange {
    std::string_view path;
    std::string_view kind;
};

// What the window shows; read during lui_set_state only. Texts are UTF-8.
struct LuiState {
    int phase = LUI_PHASE_IDLE;
    std::string_view status;   // the step shown while starting
    std::string_view reason;   // the failure reason
    std::string_view title;    // the failure title; empty means the built-in one
    std::string_view version;  // the application version shown in settings
    double progress = 0;       // where the progress span starts, 0..1
    double progress_to = 0;    // where it ends, 0..1
    int recovery = 1;          // 1 offer recovery, 2 the undo link beside "Try again", 0 neither
    bool can_repair = false;
    bool has_known_good = false;  // a last working version is recorded
    std::span<const std::string_view> output;  // the last output lines
    std::span<const LuiChange> changes;
    int more_changes = 0;  // changed files left out of `changes`
};

struct LuiAction {
    int kind;
    int index;  // the row for LUI_ACTION_REVEAL, else 0
};

enum LuiFont : int {
    LUI_FONT_DISPLAY = 0,
    LUI_FONT_TEXT_400 = 1,
    LUI_FONT_TEXT_500 = 2,
    LUI_FONT_TEXT_600 = 3,
    LUI_FONT_TEXT_650 = 4,
    LUI_FONT_MONO = 5,  // the system monospaced face
};

struct LuiTextStyle {
    int font;             // LuiFont
    float size;           // points
    float kern;           // points of extra advance per character
    int tabular;          // non-zero: tabular figures
};

enum LuiPathOpKind : int { LUI_MOVE = 0, LUI_LINE = 1, LUI_CUBIC = 2, LUI_CLOSE = 3 };

// x, y is the end point; c1, c2 the control points of a cubic.
struct LuiPathOp {
    int kind;  // LuiPathOpKind
    float x, y, c1x, c1y, c2x, c2y;
};

enum LuiPaintKind : int { LUI_PAINT_SOLID = 0, LUI_PAINT_LINEAR = 1, LUI_PAINT_RADIAL = 2 };

struct LuiPaintStop {
    float offset;  // 0..1
    LuiColor color;
};

// A solid colour, or a gradient along (x0, y0)-(x1, y1); a radial gradient is
// centred on (x0, y0) and reaches `radius`. Gradients extend beyond their ends.
struct LuiPaint {
    int kind;  // LuiPaintKind
    LuiColor color;
    float x0, y0, x1, y1;
    float radius;
    std::span<const LuiPaintStop> stops;
};

// The host's drawing operations. `user` is handed back as every slot's first
// argument. An empty slot does nothing (measuring answers 0); an exception a
// slot throws is caught by the model and the frame goes on.
struct LuiPainter {
    void* user = nullptr;
    // A rounded rectangle; radius 0 or less is a plain one.
    std::function<void(void* user, float x, float y, float w, float h, float radius, LuiColor color)> fill_rect;
    std::function<void(void* user, float x, float y, float w, float h, float radius, float width, LuiColor color)>
        stroke_rect;
    std::function<void(void* user, std::span<const LuiPathOp> path, const LuiPaint& paint)> fill_path;
    std::function<void(void* user, std::span<const LuiPathOp> path, float width, LuiColor color)> stroke_path;
    // The face's ascent and descent, both positive.
    std::function<void(void* user, const LuiTextStyle& style, float& ascent, float& descent)> text_metrics;
    // The advance width of the bytes.
    std::function<float(void* user, const LuiTextStyle& style, std::string_view utf8)> measure_text;
    // Draws the bytes with the baseline's left end at (x, y).
    std::function<void(void* user, const LuiTextStyle& style, float x, float y, LuiColor color, std::string_view utf8)>
        draw_text;
    // Saves the drawing state and intersects the clip with the rectangle.
    std::function<void(void* user, float x, float y, float w, float h)> push_clip;
    // Restores the state saved by the matching push.
    std::function<void(void* user)> pop_clip;
};

struct LuiModel;

// A new model (idle, light, nothing shown but the start screen), or null when memory is short.
LuiModel* lui_new(int platform) noexcept;
void lui_free(LuiModel* model) noexcept;

struct LuiModelFree {
    void operator()(LuiModel* model) const noexcept { lui_free(model); }
};
using LuiModelPtr = std::unique_ptr<LuiModel, LuiModelFree>;

// Any non-zero value is dark; a change refills the palette and asks for a repaint.
void lui_set_dark(LuiModel* model, int dark) noexcept;
LuiColor lui_background(const LuiModel* model) noexcept;
// 1 when something changed that needs a repaint.
int lui_dirty(const LuiModel* model) noexcept;
// The failure reason with the last output lines; owned by the model and valid
// until the next lui_set_state or lui_free.
std::string_view lui_log_text(const LuiModel* model) noexcept;
// 1 and the oldest queued action, or 0 when none is queued.
int lui_next_action(LuiModel* model, LuiAction* out) noexcept;
void lui_show_settings(LuiModel* model, int open, double now) noexcept;
// Copies what it keeps; nothing of `state` is referenced after the call.
void lui_set_state(LuiModel* model, const LuiState* state, double now) noexcept;
// Paints one frame; 1 while anything still moves and the host should paint again.
int lui_paint(LuiModel* model, const LuiPainter* painter, double now) noexcept;
void lui_pointer_move(LuiModel* model, float x, float y, double now) noexcept;
void lui_pointer_leave(LuiModel* model, double now) noexcept;
void lui_pointer_down(LuiModel* model, float x, float y, double now) noexcept;
void lui_pointer_up(LuiModel* model, float x, float y, double now) noexcept;
// dy points at the pointer; positive scrolls towards the end.
void lui_scroll(LuiModel* model, float x, float y, float dy, double now) noexcept;
void lui_key(LuiModel* model, int key, int shift, double now) noexcept;
// The action's name ("start", "reveal", …), static; "none" outside 1..11.
std::string_view lui_action_name(int kind) noexcept;
// The window's snapping curve, cubic-bezier (0.2, 0.8, 0.2, 1), at a fraction
// of its time (clamped to 0..1); for hosts that animate in the same manner.
double lui_snap(double fraction) noexcept;
