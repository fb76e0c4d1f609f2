#pragma once

#include "foundation/event_queue.h"
#include "foundation/options.h"
#include "foundation/paths.h"
#include "foundation/state_store.h"
#include "launch/application_process.h"
#include "window/launcher_window.h"

#include <string>
#include <vector>

namespace kestro {

// The one launcher object. For now it holds the start's options, paths and
// state, runs no application, and serves the window's commands until `close`.
class Launcher {
public:
    // Takes <root>/server.json unless a backend was given, and the home's state.
    Launcher(Options options, LauncherPaths paths);
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // The launcher's main loop, on the launcher thread: answers the process's
    // exit status once the window is closed.
    int run();

    // Main thread: the user opened the running launcher again.
    void reopened();
    // Main thread: a kestro:// link waits for the application.
    void linkWaiting();
    // Main thread: the launcher was asked to open these links; the valid ones
    // are queued for the application.
    void opened(const std::vector<std::string>& links);

    const Options& options() const { return options_; }
    const LauncherPaths& paths() const { return paths_; }

    LauncherWindow ui;
    EventQueue<LauncherCommand> commands;
    StateStore state;
    CurrentApplication current;

private:
    Options options_;
    LauncherPaths paths_;
};

}  // namespace kestro
