/*
 * Supplies the launcher's own git, downloading it when its executable is not in place yet. The
 * plan of where it belongs is pure path building; the install follows that plan under one
 * process-wide lock, unpacks into a hidden sibling folder, tries the result there and moves it to
 * its final place last.
 */
#include "install/git_runtime.h"

#include "Platform/unpack.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "foundation/download.h"
#include "foundation/url.h"

namespace kestro::Install {

namespace fs = std::filesystem;

namespace {

std::string gitName() { return "git-" + std::string(gitVersion()); }

fs::path runtimesFolder(const LauncherPaths& paths) { return paths.root / "runtimes"; }

}  // namespace

std::mutex& gitLock() {
    static std::mutex& lock = *new std::mutex;  // prefetch threads may outlive main
    return lock;
}

GitTool plannedGit(const LauncherPaths& paths, const EnvMap& baseEnv) {
    const fs::path runtime = runtimesFolder(paths) / gitName();
    return GitTool{.bin = (runtime / "bin" / "git").string(),
                   .root = runtime,
                   .baseEnv = baseEnv,
                   .ceiling = paths.root.string()};
}

GitTool ensureGit(const LauncherPaths& paths, const EnvMap& baseEnv, const Progress& progress) {
    return ensureGit(paths, baseEnv, progress, Pins::git());
}

GitTool ensureGit(const LauncherPaths& paths, const EnvMap& baseEnv, const Progress& progress,
                  const Pins::AssetMap& pins) {
    // The look for an installed git comes after the lock is taken, so a caller that waited finds
    // what the one before it installed and downloads nothing.
    const std::lock_guard held(gitLock());
    const GitTool tool = plannedGit(paths, baseEnv);
    if (isExecutableFile(tool.bin)) return tool;

    const auto pin = pins.find(Pins::platformKey);
    // An entry whose address does not parse counts as no pin, and fails here before a folder is
    // made.
    if (pin == pins.end() || !parseUrl(pin->second.url))
        throw LauncherError("No git runtime for " + std::string(Pins::platformKey) + ".");
    const std::string& url = pin->second.url;
    const std::string name = "git " + std::string(gitVersion());
    if (progress) progress("Downloading " + name + "…");

    const fs::path runtimes = runtimesFolder(paths);
    createFolders(runtimes);
    const fs::path archive = runtimes / (gitName() + ".tar.gz");
    Net::download(url, archive, pin->second.sha256, false, Net::kRuntimeBytes, {.what = name});

    const fs::path staging = runtimes / ("." + gitName() + ".partial");
    // Leftovers of an unpack that was cut short would otherwise mix with the new files.
    removeTree(staging);
    createFolders(staging);
    if (const UnpackResult unpacked = unpackArchive(ArchiveKind::tarGz, archive, staging, kRuntimeUnpackLimits);
        !unpacked.ok)
        throw LauncherError("Could not unpack git: " + unpacked.message);

    // Checked where it was unpacked, so that a runtime that cannot run never
    // takes the place every later call trusts without a look.
    GitTool staged = tool;
    // Only the two paths point into staging; environment and ceiling stay those of the final tool,
    // which is the one returned.
    staged.bin = (staging / "bin" / "git").string();
    staged.root = staging;
    std::string version;
    try {
        version = staged.run({"--version"});
    } catch (...) {
        removeQuietly(staging);
        throw;
    }

    removeQuietly(archive);
    // A folder without an executable git may stand here, and the move does not replace.
    removeTree(*tool.root);
    moveNoReplace(staging, *tool.root);
    log("install: git ready: " + version);
    return tool;
}

}  // namespace kestro::Install
