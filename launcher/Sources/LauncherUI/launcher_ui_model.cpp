// The window model: the shown state, its animations, the progress bar, input
// and the queue of actions for the host.

#include "LauncherUI/launcher_ui_internal.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace lui {

// Turns each state and input event from the host into animated values and queued actions that the
// painter and the host then read. lui_set_state stores the new state, restarts the bar's span if
// needed and points the animations at their new ends. Pointer, scroll and key calls work on the
// targets left by the last painted frame, so a hit is judged against what is on screen. A click or
// key ends in activate, which opens or closes the settings or puts an action in a ring that
// lui_next_action empties, oldest first. Visible changes set the dirty flag, and times come in as
// `now` in seconds.
const Curve EASE{0.25f, 0.1f, 0.25f, 1.0f};
const Curve SNAP{0.2f, 0.8f, 0.2f, 1.0f};
const Curve EASE_OUT{0.0f, 0.0f, 0.58f, 1.0f};

namespace {

// One coordinate of a cubic Bézier whose end points are fixed at 0 and 1, so only the two inner
// control values are passed.
double bezier(double t, double p1, double p2) {
    const double u = 1 - t;
    return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
}

// The curve's y where its x is f.
double ease(const Curve& c, double f) {
    // Bisection for the t whose x is f, starting from t = f. It relies on x rising with t, which
    // holds while x1 and x2 lie in 0 to 1. For SNAP and f = 0.5, t = 0.5 gives x = 0.275, too low,
    // so t = 0.75 is tried; that gives 0.534, too high, so 0.625 comes next.
    double lo = 0, hi = 1, t = f;
    for (int round = 0; round < 24; ++round) {
        const double x = bezier(t, c.x1, c.x2);
        if (std::fabs(x - f) < 0.00001) break;
        if (f > x)
            lo = t;
        else
            hi = t;
        t = (lo + hi) / 2;
    }
    return bezier(t, c.y1, c.y2);
}

// The callers are noexcept, so an allocation failure must end here; the text is then empty, not
// half old and half new.
void copy_text(std::string& to, std::string_view from) noexcept {
    try {
        to.assign(from);
    } catch (const std::bad_alloc&) {
        to.clear();
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Trimmed, with every inner run of blanks as one space.
void one_line(std::string& to, std::string_view from) noexcept {
    try {
        to.clear();
        bool gap = false;
        for (char c : from) {
            if (is_blank(c)) {
                // A run of blanks is only noted, and its space is written when the next visible
                // character comes. Leading blanks set no gap and trailing ones are never written:
                // "  a \n b " becomes "a b".
                gap = !to.empty();
                continue;
            }
            if (gap) to += ' ';
            gap = false;
            to += c;
        }
    } catch (const std::bad_alloc&) {
        to.clear();
    }
}

void build_log(std::string& to, std::string_view reason, std::span<const std::string_view> output) noexcept {
    try {
        to.assign(reason);
        // Output made up of empty lines alone adds nothing, so the log is then just the reason,
        // without a blank line after it.
        const bool any = std::any_of(output.begin(), output.end(), [](std::string_view l) { return !l.empty(); });
        if (any) {
            if (!reason.empty()) to += "\n\n";
            for (size_t i = 0; i < output.size(); ++i) {
                if (i > 0) to += '\n';
                to += output[i];
            }
        }
        // Tabs and carriage returns become single spaces; newlines stay, because they separate the
        // lines of the log.
        std::replace_if(to.begin(), to.end(), [](char c) { return c == '\t' || c == '\r'; }, ' ');
    } catch (const std::bad_alloc&) {
        to.clear();
    }
}

bool same_changes(const LuiModel& m, std::span<const LuiChange> changes) {
    if (changes.size() != m.change_paths.size()) return false;
    for (size_t i = 0; i < changes.size(); ++i)
        if (changes[i].path != m.change_paths[i] || changes[i].kind != m.change_kinds[i]) return false;
    return true;
}

// The three vectors are parallel: index i means the same change in each, so they always get equal
// sizes, and a failed allocation empties all three.
void take_changes(LuiModel& m, std::span<const LuiChange> changes) noexcept {
    m.change_paths.clear();
    m.change_kinds.clear();
    m.change_folders.clear();
    const size_t kept = std::min<size_t>(changes.size(), kMaxChanges);
    try {
        m.change_paths.reserve(kept);
        m.change_kinds.reserve(kept);
        m.change_folders.resize(kept);
        for (size_t i = 0; i < kept; ++i) {
            m.change_paths.emplace_back(changes[i].path);
            m.change_kinds.emplace_back(changes[i].kind);
        }
    } catch (const std::bad_alloc&) {
        m.change_paths.clear();
        m.change_kinds.clear();
        m.change_folders.clear();
    }
}

void queue(LuiModel& m, int kind, int index = 0) {
    if (m.ring_count == kRingSize) return;  // the older ones stay
    // The write slot wraps round: with the head on the last slot and one action waiting, the new
    // one goes to slot 0.
    m.ring[(m.ring_head + m.ring_count) % kRingSize] = {kind, index};
    ++m.ring_count;
}

// Takes back the first press of the reinstall button, and asks for a repaint only if there was one
// to take back.
void disarm(LuiModel& m) {
    if (!m.confirm_armed) return;
    m.confirm_armed = false;
    m.dirty = true;
}

// What the main button of a failure does. Unless recovery is 1 it just starts again; otherwise
// repair comes first, then the return to a known good version, and reinstalling is left for when
// neither is possible.
int failure_choice(const LuiModel& m) {
    if (m.recovery != 1) return LUI_ACTION_START;
    if (m.can_repair) return LUI_ACTION_REPAIR;
    return m.has_known_good ? LUI_ACTION_RETURN : LUI_ACTION_REINSTALL;
}

// The one place where a control's id becomes an effect, for the mouse and the keyboard alike. It
// doesn't check whether the control is enabled; the callers do that.
void activate(LuiModel& m, int id, double now) {
    switch (id) {
    case ID_START: queue(m, LUI_ACTION_START); break;
    case ID_FAILURE_PRIMARY: queue(m, failure_choice(m)); break;
    case ID_SHUT_DOWN: queue(m, LUI_ACTION_SHUTDOWN); break;
    case ID_UNDO: queue(m, m.has_known_good ? LUI_ACTION_RETURN : LUI_ACTION_REINSTALL); break;
    case ID_DETAILS:
    case ID_GEAR: show_settings(m, true, now); break;
    case ID_CLOSE: queue(m, LUI_ACTION_CLOSE); break;
    case ID_BACK: show_settings(m, false, now); break;
    case ID_OPEN_LOGS: queue(m, LUI_ACTION_OPEN_LOGS); break;
    case ID_RETURN:
        show_settings(m, false, now);
        queue(m, LUI_ACTION_RETURN);
        break;
    case ID_REINSTALL:
        // Reinstalling takes two presses. The first only arms the button, the second queues the
        // action; closing the settings in between disarms it.
        if (m.confirm_armed) {
            show_settings(m, false, now);
            queue(m, LUI_ACTION_REINSTALL);
        } else {
            m.confirm_armed = true;
        }
        break;
    case ID_COPY: queue(m, LUI_ACTION_COPY); break;
    case ID_START_ANYWAY: queue(m, LUI_ACTION_ACCEPT); break;
    case ID_RESTORE: queue(m, m.has_known_good ? LUI_ACTION_RETURN : LUI_ACTION_CLOSE); break;
    default:
        // Change rows have ids counted up from ID_CHANGE_ROW. The check against the present list
        // drops a row that a newer state has removed.
        if (id >= ID_CHANGE_ROW && id - ID_CHANGE_ROW < static_cast<int>(m.change_paths.size()))
            queue(m, LUI_ACTION_REVEAL, id - ID_CHANGE_ROW);
        break;
    }
    m.dirty = true;
}

const Target* target_with(const LuiModel& m, int id) {
    for (int i = 0; i < m.target_count; ++i)
        if (m.targets[i].id == id) return &m.targets[i];
    return nullptr;
}

bool valid_id(int id) { return id >= 0 && id < kHitIds; }

bool settings_shown(const LuiModel& m) { return m.phase != LUI_PHASE_CHANGED && m.settings_open; }

bool scroll_by(LuiModel& m, int region, float dy) {
    const float old = m.scroll[region];
    // The inner max keeps the upper bound from falling below 0, since std::clamp needs its bounds
    // in order. The result says whether the position changed, which lets lui_scroll pass the
    // movement on.
    const float moved = std::clamp(old + dy, 0.0f, std::max(0.0f, m.scroll_max[region]));
    if (moved == old) return false;
    m.scroll[region] = moved;
    return true;
}

void pointer_at(LuiModel& m, float x, float y, double now) {
    m.pointer_x = x;
    m.pointer_y = y;
    m.pointer_inside = true;
    update_hover(m, now);
}

// Moves the focus through the usable targets in the order they were painted, wrapping at both
// ends. If the focused id isn't among them, it begins at the first, or at the last when going
// backwards.
void tab(LuiModel& m, bool backwards) {
    std::array<int, kMaxTargets> candidates;
    int n = 0;
    for (int i = 0; i < m.target_count; ++i)
        if (m.targets[i].enabled && m.targets[i].focusable) candidates[n++] = i;
    if (n == 0) return;
    int position = -1;
    for (int k = 0; k < n; ++k)
        if (m.targets[candidates[k]].id == m.focused) position = k;
    int next;
    if (position < 0)
        next = backwards ? n - 1 : 0;
    else
        next = backwards ? (position + n - 1) % n : (position + 1) % n;
    const Target& t = m.targets[candidates[next]];
    m.focused = t.id;
    // add_target clamps targets to their region, so one that touches an edge may be partly or
    // wholly scrolled out. The region then moves by about 44 to bring it in; the next frame places
    // the targets anew.
    if (t.region >= 0 && t.region < kRegions) {
        const Rect& r = m.regions[t.region];
        float& pos = m.scroll[t.region];
        if (t.y <= r.y + 0.5f)
            pos += (t.y - r.y) - 44;
        else if (t.y + t.h >= r.y + r.h - 0.5f)
            pos += 44;
        pos = std::clamp(pos, 0.0f, std::max(0.0f, m.scroll_max[t.region]));
    }
    // The ring shows only after keyboard movement; lui_pointer_down hides it again.
    m.ring_visible = true;
    m.dirty = true;
}

}  // namespace

float anim_value(const Anim& a, double now) {
    // A zero duration returns here, before the division and before the curve is read, so a value
    // set by anim_set needs no curve.
    if (a.duration <= 0 || now >= a.start + a.duration) return a.to;
    if (now <= a.start) return a.from;
    const double f = std::clamp((now - a.start) / a.duration, 0.0, 1.0);
    return a.from + (a.to - a.from) * static_cast<float>(ease(*a.curve, f));
}

// Starts from the value shown now, so turning round midway doesn't jump: a fade that has reached
// 0.6 on its way to 1 goes from 0.6 back to 0. An unchanged goal leaves a running animation alone,
// which lets retarget be called with every state. The curve is kept by address and must outlive
// the animation.
void anim_retarget(Anim& a, float to, double now, float duration, const Curve& curve) {
    if (to == a.to) return;  // NaN on either side counts as a change
    a.from = anim_value(a, now);
    a.to = to;
    a.start = now;
    a.duration = duration;
    a.curve = &curve;
}

void anim_set(Anim& a, float value) {
    a.from = a.to = value;
    a.duration = 0;
}

bool anim_running(const Anim& a, double now) { return a.from != a.to && a.duration > 0 && now < a.start + a.duration; }

// Derives every view and layer goal from phase and settings_open, so it has to run after either
// changes. Hidden views rest at offset 1 and hidden layers at offset 4, the same values lui_new
// starts with.
void retarget(LuiModel& m, double now) {
    const bool changed = m.phase == LUI_PHASE_CHANGED;
    const bool shown[kViews] = {!changed && !m.settings_open, !changed && m.settings_open, changed};
    for (int v = 0; v < kViews; ++v) {
        anim_retarget(m.view_fade[v], shown[v] ? 1 : 0, now, 0.2f, EASE);
        anim_retarget(m.view_offset[v], shown[v] ? 0 : 1, now, 0.24f, SNAP);
    }
    for (int l = 0; l < kLayers; ++l) {
        const bool current = l == m.phase;
        anim_retarget(m.layer_fade[l], current ? 1 : 0, now, 0.22f, EASE);
        anim_retarget(m.layer_offset[l], current ? 0 : 4, now, 0.26f, SNAP);
    }
    anim_retarget(m.failure_fade, m.phase == LUI_PHASE_FAILED ? 1 : 0, now, 0.22f, EASE);
    m.dirty = true;
}

void bar_tick(LuiModel& m, double now) {
    if (m.phase != LUI_PHASE_STARTING) return;
    const double e = std::max(0.0, now - m.span_time);
    // The bar creeps towards the end of the span without reaching it, covering half the way in 30
    // seconds. For a span from 0.2 to 0.6 it stands at 0.4 after 30 seconds and at 0.5 after 90.
    const double candidate = m.span_start + (m.span_end - m.span_start) * e / (30 + e);
    // Taking the larger of the old and new values means the bar never moves back during a start,
    // even if a later span begins lower.
    m.shown = std::min(1.0, std::max({candidate, m.span_start, m.shown}));
    anim_retarget(m.bar, static_cast<float>(m.shown), now, 0.4f, EASE_OUT);
    // A full 100 per cent only when the caller said the span ends at completion.
    m.percent = static_cast<int>(std::min(std::floor(m.shown * 100), m.span_end >= 1 ? 100.0 : 99.0));
}

void show_settings(LuiModel& m, bool open, double now) {
    if (open && m.phase != LUI_PHASE_CHANGED) {
        m.settings_open = true;
    } else {
        m.settings_open = false;
        // Any way out of the settings takes the reinstall confirmation with it, so a later visit
        // starts again with the first press.
        disarm(m);
    }
    // The focused control belongs to the view being left, so no focus is carried over.
    m.focused = -1;
    retarget(m, now);
}

int hit(const LuiModel& m, float x, float y) {
    // Searched from the end because targets painted later lie in front. Right and bottom edges are
    // excluded, so two touching targets never both claim a point and an empty one is never hit.
    for (int i = m.target_count - 1; i >= 0; --i) {
        const Target& t = m.targets[i];
        if (x >= t.x && x < t.x + t.w && y >= t.y && y < t.y + t.h) return i;
    }
    return -1;
}

void update_hover(LuiModel& m, double now) {
    const int i = m.pointer_inside ? hit(m, m.pointer_x, m.pointer_y) : -1;
    // A disabled target in front gives no hover, and it also hides what lies beneath it.
    const int id = i >= 0 && m.targets[i].enabled && m.targets[i].focusable ? m.targets[i].id : -1;
    if (id == m.hovered) return;
    if (valid_id(m.hovered)) anim_retarget(m.hover[m.hovered], 0, now, 0.14f, EASE);
    if (valid_id(id)) anim_retarget(m.hover[id], 1, now, 0.14f, EASE);
    m.hovered = id;
    m.dirty = true;
}

}  // namespace lui

using namespace lui;

LuiModel* lui_new(int platform) noexcept {
    LuiModel* m = new (std::nothrow) LuiModel();
    if (!m) return nullptr;
    m->platform = platform;
    m->palette = palette_for(false);
    // The first frame is set up at rest, with the main view and the idle layer fully shown, so
    // nothing fades in on opening.
    anim_set(m->view_fade[VIEW_MAIN], 1);
    for (int v = VIEW_SETTINGS; v < kViews; ++v) anim_set(m->view_offset[v], 1);
    anim_set(m->layer_fade[LUI_PHASE_IDLE], 1);
    for (int l = 1; l < kLayers; ++l) anim_set(m->layer_offset[l], 4);
    m->mark[0] = shape_parse(LUI_MARK_BODY);
    m->mark[1] = shape_parse(LUI_MARK_EYE_LEFT);
    m->mark[2] = shape_parse(LUI_MARK_EYE_RIGHT);
    try {
        // Only a head start for the buffer, so a failure here is ignored and the model is still
        // usable.
        m->text_scratch.reserve(256);
    } catch (const std::bad_alloc&) {
    }
    return m;
}

void lui_free(LuiModel* model) noexcept { delete model; }

void lui_set_dark(LuiModel* m, int dark) noexcept {
    // Reduced to 0 or 1 first, so that 1 followed by 2 doesn't count as a change.
    const int d = dark != 0;
    if (d == m->dark) return;
    m->dark = d;
    m->palette = palette_for(d);
    m->dirty = true;
}

LuiColor lui_background(const LuiModel* m) noexcept { return m->palette[INK_BACKGROUND]; }

int lui_dirty(const LuiModel* m) noexcept { return m->dirty; }

// The view points into the model's own string, so it holds only until the next lui_set_state or
// lui_free.
std::string_view lui_log_text(const LuiModel* m) noexcept { return m->log_text; }

// Hands out the oldest action and returns 1, or returns 0 and leaves `out` untouched when none
// waits. The host calls it until it gets 0.
int lui_next_action(LuiModel* m, LuiAction* out) noexcept {
    if (m->ring_count == 0) return 0;
    *out = m->ring[m->ring_head];
    m->ring_head = (m->ring_head + 1) % kRingSize;
    --m->ring_count;
    return 1;
}

void lui_show_settings(LuiModel* m, int open, double now) noexcept { show_settings(*m, open != 0, now); }

void lui_set_state(LuiModel* m, const LuiState* s, double now) noexcept {
    m->phase = s->phase;
    copy_text(m->status, s->status);
    copy_text(m->reason, s->reason);
    copy_text(m->title, s->title);
    copy_text(m->version, s->version);
    one_line(m->reason_line, s->reason);
    m->recovery = s->recovery;
    m->can_repair = s->can_repair;
    m->has_known_good = s->has_known_good;
    build_log(m->log_text, s->reason, s->output);

    // An unchanged list keeps its scroll position.
    if (!same_changes(*m, s->changes)) {
        take_changes(*m, s->changes);
        m->scroll[REGION_CHANGES] = 0;
    }
    // Entries beyond kMaxChanges aren't stored but still counted: 5 too many, with more_changes at
    // 2, gives 7.
    const int cut = s->changes.size() > kMaxChanges ? static_cast<int>(s->changes.size() - kMaxChanges) : 0;
    m->more_changes = s->more_changes + cut;

    const int phase = s->phase;
    if (phase >= LUI_PHASE_STARTING && phase <= LUI_PHASE_STOPPING) disarm(*m);

    bool entering = false;
    if (phase == LUI_PHASE_STARTING) {
        // The first state of a new start must restart the clock even if its span equals that of
        // the last run, or the old elapsed time would push the bar ahead.
        entering = m->bar_phase != LUI_PHASE_STARTING;
        m->bar_phase = LUI_PHASE_STARTING;
    } else {
        if (phase == LUI_PHASE_CHANGED && m->settings_open) show_settings(*m, false, now);
        m->bar_phase = phase;
        // Outside a start the reached position is forgotten, because bar_tick would otherwise hold
        // the next start at least that high.
        m->shown = 0;
    }

    // NaN has to be caught before the clamp, which would let it through; it counts as 0. A missing
    // or smaller end becomes the start, so 0.7 with an end of 0.5 gives a bar that stands at 0.7.
    const double start = std::isnan(s->progress) ? 0 : std::clamp(s->progress, 0.0, 1.0);
    const double end = std::max(std::isnan(s->progress_to) ? start : std::min(s->progress_to, 1.0), start);
    // An identical span keeps its time, so the bar keeps creeping.
    if (entering || start != m->span_start || end != m->span_end) {
        m->span_start = start;
        m->span_end = end;
        m->span_time = now;
    }

    bar_tick(*m, now);
    // The tick was just done here, so paint_frame waits a quarter of a second before the next.
    m->next_tick = now + 0.25;
    ++m->counter;
    retarget(*m, now);
}

void lui_pointer_move(LuiModel* m, float x, float y, double now) noexcept { pointer_at(*m, x, y, now); }

void lui_pointer_leave(LuiModel* m, double now) noexcept {
    m->pointer_inside = false;
    update_hover(*m, now);
}

void lui_pointer_down(LuiModel* m, float x, float y, double now) noexcept {
    pointer_at(*m, x, y, now);
    if (m->ring_visible) {
        m->ring_visible = false;
        m->dirty = true;
    }
    const int i = hit(*m, x, y);
    if (i < 0) {
        m->focused = -1;
        // A press on empty space drags the window. Where the system handles dragging itself, no
        // action is queued.
        if (m->platform != LUI_PLATFORM_SYSTEM_DRAG) queue(*m, LUI_ACTION_DRAG);
        return;
    }
    const Target& t = m->targets[i];
    // The id also serves as an index into press and hover, so it must pass valid_id before it is
    // stored as pressed.
    if (!t.enabled || !t.focusable || !valid_id(t.id)) {
        m->focused = -1;
        return;
    }
    m->pressed = m->focused = t.id;
    anim_retarget(m->press[t.id], 1, now, 0.12f, EASE);
    m->dirty = true;
}

void lui_pointer_up(LuiModel* m, float x, float y, double now) noexcept {
    const int id = m->pressed;
    if (id < 0) return;
    m->pressed = -1;
    anim_retarget(m->press[id], 0, now, 0.12f, EASE);
    m->dirty = true;
    const int i = hit(*m, x, y);
    // A click counts only if the button is released over the same target and that is still
    // enabled; dragging off before release cancels it.
    if (i >= 0 && m->targets[i].id == id && m->targets[i].enabled) activate(*m, id, now);
}

void lui_scroll(LuiModel* m, float x, float y, float dy, double now) noexcept {
    if (!std::isfinite(dy)) return;
    bool moved = false;
    if (m->phase == LUI_PHASE_CHANGED) {
        if (m->regions[REGION_CHANGES].holds(x, y)) moved = scroll_by(*m, REGION_CHANGES, dy);
    } else if (m->settings_open) {
        const bool in_page = m->regions[REGION_SETTINGS].holds(x, y);
        // The log box inside the page scrolls first.
        if (m->scroll_max[REGION_LOG] > 0 && in_page && m->regions[REGION_LOG].holds(x, y))
            moved = scroll_by(*m, REGION_LOG, dy);
        // Once the log box is at its end and can't move, the same scroll goes on to the page
        // around it.
        if (!moved && in_page) moved = scroll_by(*m, REGION_SETTINGS, dy);
    }
    if (!moved) return;
    m->dirty = true;
    update_hover(*m, now);
}

void lui_key(LuiModel* m, int key, int shift, double now) noexcept {
    switch (key) {
    case LUI_KEY_RETURN:
    case LUI_KEY_SPACE:
        if (m->focused >= 0) {
            // A focused id without a target in the last frame falls through to the default action
            // of Return below.
            if (const Target* t = target_with(*m, m->focused)) {
                // A focused control that a newer state disabled takes the key and does nothing.
                if (t->enabled) activate(*m, t->id, now);
                return;
            }
        }
        // Space works on a focused control alone. Return also triggers the main action of the
        // phase, but not while the settings cover it.
        if (key == LUI_KEY_SPACE || settings_shown(*m)) return;
        if (m->phase == LUI_PHASE_IDLE)
            queue(*m, LUI_ACTION_START);
        else if (m->phase == LUI_PHASE_FAILED)
            activate(*m, ID_FAILURE_PRIMARY, now);
        else if (m->phase == LUI_PHASE_CHANGED)
            queue(*m, LUI_ACTION_ACCEPT);
        return;
    case LUI_KEY_ESCAPE:
        if (settings_shown(*m)) show_settings(*m, false, now);
        return;
    case LUI_KEY_TAB: tab(*m, shift != 0); return;
    case LUI_KEY_COPY:
        // Copying by key needs the log on screen and some text in it.
        if (settings_shown(*m) && !m->log_text.empty()) queue(*m, LUI_ACTION_COPY);
        return;
    default: return;
    }
}

std::string_view lui_action_name(int kind) noexcept {
    // Indexed by the action's number, so the order must follow the LUI_ACTION constants; a number
    // outside them gives "none".
    static constexpr std::string_view names[] = {"none",  "start",    "repair", "return", "reinstall", "accept",
                                                  "shutdown", "openLogs", "close",  "reveal", "drag",      "copy"};
    if (kind < LUI_ACTION_START || kind > LUI_ACTION_COPY) return names[0];
    return names[kind];
}

double lui_snap(double fraction) noexcept {
    // Written as a negation so that NaN gives 0 too.
    if (!(fraction > 0)) return 0;
    if (fraction >= 1) return 1;
    return lui::ease(lui::SNAP, fraction);
}
