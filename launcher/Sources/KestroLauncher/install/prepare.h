#pragma once

#include "foundation/git_tool.h"
#include "foundation/paths.h"
#include "foundation/shell.h"
#include "foundation/state_store.h"
#include "install/electron_identity.h"
#include "install/install.h"
#include "install/runtimes.h"

#include <filesystem>
#include <functional>
#include <optional>

// Before each start: the application's packages installed for the current
// bun.lock, its prepare script run once for each HEAD, and for Electron the
// wrapper it starts in. Both commands append their output to
// <root>/logs/install.log.
namespace kestro::Prepare {

// Makes the wrapper an Electron start runs in ready: ElectronIdentity::ensure.
using IdentityStep =
    std::function<ElectronIdentity::Resolved(const LauncherPaths&, const EnvMap&, const Install::Progress&)>;

// The whole preparation: the packages (the owed-packages record only outside
// a hydration), the prepare script when HEAD is not the one it last ran for
// (a failure or time-out is logged and the start goes on), then the wrapper:
// the checkout itself for the engine and for a hydration, else what
// ElectronIdentity::ensure resolves. progress hears "Preparing Kestro…" just
// before the prepare script, besides the texts of the steps around it.
// Throws what packages, reading HEAD or the identity step throw.
ElectronIdentity::Resolved run(const LauncherPaths& paths, const Runtimes& runtimes, const EnvMap& env, bool vark,
                               StateStore& state, const std::optional<std::filesystem::path>& hydration,
                               const Install::Progress& progress);
// The same with another identity step (tests).
ElectronIdentity::Resolved run(const LauncherPaths& paths, const Runtimes& runtimes, const EnvMap& env, bool vark,
                               StateStore& state, const std::optional<std::filesystem::path>& hydration,
                               const Install::Progress& progress, const IdentityStep& identity);

// Installs the packages unless bun.lock is the one of the last install,
// Electron's package is there (or not needed, with vark) and nothing is owed.
// With a git tool the owed-packages record is read and, after the install,
// discharged. Both state fields are cleared and saved before the installer
// runs, so an interrupted install never counts. progress hears "Installing
// Kestro's dependencies…" just before an install. Throws PlatformError
// (bun.lock unreadable, the installer cannot start), LauncherError (the
// installer's time-out or failure, or files that changed during it) and
// RetryableError of kind network when this run's own output names a passing
// network failure.
void packages(const LauncherPaths& paths, const std::filesystem::path& bunBin, const EnvMap& env, bool vark,
              StateStore& state, const std::optional<std::filesystem::path>& hydration,
              const std::optional<GitTool>& git, const Install::Progress& progress);

}  // namespace kestro::Prepare
