#pragma once

#include "base/errors.h"
#include "foundation/paths.h"
#include "foundation/shell.h"
#include "install/install.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// The code identity of the application: the wrapper application Kestro.app
// that Electron starts in, kept per Electron version in
// <root>/bundles/electron-<version>/ beside its identity record, and the
// requirement that signed code of the maker satisfies. In order of preference
// a start gets the maker's signed copy for the installed Electron, an ad-hoc
// copy of the installed Electron.app when the user opted in, or the newest
// signed copy of another version while the wanted one stays owed.
//
// `env` is the environment of the copy, unpack and signing steps; they run
// in process here, so nothing reads it yet.
namespace kestro::ElectronIdentity {

// The most of a package.json that is read: an application's or Electron's own.
inline constexpr uint64_t kPackageBytes = 4 << 20;

// The code requirement that a signed wrapper and the engine's application
// must satisfy, made once from the deployment's team identifier.
const std::string& requirement();

// True when this process's environment holds KESTRO_LAUNCHER_UNSIGNED_ELECTRON
// with the value "1" (white space around it ignored): the user takes code
// that is not signed. Read anew at each call.
bool unsignedOptIn();

// Guards all work on the version folders. Not re-entrant: nothing that holds
// it calls an operation that takes it.
std::mutex& installLock();

// The information-list entries every ad-hoc wrapper gets, in this order.
std::span<const std::pair<std::string_view, std::string_view>> plistPatch();

// SHA-256 (lower-case hex) of the patch's "<key>=<value>" lines joined by "\n".
const std::string& plistPatchDigest();

// What a start runs: the wrapper, and the Electron version whose signed copy
// is still owed when another version's copy stands in.
struct Resolved {
    std::filesystem::path app;
    std::optional<std::string> pendingVersion;

    bool operator==(const Resolved&) const = default;
};

// No wrapper could be had. The launcher recognises it by its type.
class DownloadFailure : public LauncherError {
public:
    DownloadFailure(std::string version, std::string underlying);
    const std::string& version() const noexcept { return version_; }
    const std::string& underlying() const noexcept { return underlying_; }

private:
    std::string version_, underlying_;
};

// The Electron of the checkout's packages.
struct InstalledElectron {
    std::string version;
    std::filesystem::path source;  // its Electron.app

    bool operator==(const InstalledElectron&) const = default;
};

// True for an exact version such as 33.2.1 or 33.2.1-beta.3: three runs of
// ASCII digits joined by dots, then optionally "-" and ASCII letters, digits,
// "_" and dots. Nothing else may name a version folder or go into a URL.
bool exactVersion(std::string_view text);

// The wrapper to start for the checkout, made ready under installLock (which
// must not be held): the signed copy (downloaded when missing), else, with the
// opt-in, an ad-hoc copy, else another version's signed copy with this one
// owed. Throws what installedVersion throws, DownloadFailure, or the ad-hoc
// build's error. `progress` hears "Setting up Kestro.app…" before slow work.
Resolved ensure(const LauncherPaths& paths, const EnvMap& env, const Install::Progress& progress);

// The version in <app>/node_modules/electron/package.json (that folder's
// links resolved) and dist/Electron.app beside it. Throws the read error, a
// PlatformError of domain "json" for text that isn't JSON, or LauncherError
// "Could not read the installed Electron version." for anything but an exact
// version.
InstalledElectron installedVersion(const std::filesystem::path& app);

// The ad-hoc wrapper for the version, built from `source` when the one there
// does not match its record. Called by ensure under installLock. Throws.
std::filesystem::path buildAdHoc(const LauncherPaths& paths, const std::string& version,
                                 const std::filesystem::path& source, const EnvMap& env,
                                 const Install::Progress& progress);

// <root>/bundles/electron-<version>.
std::filesystem::path versionFolder(const LauncherPaths& paths, const std::string& version);

// The identity records, compared as text and never parsed.
std::string signedRecord(const std::string& version);
std::string adHocRecord(const std::string& version, const std::string& iconDigest);

// Signed copies ------------------------------------------------------------

// "Kestro-<platform>.zip", the archive the maker publishes per Electron version.
std::string archiveName();

// The valid signed Kestro.app of the version on disk, or none. Never fails.
std::optional<std::filesystem::path> signedCopy(const LauncherPaths& paths, const std::string& version);

struct SignedCopy {
    std::filesystem::path app;
    std::string version;

    bool operator==(const SignedCopy&) const = default;
};

// The valid signed copy of the highest version on disk (compareNumeric), or
// none. Never fails.
std::optional<SignedCopy> newestSignedCopy(const LauncherPaths& paths);

// KESTRO_LAUNCHER_ELECTRON_IDENTITY_URL trimmed when not empty, else the
// releases base and "/electron-identity". Read anew at each call.
std::string signedBase();

// The digest and URL of the archive `name` to download for the version: the
// pointer "<base>/<version>/Kestro-<platform>.current.sha256" names it, or,
// when that is not found, "<base>/<version>/<name>.sha256" pins
// "<base>/<version>/<name>". Throws LauncherError for an answer it can't use,
// the request's error when there was none.
struct SignedBuild {
    std::string sha;
    std::string zip;

    bool operator==(const SignedBuild&) const = default;
};
SignedBuild signedBuild(const std::string& version, const std::string& name);

// Downloads the version's archive into `dir`, checks its Kestro.app against
// the requirement and only then puts it at `target`. The download is kept for
// resumption only after a failed transfer; the archive and the unpacked files
// are gone afterwards. Writes no record. Throws.
void installSigned(const std::string& version, const std::filesystem::path& dir, const std::filesystem::path& target,
                   const EnvMap& env, const Install::Progress& progress);

// Installs the version's signed copy as <folder>/Kestro.app and then writes
// its record; returns the copy. Called under installLock. Throws.
std::filesystem::path takeInSigned(const LauncherPaths& paths, const std::string& version, const EnvMap& env,
                                   const Install::Progress& progress);

// One attempt, under installLock, to have the version's signed copy: true when
// it is there afterwards. Failures are logged. Never throws.
bool retryDownload(const LauncherPaths& paths, const std::string& version, const EnvMap& env);

// Starts downloading the signed copy of the Electron version that the
// checkout's package.json names exactly, on a thread of its own, and returns
// once that thread holds installLock. Does nothing when the engine runs
// (KESTRO_LAUNCHER_ENGINE is "vark"), when no exact version is named or when
// its copy is there. Never throws.
void prefetch(const LauncherPaths& paths, const EnvMap& env);

}  // namespace kestro::ElectronIdentity
