#pragma once

#include "foundation/git_tool.h"
#include "foundation/paths.h"
#include "foundation/pins.h"
#include "install/install.h"

#include <mutex>
#include <string>

namespace kestro::Install {

// The version the built-in git pin holds ("2.53.0"), written into every name of the runtime.
inline std::string_view gitVersion() { return builtInDeployment().gitVersion; }

// Serialises every run of ensureGit in the process.
std::mutex& gitLock();

// The git of the runtime under <root>/runtimes/git-<version>, with git kept from
// looking for a repository above the root. Touches nothing; never fails.
GitTool plannedGit(const LauncherPaths& paths, const EnvMap& baseEnv);

// plannedGit's tool once its bin/git is installed and executable. A missing
// runtime is downloaded against the built-in pin (progress hears one step
// text), unpacked into runtimes/.git-<version>.partial, checked with
// `git --version` there and only then moved into place: a runtime that cannot
// run is never left installed. An installed runtime is returned as it is,
// with nothing logged, hashed or reported. Throws LauncherError (no pin;
// "Could not unpack git: …"; git's own failure), the download's errors, and
// PlatformError for folders that cannot be made or moved.
GitTool ensureGit(const LauncherPaths& paths, const EnvMap& baseEnv, const Progress& progress);

// The same against other pins than the built-in Pins::git() (tests).
GitTool ensureGit(const LauncherPaths& paths, const EnvMap& baseEnv, const Progress& progress,
                  const Pins::AssetMap& pins);

}  // namespace kestro::Install
