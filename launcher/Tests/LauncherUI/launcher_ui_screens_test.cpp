/*
 * Paints the launcher's screens through a recording painter and compares the recorded calls with
 * coordinates worked out by hand. A test fills a LuiState, hands it to a Window, paints a frame at
 * a time it picks itself, then reads the drawing from w.painter and the targets, regions and
 * scroll offsets from the model behind w->. Both must come from the same frame, since each frame
 * replaces the previous recording. No real clock is involved, so a moment in the middle of a fade
 * can be hit exactly.
 */
#include "launcher_ui_window.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace lui;
using namespace kestro::test;
using Op = PaintCall::Op;

// The recording painter's fake metrics: a character is half the size wide,
// ascent is 0.75 and descent 0.25 of the size, so a line is `size` high.

namespace {

// The two layouts differ in more than the close button: the changed view starts at 40 with a title
// bar and at 30 without, and the settings header at 38 against 18.
constexpr int kPlatforms[] = {LUI_PLATFORM_GENERIC, LUI_PLATFORM_TITLE_BAR};

// One real frame of the screens.
int frame(Window& w, double now) {
    // Without this, calls from earlier frames would stay in the recording, and checks that a text
    // is gone or that there are exactly two fills would fail. Tests therefore look their calls up
    // again after each frame. The result is 1 while another frame is needed and 0 once the screen
    // is still.
    w.painter.clear();
    return lui_paint(w.model.get(), &w.painter.table(), now);
}

// The state on screen, all its fades over.
void settle(Window& w, const LuiState& s) {
    // The state arrives at time 0 and the frame is painted at 5, long after the fades. The frame's
    // result is dropped on purpose, because a starting phase reports 1 however late it is painted.
    w.state(s, 0);
    frame(w, 5);
}

// Finds the first target with this id, or null when the screen offers none. The pointer leads into
// the model's own array, which the next frame fills again, so copy the Target if it is needed
// after another frame.
const Target* target(Window& w, int id) {
    for (int i = 0; i < w->target_count; ++i)
        if (w->targets[i].id == id) return &w->targets[i];
    return nullptr;
}

// Keeps the model's order, so comparing with a list checks the order of the targets as well as
// which ones exist.
std::vector<int> ids(Window& w) {
    std::vector<int> out;
    for (int i = 0; i < w->target_count; ++i) out.push_back(w->targets[i].id);
    return out;
}

// ASSERT_NE leaves just this helper, not the test that called it. That guards the reads below it,
// lets callers pass the result of target() unchecked, and means the calling test carries on after
// a missing target.
void expect_rect(const Target* t, float x, float y, float w, float h, const std::string& what) {
    ASSERT_NE(t, nullptr) << what;
    EXPECT_FLOAT_EQ(t->x, x) << what;
    EXPECT_FLOAT_EQ(t->y, y) << what;
    EXPECT_FLOAT_EQ(t->w, w) << what;
    EXPECT_FLOAT_EQ(t->h, h) << what;
}

// Alpha is compared like the other channels, so two colours that differ in nothing but opacity are
// not the same. The tolerance absorbs float rounding.
bool same(LuiColor a, LuiColor b) {
    return std::fabs(a.r - b.r) < 1e-5 && std::fabs(a.g - b.g) < 1e-5 && std::fabs(a.b - b.b) < 1e-5 &&
           std::fabs(a.a - b.a) < 1e-5;
}

// A fill of exactly this rectangle, or null.
const PaintCall* fill_at(Window& w, float x, float y, float width, float height) {
    // Compares floats exactly, so the arguments have to be computed to the same value as the
    // layout's own. A null result says no fill has precisely these numbers; one that is a rounding
    // step away is not found either.
    for (const PaintCall* c : w.painter.all(Op::FillRect))
        if (c->x == x && c->y == y && c->w == width && c->h == height) return c;
    return nullptr;
}

// Half the size per character.
float width_of(std::string_view text, float size) {
    // Measures with a fresh painter, so the result keeps the default metrics even when a test has
    // changed those of its window. \"Details\" at size 12 gives 7 * 6 = 42.
    RecordingPainter p;
    return p.width({LUI_FONT_TEXT_400, size, 0, 0}, text);
}

// A list of changed files as two parallel vectors: paths[i] belongs to kinds[i]. The loop in
// list() is bounded by paths alone, so kinds must be at least as long, and a test that shortens
// one has to shorten both.
struct Changes {
    std::vector<std::string> paths, kinds;
    std::vector<LuiChange> list() const {
        std::vector<LuiChange> out;
        for (size_t i = 0; i < paths.size(); ++i) out.push_back({paths[i], kinds[i]});
        return out;
    }
};

// The changed view settled on screen.
void show_changes(Window& w, const Changes& c, int more = 0, bool known_good = false) {
    // A named local keeps the entries alive until settle() has painted, whether the state refers
    // to them or copies them. Of the parameters, more feeds the \"and 5 more\" line and known_good
    // picks the link under the button.
    const std::vector<LuiChange> list = c.list();
    LuiState s;
    s.phase = LUI_PHASE_CHANGED;
    s.changes = list;
    s.more_changes = more;
    s.has_known_good = known_good;
    settle(w, s);
}

// The hint whole, or as much as fits in 240 points followed by "…".
// Whether the hint was drawn whole, over lines that each fit the room beside a button (324 - 84 points).
bool hint_drawn(Window& w, const std::string& hint) {
    // Rebuilds the hint from its wrapped lines in drawing order. A text that begins the hint
    // starts joined, and a text that continues it one character further on is appended, that
    // character being the space dropped at the line break. \"Go back to the last version that
    // started\" followed by \"cleanly.\" adds up to the full sentence.
    std::string joined;
    for (const PaintCall* call : w.painter.all(Op::DrawText)) {
        if (call->style.font != LUI_FONT_TEXT_400 || call->style.size != 11.5f) continue;
        // Applies to each text in this style met before the hint is complete, so a neighbouring
        // row's hint that is too wide fails the check too. The 49 characters of the longest hint
        // would need 281.75 points, its first 40 need 230.
        if (width_of(call->text, 11.5f) > 240) return false;
        const bool starts = hint.rfind(call->text, 0) == 0;
        if (starts) joined = call->text;
        else if (!joined.empty() && hint.compare(joined.size() + 1, call->text.size(), call->text) == 0)
            joined += " " + call->text;
        if (joined == hint) return true;
    }
    return false;
}

// State and settings view both change at time 0, so by 5 the switch from the main view has
// finished as well. The 1 opens the settings; 0 closes them.
void open_settings(Window& w, LuiState s = {}) {
    w.state(s, 0);
    lui_show_settings(w.model.get(), 1, 0);
    frame(w, 5);
}

}  // namespace

TEST(LuiScreens, TheMainViewPlacesMarkTitleAndStartButton) {
    for (int platform : kPlatforms) {
        Window w(platform);
        EXPECT_EQ(frame(w, 5), 0) << "a fresh idle screen is still";
        // The mark's body path starts where its origin is placed: (156, 79).
        const PaintCall& body = *w.painter.all(Op::FillPath).at(0);
        EXPECT_EQ(body.paint.kind, LUI_PAINT_LINEAR);
        EXPECT_NEAR(body.path.at(0).x, 156 + (60.6f + 7.4f) * 0.279456f, 1e-3);
        EXPECT_NEAR(body.path.at(0).y, 79, 1e-3);
        const PaintCall* title = w.painter.drawn("Kestro");
        ASSERT_NE(title, nullptr);
        // Six characters of 17 make 102, which puts the title at x 139. Its negative kerning is
        // not part of the measured width. The y below is a baseline: the top of the line at 159
        // plus an ascent of 25.5 for size 34.
        EXPECT_FLOAT_EQ(title->x, (380 - 6 * 17) / 2.0f);
        EXPECT_FLOAT_EQ(title->y, 159 + 25.5f);
        EXPECT_EQ(title->style.font, LUI_FONT_DISPLAY);
        EXPECT_FLOAT_EQ(title->style.kern, -1.02f);
        expect_rect(target(w, ID_START), 80, 342, 220, 40, "Start");
        const PaintCall* start = w.painter.drawn("Start");
        ASSERT_NE(start, nullptr);
        // The label is centred in the button by its own width: five characters of 6.75 are 33.75,
        // leaving 186.25, so the text starts at 80 + 93.125.
        EXPECT_FLOAT_EQ(start->x, 80 + (220 - 5 * 6.75f) / 2);
        expect_rect(target(w, ID_GEAR), 338, 418, 30, 30, "gear");
        if (platform == LUI_PLATFORM_GENERIC) {
            // The generic platform has a close target of its own. With a title bar the list has to
            // end at the gear.
            EXPECT_EQ(ids(w), (std::vector<int>{ID_START, ID_GEAR, ID_CLOSE}));
            expect_rect(target(w, ID_CLOSE), 340, 10, 30, 30, "close");
        } else {
            EXPECT_EQ(ids(w), (std::vector<int>{ID_START, ID_GEAR}));
        }
        // Each clip pushed must be popped again within the frame, or it would go on cutting
        // whatever is drawn after it.
        EXPECT_TRUE(w.painter.clipsBalanced());
    }
}

TEST(LuiScreens, EachPhaseShowsItsLayer) {
    const struct {
        int phase;
        std::vector<std::string> texts;
        std::vector<int> targets;  // besides the gear and the close button
    } cases[] = {
        {LUI_PHASE_IDLE, {"Start"}, {ID_START}},
        {LUI_PHASE_STARTING, {"Starting Kestro\u2026", "50%"}, {}},
        {LUI_PHASE_RUNNING, {"Kestro is running", "Shut down"}, {ID_SHUT_DOWN}},
        {LUI_PHASE_STOPPING, {"Shutting down\u2026"}, {}},
        {LUI_PHASE_FAILED, {"Kestro couldn\u2019t start", "Repair", "Reinstall", "Details"},
         {ID_FAILURE_PRIMARY, ID_UNDO, ID_DETAILS}},
    };
    for (const auto& c : cases) {
        Window w(LUI_PLATFORM_GENERIC);
        LuiState s;
        s.phase = c.phase;
        // With both progress values equal the bar has nowhere to move, so \"50%\" holds at
        // whatever time the frame is painted.
        s.progress = s.progress_to = 0.5;
        s.can_repair = true;
        settle(w, s);
        for (const std::string& text : c.texts) EXPECT_NE(w.painter.drawn(text), nullptr) << c.phase << " " << text;
        // Layers of other phases have faded out completely.
        const std::vector<std::string> drawn = w.painter.texts();
        // The exact count is what catches leftovers: the lookups above would pass even if a text
        // of another phase were still drawn. The failed phase, for example, must give its four
        // texts and the title, five in all.
        EXPECT_EQ(drawn.size(), c.texts.size() + 1) << c.phase;  // and the title
        std::vector<int> expected = c.targets;
        expected.insert(expected.end(), {ID_GEAR, ID_CLOSE});
        EXPECT_EQ(ids(w), expected) << c.phase;
    }
}

// The table spells out the choice. Recovery 1 offers Repair if it can; otherwise the undo choice
// moves up to the button and leaves no link. Recovery 2 puts \"Try again\" on the button and the
// undo choice in the link, and recovery 0 has \"Try again\" alone. The undo choice reads \"Undo
// last change\" with a known good version and \"Reinstall\" without one.
TEST(LuiScreens, FailureChoicesAndTheLinkRowCentredBeneath) {
    const struct {
        int recovery;
        bool can_repair, known_good;
        std::string primary;
        std::string undo;  // empty: no undo link
    } cases[] = {
        {1, true, true, "Repair", "Undo last change"},
        {1, true, false, "Repair", "Reinstall"},
        {1, false, true, "Undo last change", ""},
        {1, false, false, "Reinstall", ""},
        {0, true, true, "Try again", ""},
        {0, false, false, "Try again", ""},
        {2, false, true, "Try again", "Undo last change"},
        {2, true, false, "Try again", "Reinstall"},
    };
    for (const auto& c : cases) {
        Window w;
        LuiState s;
        s.phase = LUI_PHASE_FAILED;
        s.recovery = c.recovery;
        s.can_repair = c.can_repair;
        s.has_known_good = c.known_good;
        settle(w, s);
        const std::string what = std::to_string(c.recovery) + " " + c.primary;
        expect_rect(target(w, ID_FAILURE_PRIMARY), 80, 342, 220, 40, what);
        const PaintCall* primary = w.painter.drawn(c.primary);
        ASSERT_NE(primary, nullptr) << what;
        EXPECT_FLOAT_EQ(primary->x, 80 + (220 - width_of(c.primary, 13.5f)) / 2) << what;
        const float details_w = width_of("Details", 12);
        if (c.undo.empty()) {
            EXPECT_EQ(target(w, ID_UNDO), nullptr) << what;
            expect_rect(target(w, ID_DETAILS), (380 - details_w) / 2, 396, details_w, 18, what);
        } else {
            const float undo_w = width_of(c.undo, 12);
            // The two links and the gap of 16 are centred as one block. \"Undo last change\" is 96
            // wide and \"Details\" 42, 154 together, so the block starts at 113 and \"Details\" at
            // 225. Alone, \"Details\" starts at 169.
            const float start = (380 - (undo_w + 16 + details_w)) / 2;
            expect_rect(target(w, ID_UNDO), start, 396, undo_w, 18, what);
            expect_rect(target(w, ID_DETAILS), start + undo_w + 16, 396, details_w, 18, what);
            EXPECT_NE(w.painter.drawn(c.undo), nullptr) << what;
        }
    }
    // A title of the caller's own replaces the built-in one, in the heavier face and the ink colour.
    Window w;
    LuiState s;
    s.phase = LUI_PHASE_FAILED;
    s.title = "Kestro couldn\u2019t download";
    settle(w, s);
    EXPECT_EQ(w.painter.drawn("Kestro couldn\u2019t start"), nullptr);
    const PaintCall* title = w.painter.drawn("Kestro couldn\u2019t download");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->style.font, LUI_FONT_TEXT_600);
    EXPECT_TRUE(same(title->color, w->palette[INK_TEXT]));
}

TEST(LuiScreens, TheFailureReasonWrapsInCentredLinesAndLongWordsAreShortenedInTheirMiddle) {
    // 46 characters fill a 290-point line in 12.5-point text.
    const std::string word(70, 'w');
    // 127 characters, far beyond the 46 of a line. Its last part, \"/repo/build/debug/root\", has
    // 22 characters, so the 23 kept at the end also take in one of the x's.
    const std::string path = "/tmp/" + std::string(100, 'x') + "/repo/build/debug/root";
    // Two of these 40-character words and a space need 81 characters, so each word gets its own
    // line. In the case with five words the fourth line holds d, a space, four e's and the
    // ellipsis, exactly 46.
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c'), d(40, 'd'), e(40, 'e');
    const struct {
        std::string reason;
        std::vector<std::string> lines;
    } cases[] = {
        {"  It\tstopped.\n", {"It stopped."}},
        {a + " " + b + " " + c, {a, b, c}},
        // At most four lines; the last ends in "…".
        {a + " " + b + " " + c + " " + d + " " + e, {a, b, c, d + " " + std::string(4, 'e') + "\u2026"}},
        // A word wider than the line keeps both ends, the end getting the odd character.
        {word, {std::string(22, 'w') + "\u2026" + std::string(23, 'w')}},
        // A long path is shortened, never the words after it.
        {"the record in " + path + " is locked by another process",
         {"the record in", path.substr(0, 22) + "\u2026" + path.substr(path.size() - 23),
          "is locked by another process"}},
    };
    for (const auto& c : cases) {
        Window w;
        LuiState s;
        s.phase = LUI_PHASE_FAILED;
        s.reason = c.reason;
        settle(w, s);
        // Pins the number of lines too, since the loop below looks up the expected ones and would
        // not notice an extra line.
        EXPECT_EQ(w->wraps[0].count, static_cast<int>(c.lines.size())) << c.reason;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            const PaintCall* line = w.painter.drawn(c.lines[i]);
            ASSERT_NE(line, nullptr) << c.lines[i];
            EXPECT_FLOAT_EQ(line->x, 45 + (290 - w.painter.width(line->style, line->text)) / 2) << c.lines[i];
            // Lines are 19 apart, and the text, 12.5 high, is centred in each. The first baseline
            // is 209 + 3.25 + 9.375 = 221.625.
            EXPECT_FLOAT_EQ(line->y, 209 + 19 * i + (19 - 12.5f) / 2 + 0.75f * 12.5f) << c.lines[i];
            EXPECT_TRUE(same(line->color, w->palette[INK_SECONDARY]));
        }
    }
    // Outside the failed phase the reason fades with the failure.
    Window w;
    LuiState s;
    s.phase = LUI_PHASE_IDLE;
    s.reason = "Left over";
    settle(w, s);
    EXPECT_EQ(w.painter.drawn("Left over"), nullptr);
}

TEST(LuiScreens, TheBarFillsItsTrackAndStartingFramesNeverSettle) {
    Window w;
    LuiState s;
    s.phase = LUI_PHASE_STARTING;
    s.status = "Installing Bun";
    s.progress = s.progress_to = 0.5;
    w.state(s, 0);
    // A result of 1 asks for another frame. Even with equal progress values and all fades long
    // over, the starting phase keeps asking.
    EXPECT_EQ(frame(w, 100), 1);
    EXPECT_EQ(frame(w, 1000), 1) << "the bar keeps creeping while starting";
    const PaintCall* track = fill_at(w, 80, 360, 220, 4);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->radius, 2);
    EXPECT_TRUE(same(track->color, w->palette[INK_QUIET_HOVER]));
    // Half of the 220-point track. The bar shares the track's origin and height, so the width
    // alone tells the two fills apart.
    const PaintCall* bar = fill_at(w, 80, 360, 110, 4);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->radius, 2);
    EXPECT_TRUE(same(bar->color, w->palette[INK_TEXT]));
    ASSERT_NE(w.painter.drawn("Installing Bun"), nullptr);
    ASSERT_NE(w.painter.drawn("50%"), nullptr);

    // Nothing on the bar: only the track; a thin start keeps a radius below half its width.
    s.progress = s.progress_to = 0;
    Window empty;
    settle(empty, s);
    // At zero progress the bar is left out altogether instead of being drawn with no width, while
    // the percentage is still shown.
    EXPECT_EQ(empty.painter.count(Op::FillRect), 2u);  // background and track
    EXPECT_NE(empty.painter.drawn("0%"), nullptr);
    s.progress = s.progress_to = 0.005;
    Window thin;
    settle(thin, s);
    // The bar is painted after the track, so it is the last fill. Its width is 0.005 * 220 = 1.1,
    // and the usual radius of 2 comes down to 0.55 to suit it.
    const PaintCall* sliver = thin.painter.all(Op::FillRect).back();
    EXPECT_EQ(sliver->x, 80);
    EXPECT_NEAR(sliver->w, 1.1f, 1e-5);
    EXPECT_NEAR(sliver->radius, 0.55f, 1e-5);

    // Other phases settle once their fades are over.
    s.phase = LUI_PHASE_RUNNING;
    // The same window goes on from its starting state, so this is a real change of phase: still
    // fading 0.1 later, finished 1 later.
    w.state(s, 1000);
    EXPECT_EQ(frame(w, 1000.1), 1);
    EXPECT_EQ(frame(w, 1001), 0);
}

TEST(LuiScreens, OnlyTheCurrentLayerAndTheActiveViewTakeInput) {
    Window w(LUI_PLATFORM_GENERIC);
    frame(w, 1);
    LuiState s;
    s.phase = LUI_PHASE_STARTING;
    w.state(s, 2);
    // Only 0.05 after the change, so the old layer is caught while it fades. Drawing and input are
    // checked separately because they end at different moments.
    EXPECT_EQ(frame(w, 2.05), 1);
    ASSERT_NE(w.painter.drawn("Start"), nullptr) << "the idle layer is still fading out";
    EXPECT_EQ(target(w, ID_START), nullptr);
    // This is the centre of the Start button's rectangle. With its target gone the press falls
    // through to the window and becomes a drag instead of a start.
    w.click(190, 362, 2.06);
    EXPECT_EQ(w.kinds(), (std::vector<int>{LUI_ACTION_DRAG}));

    // Settings closed mid-fade still draw, but their controls are gone.
    lui_show_settings(w.model.get(), 1, 3);
    frame(w, 4);
    expect_rect(target(w, ID_BACK), 14, 18, 30, 30, "back");
    lui_show_settings(w.model.get(), 0, 5);
    frame(w, 5.05);
    ASSERT_NE(w.painter.drawn("Settings"), nullptr);
    EXPECT_EQ(target(w, ID_BACK), nullptr);
    EXPECT_EQ(target(w, ID_OPEN_LOGS), nullptr);
    // The main view's gear and close targets are back as soon as the settings begin to close.
    // There is no Start among them, because the phase is still starting.
    EXPECT_EQ(ids(w), (std::vector<int>{ID_GEAR, ID_CLOSE}));
    w.click(20, 25, 5.06);
    // The point lies inside the back button's old rectangle, 14 to 44 by 18 to 48. The drag from
    // the earlier click does not appear here again.
    EXPECT_EQ(w.kinds(), (std::vector<int>{LUI_ACTION_DRAG}));
}

TEST(LuiScreens, TheChangedViewStartsBelowATitleBarOnlyWhereThereIsOne) {
    for (int platform : kPlatforms) {
        for (bool known_good : {false, true}) {
            Window w(platform);
            show_changes(w, {{"a.txt"}, {"changed"}}, 0, known_good);
            const float top = platform == LUI_PLATFORM_TITLE_BAR ? 40 : 30;
            // The icon's page starts at grid (14, 3), scaled by 30 / 24.
            const PaintCall& icon = *w.painter.all(Op::StrokePath).at(0);
            EXPECT_FLOAT_EQ(icon.path.at(0).x, 26 + 14 * 1.25f);
            EXPECT_FLOAT_EQ(icon.path.at(0).y, top + 3 * 1.25f);
            // 15.5-point heading: "Some of Kestro’s files were changed" fits 328 points, the rest wraps.
            const PaintCall* first = w.painter.drawn("Some of Kestro\u2019s files were changed");
            ASSERT_NE(first, nullptr);
            EXPECT_FLOAT_EQ(first->x, 26);
            // At 7.75 per character the first line's 35 characters take 271.25. Adding \"
            // outside\" would make 333.25, more than 328, so the break falls there. The baseline
            // is the line's top plus 2.75 to centre the text in 21, plus an ascent of 11.625.
            EXPECT_FLOAT_EQ(first->y, top + 44 + (21 - 15.5f) / 2 + 0.75f * 15.5f);
            EXPECT_EQ(first->style.font, LUI_FONT_TEXT_650);
            const PaintCall* second = w.painter.drawn("outside Kestro");
            ASSERT_NE(second, nullptr);
            EXPECT_FLOAT_EQ(second->y, first->y + 21);
            // The list fills the space down to the buttons.
            const Rect& r = w->regions[REGION_CHANGES];
            // The list ends at 358 on both platforms, whatever the top is, since the space below
            // it is fixed: the button begins 16 lower at 374 and the link 68 lower at 426, ending
            // at 438.
            const float bottom = 438 - (68 + 12);
            EXPECT_FLOAT_EQ(r.x, 18);
            EXPECT_FLOAT_EQ(r.w, 344);
            EXPECT_FLOAT_EQ(r.y + r.h, bottom);
            const PaintCall& clip = *w.painter.all(Op::PushClip).at(0);
            EXPECT_FLOAT_EQ(clip.y, r.y);
            EXPECT_FLOAT_EQ(clip.h, r.h);
            expect_rect(target(w, ID_START_ANYWAY), 80, bottom + 16, 220, 40, "start anyway");
            // Both wordings sit on the same target id, so the text is the one sign here of which
            // choice the link offers.
            const std::string link = known_good ? "Restore last working version" : "Quit";
            expect_rect(target(w, ID_RESTORE), 190 - width_of(link, 12) / 2, bottom + 68, width_of(link, 12), 12,
                        link);
            // The gear is missing from this view. The rows come first, then the button and the
            // link, and the close button is last where the platform has one.
            std::vector<int> expected = {ID_CHANGE_ROW, ID_START_ANYWAY, ID_RESTORE};
            if (platform == LUI_PLATFORM_GENERIC) expected.push_back(ID_CLOSE);
            EXPECT_EQ(ids(w), expected);
            EXPECT_EQ(w.painter.drawn("Start"), nullptr) << "the main view is gone";
        }
    }
}

TEST(LuiScreens, ChangedRowsShowNameFolderAndTheirLabel) {
    const Changes changes{{"src/app/main.ts", "notes.txt", "old/gone.txt", "/rooted.txt"},
                          {"changed", "added", "removed", "changed"}};
    for (int platform : kPlatforms) {
        const std::string show = platform == LUI_PLATFORM_TITLE_BAR ? "Show in Finder" : "Show in folder";
        Window w(platform);
        show_changes(w, changes);
        const float T = w->regions[REGION_CHANGES].y;
        // Rows are 40 high, 1 apart; names at x 52, folders beneath them.
        for (int i = 0; i < 4; ++i) expect_rect(target(w, ID_CHANGE_ROW + i), 18, T + 41 * i, 344, 40, "row");
        const PaintCall* name = w.painter.drawn("main.ts");
        const PaintCall* folder = w.painter.drawn("src/app");
        ASSERT_NE(name, nullptr);
        ASSERT_NE(folder, nullptr);
        EXPECT_FLOAT_EQ(name->x, 52);
        // Name and folder are stacked without a gap, 12.5 + 11 = 23.5, and centred together in the
        // 40-point row. That leaves 8.25 above, so the baselines are T + 17.625 for the name and T
        // + 29 for the folder.
        EXPECT_FLOAT_EQ(name->y, T + (40 - 23.5f) / 2 + 0.75f * 12.5f);
        EXPECT_FLOAT_EQ(folder->x, 52);
        EXPECT_FLOAT_EQ(folder->y, T + (40 - 23.5f) / 2 + 12.5f + 0.75f * 11);
        EXPECT_TRUE(same(folder->color, w->palette[INK_TERTIARY]));
        const PaintCall* alone = w.painter.drawn("notes.txt");
        ASSERT_NE(alone, nullptr);
        EXPECT_FLOAT_EQ(alone->y, T + 41 + (40 - 12.5f) / 2 + 0.75f * 12.5f) << "no folder: the name is centred";
        ASSERT_NE(w.painter.drawn("rooted.txt"), nullptr) << "a leading slash is no folder";

        // Removed files always say so, have no hover fill and no focus.
        const PaintCall* removed = w.painter.drawn("Removed");
        ASSERT_NE(removed, nullptr);
        EXPECT_FLOAT_EQ(removed->x, 354 - width_of("Removed", 11));
        EXPECT_EQ(fill_at(w, 18, T + 82, 344, 40), nullptr);
        // An idle row still paints its fill, fully see-through, which is what gives the null for
        // the removed row its meaning: that row has no fill at all.
        EXPECT_NE(fill_at(w, 18, T, 344, 40), nullptr) << "other rows keep a (clear) hover fill";
        EXPECT_FALSE(target(w, ID_CHANGE_ROW + 2)->focusable);
        EXPECT_EQ(w.painter.drawn(show), nullptr) << "labels of other rows wait for the pointer";

        // Hovering shows a row's label; an added file says it is new.
        lui_pointer_move(w.model.get(), 100, T + 20, 6);
        frame(w, 7);
        const PaintCall* label = w.painter.drawn(show);
        ASSERT_NE(label, nullptr);
        EXPECT_FLOAT_EQ(label->x, 354 - width_of(show, 11));
        const PaintCall* hover = fill_at(w, 18, T, 344, 40);
        ASSERT_NE(hover, nullptr);
        EXPECT_TRUE(same(hover->color, w->palette[INK_QUIET]));
        // T + 61 is the middle of the second row, which spans T + 41 to T + 81. The frame that
        // follows comes 1 later, so the label has finished appearing.
        lui_pointer_move(w.model.get(), 100, T + 61, 8);
        frame(w, 9);
        EXPECT_NE(w.painter.drawn("New \u00b7 " + show), nullptr);

        // Tab walks the rows but skips the removed one; the focused row shows its ring and label.
        std::vector<int> focus;
        // No frame is painted between the key presses. Focus moves through the targets the last
        // frame left behind and updates at once.
        for (int i = 0; i < 4; ++i) {
            w.key(LUI_KEY_TAB, 10);
            focus.push_back(w->focused);
        }
        EXPECT_EQ(focus, (std::vector<int>{ID_CHANGE_ROW, ID_CHANGE_ROW + 1, ID_CHANGE_ROW + 3, ID_START_ANYWAY}));
        // The extra true makes Tab go backwards, from the start button to the last row. That row's
        // top is T + 3 * 41 = T + 123, and the ring stands 3 points outside it on each side.
        w.key(LUI_KEY_TAB, 10, true);
        frame(w, 11);
        bool ring = false;
        for (const PaintCall* c : w.painter.all(Op::StrokeRect))
            ring = ring || (c->x == 15 && c->y == T + 123 - 3 && c->w == 350 && c->h == 46 && c->radius == 12);
        EXPECT_TRUE(ring);
        // The pointer still rests on the added row, whose label begins with \"New\". The plain
        // label can therefore come only from the focused row.
        EXPECT_NE(w.painter.drawn(show), nullptr);
    }
}

TEST(LuiScreens, LongNamesAndFoldersAreShortenedOnCharacterBoundaries) {
    // "é" is two bytes, one character: 5.5 points at 11, 6.25 at 12.5.
    std::string folder;
    for (int i = 0; i < 30; ++i) folder += "d\u00e9ep/";
    folder += "last";
    const std::string name = std::string(20, 'n') + std::string(20, 'o') + "\u00e9\u00e9\u00e9.txt";
    Window w(LUI_PLATFORM_GENERIC);
    show_changes(w, {{folder + "/" + name}, {"changed"}});
    EXPECT_TRUE(w.painter.allTextValidUtf8());
    // Both texts may take 292 minus the label's width (hidden or not).
    const float room = 292 - width_of("Show in folder", 11);
    std::string shown_folder, shown_name;
    for (const std::string& t : w.painter.texts()) {
        // The two texts are recognised by their start, because they are cut at opposite ends: the
        // folder loses its beginning and keeps the nearest directories, the name keeps its
        // beginning.
        if (t.rfind("\u2026", 0) == 0) shown_folder = t;
        if (t.rfind("nnnn", 0) == 0) shown_name = t;
    }
    ASSERT_FALSE(shown_folder.empty());
    ASSERT_FALSE(shown_name.empty());
    // "…" and the longest tail that fits: 38 characters of 5.5 points.
    EXPECT_LE(width_of(shown_folder, 11), room);
    EXPECT_GT(width_of(shown_folder, 11) + 5.5f, room);
    // 215 / 5.5 allows 39 characters, the ellipsis and 38 more: four here, six times five, and the
    // four of \"last\". The cut falls right before an \"é\", where counting bytes instead of
    // characters could split it.
    std::string tail = "\u2026\u00e9ep/";
    for (int i = 0; i < 6; ++i) tail += "d\u00e9ep/";
    EXPECT_EQ(shown_folder, tail + "last") << "the tail starts on a character";
    // The ellipsis is one character but three bytes in UTF-8, hence the 3.
    EXPECT_EQ(shown_name.substr(shown_name.size() - 3), "\u2026");
    EXPECT_LE(width_of(shown_name, 12.5f), room);
    // The folder's text is worked out once per row and kept.
    ASSERT_TRUE(w->change_folders[0].has_value());
    // The kept text must be the one that was drawn, and the next frame has to draw it again from
    // there.
    EXPECT_EQ(*w->change_folders[0], shown_folder);
    frame(w, 6);
    EXPECT_NE(w.painter.drawn(shown_folder), nullptr);
}

TEST(LuiScreens, TallChangeListsScrollWithAThumbAndCountTheRest) {
    Changes many;
    for (int i = 0; i < 30; ++i) {
        many.paths.push_back("file-" + std::to_string(i) + ".txt");
        many.kinds.push_back("changed");
    }
    Window w(LUI_PLATFORM_GENERIC);
    show_changes(w, many, 5);
    const Rect r = w->regions[REGION_CHANGES];
    // Thirty rows, the 29 gaps between them, and 19.5 for the count line: 6 above it, 11.5 for its
    // text and 2 below, 1248.5 in all.
    const float content = 30 * 40 + 29 + 11.5f + 8;
    EXPECT_FLOAT_EQ(w->scroll_max[REGION_CHANGES], content - r.h);
    // Only rows that reach into the list are drawn; each keeps a target for Tab.
    EXPECT_EQ(w.painter.drawn("file-29.txt"), nullptr);
    // The 30 rows, including those scrolled out of sight, plus start anyway, the link and close.
    // Without targets for hidden rows, Tab would stop at the edge of the visible part.
    EXPECT_EQ(w->target_count, 30 + 3);
    // Identifies the thumb by its width of 3 and its place 5 points in from the list's right edge.
    // It searches the current recording on each call, so it can be used again after another frame;
    // null means no thumb was drawn.
    const auto thumb = [&] {
        for (const PaintCall* c : w.painter.all(Op::FillRect))
            if (c->x == r.x + r.w - 5 && c->w == 3) return c;
        return static_cast<const PaintCall*>(nullptr);
    };
    ASSERT_NE(thumb(), nullptr);
    EXPECT_FLOAT_EQ(thumb()->y, r.y + 2);

    // Scrolled to the end: the count of files left out sits 6 below the last row.
    lui_scroll(w.model.get(), 100, r.y + 10, 10000, 6);
    // The request for 10000 is held to the largest offset, and the offset changes at once, before
    // the next frame.
    EXPECT_FLOAT_EQ(w->scroll[REGION_CHANGES], content - r.h);
    frame(w, 7);
    const PaintCall* more = w.painter.drawn("and 5 more");
    ASSERT_NE(more, nullptr);
    // Where the last row ends after scrolling: its place in the content, 1229, moved up by the
    // offset. That leaves 19.5 points above the list's bottom for the count line.
    const float last_bottom = r.y - (content - r.h) + 30 * 40 + 29;
    EXPECT_FLOAT_EQ(more->x, 26);
    EXPECT_FLOAT_EQ(more->y, last_bottom + 6 + 0.75f * 11.5f);
    ASSERT_NE(w.painter.drawn("file-29.txt"), nullptr);
    EXPECT_EQ(w.painter.drawn("file-0.txt"), nullptr);
    // The thumb stops 2 points short of the list's bottom, matching the 2 points it kept from the
    // top before scrolling.
    EXPECT_NEAR(thumb()->y + thumb()->h + 4, r.y + r.h + 2, 1e-3) << "the thumb reached the bottom";
    EXPECT_TRUE(w.painter.clipsBalanced());

    // A new, short list starts at the top and has no thumb.
    many.paths.resize(3);
    many.kinds.resize(3);
    // The same window is used again, still scrolled to the end. A kept offset would push all three
    // rows out of sight, so a new list has to reset it.
    show_changes(w, many);
    EXPECT_EQ(w->scroll_max[REGION_CHANGES], 0);
    EXPECT_EQ(w->scroll[REGION_CHANGES], 0);
    EXPECT_EQ(thumb(), nullptr);
    EXPECT_EQ(w.painter.drawn("and 5 more"), nullptr);
}

TEST(LuiScreens, RowsGrowWithTallTextInTheirFolderLine) {
    Window w(LUI_PLATFORM_GENERIC);
    w.painter.ascentPerSize = 1.5f;  // lines of 1.75 times the size
    show_changes(w, {{"a/b.txt", "c.txt"}, {"changed", "changed"}});
    const float T = w->regions[REGION_CHANGES].y;
    // 10 points of padding plus both lines give 51.125, more than the minimum of 40, so the row
    // grows. The name alone needs 31.875 and stays at 40. With the default metrics even two lines
    // come to just 33.5.
    const float tall = 10 + 1.75f * 12.5f + 1.75f * 11;
    expect_rect(target(w, ID_CHANGE_ROW), 18, T, 344, tall, "with a folder");
    expect_rect(target(w, ID_CHANGE_ROW + 1), 18, T + tall + 1, 344, 40, "without");
}

TEST(LuiScreens, SettingsHeaderRowsAndButtonsOnBothPlatforms) {
    for (int platform : kPlatforms) {
        Window w(platform);
        LuiState s;
        s.version = "1.4.2 (a1b2c3d)";
        s.has_known_good = true;
        open_settings(w, s);
        const float hy = platform == LUI_PLATFORM_TITLE_BAR ? 38 : 18;
        const float PT = hy + 40;
        expect_rect(target(w, ID_BACK), 14, hy, 30, 30, "back");
        const PaintCall* title = w.painter.drawn("Settings");
        ASSERT_NE(title, nullptr);
        EXPECT_FLOAT_EQ(title->x, 50);
        EXPECT_FLOAT_EQ(title->y, hy + (30 - 14) / 2.0f + 10.5f);
        const Rect& page = w->regions[REGION_SETTINGS];
        EXPECT_FLOAT_EQ(page.x, 16);
        EXPECT_FLOAT_EQ(page.y, PT);
        EXPECT_FLOAT_EQ(page.w, 356);  // the content ends at 360, the scroll thumb's lane after it
        EXPECT_FLOAT_EQ(page.h, 440 - PT);
        // Rows are 54 high with these metrics, but the return row's hint takes two lines and the row grows;
        // buttons are 84 wide at the right edge, 28 high around the middle.
        const char* labels[] = {"Version", "Logs", "Last working version", "Reinstall"};
        for (int row = 0; row < 4; ++row) {
            const PaintCall* label = w.painter.drawn(labels[row]);
            ASSERT_NE(label, nullptr) << labels[row];
            EXPECT_FLOAT_EQ(label->x, 20);
        }
        // The label's 13, a gap of 3, two hint lines of 16.1 and 21 of padding make 69.2. A single
        // hint line would come to 53.1, under the usual row height of 54.
        const float two_lines = 13 + 3 + 2 * 16.1f + 21;
        const float heights[] = {54, 54, two_lines, 54};
        const int buttons[] = {ID_OPEN_LOGS, ID_RETURN, ID_REINSTALL};
        float top = PT + heights[0];
        for (int i = 0; i < 3; ++i) {
            // The padding is 10 above and 11 below, so the middle is taken from what lies between,
            // and half the button's 28 is subtracted. With PT at 58 the logs row starts at 112 and
            // its button at 112 + 10 + 16.5 - 14 = 124.5.
            expect_rect(target(w, buttons[i]), 360 - 84, top + 10 + (heights[i + 1] - 21) / 2 - 14, 84, 28, "button");
            EXPECT_EQ(target(w, buttons[i])->region, REGION_SETTINGS);
            top += heights[i + 1];
        }
        EXPECT_NE(w.painter.drawn("Go back to the last version that started"), nullptr);
        EXPECT_NE(w.painter.drawn("cleanly."), nullptr);
        const PaintCall* version = w.painter.drawn("1.4.2 (a1b2c3d)");
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(version->style.font, LUI_FONT_MONO);
        EXPECT_FLOAT_EQ(version->x, 360 - width_of("1.4.2 (a1b2c3d)", 12));
        // 26.5 is the middle of the first row, 10 + 33 / 2. Half the size of 12 goes off to reach
        // the top of the text, and its ascent of 9 leads down to the baseline.
        EXPECT_FLOAT_EQ(version->y, PT + 26.5f - 6 + 9);
        EXPECT_NE(w.painter.drawn("What Kestro and the launcher wrote."), nullptr);
        EXPECT_EQ(w.painter.drawn("Last error"), nullptr) << "no log text, no box";
        // The four rows need 231.2 points and the page has at least 362, so neither platform
        // scrolls.
        EXPECT_EQ(w->scroll_max[REGION_SETTINGS], 0);
        EXPECT_EQ(w->scroll_max[REGION_LOG], 0);
        // The lookup matches a whole text. Otherwise the hint of the logs row, which contains this
        // word, would be found.
        EXPECT_EQ(w.painter.drawn("Kestro"), nullptr) << "the main view is gone";
        EXPECT_TRUE(w.painter.clipsBalanced());
    }
    Window empty;
    open_settings(empty);
    EXPECT_NE(empty.painter.drawn("\u2014"), nullptr) << "no version yet";
}

// Starting, running and stopping block both choices, and their hint outranks the one about a
// missing version, as the stopping case without a known good version shows. Reinstall does not
// depend on a known good version. Blocked buttons stay in the target list with enabled off, so
// looking them up still works.
TEST(LuiScreens, SettingsChoicesFollowThePhase) {
    const struct {
        int phase;
        bool known_good;
        bool can_return, can_reinstall;
        std::string return_hint, reinstall_hint;
    } cases[] = {
        {LUI_PHASE_IDLE, true, true, true, "Go back to the last version that started cleanly.",
         "Download Kestro again. Your data stays."},
        {LUI_PHASE_IDLE, false, false, true, "No working version recorded yet.", "Download Kestro again. Your data stays."},
        {LUI_PHASE_FAILED, true, true, true, "Go back to the last version that started cleanly.",
         "Download Kestro again. Your data stays."},
        {LUI_PHASE_STARTING, true, false, false, "Shut Kestro down first.", "Shut Kestro down first."},
        {LUI_PHASE_RUNNING, true, false, false, "Shut Kestro down first.", "Shut Kestro down first."},
        {LUI_PHASE_STOPPING, false, false, false, "Shut Kestro down first.", "Shut Kestro down first."},
    };
    for (const auto& c : cases) {
        Window w;
        LuiState s;
        s.phase = c.phase;
        s.has_known_good = c.known_good;
        open_settings(w, s);
        const std::string what = std::to_string(c.phase) + (c.known_good ? " known good" : "");
        EXPECT_TRUE(target(w, ID_OPEN_LOGS)->enabled) << what;
        EXPECT_EQ(target(w, ID_RETURN)->enabled, c.can_return) << what;
        EXPECT_EQ(target(w, ID_REINSTALL)->enabled, c.can_reinstall) << what;
        // Hints wrap within the room beside the button (324 - 84 points).
        EXPECT_TRUE(hint_drawn(w, c.return_hint)) << what << ": " << c.return_hint;
        EXPECT_TRUE(hint_drawn(w, c.reinstall_hint)) << what << ": " << c.reinstall_hint;
    }
}

TEST(LuiScreens, ReinstallAsksAgainInTheWarningStyle) {
    Window w;
    open_settings(w);
    const Target* t = target(w, ID_REINSTALL);
    ASSERT_NE(t, nullptr);
    // Copied, because the frame painted after the click fills the target array again, and the
    // rectangle is needed afterwards to find the button's fill.
    const Target button = *t;
    w.click(button.x + 10, button.y + 10, 6);
    // The pointer is taken away so that hovering plays no part in the colours compared below.
    lui_pointer_leave(w.model.get(), 6);
    frame(w, 7);
    const PaintCall* confirm = w.painter.drawn("Confirm");
    ASSERT_NE(confirm, nullptr);
    EXPECT_TRUE(same(confirm->color, w->palette[INK_WARNING]));
    const PaintCall* fill = fill_at(w, button.x, button.y, button.w, button.h);
    ASSERT_NE(fill, nullptr);
    EXPECT_TRUE(same(fill->color, w->palette[INK_WARNING_FILL]));
    // These are the logs and return buttons. The return button keeps its border although no known
    // good version makes it available here, and the confirming button has none.
    EXPECT_EQ(w.painter.all(Op::StrokeRect).size(), 2u) << "only the two quiet buttons have a border";
}

TEST(LuiScreens, TheLastErrorBoxWrapsScrollsAndStartsOverWithANewState) {
    // Ten short lines and one word of 120 characters, which the box breaks (57 fit a line).
    std::vector<std::string> lines;
    for (int i = 0; i < 10; ++i) lines.push_back("line " + std::to_string(i));
    lines.push_back(std::string(120, 'x'));
    // The views point into the strings of lines, so they are taken once the vector is complete;
    // growing it later could move the strings. Both vectors must stay unchanged for as long as the
    // state uses them.
    std::vector<std::string_view> output(lines.begin(), lines.end());
    LuiState s;
    s.phase = LUI_PHASE_FAILED;
    s.reason = "It broke.";
    s.output = output;
    Window w(LUI_PLATFORM_GENERIC);
    open_settings(w, s);

    // All four rows are 54 high here. Without a known good version the return row's hint is short
    // enough for one line, unlike in the test of the settings rows. That puts the heading at 286.
    const float heading_top = 58 + 4 * 54 + 12;
    const PaintCall* heading = w.painter.drawn("Last error");
    ASSERT_NE(heading, nullptr);
    EXPECT_FLOAT_EQ(heading->x, 20);
    EXPECT_FLOAT_EQ(heading->y, heading_top + 9.75f);
    expect_rect(target(w, ID_COPY), 360 - width_of("Copy", 12), heading_top, width_of("Copy", 12), 13, "copy");
    // Reason, blank line, ten lines, the long word in three pieces: 15 lines, in a box of at most 150.
    const float box_top = heading_top + 13 + 8;
    // The word breaks into 57 + 57 + 6 characters, which makes 1 + 1 + 10 + 3 lines. At 16.5 each
    // plus 20 of padding that is 267.5, so 117.5 remain to scroll in a box of 150.
    const float log_content = 15 * 16.5f + 20;
    // The box starts at 307 and the page ends at 440, so the target is 133 high although the
    // region below keeps the full 150. Clicks must not reach the part that is cut off.
    expect_rect(target(w, ID_LOG_BOX), 20, box_top, 340, 440 - box_top, "box, cut to the page");
    EXPECT_FALSE(target(w, ID_LOG_BOX)->focusable);
    const Rect& box = w->regions[REGION_LOG];
    EXPECT_FLOAT_EQ(box.y, box_top);
    EXPECT_FLOAT_EQ(box.h, 150);
    EXPECT_FLOAT_EQ(w->scroll_max[REGION_LOG], log_content - 150);
    // The box ends at 457, 17 points below the page's bottom at 440, and that is as far as the
    // page scrolls.
    EXPECT_FLOAT_EQ(w->scroll_max[REGION_SETTINGS], box_top + 150 - 58 - 382);
    // The page's scroll thumb keeps clear of the content, which ends at 360.
    const auto fills = w.painter.all(Op::FillRect);
    EXPECT_TRUE(std::any_of(fills.begin(), fills.end(),
                            [](const PaintCall* c) { return c->w == 3 && c->x == 16 + 356 - 5; }));
    const PaintCall* first = w.painter.drawn("It broke.");
    ASSERT_NE(first, nullptr);
    EXPECT_FLOAT_EQ(first->x, 32);
    EXPECT_FLOAT_EQ(first->y, box_top + 10 + (16.5f - 11) / 2 + 8.25f);
    EXPECT_EQ(first->style.font, LUI_FONT_MONO);
    // It is the twelfth line, starting 10 + 11 * 16.5 = 191.5 into the content, past the box's
    // 150.
    EXPECT_EQ(w.painter.drawn("line 9"), nullptr) << "below the box's bottom";
    EXPECT_TRUE(w.painter.clipsBalanced());

    // The box scrolls first under the pointer; a new state wraps again and starts at the top.
    lui_scroll(w.model.get(), 100, box_top + 20, 1000, 6);
    EXPECT_FLOAT_EQ(w->scroll[REGION_LOG], log_content - 150);
    frame(w, 7);
    EXPECT_NE(w.painter.drawn("line 9"), nullptr);
    EXPECT_EQ(w.painter.drawn("It broke."), nullptr);
    EXPECT_NE(w.painter.drawn(std::string(57, 'x')), nullptr) << "a word wider than the box is broken";
    // The last piece of the word. At full scroll it starts 123.5 into the box, just above the
    // page's cut at 133, so it is drawn without scrolling the page.
    EXPECT_NE(w.painter.drawn(std::string(6, 'x')), nullptr);
    // Changing the reason alone is enough to wrap the text again and send the box back to its top;
    // the output lines stay as they were.
    s.reason = "It broke again.";
    w.state(s, 8);
    frame(w, 9);
    EXPECT_EQ(w->scroll[REGION_LOG], 0);
    EXPECT_NE(w.painter.drawn("It broke again."), nullptr);

    // Without a log text there is nothing to scroll.
    s.reason = {};
    // Both parts have to be empty for the box to go, since either would give it text. The phase is
    // still failed, so the box depends on its text and not on the phase alone.
    s.output = {};
    w.state(s, 10);
    frame(w, 11);
    EXPECT_EQ(w.painter.drawn("Last error"), nullptr);
    EXPECT_EQ(w->scroll_max[REGION_LOG], 0);
    EXPECT_EQ(w->scroll_max[REGION_SETTINGS], 0);
    EXPECT_EQ(target(w, ID_COPY), nullptr);
}
