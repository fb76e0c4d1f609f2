/*
 * Drives LauncherWindow from both sides and checks the view's model, the commands sent, the log
 * lines and the pictures written. The launcher's side calls update, setupWait, capture and
 * perform, and then runs the queue to see their effects. The user's side goes through the
 * off-screen backend, which paints a frame, finds a drawn text and passes the click to the view;
 * the hooks then drain the resulting actions at once, without the queue. Choices come back through
 * onCommand, onShutdown and onStopWaiting, and opened files through a fake workspace.
 */
#include "window/launcher_window.h"

#include "LauncherUI/launcher_ui_internal.h"
#include "Platform/workspace.h"
#include "manual_queue.h"
#include "support/log_capture.h"
#include "support/recording_painter.h"
#include "support/temp_dir.h"
#include "test_fonts.h"
#include "window/launcher_view.h"
#include "window/window_backend.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;
using Phase = LauncherViewState::Phase;
using Show = LauncherWindow::Show;

// The controller's rules, with the off-screen backend and a queue the test runs.

namespace {

// The off-screen window, noting what it was asked to do and letting the test
// act as the user on the view it shows.
class TestBackend : public HeadlessBackend {
public:
    // The helpers that paint, click or close work through the two pointers kept here, so they can
    // be called only once the window is built.
    bool build(LauncherView& view, const WindowHooks& hooks) override {
        view_ = &view;
        hooks_ = &hooks;
        ++builds;
        return HeadlessBackend::build(view, hooks);
    }
    void orderOut() override {
        ++orderedOut;
        HeadlessBackend::orderOut();
    }
    void beginDrag() override { ++drags; }

    // Paints a frame once the screen has settled, so the view has its targets.
    RecordingPainter& paint() {
        // Without this, drawn() could find a text left from an earlier frame.
        painter.calls.clear();
        lui_paint(view_->model(), &painter.table(), LauncherView::uptime() + 1);
        return painter;
    }
    // A click at the point, as the window's events deliver it.
    void click(float x, float y) {
        // The view needs targets that fit its current state, so a frame comes first. Actions are
        // drained after the press and again after the release, since either can bring one on.
        paint();
        view_->pointerMove(x, y);
        view_->pointerDown(x, y);
        hooks_->drainActions();
        view_->pointerUp(x, y);
        hooks_->drainActions();
    }
    // A click on the middle of a drawn text.
    void clickText(std::string_view text) {
        // The text is taken to run rightwards from call->x: at x = 100 and 60 wide, the click
        // lands at 130. The point is worked out before click() paints again and clears the
        // recorded calls.
        const PaintCall* call = paint().drawn(text);
        ASSERT_NE(call, nullptr) << "no " << text << " on screen";
        click(call->x + painter.width(call->style, call->text) / 2, call->y - 2);
    }
    // The close of the window system, as against the close button drawn in the view, which click()
    // reaches.
    void closeButton() { hooks_->close(); }

    LuiModel* model() const { return view_->model(); }
    LauncherView* view() const { return view_; }

    int builds = 0;
    int orderedOut = 0;
    int drags = 0;
    RecordingPainter painter;

private:
    LauncherView* view_ = nullptr;
    const WindowHooks* hooks_ = nullptr;
};

class FakeWorkspace : public Workspace {
public:
    void open(const fs::path& path, const EnvMap& environment) override {
        opened.push_back(path);
        environments.push_back(environment);
    }
    void reveal(const fs::path& file, const EnvMap& environment) override {
        revealed.push_back(file);
        environments.push_back(environment);
    }
    std::vector<fs::path> opened, revealed;
    std::vector<EnvMap> environments;
};

struct Controller {
    explicit Controller(std::optional<fs::path> captureDir = std::nullopt)
        : window(logs.path(), std::move(captureDir),
                 LauncherWindow::Host{queue.thread(),
                                      [this] {
                                          // The window owns the backend; the raw pointer kept here
                                          // is good for as long as the window holds on to it.
                                          auto made = std::make_unique<TestBackend>();
                                          backend = made.get();
                                          return made;
                                      },
                                      &workspace, bundledFonts}) {
        window.onCommand = [this](LauncherCommand command) {
            // Recorded first, so a test's own onCommand finds the command already in the list.
            commands.push_back(command);
            if (onCommand) onCommand(command);
        };
        window.onShutdown = [this] { ++shutdowns; };
        window.onStopWaiting = [this] { ++stopWaits; };
    }

    // The state set at once, shown as asked.
    void show(Show how, std::function<void(LauncherViewState&)> edit) {
        // The edit works on the state the window already has, so fields it leaves alone keep their
        // values from earlier calls. The queue has to run before the result can be relied on.
        window.update(how, std::move(edit));
        queue.run();
    }
    void phase(Phase phase, Show how = Show::front) {
        show(how, [phase](LauncherViewState& s) { s.phase = phase; });
    }
    LuiModel* model() const { return backend->model(); }

    TempDir logs;
    ManualQueue queue;
    FakeWorkspace workspace;
    TestBackend* backend = nullptr;
    std::vector<LauncherCommand> commands;
    std::function<void(LauncherCommand)> onCommand;
    int shutdowns = 0;
    int stopWaits = 0;
    // Declared last, so that it is built after and destroyed before what it uses: the queue, the
    // workspace, and the backend pointer its factory fills in.
    LauncherWindow window;
};

// A wait of zero seconds merely asks: true when no picture is still owed.
bool balanced(LauncherWindow& window) { return window.captures().waitFor(std::chrono::seconds(0)); }

std::pair<int, int> pngSize(const fs::path& file) {
    cairo_surface_t* image = cairo_image_surface_create_from_png(file.c_str());
    const std::pair<int, int> size{cairo_image_surface_get_width(image), cairo_image_surface_get_height(image)};
    cairo_surface_destroy(image);
    return size;
}

}  // namespace

TEST(LauncherWindow, EveryChoiceFollowsThePhaseTable) {
    struct Case {
        Phase phase;
        bool canRepair;
        const char* name;
        std::optional<LauncherCommand> command;  // none: ignored
        const char* status;
        double to;
    };
    using C = LauncherCommand;
    // The phase decides: accept counts in changed, start in idle and failed, return in those
    // three, and repair in failed if canRepair is set as well. The status and the end of the bar
    // go with the command, whichever phase it came from.
    const Case cases[] = {
        {Phase::changed, false, "accept", C::acceptOutsideChanges, "Starting Kestro…", 0.05},
        {Phase::idle, false, "accept", {}, "", 0},
        {Phase::idle, false, "start", C::start, "Starting Kestro…", 0.05},
        {Phase::failed, false, "start", C::start, "Starting Kestro…", 0.05},
        {Phase::running, false, "start", {}, "", 0},
        {Phase::changed, false, "start", {}, "", 0},
        {Phase::failed, true, "repair", C::repair, "Repairing Kestro…", 0.9},
        {Phase::failed, false, "repair", {}, "", 0},
        {Phase::idle, true, "repair", {}, "", 0},
        {Phase::idle, false, "return", C::returnToKnownGood, "Restoring the last working version…", 0.3},
        {Phase::failed, false, "return", C::returnToKnownGood, "Restoring the last working version…", 0.3},
        {Phase::changed, false, "return", C::returnToKnownGood, "Restoring the last working version…", 0.3},
        {Phase::running, false, "return", {}, "", 0},
        {Phase::changed, false, "reinstall", C::reinstall, "Reinstalling Kestro…", 0.1},
        {Phase::failed, false, "reinstall", C::reinstall, "Reinstalling Kestro…", 0.1},
        {Phase::starting, false, "reinstall", {}, "", 0},
        {Phase::stopping, false, "shutdown", {}, "", 0},
        {Phase::idle, false, "bogus", {}, "", 0},
        {Phase::running, false, "reveal", {}, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " while " + std::string(phaseName(c.phase)));
        // A fresh controller for each row, since commands add up and an accepted one changes the
        // phase.
        Controller ui;
        ui.show(Show::front, [&](LauncherViewState& s) {
            s.phase = c.phase;
            s.canRepair = c.canRepair;
            // These are values that no command sets, so that both a reset and its absence can be
            // seen.
            s.status = "before";
            s.progress = 0.4;
            s.progressTo = 0.6;
        });
        LogCapture log;
        ui.window.perform(c.name, 0);
        ui.queue.run();

        const LauncherViewState& state = ui.window.state();
        if (c.command) {
            EXPECT_EQ(ui.commands, std::vector<LauncherCommand>{*c.command});
            // Two lines in this order: the press noted by perform, then the command.
            EXPECT_EQ(log.messages("ui: "),
                      (std::vector<std::string>{"ui: self-test presses " + std::string(c.name),
                                                "ui: " + std::string(commandName(*c.command))}));
            EXPECT_EQ(state.phase, Phase::starting);
            EXPECT_EQ(state.status, c.status);
            EXPECT_EQ(state.progress, 0);
            EXPECT_EQ(state.progressTo, c.to);
        } else {
            EXPECT_TRUE(ui.commands.empty());
            EXPECT_EQ(log.messages("ui: ignored"), std::vector<std::string>{"ui: ignored " + std::string(c.name) +
                                                                            " while " +
                                                                            std::string(phaseName(c.phase))});
            EXPECT_EQ(state.phase, c.phase);
            EXPECT_EQ(state.status, "before");
        }
        EXPECT_EQ(ui.shutdowns, 0);
    }
}

TEST(LauncherWindow, ShutDownShowsStoppingAndAsksTheLauncher) {
    Controller ui;
    ui.phase(Phase::running);
    LogCapture log;
    // The queue isn't run after this: the click drains its actions itself.
    ui.backend->clickText("Shut down");
    // Shutting down has a callback of its own and is not among the commands.
    EXPECT_EQ(ui.shutdowns, 1);
    EXPECT_TRUE(ui.commands.empty());
    EXPECT_EQ(ui.window.state().phase, Phase::stopping);
    EXPECT_EQ(ui.model()->status, "Shutting down…");
    EXPECT_EQ(log.messages("ui: "), std::vector<std::string>{"ui: shut down"});
}

TEST(LauncherWindow, TheStartingScreenIsShownBeforeTheCommandLeaves) {
    Controller ui;
    ui.show(Show::front, [](LauncherViewState& s) {
        s.phase = Phase::failed;
        s.reason = "Kestro quit before it was ready.";
        s.hasKnownGood = true;
    });
    std::vector<std::string> shownWhenSent;
    // Runs inside the command callback, so it sees the model exactly as it stands when the command
    // goes out.
    ui.onCommand = [&](LauncherCommand) {
        // What the model was handed before the launcher heard of the choice.
        EXPECT_EQ(ui.backend->model()->phase, LUI_PHASE_STARTING);
        shownWhenSent.push_back(ui.backend->model()->status);
    };
    ui.window.perform("reinstall", 0);
    ui.queue.run();
    EXPECT_EQ(shownWhenSent, std::vector<std::string>{"Reinstalling Kestro…"});

    // The same through a click on the failure screen.
    ui.show(Show::keep, [](LauncherViewState& s) {
        s.phase = Phase::failed;
        s.offerRecovery = false;
    });
    // This button sends the plain start, and the same callback adds a second entry to
    // shownWhenSent.
    ui.backend->clickText("Try again");
    EXPECT_EQ(ui.commands, (std::vector<LauncherCommand>{LauncherCommand::reinstall, LauncherCommand::start}));
    EXPECT_EQ(shownWhenSent.back(), "Starting Kestro…");
}

TEST(LauncherWindow, ClosingDependsOnThePhase) {
    struct Case {
        Phase phase;
        bool waiting;  // a setup wait is on screen
        bool command;  // `close` is sent
        int stopWaits;
    };
    const Case cases[] = {
        {Phase::idle, false, true, 0},     {Phase::failed, false, true, 0},  {Phase::changed, false, true, 0},
        {Phase::running, false, false, 0}, {Phase::stopping, false, false, 0}, {Phase::starting, false, false, 0},
        {Phase::starting, true, false, 1},
    };
    // Idle, failed and changed send close; running, stopping and starting just hide the window.
    // Starting with a setup wait calls onStopWaiting instead of sending a command.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(phaseName(c.phase)) + (c.waiting ? " waiting" : ""));
        Controller ui;
        ui.phase(c.phase);
        if (c.waiting) ui.window.setupWait("Waiting for your connection…");
        ui.queue.run();
        ASSERT_TRUE(ui.backend->isVisible());
        LogCapture log;
        ui.backend->closeButton();
        EXPECT_FALSE(ui.backend->isVisible());
        EXPECT_EQ(ui.commands, c.command ? std::vector<LauncherCommand>{LauncherCommand::close}
                                         : std::vector<LauncherCommand>{});
        EXPECT_EQ(log.messages("ui: closed").size(), c.command ? 1u : 0u);
        EXPECT_EQ(ui.stopWaits, c.stopWaits);
    }

    // The window's own close button and the menu's close both go the same way.
    Controller ui;
    ui.phase(Phase::failed);
    // This point lies on the drawn close button. The phase stays failed after it, which is why the
    // second close is accepted as well.
    ui.backend->click(350, 20);
    ui.window.perform("close", 0);
    ui.queue.run();
    EXPECT_EQ(ui.commands, (std::vector<LauncherCommand>{LauncherCommand::close, LauncherCommand::close}));
}

TEST(LauncherWindow, RevealBringsBackAHiddenWindowButLeavesAVisibleOneAlone) {
    Controller ui;
    ui.phase(Phase::starting, Show::keep);
    EXPECT_EQ(ui.backend->presented(), 0) << "keep shows nothing";
    ui.phase(Phase::starting, Show::reveal);
    EXPECT_EQ(ui.backend->presented(), 1);
    ui.phase(Phase::starting, Show::reveal);
    EXPECT_EQ(ui.backend->presented(), 1) << "an open window keeps its place";
    ui.phase(Phase::starting, Show::front);
    EXPECT_EQ(ui.backend->presented(), 2) << "front always comes forward";

    ui.backend->closeButton();  // the user hides it
    ui.phase(Phase::starting, Show::reveal);
    EXPECT_EQ(ui.backend->presented(), 3);
    EXPECT_TRUE(ui.backend->isVisible());

    ui.phase(Phase::running, Show::hide);
    EXPECT_FALSE(ui.backend->isVisible());
    EXPECT_EQ(ui.backend->builds, 1) << "the window is made once";

    // Reopened while the application runs: only the application comes forward.
    int activated = 0;
    // The callback tells whether the application came forward; on true the launcher's window stays
    // away, on false it shows itself. The comma expression counts the call and returns true.
    ui.window.reopen([&] { return ++activated, true; });
    ui.queue.run();
    EXPECT_EQ(activated, 1);
    EXPECT_FALSE(ui.backend->isVisible());
    ui.window.reopen([] { return false; });
    ui.queue.run();
    EXPECT_TRUE(ui.backend->isVisible());
    ui.phase(Phase::failed, Show::hide);
    // The callback would say true, but while failed the window comes back without asking it.
    ui.window.reopen([&] { return ++activated, true; });
    ui.queue.run();
    EXPECT_EQ(activated, 1) << "not asked outside the running phase";
    EXPECT_TRUE(ui.backend->isVisible());
}

TEST(LauncherWindow, TheModelGetsTheStateAsTheScreensNeedIt) {
    Controller ui;
    ui.show(Show::front, [](LauncherViewState& s) {
        s.phase = Phase::changed;
        // Goes round A, D, M. 250 entries are 50 more than the model takes: f0 to f199 are kept in
        // order, and the rest becomes a number.
        for (int i = 0; i < 250; ++i) s.changes.push_back({i % 3 == 0 ? "A" : i % 3 == 1 ? "D" : "M", "f" + std::to_string(i)});
        s.output = {"one", "bad \xff byte"};
        // 0xc3 opens a two-byte character, but a space follows. That one byte becomes U+FFFD (ef
        // bf bd) and the space stays.
        s.reason = "broken \xc3 text";
        s.progress = 0.5;
        s.progressTo = 0.7;
    });
    // A reference, so the checks after later shows read the same model as it then stands.
    const LuiModel& model = *ui.backend->model();
    EXPECT_EQ(model.change_paths.size(), 200u);
    EXPECT_EQ(model.more_changes, 50);
    EXPECT_EQ(model.change_kinds[0], "added");
    EXPECT_EQ(model.change_kinds[1], "removed");
    EXPECT_EQ(model.change_kinds[2], "changed");
    EXPECT_EQ(model.change_paths[199], "f199");
    // Texts from outside reach the model as UTF-8 only.
    EXPECT_EQ(model.reason, "broken \xEF\xBF\xBD text");
    EXPECT_TRUE(validUtf8(lui_log_text(&model)));
    EXPECT_NE(std::string(lui_log_text(&model)).find("bad \xEF\xBF\xBD byte"), std::string::npos);
    EXPECT_TRUE(ui.backend->paint().allTextValidUtf8());

    // The progress span counts only while starting.
    EXPECT_EQ(model.span_start, 0);
    EXPECT_EQ(model.span_end, 0);
    ui.show(Show::keep, [](LauncherViewState& s) { s.phase = Phase::starting; });
    EXPECT_EQ(model.span_start, 0.5);
    EXPECT_EQ(model.span_end, 0.7);

    // Recovery offers: 1 with recovery, else 2 with the undo link, else 0.
    const std::tuple<bool, bool, int> offers[] = {{true, true, 1}, {true, false, 1}, {false, true, 2}, {false, false, 0}};
    for (const auto& [offer, undo, recovery] : offers) {
        ui.show(Show::keep, [&](LauncherViewState& s) {
            s.phase = Phase::failed;
            s.offerRecovery = offer;
            s.undoBesideRetry = undo;
        });
        EXPECT_EQ(model.recovery, recovery);
    }
}

TEST(LauncherWindow, ChangedFilesAreShownOnlyInsideTheirRoot) {
    TempDir root;
    writeFile(root / "a/b.txt", "x");
    writeFile(root / "-n.txt", "x");
    const fs::path r = root.path();
    struct Case {
        const char* path;
        std::optional<fs::path> reveal;  // shown selected
        std::optional<fs::path> open;    // its folder opened instead
    };
    // The path is tidied as text: x doesn't exist, yet x/../a/b.txt is found. For a missing file
    // the nearest folder that exists is opened, at most up to the root. Paths that lead out of the
    // root or name the root itself give nothing.
    const Case cases[] = {
        {"a/b.txt", r / "a/b.txt", {}},
        {"x/../a/b.txt", r / "a/b.txt", {}},
        {"-n.txt", r / "-n.txt", {}},
        {"a/gone/c.txt", {}, r / "a"},
        {"gone/deeper/c.txt", {}, r},
        {"/etc/passwd", {}, r},  // under the root, and missing there
        {"a/../../x", {}, {}},
        {"../x", {}, {}},
        {"", {}, {}},
        {".", {}, {}},
        {"a/..", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A slash at the end of the root must not change the answer.
        for (const fs::path& base : {r, fs::path(r.string() + "/")}) {
            const auto place = locateChange(base, c.path);
            ASSERT_EQ(place.has_value(), c.reveal || c.open);
            if (!place) continue;
            EXPECT_EQ(place->exists, c.reveal.has_value());
            if (c.reveal) {
                EXPECT_EQ(place->file, *c.reveal);
            }
            if (c.open) {
                EXPECT_EQ(place->folder, *c.open);
            }
        }
    }
    // A root beside another whose name starts the same is not inside it.
    EXPECT_FALSE(locateChange(r / "a", "../a-other/x").has_value());
}

TEST(LauncherWindow, AClickOnAChangedRowShowsThatFile) {
    TempDir root;
    writeFile(root / "src/kept.txt", "x");
    Controller ui;
    ui.show(Show::front, [&](LauncherViewState& s) {
        s.phase = Phase::changed;
        // Of the three rows just the middle one can be shown: the first is a removed file, and the
        // last leads out of the root.
        s.changes = {{"D", "src/removed.txt"}, {"M", "src/kept.txt"}, {"M", "../outside.txt"}};
        s.changesRoot = root.path();
    });
    LogCapture log;
    ui.backend->clickText("kept.txt");
    // Nothing happens for this path, not even a line in the log.
    ui.backend->clickText("outside.txt");
    EXPECT_EQ(ui.workspace.revealed, std::vector<fs::path>{root / "src/kept.txt"});
    EXPECT_TRUE(ui.workspace.opened.empty());
    EXPECT_EQ(log.messages("ui: "), std::vector<std::string>{"ui: show " + (root / "src/kept.txt").string() +
                                                             " in the file manager"});

    // Removed rows can't be clicked; the self-test's reveal has no row and does nothing.
    ui.backend->clickText("removed.txt");
    ui.window.perform("reveal", 0);
    ui.queue.run();
    EXPECT_EQ(ui.workspace.revealed.size(), 1u);
    EXPECT_TRUE(ui.commands.empty());
}

TEST(LauncherWindow, LogsOpenInTheWorkspaceFromAnyPhase) {
    Controller ui;
    ui.window.childEnvironment = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/someone"}};
    ui.phase(Phase::running);
    ui.window.perform("openLogs", 0);
    ui.queue.run();
    EXPECT_EQ(ui.workspace.opened, std::vector<fs::path>{ui.logs.path()});
    EXPECT_EQ(ui.workspace.environments, std::vector<EnvMap>{ui.window.childEnvironment});
}

TEST(LauncherWindow, ASetupWaitStopsTheBarAndComesBackAfter) {
    TempDir captures;
    Controller ui(captures.path());
    ui.show(Show::keep, [](LauncherViewState& s) {
        s.phase = Phase::starting;
        s.status = "Downloading Bun…";
        s.progress = 0.2;
        s.progressTo = 0.5;
    });
    ui.window.setupWait("Waiting for your connection…");
    ui.queue.run();
    EXPECT_EQ(ui.window.state().status, "Waiting for your connection…");
    // The end of the bar drops to where the bar stands, 0.2, so that it has nowhere left to move.
    EXPECT_EQ(ui.window.state().progressTo, 0.2);
    EXPECT_TRUE(ui.backend->isVisible()) << "a wait reveals the window";
    ui.window.setupWait("Retrying Kestro’s download…");
    // The pictures are taken after a delay, each under a name that goes with its wait.
    ui.queue.advance(1);
    EXPECT_TRUE(fs::exists(captures / "waiting-connection.png"));
    EXPECT_TRUE(fs::exists(captures / "retrying-download.png"));

    // Two waits came in a row, but what returns is the state from before the first, not the first
    // wait's text.
    ui.window.setupWait(std::nullopt);
    ui.queue.run();
    EXPECT_EQ(ui.window.state().status, "Downloading Bun…");
    EXPECT_EQ(ui.window.state().progress, 0.2);
    EXPECT_EQ(ui.window.state().progressTo, 0.5);
    ui.backend->closeButton();
    EXPECT_EQ(ui.stopWaits, 0) << "the wait is over";

    // Outside the starting phase a wait changes nothing on screen, but closing still stops it.
    Controller idle;
    idle.phase(Phase::idle, Show::keep);
    idle.window.setupWait("Waiting for your connection…");
    idle.queue.run();
    EXPECT_EQ(idle.window.state().status, "");
    EXPECT_FALSE(idle.backend->isVisible());
    // The wait that began while idle is still on, so closing in the starting phase stops it and
    // sends no command.
    idle.phase(Phase::starting);
    idle.backend->closeButton();
    EXPECT_EQ(idle.stopWaits, 1);
    EXPECT_TRUE(idle.commands.empty());
}

TEST(LauncherWindow, SelfTestPicturesAreWrittenAndAlwaysAccountedFor) {
    TempDir captures;
    Controller ui(captures.path());
    LogCapture log;
    // Entering this phase asks for starting.png by itself; no call of capture() is needed.
    ui.phase(Phase::starting);
    // Takes running.png and settings.png. The settings page is opened for the second and has to be
    // shut again afterwards.
    ui.window.captureRunning();
    bool then = false;
    ui.window.capture("home.png", 1, [&] { then = true; });
    EXPECT_FALSE(balanced(ui.window)) << "pending before the main thread ran anything";
    // Too early for starting.png; the 5 s that follow cover all four pictures.
    ui.queue.advance(0.4);
    EXPECT_FALSE(fs::exists(captures / "starting.png"));
    ui.queue.advance(5);
    EXPECT_TRUE(then);
    EXPECT_TRUE(balanced(ui.window));
    for (const char* name : {"starting.png", "running.png", "settings.png", "home.png"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(captures / name));
        EXPECT_EQ(pngSize(captures / name), std::make_pair(760, 920));
        EXPECT_EQ(log.messages("ui: captured " + (captures / name).string()).size(), 1u);
    }
    EXPECT_FALSE(ui.backend->isVisible()) << "the window steps back after the running pictures";
    EXPECT_FALSE(ui.model()->settings_open);

    // starting.png is taken once.
    ui.phase(Phase::idle);
    ui.phase(Phase::starting);
    ui.queue.advance(1);
    EXPECT_EQ(log.messages("ui: captured " + (captures / "starting.png").string()).size(), 1u);

    // A folder that can't be made: logged, still accounted for.
    TempDir blocked;
    writeFile(blocked / "file", "");
    // A plain file stands where the parent folder should be, so creating the folder fails.
    Controller failing(blocked / "file/pictures");
    failing.window.capture("home.png", 0.5);
    failing.queue.advance(1);
    // A failed picture has to be counted off too, or a wait for the captures would not see them
    // finished.
    EXPECT_TRUE(balanced(failing.window));
    ASSERT_EQ(log.messages("ui: capture home.png failed: ").size(), 1u);
}

TEST(LauncherWindow, WithoutACaptureFolderNothingIsWrittenAndNothingWaits) {
    Controller ui;
    bool then = false;
    ui.window.capture("home.png", 1, [&] { then = true; });
    // True before the queue has run: with no folder the picture isn't counted as owed, unlike in
    // the test above. The callback still comes.
    EXPECT_TRUE(balanced(ui.window));
    ui.window.captureRunning();
    ui.queue.advance(3);
    EXPECT_TRUE(then);
    EXPECT_TRUE(balanced(ui.window));
    EXPECT_TRUE(fs::is_empty(ui.logs.path()));
    EXPECT_TRUE(ui.queue.idle());
}

TEST(LauncherWindow, CopyPutsTheLastErrorOnTheClipboard) {
    Controller ui;
    ui.show(Show::front, [](LauncherViewState& s) {
        s.phase = Phase::failed;
        s.reason = "Kestro quit.";
        s.output = {"line 1", "line \xfe 2"};
    });
    LogCapture log;
    ui.backend->view()->key(LUI_KEY_COPY, false);
    EXPECT_EQ(ui.backend->clipboard(), "") << "copy needs the settings page";
    ui.backend->view()->showSettings(true);
    ui.backend->paint();
    ui.backend->view()->key(LUI_KEY_COPY, false);
    // Lies outside the window, so nothing is hit and the click merely delivers the copy asked for
    // by the key.
    ui.backend->click(-10, -10);  // any event drains the actions
    // The clipboard gets the model's text, in which the bad byte 0xfe is already replaced by
    // U+FFFD.
    EXPECT_EQ(ui.backend->clipboard(), std::string(lui_log_text(ui.model())));
    EXPECT_NE(ui.backend->clipboard().find("line \xEF\xBF\xBD 2"), std::string::npos);
    EXPECT_EQ(log.messages("ui: copied"), std::vector<std::string>{"ui: copied the last error"});
}

TEST(LauncherWindow, APressOnEmptySpaceMovesTheWindow) {
    Controller ui;
    ui.phase(Phase::idle);
    // No target lies at this point, so the press starts a move; one click makes one drag.
    ui.backend->click(20, 250);
    EXPECT_EQ(ui.backend->drags, 1);
    EXPECT_TRUE(ui.commands.empty());
}

TEST(LauncherWindow, WorkLeftWhenTheControllerGoesIsDropped) {
    TempDir captures;
    ManualQueue queue;
    FakeWorkspace workspace;
    {
        LauncherWindow window(captures.path(), captures.path(),
                              {queue.thread(), [] { return std::make_unique<HeadlessBackend>(); }, &workspace,
                               bundledFonts});
        window.update(Show::front, [](LauncherViewState& s) { s.phase = Phase::starting; });
        window.capture("late.png", 1);
        window.perform("close", 2);
        // Carries out the update. The picture due after 1 s and the close due after 2 s are still
        // waiting when the window goes.
        queue.run();
    }
    // Goes past both delays: what was left must run out without using the window that is gone and
    // without writing a file.
    queue.advance(5);
    EXPECT_TRUE(queue.idle());
    EXPECT_FALSE(fs::exists(captures / "late.png"));
}
