#include "window/hold_window.h"
#include "window/launcher_window.h"

#include "Platform/main_queue.h"
#include "Platform/workspace.h"
#include "pixels.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "test_fonts.h"
#include "window/canvas.h"
#include "window/launcher_view.h"
#include "window/toolkit.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace kestro;
using namespace kestro::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Phase = LauncherViewState::Phase;
using Show = LauncherWindow::Show;

// The real window and hold window on a virtual display of the test's own,
// driven from outside with xdotool and xclip, and seen with import.

namespace {

constexpr int kScreenWidth = 640, kScreenHeight = 480;  // the test display's

// GTK on a display of this test program's own, with no desktop around it.
// GTK comes up once per process, so the tests of one process share it.
struct Display {
    static Display& shared() {
        static Display display;
        // Xvfb starts with the pointer in the middle of the screen, where the window goes.
        display.pointer(0, 0);
        return display;
    }

    void pointer(int x, int y) const { xvfb.run("/usr/bin/xdotool", {"mousemove", std::to_string(x), std::to_string(y)}); }
    void click(int x, int y) const {
        pointer(x, y);
        xvfb.run("/usr/bin/xdotool", {"click", "1"});
    }
    void key(const std::string& keys) const { xvfb.run("/usr/bin/xdotool", {"key", keys}); }

    // The screen as it is now; the caller destroys the image.
    cairo_surface_t* screenshot() const {
        const fs::path file = dir / "screen.png";
        if (xvfb.run("/usr/bin/import", {"-window", "root", file.string()}) != 0) throw std::runtime_error("import failed");
        return cairo_image_surface_create_from_png(file.c_str());
    }

    // The text the clipboard's owner hands out; the loop runs meanwhile, as the owner may be this process.
    std::string clipboard() const {
        Environment env = currentEnvironment();
        env["DISPLAY"] = xvfb.display();
        ChildProcess xclip("/usr/bin/xclip", {"-o", "-selection", "clipboard"}, env);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!xclip.wait(0ms) && std::chrono::steady_clock::now() < deadline) iterate();
        return xclip.out();
    }

    static void iterate() {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    }
    static bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            iterate();
        }
        return true;
    }
    static void runFor(std::chrono::milliseconds time) {
        runUntil([] { return false; }, time);
    }
    // Screenshots, the loop running between them, until one shows what the check looks for;
    // that one, or the last after the time-out. The caller destroys the image.
    cairo_surface_t* screenshotShowing(const std::function<bool(cairo_surface_t*)>& shows,
                                       std::chrono::milliseconds timeout = 20s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            runFor(100ms);
            cairo_surface_t* screen = screenshot();
            if (shows(screen) || std::chrono::steady_clock::now() >= deadline) return screen;
            cairo_surface_destroy(screen);
        }
    }

private:
    Display() {
        if (!MainQueue::prepare(WindowToolkit::openToolkitDisplay))
            throw std::runtime_error("GTK did not come up on " + xvfb.display());
    }

public:
    TempDir dir;
    Xvfb xvfb;
    ScopedEnv display{"DISPLAY", xvfb.display()};
    ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
    ScopedEnv backend{"GDK_BACKEND", "x11"};
    ScopedEnv accessibility{"NO_AT_BRIDGE", "1"};
    ScopedEnv theme{"GTK_THEME", std::nullopt};
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
};

// The shown toplevel of that type, or null.
GtkWindow* shownWindow(GtkWindowType type) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* at = all; at != nullptr; at = at->next) {
        GtkWindow* window = GTK_WINDOW(at->data);
        if (gtk_widget_get_mapped(GTK_WIDGET(window)) && gtk_window_get_window_type(window) == type) found = window;
    }
    g_list_free(all);
    return found;
}

std::pair<int, int> origin(GtkWindow* window) {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
    return {x, y};
}

class NoWorkspace : public Workspace {
public:
    void open(const fs::path&, const EnvMap&) override {}
    void reveal(const fs::path&, const EnvMap&) override {}
};

struct Window {
    explicit Window(std::optional<fs::path> captureDir = std::nullopt)
        : ui(logs.path(), std::move(captureDir), host()) {
        ui.onCommand = [this](LauncherCommand command) { commands.push_back(command); };
        ui.installMenu();
    }

    LauncherWindow::Host host() {
        LauncherWindow::Host made = LauncherWindow::defaultHost();
        made.workspace = &workspace;
        made.fonts = bundledFonts;
        return made;
    }

    // Shown, mapped and settled (the screen's fades are over).
    GtkWindow* show(std::function<void(LauncherViewState&)> edit) {
        ui.update(Show::front, std::move(edit));
        GtkWindow* window = nullptr;
        Display::runUntil([&] { return (window = shownWindow(GTK_WINDOW_TOPLEVEL)) != nullptr; });
        Display::runFor(700ms);
        return window;
    }

    TempDir logs;
    NoWorkspace workspace;
    std::vector<LauncherCommand> commands;
    LauncherWindow ui;
};

// Pixels of two images (of one size) whose channels differ by more than the tolerance.
int differing(cairo_surface_t* a, int ax, int ay, cairo_surface_t* b, int width, int height, int tolerance) {
    int n = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) n += !near(pixel(a, ax + x, ay + y), pixel(b, x, y), tolerance);
    return n;
}

// A picture of one colour.
void writePicture(const fs::path& file, int width, int height, Rgb colour) {
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(image);
    cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(image, file.c_str());
    cairo_surface_destroy(image);
}

}  // namespace

TEST(GtkWindow, AppearsCentredLooksLikeItsPictureAndTakesClicks) {
    Display& display = Display::shared();
    TempDir captures;
    Window window(captures.path());
    GtkWindow* shown = window.show([](LauncherViewState& s) { s.phase = Phase::idle; });
    ASSERT_NE(shown, nullptr);
    const auto [x, y] = origin(shown);
    EXPECT_EQ(x, (kScreenWidth - 380) / 2);
    EXPECT_EQ(y, (kScreenHeight - 460) / 2);
    EXPECT_FALSE(gtk_window_get_decorated(shown));
    EXPECT_FALSE(gtk_window_get_resizable(shown));

    // On screen exactly as in the picture painted off-screen.
    window.ui.capture("idle.png", 0);
    ASSERT_TRUE(Display::runUntil([&] { return window.ui.captures().waitFor(0s); }));
    cairo_surface_t* picture = cairo_image_surface_create_from_png((captures / "idle.png").c_str());
    ASSERT_EQ(cairo_image_surface_get_width(picture), 380) << "the window's own scale";
    ASSERT_EQ(cairo_image_surface_get_height(picture), 460);
    Display::runFor(100ms);
    cairo_surface_t* screen = display.screenshot();
    EXPECT_LE(differing(screen, x, y, picture, 380, 460, 24), 380 * 460 / 200);
    EXPECT_TRUE(near(pixel(screen, x + 100, y + 350), {20, 20, 19})) << "the Start pill's ink";
    cairo_surface_destroy(screen);
    cairo_surface_destroy(picture);

    // A click on Start reaches the controller.
    LogCapture log;
    display.click(x + 190, y + 362);
    EXPECT_TRUE(Display::runUntil([&] { return !window.commands.empty(); }));
    EXPECT_EQ(window.commands, std::vector<LauncherCommand>{LauncherCommand::start});
    EXPECT_EQ(log.messages("ui: start").size(), 1u);
}

TEST(GtkWindow, TheMenuKeysCopyTheLastErrorAndCloseInTheDarkAppearance) {
    Display& display = Display::shared();
    Window window;
    const auto failed = [](LauncherViewState& s) {
        s.phase = Phase::failed;
        s.reason = "Kestro quit before it was ready.";
        s.output = {"error: something broke", "at line \xff 3"};
    };
    GtkWindow* shown = window.show(failed);
    ASSERT_NE(shown, nullptr);
    const auto [x, y] = origin(shown);
    // The user's settings turn to the dark variant while the window is open.
    GtkSettings* settings = gtk_settings_get_default();
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    Display::runFor(300ms);
    cairo_surface_t* screen = display.screenshot();
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    EXPECT_TRUE(near(pixel(screen, x + 5, y + 5), {15, 15, 13})) << "the dark background";
    cairo_surface_destroy(screen);

    // The settings page (the gear), then Ctrl-C.
    display.click(x + 353, y + 433);
    Display::runFor(500ms);
    display.pointer(0, 0);
    LogCapture log;
    display.key("ctrl+c");
    ASSERT_TRUE(Display::runUntil([&] { return !log.messages("ui: copied").empty(); }));
    LauncherView expected(bundledFonts());
    LauncherViewState state;
    failed(state);
    expected.render(state);
    EXPECT_EQ(display.clipboard(), expected.logText());

    // Ctrl-W closes the window; on a failure that sends `close`.
    display.key("ctrl+w");
    EXPECT_TRUE(Display::runUntil([&] { return !window.commands.empty(); }));
    EXPECT_EQ(window.commands, std::vector<LauncherCommand>{LauncherCommand::close});
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(shown)));
}

TEST(GtkWindow, RevealBringsBackAWindowTheUserMinimised) {
    Display& display = Display::shared();
    Window window;
    GtkWindow* shown = window.show([](LauncherViewState& s) { s.phase = Phase::idle; });
    ASSERT_NE(shown, nullptr);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(shown));
    const auto minimised = [gdk] { return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0; };
    // What a window manager does to minimise a window: it takes the window off the screen.
    display.xvfb.run("/usr/bin/xdotool", {"search", "--name", "^Kestro$", "windowunmap", "%@"});
    ASSERT_TRUE(Display::runUntil(minimised));

    window.ui.update(Show::reveal, [](LauncherViewState& s) {
        s.phase = Phase::starting;
        s.status = "Waiting for your connection\u2026";
    });
    EXPECT_TRUE(Display::runUntil([&] { return !minimised() && gdk_window_is_viewable(gdk); }, 3s));
    window.ui.update(Show::hide, [](LauncherViewState&) {});
    Display::runFor(100ms);
}

TEST(GtkWindow, TheHoldCoversItsFrameAndLetsClicksThrough) {
    Display& display = Display::shared();
    Window window;
    GtkWindow* shown = window.show([](LauncherViewState& s) { s.phase = Phase::idle; });
    ASSERT_NE(shown, nullptr);
    const auto [x, y] = origin(shown);

    // The hold over the launcher window's Start pill.
    TempDir pictures;
    writePicture(pictures / "shot.png", 2000, 500, {200, 30, 30});
    HoldWindow hold;
    const int left = x + 20, top = y + 320, width = 340, height = 90;
    const auto holdSince = [&](double seconds) {
        return *UpdateHold::from({{"image", (pictures / "shot.png").string()},
                                  {"frame", {{"x", left}, {"y", top}, {"width", width}, {"height", height}}},
                                  {"since", seconds * 1000}});
    };
    const auto notRed = [&](cairo_surface_t* screen) {
        int count = 0;
        for (int py = top; py < top + height; ++py)
            for (int px = left; px < left + width; ++px) count += !near(pixel(screen, px, py), {200, 30, 30}, 8);
        return count;
    };
    // Its badge fades in only a minute from now.
    hold.show(holdSince(wallClockNow() + 60), 30);
    GtkWindow* popup = nullptr;
    ASSERT_TRUE(Display::runUntil([&] { return (popup = shownWindow(GTK_WINDOW_POPUP)) != nullptr; }));
    EXPECT_EQ(origin(popup), std::make_pair(left, top)) << "top-left based, as X is";
    cairo_surface_t* screen = display.screenshotShowing([&](cairo_surface_t* shot) {
        return near(pixel(shot, left + 5, top + 5), {200, 30, 30}) &&
               near(pixel(shot, left + width - 5, top + height - 5), {200, 30, 30});
    });
    EXPECT_TRUE(near(pixel(screen, left + 5, top + 5), {200, 30, 30}));
    EXPECT_TRUE(near(pixel(screen, left + width - 5, top + height - 5), {200, 30, 30}));
    EXPECT_FALSE(near(pixel(screen, left - 5, top + 5), {200, 30, 30}));
    // The badge is not there yet: all of the picture is red.
    EXPECT_EQ(notRed(screen), 0);
    cairo_surface_destroy(screen);

    // A hold that began a while ago fades its badge in at once: the label over the picture's middle.
    hold.show(holdSince(wallClockNow() - 10), 30);
    screen = display.screenshotShowing([&](cairo_surface_t* shot) { return notRed(shot) > 50; });
    EXPECT_GT(notRed(screen), 50);
    cairo_surface_destroy(screen);

    // A click on the hold lands on the Start pill below it.
    display.click(x + 190, y + 362);
    EXPECT_TRUE(Display::runUntil([&] { return !window.commands.empty(); }));
    EXPECT_EQ(window.commands, std::vector<LauncherCommand>{LauncherCommand::start});

    hold.hide(0.25);
    EXPECT_TRUE(Display::runUntil([] { return shownWindow(GTK_WINDOW_POPUP) == nullptr; }));
}

TEST(GtkWindow, AHoldIsNeverLargerThanTheScreensAndWaitsOnNoPicture) {
    Display::shared();
    TempDir pictures;
    writePicture(pictures / "tiny.png", 8, 8, {200, 30, 30});
    const auto hold = [&](const fs::path& image, int width, int height, const fs::path& mark = {}) {
        auto object = nlohmann::json{{"image", image.string()},
                                     {"frame", {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}}}};
        if (!mark.empty()) object["mark"] = mark.string();
        return *UpdateHold::from(object);
    };
    // The picture would be decoded at the frame's size.
    EXPECT_EQ(makeGtkHoldSurface(hold(pictures / "tiny.png", 12000, 12000), bundledFonts), nullptr);
    EXPECT_EQ(makeGtkHoldSurface(hold(pictures / "tiny.png", kScreenWidth + 1, 100), bundledFonts), nullptr);
    EXPECT_EQ(makeGtkHoldSurface(hold(pictures / "tiny.png", 100, kScreenHeight + 1), bundledFonts), nullptr);

    // A FIFO nobody writes to, as the picture: the main loop goes on, and nothing shows.
    ASSERT_EQ(::mkfifo((pictures / "fifo").c_str(), 0600), 0);
    {
        const auto surface = makeGtkHoldSurface(hold(pictures / "fifo", 200, 100), bundledFonts);
        bool ran = false;
        MainQueue::after(0.2, [&] { ran = true; });
        EXPECT_TRUE(Display::runUntil([&] { return ran; }, 5s));
        Display::runFor(200ms);
        EXPECT_EQ(shownWindow(GTK_WINDOW_POPUP), nullptr);
    }
    // As the mark, it is left out.
    {
        const auto surface =
            makeGtkHoldSurface(hold(pictures / "tiny.png", kScreenWidth, kScreenHeight, pictures / "fifo"), bundledFonts);
        ASSERT_NE(surface, nullptr);
        EXPECT_TRUE(Display::runUntil([] { return shownWindow(GTK_WINDOW_POPUP) != nullptr; }, 10s));
    }
    EXPECT_TRUE(Display::runUntil([] { return shownWindow(GTK_WINDOW_POPUP) == nullptr; }));
}

TEST(GtkWindow, TheHoldsLabelIsInTheLaunchersOwnTextFace) {
    Display& display = Display::shared();
    TempDir pictures;
    writePicture(pictures / "white.png", 400, 120, {255, 255, 255});
    const int left = 40, top = 40, width = 400, height = 120;
    const std::string label = "Updating Kestro";
    const auto object = nlohmann::json{{"image", (pictures / "white.png").string()},
                                       {"frame", {{"x", left}, {"y", top}, {"width", width}, {"height", height}}},
                                       {"label", label}};
    const auto surface = makeGtkHoldSurface(*UpdateHold::from(object), bundledFonts);
    ASSERT_NE(surface, nullptr);
    ASSERT_TRUE(Display::runUntil([] { return shownWindow(GTK_WINDOW_POPUP) != nullptr; }));
    surface->fadeIn(0.01);
    Display::runFor(300ms);

    // The label's ink on the white picture (the shimmer leaves it at least half dark).
    cairo_surface_t* screen = display.screenshot();
    int inkLeft = width, inkRight = -1;
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x)
            if (pixel(screen, x, y).r < 200) {
                inkLeft = std::min(inkLeft, x);
                inkRight = std::max(inkRight, x);
            }
    cairo_surface_destroy(screen);
    ASSERT_GE(inkRight, inkLeft);

    // As wide as the label in the window's semibold text face, not in the system's sans-serif one.
    const LuiTextStyle style{LUI_FONT_TEXT_600, 13, 0, 0};
    const double own = Canvas(bundledFonts()).measureText(style, label);
    FontSet systemFonts(pictures.path());  // no font files here: every face is the system's
    const double system = Canvas(systemFonts).measureText(style, label);
    ASSERT_GT(std::abs(own - system), 8) << own << " against " << system;
    EXPECT_NEAR(inkRight - inkLeft + 1, own, 3) << "the system face is " << system << " wide";
}
