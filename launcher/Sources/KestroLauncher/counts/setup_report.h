#pragma once

#include "counts/setup_startup.h"
#include "foundation/paths.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kestro {

// The recorder of the anonymous setup counts, one per launcher process.
// Stand-in until the setup counts are built: runs are opened and closed in
// memory only, so callers can ask which stages are open; nothing is written,
// queued, logged or sent. The setup-counts work replaces the bodies marked so.
class SetupReport {
public:
    enum class Stage { install, hydrate, start };

    // `selfHosted` is asked at every consent decision; true turns counts off.
    SetupReport(LauncherPaths paths, std::function<bool()> selfHosted)
        : paths_(std::move(paths)), selfHosted_(std::move(selfHosted)) {}
    SetupReport(const SetupReport&) = delete;
    SetupReport& operator=(const SetupReport&) = delete;

    bool selfHosted() const { return selfHosted_(); }

    // Opens a run of the stage unless one is open. Stand-in: in memory only.
    void begin(Stage stage, const std::string& /*step*/) {
        std::lock_guard guard(lock_);
        open_.insert(stage);
    }
    // Names the step of the open hydrate run, else of the open install run. Stand-in: does nothing.
    void step(const std::string& /*name*/) {}
    // Refreshes the open run's stage file. Stand-in: nothing to refresh.
    void touch(Stage /*stage*/) {}
    // Closes the stage's run, counted when an outcome is given. Stand-in: only closes it.
    void end(Stage stage, const std::optional<std::string>& outcome, const std::optional<std::string>& /*failure*/,
             const std::optional<SetupStartup>& /*startup*/) {
        std::lock_guard guard(lock_);
        if (stage == Stage::install && outcome == "failed" && open_.count(stage) != 0) installFailed_ = true;
        open_.erase(stage);
    }
    // An install run of this process ended as failed.
    bool installFailed() const {
        std::lock_guard guard(lock_);
        return installFailed_;
    }
    // Whether the stage has an open run.
    bool active(Stage stage) const {
        std::lock_guard guard(lock_);
        return open_.count(stage) != 0;
    }
    // Opens the start run. Stand-in: always, without reading the ready file.
    void beginStart(const std::string& /*version*/, const std::filesystem::path& /*readyFile*/) {
        begin(Stage::start, "other");
    }
    // The application reported ready: keeps the ready file and closes the
    // start run. Stand-in: only closes the run.
    void startReady(const std::string& /*version*/, const std::filesystem::path& /*readyFile*/) {
        end(Stage::start, std::nullopt, std::nullopt, std::nullopt);
    }
    // Wakes the sender. Stand-in: there is nothing to send.
    void flushLater() {}
    // One send round: 0 when another may follow at once, else the
    // milliseconds until the next one, or none when nothing waits. Stand-in:
    // there is nothing to send.
    std::optional<int64_t> round() { return std::nullopt; }
    // Counts the runs an earlier launcher left open; once, before the first
    // begin. Stand-in: an earlier launcher left nothing on disk.
    void noteAbandoned() {}

    // The version of a start as the counts compare them: the first 80
    // characters of the commit, a blank, and the first 40 of the engine's
    // version, "electron" without one.
    static std::string startVersion(std::string_view commit, const std::optional<std::string>& engine);

private:
    LauncherPaths paths_;
    std::function<bool()> selfHosted_;
    mutable std::mutex lock_;
    std::set<Stage> open_;
    bool installFailed_ = false;
};

}  // namespace kestro
