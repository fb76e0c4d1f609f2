#pragma once

#include "foundation/paths.h"

#include <functional>
#include <string>

namespace kestro {

// The recorder of the anonymous setup counts, one per launcher process. For
// now only what the launcher object hands it: it records nothing yet.
class SetupReport {
public:
    // `selfHosted` is asked at every consent decision; true turns counts off.
    SetupReport(LauncherPaths paths, std::function<bool()> selfHosted)
        : paths_(std::move(paths)), selfHosted_(std::move(selfHosted)) {}
    SetupReport(const SetupReport&) = delete;
    SetupReport& operator=(const SetupReport&) = delete;

    bool selfHosted() const { return selfHosted_(); }

    // Names the step of the open hydrate run, else of the open install run.
    void step(const std::string& /*name*/) {}

private:
    LauncherPaths paths_;
    std::function<bool()> selfHosted_;
};

}  // namespace kestro
