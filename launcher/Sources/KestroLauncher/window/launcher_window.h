#pragma once

#include "Platform/wait_group.h"

#include <filesystem>
#include <optional>

namespace kestro {

// What the window asks the launcher to do.
enum class LauncherCommand { start, repair, returnToKnownGood, reinstall, acceptOutsideChanges, close };

// The launcher window's controller. For now only what start-up needs of it:
// no window is made yet.
class LauncherWindow {
public:
    LauncherWindow(std::filesystem::path logs, std::optional<std::filesystem::path> captureDir)
        : logs_(std::move(logs)), captureDir_(std::move(captureDir)) {}
    LauncherWindow(const LauncherWindow&) = delete;
    LauncherWindow& operator=(const LauncherWindow&) = delete;

    // Main thread, once when the run loop has started: the application's menu.
    void installMenu() {}

    // Self-test pictures not yet written; start-up waits for it before the process ends.
    WaitGroup& captures() { return captures_; }

    const std::filesystem::path& logs() const { return logs_; }
    const std::optional<std::filesystem::path>& captureDir() const { return captureDir_; }

private:
    std::filesystem::path logs_;
    std::optional<std::filesystem::path> captureDir_;
    WaitGroup captures_;
};

}  // namespace kestro
