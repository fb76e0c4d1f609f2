#pragma once

#include "foundation/paths.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace kestro {

// The launcher's self-updater, one per process, owned by the launcher object.
// For now it checks nothing: the object holds what it is given, and the
// static helpers are real.
class LauncherUpdater {
public:
    LauncherUpdater(LauncherPaths paths, bool selfTest) : paths_(std::move(paths)), selfTest_(selfTest) {}
    LauncherUpdater(const LauncherUpdater&) = delete;
    LauncherUpdater& operator=(const LauncherUpdater&) = delete;

    // Set once by the launcher object before the updater starts: called once a
    // newer launcher runs on trial, so that this one's window steps back.
    std::function<void()> standBy;

    const LauncherPaths& paths() const { return paths_; }

    // Starts the scheduled update checks. Stand-in until the updater is built: checks nothing.
    void start() {}

    // The application this launcher started reported ready: a launcher on
    // trial tells its parent. Stand-in until the trial is built: does nothing.
    void confirmTrial() {}
    // The application reported ready: a launcher on trial that was promoted
    // meanwhile finishes its promotion. Stand-in until the trial is built: does nothing.
    void startedSuccessfully() {}
    bool selfTest() const { return selfTest_; }

    // The running launcher's build number: CFBundleVersion of the main bundle's
    // information list; 0 when missing or not a whole number.
    static int64_t ownVersion();

    // A build number as information lists write it: spaces and tabs around a
    // whole decimal number with an optional sign. Line breaks, fractions,
    // letters, an empty text or overflow give 0.
    static int64_t buildNumber(std::optional<std::string_view> text);

    // Registers the bundle as the handler of kestro:// links. Not built yet: does nothing.
    static void registerLinks(const std::filesystem::path& bundle);

private:
    const LauncherPaths paths_;
    const bool selfTest_;
};

}  // namespace kestro
