#pragma once

#include "foundation/paths.h"
#include "foundation/pins.h"
#include "foundation/shell.h"
#include "install/install.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

// Bun, which runs the application's package installs and scripts: a pinned
// build under <root>/runtimes/bun-<version>/bun, never one found on the system.
namespace kestro::Install {

// The version the built-in pin holds ("1.4.6"), which names its runtime.
inline std::string_view defaultBunVersion() { return builtInDeployment().bunInstalledVersion; }

// A Bun to install: the version that names its folder, and its download.
struct BunPin {
    std::string version;
    Pins::Asset asset;

    bool operator==(const BunPin&) const = default;
};

// Serialises every check, install and replacement of a pinned Bun.
std::mutex& bunLock();

// The application's own pin, the "bun" member of its pin file; none when the
// file, a required key or its type is missing, or when the version or the
// archive member is not a plain name (those would name paths elsewhere).
std::optional<BunPin> requestedBun(const LauncherPaths& paths);

// A Bun ready to run. With a local Bun, that executable's version is adopted
// (copied once to runtimes/bun-<version>/bun) with no lock taken. Otherwise
// the application's pin, else the built-in one, under bunLock: an installed
// build is checked against the pinned executable digest (hashed once per
// change of the file, see DigestMemo) and replaced when it differs; a failed replacement keeps the
// installed build unless the anti-rollback record is engaged. progress hears
// "Downloading Bun <version>…" just before a download. Throws LauncherError
// ("<path> is not a working bun.", "No Bun <version> for linux-x64.", the
// install's texts), the download's errors and PlatformError.
ReadyRuntime ensureBun(const LauncherPaths& paths, const EnvMap& baseEnv, const std::optional<std::string>& localBun,
                       const Progress& progress);
// The same with other built-in pins than Pins::bun() (tests).
ReadyRuntime ensureBun(const LauncherPaths& paths, const EnvMap& baseEnv, const std::optional<std::string>& localBun,
                       const Progress& progress, const Pins::AssetMap& builtIn);

// Starts the work of ensureBun early on a thread of its own and returns once
// that thread holds bunLock; at once when there is nothing to do (a local Bun,
// no pin, or an installed build with no executable digest to check). Never
// throws: a failure is logged and left to ensureBun.
void prefetchBun(const LauncherPaths& paths, const EnvMap& baseEnv, const std::optional<std::string>& localBun);
void prefetchBun(const LauncherPaths& paths, const EnvMap& baseEnv, const std::optional<std::string>& localBun,
                 const Pins::AssetMap& builtIn);

// Installs the pin at runtimes/bun-<version>/bun, from a matching
// ahead-of-time copy when there is one, else from its archive; what is there
// is replaced only by an atomic rename of a checked executable. Callers hold
// bunLock. Throws.
ReadyRuntime installBun(const LauncherPaths& paths, const EnvMap& baseEnv, const std::string& version,
                        const Pins::Asset& asset);

// Puts the ahead-of-time copy runtimes/bun-aot-<x>/bun of the pin's archive at
// `bin` (inside `dir`), hard-linked where it can be, when it is complete,
// matches the pinned digest and prints the version. True when it did; never throws.
bool reuseAotBun(const LauncherPaths& paths, const EnvMap& baseEnv, const std::string& version,
                 const Pins::Asset& asset, const std::filesystem::path& dir, const std::filesystem::path& bin);

// The SHA-256 found at `bin` ("unreadable" when it can't be read) when it
// differs from the pinned executable digest; none when it matches or no
// digest is pinned. A match is remembered in the root's digest memo.
std::optional<std::string> bunMismatch(const LauncherPaths& paths, const std::filesystem::path& bin,
                                       const Pins::Asset& asset);

}  // namespace kestro::Install
