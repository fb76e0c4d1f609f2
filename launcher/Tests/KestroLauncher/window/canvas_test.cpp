/*
 * Checks font loading and text and shape drawing by rendering into in-memory cairo images and
 * reading pixels back. A FontSet turns a folder of font files into numbered faces, and a Canvas
 * built on one measures text without a context and draws once it is given one with setContext. The
 * drawing tests put a canvas on a white Surface, draw, detach it with setContext(nullptr) and then
 * look at single pixels or at the box around the ink. The Canvas tests share one FontSet, while
 * the FontSet tests load their own, or start a second process to see what the shared set picks up
 * there.
 */
#include "window/canvas.h"

#include "pixels.h"
#include "support/bundled_self.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "window/snapshot.h"

#include <cairo.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>
#include <string>

using namespace kestro;
using namespace kestro::test;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

const fs::path kFonts = KESTRO_FONTS_DIR;
constexpr Rgb kWhite{255, 255, 255};

// Pango's and GLib's warnings (invalid text, failed font loads) end the test.
void failOnWarnings() { g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)); }

// The build's fonts, loaded once for the program.
const FontSet& bundledFonts() {
    // Built on the first call and never destroyed, so canvases may refer to it until the process
    // ends, whatever the order of static destructors.
    static const FontSet& fonts = *new FontSet(kFonts);
    return fonts;
}

// Kern is in points, not a fraction of the size; tabular is 0 or 1.
LuiTextStyle text(int font, float size, float kern = 0, int tabular = 0) { return {font, size, kern, tabular}; }

// A white image surface with a context drawing into it at `scale`.
struct Surface {
    // Width and height are in points, the image is in pixels: 200 by 80 at scale 2 makes 400 by
    // 160 pixels.
    explicit Surface(int w, int h, double scale = 1)
        : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w * scale),
                                             static_cast<int>(h * scale))),
          cr(cairo_create(surface)) {
        // A new ARGB32 image is transparent black, which inkBox would take for ink.
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_scale(cr, scale, scale);
    }
    ~Surface() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    // Takes device pixels, not points: at scale 2 the point (30, 50) is the pixel (60, 100).
    Rgb at(int x, int y) { return pixel(surface, x, y); }
    cairo_surface_t* surface;
    cairo_t* cr;
};

// The box around pixels darker than mid grey.
struct Ink {
    // Starts inside out, so the first dark pixel sets all four sides. An image without ink keeps
    // right < left and a huge left, which fails the position checks below.
    int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
};
// Only the red channel is compared, which suits black text on white; red ink would not be found.
// Faint antialiased edges are left out too, so the box can be slightly smaller than the glyphs,
// and its users allow for that.
Ink inkBox(cairo_surface_t* s) {
    Ink box;
    for (int y = 0; y < cairo_image_surface_get_height(s); ++y)
        for (int x = 0; x < cairo_image_surface_get_width(s); ++x)
            if (pixel(s, x, y).r < 128) {
                box.left = std::min(box.left, x);
                box.right = std::max(box.right, x);
                box.top = std::min(box.top, y);
                box.bottom = std::max(box.bottom, y);
            }
    return box;
}

}  // namespace

TEST(FontSet, TheBundledFilesLoadUnderFamiliesOfTheirOwn) {
    // Capturing starts before the fonts load, since loading is when a missing file is reported.
    LogCapture log;
    FontSet fonts(kFonts);
    // Both arrays are indexed by face number, so their order has to follow the numbering of the
    // faces.
    const char* families[] = {"Kestro Display 600", "Kestro Text 400", "Kestro Text 500", "Kestro Text 600",
                              "Kestro Text 650"};
    const int weights[] = {600, 400, 500, 600, 650};
    PangoContext* context = pango_font_map_create_context(fonts.fontMap());
    for (int face = 0; face < FontSet::kBundledFaces; ++face) {
        EXPECT_TRUE(fonts.face(face).bundled) << face;
        EXPECT_EQ(fonts.face(face).family, families[face]);
        EXPECT_EQ(fonts.face(face).weight, weights[face]);
        // The font map resolves the face to that very file.
        PangoFontDescription* wanted = fonts.describe(face, 13);
        PangoFont* font = pango_font_map_load_font(fonts.fontMap(), context, wanted);
        // An ASSERT leaves the test at once, so a null font is never described below.
        ASSERT_NE(font, nullptr);
        PangoFontDescription* got = pango_font_describe(font);
        EXPECT_STREQ(pango_font_description_get_family(got), families[face]);
        pango_font_description_free(got);
        pango_font_description_free(wanted);
        g_object_unref(font);
    }
    g_object_unref(context);
    EXPECT_FALSE(fonts.face(LUI_FONT_MONO).bundled);
    EXPECT_EQ(fonts.face(LUI_FONT_MONO).family, "monospace");
    EXPECT_EQ(fonts.face(99).family, "Kestro Text 400") << "an unknown face is the regular text face";
    EXPECT_THAT(log.messages(), ::testing::IsEmpty());
    // The fonts' licence travels with them.
    EXPECT_THAT(readFile(kFonts / "LICENSE.txt"), HasSubstr("Open Font License (OFL)"));
}

// The child half of the next test. The DISABLED_ prefix keeps it out of ordinary runs, and the
// parent matches its output to the letter, so the format strings here and the expectations there
// change together.
TEST(FontSetChild, DISABLED_PrintSharedFaces) {
    for (int face = 0; face < FontSet::kFaces; ++face)
        std::printf("face %d: %s %d%s\n", face, FontSet::shared().face(face).family.c_str(),
                    FontSet::shared().face(face).weight, FontSet::shared().face(face).bundled ? " bundled" : "");
    std::printf("folder: %s\n", FontSet::bundleFolder().c_str());
}

// The shared fonts depend on where the running program lies, so this places the test program in a
// bundle of its own and asks it, in a second process, which faces it got.
TEST(FontSet, TheProcessLoadsTheFontsOfItsOwnBundle) {
    TempDir dir;
    const fs::path program = placeSelfInBundle(dir / "Kestro.app", "KestroLauncher", std::nullopt);
    const fs::path folder = dir / "Kestro.app/Contents/Resources/Fonts";
    fs::create_directories(folder);
    // The files have to be in place before the child starts.
    for (std::string_view stem : FontSet::kFileStems)
        fs::copy_file(kFonts / (std::string(stem) + ".ttf"), folder / (std::string(stem) + ".ttf"));
    const auto result = runOneTest(program, "FontSetChild.DISABLED_PrintSharedFaces");
    EXPECT_EQ(result.status, 0) << result.out;
    // The first 600 ends the family name, the second is the weight.
    EXPECT_THAT(result.out, HasSubstr("face 0: Kestro Display 600 600 bundled\n"));
    EXPECT_THAT(result.out, HasSubstr("face 4: Kestro Text 650 650 bundled\n"));
    // The line break straight after the weight shows that this face is not marked as bundled.
    EXPECT_THAT(result.out, HasSubstr("face 5: monospace 400\n"));
    EXPECT_THAT(result.out, HasSubstr("folder: " + folder.string() + "\n"));
}

TEST(FontSet, AMissingFileIsLoggedOnceAndItsFaceFallsBack) {
    // The fatal mask belongs to the whole process and is not put back, so it also holds for tests
    // that run later in it.
    failOnWarnings();
    TempDir dir;
    for (std::string_view stem : {"kestro-display-600", "kestro-text-500", "kestro-text-650"})
        fs::copy_file(kFonts / (std::string(stem) + ".ttf"), dir / (std::string(stem) + ".ttf"));
    fs::create_directories(dir / "kestro-text-400.ttf");  // unreadable as a file
    // Readable but no font: it gets the same message as the file that can't be read.
    writeFile(dir / "kestro-text-600.ttf", "not a font");

    LogCapture log;
    FontSet fonts(dir.path());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "ui: kestro-text-400.ttf is missing from the app bundle; using the system font",
                                  "ui: kestro-text-600.ttf is missing from the app bundle; using the system font",
                              }));
    // The fallback changes the family but keeps the weight asked for.
    EXPECT_EQ(fonts.face(LUI_FONT_TEXT_400).family, "sans-serif");
    EXPECT_EQ(fonts.face(LUI_FONT_TEXT_400).weight, 400);
    EXPECT_EQ(fonts.face(LUI_FONT_TEXT_600).weight, 600);
    EXPECT_TRUE(fonts.face(LUI_FONT_TEXT_500).bundled);

    // Screens still render, in the system font, and nothing more is logged however much is drawn.
    Canvas canvas(fonts);
    LuiModelPtr model(lui_new(LUI_PLATFORM_GENERIC));
    for (int i = 0; i < 100; ++i) EXPECT_GT(canvas.measureText(text(LUI_FONT_TEXT_600, 13), "Start"), 20);
    CairoSurfacePtr image = paintImage(model.get(), canvas, 1, 5);
    ASSERT_TRUE(image);
    // The label of "Start" shows in the background colour on the dark button.
    int light = 0;
    // Walks 40 pixels of one row across the middle of the button. The button itself is dark, so
    // light pixels there come from the label's strokes.
    for (int x = 170; x < 210; ++x) light += pixel(image.get(), x, 362).r > 150;
    EXPECT_GT(light, 3);
    // Still the two messages from loading: neither the hundred measurements nor the painting added
    // one.
    EXPECT_EQ(log.messages().size(), 2u);
}

TEST(Canvas, MetricsAreAbsolutePointsWithoutHinting) {
    Canvas canvas(bundledFonts());
    float ascent = 0, descent = 0;
    canvas.textMetrics(text(LUI_FONT_TEXT_500, 13), ascent, descent);
    // The face's own ascender and descender (2728 and 680 of 2816 units) at 13 points.
    EXPECT_NEAR(ascent, 13 * 2728 / 2816.0, 0.01);
    // That is about 12.594 up and 3.139 down. Metrics rounded to whole pixels would miss the
    // tolerance of 0.01.
    EXPECT_NEAR(descent, 13 * 680 / 2816.0, 0.01);
    // Widths grow exactly with the size and don't depend on the scale drawn at.
    const std::string_view phrase = "Starting Kestro\u2026";
    const float at13 = canvas.measureText(text(LUI_FONT_TEXT_500, 13), phrase);
    EXPECT_NEAR(canvas.measureText(text(LUI_FONT_TEXT_500, 26), phrase), 2 * at13, 0.01);
    // A plain range check, because a canvas that measured everything as 0 would pass the doubling
    // test above.
    EXPECT_GT(at13, 90);
    EXPECT_LT(at13, 120);
    Surface doubled(10, 10, 2);
    canvas.setContext(doubled.cr);
    EXPECT_NEAR(canvas.measureText(text(LUI_FONT_TEXT_500, 13), phrase), at13, 0.01);
    canvas.setContext(nullptr);
    // The faces differ in weight: heavier text is wider.
    EXPECT_GT(canvas.measureText(text(LUI_FONT_TEXT_650, 13), phrase), canvas.measureText(text(LUI_FONT_TEXT_400, 13), phrase));
}

TEST(Canvas, TabularFiguresHaveEqualAdvancesAndKernSpacesLetters) {
    Canvas canvas(bundledFonts());
    // Both styles have the same kern, so only the figures can make a difference.
    const LuiTextStyle tabular = text(LUI_FONT_TEXT_500, 13, -0.065f, 1);
    const LuiTextStyle proportional = text(LUI_FONT_TEXT_500, 13, -0.065f, 0);
    EXPECT_NEAR(canvas.measureText(tabular, "111"), canvas.measureText(tabular, "888"), 0.001);
    EXPECT_NEAR(canvas.measureText(tabular, "11%"), canvas.measureText(tabular, "99%"), 0.001);
    // Shows that the tabular setting does the work: without it this face's 8s are more than 2
    // points wider than its 1s over three digits.
    EXPECT_GT(canvas.measureText(proportional, "888") - canvas.measureText(proportional, "111"), 2);
    // Kern is extra space between letters: -0.065 over 15 letters.
    const std::string_view phrase = "Starting Kestro";
    const float tight = canvas.measureText(text(LUI_FONT_TEXT_500, 13, -0.065f), phrase);
    const float plain = canvas.measureText(text(LUI_FONT_TEXT_500, 13, 0), phrase);
    // The bounds are 0.8775 and 1.0075 points. Kern after all 15 characters gives 0.975 and kern
    // in the 14 gaps 0.91, so both pass; 13 or 16 times would not.
    EXPECT_GT(plain - tight, 0.065 * 13.5);
    EXPECT_LT(plain - tight, 0.065 * 15.5);
}

TEST(Canvas, BrokenTextIsRepairedNotRefused) {
    failOnWarnings();
    Canvas canvas(bundledFonts());
    const LuiTextStyle s = text(LUI_FONT_TEXT_400, 12);
    const float repaired = canvas.measureText(s, "a\uFFFDb");
    // The replacement character must have a width of its own, or the comparisons below would also
    // pass if bad bytes were simply dropped.
    EXPECT_GT(repaired, canvas.measureText(s, "ab"));
    // The literal is split because b is a hex digit and would otherwise become part of the \xff
    // escape.
    EXPECT_FLOAT_EQ(canvas.measureText(s, "a\xff" "b"), repaired);
    // The explicit length carries the NUL byte in; as a C string the text would end after "a".
    EXPECT_FLOAT_EQ(canvas.measureText(s, std::string_view("a\0b", 3)), repaired);
    EXPECT_FLOAT_EQ(canvas.measureText(s, "a\xe2\x80" "b"), repaired) << "a cut sequence counts once";
    // A line feed adds no line; empty text is nothing.
    EXPECT_GT(canvas.measureText(s, "a\nb"), canvas.measureText(s, "ab"));
    EXPECT_EQ(canvas.measureText(s, ""), 0);
    Surface surface(200, 40);
    canvas.setContext(surface.cr);
    canvas.drawText(s, 10, 20, {0, 0, 0, 1}, "caf\xc3 \xff\xfe");
    canvas.setContext(nullptr);
    EXPECT_EQ(cairo_status(surface.cr), CAIRO_STATUS_SUCCESS);
    // Text was drawn from x 10. Had nothing been drawn, left would still be 1 << 20.
    EXPECT_LT(inkBox(surface.surface).left, 20);
}

TEST(Canvas, TextSitsOnItsBaselineAtEveryScale) {
    Canvas canvas(bundledFonts());
    const LuiTextStyle s = text(LUI_FONT_TEXT_600, 20);
    const float width = canvas.measureText(s, "Kestro");
    for (int scale : {1, 2}) {
        Surface surface(200, 80, scale);
        canvas.setContext(surface.cr);
        canvas.drawText(s, 30, 50, {0, 0, 0, 1}, "Kestro");
        // The surface dies at the end of each turn while the canvas lives on, so the canvas must
        // let go of its context first.
        canvas.setContext(nullptr);
        const Ink box = inkBox(surface.surface);
        // No descenders in "Kestro": the ink stops at the baseline; capitals reach about 0.73 of the size.
        EXPECT_NEAR(box.left, 30 * scale, 2 * scale) << scale;
        EXPECT_NEAR(box.right, (30 + width) * scale, 2 * scale) << scale;
        EXPECT_NEAR(box.bottom, 50 * scale, 1 * scale) << scale;
        // Capitals rise 0.73 * 20 = 14.6 points, so the top is expected at 35.4 pixels at scale 1
        // and at 70.8 at scale 2. The tolerances grow with the scale as well.
        EXPECT_NEAR(box.top, (50 - 0.73 * 20) * scale, 1.5 * scale) << scale;
    }
}

TEST(Canvas, ShapesFillStrokeAndClipTheirRectangles) {
    Canvas canvas(bundledFonts());
    Surface s(100, 100);
    canvas.setContext(s.cr);
    const LuiColor red{1, 0, 0, 1}, blue{0, 0, 1, 1};
    // Rounded corners: the corner pixel stays white, the edge's middle is filled.
    canvas.fillRect(10, 10, 40, 40, 10, red);
    EXPECT_EQ(s.at(30, 30), (Rgb{255, 0, 0}));
    EXPECT_EQ(s.at(10, 30), (Rgb{255, 0, 0}));
    // The corner's arc has its centre at (20, 20) and radius 10; this pixel's middle is about 13.4
    // away, so it stays outside.
    EXPECT_EQ(s.at(10, 10), kWhite);
    // A radius beyond half the size is a circle; transparent, empty and broken shapes draw nothing.
    canvas.fillRect(60, 10, 30, 30, 100, blue);
    // The radius is held to 15, half the side, around (75, 25). This pixel's middle is about 19
    // away.
    EXPECT_EQ(s.at(61, 11), kWhite);
    EXPECT_EQ(s.at(75, 25), (Rgb{0, 0, 255}));
    canvas.fillRect(0, 0, 100, 100, 0, {0, 0, 0, 0});
    canvas.fillRect(0, 0, 0, 100, 0, blue);
    canvas.fillRect(NAN, 0, 100, 100, 0, blue);
    canvas.strokeRect(0, 0, INFINITY, 100, 0, 1, blue);
    EXPECT_EQ(s.at(5, 5), kWhite);
    // A 2-point stroke straddles its edge.
    canvas.strokeRect(10, 60, 30, 30, 0, 2, blue);
    // The stroke covers x 9 to 11, so this pixel is filled completely, without a blended edge.
    EXPECT_EQ(s.at(10, 75), (Rgb{0, 0, 255}));
    EXPECT_EQ(s.at(25, 75), kWhite);
    // Clips nest and come off again; a pop too many is ignored.
    canvas.pushClip(50, 50, 50, 50);
    canvas.pushClip(50, 50, 25, 50);
    canvas.fillRect(0, 0, 100, 100, 0, {0, 1, 0, 1});
    canvas.popClip();
    // The inner clip ends at x 75 and the outer at 100: x 60 lies in both, x 90 only in the outer
    // one.
    EXPECT_EQ(s.at(60, 60), (Rgb{0, 255, 0}));
    EXPECT_EQ(s.at(90, 60), kWhite);
    canvas.popClip();
    canvas.popClip();
    canvas.pushClip(0, 0, 10, 10);  // left open: the next context starts unclipped
    canvas.setContext(nullptr);
    // A cairo context keeps its first error and ignores drawing after it, so this one check covers
    // the NaN and infinite shapes and the surplus pop.
    EXPECT_EQ(cairo_status(s.cr), CAIRO_STATUS_SUCCESS);
    // Drawn with cairo directly and outside the clip left open above, so it shows only if
    // detaching the canvas removed that clip.
    cairo_set_source_rgb(s.cr, 0, 0, 0);
    cairo_rectangle(s.cr, 95, 95, 5, 5);
    cairo_fill(s.cr);
    EXPECT_EQ(s.at(97, 97), (Rgb{0, 0, 0}));
    // Without a context nothing is drawn and nothing breaks.
    canvas.fillRect(0, 0, 100, 100, 0, blue);
    EXPECT_EQ(s.at(5, 5), kWhite);
}

TEST(Canvas, PathsTakeSolidAndGradientPaints) {
    Canvas canvas(bundledFonts());
    Surface s(100, 100);
    canvas.setContext(s.cr);
    const LuiPathOp square[] = {{LUI_MOVE, 0, 0, 0, 0, 0, 0},
                                {LUI_LINE, 100, 0, 0, 0, 0, 0},
                                {LUI_LINE, 100, 100, 0, 0, 0, 0},
                                {LUI_LINE, 0, 100, 0, 0, 0, 0},
                                {LUI_CLOSE, 0, 0, 0, 0, 0, 0}};
    // Vertical, red at the bottom to blue at y 50, extended beyond its ends.
    const LuiPaintStop stops[] = {{0, {1, 0, 0, 1}}, {1, {0, 0, 1, 1}}};
    canvas.fillPath(square, {LUI_PAINT_LINEAR, {}, 50, 100, 50, 50, 0, stops});
    EXPECT_TRUE(near(s.at(50, 99), {255, 0, 0}, 6)) << describe(s.at(50, 99));
    // Halfway from y 100 to y 50, so an even mix of both stops.
    EXPECT_TRUE(near(s.at(50, 75), {128, 0, 128}, 6)) << describe(s.at(50, 75));
    EXPECT_EQ(s.at(50, 10), (Rgb{0, 0, 255}));
    // Radial: from the centre outwards, then the last colour.
    canvas.fillPath(square, {LUI_PAINT_RADIAL, {}, 50, 50, 0, 0, 20, stops});
    // The pixel's middle is 0.7 from the centre; of a radius of 20 that is 3.5 %, or about 9 of
    // 255 levels, hence the wider tolerance.
    EXPECT_TRUE(near(s.at(50, 50), {255, 0, 0}, 12)) << describe(s.at(50, 50));
    EXPECT_EQ(s.at(90, 90), (Rgb{0, 0, 255}));
    // Solid, with a cubic; a stroked path has round ends.
    const LuiPathOp blob[] = {{LUI_MOVE, 20, 20, 0, 0, 0, 0}, {LUI_CUBIC, 80, 20, 20, 80, 80, 80}, {LUI_CLOSE, 0, 0, 0, 0, 0, 0}};
    // A cubic's first pair is its end point, as in a move or a line. The curve runs from (20, 20)
    // to (80, 20), pulled down by two control points at y 80 to (20 + 240 + 240 + 20) / 8 = 65 in
    // the middle, so (50, 50) is well inside.
    canvas.fillPath(blob, {LUI_PAINT_SOLID, {0, 1, 0, 1}, 0, 0, 0, 0, 0, {}});
    EXPECT_EQ(s.at(50, 50), (Rgb{0, 255, 0}));
    const LuiPathOp line[] = {{LUI_MOVE, 10, 95, 0, 0, 0, 0}, {LUI_LINE, 30, 95, 0, 0, 0, 0}};
    canvas.strokePath(line, 4, {0, 0, 0, 1});
    // The line starts at x 10 and is 4 wide, so a round end reaches back to x 8; a flat one would
    // leave this pixel blue.
    EXPECT_EQ(s.at(9, 95), (Rgb{0, 0, 0}));
    const LuiPathOp broken[] = {{LUI_MOVE, 0, 0, 0, 0, 0, 0}, {LUI_LINE, NAN, 5, 0, 0, 0, 0}};
    canvas.fillPath(broken, {LUI_PAINT_SOLID, {0, 0, 0, 1}, 0, 0, 0, 0, 0, {}});
    canvas.setContext(nullptr);
    EXPECT_EQ(cairo_status(s.cr), CAIRO_STATUS_SUCCESS);
}

TEST(Canvas, TheFontCacheIsBoundedAndQuantised) {
    Canvas canvas(bundledFonts());
    canvas.measureText(text(LUI_FONT_TEXT_600, 13.5f), "Start");
    // 13.5 points are 864 sixty-fourths and this size is 864.25, which falls on the same key.
    canvas.measureText(text(LUI_FONT_TEXT_600, 13.5f + 1 / 256.0f), "Start");
    canvas.measureText(text(LUI_FONT_TEXT_600, 13.5f, -0.5f), "Start");
    EXPECT_EQ(canvas.cachedFonts(), 1u) << "kern is no part of the key; sizes are kept in 1/64 points";
    // Tabular figures and another face each take an entry of their own.
    canvas.measureText(text(LUI_FONT_TEXT_600, 13.5f, 0, 1), "Start");
    canvas.measureText(text(LUI_FONT_TEXT_500, 13.5f), "Start");
    EXPECT_EQ(canvas.cachedFonts(), 3u);
    // Presses animate labels through many sizes: the cache stays bounded.
    for (int i = 0; i < 200; ++i) canvas.measureText(text(LUI_FONT_TEXT_600, 8 + i / 16.0f), "Start");
    // Steps of 1/16 point are 4/64, so all 200 sizes have different keys. The exact count shows
    // that the cache fills up and then stops growing.
    EXPECT_EQ(canvas.cachedFonts(), Canvas::kFontCacheSize);
    // Nonsense sizes measure nothing.
    EXPECT_EQ(canvas.measureText(text(LUI_FONT_TEXT_600, 0), "Start"), 0);
    // NaN is neither above nor below 0, so it needs a case of its own beside the zero size.
    EXPECT_EQ(canvas.measureText(text(LUI_FONT_TEXT_600, NAN), "Start"), 0);
}
