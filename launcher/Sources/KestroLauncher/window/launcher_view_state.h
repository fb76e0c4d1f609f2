#pragma once

#include "trust/outside_changes.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// Everything the launcher window shows.
struct LauncherViewState {
    // Which screen; handed to the window model as 0-5 in this order.
    enum class Phase { idle, starting, running, stopping, failed, changed };

    Phase phase = Phase::idle;
    std::string status;        // the step shown while starting
    double progress = 0;       // where the progress span starts
    double progressTo = 0;     // where it ends
    std::string title;         // the failure title; empty means the built-in one
    bool offerRecovery = true;     // the failure offers repair, return or reinstall
    bool undoBesideRetry = false;  // "Try again" with the undo link beside it
    bool canRepair = false;
    std::string reason;               // the failure reason
    std::vector<std::string> output;  // the last output lines, shown in settings under "Last error"
    bool hasKnownGood = false;        // a last working version is recorded
    std::string version;              // the application version for the settings view
    std::vector<OutsideChanges::File> changes;         // files changed outside the launcher
    std::optional<std::filesystem::path> changesRoot;  // the folder the change paths are relative to

    bool operator==(const LauncherViewState&) const = default;
};

// "idle", "starting", "running", "stopping", "failed", "changed".
std::string_view phaseName(LauncherViewState::Phase phase);

// What the window asks the launcher to do.
enum class LauncherCommand { start, repair, returnToKnownGood, reinstall, acceptOutsideChanges, close };

// The command's case name: "start", …, "returnToKnownGood", "acceptOutsideChanges", "close".
std::string_view commandName(LauncherCommand command);

}  // namespace kestro
