/*
 * Renders launcher screens into cairo images and judges them in two ways: some tests probe single
 * pixels or rows against computed colours, others compare a whole picture with a stored PNG. Both
 * go through one helper that pairs a model with a canvas: a test sets the state, may move the
 * pointer, then paints. Times are passed in as plain numbers, so no test waits for a clock. The
 * whole-picture test writes its rendering to disk first, then either makes it the new reference or
 * reads both files back and compares them, leaving a diff picture when too many pixels differ.
 */
#include "window/snapshot.h"

#include "pixels.h"
#include "test_fonts.h"
#include "support/temp_dir.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

// Real frames through the canvas, off-screen: pixels probed away from
// anti-aliased edges, and whole screens compared with references.

namespace {

// Renderings and diff pictures go here; the reference folder below is written to only when
// KESTRO_UPDATE_SCREENS is 1.
const fs::path kScreens = KESTRO_SCREENS_DIR;
const fs::path kReferences = KESTRO_REFERENCE_SCREENS;

constexpr Rgb kLightBackground{253, 253, 251}, kDarkBackground{15, 15, 13};
constexpr Rgb kLightInk{20, 20, 19}, kDarkInk{244, 243, 238};

// Each instance has its own model, so state and pointer position don't carry over from one case to
// the next.
struct Screen {
    LuiModelPtr model;
    Canvas canvas{bundledFonts()};

    explicit Screen(bool dark = false) : model(lui_new(LUI_PLATFORM_GENERIC)) { lui_set_dark(model.get(), dark); }
    void state(const LuiState& s, double now) { lui_set_state(model.get(), &s, now); }
    CairoSurfacePtr paint(double now, int scale = 1) { return paintImage(model.get(), canvas, scale, now); }
    // Painted once so the pointer finds its targets, then hovering there.
    void hover(float x, float y, double now) {
        // The image is dropped; a caller paints again to see the hovered look.
        paint(now);
        lui_pointer_move(model.get(), x, y, now);
    }
};

// Pixels of row y between x0 and x1 that are within a few steps of the colour.
int countNear(cairo_surface_t* s, int y, int x0, int x1, Rgb colour) {
    // The range is half-open, so 80 to 300 covers 220 pixels. Coordinates are image pixels, which
    // match layout points only at scale 1.
    int n = 0;
    for (int x = x0; x < x1; ++x) n += near(pixel(s, x, y), colour, 8);
    return n;
}

// The output lines stay the caller's; both callers pass arrays that outlive the screen they are
// shown on.
LuiState failedState(std::span<const std::string_view> output) {
    LuiState s;
    s.phase = LUI_PHASE_FAILED;
    s.reason = "Kestro quit before it was ready. Its last lines are under Details.";
    s.can_repair = true;
    s.has_known_good = true;
    s.output = output;
    s.version = "1.42.0 (7c03c73)";
    return s;
}

}  // namespace

TEST(Snapshot, BackgroundsAndTheStartButtonInBothAppearances) {
    for (bool dark : {false, true}) {
        const Rgb background = dark ? kDarkBackground : kLightBackground;
        const Rgb ink = dark ? kDarkInk : kLightInk;
        for (int scale : {1, 2}) {
            Screen screen(dark);
            CairoSurfacePtr image = screen.paint(5, scale);
            ASSERT_TRUE(image);
            EXPECT_EQ(cairo_image_surface_get_width(image.get()), 380 * scale);
            EXPECT_EQ(cairo_image_surface_get_height(image.get()), 460 * scale);
            // Points are given in the unscaled 380 by 460 layout: at scale 2, (375, 455) reads
            // pixel (750, 910) of a 760 by 920 image.
            for (auto [x, y] : {std::pair{5, 5}, {375, 455}, {190, 260}})
                EXPECT_TRUE(near(pixel(image.get(), x * scale, y * scale), background))
                    << dark << " " << scale << " " << describe(pixel(image.get(), x * scale, y * scale));
            // The primary button's face, left of its label.
            EXPECT_TRUE(near(pixel(image.get(), 100 * scale, 362 * scale), ink))
                << describe(pixel(image.get(), 100 * scale, 362 * scale));
        }
        // Hovered, the face lightens (or, in the dark, turns white).
        Screen screen(dark);
        // The pointer sits at mid-width while the colour is read at x 100, so the check also shows
        // that the face changes away from the pointer.
        screen.hover(190, 362, 5);
        CairoSurfacePtr image = screen.paint(6);
        // The smallest step is red in the dark, 244 to 255, still beyond near()'s default
        // tolerance of 2, so a face that ignored the pointer would fail in both appearances.
        const Rgb hovered = dark ? Rgb{255, 255, 255} : Rgb{43, 43, 41};
        EXPECT_TRUE(near(pixel(image.get(), 100, 362), hovered)) << describe(pixel(image.get(), 100, 362));
    }
}

TEST(Snapshot, TheBarIsFilledAsFarAsItsProgress) {
    Screen screen;
    LuiState s;
    s.phase = LUI_PHASE_STARTING;
    // With both at 0.5, half the track is the right answer whichever of them, or whatever value
    // between them, is shown at time 10.
    s.progress = s.progress_to = 0.5;
    screen.state(s, 0);
    CairoSurfacePtr image = screen.paint(10);
    // 220 points of track at y 360-364; half of it in ink.
    EXPECT_NEAR(countNear(image.get(), 362, 80, 300, kLightInk), 110, 2);
    // Red works out as 20 * 0.09 + 253 * 0.91 + 0.5, cut to 232. That is 21 below the background's
    // 253, so countNear's tolerance of 8 can't take bare background for track.
    const Rgb track = blend(kLightInk, 0.09, kLightBackground);
    EXPECT_NEAR(countNear(image.get(), 362, 80, 300, track), 110, 2) << describe(pixel(image.get(), 250, 362));
    EXPECT_TRUE(near(pixel(image.get(), 250, 362), track));
    // Two points above the track, where the plain background must show.
    EXPECT_TRUE(near(pixel(image.get(), 250, 358), kLightBackground));
}

TEST(Snapshot, ButtonFacesOfTheOtherScreens) {
    // In the dark, 6% ink over the background gives red 244 * 0.06 + 15 * 0.94 + 0.5, cut to 29,
    // which stands clear of the bare 15.
    Screen running(true);
    LuiState s;
    s.phase = LUI_PHASE_RUNNING;
    running.state(s, 0);
    CairoSurfacePtr image = running.paint(5);
    // "Shut down" is a quiet button: ink at 6% on the dark background.
    EXPECT_TRUE(near(pixel(image.get(), 100, 362), blend(kDarkInk, 0.06, kDarkBackground)))
        << describe(pixel(image.get(), 100, 362));

    const std::string_view output[] = {"one line"};
    Screen failed;
    failed.state(failedState(output), 0);
    image = failed.paint(5);
    EXPECT_TRUE(near(pixel(image.get(), 100, 362), kLightInk)) << "Repair";

    // A long list of changes shows its scroll thumb at the list's right edge; a short one doesn't.
    for (int rows : {30, 3}) {
        // All paths are in place before the first change is made, so a change that merely refers
        // to its path isn't left dangling when the vector grows.
        std::vector<std::string> paths;
        std::vector<LuiChange> changes;
        for (int i = 0; i < rows; ++i) paths.push_back("folder/file-" + std::to_string(i) + ".txt");
        for (const std::string& p : paths) changes.push_back({p, "changed"});
        Screen changed;
        LuiState c;
        c.phase = LUI_PHASE_CHANGED;
        c.changes = changes;
        changed.state(c, 0);
        image = changed.paint(5);
        int thumb = 0;  // down the list, away from the close and settings buttons
        for (int y = 50; y < 400; ++y) thumb += !near(pixel(image.get(), 358, y), kLightBackground, 8);
        // One check for both cases: 30 rows need more than 20 non-background pixels in the column,
        // 3 rows may have at most 20.
        EXPECT_EQ(thumb > 20, rows == 30) << rows << " rows: " << thumb;
    }
}

TEST(Snapshot, PicturesAreWrittenAsPngAtTheirScale) {
    TempDir dir;
    Screen screen;
    for (int scale : {1, 2}) {
        // Neither "deep" nor "er" exists in the new folder, so the write succeeds only if missing
        // parents are created.
        const fs::path file = dir / ("deep/er/home-" + std::to_string(scale) + ".png");
        EXPECT_EQ(writeSnapshot(screen.model.get(), screen.canvas, file, scale, 5), std::nullopt);
        cairo_surface_t* read = cairo_image_surface_create_from_png(file.c_str());
        // Cairo reports a missing or broken PNG through the surface's status, not by returning
        // null, so this comes before any pixel is read.
        ASSERT_EQ(cairo_surface_status(read), CAIRO_STATUS_SUCCESS);
        EXPECT_EQ(cairo_image_surface_get_width(read), 380 * scale);
        EXPECT_EQ(cairo_image_surface_get_height(read), 460 * scale);
        EXPECT_TRUE(near(pixel(read, 2, 2), kLightBackground));
        cairo_surface_destroy(read);
    }
    // A folder that can't be made is reported, and nothing else is written.
    writeFile(dir / "file", "x");
    // "file" is a regular file, so it can't serve as the parent folder. The message must contain
    // the temporary folder's path.
    const std::optional<std::string> failure =
        writeSnapshot(screen.model.get(), screen.canvas, dir / "file/home.png", 1, 5);
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find(dir.path().string()), std::string::npos) << *failure;
    EXPECT_FALSE(fs::exists(dir / "file/home.png"));
}

// Reference screens.

namespace {

// Pixels differing by more than this in some channel count as different;
// a screen passes with at most 0.5% of them.
constexpr int kChannelTolerance = 24;
constexpr double kDifferingShare = 0.005;

// When the sizes differ, the count stays 0 and the diff stays null, so sameSize has to be checked
// before either is used.
struct Comparison {
    bool sameSize = false;
    int differing = 0;
    CairoSurfacePtr diff;  // the picture faded, differing pixels in red
};

Comparison compare(cairo_surface_t* actual, cairo_surface_t* expected) {
    Comparison c;
    const int w = cairo_image_surface_get_width(actual), h = cairo_image_surface_get_height(actual);
    // The loops below index both surfaces by the actual picture's size; without the early return a
    // smaller reference would be read out of bounds.
    c.sameSize = w == cairo_image_surface_get_width(expected) && h == cairo_image_surface_get_height(expected);
    if (!c.sameSize) return c;
    c.diff.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
    unsigned char* out = cairo_image_surface_get_data(c.diff.get());
    const int stride = cairo_image_surface_get_stride(c.diff.get());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const Rgb a = pixel(actual, x, y), e = pixel(expected, x, y);
            const bool differs = !near(a, e, kChannelTolerance);
            c.differing += differs;
            // Maps black to 160 and white to 160 + 765 / 9 = 245, so the faded picture fits in 8
            // bits and red stands out against it.
            const int grey = 160 + (a.r + a.g + a.b) / 9;
            const uint32_t v = differs ? 0xff0000u : (grey << 16 | grey << 8 | grey);
            reinterpret_cast<uint32_t*>(out + y * stride)[x] = v;
        }
    }
    // The pixels were written behind cairo's back; it must be told before the surface is used
    // again, here to write the PNG.
    cairo_surface_mark_dirty(c.diff.get());
    return c;
}

// The name serves as the file name of the rendering, the reference and the diff; setup runs before
// painting, and now is the time painted at.
struct Reference {
    std::string name;
    bool dark;
    std::function<void(Screen&)> setup;
    double now;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Reference. Without it, parameters print as raw bytes.
void PrintTo(const Reference& r, std::ostream* out) { *out << r.name; }

}  // namespace

class ReferenceScreen : public ::testing::TestWithParam<Reference> {};

TEST_P(ReferenceScreen, MatchesItsReferenceWithinTolerance) {
    const Reference& ref = GetParam();
    Screen screen(ref.dark);
    ref.setup(screen);
    const fs::path rendered = kScreens / (ref.name + ".png");
    ASSERT_EQ(writeSnapshot(screen.model.get(), screen.canvas, rendered, 1, ref.now), std::nullopt);
    const fs::path reference = kReferences / (ref.name + ".png");
    // Only the exact value "1" updates. The test then ends as skipped rather than passed, since
    // nothing was compared.
    if (const char* update = std::getenv("KESTRO_UPDATE_SCREENS"); update && std::string(update) == "1") {
        fs::create_directories(kReferences);
        fs::copy_file(rendered, reference, fs::copy_options::overwrite_existing);
        GTEST_SKIP() << "wrote the reference " << reference;
    }
    cairo_surface_t* actual = cairo_image_surface_create_from_png(rendered.c_str());
    cairo_surface_t* expected = cairo_image_surface_create_from_png(reference.c_str());
    ASSERT_EQ(cairo_surface_status(expected), CAIRO_STATUS_SUCCESS)
        << "no reference at " << reference << "; KESTRO_UPDATE_SCREENS=1 writes one";
    const Comparison c = compare(actual, expected);
    const fs::path diffFile = kScreens / (ref.name + "-diff.png");
    // Clears a diff left by an earlier run, so one found afterwards belongs to this run. Removing
    // an absent file is not an error.
    fs::remove(diffFile);
    EXPECT_TRUE(c.sameSize);
    // 380 * 460 is 174800 pixels, and 0.5% of that is 874. The size is that of scale 1, which the
    // snapshot above uses.
    const int allowed = static_cast<int>(380 * 460 * kDifferingShare);
    if (c.sameSize && c.differing > allowed) cairo_surface_write_to_png(c.diff.get(), diffFile.c_str());
    EXPECT_LE(c.differing, allowed) << ref.name << ": " << c.differing << " pixels differ; see " << diffFile;
    cairo_surface_destroy(actual);
    cairo_surface_destroy(expected);
}

namespace {

const std::string_view kOutput[] = {
    "$ bun run packages/desktop/scripts/prepare.mjs",
    "error: Cannot find module \u2018@kestro/engine-host\u2019 from \u2018packages/desktop/src/main.ts\u2019",
    "    at resolve (node:internal/modules/esm/resolve:853:11)",
    "",
    "Bun v1.4.5 (Linux x64)",
};

const std::vector<std::string> kChangedPaths = {
    "packages/desktop/src/main.ts",
    "README.md",
    "packages/desktop/src/features/onboarding/steps/welcome-screen/illustrations/hello.svg",
    "scripts/old-build.sh",
    "packages/engine/a-file-name-that-is-far-too-long-to-fit-on-its-row.config.json",
};

}  // namespace

// A new entry has no picture to compare with, so its test fails until a run with
// KESTRO_UPDATE_SCREENS=1 has written one.
INSTANTIATE_TEST_SUITE_P(
    Screens, ReferenceScreen,
    ::testing::Values(
        Reference{"idle", false, [](Screen&) {}, 5},
        Reference{"starting", false,
                  [](Screen& s) {
                      LuiState st;
                      st.phase = LUI_PHASE_STARTING;
                      st.status = "Installing Kestro\u2019s packages\u2026";
                      st.progress = 0.3;
                      st.progress_to = 0.6;
                      s.state(st, 0);
                  },
                  10},
        Reference{"failed-details", true,
                  [](Screen& s) {
                      s.state(failedState(kOutput), 0);
                      lui_show_settings(s.model.get(), 1, 0);
                  },
                  5},
        Reference{"changes", false,
                  [](Screen& s) {
                      // Painting happens after this lambda has returned; being static, the list is
                      // still there if the state only refers to it. It is cleared below because it
                      // also survives into a repeated run.
                      static std::vector<LuiChange> changes;
                      // Paired by index with kChangedPaths, so the two lists must keep the same
                      // length.
                      const char* kinds[] = {"changed", "added", "changed", "removed", "changed"};
                      changes.clear();
                      for (size_t i = 0; i < kChangedPaths.size(); ++i) changes.push_back({kChangedPaths[i], kinds[i]});
                      LuiState st;
                      st.phase = LUI_PHASE_CHANGED;
                      st.changes = changes;
                      st.more_changes = 12;
                      st.has_known_good = true;
                      s.state(st, 0);
                      // Comes last because hovering paints first, and the rows must already be in
                      // the model to be found under the pointer.
                      s.hover(100, 250, 1);  // over the second row, a new file
                  },
                  5}),
    [](const ::testing::TestParamInfo<Reference>& info) {
        // GoogleTest allows only letters, digits and underscores here, so "failed-details" becomes
        // "faileddetails". Names must still differ once their hyphens are gone; the picture files
        // keep them.
        std::string name = info.param.name;
        std::erase(name, '-');
        return name;
    });
