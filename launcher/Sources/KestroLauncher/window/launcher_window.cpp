/*
 * Holds the launcher's state, shows it through a view and a window backend, and turns presses into
 * commands. update, reopen and setupWait post their work to the main thread, where apply builds
 * the window on first need, renders the state and shows or hides it. User actions queue in the
 * view's model; a hook calls drainActions, which passes them to handle, and handle checks the
 * phase before anything is started. Captures run on the same thread, with captures_ entered and
 * left around their delays.
 */
#include "window/launcher_window.h"

#include "Platform/main_queue.h"
#include "Platform/workspace.h"
#include "base/logger.h"
#include "foundation/paths.h"
#include "window/launcher_view.h"
#include "window/toolkit.h"
#include "window/window_backend.h"

#include <system_error>

namespace kestro {

using Phase = LauncherViewState::Phase;

std::string_view phaseName(Phase phase) {
    switch (phase) {
    case Phase::idle: return "idle";
    case Phase::starting: return "starting";
    case Phase::running: return "running";
    case Phase::stopping: return "stopping";
    case Phase::failed: return "failed";
    case Phase::changed: return "changed";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // about a phase without a name.
    return "idle";
}

std::string_view commandName(LauncherCommand command) {
    switch (command) {
    case LauncherCommand::start: return "start";
    case LauncherCommand::repair: return "repair";
    case LauncherCommand::returnToKnownGood: return "returnToKnownGood";
    case LauncherCommand::reinstall: return "reinstall";
    case LauncherCommand::acceptOutsideChanges: return "acceptOutsideChanges";
    case LauncherCommand::close: return "close";
    }
    return "close";
}

std::optional<ChangeLocation> locateChange(const std::filesystem::path& root, std::string_view path) {
    // Change paths come from the checkout, so anyone may have chosen them: only
    // what stays inside the root is ever handed on.
    const std::string base = standardisedPath(root).string();
    // The closing slash keeps siblings out: for /srv/app the prefix is /srv/app/, which
    // /srv/app2/x does not match. The root / already ends in one, and a second would match no
    // ordinary path.
    const std::string inside = base == "/" ? base : base + "/";
    ChangeLocation place;
    place.file = standardisedPath(root.string() + "/" + std::string(path));
    // The size test refuses a path that is just the prefix, with nothing named below the root.
    if (!place.file.native().starts_with(inside) || place.file.native().size() <= inside.size()) return std::nullopt;
    std::error_code error;
    // With an error code this does not throw; a lookup that fails counts as a missing file.
    place.exists = std::filesystem::exists(place.file, error);
    if (!place.exists) {
        place.folder = place.file.parent_path();
        // Climbs to the nearest folder still there: if /srv/app/a is gone, a/b.txt leads to
        // /srv/app. The length test ends the climb at the root, even when the root itself is
        // missing.
        while (!std::filesystem::is_directory(place.folder, error) && place.folder.native().size() > base.size())
            place.folder = place.folder.parent_path();
    }
    return place;
}

// The font callback uses the loaded toolkit unchecked, because LauncherView asks for fonts only
// after its own load has succeeded.
LauncherWindow::Host LauncherWindow::defaultHost() {
    return {MainThread::mainQueue(),
            []() -> std::unique_ptr<WindowBackend> {
                const WindowToolkit* toolkit = MainQueue::hasDisplay() ? WindowToolkit::load() : nullptr;
                if (toolkit != nullptr) return toolkit->makeWindow();
                return std::make_unique<HeadlessBackend>();
            },
            &Workspace::shared(), []() -> const FontSet& { return WindowToolkit::load()->bundleFonts(); }};
}

LauncherWindow::LauncherWindow(std::filesystem::path logs, std::optional<std::filesystem::path> captureDir, Host host)
    : logs_(std::move(logs)), captureDir_(std::move(captureDir)), host_(std::move(host)) {
    // Done before anything is posted, so later work goes through the guarded handle and may
    // capture this.
    host_.thread = host_.thread.guardedBy(alive_);
    hooks_ = std::make_unique<WindowHooks>(WindowHooks{[this] { drainActions(); }, [this] { close(); }});
}

LauncherWindow::~LauncherWindow() = default;

// Public operations: each hops to the main thread.

void LauncherWindow::installMenu() {
    // Runs directly instead of posting, so call it on the main thread. It makes the backend if
    // needed but does not build the window.
    if (menuInstalled_) return;
    menuInstalled_ = true;
    backend().installMenu(*hooks_);
}

void LauncherWindow::update(Show show, std::function<void(LauncherViewState&)> edit) {
    host_.thread.async([this, show, edit = std::move(edit)] {
        if (edit) edit(state_);
        apply(show);
    });
}

void LauncherWindow::reopen(std::function<bool()> activateKestro) {
    host_.thread.async([this, activateKestro = std::move(activateKestro)] {
        // While running, a successful activateKestro leaves the launcher's window as it is; in
        // other phases it is not called and the launcher comes to the front.
        if (state_.phase == Phase::running && activateKestro && activateKestro()) return;
        apply(Show::front);
    });
}

void LauncherWindow::setupWait(std::optional<std::string> text) {
    host_.thread.async([this, text = std::move(text)] {
        if (text) {
            // Only the first text of a wait saves the step, so later texts don't overwrite it with
            // a wait message. A span of 0.3 to 0.6 becomes 0.3 to 0.3 now and returns when the
            // wait ends. close() also reads beforeWait_ to tell that a wait is on.
            if (!beforeWait_) beforeWait_ = BeforeWait{state_.status, state_.progress, state_.progressTo};
            if (state_.phase != Phase::starting) return;
            state_.status = *text;
            state_.progressTo = state_.progress;  // the bar stops creeping
            apply(Show::reveal);
            if (captureDir_) capture(text->starts_with("Waiting") ? "waiting-connection.png" : "retrying-download.png", 0.5);
            return;
        }
        if (!beforeWait_) return;
        const BeforeWait before = *beforeWait_;
        // Cleared even if the phase has moved on, so close() sees no wait; the saved step is put
        // back only while still starting.
        beforeWait_.reset();
        if (state_.phase != Phase::starting) return;
        state_.status = before.status;
        state_.progress = before.progress;
        state_.progressTo = before.progressTo;
        apply(Show::keep);
    });
}

void LauncherWindow::captureRunning() {
    // Held across the whole sequence: capture leaves before it calls its follow-up, so the count
    // would otherwise drop between the two pictures.
    captures_.enter();
    update(Show::front, [](LauncherViewState& state) { state.phase = Phase::running; });
    capture("running.png", 1, [this] {
        if (view_) view_->showSettings(true);
        render();
        capture("settings.png", 0.5, [this] {
            if (view_) view_->showSettings(false);
            render();
            wantsVisible_ = false;
            if (hasWindow_) backend_->orderOut();
            captures_.leave();
        });
    });
}

void LauncherWindow::capture(std::string name, double after, std::function<void()> then) {
    // Without a capture folder the follow-up still runs, so a chain such as captureRunning reaches
    // its last step and leaves captures_.
    if (!captureDir_) {
        host_.thread.async([then = std::move(then)] {
            if (then) then();
        });
        return;
    }
    // Entered before posting, so the capture counts from the moment of the call and not from when
    // its work runs.
    captures_.enter();
    host_.thread.async([this, name = std::move(name), after, then = std::move(then)]() mutable {
        build();
        host_.thread.after(after, [this, name = std::move(name), then = std::move(then)] {
            snapshot(name);
            captures_.leave();
            if (then) then();
        });
    });
}

// Takes the same way through handle as a click, phase checks included. No index is given, so a
// "reveal" does nothing.
void LauncherWindow::perform(std::string name, double after) {
    host_.thread.after(after, [this, name = std::move(name)] {
        log("ui: self-test presses " + name);
        handle(name, std::nullopt);
    });
}

void LauncherWindow::press(std::string name) {
    host_.thread.async([this, name = std::move(name)] { handle(name, std::nullopt); });
}

// On the main thread from here on.

WindowBackend& LauncherWindow::backend() {
    if (!backend_) backend_ = host_.backend();
    return *backend_;
}

bool LauncherWindow::build() {
    if (!built_) {
        // Set before the attempt, so a backend that gives no window is not asked again. The view
        // exists either way, which lets snapshot work without a window.
        built_ = true;
        view_ = std::make_unique<LauncherView>(host_.fonts);
        hasWindow_ = backend().build(*view_, *hooks_);
    }
    return hasWindow_;
}

void LauncherWindow::apply(Show show) {
    if (!build()) return;
    render();
    switch (show) {
    case Show::keep: break;
    case Show::hide:
        wantsVisible_ = false;
        backend_->orderOut();
        break;
    case Show::reveal:
        // Presents only when the window isn't already up, so repeated status changes don't raise
        // it again; front presents regardless.
        if (!(wantsVisible_ && backend_->isVisible())) present();
        break;
    case Show::front: present(); break;
    }
    // Taken once, at the first apply that finds the starting phase with the window wanted.
    if (captureDir_ && !capturedStarting_ && state_.phase == Phase::starting && wantsVisible_) {
        capturedStarting_ = true;
        capture("starting.png", 0.5);
    }
}

void LauncherWindow::present() {
    wantsVisible_ = true;
    backend_->present();
}

void LauncherWindow::render() {
    if (!view_) return;
    view_->render(state_);
    if (hasWindow_) backend_->redraw();
}

void LauncherWindow::drainActions() {
    if (!view_) return;
    // The phase is read afresh for each action: of two queued starts, the first moves to starting
    // and the second is ignored, unless onCommand has changed the phase meanwhile.
    while (const std::optional<LuiAction> action = view_->nextAction()) {
        switch (action->kind) {
        case LUI_ACTION_REVEAL: handle("reveal", action->index); break;
        case LUI_ACTION_DRAG:
            if (hasWindow_) backend_->beginDrag();
            break;
        case LUI_ACTION_COPY: {
            const std::string text = view_->logText();
            if (!text.empty() && hasWindow_) {
                backend_->setClipboard(text);
                log("ui: copied the last error");
            }
            break;
        }
        default: handle(lui_action_name(action->kind), std::nullopt); break;
        }
    }
}

void LauncherWindow::handle(std::string_view name, std::optional<int> index) {
    const Phase phase = state_.phase;
    // The phases with no work under way. Return and reinstall are accepted in all three, while
    // repair needs a failure and canRepair.
    const bool settled = phase == Phase::idle || phase == Phase::failed || phase == Phase::changed;
    if (name == "accept" && phase == Phase::changed) {
        choose(LauncherCommand::acceptOutsideChanges, "Starting Kestro…", 0.05);
    } else if (name == "reveal" && phase == Phase::changed) {
        reveal(index);
    } else if (name == "start" && (phase == Phase::idle || phase == Phase::failed)) {
        choose(LauncherCommand::start, "Starting Kestro…", 0.05);
    } else if (name == "repair" && phase == Phase::failed && state_.canRepair) {
        choose(LauncherCommand::repair, "Repairing Kestro…", 0.9);
    } else if (name == "return" && settled) {
        choose(LauncherCommand::returnToKnownGood, "Restoring the last working version…", 0.3);
    } else if (name == "reinstall" && settled) {
        choose(LauncherCommand::reinstall, "Reinstalling Kestro…", 0.1);
    } else if (name == "shutdown" && phase == Phase::running) {
        log("ui: shut down");
        state_.phase = Phase::stopping;
        state_.status = "Shutting down…";
        // The stopping screen is rendered before the callback, and the new phase makes a second
        // shutdown press fall through to the ignored case.
        render();
        if (onShutdown) onShutdown();
    } else if (name == "openLogs") {
        host_.workspace->open(logs_, childEnvironment);
    } else if (name == "close") {
        close();
    } else {
        log("ui: ignored " + std::string(name) + " while " + std::string(phaseName(phase)));
    }
}

void LauncherWindow::choose(LauncherCommand command, std::string status, double to) {
    log("ui: " + std::string(commandName(command)));
    state_.phase = Phase::starting;
    state_.status = std::move(status);
    // The bar restarts at 0 and heads for the command's own mark, such as 0.9 for a repair. State
    // and window are updated before onCommand, so changes the callback makes come after these.
    state_.progress = 0;
    state_.progressTo = to;
    apply(Show::keep);
    if (onCommand) onCommand(command);
}

void LauncherWindow::close() {
    // The window is hidden in every phase, but the launcher is told to close only when settled.
    // While starting, a close can at most stop a wait; while running or stopping, it just hides.
    wantsVisible_ = false;
    if (hasWindow_) backend_->orderOut();
    switch (state_.phase) {
    case Phase::starting:
        if (beforeWait_ && onStopWaiting) onStopWaiting();
        return;
    case Phase::running:
    case Phase::stopping: return;
    case Phase::idle:
    case Phase::failed:
    case Phase::changed:
        log("ui: closed");
        if (onCommand) onCommand(LauncherCommand::close);
        return;
    }
}

void LauncherWindow::reveal(std::optional<int> index) {
    // render passes changes in list order, so the model's index fits state_.changes. The list may
    // have been replaced since the press was queued, hence the range check.
    if (!index || *index < 0 || static_cast<size_t>(*index) >= state_.changes.size() || !state_.changesRoot) return;
    // Uses the path from the state: the model's copy had invalid UTF-8 repaired and might no
    // longer name the file.
    const std::optional<ChangeLocation> place =
        locateChange(*state_.changesRoot, state_.changes[static_cast<size_t>(*index)].path);
    if (!place) return;
    if (place->exists) {
        log("ui: show " + place->file.string() + " in the file manager");
        host_.workspace->reveal(place->file, childEnvironment);
    } else {
        log("ui: " + place->file.string() + " was removed; opening " + place->folder.string());
        host_.workspace->open(place->folder, childEnvironment);
    }
}

void LauncherWindow::snapshot(const std::string& name) {
    build();
    // captureDir_ is set here, since capture returns early without it and is the caller. With no
    // window to ask, the scale is 2.
    const std::filesystem::path file = *captureDir_ / name;
    const std::optional<std::string> failure = view_->snapshot(file, hasWindow_ ? backend_->backingScale() : 2);
    if (failure)
        log("ui: capture " + name + " failed: " + *failure);
    else
        log("ui: captured " + file.string());
    // Painting off-screen settled the model's repaint flag; the window still needs its frame.
    if (hasWindow_) backend_->redraw();
}

}  // namespace kestro
