/*
 * Checks colours, path parsing and the drawing helpers by painting into a Window whose painter
 * records its calls, then comparing the recorded geometry, colours and text with expected numbers.
 * A drawing test usually puts hover, press, focus or region state on the model, reached through
 * w->, takes a Frame, calls a helper, and reads w.painter for what was drawn and w->targets for
 * what can be clicked or focused. The record grows with each call, so a test that draws twice
 * either counts on that or clears the painter in between. Table tests that draw build a new Window
 * per case, which keeps recorded calls and targets from leaking into the next one.
 */
#include "launcher_ui_window.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace lui;
using namespace kestro::test;
using Op = PaintCall::Op;

namespace {

// Takes red, green and blue on the 0 to 255 scale but alpha from 0 to 1, as the palette tables
// below are written. A channel stored as 20/255 is multiplied back to 20 before the comparison,
// hence the looser tolerance for those three.
void expect_color(LuiColor c, float r, float g, float b, float a, const std::string& what) {
    EXPECT_NEAR(c.r * 255, r, 1e-3) << what;
    EXPECT_NEAR(c.g * 255, g, 1e-3) << what;
    EXPECT_NEAR(c.b * 255, b, 1e-3) << what;
    EXPECT_NEAR(c.a, a, 1e-6) << what;
}

// Compares hue even when both alphas are 0, so two invisible colours with different channels are
// not the same. A NaN channel makes its comparison false and the result false.
bool same(LuiColor a, LuiColor b) {
    return std::fabs(a.r - b.r) < 1e-6 && std::fabs(a.g - b.g) < 1e-6 && std::fabs(a.b - b.b) < 1e-6 &&
           std::fabs(a.a - b.a) < 1e-6;
}

// A control's hover or press shown at once.
void hold(Anim& a, float value) { anim_set(a, value); }

}  // namespace

TEST(LuiPainter, PalettesOfBothAppearances) {
    const struct {
        bool dark;
        int index;
        float r, g, b, a;
    } cases[] = {
        {false, INK_BACKGROUND, 253, 253, 251, 1}, {true, INK_BACKGROUND, 15, 15, 13, 1},
        {false, INK_TEXT, 20, 20, 19, 1},          {true, INK_TEXT, 244, 243, 238, 1},
        {false, INK_SECONDARY, 20, 20, 19, 0.52f}, {true, INK_SECONDARY, 244, 243, 238, 0.52f},
        {false, INK_TERTIARY, 20, 20, 19, 0.34f},  {true, INK_TERTIARY, 244, 243, 238, 0.32f},
        {false, INK_HAIRLINE, 20, 20, 19, 0.09f},  {true, INK_HAIRLINE, 244, 243, 238, 0.09f},
        {false, INK_QUIET, 20, 20, 19, 0.05f},     {true, INK_QUIET, 244, 243, 238, 0.06f},
        {false, INK_QUIET_HOVER, 20, 20, 19, 0.09f}, {true, INK_QUIET_HOVER, 244, 243, 238, 0.11f},
        {false, INK_PRIMARY, 20, 20, 19, 1},       {true, INK_PRIMARY, 244, 243, 238, 1},
        {false, INK_PRIMARY_TEXT, 253, 253, 251, 1}, {true, INK_PRIMARY_TEXT, 15, 15, 13, 1},
        {false, INK_PRIMARY_HOVER, 43, 43, 41, 1}, {true, INK_PRIMARY_HOVER, 255, 255, 255, 1},
        {false, INK_WARNING, 200, 65, 47, 1},      {true, INK_WARNING, 239, 107, 88, 1},
        {false, INK_WARNING_FILL, 200, 65, 47, 0.08f}, {true, INK_WARNING_FILL, 239, 107, 88, 0.12f},
    };
    // The failure text carries the palette index and the appearance, since the same index occurs
    // once light and once dark.
    for (const auto& c : cases)
        expect_color(palette_for(c.dark)[c.index], c.r, c.g, c.b, c.a,
                     std::to_string(c.index) + (c.dark ? " dark" : " light"));
}

TEST(LuiPainter, MixBlendsWithPremultipliedAlpha) {
    const LuiColor red{1, 0, 0, 1}, blue{0, 0, 1, 1}, clear_red{1, 0, 0, 0}, clear_blue{0, 0, 1, 0};
    const struct {
        LuiColor a, b;
        float t;
        LuiColor out;
    } cases[] = {
        {red, blue, 0, red},
        {red, blue, -1, red},
        {red, blue, NAN, red},
        {red, blue, 1, blue},
        {red, blue, 2, blue},
        {red, blue, 0.5f, {0.5f, 0, 0.5f, 1}},
        {clear_red, clear_blue, 0.5f, {0, 0, 0, 0}},
        // Towards a transparent colour the hue stays; only the alpha falls.
        {red, clear_blue, 0.5f, {1, 0, 0, 0.5f}},
        {{1, 1, 1, 0.5f}, {0, 0, 0, 1}, 0.5f, {1.0f / 3, 1.0f / 3, 1.0f / 3, 0.75f}},
    };
    for (const auto& c : cases) {
        const LuiColor m = mix(c.a, c.b, c.t);
        EXPECT_TRUE(same(m, c.out)) << c.t << " -> " << m.r << "," << m.g << "," << m.b << "," << m.a;
    }
}

// A fault ends the parse but keeps the ops already complete, so "M1 2 L3" yields the move alone.
// Further pairs after M or L become lines, while numbers after Z are a fault until a new command
// comes. Lower-case commands, "inf" and a leading number without a command are faults too. A path
// may open with a cubic; no move is demanded first.
TEST(LuiPainter, PathTextsParseUntilTheFirstFault) {
    struct Expected {
        int kind;
        float x, y;
    };
    const struct {
        std::string text;
        std::vector<Expected> ops;
    } cases[] = {
        {"M 1 2 3 4", {{LUI_MOVE, 1, 2}, {LUI_LINE, 3, 4}}},
        {"M1,2L3,4", {{LUI_MOVE, 1, 2}, {LUI_LINE, 3, 4}}},
        {"M1 2 L3 4 5 6", {{LUI_MOVE, 1, 2}, {LUI_LINE, 3, 4}, {LUI_LINE, 5, 6}}},
        {"M1 2 M3 4", {{LUI_MOVE, 1, 2}, {LUI_MOVE, 3, 4}}},
        {"M-1.5e1 .5 +3 4", {{LUI_MOVE, -15, 0.5f}, {LUI_LINE, 3, 4}}},
        {"M1 2 Z 3 4", {{LUI_MOVE, 1, 2}, {LUI_CLOSE, 0, 0}}},
        {"M1 2 Z M3 4", {{LUI_MOVE, 1, 2}, {LUI_CLOSE, 0, 0}, {LUI_MOVE, 3, 4}}},
        {"M1 2 L3", {{LUI_MOVE, 1, 2}}},
        {"M1 2 x 3 4", {{LUI_MOVE, 1, 2}}},
        {"M1 2 l3 4", {{LUI_MOVE, 1, 2}}},
        {"M1 2 L inf 4", {{LUI_MOVE, 1, 2}}},
        {"1 2", {}},
        {"", {}},
        {"C1 2 3 4 5 6", {{LUI_CUBIC, 5, 6}}},
    };
    for (const auto& c : cases) {
        const auto ops = shape_parse(c.text);
        // A fatal check, because the loop below indexes both lists by the same i and would run
        // past the shorter one.
        ASSERT_EQ(ops.size(), c.ops.size()) << c.text;
        for (size_t i = 0; i < ops.size(); ++i) {
            // Exact comparison works here because the expected coordinates, such as -15 and 0.5,
            // are exactly representable as floats.
            EXPECT_EQ(ops[i].kind, c.ops[i].kind) << c.text;
            EXPECT_EQ(ops[i].x, c.ops[i].x) << c.text;
            EXPECT_EQ(ops[i].y, c.ops[i].y) << c.text;
        }
    }
    // The table compares end points only. A cubic's six numbers are two control points and then
    // the end point, so 5 and 6 land in x and y and the first four are checked here.
    const auto cubic = shape_parse("C1 2 3 4 5 6");
    EXPECT_EQ(cubic[0].c1x, 1);
    EXPECT_EQ(cubic[0].c1y, 2);
    EXPECT_EQ(cubic[0].c2x, 3);
    EXPECT_EQ(cubic[0].c2y, 4);

    // The op array grows past its first 256.
    std::string long_path = "M0 0";
    // Builds one move followed by 1000 pairs without a command letter, each of which becomes a
    // line: 1001 ops.
    for (int i = 1; i <= 1000; ++i) long_path += " " + std::to_string(i) + " " + std::to_string(i);
    EXPECT_EQ(shape_parse(long_path).size(), 1001u);

    // Because a fault silently shortens the result, a mistyped character in one of these path
    // constants would show up only as a lower count. Editing the artwork means updating these
    // numbers.
    EXPECT_EQ(shape_parse(LUI_MARK_BODY).size(), 10u);
    EXPECT_EQ(shape_parse(LUI_MARK_EYE_LEFT).size(), 6u);
    EXPECT_EQ(shape_parse(LUI_MARK_EYE_RIGHT).size(), 6u);
}

// Every coordinate is shifted by the source origin, scaled, then moved to the destination. For the
// end point, 100 + (10 - 2) * 0.5 = 104 and 200 + (20 - 4) * 0.5 = 208. The first control point
// equals the origin (2, 4) and so lands exactly on (100, 200).
TEST(LuiPainter, PlacingMapsEveryPointAndKeepsAtMost512) {
    Window w;
    Frame f = w.frame(1);
    // The initialiser lists the end point before the two control points, unlike path text, where
    // the end point comes last.
    const std::vector<LuiPathOp> path = {{LUI_CUBIC, 10, 20, 2, 4, 6, 8}};
    const auto placed = place(f, path, 2, 4, 0.5f, 100, 200);
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].x, 104);
    EXPECT_EQ(placed[0].y, 208);
    EXPECT_EQ(placed[0].c1x, 100);
    EXPECT_EQ(placed[0].c1y, 200);
    EXPECT_EQ(placed[0].c2x, 102);
    EXPECT_EQ(placed[0].c2y, 202);
    // 600 ops go in and 512 come out: a path that is too long is cut, not refused.
    const std::vector<LuiPathOp> many(600, LuiPathOp{LUI_LINE, 1, 1, 0, 0, 0, 0});
    EXPECT_EQ(place(f, many, 0, 0, 1, 0, 0).size(), 512u);
}

TEST(LuiPainter, IconsAreStrokedOnTheirGrid) {
    Window w;
    Frame f = w.frame(1);
    const LuiColor ink{0.1f, 0.2f, 0.3f, 0.4f};
    // The size 48 is spread over a 24-unit grid, so one grid unit is 2 points and the stroke of
    // 1.5 becomes 3. The loop goes one past the last icon to show that an unknown number draws
    // nothing.
    for (int icon = 0; icon <= 5; ++icon) draw_icon(f, icon, 10, 20, 48, 1.5f, ink);
    const auto strokes = w.painter.all(Op::StrokePath);
    ASSERT_EQ(strokes.size(), 5u);  // no sixth icon
    // The settings icon has 20 ops: eight for its lines, at indexes 0 to 7, then two circles of
    // six ops each, at 8 to 13 and 14 to 19. The circle check below relies on this order.
    const size_t counts[] = {4 * 2 + 2 * 6, 4, 3, 12, 15};
    for (int icon = 0; icon < 5; ++icon) {
        EXPECT_EQ(strokes[icon]->path.size(), counts[icon]) << icon;
        EXPECT_EQ(strokes[icon]->width, 3) << icon;
        EXPECT_TRUE(same(strokes[icon]->color, ink));
    }
    // Close: (7, 7)-(17, 17) at twice the grid, from (10, 20).
    EXPECT_EQ(strokes[1]->path[0].x, 24);
    EXPECT_EQ(strokes[1]->path[0].y, 34);
    EXPECT_EQ(strokes[1]->path[1].x, 44);
    EXPECT_EQ(strokes[1]->path[1].y, 54);
    // The changed file is the file with a tick.
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(strokes[4]->path[i].kind, strokes[3]->path[i].kind);
        EXPECT_EQ(strokes[4]->path[i].x, strokes[3]->path[i].x);
    }
    // The tick takes the last three ops, 12 to 14, and starts with a move so that no line joins it
    // to the file outline.
    EXPECT_EQ(strokes[4]->path[12].kind, LUI_MOVE);
    EXPECT_EQ(strokes[4]->path[14].x, 10 + 15 * 2);
    // The settings knobs are circles of radius 2: every point 2 grid units from its centre.
    for (size_t i = 8; i < 20; ++i) {
        // Placement is undone first, by taking off the corner (10, 20) and halving, so the
        // distance is measured in grid units. Only end points are tested, not the control points
        // between them.
        const LuiPathOp& o = strokes[0]->path[i];
        if (o.kind == LUI_CLOSE) continue;
        const float cx = i < 14 ? 16 : 10, cy = i < 14 ? 7 : 17;
        EXPECT_NEAR(std::hypot((o.x - 10) / 2 - cx, (o.y - 20) / 2 - cy), 2, 1e-4) << i;
    }
}

// The order of the fills matters, since later ones cover earlier ones: body, highlight on the same
// outline, then the eyes. The opacity of 0.5 must reach each gradient stop as well as the solid
// eye colour, because a gradient has no single colour to fade.
TEST(LuiPainter, TheBrandMarkIsAGradientBodyWithAHighlightAndTwoEyes) {
    Window w;
    Frame f = w.frame(1);
    draw_mark(f, 156, 79, 0.5f);
    const auto fills = w.painter.all(Op::FillPath);
    ASSERT_EQ(fills.size(), 4u);
    EXPECT_EQ(fills[0]->paint.kind, LUI_PAINT_LINEAR);
    ASSERT_EQ(fills[0]->stops.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(fills[0]->stops[i].offset, i * 0.25f);
        EXPECT_FLOAT_EQ(fills[0]->stops[i].color.a, 0.5f);
    }
    // The gradient starts near the bottom of the mark and ends near its top: y grows downwards,
    // and y0 is larger than y1.
    EXPECT_NEAR(fills[0]->paint.x0, 190.0015f, 1e-3);
    EXPECT_NEAR(fills[0]->paint.y0, 140.49f, 1e-3);
    EXPECT_NEAR(fills[0]->paint.y1, 85.56f, 1e-3);
    EXPECT_EQ(fills[1]->paint.kind, LUI_PAINT_RADIAL);
    EXPECT_NEAR(fills[1]->paint.radius, 29.38f, 1e-4);
    ASSERT_EQ(fills[1]->stops.size(), 3u);
    EXPECT_FLOAT_EQ(fills[1]->stops[0].color.a, 0.13f);
    EXPECT_FLOAT_EQ(fills[1]->stops[2].color.a, 0);
    EXPECT_EQ(fills[0]->path.size(), fills[1]->path.size());
    for (int eye = 2; eye <= 3; ++eye) {
        EXPECT_EQ(fills[eye]->paint.kind, LUI_PAINT_SOLID);
        EXPECT_TRUE(same(fills[eye]->paint.color, {1, 1, 1, 0.5f}));
    }
    // About 68 points across, centred on (190, 113).
    float left = 1e9, right = -1e9, top = 1e9, bottom = -1e9;
    for (const LuiPathOp& o : fills[0]->path) {
        // A close op has no point of its own, so counting its coordinates would distort the
        // bounds. The bounds use end points alone, which is why the checks after the loop allow
        // half a point.
        if (o.kind == LUI_CLOSE) continue;
        left = std::min(left, o.x);
        right = std::max(right, o.x);
        top = std::min(top, o.y);
        bottom = std::max(bottom, o.y);
    }
    EXPECT_NEAR(right - left, 68, 0.5);
    EXPECT_NEAR((left + right) / 2, 190, 0.5);
    EXPECT_NEAR((top + bottom) / 2, 113, 0.5);
}

// A full press shrinks the pill to 97% about its centre. Half of the missing 3% goes to each side,
// so x moves by 220 * 0.015 = 3.3 to 83.3 and the width falls to 213.4. Font size and corner
// radius shrink by the same factor.
TEST(LuiPainter, PillsScaleWhenPressedAndCentreTheirLabel) {
    Window w;
    hold(w->press[ID_START], 1);
    Frame f = w.frame(1);
    pill(f, ID_START, PILL_PRIMARY, "Start", true, 80, 342, 220, 40, 13.5f, 0.5f, true, -1);
    const auto rects = w.painter.all(Op::FillRect);
    ASSERT_EQ(rects.size(), 1u);
    const float s = 0.97f;
    EXPECT_FLOAT_EQ(rects[0]->w, 220 * s);
    EXPECT_FLOAT_EQ(rects[0]->h, 40 * s);
    EXPECT_NEAR(rects[0]->x, 80 + 220 * 0.015f, 1e-4);
    EXPECT_NEAR(rects[0]->y, 342 + 40 * 0.015f, 1e-4);
    EXPECT_FLOAT_EQ(rects[0]->radius, 20 * s);
    EXPECT_TRUE(same(rects[0]->color, with_alpha(w->palette[INK_PRIMARY], 0.5f)));
    const PaintCall* label = w.painter.drawn("Start");
    ASSERT_NE(label, nullptr);
    EXPECT_FLOAT_EQ(label->style.size, 13.5f * s);
    EXPECT_EQ(label->style.font, LUI_FONT_TEXT_600);
    // Measured with the recorded, already scaled style; the width at the full 13.5 points would
    // put the expected label off centre.
    const float lw = w.painter.width(label->style, "Start");
    EXPECT_FLOAT_EQ(label->x, rects[0]->x + (rects[0]->w - lw) / 2);
    EXPECT_TRUE(same(label->color, with_alpha(w->palette[INK_PRIMARY_TEXT], 0.5f)));
    ASSERT_EQ(w->target_count, 1);
    const Target& t = w->targets[0];
    EXPECT_EQ(t.id, ID_START);
    EXPECT_EQ(t.x, 80);  // the target keeps the unscaled rectangle
    EXPECT_EQ(t.w, 220);
    EXPECT_EQ(t.radius, 20);
    EXPECT_EQ(t.enabled, 1);
    EXPECT_EQ(t.focusable, 1);
}

// A half-finished hover must give the halfway mix of the resting and hover fills, while the label
// keeps its colour. The false argument after the opacity asks for no target, which the count of 0
// at the end confirms.
TEST(LuiPainter, PillStylesAndHover) {
    const struct {
        int style;
        int fill_from, fill_to, text;
        bool border;
    } cases[] = {
        {PILL_PRIMARY, INK_PRIMARY, INK_PRIMARY_HOVER, INK_PRIMARY_TEXT, false},
        {PILL_SECONDARY, INK_QUIET, INK_QUIET_HOVER, INK_TEXT, true},
        {PILL_WARNING, INK_WARNING_FILL, INK_QUIET_HOVER, INK_WARNING, false},
    };
    for (bool dark : {false, true}) {
        for (const auto& c : cases) {
            Window w;
            lui_set_dark(w.model.get(), dark);
            hold(w->hover[ID_REINSTALL], 0.5f);
            Frame f = w.frame(1);
            pill(f, ID_REINSTALL, c.style, "Confirm", true, 256, 100, 84, 28, 12, 1, false, REGION_SETTINGS);
            const auto& pal = w->palette;
            EXPECT_TRUE(same(w.painter.all(Op::FillRect)[0]->color, mix(pal[c.fill_from], pal[c.fill_to], 0.5f)))
                << c.style;
            EXPECT_TRUE(same(w.painter.drawn("Confirm")->color, pal[c.text])) << c.style;
            const auto borders = w.painter.all(Op::StrokeRect);
            ASSERT_EQ(borders.size(), c.border ? 1u : 0u);
            if (c.border) {
                // The one-point border is stroked along a line half a point inside the fill, so it
                // stays within the pill: 256 + 0.5, 84 - 1 = 83, and a radius of 14 - 0.5 = 13.5.
                EXPECT_EQ(borders[0]->x, 256.5f);
                EXPECT_EQ(borders[0]->y, 100.5f);
                EXPECT_EQ(borders[0]->w, 83);
                EXPECT_EQ(borders[0]->h, 27);
                EXPECT_EQ(borders[0]->radius, 13.5f);
                EXPECT_EQ(borders[0]->width, 1);
                EXPECT_TRUE(same(borders[0]->color, pal[INK_HAIRLINE]));
            }
            EXPECT_EQ(w->target_count, 0);
        }
    }
}

TEST(LuiPainter, ADisabledPillIsFaintAndIgnoresHoverAndPress) {
    Window w;
    hold(w->hover[ID_RETURN], 1);
    hold(w->press[ID_RETURN], 1);
    // The region covers the pill, so the click at (260, 110) further down falls inside both
    // rectangles and being disabled is what stops it.
    w->regions[REGION_SETTINGS] = {16, 58, 348, 382};
    Frame f = w.frame(1);
    pill(f, ID_RETURN, PILL_SECONDARY, "Return", false, 256, 100, 84, 28, 12, 0.5f, true, REGION_SETTINGS);
    const PaintCall* fill = w.painter.all(Op::FillRect)[0];
    EXPECT_EQ(fill->w, 84);  // no press
    EXPECT_TRUE(same(fill->color, with_alpha(w->palette[INK_QUIET], 0.2f)));  // no hover, 40% of 0.5
    EXPECT_TRUE(same(w.painter.drawn("Return")->color, with_alpha(w->palette[INK_TEXT], 0.2f)));
    // A disabled pill still adds its target, marked as not enabled; clicks and the Tab key have to
    // respect that mark.
    ASSERT_EQ(w->target_count, 1);
    EXPECT_EQ(w->targets[0].enabled, 0);
    EXPECT_EQ(w->targets[0].region, REGION_SETTINGS);
    // Nothing activates it.
    w.click(260, 110, 1);
    // Tab finds no enabled target and leaves the focus at -1, so the Space that follows has
    // nothing to activate.
    w.key(LUI_KEY_TAB, 1);
    w.key(LUI_KEY_SPACE, 1);
    EXPECT_EQ(w->focused, -1);
    EXPECT_TRUE(w.actions().empty());
    // Invisible: the shape is still handed over, the text is not.
    w.painter.clear();
    pill(f, ID_START, PILL_PRIMARY, "Start", true, 80, 342, 220, 40, 13.5f, 0.001f, false, -1);
    EXPECT_EQ(w.painter.count(Op::FillRect), 1u);
    EXPECT_EQ(w.painter.count(Op::DrawText), 0u);
}

// The ring depends on the focused id and the visible flag, not on a target, as both pills here add
// none. It lies 3 points outside the control: 80 - 3 = 77, 220 + 6 = 226, and radius 20 + 3 = 23.
// Its alpha factor is 0.35 times the pill's opacity, 0.5 * 0.35 = 0.175.
TEST(LuiPainter, FocusRingsFollowTheFocusOnlyWhileVisible) {
    for (bool visible : {false, true}) {
        Window w;
        w->focused = ID_START;
        w->ring_visible = visible;
        Frame f = w.frame(1);
        pill(f, ID_START, PILL_PRIMARY, "Start", true, 80, 342, 220, 40, 13.5f, 0.5f, false, -1);
        pill(f, ID_SHUT_DOWN, PILL_PRIMARY, "Shut down", true, 80, 342, 220, 40, 13.5f, 0.5f, false, -1);
        const auto rings = w.painter.all(Op::StrokeRect);
        ASSERT_EQ(rings.size(), visible ? 1u : 0u);
        // Without a ring the list is empty and must not be indexed.
        if (!visible) continue;
        EXPECT_EQ(rings[0]->x, 77);
        EXPECT_EQ(rings[0]->y, 339);
        EXPECT_EQ(rings[0]->w, 226);
        EXPECT_EQ(rings[0]->h, 46);
        EXPECT_EQ(rings[0]->radius, 23);
        EXPECT_EQ(rings[0]->width, 2);
        EXPECT_TRUE(same(rings[0]->color, with_alpha(w->palette[INK_TEXT], 0.175f)));
    }
}

TEST(LuiPainter, IconButtonsShowHoverAndAddTheirTarget) {
    Window w;
    Frame f = w.frame(1);
    icon_button(f, ID_GEAR, ICON_SETTINGS, true, 338, 418, 1.7f, 1);
    EXPECT_EQ(w.painter.count(Op::FillRect), 0u);  // no hover, no fill
    const PaintCall* icon = w.painter.all(Op::StrokePath)[0];
    EXPECT_TRUE(same(icon->color, w->palette[INK_TERTIARY]));
    // The button is 30 points square with a 17-point icon in the middle, leaving (30 - 17) / 2 =
    // 6.5 on each side. Grid lengths scale by 17/24, so a stroke of 1.7 becomes about 1.2.
    EXPECT_FLOAT_EQ(icon->width, 1.7f * 17 / 24);
    EXPECT_FLOAT_EQ(icon->path[0].x, 338 + 6.5f + 4 * 17 / 24.0f);
    ASSERT_EQ(w->target_count, 1);
    EXPECT_EQ(w->targets[0].w, 30);
    EXPECT_EQ(w->targets[0].radius, 8);
    EXPECT_EQ(w->targets[0].region, -1);

    // Without clearing, the first stroked path found below would still be the unhovered icon.
    w.painter.clear();
    hold(w->hover[ID_GEAR], 1);
    w->focused = ID_GEAR;
    w->ring_visible = true;
    icon_button(f, ID_GEAR, ICON_SETTINGS, false, 338, 418, 1.7f, 0.5f);
    const auto fills = w.painter.all(Op::FillRect);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0]->radius, 8);
    EXPECT_TRUE(same(fills[0]->color, with_alpha(w->palette[INK_QUIET], 0.5f)));
    EXPECT_TRUE(same(w.painter.all(Op::StrokePath)[0]->color, with_alpha(w->palette[INK_TEXT], 0.5f)));
    const PaintCall* ring = w.painter.all(Op::StrokeRect)[0];
    EXPECT_EQ(ring->x, 335);
    EXPECT_EQ(ring->w, 36);
    EXPECT_EQ(ring->radius, 11);
}

TEST(LuiPainter, LinksAreCentredAndTargetOnlyWhenTheyHaveSize) {
    Window w;
    hold(w->hover[ID_DETAILS], 1);
    w->focused = ID_DETAILS;
    w->ring_visible = true;
    Frame f = w.frame(1);
    link(f, ID_DETAILS, "Details", true, 190, 396, 18, 1);
    const PaintCall* t = w.painter.drawn("Details");
    ASSERT_NE(t, nullptr);
    EXPECT_FLOAT_EQ(t->x, 190 - 42 / 2.0f);  // seven 6-point characters
    // The 12-point line is centred in the height of 18, which leaves 3 above it, and the baseline
    // sits another 9 down.
    EXPECT_FLOAT_EQ(t->y, 396 + 3 + 9);
    EXPECT_TRUE(same(t->color, w->palette[INK_TEXT]));
    const PaintCall* ring = w.painter.all(Op::StrokeRect)[0];
    // The text starts at 190 - 21 = 169, and the ring again reaches 3 points further on each side.
    EXPECT_EQ(ring->x, 166);
    EXPECT_EQ(ring->w, 48);
    EXPECT_EQ(ring->h, 24);
    EXPECT_EQ(ring->radius, 5);
    ASSERT_EQ(w->target_count, 1);
    EXPECT_EQ(w->targets[0].x, 169);
    EXPECT_EQ(w->targets[0].w, 42);
    EXPECT_EQ(w->targets[0].radius, 2);
    // An empty label has no width and the second link has no height. Neither may add a target,
    // since nobody could see or hit it, so the count stays at 1.
    link(f, ID_UNDO, "", true, 190, 396, 18, 1);
    link(f, ID_UNDO, "Undo", true, 190, 396, 0, 1);
    EXPECT_EQ(w->target_count, 1);
    // Not hovered: the secondary colour.
    w.painter.clear();
    link(f, ID_UNDO, "Undo", false, 100, 396, 18, 1);
    EXPECT_TRUE(same(w.painter.drawn("Undo")->color, w->palette[INK_SECONDARY]));
}

// A row is its content plus 21 points, 10 above, 10 below and 1 for the hairline, but at least 54.
// With an ascent of 0.75, a one-line hint gives 13 + 3 + 16.1 = 32.1, and 53.1 is raised to 54;
// two lines give 48.2 and a row of 69.2. With an ascent of 1.5, even one line passes the minimum:
// 41.85 + 21 = 62.85.
TEST(LuiPainter, SettingsRowsGrowWithTheirHint) {
    const std::string_view hint = "What Kestro wrote.";  // 18 characters of 5.75 points: 103.5 wide
    const struct {
        float ascent;  // per point of size
        bool hint;
        float hint_w;
        std::vector<std::string> lines;  // the hint as drawn
    } cases[] = {
        {0.75f, false, 240, {}},
        {0.75f, true, 240, {"What Kestro wrote."}},
        {1.5f, false, 240, {}},
        {1.5f, true, 240, {"What Kestro wrote."}},
        {0.75f, true, 70, {"What Kestro", "wrote."}},
        {1.5f, true, 70, {"What Kestro", "wrote."}},
        // At most three lines, the last cut with "…"; a word wider than the room is broken.
        {0.75f, true, 30, {"What", "Kestr", "o wr\u2026"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ascent) + " " + std::to_string(c.hint_w) + (c.hint ? " hint" : ""));
        Window w;
        // Has to be set before anything is measured, because the model keeps the font metrics it
        // has been given.
        w.painter.ascentPerSize = c.ascent;
        Frame f = w.frame(1);
        const std::optional<std::string_view> given = c.hint ? std::optional<std::string_view>(hint) : std::nullopt;
        // Height of the label's line: 13 points times ascent plus 0.25 for the descent, so 13 or
        // 22.75 in these cases.
        const float l = 13 * (c.ascent + 0.25f);
        const float content = c.hint ? l + 3 + 16.1f * c.lines.size() : l;
        const float height = std::max(54.0f, content + 21);
        // The height query and the drawing call must agree, or a layout that asks first would
        // place the next row wrongly.
        EXPECT_FLOAT_EQ(settings_row_height(f, given, c.hint_w), height);
        const RowPlace row = settings_row(f, "Logs", given, c.hint_w, 20, 100, 1);
        EXPECT_FLOAT_EQ(row.height, height);
        EXPECT_FLOAT_EQ(row.middle, 100 + 10 + (height - 21) / 2);
        const PaintCall* label = w.painter.drawn("Logs");
        ASSERT_NE(label, nullptr);
        // Label and hint are centred as one block in the space left by the 21 points. Without a
        // hint at ascent 0.75, that is 110 + (33 - 13) / 2 + 9.75 = 129.75 for the baseline.
        EXPECT_FLOAT_EQ(label->y, 100 + 10 + (height - 21 - content) / 2 + 13 * c.ascent);
        EXPECT_EQ(label->style.font, LUI_FONT_TEXT_600);
        const PaintCall* line = w.painter.all(Op::FillRect)[0];
        EXPECT_FLOAT_EQ(line->y, 100 + height - 1);
        EXPECT_EQ(line->w, 340);
        EXPECT_EQ(line->h, 1);
        if (!c.hint) continue;
        // The hint has its own call and is given the row's height, from which it must arrive at
        // the same block top as the label.
        row_hint(f, hint, 20, 100, row.height, c.hint_w, 1);
        const float label_top = 100 + 10 + (height - 21 - content) / 2;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            const PaintCall* h = w.painter.drawn(c.lines[i]);
            ASSERT_NE(h, nullptr) << c.lines[i];
            EXPECT_FLOAT_EQ(h->x, 20);
            // Hint lines are 16.1 apart and each text line is centred in its slot. At ascent 1.5
            // the text is 20.125 high, more than the slot, so the centring term turns negative and
            // the line overhangs equally above and below.
            EXPECT_FLOAT_EQ(h->y, label_top + l + 3 + 16.1f * i + (16.1f - 11.5f * (c.ascent + 0.25f)) / 2 +
                                      11.5f * c.ascent);
            EXPECT_TRUE(same(h->color, w->palette[INK_SECONDARY]));
        }
    }
}

// The width is the label plus 26 points of padding: "Open" needs 24 + 26 = 50 and is raised to 84,
// while twenty characters need 146.
TEST(LuiPainter, SmallPillsAreAtLeast84Wide) {
    Window w;
    Frame f = w.frame(1);
    EXPECT_EQ(small_pill_width(f, "Open"), 84);
    EXPECT_EQ(small_pill_width(f, "Reinstall everything"), 20 * 6 + 26);
}

// The thumb's share of the 100-point track is 100 * 100 / content, at least 24, and is drawn 4
// shorter to leave 2 free at each end. For 400 that is 25, drawn as 21. It travels the remaining
// 75 in proportion to the scroll: 150 of a possible 300 moves it 37.5. An overflow of half a point
// shows no thumb, one of a whole point does.
TEST(LuiPainter, ScrollThumbsShowOnlyForContentTallerThanTheRegion) {
    const struct {
        float content, scroll;
        bool shown;
        float y, h;
    } cases[] = {
        {100.5f, 0, false, 0, 0},
        {101, 0, true, 102, 10000.0f / 101 - 4},
        {400, 0, true, 102, 21},
        {400, 300, true, 102 + 75, 21},
        {400, 150, true, 102 + 37.5f, 21},
        {10000, 0, true, 102, 20},  // at least 24 high
    };
    for (const auto& c : cases) {
        Window w;
        w->regions[REGION_CHANGES] = {18, 100, 344, 100};
        w->scroll[REGION_CHANGES] = c.scroll;
        Frame f = w.frame(1);
        scrollbar(f, REGION_CHANGES, c.content, 0.5f);
        const auto fills = w.painter.all(Op::FillRect);
        ASSERT_EQ(fills.size(), c.shown ? 1u : 0u) << c.content;
        if (!c.shown) continue;
        // The region ends at 18 + 344 = 362, so a thumb 3 wide at 357 keeps 2 points clear of the
        // edge.
        EXPECT_EQ(fills[0]->x, 357);
        EXPECT_EQ(fills[0]->w, 3);
        EXPECT_NEAR(fills[0]->y, c.y, 1e-4) << c.content << " " << c.scroll;
        EXPECT_NEAR(fills[0]->h, c.h, 1e-4) << c.content;
        EXPECT_EQ(fills[0]->radius, 1.5f);
        EXPECT_TRUE(same(fills[0]->color, with_alpha(w->palette[INK_TERTIARY], 0.35f)));
    }
}

// The background must be the first call, as it would cover anything painted before it. Only the
// generic platform gets a drawn close button; with a title bar the frame consists of the
// background alone.
TEST(LuiPainter, FramesPaintTheBackgroundAndTheirOwnCloseButton) {
    for (int platform : {LUI_PLATFORM_GENERIC, LUI_PLATFORM_TITLE_BAR}) {
        Window w(platform);
        lui_set_dark(w.model.get(), 1);
        EXPECT_EQ(w.paint(1), 0);
        const PaintCall& bg = w.painter.calls.at(0);
        EXPECT_EQ(bg.op, Op::FillRect);
        EXPECT_EQ(bg.w, 380);
        EXPECT_EQ(bg.h, 460);
        EXPECT_TRUE(same(bg.color, palette_for(true)[INK_BACKGROUND]));
        if (platform == LUI_PLATFORM_GENERIC) {
            ASSERT_EQ(w->target_count, 1);
            EXPECT_EQ(w->targets[0].id, ID_CLOSE);
            EXPECT_EQ(w->targets[0].x, 340);
            EXPECT_EQ(w->targets[0].y, 10);
            EXPECT_EQ(w.painter.count(Op::StrokePath), 1u);
            // This point lies in the 30-point button at (340, 10), and the click is resolved
            // through the target that the paint above left in the model.
            w.click(350, 20, 2);
            EXPECT_EQ(w.kinds(), (std::vector<int>{LUI_ACTION_CLOSE}));
        } else {
            EXPECT_EQ(w->target_count, 0);
            EXPECT_EQ(w.painter.calls.size(), 1u);
        }
    }
}

TEST(LuiPainter, NothingTheHostThrowsComesBackIntoTheModel) {
    // Covers fills, strokes, gradients, text, measuring and clipping in one callback. The hundred
    // characters are far wider than the 50 points allowed, so the ellipsis code has to measure.
    const Views everything = [](Frame& f) {
        draw_mark(f, 156, 79, 1);
        pill(f, ID_START, PILL_PRIMARY, "Start", true, 80, 342, 220, 40, 13.5f, 1, true, -1);
        link(f, ID_DETAILS, "Details", true, 190, 396, 18, 1);
        status_line(f, "Starting Kestro\u2026", std::string_view("5%"), LUI_FONT_TEXT_500, 308,
                    f.m.palette[INK_SECONDARY], 1);
        f.push_clip(0, 0, 10, 10);
        text_end_ellipsis(f, style(LUI_FONT_TEXT_400, 12), std::string(100, 'x'), 0, 0, {0, 0, 0, 1}, 50);
        f.pop_clip();
        scrollbar(f, REGION_CHANGES, 1000, 1);
    };
    Window w(LUI_PLATFORM_GENERIC);
    w->regions[REGION_CHANGES] = {18, 100, 344, 100};
    w.painter.throwing = true;
    w.paint(1, everything);
    // Painting goes on after a failed call instead of giving up at the first one, so the record
    // keeps growing.
    EXPECT_GT(w.painter.calls.size(), 10u);
    EXPECT_EQ(w->metrics_count, 0);  // failed answers are not kept
    // The close button and the pill account for two. The link is not counted on, since it adds a
    // target only if its text has a width.
    EXPECT_GE(w->target_count, 2);

    // An empty table draws nothing and measures nothing, without failing.
    Window empty(LUI_PLATFORM_GENERIC);
    const LuiPainter none;
    // Calls paint_frame directly, because the fixture's own paint would supply its recording
    // painter instead of the empty table.
    EXPECT_EQ(paint_frame(empty.m(), none, 1, everything), 0);
    EXPECT_EQ(empty->metrics_count, 0);
}
