#pragma once

#include "foundation/paths.h"
#include "install/install.h"

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The engine, kestro-engine, which runs the application's engine host package
// in place of Electron: the build the checkout pins, installed under
// <root>/runtimes/kestro-engine-<version>/ with a record (.sha256) of the
// archive digest it came from and of the binary's own digest.
//
// An engine asset is a JSON object: "url" and "sha256" (of the download,
// either case), and optionally "app" (a zip holding the application bundle
// <app>, whose Contents/MacOS/kestro-engine is started, after its signature
// check) or "member" (a zip holding the binary at that path); with neither,
// the download is the binary. A value of another type counts as absent.
namespace kestro::Install {

// Serialises every engine install of the process, foreground and prefetch.
std::mutex& engineLock();

// <root>/runtimes/kestro-engine-<version>: where that version of the engine is
// installed, as the binary itself or inside an application bundle. The
// version must be a plain name (kar_engine_version_ok).
std::filesystem::path engineFolder(const LauncherPaths& paths, const std::string& version);

// <app>/packages/desktop-vark/host/main.tsx: the checkout has an engine host.
std::filesystem::path engineHostEntry(const LauncherPaths& paths);

// True when the checkout has an engine host and its pin file names an engine
// version and a linux-x64 asset with a "url" and a "sha256". Never throws.
bool engineAvailable(const LauncherPaths& paths);

// The engine to start: the executable local binary as it is (version
// "local"), else the pinned engine, installed first when needed, under
// engineLock. Throws LauncherError ("This version of Kestro has no Vark app
// (<entry> is missing).", "<path> is not an executable kestro-engine.", and
// the install's texts), the download's errors and PlatformError.
ReadyRuntime ensureEngine(const LauncherPaths& paths, const std::optional<std::string>& localBin,
                          const Progress& progress);

// Starts installing the pinned engine, or the given asset, on a thread of its
// own and returns once that thread holds engineLock. Never throws: a failure
// is logged and left to the foreground install.
void prefetchEngine(const LauncherPaths& paths);
void prefetchEngineAsset(const LauncherPaths& paths, const std::string& version, const nlohmann::json& entry);

// The pinned engine, installed when needed. Callers hold engineLock.
ReadyRuntime installEngine(const LauncherPaths& paths, const Progress& progress);

// The engine of this version and asset: one already installed is used when
// nothing is pinned and the anti-rollback record is empty, or when its record
// vouches for it; otherwise it is removed and the asset downloaded, checked,
// put in place and recorded. Callers hold engineLock.
ReadyRuntime installEngineAsset(const LauncherPaths& paths, const std::string& version, const nlohmann::json& entry,
                                const Progress& progress);

}  // namespace kestro::Install
