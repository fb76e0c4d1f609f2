#pragma once

#include "Platform/spawn_plan.h"
#include "Platform/wait_group.h"
#include "window/launcher_view_state.h"
#include "window/main_thread.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestro {

class FontSet;
class LauncherView;
class WindowBackend;
class Workspace;
struct WindowHooks;

// Where a changed file is shown: the file when it exists, else the nearest
// folder above it that exists (the root at most).
struct ChangeLocation {
    std::filesystem::path file;  // the root and the change's path, "." and ".." steps taken lexically
    bool exists = false;
    std::filesystem::path folder;  // when the file does not exist
};

// Where the change's path leads under the root; none when it leads outside
// the root, or to the root itself.
std::optional<ChangeLocation> locateChange(const std::filesystem::path& root, std::string_view path);

// The launcher window's controller: the state shown, the rules of the user's
// choices, and the self-test pictures. Every public operation may be called
// from any thread: it posts its work to the main thread and returns at once, so
// its effects happen in call order. The callbacks run on the main thread.
// Destroyed on the main thread only (the launcher keeps it until the process
// ends); work it posted is then dropped.
class LauncherWindow {
public:
    // What an update does with the window.
    enum class Show {
        keep,    // leave it as it is
        reveal,  // bring it forward unless it is meant to be visible and is
        front,   // always bring it forward with the keyboard
        hide,    // order it out
    };

    // What the controller runs on; tests give their own.
    struct Host {
        MainThread thread;
        // Made on the main thread when the window is first needed.
        std::function<std::unique_ptr<WindowBackend>()> backend;
        Workspace* workspace;
        std::function<const FontSet&()> fonts;  // asked for when the window is first painted
    };

    // The main queue; a GTK window when MainQueue::prepare brought GTK up, else
    // one painted off-screen only; the desktop's workspace; the bundle's fonts
    // (through the window toolkit, loaded only once something is painted).
    static Host defaultHost();

    // No window is made yet (that waits for the first use, on the main thread).
    LauncherWindow(std::filesystem::path logs, std::optional<std::filesystem::path> captureDir,
                   Host host = defaultHost());
    ~LauncherWindow();
    LauncherWindow(const LauncherWindow&) = delete;
    LauncherWindow& operator=(const LauncherWindow&) = delete;

    // Set before the first operation; called on the main thread.
    std::function<void(LauncherCommand)> onCommand;  // the user's choice
    std::function<void()> onShutdown;                // shut the running application down
    std::function<void()> onStopWaiting;             // stop waiting for the network during setup
    EnvMap childEnvironment;                         // what a program that shows a file or folder gets

    // Main thread, once at start-up: the menu's keys, Ctrl-W and Ctrl-Q to
    // close the window and Ctrl-C to copy the last error.
    void installMenu();

    // Edits the state, then shows it as asked. The window is made on first use.
    void update(Show show, std::function<void(LauncherViewState&)> edit);
    // The launcher was opened again: nothing more when the application runs and
    // `activateKestro` (which brings it forward) says it did; else the window comes to the front.
    void reopen(std::function<bool()> activateKestro);
    // With a text while starting: the text with the bar stopped. With none:
    // what the starting screen showed before the wait comes back.
    void setupWait(std::optional<std::string> text);

    // Self-test pictures, written only with a capture folder.
    // The running screen, then the settings page; then the window steps back.
    void captureRunning();
    // A picture of the window `after` seconds later, then `then` on the main thread.
    void capture(std::string name, double after, std::function<void()> then = {});
    // After the delay: handles the action name as if the user had chosen it.
    void perform(std::string name, double after);
    // The same at once, for a start no one can see, which logs its choice itself.
    void press(std::string name);

    // Self-test pictures not yet written; start-up waits for it before the process ends.
    WaitGroup& captures() { return captures_; }

    const std::filesystem::path& logs() const { return logs_; }
    const std::optional<std::filesystem::path>& captureDir() const { return captureDir_; }
    // Main thread: the state shown.
    const LauncherViewState& state() const { return state_; }

private:
    void apply(Show show);
    WindowBackend& backend();
    bool build();
    void present();
    void render();
    void drainActions();
    void handle(std::string_view name, std::optional<int> index);
    void choose(LauncherCommand command, std::string status, double to);
    void close();
    void reveal(std::optional<int> index);
    void snapshot(const std::string& name);

    const std::filesystem::path logs_;
    const std::optional<std::filesystem::path> captureDir_;
    WaitGroup captures_;
    const std::shared_ptr<const char> alive_ = std::make_shared<const char>();  // what posted work checks
    Host host_;

    // Main thread only, from here on.
    LauncherViewState state_;
    std::unique_ptr<WindowHooks> hooks_;
    std::unique_ptr<WindowBackend> backend_;  // made on first use
    bool built_ = false;
    bool hasWindow_ = false;  // the backend made its window
    std::unique_ptr<LauncherView> view_;
    bool wantsVisible_ = false;
    bool capturedStarting_ = false;
    struct BeforeWait {
        std::string status;
        double progress;
        double progressTo;
    };
    std::optional<BeforeWait> beforeWait_;
    bool menuInstalled_ = false;
};

}  // namespace kestro
