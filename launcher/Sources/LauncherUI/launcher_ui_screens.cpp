// The window's screens: the main view with its five phase layers, the list of
// files changed outside, and the settings page.

#include "LauncherUI/launcher_ui_internal.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace lui {

namespace {

// Turns the model in f.m into one frame of the window. paint_views paints each view whose fade is
// above this threshold, so two can overlap while one gives way to the other, and it marks exactly
// one view as active, the one whose controls are registered for input. Each painter lays its view
// out from measured text; where it scrolls, it writes the region and limit back into the model and
// clamps the position before drawing with it. Results that take much measuring, such as wrapped
// lines, shortened folders and the broken log, stay in the model between frames.
constexpr float kVisible = 0.002f;
// Four lines of 19 end at 209 + 76 = 285. A fifth would end at 304, just 4 above the layers, which
// also move with their offset animation.
constexpr int kReasonLines = 4;  // from 209 down, clear of the phase layers at 308

// A range test, so it depends on the numeric order of the phase constants. paint_settings uses it
// to disable Return and Reinstall.
bool in_phases_one_to_three(int phase) { return phase >= LUI_PHASE_STARTING && phase <= LUI_PHASE_STOPPING; }

// The main view.

std::string_view failure_primary_label(const LuiModel& m) {
    if (m.recovery != 1) return "Try again";
    if (m.can_repair) return "Repair";
    return m.has_known_good ? "Undo last change" : "Reinstall";
}

// Pairs with failure_primary_label so that undo is not offered twice. With recovery 1 and a
// repair, "Repair" is the button and undo the link; with recovery 1 and no repair, undo or
// reinstall is already the button, so the link is dropped. Recovery 2 gives "Try again" plus the
// link, any other value "Try again" alone.
bool undo_link_shown(const LuiModel& m) { return m.recovery == 2 || (m.recovery == 1 && m.can_repair); }

// Draws one phase's controls with their top at y0. Several layers can be painted in one frame
// while they fade, so `add` is true just for the layer of the current phase in the active view.
void paint_layer(Frame& f, int layer, float y0, float dx, float a, bool add) {
    LuiModel& m = f.m;
    const LuiColor secondary = m.palette[INK_SECONDARY];
    switch (layer) {
    case LUI_PHASE_IDLE:
        pill(f, ID_START, PILL_PRIMARY, "Start", true, 80 + dx, y0 + 34, 220, 40, 13.5f, a, add, -1);
        break;
    case LUI_PHASE_STARTING: {
        char percent[16];
        std::snprintf(percent, sizeof percent, "%d%%", m.percent);
        const std::string_view status = m.status.empty() ? std::string_view("Starting Kestro\u2026") : m.status;
        status_line(f, status, std::string_view(percent), LUI_FONT_TEXT_500, y0, secondary, a);
        f.fill_rect(80 + dx, y0 + 52, 220, 4, 2, f.ink(INK_QUIET_HOVER, a));
        const float v = std::clamp(anim_value(m.bar, f.now), 0.0f, 1.0f);
        // The radius is at most half the bar's width, 220 * v / 2 = 110 * v. At v = 0.01 the bar
        // is 2.2 wide and gets radius 1.1; from about v = 0.018 on it gets the full 2.
        if (v > 0) f.fill_rect(80 + dx, y0 + 52, 220 * v, 4, std::min(2.0f, 110 * v), f.ink(INK_TEXT, a));
        break;
    }
    case LUI_PHASE_RUNNING:
        status_line(f, "Kestro is running", std::nullopt, LUI_FONT_TEXT_500, y0, secondary, a);
        pill(f, ID_SHUT_DOWN, PILL_SECONDARY, "Shut down", true, 80 + dx, y0 + 34, 220, 40, 13.5f, a, add, -1);
        break;
    case LUI_PHASE_STOPPING:
        status_line(f, "Shutting down\u2026", std::nullopt, LUI_FONT_TEXT_500, y0, secondary, a);
        break;
    case LUI_PHASE_FAILED: {
        const std::string_view title = m.title.empty() ? std::string_view("Kestro couldn\u2019t start") : m.title;
        status_line(f, title, std::nullopt, LUI_FONT_TEXT_600, y0, m.palette[INK_TEXT], a);
        pill(f, ID_FAILURE_PRIMARY, PILL_PRIMARY, failure_primary_label(m), true, 80 + dx, y0 + 34, 220, 40, 13.5f,
             a, add, -1);
        // The link row: the undo link (when offered) and "Details", centred together.
        const LuiTextStyle ls = style(LUI_FONT_TEXT_500, 12);
        const bool undo = undo_link_shown(m);
        const std::string_view undo_label = m.has_known_good ? "Undo last change" : "Reinstall";
        // The 16 is the gap to "Details", counted only when the undo link is there, so "Details"
        // alone is centred by itself. The x values passed to link are label middles: with an undo
        // label 100 wide and "Details" 40 wide, the row is 156 wide and the middles lie at start +
        // 50 and start + 136.
        const float undo_w = undo ? f.measure(ls, undo_label) + 16 : 0;
        const float details_w = f.measure(ls, "Details");
        const float start = (LUI_CANVAS_WIDTH - (undo_w + details_w)) / 2 + dx;
        if (undo) link(f, ID_UNDO, undo_label, add, start + (undo_w - 16) / 2, y0 + 88, 18, a);
        link(f, ID_DETAILS, "Details", add, start + undo_w + details_w / 2, y0 + 88, 18, a);
        break;
    }
    default: break;
    }
}

void paint_main(Frame& f, bool active) {
    LuiModel& m = f.m;
    const float A = anim_value(m.view_fade[VIEW_MAIN], f.now);
    // Main shifts left by up to 12 per unit of offset while the settings view shifts right, so the
    // two move to opposite sides.
    const float dx = -12 * anim_value(m.view_offset[VIEW_MAIN], f.now);

    draw_mark(f, 156 + dx, 79, A);
    const LuiTextStyle title = {LUI_FONT_DISPLAY, 34, -1.02f, 0};
    text_in(f, title, "Kestro", (LUI_CANVAS_WIDTH - f.measure(title, "Kestro")) / 2 + dx, 159, 34, f.ink(INK_TEXT, A));

    const float failure = anim_value(m.failure_fade, f.now) * A;
    if (failure > kVisible && !m.reason_line.empty()) {
        const LuiTextStyle rs = style(LUI_FONT_TEXT_400, 12.5f);
        // wrap_clamped does not break words, so any word wider than 290 has to be shortened first
        // or it would run past the line. The wrap cache also keeps a raw pointer into reason_fit,
        // so the string may be rewritten only when the counter changes, which makes the cache wrap
        // again.
        if (m.reason_fit_counter != m.counter) {
            shorten_wide_words(f, rs, m.reason_line, 290, m.reason_fit);
            m.reason_fit_counter = m.counter;
        }
        // A cache slot is matched by text address, length, counter and width, not by style or line
        // limit. Each entry of m.wraps therefore has to stay with one style and one limit.
        wrap_clamped(f, m.wraps[0], rs, m.reason_fit, kReasonLines, 290);
        draw_wrap(f, m.wraps[0], rs, true, 45 + dx, 209, 19, f.ink(INK_SECONDARY, failure));
    }

    for (int layer = 0; layer < kLayers; ++layer) {
        const float a = anim_value(m.layer_fade[layer], f.now) * A;
        if (a <= kVisible) continue;
        const float y0 = 308 + anim_value(m.layer_offset[layer], f.now);
        // The layer index doubles as the phase value. Layers of earlier phases may still be fading
        // out here, but they get no targets.
        paint_layer(f, layer, y0, dx, a, active && layer == m.phase);
    }

    icon_button(f, ID_GEAR, ICON_SETTINGS, active, 338 + dx, 418, 1.7f, A);
}

// The changed view.

constexpr LuiTextStyle kHeading = {LUI_FONT_TEXT_650, 15.5f, -0.186f, 0};
constexpr LuiTextStyle kBody = style(LUI_FONT_TEXT_400, 12.5f);
constexpr LuiTextStyle kFileName = style(LUI_FONT_TEXT_600, 12.5f);
constexpr LuiTextStyle kFolder = style(LUI_FONT_TEXT_400, 11);
constexpr LuiTextStyle kRowLabel = style(LUI_FONT_TEXT_500, 11);
constexpr LuiTextStyle kLink = style(LUI_FONT_TEXT_500, 12);
constexpr LuiTextStyle kMore = style(LUI_FONT_TEXT_400, 11.5f);

constexpr const char* kHeadingText = "Some of Kestro\u2019s files were changed outside Kestro";
constexpr const char* kBodyText =
    "This happens when you or another app edits Kestro\u2019s files. If you expected it, start Kestro as usual.";

// Where a row's path splits into folder and file name: the last '/', unless
// that is the path's first character (then there is no folder).
struct PathParts {
    std::string_view folder;  // empty: none
    std::string_view name;
};

// Both parts are views into `path`, so the caller's string must outlive them.
PathParts split_path(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    // "a/b/c.txt" gives "a/b" and "c.txt"; "/c.txt" gives no folder and "c.txt".
    return {slash > 0 ? path.substr(0, slash) : std::string_view(), path.substr(slash + 1)};
}

std::string_view row_label(const LuiModel& m, size_t i) {
    const std::string& kind = m.change_kinds[i];
    if (kind == "removed") return "Removed";
    // Any kind other than "removed" and "added" gets the plain label.
    const bool added = kind == "added";
    switch (m.platform) {
    case LUI_PLATFORM_TITLE_BAR: return added ? "New \u00b7 Show in Finder" : "Show in Finder";
    case LUI_PLATFORM_SYSTEM_DRAG: return added ? "New \u00b7 Show in Explorer" : "Show in Explorer";
    default: return added ? "New \u00b7 Show in folder" : "Show in folder";
    }
}

// The folder as shown: whole when it fits, else "…" and the longest tail that fits with it.
std::string_view folder_text(Frame& f, size_t row, std::string_view folder, float max_w) {
    // The kept text is not checked against the folder or max_w, so the slot must be emptied
    // whenever the row's path or label changes. change_folders needs an entry for each row, and
    // the returned view points into that entry.
    std::optional<std::string>& kept = f.m.change_folders[row];
    if (kept) return *kept;
    try {
        if (f.measure(kFolder, folder) <= max_w) {
            kept.emplace(folder);
        } else {
            std::string candidate;
            auto tail = [&](int from) -> const std::string& {
                candidate.assign("\u2026");
                candidate += folder.substr(from);
                return candidate;
            };
            // Binary search over character starts: the tail from `fits` fits, the one from `wide` doesn't.
            int wide = 0, fits = static_cast<int>(folder.size());
            // For "abcdef" where three characters fit beside "…": 3 fits, 1 and 2 are too wide,
            // then the next step from 2 reaches 3 and the loop ends with "…def". The start value
            // of `fits`, the bare "…", is taken to fit without being measured.
            for (;;) {
                int mid = char_start(folder, wide + (fits - wide) / 2);
                // Stepping back to a character start can land on `wide` again. Moving to the next
                // character instead guarantees progress, and reaching `fits` means the two ends
                // are neighbours.
                if (mid <= wide) mid = char_end(folder, wide);
                if (mid >= fits) break;
                if (f.measure(kFolder, tail(mid)) <= max_w)
                    fits = mid;
                else
                    wide = mid;
            }
            // Built again because `candidate` holds the last tail tried, which may be one that was
            // too wide.
            kept.emplace(tail(fits));
        }
    } catch (const std::bad_alloc&) {
        return folder;  // shown whole this time; tried again on the next frame
    }
    return *kept;
}

void paint_changed(Frame& f, bool active) {
    LuiModel& m = f.m;
    const float C = anim_value(m.view_fade[VIEW_CHANGED], f.now);
    const float dy = 6 * anim_value(m.view_offset[VIEW_CHANGED], f.now);
    const float link_h = line_height(f, kLink);
    const float top = (m.platform == LUI_PLATFORM_TITLE_BAR ? 40 : 30) + dy;
    // Worked out from the foot of the window upwards, so the list gets whatever height is left.
    // With link_h 14 and dy 0, bottom is 356, the button spans 372 to 412 and the link 424 to 438.
    const float bottom = dy + 438 - (68 + link_h);

    draw_icon(f, ICON_CHANGED_FILE, 26, top, 30, 1.6f, f.ink(INK_TEXT, C));
    const float heading_top = top + 44;
    wrap_clamped(f, m.wraps[1], kHeading, kHeadingText, 8, 328);
    draw_wrap(f, m.wraps[1], kHeading, false, 26, heading_top, 21, f.ink(INK_TEXT, C));
    const float body_top = heading_top + m.wraps[1].count * 21 + 7;
    wrap_clamped(f, m.wraps[2], kBody, kBodyText, 8, 328);
    draw_wrap(f, m.wraps[2], kBody, false, 26, body_top, 18.5f, f.ink(INK_SECONDARY, C));

    // The list and its region.
    const float T = body_top + m.wraps[2].count * 18.5f + 16;
    const float H = std::max(0.0f, bottom - T);
    m.regions[REGION_CHANGES] = {18, T, 344, H};
    const float name_h = line_height(f, kFileName);
    const float folder_h = line_height(f, kFolder);
    const float more_h = line_height(f, kMore);
    const size_t rows = m.change_paths.size();
    // Used for the content height and again for drawing, so both passes agree on where rows lie.
    // With a folder, name_h 18 and folder_h 15 give 43; smaller sums are raised to 40.
    auto row_height = [&](size_t i) {
        return split_path(m.change_paths[i]).folder.empty() ? 40.0f : std::max(40.0f, 10 + name_h + folder_h);
    };
    float content = 0;
    // The 1 is the gap that the drawing loop adds before every row but the first. If the two
    // differ, the scroll limit no longer matches the drawn rows.
    for (size_t i = 0; i < rows; ++i) content += row_height(i) + (i > 0 ? 1 : 0);
    if (m.more_changes > 0) content += more_h + 8;
    m.scroll_max[REGION_CHANGES] = std::max(0.0f, content - H);
    float& scroll = m.scroll[REGION_CHANGES];
    // The position outlives the layout it was set for. If content 300 in a height of 200 allows
    // 100, a kept 140 is pulled back to 100.
    scroll = std::clamp(scroll, 0.0f, m.scroll_max[REGION_CHANGES]);

    f.push_clip(18, T, 344, H);
    float y = T - scroll;
    for (size_t i = 0; i < rows; ++i) {
        if (i > 0) y += 1;
        const float rh = row_height(i);
        // Row ids run on from ID_CHANGE_ROW, so as many ids after it as there are rows must stay
        // free.
        const int id = ID_CHANGE_ROW + static_cast<int>(i);
        const bool removed = m.change_kinds[i] == "removed";
        if (y + rh > T && y < T + H) {
            const float hover = removed ? 0 : f.hover_of(id);
            const bool focused = f.ring_on(id);
            if (!removed) f.fill_rect(18, y, 344, rh, 9, f.ink(INK_QUIET, C * hover));
            const std::string_view label = row_label(m, i);
            const float label_w = f.measure(kRowLabel, label);
            // Names start at 52 and labels end at 354, which leaves 302, less a gap of 10. With a
            // label 80 wide, the name stops by 264 and the label starts at 274. The room is
            // reserved even while the label is hidden, so the name does not change on hover.
            const float max_w = 292 - label_w;
            draw_icon(f, ICON_FILE, 26, y + (rh - 16) / 2, 16, 1.6f, f.ink(INK_TERTIARY, C));
            const PathParts parts = split_path(m.change_paths[i]);
            const bool has_folder = !parts.folder.empty();
            const float block = has_folder ? name_h + folder_h : name_h;
            const float box = y + (rh - block) / 2;
            float ascent, descent;
            font_metrics(f, kFileName, ascent, descent);
            text_end_ellipsis(f, kFileName, parts.name, 52, box + ascent, f.ink(INK_TEXT, C), max_w);
            if (has_folder)
                text_in(f, kFolder, folder_text(f, i, parts.folder, max_w), 52, box + name_h, folder_h,
                        f.ink(INK_TERTIARY, C));
            const float label_a = removed ? C : C * std::max(hover, focused ? 1.0f : 0.0f);
            if (removed || hover > 0 || focused)
                text_in(f, kRowLabel, label, 354 - label_w, y, rh, f.ink(INK_TERTIARY, label_a));
            if (focused) f.stroke_rect(15, y - 3, 350, rh + 6, 12, 2, f.ink(INK_TEXT, 0.35f * C));
        }
        // Every row keeps a target, so Tab reaches rows scrolled out of sight.
        if (active) add_target(m, id, true, !removed, REGION_CHANGES, 18, y, 344, rh, 9);
        y += rh;
    }
    if (m.more_changes > 0) {
        char more[48];
        std::snprintf(more, sizeof more, "and %d more", m.more_changes);
        text_in(f, kMore, more, 26, y + 6, more_h, f.ink(INK_TERTIARY, C));
    }
    f.pop_clip();
    scrollbar(f, REGION_CHANGES, content, C);

    pill(f, ID_START_ANYWAY, PILL_PRIMARY, "Start Kestro anyway", true, 80, bottom + 16, 220, 40, 13.5f, C, active,
         -1);
    // ID_RESTORE stands for both labels, so the id alone does not tell which action was offered;
    // has_known_good does.
    link(f, ID_RESTORE, m.has_known_good ? "Restore last working version" : "Quit", active, 190, bottom + 68, link_h,
         C);
}

// The settings view.

constexpr LuiTextStyle kLogText = style(LUI_FONT_MONO, 11);
constexpr float kLogLine = 16.5f;

// The log text broken into lines of the box, words broken too; kept until the next state.
void wrap_log(Frame& f) {
    LuiModel& m = f.m;
    if (m.log_lines_counter == m.counter) return;
    // Set before the work, so a failed allocation leaves the log empty until the next state
    // instead of repeating the whole wrap on each frame.
    m.log_lines_counter = m.counter;
    m.scroll[REGION_LOG] = 0;
    m.log_lines.clear();
    const std::string_view text = m.log_text;
    const int len = static_cast<int>(text.size());
    try {
        std::array<Line, 64> chunk;
        for (int pos = 0;;) {
            int consumed = 0;
            // The width is the box's 340 less 12 on each side. wrap_lines fills at most one chunk,
            // so a long log takes several passes, each starting where the last one stopped.
            const int n = wrap_lines(f, kLogText, text.substr(pos), true, 316, static_cast<int>(chunk.size()),
                                     chunk.data(), consumed);
            // Line starts are relative to the substring, so `pos` turns them into offsets in the
            // whole log: start 10 in a chunk beginning at 4000 becomes 4010.
            for (int i = 0; i < n; ++i) m.log_lines.push_back({pos + chunk[i].start, chunk[i].length});
            pos += consumed;
            // A chunk that is not full means the text ran out, and wrap_lines has then already
            // added the empty line after a final line feed.
            if (n < static_cast<int>(chunk.size())) break;
            // Here the last chunk came out exactly full. With 64 lines that each end in a line
            // feed, wrap_lines stops before the empty 65th, so it is added here. With 63 such
            // lines, the empty one is already the 64th and starts at `len`, so the check on
            // `start` prevents a second.
            if (pos >= len) {
                // A line feed at the very end still opens one more, empty line.
                if (len > 0 && text.back() == '\n' && m.log_lines.back().start != len) m.log_lines.push_back({len, 0});
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        // Drops a partly built list. paint_settings then still shows the heading and "Copy", with
        // an empty box 20 high.
        m.log_lines.clear();
    }
}

void paint_settings(Frame& f, bool active) {
    LuiModel& m = f.m;
    const float S = anim_value(m.view_fade[VIEW_SETTINGS], f.now);
    const float dx = 12 * anim_value(m.view_offset[VIEW_SETTINGS], f.now);
    const bool title_bar = m.platform == LUI_PLATFORM_TITLE_BAR;
    const float hy = title_bar ? 38 : 18;
    const float PT = title_bar ? 78 : 58;
    const float PH = 440 - PT;
    const float x0 = 20 + dx;

    icon_button(f, ID_BACK, ICON_BACK, active, 14 + dx, hy, 1.8f, S);
    text_in(f, style(LUI_FONT_TEXT_600, 14), "Settings", 50 + dx, hy, 30, f.ink(INK_TEXT, S));

    // Lay the page out first, so its scroll position is clamped before it is drawn.
    const LuiTextStyle heading = style(LUI_FONT_TEXT_600, 13);
    const LuiTextStyle copy = style(LUI_FONT_TEXT_500, 12);
    const bool has_log = !m.log_text.empty();
    const bool busy = in_phases_one_to_three(m.phase);
    // One table feeds both the measuring pass and the drawing pass, so the page height matches
    // what is painted.
    struct Row {
        std::string_view label, hint;
        int id;
        std::string_view button;
        int pill_style;
        bool enabled;
    };
    const Row rows[] = {
        {"Logs", "What Kestro and the launcher wrote.", ID_OPEN_LOGS, "Open", PILL_SECONDARY, true},
        {"Last working version",
         busy               ? "Shut Kestro down first."
         : m.has_known_good ? "Go back to the last version that started cleanly."
                            : "No working version recorded yet.",
         ID_RETURN, "Return", PILL_SECONDARY, !busy && m.has_known_good},
        {"Reinstall", busy ? "Shut Kestro down first." : "Download Kestro again. Your data stays.", ID_REINSTALL,
         m.confirm_armed ? "Confirm" : "Reinstall", m.confirm_armed ? PILL_WARNING : PILL_SECONDARY, !busy},
    };
    // The row is 340 wide and 16 stays free before the button: a button 70 wide starts at 270 and
    // the hint gets 254. Arming the confirmation changes the button's label, so the hint's width
    // can change too.
    const auto hint_width = [&](const Row& r) { return 324 - small_pill_width(f, r.button); };
    float rows_h = settings_row_height(f, std::nullopt, 0);
    for (const Row& r : rows) rows_h += settings_row_height(f, r.hint, hint_width(r));
    const float heading_h = line_height(f, heading);
    float log_content = 0, box_h = 0, content = rows_h;
    if (has_log) {
        wrap_log(f);
        // The 20 is a margin of 10 above and below the lines. Seven lines need 135.5 and fit
        // whole; eight need 152, so the box stops at 150 and scrolls by 2.
        log_content = m.log_lines.size() * kLogLine + 20;
        box_h = std::min(150.0f, log_content);
        // The 12 and the 8 are the gaps used again when the log is drawn below; change them
        // together or the page's scroll limit will be off.
        content = rows_h + 12 + heading_h + 8 + box_h;
    }
    // Wider than the content by the scroll thumb's lane, so the thumb keeps clear of right-aligned text.
    m.regions[REGION_SETTINGS] = {16 + dx, PT, 356, PH};
    m.scroll_max[REGION_SETTINGS] = std::max(0.0f, content - PH);
    float& page_scroll = m.scroll[REGION_SETTINGS];
    page_scroll = std::clamp(page_scroll, 0.0f, m.scroll_max[REGION_SETTINGS]);

    f.push_clip(16 + dx, PT, 356, PH);
    float y = PT - page_scroll;

    const RowPlace version = settings_row(f, "Version", std::nullopt, 0, x0, y, S);
    {
        const LuiTextStyle vs = style(LUI_FONT_MONO, 12);
        const std::string_view text = m.version.empty() ? std::string_view("\u2014") : m.version;
        const float h = line_height(f, vs);
        text_in(f, vs, text, x0 + 340 - f.measure(vs, text), version.middle - h / 2, h, f.ink(INK_SECONDARY, S));
    }
    y += version.height;

    for (const Row& row : rows) {
        const float bw = small_pill_width(f, row.button);
        const RowPlace r = settings_row(f, row.label, row.hint, hint_width(row), x0, y, S);
        row_hint(f, row.hint, x0, y, r.height, hint_width(row), S);
        pill(f, row.id, row.pill_style, row.button, row.enabled, x0 + 340 - bw, r.middle - 14, bw, 28, 12, S, active,
             REGION_SETTINGS);
        y += r.height;
    }

    if (has_log) {
        const float top = y + 12;
        text_in(f, heading, "Last error", x0, top, heading_h, f.ink(INK_TEXT, S));
        const float cw = f.measure(copy, "Copy");
        const float cx = x0 + 340 - cw;
        const LuiColor copy_ink = mix(m.palette[INK_SECONDARY], m.palette[INK_TEXT], f.hover_of(ID_COPY));
        text_in(f, copy, "Copy", cx, top, heading_h, with_alpha(copy_ink, S));
        if (f.ring_on(ID_COPY)) f.stroke_rect(cx - 3, top - 3, cw + 6, heading_h + 6, 5, 2, f.ink(INK_TEXT, 0.35f * S));

        const float by = top + heading_h + 8;
        f.fill_rect(x0, by, 340, box_h, 10, f.ink(INK_QUIET, S));
        f.stroke_rect(x0 + 0.5f, by + 0.5f, 339, box_h - 1, 9.5f, 1, f.ink(INK_HAIRLINE, S));
        // Follows the page's scroll position, as `by` comes from it, so it has to be stored anew
        // on each frame.
        m.regions[REGION_LOG] = {x0, by, 340, box_h};
        m.scroll_max[REGION_LOG] = std::max(0.0f, log_content - box_h);
        float& log_scroll = m.scroll[REGION_LOG];
        log_scroll = std::clamp(log_scroll, 0.0f, m.scroll_max[REGION_LOG]);
        f.push_clip(x0 + 1, by + 1, 338, box_h - 2);
        const LuiColor line_ink = f.ink(INK_SECONDARY, S);
        for (size_t i = 0; i < m.log_lines.size(); ++i) {
            const float line_top = by + 10 - log_scroll + kLogLine * i;
            // Skips lines wholly outside the box, so a long log costs no drawing calls for what is
            // scrolled away.
            if (line_top + kLogLine <= by || line_top >= by + box_h) continue;
            const Line& l = m.log_lines[i];
            // The offsets belong to the text last wrapped, so log_text must not change without a
            // new counter value.
            text_in(f, kLogText, std::string_view(m.log_text).substr(l.start, l.length), x0 + 12, line_top,
                    kLogLine, line_ink);
        }
        f.pop_clip();
        scrollbar(f, REGION_LOG, log_content, S);
        if (active) {
            // The box itself moves with the page, so its target names the page's region, although
            // its text scrolls in REGION_LOG.
            add_target(m, ID_LOG_BOX, true, false, REGION_SETTINGS, x0, by, 340, box_h, 10);
            add_target(m, ID_COPY, true, true, REGION_SETTINGS, cx, top, cw, heading_h, 2);
        }
    } else {
        // Without this, the rectangle and scroll position of an earlier log would stay in the
        // model.
        m.regions[REGION_LOG] = {};
        m.scroll_max[REGION_LOG] = 0;
        m.scroll[REGION_LOG] = 0;
    }
    f.pop_clip();
    scrollbar(f, REGION_SETTINGS, content, S);
}

}  // namespace

void paint_views(Frame& f) {
    LuiModel& m = f.m;
    // The changed phase takes precedence over an open settings page, so the three `active`
    // conditions exclude one another and one of them always holds.
    const bool changed = m.phase == LUI_PHASE_CHANGED;
    if (anim_value(m.view_fade[VIEW_MAIN], f.now) > kVisible) paint_main(f, !changed && !m.settings_open);
    if (anim_value(m.view_fade[VIEW_CHANGED], f.now) > kVisible) paint_changed(f, changed);
    if (anim_value(m.view_fade[VIEW_SETTINGS], f.now) > kVisible) paint_settings(f, !changed && m.settings_open);
}

}  // namespace lui
