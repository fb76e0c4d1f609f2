/*
 * Puts a runnable Bun at a path such as runtimes/bun-1.4.6/bun, adopted from a local executable or
 * installed from a pin. ensureBun and prefetchBun both pick the pin with choose, test an installed
 * build with bunMismatch and leave the rest to installBun, which tries reuseAotBun before it
 * downloads. They share bunLock, so an ensureBun that follows a prefetchBun waits for the early
 * work and then finds its result. On each route the new executable is prepared under another name
 * and renamed into place.
 */
#include "install/bun_runtime.h"

#include "LauncherUI/app_release.h"
#include "Platform/unpack.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/sha256.h"
#include "base/text.h"
#include "foundation/digest_memo.h"
#include "foundation/download.h"
#include "foundation/scope_exit.h"
#include "foundation/url.h"
#include "install/app_pins.h"
#include "install/prefetch.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro::Install {

namespace fs = std::filesystem;

namespace {

// The pin every operation works with: the application's, else the built-in one, which may be missing.
struct Choice {
    std::string version;
    std::optional<Pins::Asset> asset;
};

// Version and asset come from the same pin and are not mixed. Without a built-in asset for this
// platform the version is still set, so ensurePinned can use a build already installed under it or
// name it in the error.
Choice choose(const LauncherPaths& paths, const Pins::AssetMap& builtIn) {
    if (auto requested = requestedBun(paths)) return {requested->version, requested->asset};
    const auto found = builtIn.find(Pins::platformKey);
    return {std::string(defaultBunVersion()),
            found == builtIn.end() ? std::nullopt : std::optional<Pins::Asset>(found->second)};
}

// Takes the place of a digest where hashing threw, so log lines and comparisons still have a
// string to work with.
constexpr std::string_view kUnreadable = "unreadable";

// A version becomes part of folder and file names, so it has to pass here before a path is built
// from it. An absent archive member passes too, because installBun then falls back to its default
// name.
bool plainVersion(std::string_view version) { return kar_engine_version_ok(version) != 0; }
bool plainMember(const std::optional<std::string>& member) { return !member || kar_member_ok(*member) != 0; }

fs::path runtimesFolder(const LauncherPaths& paths) { return paths.root / "runtimes"; }
fs::path bunFolder(const LauncherPaths& paths, const std::string& version) {
    return runtimesFolder(paths) / ("bun-" + version);
}

// An empty digest counts as none, so bunMismatch reports no difference for it and does not hash
// the file.
bool hasMemberDigest(const Pins::Asset& asset) { return asset.memberSha256 && !asset.memberSha256->empty(); }

std::string downloadingText(const std::string& version) { return "Downloading Bun " + version + "…"; }

// Remembers the digest checked for what is now at `bin`, when one was.
void rememberHash(const LauncherPaths& paths, const fs::path& bin, const std::optional<std::string>& digest) {
    if (digest) DigestMemo::remember(DigestMemo::at(paths.root), bin, *digest);
}

PlatformError lastError(const std::string& what) { return PlatformError::fromErrno(errno, what); }

// Learns the version by running the given Bun. An executable already in that version's folder is
// returned without comparing contents, so two local builds that both print 1.4.6 share whichever
// was placed first.
ReadyRuntime adoptLocal(const LauncherPaths& paths, const EnvMap& baseEnv, const std::string& local) {
    const ShellResult result = Shell::run(local, {"--version"}, std::nullopt, baseEnv);
    const std::string version(trimWhitespace(result.stdout));
    // The version names a folder under runtimes/, so it must be a plain name.
    if (result.code != 0 || version.empty() || !plainVersion(version))
        throw LauncherError(local + " is not a working bun.");
    const fs::path dir = bunFolder(paths, version), bin = dir / "bun";
    if (isExecutableFile(bin)) return {bin, version};

    createFolders(dir);
    // Follows links to the real file, which is what gets copied. PATH_MAX is the buffer size
    // realpath requires.
    char resolved[PATH_MAX];
    if (!::realpath(local.c_str(), resolved)) throw lastError("Could not resolve " + local);
    // Copied beside it and renamed, so an interrupted copy never passes for an adopted Bun.
    const fs::path temporary = dir / (".bun.adopt-" + std::to_string(::getpid()));
    // An earlier process with the same pid may have died and left this name behind.
    removeQuietly(temporary);
    copyFile(resolved, temporary);
    if (::rename(temporary.c_str(), bin.c_str()) != 0) {
        // Captured before the cleanup, which could overwrite errno.
        const PlatformError error = lastError("Could not place Bun at " + bin.string());
        removeQuietly(temporary);
        throw error;
    }
    log("install: adopted local bun " + version + " from " + local);
    return {bin, version};
}

ReadyRuntime ensurePinned(const LauncherPaths& paths, const EnvMap& baseEnv, const Progress& progress,
                          const Pins::AssetMap& builtIn) {
    const Choice choice = choose(paths, builtIn);
    // Held until the return: a prefetch still at work finishes first, and the checks below then
    // see its result instead of downloading a second time.
    const std::lock_guard held(bunLock());
    const fs::path bin = bunFolder(paths, choice.version) / "bun";
    const ReadyRuntime ready{bin, choice.version};
    if (isExecutableFile(bin)) {
        // No asset means there is nothing to compare with and nothing to download, so the
        // installed build is used as it stands.
        if (!choice.asset) return ready;
        const auto seen = bunMismatch(paths, bin, *choice.asset);
        if (!seen) return ready;
        log("install: " + bin.string() + " is not the pinned Bun " + choice.version + " build (sha256 " + *seen +
            ", pinned " + *choice.asset->memberSha256 + "); replacing it");
        if (progress) progress(downloadingText(choice.version));
        // installBun leaves the old executable alone until its last rename, so after a failed
        // download or unpack the path in ready still names the installed build; after a success it
        // names the new one.
        try {
            installBun(paths, baseEnv, choice.version, *choice.asset);
        } catch (const std::exception& error) {
            // With the anti-rollback record engaged, a build that differs from the pin may not be
            // started, so the failure goes to the caller.
            if (kar_engaged(paths.root.string()) == 1) throw;
            log("install: could not replace Bun " + choice.version + " (" + error.what() +
                "); starting with the installed one");
        }
        return ready;
    }
    if (!choice.asset)
        throw LauncherError("No Bun " + choice.version + " for " + std::string(Pins::platformKey) + ".");
    if (progress) progress(downloadingText(choice.version));
    return installBun(paths, baseEnv, choice.version, *choice.asset);
}

}  // namespace

std::mutex& bunLock() {
    static std::mutex& lock = *new std::mutex;  // prefetch threads may outlive main
    return lock;
}

std::optional<BunPin> requestedBun(const LauncherPaths& paths) {
    const auto pins = readAppPins(paths);
    if (!pins) return std::nullopt;
    const nlohmann::json* bun = objectMember(*pins, "bun");
    if (!bun) return std::nullopt;
    const auto version = textMember(*bun, "version");
    const nlohmann::json* assets = objectMember(*bun, "assets");
    const nlohmann::json* entry = assets ? objectMember(*assets, Pins::platformKey) : nullptr;
    if (!version || !entry) return std::nullopt;
    const auto url = textMember(*entry, "url");
    const auto sha256 = textMember(*entry, "sha256");
    if (!url || !sha256) return std::nullopt;
    // Only these last two may be absent, and a value of another JSON type, such as a number, reads
    // as absent too.
    BunPin pin{*version, Pins::Asset{*url, *sha256, textMember(*entry, "member"), textMember(*entry, "memberSha256")}};
    // Refused here rather than in installBun, so that choose falls back to the built-in pin
    // instead of the whole start failing.
    if (!plainVersion(pin.version) || !plainMember(pin.asset.member)) {
        log("install: ignoring the app's Bun pin: its version or archive member is not a plain name");
        return std::nullopt;
    }
    return pin;
}

ReadyRuntime ensureBun(const LauncherPaths& paths, const EnvMap& baseEnv, const std::optional<std::string>& localBun,
                       const Progress& progress) {
    return ensureBun(paths, baseEnv, localBun, progress, Pins::bun());
}

ReadyRuntime ensureBun(const LauncherPaths& paths, const EnvMap& baseEnv, const std::optional<std::string>& localBun,
                       const Progress& progress, const Pins::AssetMap& builtIn) {
    if (localBun) return adoptLocal(paths, baseEnv, *localBun);
    return ensurePinned(paths, baseEnv, progress, builtIn);
}

void prefetchBun(const LauncherPaths& paths, const EnvMap& baseEnv, const std::optional<std::string>& localBun) {
    prefetchBun(paths, baseEnv, localBun, Pins::bun());
}

void prefetchBun(const LauncherPaths& paths, const EnvMap& baseEnv, const std::optional<std::string>& localBun,
                 const Pins::AssetMap& builtIn) {
    if (localBun) return;
    const auto failed = [](const std::exception& error) {
        log(std::string("install: early bun download failed (") + error.what() + "); trying again after the clone");
    };
    try {
        const Choice choice = choose(paths, builtIn);
        if (!choice.asset) return;
        const fs::path bin = bunFolder(paths, choice.version) / "bun";
        // An installed build with a pinned digest still needs hashing, which is left to the thread
        // so the caller doesn't wait for it.
        if (isExecutableFile(bin) && !hasMemberDigest(*choice.asset)) return;
        // Everything is captured by value because the thread can outlive this call and its
        // reference parameters. The executable is looked up again inside, since another holder of
        // the lock may have installed or replaced it in the meantime.
        startHolding(bunLock(), [paths, baseEnv, version = choice.version, asset = *choice.asset, bin, failed] {
            // The outer catch can't see what is thrown on the other thread, so the work handles
            // its own errors.
            try {
                if (isExecutableFile(bin)) {
                    const auto seen = bunMismatch(paths, bin, asset);
                    if (!seen) return;
                    log("install: " + bin.string() + " is not the pinned Bun " + version + " build (sha256 " + *seen +
                        ", pinned " + *asset.memberSha256 + "); replacing it");
                }
                installBun(paths, baseEnv, version, asset);
            } catch (const std::exception& error) {
                failed(error);
            }
        });
    } catch (const std::exception& error) {
        failed(error);
    }
}

ReadyRuntime installBun(const LauncherPaths& paths, const EnvMap& baseEnv, const std::string& version,
                        const Pins::Asset& asset) {
    if (!parseUrl(asset.url)) throw LauncherError("Bad Bun URL " + asset.url + ".");
    // Repeats the check in requestedBun because a built-in pin doesn't pass through there.
    if (!plainVersion(version) || !plainMember(asset.member))
        throw LauncherError("Bun's version " + version + " or archive member is not a plain name.");
    const fs::path runtimes = runtimesFolder(paths);
    const fs::path dir = bunFolder(paths, version), bin = dir / "bun";
    createFolders(runtimes);
    // False covers both no copy and a copy that failed a check; either way the archive is
    // downloaded instead.
    if (reuseAotBun(paths, baseEnv, version, asset, dir, bin)) return {bin, version};

    const fs::path archive = runtimes / ("bun-" + version + ".zip");
    Net::download(asset.url, archive, asset.sha256, false, Net::kRuntimeBytes, {.what = "bun " + version});

    // Lies under runtimes like the final folder, so the closing rename normally stays within one
    // filesystem, as rename requires.
    const fs::path staging = runtimes / (".bun-" + version + ".partial");
    // Set up after the download, so a download that throws leaves the archive path untouched by
    // this cleanup. From here on the staging folder and the archive go on success and failure
    // alike.
    const ScopeExit cleanup([&] {
        removeQuietly(staging);
        removeQuietly(archive);
    });
    // A process that was killed skips its cleanup, and its leftovers would otherwise mix with the
    // files of this archive.
    removeTree(staging);
    createFolders(staging);
    if (const UnpackResult unpacked = unpackArchive(ArchiveKind::zip, archive, staging, kRuntimeUnpackLimits);
        !unpacked.ok)
        throw LauncherError("Could not unpack bun: " + unpacked.message);

    const std::string member = asset.member.value_or("bun");
    const fs::path executable = staging / member;
    // Only a file the archive itself holds: a link, or a folder link on the way, would lead out of staging.
    if (!isUnpackedFile(staging, member)) throw LauncherError("Bun's archive has no " + member + ".");
    std::optional<std::string> verified;
    if (asset.memberSha256) {
        const std::string seen = sha256File(executable);
        // The pin is lowered first, so one written in capitals still matches. A mismatch throws
        // before anything at bin is touched.
        if (seen != asciiLower(*asset.memberSha256))
            throw LauncherError("Bun's archive " + asset.url + " holds a " + member + " with sha256 " + seen +
                                ", not the pinned " + *asset.memberSha256 + ".");
        verified = seen;
    }
    // Done while still in staging, so the file is already executable when it appears at bin.
    if (::chmod(executable.c_str(), 0755) != 0) throw lastError("Could not make " + executable.string() + " executable");
    createFolders(dir);
    // rename(2) replaces an installed executable in one step: never a broken Bun in between.
    if (::rename(executable.c_str(), bin.c_str()) != 0)
        throw LauncherError(lastError("Could not place Bun at " + bin.string()).description());
    // Comes after the rename because the memo entry is for the file at its final path. It spares a
    // later bunMismatch from hashing an unchanged file again.
    rememberHash(paths, bin, verified);
    log(verified ? "install: bun " + version + " ready (sha256 " + *verified + ")" : "install: bun " + version + " ready");
    return {bin, version};
}

bool reuseAotBun(const LauncherPaths& paths, const EnvMap& baseEnv, const std::string& version,
                 const Pins::Asset& asset, const fs::path& dir, const fs::path& bin) {
    const std::string& url = asset.url;
    // Looks at the whole URL, not just its file name; such a pin goes straight to the download.
    if (url.find("baseline") != std::string::npos) return false;
    constexpr std::string_view marker = "/runtimes/bun/";
    const size_t at = url.find(marker);
    if (at == std::string::npos) return false;
    // For a URL ending in /runtimes/bun/a1b2/x.zip, start is at a1b2 and slash is the one after
    // it, which gives the folder bun-aot-a1b2. An empty segment (slash equal to start) or one
    // without a closing slash gives no folder name.
    const size_t start = at + marker.size(), slash = url.find('/', start);
    if (slash == std::string::npos || slash == start) return false;
    // One path segment after the fixed "bun-aot-", so it stays inside runtimes/; only read.
    const std::string folder = "bun-aot-" + url.substr(start, slash - start);
    const fs::path aot = runtimesFolder(paths) / folder, copy = aot / "bun";
    std::error_code ignored;
    // The executable alone is not enough: the .ok file has to be there as well. The error_code
    // overload makes a failed lookup count as absent instead of throwing.
    if (!isExecutableFile(copy) || !fs::exists(aot / ".ok", ignored)) return false;

    // Measured on the source but later remembered for bin, which gets the same bytes by link or
    // copy.
    std::optional<std::string> measured;
    if (asset.memberSha256) {
        std::string seen;
        try {
            seen = sha256File(copy);
        } catch (const std::exception&) {
            seen = std::string(kUnreadable);
        }
        if (seen == kUnreadable || seen != asciiLower(*asset.memberSha256)) {
            log("install: runtimes/" + folder + "/bun is not the pinned build (sha256 " + seen +
                ", pinned " + *asset.memberSha256 + "); downloading");
            return false;
        }
        measured = seen;
    }

    const fs::path temporary = dir / (".bun.reuse-" + std::to_string(::getpid()));
    // Needed after a success too: when bin is already a hard link to the same file, rename(2)
    // succeeds without doing anything and leaves the temporary name behind.
    const ScopeExit cleanup([&] { removeQuietly(temporary); });
    try {
        createFolders(dir);
        removeQuietly(temporary);
        linkOrCopy(copy, temporary);
    } catch (const std::exception&) {
        return false;
    }
    // With a hard link both names are one file, so this sets the mode of the source as well.
    if (::chmod(temporary.c_str(), 0755) != 0) return false;
    try {
        // Run under its temporary name, so a build that can't start here or prints another version
        // never reaches bin. Trimming lets output of 1.4.6 plus a newline equal the version 1.4.6.
        const ShellResult result = Shell::run(temporary.string(), {"--version"}, std::nullopt, baseEnv);
        if (result.code != 0 || trimWhitespace(result.stdout) != version) return false;
    } catch (const std::exception&) {
        return false;
    }
    if (::rename(temporary.c_str(), bin.c_str()) != 0) return false;
    rememberHash(paths, bin, measured);
    log("install: bun " + version + " taken from runtimes/" + folder + " (same archive)");
    return true;
}

std::optional<std::string> bunMismatch(const LauncherPaths& paths, const fs::path& bin, const Pins::Asset& asset) {
    if (!hasMemberDigest(asset)) return std::nullopt;
    const auto started = std::chrono::steady_clock::now();
    std::string seen;
    // Starts true so that a throw which leaves it unset still logs the unreadable result and the
    // time spent.
    bool hashed = true;
    try {
        seen = DigestMemo::sha256(DigestMemo::at(paths.root), bin, *asset.memberSha256, &hashed);
    } catch (const std::exception&) {
        seen = std::string(kUnreadable);
    }
    if (hashed) {
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        log("install: " + bin.string() + " sha256 " + seen + " (" + std::to_string(took.count()) + " ms)");
    }
    // "unreadable" differs from every pin, even one that says so.
    if (seen != kUnreadable && seen == asciiLower(*asset.memberSha256)) return std::nullopt;
    // A result implies a non-empty pinned digest, which is why the callers dereference
    // memberSha256 in their log lines without testing it.
    return seen;
}

}  // namespace kestro::Install
