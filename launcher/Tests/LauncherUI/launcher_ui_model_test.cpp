/*
 * Drives the launcher's window model through its lui_ calls and checks its fields, return values
 * and queued actions. A typical test makes a Window, sends it a LuiState, paints a frame whose
 * boxes become the targets, sends pointer or key input, and reads back the actions. Input is
 * matched against the targets of the last painted frame, so a pointer test has to paint before it
 * clicks. Time is an argument in seconds and never read from a clock, so a test can jump thirty
 * seconds or a billion and get the same result on each run. kinds() and actions() empty the queue
 * as they read it, so each check sees only what was queued since the previous one.
 */
#include "launcher_ui_window.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace lui;
using namespace kestro::test;

namespace {

// The two numbers go in unchecked, so a test can pass NaN, a reversed span or values outside 0 to
// 1 and see what the model makes of them.
LuiState starting(double from, double to) {
    LuiState s;
    s.phase = LUI_PHASE_STARTING;
    s.progress = from;
    s.progress_to = to;
    return s;
}

LuiState in_phase(int phase) {
    LuiState s;
    s.phase = phase;
    return s;
}

// The caller owns the strings in storage and has to keep them as long as the list is used. A
// second call with the same storage clears the strings of the earlier list.
std::vector<LuiChange> files(int n, std::vector<std::string>& storage) {
    storage.clear();
    // All strings are added before the loop below takes entries from them, because a growing
    // vector moves its elements and would leave references to the earlier ones dangling.
    for (int i = 0; i < n; ++i) storage.push_back("dir/file-" + std::to_string(i));
    std::vector<LuiChange> out;
    for (const auto& p : storage) out.push_back({p, "changed"});
    return out;
}

}  // namespace

TEST(LuiModel, ActionNamesAreFixedAndNoneOutsideTheKinds) {
    const char* names[] = {"none",     "start",    "repair", "return", "reinstall", "accept",
                           "shutdown", "openLogs", "close",  "reveal", "drag",      "copy"};
    // The literal numbers 0 to 11 tie each kind to its name, so inserting or reordering a kind
    // fails here. The next two lines take the nearest values outside the range, 12 and -1.
    for (int kind = 0; kind <= 11; ++kind) EXPECT_EQ(lui_action_name(kind), names[kind]) << kind;
    EXPECT_EQ(lui_action_name(12), "none");
    EXPECT_EQ(lui_action_name(-1), "none");
}

TEST(LuiModel, NewModelShowsTheIdleMainViewAndWantsAPaint) {
    Window w;
    ASSERT_TRUE(w.model);
    EXPECT_EQ(lui_dirty(w.model.get()), 1);
    EXPECT_EQ(lui_log_text(w.model.get()), "");
    // This is the recovery value a model has before any state arrives. The failure screen test
    // shows what it decides: 1 offers repair, return or reinstall, while 0 and 2 offer a plain
    // start.
    EXPECT_EQ(w->recovery, 1);
    EXPECT_EQ(w->hovered, -1);
    EXPECT_EQ(w->pressed, -1);
    EXPECT_EQ(w->focused, -1);
    EXPECT_EQ(anim_value(w->view_fade[VIEW_MAIN], 0), 1);
    EXPECT_EQ(anim_value(w->view_fade[VIEW_SETTINGS], 0), 0);
    EXPECT_EQ(anim_value(w->view_fade[VIEW_CHANGED], 0), 0);
    EXPECT_EQ(anim_value(w->layer_fade[LUI_PHASE_IDLE], 0), 1);
    // A layer that isn't showing rests at offset 4, so that it has a distance to slide when its
    // phase begins; the layer on show sits at 0.
    EXPECT_EQ(anim_value(w->layer_offset[LUI_PHASE_FAILED], 0), 4);
    EXPECT_FALSE(w->mark[0].empty());
    // Nothing moves on a fresh model: the first frame is the last until something happens.
    EXPECT_EQ(w.paint(5), 0);
    EXPECT_EQ(lui_dirty(w.model.get()), 0);
    // Freeing null has to be accepted. There is no result to compare, so the check is simply that
    // the call returns.
    lui_free(nullptr);
}

TEST(LuiModel, TheActionRingKeepsTheOldestSixteenInOrderAndDropsTheRest) {
    Window w;
    w.paint(1);  // no targets: every press is on empty space
    // Seventeen presses go into sixteen places. Start and drag alternate, so a lost, doubled or
    // swapped entry shows up as a wrong kind. The seventeenth, at i = 16, is a start and is the
    // one dropped: new entries give way, old ones aren't overwritten.
    for (int i = 0; i < 17; ++i) {
        if (i % 2 == 0)
            w.key(LUI_KEY_RETURN, 1);  // idle: start
        else
            lui_pointer_down(w.model.get(), 50, 50, 1);  // drag
    }
    const auto got = w.kinds();
    ASSERT_EQ(got.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], i % 2 == 0 ? LUI_ACTION_START : LUI_ACTION_DRAG) << i;
    // The ring goes on working across its end.
    for (int i = 0; i < 3; ++i) w.key(LUI_KEY_RETURN, 1);
    // With sixteen entries written and read, these three are stored past the end of the ring and
    // so in its first places again. The 1 is the start kind, as in the name table of the first
    // test.
    EXPECT_EQ(w.kinds(), (std::vector<int>{1, 1, 1}));
    LuiAction a;
    // An empty queue answers 0, which is how a reading loop knows when to stop.
    EXPECT_EQ(lui_next_action(w.model.get(), &a), 0);
}

TEST(LuiModel, StateTextsAreCopiedAndTheReasonGetsOneLine) {
    Window w;
    std::string reason = "  Couldn't\t start\r\n  the   app \n";
    std::string line = "out";
    std::vector<std::string_view> output = {line};
    LuiState s = in_phase(LUI_PHASE_FAILED);
    s.reason = reason;
    s.title = "Title";
    s.status = "Status";
    s.version = "1.2";
    s.output = output;
    w.state(s, 1);
    // Overwriting the caller's strings after the call, at the same length, would show through in
    // the checks below if the model had kept references to them.
    reason.assign(reason.size(), 'x');
    line = "xxx";
    // The one-line form trims both ends and turns each run of spaces, tabs and line breaks into
    // one space. The full reason is kept beside it unchanged, because the log text is built from
    // that one.
    EXPECT_EQ(w->reason_line, "Couldn't start the app");
    EXPECT_EQ(w->reason, "  Couldn't\t start\r\n  the   app \n");
    EXPECT_EQ(w->title, "Title");
    EXPECT_EQ(w->status, "Status");
    EXPECT_EQ(w->version, "1.2");
    // Here line feeds stay, while each tab and each carriage return becomes one space: "\t " gives
    // two spaces and "\r\n" gives " \n". The reason's own last line feed stays as well, so with
    // the blank line that separates the output three line feeds stand before "out".
    EXPECT_EQ(lui_log_text(w.model.get()), "  Couldn't  start \n  the   app \n\n\nout");
}

TEST(LuiModel, LogTextJoinsReasonAndOutputOnlyWhenThereIsOutput) {
    // A blank line parts the reason from the output. Output made only of empty lines counts as
    // none, so "Failed" stays alone, yet an empty line among real ones is kept: "a", "", "b" gives
    // "a\n\nb". Without a reason there is no separator, and {"", "x"} starts with its own empty
    // line.
    const struct {
        std::string reason;
        std::vector<std::string_view> output;
        std::string log;
    } cases[] = {
        {"Failed", {}, "Failed"},
        {"Failed", {"", ""}, "Failed"},
        {"Failed", {"a", "", "b"}, "Failed\n\na\n\nb"},
        {"", {"a", "b"}, "a\nb"},
        {"", {"", "x"}, "\nx"},
        {"", {}, ""},
        {"r\tr\r", {"o\tu\rt"}, "r r \n\no u t"},
    };
    for (const auto& c : cases) {
        Window w;
        LuiState s = in_phase(LUI_PHASE_FAILED);
        s.reason = c.reason;
        s.output = c.output;
        w.state(s, 1);
        EXPECT_EQ(lui_log_text(w.model.get()), c.log) << c.reason;
    }
}

TEST(LuiModel, ProgressSpansAreCleanedUp) {
    // Both ends are limited to 0 to 1, and the end is never below the start. A NaN start becomes 0
    // and a NaN end becomes the start, so {0.3, NaN} gives 0.3 to 0.3, while the reversed {0.5,
    // 0.2} gives 0.5 to 0.5.
    const struct {
        double from, to, start, end;
    } cases[] = {
        {NAN, 2, 0, 1},       {0.5, 0.2, 0.5, 0.5}, {0.3, NAN, 0.3, 0.3},
        {-1, 0.5, 0, 0.5},    {2, 3, 1, 1},         {0.25, 0.75, 0.25, 0.75},
    };
    for (const auto& c : cases) {
        Window w;
        w.state(starting(c.from, c.to), 1);
        EXPECT_EQ(w->span_start, c.start) << c.from << " " << c.to;
        EXPECT_EQ(w->span_end, c.end) << c.from << " " << c.to;
    }
}

TEST(LuiModel, TheBarCreepsHalfWayInThirtySecondsAndStopsShortOfTheEnd) {
    Window w;
    w.state(starting(0, 1), 100);
    EXPECT_EQ(w->percent, 0);
    // After t seconds the bar has covered t / (30 + t) of its span. Here t = 130 - 100 = 30, so 30
    // / 60 = 0.5. The share grows with t but never gets to 1.
    w.paint(130);
    EXPECT_DOUBLE_EQ(w->shown, 0.5);
    EXPECT_EQ(w->percent, 50);
    // A span that ends before completion never shows 100, however long it runs.
    w.state(starting(0.2, 0.6), 130);
    // By its own span the bar would now be at 0.2 + 0.4 * 0.5 = 0.4, less than the 0.5 already
    // shown, so the higher value stays.
    w.paint(160);
    EXPECT_EQ(w->percent, 50);  // never backwards within the phase
    // After nearly a billion seconds the position is a hair under 0.6. The percentage is rounded
    // down, which gives 59 and not 60.
    w.paint(1e9);
    EXPECT_EQ(w->percent, 59);
    // Only a span that ends at completion may reach 100.
    w.state(starting(1, 1), 2e9);
    EXPECT_EQ(w->percent, 100);
    // The position stays at 1 because it may not fall within the phase, but this span ends at 0.6,
    // so the number is held at 99. The position and the percentage therefore follow separate
    // rules.
    w.state(starting(0.2, 0.6), 2e9 + 1);
    EXPECT_EQ(w->shown, 1);
    EXPECT_EQ(w->percent, 99);
}

TEST(LuiModel, ResendingTheSameSpanKeepsCreepingButEnteringAgainStartsOver) {
    Window w;
    w.state(starting(0, 1), 100);
    w.state(starting(0, 1), 115);  // the same span: its time stays 100
    // Were the start time moved to 115 by the second call, this would be 15 / 45 and show 33. A
    // host that resends its state often would then hold the bar back.
    w.paint(130);
    EXPECT_EQ(w->percent, 50);
    // Leaving the phase and entering it again restarts the creep from the new time.
    w.state(in_phase(LUI_PHASE_FAILED), 140);
    // Leaving the starting phase resets the position, and that is what allows the next start to
    // begin below the last one.
    EXPECT_EQ(w->shown, 0);
    w.state(starting(0, 1), 200);
    w.paint(210);
    EXPECT_EQ(w->percent, 25);  // 10 / (30 + 10)
}

TEST(LuiModel, TheBarNeverGoesBackwardsWithinOneStartingPhase) {
    Window w;
    // The spans jump ahead (0.4 after about 0.12), fall back (0.1 to 0.2), shrink to nothing (0 to
    // 0) and finish high, so both a forward jump and a lower span are tried against the rule.
    const struct {
        double from, to, at;
    } steps[] = {{0, 0.5, 0}, {0.4, 0.9, 10}, {0.1, 0.2, 20}, {0, 0, 30}, {0.05, 0.3, 60}, {0.95, 1, 90}};
    double last_shown = 0;
    float last_target = 0;
    for (const auto& st : steps) {
        w.state(starting(st.from, st.to), st.at);
        // The step of 0.25 s is the interval at which the bar gets a new target, so each tick
        // within the ten seconds is looked at.
        for (double t = st.at; t < st.at + 10; t += 0.25) {
            w.paint(t);
            EXPECT_GE(w->shown, last_shown) << t;
            // The animation's target is checked as well as the logical position: if the target
            // dropped, the drawn bar would slide back even with the position correct.
            EXPECT_GE(w->bar.to, last_target) << t;
            EXPECT_LE(w->shown, 1);
            last_shown = w->shown;
            last_target = w->bar.to;
        }
    }
    // Without this the loop would also pass for a bar that never moved. The last span starts at
    // 0.95, so the position has to be at least there.
    EXPECT_GE(w->shown, 0.95);
}

TEST(LuiModel, ABarTickRetargetsTheBarSmoothlyFromWhereItIs) {
    Window w;
    w.state(starting(0, 1), 0);
    w.paint(30);  // shown 0.5, animating from 0 over 0.4 s
    // 30.2 is half way through the 0.4 s animation, so the drawn bar must lie strictly between 0
    // and its target 0.5.
    const float mid = anim_value(w->bar, 30.2);
    EXPECT_GT(mid, 0);
    EXPECT_LT(mid, 0.5);
    w.paint(30.2);  // not yet the next tick: the animation isn't touched
    EXPECT_EQ(w->bar.start, 30);
    // A quarter second after the last tick the bar gets a new target while the old motion is still
    // under way. The new motion has to begin at the value the old curve had at this moment, or the
    // bar would jump.
    w.paint(30.25);
    EXPECT_EQ(w->bar.start, 30.25);
    EXPECT_NEAR(w->bar.from, anim_value(Anim{0, 0.5f, 30, 0.4f, &EASE_OUT}, 30.25), 1e-6);
}

TEST(LuiModel, ChangeListsKeepTwoHundredRowsAndCountTheRest) {
    Window w;
    std::vector<std::string> storage;
    const auto many = files(250, storage);
    LuiState s = in_phase(LUI_PHASE_CHANGED);
    s.changes = many;
    // The host can leave out rows of its own and report them here. The model adds the 50 it drops
    // itself, 250 - 200, to these 3 and arrives at 53.
    s.more_changes = 3;
    w.state(s, 1);
    EXPECT_EQ(w->change_paths.size(), 200u);
    EXPECT_EQ(w->change_folders.size(), 200u);
    EXPECT_EQ(w->change_paths[199], "dir/file-199");
    EXPECT_EQ(w->more_changes, 53);
}

TEST(LuiModel, AnUnchangedChangeListKeepsItsScrollPosition) {
    std::vector<std::string> storage;
    const auto base = files(30, storage);
    auto with_kind = base;
    with_kind[7].kind = "added";
    auto shorter = base;
    shorter.pop_back();
    // The changed path lives in a copy of the strings, so altering it leaves base as it was. Each
    // of the three variants differs from base in one respect only: a kind, the count or a path.
    std::vector<std::string> other_paths = storage;
    other_paths[29] += "x";
    auto renamed = base;
    renamed[29].path = other_paths[29];

    const struct {
        const char* name;
        const std::vector<LuiChange>* next;
        float scroll;
    } cases[] = {{"same", &base, 40}, {"kind", &with_kind, 0}, {"count", &shorter, 0}, {"path", &renamed, 0}};
    for (const auto& c : cases) {
        Window w;
        LuiState s = in_phase(LUI_PHASE_CHANGED);
        s.changes = base;
        w.state(s, 1);
        // The scroll position and the cached folder below act as markers. Both survive if the
        // model recognises the list as the same, and both are cleared if it takes the list as new.
        w->scroll[REGION_CHANGES] = 40;
        w->change_folders[3] = "cached";
        s.changes = *c.next;
        w.state(s, 2);
        EXPECT_EQ(w->scroll[REGION_CHANGES], c.scroll) << c.name;
        EXPECT_EQ(w->change_folders[3].has_value(), c.scroll > 0) << c.name;
    }
    // More than the kept rows never equals what was kept: copied and reset every time.
    Window w;
    // One row more than the 200 kept is the smallest list that shows this. It also rebuilds
    // storage, and with it the strings base was made from, so base and its variants must not be
    // used from here on.
    const auto many = files(201, storage);
    LuiState s = in_phase(LUI_PHASE_CHANGED);
    s.changes = many;
    w.state(s, 1);
    w->scroll[REGION_CHANGES] = 40;
    w.state(s, 2);
    EXPECT_EQ(w->scroll[REGION_CHANGES], 0);
}

TEST(LuiModel, AnimationsFollowTheirCurveAndRetargetWithoutJumping) {
    Anim a;
    anim_set(a, 0);
    // The arguments after the animation are the new target, the start time, the duration and the
    // curve: from 0 to 1, beginning at 10 and lasting one second. Before the start the value holds
    // at the old end, and after the finish it holds at the new one.
    anim_retarget(a, 1, 10, 1, EASE_OUT);
    EXPECT_EQ(anim_value(a, 9), 0);
    EXPECT_EQ(anim_value(a, 10), 0);
    EXPECT_EQ(anim_value(a, 11), 1);
    EXPECT_EQ(anim_value(a, 12), 1);
    const float half = anim_value(a, 10.5);
    EXPECT_GT(half, 0.5);  // eases out: more than half way at half time
    EXPECT_LT(half, 1);
    EXPECT_TRUE(anim_running(a, 10.5));
    EXPECT_FALSE(anim_running(a, 11));

    // Mid-animation: the new motion starts where the old one was.
    anim_retarget(a, 0, 10.5, 1, EASE);
    EXPECT_FLOAT_EQ(a.from, half);
    EXPECT_FLOAT_EQ(anim_value(a, 10.5), half);
    // The same target again changes nothing: no restart on every call.
    const Anim before = a;
    anim_retarget(a, 0, 10.8, 1, EASE);
    EXPECT_EQ(a.start, before.start);
    EXPECT_EQ(a.from, before.from);
    // NaN never equals the kept target.
    anim_retarget(a, NAN, 10.9, 1, EASE);
    // The "same target" shortcut compares with the kept target, and NaN is unequal to everything,
    // itself included. Such a call therefore restarts the motion.
    EXPECT_EQ(a.start, 10.9);
    // A duration of 0 puts the value on its target at once, which also gets the animation out of
    // the NaN left by the call before.
    anim_retarget(a, 0, 11, 0, EASE);
    EXPECT_EQ(anim_value(a, 11), 0);

    // The curve is solved for x: the linear curve gives back its input.
    const Curve linear{0.25f, 0.25f, 0.75f, 0.75f};
    // Both control points lie on the diagonal, so y equals x all along this cubic curve, but
    // neither equals the curve's parameter: at parameter 0.1 both are 0.082. Using the time as the
    // parameter directly would miss the tolerance at 0.1.
    for (double f : {0.1, 0.3, 0.5, 0.77, 0.95}) {
        Anim l{0, 1, 0, 1, &linear};
        EXPECT_NEAR(anim_value(l, f), f, 1e-4) << f;
    }
}

TEST(LuiModel, ViewsFollowThePhaseAndTheSettings) {
    Window w;
    lui_show_settings(w.model.get(), 1, 1);
    EXPECT_TRUE(w->settings_open);
    // The fades are checked by their targets and not by their current values, so no time has to
    // pass before the checks.
    EXPECT_EQ(w->view_fade[VIEW_SETTINGS].to, 1);
    EXPECT_EQ(w->view_fade[VIEW_MAIN].to, 0);
    EXPECT_EQ(w->view_offset[VIEW_MAIN].to, 1);
    // Phase 5 closes settings and shows only the changed view; settings can't open over it.
    w.state(in_phase(LUI_PHASE_CHANGED), 2);
    EXPECT_FALSE(w->settings_open);
    lui_show_settings(w.model.get(), 1, 3);
    // The request made during the changed phase is refused and not remembered: the flag stays
    // false, and the settings view keeps its fade target of 0.
    EXPECT_FALSE(w->settings_open);
    EXPECT_EQ(w->view_fade[VIEW_CHANGED].to, 1);
    EXPECT_EQ(w->view_fade[VIEW_SETTINGS].to, 0);
    EXPECT_EQ(w->view_fade[VIEW_MAIN].to, 0);
    w.state(in_phase(LUI_PHASE_FAILED), 4);
    EXPECT_EQ(w->failure_fade.to, 1);
    EXPECT_EQ(w->layer_fade[LUI_PHASE_FAILED].to, 1);
    EXPECT_EQ(w->layer_offset[LUI_PHASE_FAILED].to, 0);
    EXPECT_EQ(w->layer_fade[LUI_PHASE_IDLE].to, 0);
    EXPECT_EQ(w->layer_offset[LUI_PHASE_IDLE].to, 4);
}

TEST(LuiModel, FramesSettleOutsideStartingAndKeepGoingWhileStarting) {
    Window w;
    w.state(in_phase(LUI_PHASE_FAILED), 10);
    // A result of 1 asks the host for another frame. The fades begun at 10 still run at 10.1 and
    // are over by 11, so the host can stop painting then.
    EXPECT_EQ(w.paint(10.1), 1);  // fading
    EXPECT_EQ(w.paint(11), 0);
    // Painting again with nothing new stays still: no animation is restarted.
    EXPECT_EQ(w.paint(12), 0);
    w.state(starting(0, 0.5), 20);
    EXPECT_EQ(w.paint(25), 1);
    // The creep never reaches the end of its span, so a starting phase goes on asking for frames
    // even after 4980 seconds.
    EXPECT_EQ(w.paint(5000), 1);
    // A hover change found at the end of a frame asks for another.
    w.state(in_phase(LUI_PHASE_IDLE), 6000);
    EXPECT_EQ(w.paint(6001), 0);
    // No target exists yet, so the move itself hovers nothing. The pointer position is remembered
    // and matched when the next frame brings its boxes, and that late change is what makes the
    // frame ask for one more.
    lui_pointer_move(w.model.get(), 15, 15, 6001);
    EXPECT_EQ(w.paint(6001, boxes({{ID_START, 10, 10, 20, 20}})), 1);
    EXPECT_EQ(w->hovered, ID_START);
    EXPECT_EQ(w.paint(6002, boxes({{ID_START, 10, 10, 20, 20}})), 0);
}

TEST(LuiModel, HitTestingTakesTheLastAddedTargetAndHalfOpenEdges) {
    Window w;
    // The gear covers x 60 to 90 and y 20 to 50 and lies over the start button, which covers x 10
    // to 110 and y 10 to 50. It was added last, so it wins where they overlap. Left and top edges
    // belong to a box, right and bottom edges don't: y = 50 misses both.
    w.paint(1, boxes({{ID_START, 10, 10, 100, 40}, {ID_GEAR, 60, 20, 30, 30}}));
    const struct {
        float x, y;
        int id;
    } cases[] = {
        {10, 10, ID_START},   {109.9f, 49.9f, ID_START}, {110, 30, -1}, {50, 50, -1},  {9.99f, 30, -1},
        {60, 20, ID_GEAR},    {89.9f, 49.9f, ID_GEAR},   {90, 30, ID_START}, {70, 49, ID_GEAR}, {70, 50, -1},
    };
    for (const auto& c : cases) {
        // hit() gives an index into the target table and not an id, with -1 for nothing, so the
        // index is checked before it is used.
        const int i = hit(w.m(), c.x, c.y);
        EXPECT_EQ(i < 0 ? -1 : w->targets[i].id, c.id) << c.x << "," << c.y;
    }
}

TEST(LuiModel, APressActivatesOnlyWhenReleasedOnTheSameEnabledTarget) {
    const Views two = boxes({{ID_START, 0, 0, 50, 50}, {ID_SHUT_DOWN, 100, 0, 50, 50}});
    {
        Window w;
        w.paint(1, two);
        w.click(10, 10, 1);
        EXPECT_EQ(w.kinds(), (std::vector<int>{LUI_ACTION_START}));
        EXPECT_EQ(w->pressed, -1);
        // Focus comes from the press and stays after the release, while pressed is cleared.
        EXPECT_EQ(w->focused, ID_START);
    }
    {  // moved off before the release
        Window w;
        w.paint(1, two);
        lui_pointer_down(w.model.get(), 10, 10, 1);
        EXPECT_EQ(w->press[ID_START].to, 1);
        lui_pointer_move(w.model.get(), 70, 10, 1.1);
        lui_pointer_up(w.model.get(), 70, 10, 1.2);
        EXPECT_TRUE(w.kinds().empty());
        // The press animation has to go back even though nothing was activated, or the button
        // would keep looking held down.
        EXPECT_EQ(w->press[ID_START].to, 0);
    }
    {  // released over another control
        Window w;
        w.paint(1, two);
        lui_pointer_down(w.model.get(), 10, 10, 1);
        lui_pointer_up(w.model.get(), 110, 10, 1.2);
        EXPECT_TRUE(w.kinds().empty());
    }
    {  // the control moved away under the pointer between press and release
        Window w;
        w.paint(1, two);
        lui_pointer_down(w.model.get(), 10, 10, 1);
        // The release is matched against the newest frame. The button now lies at y 200 to 250, so
        // the point (10, 10) finds nothing, though the pointer never moved.
        w.paint(1.1, boxes({{ID_START, 0, 200, 50, 50}}));
        lui_pointer_up(w.model.get(), 10, 10, 1.2);
        EXPECT_TRUE(w.kinds().empty());
    }
    {  // a newer frame disabled it before the release
        Window w;
        w.paint(1, two);
        lui_pointer_down(w.model.get(), 10, 10, 1);
        w.paint(1.1, boxes({{ID_START, 0, 0, 50, 50, false}}));
        lui_pointer_up(w.model.get(), 10, 10, 1.2);
        EXPECT_TRUE(w.kinds().empty());
    }
    {  // a release with no press does nothing
        Window w;
        w.paint(1, two);
        lui_pointer_up(w.model.get(), 10, 10, 1);
        EXPECT_TRUE(w.kinds().empty());
    }
}

TEST(LuiModel, HoverFollowsTheTargetsOfTheLastFrame) {
    Window w;
    // After the id and the rectangle, a box takes whether it is enabled, then whether it can be
    // focused, then its scroll region. The log box here is enabled but can't be focused.
    w.paint(1, boxes({{ID_START, 0, 0, 50, 50}, {ID_LOG_BOX, 0, 100, 50, 50, true, false}}));
    lui_pointer_move(w.model.get(), 10, 10, 1);
    EXPECT_EQ(w->hovered, ID_START);
    EXPECT_EQ(w->hover[ID_START].to, 1);
    // The target moves away from under a still pointer: the next frame drops the hover.
    w.paint(2, boxes({{ID_START, 200, 0, 50, 50}}));
    EXPECT_EQ(w->hovered, -1);
    EXPECT_EQ(w->hover[ID_START].to, 0);
    // The hover changed after the frame had been laid out, so that picture is already out of date
    // and the model has to ask for a new one.
    EXPECT_EQ(lui_dirty(w.model.get()), 1);
    // ... and comes back.
    w.paint(3, boxes({{ID_START, 0, 0, 50, 50}}));
    EXPECT_EQ(w->hovered, ID_START);
    // Targets that can't be focused, or are disabled, take no hover.
    w.paint(4, boxes({{ID_LOG_BOX, 0, 0, 50, 50, true, false}}));
    EXPECT_EQ(w->hovered, -1);
    w.paint(5, boxes({{ID_START, 0, 0, 50, 50, false}}));
    EXPECT_EQ(w->hovered, -1);
    w.paint(6, boxes({{ID_START, 0, 0, 50, 50}}));
    lui_pointer_leave(w.model.get(), 7);
    EXPECT_EQ(w->hovered, -1);
}

TEST(LuiModel, PressesOnEmptySpaceDragTheWindowExceptWhereTheSystemDoes) {
    for (int platform : {LUI_PLATFORM_GENERIC, LUI_PLATFORM_TITLE_BAR, LUI_PLATFORM_SYSTEM_DRAG}) {
        Window w(platform);
        w.paint(1, boxes({{ID_LOG_BOX, 0, 100, 100, 100, true, false}}));
        // Focus is set by hand, with no such target in the frame, to show that a press on empty
        // space clears it on each platform, also where no drag is queued.
        w.m().focused = ID_START;
        lui_pointer_down(w.model.get(), 200, 200, 1);
        EXPECT_EQ(w->focused, -1);
        // A press on the log box neither drags nor focuses.
        lui_pointer_down(w.model.get(), 50, 150, 1);
        // Both presses are read together: a single drag means that the first press queued it and
        // the one on the log box added nothing.
        const auto got = w.kinds();
        if (platform == LUI_PLATFORM_SYSTEM_DRAG)
            EXPECT_TRUE(got.empty());
        else
            EXPECT_EQ(got, (std::vector<int>{LUI_ACTION_DRAG})) << platform;
        EXPECT_EQ(w->pressed, -1);
    }
}

TEST(LuiModel, DisabledControlsNeverActivate) {
    Window w;
    const Views disabled = boxes({{ID_RETURN, 0, 0, 80, 28, false}, {ID_OPEN_LOGS, 0, 40, 80, 28}});
    w.paint(1, disabled);
    w.click(10, 10, 1);
    EXPECT_EQ(w->pressed, -1);
    EXPECT_EQ(w->focused, -1);
    // Focus reached it while it was enabled; a newer frame disabled it.
    w.paint(2, boxes({{ID_RETURN, 0, 0, 80, 28}, {ID_OPEN_LOGS, 0, 40, 80, 28}}));
    w.key(LUI_KEY_TAB, 2);
    EXPECT_EQ(w->focused, ID_RETURN);
    w.paint(3, disabled);
    EXPECT_EQ(w->focused, ID_RETURN);  // still in the frame
    // The model is idle, where Return without focus would start the app. A focused but disabled
    // control has to swallow the key, and the empty queue below shows that it doesn't fall through
    // to that start.
    w.key(LUI_KEY_RETURN, 3);
    w.key(LUI_KEY_SPACE, 3);
    EXPECT_TRUE(w.kinds().empty());
    // Tab skips it.
    w.key(LUI_KEY_TAB, 4);
    EXPECT_EQ(w->focused, ID_OPEN_LOGS);
    w.key(LUI_KEY_TAB, 4);
    // With one candidate left, Tab wraps round to the same control.
    EXPECT_EQ(w->focused, ID_OPEN_LOGS);
}

TEST(LuiModel, ReturnOnTheFailureScreenDoesWhatThePrimaryButtonWould) {
    const struct {
        int recovery;
        bool repair, known_good;
        int action;
    } cases[] = {
        {1, true, true, LUI_ACTION_REPAIR},      {1, true, false, LUI_ACTION_REPAIR},
        {1, false, true, LUI_ACTION_RETURN},     {1, false, false, LUI_ACTION_REINSTALL},
        {0, true, true, LUI_ACTION_START},       {2, false, false, LUI_ACTION_START},
    };
    for (const auto& c : cases) {
        Window w;
        LuiState s = in_phase(LUI_PHASE_FAILED);
        s.recovery = c.recovery;
        s.can_repair = c.repair;
        s.has_known_good = c.known_good;
        w.state(s, 1);
        w.paint(2, boxes({{ID_FAILURE_PRIMARY, 80, 342, 220, 40}}));
        // Nothing has focus yet, so this takes the keyboard shortcut, while the click goes through
        // the button. Both have to choose alike: repair first, then return if there is a known
        // good state, and reinstall last. Unlike the settings row, this reinstall asks for no
        // confirmation.
        w.key(LUI_KEY_RETURN, 2);
        w.click(100, 350, 2);
        EXPECT_EQ(w.kinds(), (std::vector<int>{c.action, c.action})) << c.recovery << c.repair << c.known_good;
        // Space without focus does nothing.
        w.m().focused = -1;
        // The click above gave the button focus, which is why it had to be cleared first: Space
        // would otherwise activate it again.
        w.key(LUI_KEY_SPACE, 3);
        EXPECT_TRUE(w.kinds().empty());
    }
}

TEST(LuiModel, ReturnWithoutFocusStartsWhenIdleAndAcceptsChangesButNothingElse) {
    const struct {
        int phase;
        bool settings;
        std::vector<int> kinds;
    } cases[] = {
        {LUI_PHASE_IDLE, false, {LUI_ACTION_START}},   {LUI_PHASE_CHANGED, false, {LUI_ACTION_ACCEPT}},
        {LUI_PHASE_IDLE, true, {}},                    {LUI_PHASE_STARTING, false, {}},
        {LUI_PHASE_RUNNING, false, {}},                {LUI_PHASE_STOPPING, false, {}},
    };
    for (const auto& c : cases) {
        Window w;
        w.state(in_phase(c.phase), 1);
        // Settings are opened after the state is sent. The idle case with settings open shows that
        // Return doesn't start an app whose main view is covered.
        if (c.settings) lui_show_settings(w.model.get(), 1, 1);
        w.key(LUI_KEY_RETURN, 1);
        EXPECT_EQ(w.kinds(), c.kinds) << c.phase << c.settings;
    }
}

TEST(LuiModel, ActivationsQueueTheirActions) {
    const struct {
        int id;
        bool known_good;
        std::vector<LuiAction> actions;
    } cases[] = {
        {ID_START, false, {{LUI_ACTION_START, 0}}},
        {ID_SHUT_DOWN, false, {{LUI_ACTION_SHUTDOWN, 0}}},
        {ID_UNDO, true, {{LUI_ACTION_RETURN, 0}}},
        {ID_UNDO, false, {{LUI_ACTION_REINSTALL, 0}}},
        {ID_CLOSE, false, {{LUI_ACTION_CLOSE, 0}}},
        {ID_OPEN_LOGS, false, {{LUI_ACTION_OPEN_LOGS, 0}}},
        {ID_COPY, false, {{LUI_ACTION_COPY, 0}}},
        {ID_START_ANYWAY, false, {{LUI_ACTION_ACCEPT, 0}}},
        {ID_RESTORE, true, {{LUI_ACTION_RETURN, 0}}},
        {ID_RESTORE, false, {{LUI_ACTION_CLOSE, 0}}},
        {ID_LOG_BOX, false, {}},
        {ID_CHANGE_ROW + 2, false, {{LUI_ACTION_REVEAL, 2}}},
        {ID_CHANGE_ROW + 3, false, {}},  // no such row
    };
    std::vector<std::string> storage;
    const auto three = files(3, storage);
    for (const auto& c : cases) {
        Window w;
        LuiState s = in_phase(LUI_PHASE_IDLE);
        s.has_known_good = c.known_good;
        s.changes = three;
        w.state(s, 1);
        w.paint(1, boxes({{c.id, 0, 0, 50, 50}}));
        // The frame's own request is cleared, so the check at the end can only be met by the
        // click. It holds even for ids that queue nothing, such as the log box.
        w.m().dirty = false;
        w.click(10, 10, 1);
        const auto got = w.actions();
        ASSERT_EQ(got.size(), c.actions.size()) << c.id;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.actions[i].kind) << c.id;
            EXPECT_EQ(got[i].index, c.actions[i].index) << c.id;
        }
        EXPECT_EQ(lui_dirty(w.model.get()), 1) << c.id;
    }
}

TEST(LuiModel, SettingsOpenAndCloseThroughTheirControls) {
    Window w;
    w.paint(1, boxes({{ID_GEAR, 0, 0, 30, 30}}));
    w.click(5, 5, 1);
    EXPECT_TRUE(w->settings_open);
    // The control that was pressed belongs to the view being left, so its id must not stay focused
    // in the settings view.
    EXPECT_EQ(w->focused, -1);  // opening clears the focus the press gave
    w.paint(2, boxes({{ID_BACK, 0, 0, 30, 30}, {ID_RETURN, 0, 100, 80, 28}}));
    w.click(5, 5, 2);
    EXPECT_FALSE(w->settings_open);
    lui_show_settings(w.model.get(), 1, 3);
    w.key(LUI_KEY_ESCAPE, 3);
    EXPECT_FALSE(w->settings_open);
    w.key(LUI_KEY_ESCAPE, 3);  // nothing to close
    EXPECT_FALSE(w->settings_open);
    // "Return" closes settings, then goes back.
    lui_show_settings(w.model.get(), 1, 4);
    w.paint(4, boxes({{ID_RETURN, 0, 100, 80, 28}}));
    w.click(5, 110, 4);
    EXPECT_FALSE(w->settings_open);
    // Closing settings is done inside the model and queues nothing, so the host sees just the one
    // action.
    EXPECT_EQ(w.kinds(), (std::vector<int>{LUI_ACTION_RETURN}));
    // "Details" opens them too.
    w.paint(5, boxes({{ID_DETAILS, 0, 0, 30, 30}}));
    w.click(5, 5, 5);
    EXPECT_TRUE(w->settings_open);
}

TEST(LuiModel, ReinstallAsksForConfirmationFirst) {
    Window w;
    const Views row = boxes({{ID_REINSTALL, 0, 0, 84, 28}});
    lui_show_settings(w.model.get(), 1, 1);
    w.paint(1, row);
    w.click(5, 5, 1);
    // The first press only sets a flag, and the host hears nothing of it. The second press clears
    // the flag, closes settings and queues the action.
    EXPECT_TRUE(w->confirm_armed);
    EXPECT_TRUE(w.kinds().empty());
    w.click(5, 5, 2);
    EXPECT_FALSE(w->confirm_armed);
    EXPECT_FALSE(w->settings_open);
    EXPECT_EQ(w.kinds(), (std::vector<int>{LUI_ACTION_REINSTALL}));

    // Closing settings disarms: opened anew, the first press arms again.
    lui_show_settings(w.model.get(), 1, 3);
    w.paint(3, row);
    w.click(5, 5, 3);
    // The row is armed at this point. Had closing left it so, the next click after reopening would
    // reinstall without asking.
    lui_show_settings(w.model.get(), 0, 4);
    EXPECT_FALSE(w->confirm_armed);
    lui_show_settings(w.model.get(), 1, 5);
    w.paint(5, row);
    w.click(5, 5, 5);
    EXPECT_TRUE(w.kinds().empty());
    EXPECT_TRUE(w->confirm_armed);

    // A start disarms it too; idle and failed states keep it.
    w.state(in_phase(LUI_PHASE_FAILED), 6);
    EXPECT_TRUE(w->confirm_armed);
    w.m().dirty = false;
    w.state(starting(0, 0.1), 7);
    // The flag is dropped by the new phase itself. Settings were neither closed nor pressed in
    // between.
    EXPECT_FALSE(w->confirm_armed);
}

TEST(LuiModel, TabWalksTheFocusableTargetsInOrderAndWraps) {
    Window w;
    const Views row = boxes({{ID_START, 0, 0, 10, 10},
                             {ID_LOG_BOX, 0, 20, 10, 10, true, false},
                             {ID_RETURN, 0, 40, 10, 10, false},
                             {ID_OPEN_LOGS, 0, 60, 10, 10},
                             {ID_COPY, 0, 80, 10, 10}});
    w.paint(1, row);
    std::vector<int> forward, backward;
    for (int i = 0; i < 4; ++i) {
        w.key(LUI_KEY_TAB, 1);
        forward.push_back(w->focused);
    }
    // The log box can't be focused and the return button is disabled, so three stops are left. The
    // fourth Tab shows the wrap.
    EXPECT_EQ(forward, (std::vector<int>{ID_START, ID_OPEN_LOGS, ID_COPY, ID_START}));
    EXPECT_TRUE(w->ring_visible);
    w.m().focused = -1;
    for (int i = 0; i < 4; ++i) {
        w.key(LUI_KEY_TAB, 1, true);
        backward.push_back(w->focused);
    }
    // With no focus, Shift+Tab begins at the last stop, as Tab begins at the first. The walk ends
    // on the copy button, which the Space press below relies on.
    EXPECT_EQ(backward, (std::vector<int>{ID_COPY, ID_OPEN_LOGS, ID_START, ID_COPY}));
    // Space activates the focused control; a press hides the ring.
    w.key(LUI_KEY_SPACE, 2);
    EXPECT_EQ(w.kinds(), (std::vector<int>{LUI_ACTION_COPY}));
    lui_pointer_down(w.model.get(), 300, 300, 3);
    EXPECT_FALSE(w->ring_visible);
    // A frame without the focused control drops the focus.
    w.m().focused = ID_COPY;
    // The press on empty space took the focus away, so it was set again by hand. A frame that no
    // longer holds the control then has to drop it, or keys would go to something that isn't on
    // screen.
    w.paint(4, boxes({{ID_START, 0, 0, 10, 10}}));
    EXPECT_EQ(w->focused, -1);
    // No candidates: nothing happens.
    w.paint(5, boxes({{ID_LOG_BOX, 0, 0, 10, 10, true, false}}));
    w.m().dirty = false;
    w.key(LUI_KEY_TAB, 5);
    EXPECT_EQ(w->focused, -1);
    // A Tab that changes nothing must not cause a repaint.
    EXPECT_EQ(lui_dirty(w.model.get()), 0);
}

TEST(LuiModel, TabScrollsAFocusedRowIntoItsRegion) {
    // Region 2 shows 100 points of a 400-point list; rows of 40 every 41 points.
    const auto list = [](Window& w, float scroll) {
        w->regions[REGION_CHANGES] = {18, 100, 344, 100};
        w->scroll_max[REGION_CHANGES] = 300;
        w->scroll[REGION_CHANGES] = scroll;
        std::vector<Box> rows;
        // The rows are laid out with the scroll position already taken off, as a host would draw
        // them, so the model gets positions in window coordinates.
        for (int i = 0; i < 10; ++i) rows.push_back({ID_CHANGE_ROW + i, 18, 100 - scroll + 41 * i, 344, 40, true, true, 2});
        return boxes(rows);
    };
    // The region covers y 100 to 200. A row cut by an edge or beyond it moves the list by 44: row
    // 2 spans 182 to 222, so 0 becomes 44, and row 1 above the view takes 300 to 256. The result
    // is then limited: 10 - 44 gives 0, and 290 + 44 = 334 gives 300.
    const struct {
        float scroll;
        int from;      // focused row before Tab, -1 none
        bool shift;
        int to;        // row focused after
        float after;   // scroll position after
    } cases[] = {
        {0, 0, false, 1, 0},      // row 1 fully inside: no scrolling
        {0, 1, false, 2, 44},     // row 2 is cut by the bottom edge
        {0, -1, true, 9, 44},     // row 9 is out of sight below: it sits on the edge
        {300, 2, true, 1, 256},   // row 1 is out of sight above: it sits on the top edge
        {10, 1, true, 0, 0},      // row 0 is cut by the top: clamped at 0
        {290, 8, false, 9, 300},  // clamped at the maximum
    };
    for (const auto& c : cases) {
        Window w;
        w.state(in_phase(LUI_PHASE_CHANGED), 1);
        // list() also writes the region and its limits, and arguments are evaluated before the
        // call, so the model has them by the time it cuts the boxes.
        w.paint(1, list(w, c.scroll));
        w.m().focused = c.from < 0 ? -1 : ID_CHANGE_ROW + c.from;
        w.key(LUI_KEY_TAB, 1, c.shift);
        EXPECT_EQ(w->focused, ID_CHANGE_ROW + c.to) << c.scroll << " " << c.from;
        EXPECT_FLOAT_EQ(w->scroll[REGION_CHANGES], c.after) << c.scroll << " " << c.from;
    }
}

TEST(LuiModel, TargetsAreCutToTheirRegion) {
    Window w;
    // The page spans y 58 to 440. The first box, 40 to 68, keeps its lower 10 points. The second
    // lies wholly below and is reduced to height 0 at the bottom edge. It keeps its place in the
    // table, but with half-open edges no point can lie in it.
    w->regions[REGION_SETTINGS] = {16, 58, 348, 382};
    w.paint(1, boxes({{ID_OPEN_LOGS, 100, 40, 84, 28, true, true, REGION_SETTINGS},
                      {ID_RETURN, 100, 500, 84, 28, true, true, REGION_SETTINGS}}));
    const Target& partly = w->targets[0];
    EXPECT_EQ(partly.y, 58);
    EXPECT_EQ(partly.h, 10);
    EXPECT_EQ(hit(w.m(), 120, 50), -1);  // the hidden part can't be hit
    const Target& hidden = w->targets[1];
    EXPECT_EQ(hidden.y, 440);
    EXPECT_EQ(hidden.h, 0);
    EXPECT_EQ(hit(w.m(), 120, 440), -1);
}

TEST(LuiModel, TheTargetTableHoldsTwoHundredFiftySix) {
    Window w;
    std::vector<Box> many;
    // The ids repeat after 200 to stay within the rows the model keeps, so they aren't unique
    // here. Each box has a line of its own, one point high, and the checks therefore go by index.
    // Boxes from the 257th on are dropped.
    for (int i = 0; i < 300; ++i) many.push_back({ID_CHANGE_ROW + (i % 200), 0, static_cast<float>(i), 10, 1});
    w.paint(1, boxes(many));
    EXPECT_EQ(w->target_count, 256);
    EXPECT_EQ(hit(w.m(), 5, 255.5f), 255);
    EXPECT_EQ(hit(w.m(), 5, 256.5f), -1);
}

TEST(LuiModel, ScrollingMovesOnlyTheRegionUnderThePointerWithinItsLimits) {
    const auto settings_frame = [](Window& w, float log_max) {
        // A position lies in the log box only if it is inside the page as well. The box spans y
        // 300 to 450 but the page ends at 440, which leaves a strip that is drawn outside the
        // page.
        w->regions[REGION_SETTINGS] = {16, 58, 348, 382};
        w->scroll_max[REGION_SETTINGS] = 100;
        w->regions[REGION_LOG] = {20, 300, 340, 150};  // reaches below the page
        w->scroll_max[REGION_LOG] = log_max;
    };
    {  // the log box scrolls first, then the page once the box is at its end
        Window w;
        lui_show_settings(w.model.get(), 1, 1);
        settings_frame(w, 30);
        lui_scroll(w.model.get(), 100, 350, 20, 1);
        EXPECT_EQ(w->scroll[REGION_LOG], 20);
        EXPECT_EQ(w->scroll[REGION_SETTINGS], 0);
        // The box has room for 10 of these 20 points. The other 10 are dropped and not handed to
        // the page, which the next scroll shows by taking the page to 20 and not 30.
        lui_scroll(w.model.get(), 100, 350, 20, 1);
        EXPECT_EQ(w->scroll[REGION_LOG], 30);
        lui_scroll(w.model.get(), 100, 350, 20, 1);
        EXPECT_EQ(w->scroll[REGION_SETTINGS], 20);
        lui_scroll(w.model.get(), 100, 350, 500, 1);
        EXPECT_EQ(w->scroll[REGION_SETTINGS], 100);
        lui_scroll(w.model.get(), 100, 350, -1000, 1);  // the box first, back to its top
        EXPECT_EQ(w->scroll[REGION_LOG], 0);
        EXPECT_EQ(w->scroll[REGION_SETTINGS], 100);
        lui_scroll(w.model.get(), 100, 350, -1000, 1);
        EXPECT_EQ(w->scroll[REGION_SETTINGS], 0);
        // The part of the box below the page belongs to neither.
        lui_scroll(w.model.get(), 100, 445, 10, 1);
        EXPECT_EQ(w->scroll[REGION_LOG], 0);
        EXPECT_EQ(w->scroll[REGION_SETTINGS], 0);
    }
    {  // a box with nothing to scroll lets the page move
        Window w;
        lui_show_settings(w.model.get(), 1, 1);
        settings_frame(w, 0);
        // Cleared so that the check below proves the scroll itself asks for a repaint.
        w.m().dirty = false;
        lui_scroll(w.model.get(), 100, 350, 20, 1);
        EXPECT_EQ(w->scroll[REGION_SETTINGS], 20);
        EXPECT_EQ(lui_dirty(w.model.get()), 1);
    }
    {  // closed settings scroll nothing; the changed list scrolls only in phase 5
        Window w;
        // The regions are filled in although settings are closed, so it has to be the view that
        // stops the scrolling and not a missing region.
        settings_frame(w, 30);
        w->regions[REGION_CHANGES] = {18, 150, 344, 200};
        w->scroll_max[REGION_CHANGES] = 50;
        lui_scroll(w.model.get(), 100, 350, 20, 1);
        lui_scroll(w.model.get(), 100, 200, 20, 1);
        EXPECT_EQ(w->scroll[REGION_SETTINGS] + w->scroll[REGION_LOG] + w->scroll[REGION_CHANGES], 0);
        w.state(in_phase(LUI_PHASE_CHANGED), 2);
        w.m().dirty = false;
        lui_scroll(w.model.get(), 100, 100, 20, 2);  // above the list
        EXPECT_EQ(w->scroll[REGION_CHANGES], 0);
        EXPECT_EQ(lui_dirty(w.model.get()), 0);
        lui_scroll(w.model.get(), 100, 200, 80, 2);
        EXPECT_EQ(w->scroll[REGION_CHANGES], 50);
        // NaN has to be thrown away before it is added, since a position that became NaN would
        // stay NaN through each later sum.
        lui_scroll(w.model.get(), 100, 200, NAN, 2);
        EXPECT_EQ(w->scroll[REGION_CHANGES], 50);
    }
}

TEST(LuiModel, ScrollingUpdatesTheHover) {
    Window w;
    w.state(in_phase(LUI_PHASE_CHANGED), 1);
    w->regions[REGION_CHANGES] = {18, 100, 344, 100};
    w->scroll_max[REGION_CHANGES] = 100;
    w.paint(1, boxes({{ID_CHANGE_ROW, 18, 100, 344, 40, true, true, REGION_CHANGES}}));
    lui_pointer_move(w.model.get(), 50, 120, 1);
    EXPECT_EQ(w->hovered, ID_CHANGE_ROW);
    // The host's frame after the scroll shows the row moved away.
    lui_scroll(w.model.get(), 50, 120, 40, 2);
    // The row now spans y 60 to 100 and its region starts at 100, so nothing of it is left to hit.
    // The pointer is still at 120 and loses the hover without having moved.
    w.paint(2, boxes({{ID_CHANGE_ROW, 18, 60, 344, 40, true, true, REGION_CHANGES}}));
    EXPECT_EQ(w->hovered, -1);
}

TEST(LuiModel, CopyIsOfferedOnlyInSettingsWithALogText) {
    const struct {
        bool settings;
        const char* reason;
        int phase;
        bool copies;
    } cases[] = {
        {true, "It broke", LUI_PHASE_FAILED, true},
        {false, "It broke", LUI_PHASE_FAILED, false},
        {true, "", LUI_PHASE_IDLE, false},
    };
    for (const auto& c : cases) {
        Window w;
        LuiState s = in_phase(c.phase);
        s.reason = c.reason;
        w.state(s, 1);
        if (c.settings) lui_show_settings(w.model.get(), 1, 1);
        // Nothing is focused, so the copy key works for the view as a whole. The second case has a
        // log text but closed settings, the third the reverse: both conditions are needed.
        w.key(LUI_KEY_COPY, 1);
        EXPECT_EQ(w.kinds().size(), c.copies ? 1u : 0u) << c.settings << c.reason;
    }
}

TEST(LuiModel, AppearanceChangesRefillThePalette) {
    Window w;
    w.paint(1);
    const LuiColor light = lui_background(w.model.get());
    // Colour parts run from 0 to 1, so they are scaled by 255 before they are compared, with a
    // small tolerance for float rounding.
    EXPECT_NEAR(light.r * 255, 253, 1e-3);
    lui_set_dark(w.model.get(), 0);
    EXPECT_EQ(lui_dirty(w.model.get()), 0);
    // Any value but 0 means dark. The model has to reduce it to a plain yes or no, or the later
    // call with 1 would look like a change from 7 and ask for a needless repaint.
    lui_set_dark(w.model.get(), 7);
    EXPECT_EQ(lui_dirty(w.model.get()), 1);
    EXPECT_NEAR(lui_background(w.model.get()).r * 255, 15, 1e-3);
    // The frame clears the repaint request, so the last check shows that setting dark again asks
    // for nothing new.
    w.paint(2);
    lui_set_dark(w.model.get(), 1);
    EXPECT_EQ(lui_dirty(w.model.get()), 0);
}
