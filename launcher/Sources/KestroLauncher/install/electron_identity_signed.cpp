// The maker's signed copies of the wrapper: finding the archive of a version,
// downloading and checking it, and the early and background downloads.
#include "install/electron_identity.h"

#include "Platform/code_signing.h"
#include "Platform/unpack.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "foundation/deployment.h"
#include "foundation/download.h"
#include "foundation/http.h"
#include "foundation/pins.h"
#include "foundation/scope_exit.h"
#include "foundation/url.h"
#include "install/app_pins.h"
#include "install/prefetch.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace kestro::ElectronIdentity {

namespace fs = std::filesystem;

namespace {

std::string pointerName() { return "Kestro-" + std::string(Pins::platformKey) + ".current.sha256"; }

// The digest a pointer or digest file holds: its whole text, trimmed, in any
// case; none for anything else.
std::optional<std::string> digestText(const std::string& body) {
    // Lower-casing comes before the hex check, so upper-case digests pass and every caller gets
    // one spelling. The length must then be exactly 64: a line that also carries a file name after
    // the digest is too long and is refused.
    std::string text = asciiLower(trimWhitespace(decodeUtf8Lossy(body)));
    if (text.size() != 64) return std::nullopt;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return text;
}

}  // namespace

std::string archiveName() { return "Kestro-" + std::string(Pins::platformKey) + ".zip"; }

std::string signedBase() {
    if (const char* value = std::getenv("KESTRO_LAUNCHER_ELECTRON_IDENTITY_URL")) {
        const std::string_view base = trimWhitespace(value);
        if (!base.empty()) return std::string(base);
    }
    return Deployment::releasesURL() + "/electron-identity";
}

// Two layouts are served. A pointer leads to <base>/<version>/<digest>/<name>, so the URL changes
// with the content; without a pointer the archive lies directly in <base>/<version>/ beside its
// own digest file.
SignedBuild signedBuild(const std::string& version, const std::string& name) {
    const std::string folder = signedBase() + "/" + version;
    const std::string pointer = folder + "/" + pointerName();
    const std::string fallbackDigest = folder + "/" + name + ".sha256";
    const std::string fallbackZip = folder + "/" + name;
    // The base can come from the environment, so all three URLs are checked before the first
    // request goes out.
    if (!parseUrl(pointer) || !parseUrl(fallbackDigest) || !parseUrl(fallbackZip))
        throw LauncherError("Bad signed bundle URL.");

    const Net::Fetched current = Net::fetch(Net::Request(pointer));
    const long status = current.response.status;
    if (status == 200) {
        // A pointer that exists but holds no digest is an error and doesn't lead to the fallback.
        if (const auto sha = digestText(current.body)) {
            std::string zip = folder + "/" + *sha + "/" + name;
            if (parseUrl(zip)) return {*sha, std::move(zip)};
        }
        throw LauncherError(pointerName() + " isn't a checksum.");
    }
    // Only 404 means that there is no pointer. Any other status, such as 500, throws, so a server
    // in trouble isn't mistaken for the layout without one.
    if (status != 404) throw LauncherError("HTTP " + std::to_string(status) + " for " + pointerName());

    const Net::Fetched fallback = Net::fetch(Net::Request(fallbackDigest));
    if (fallback.response.status != 200)
        throw LauncherError("HTTP " + std::to_string(fallback.response.status) + " for " + name + ".sha256");
    const auto sha = digestText(fallback.body);
    if (!sha) throw LauncherError(name + ".sha256 isn't a checksum.");
    return {*sha, fallbackZip};
}

void installSigned(const std::string& version, const fs::path& dir, const fs::path& target,
                   [[maybe_unused]] const EnvMap& env, const Install::Progress& progress) {
    const std::string name = archiveName();
    const SignedBuild build = signedBuild(version, name);
    if (progress) progress("Setting up Kestro.app\u2026");
    log("identity: downloading signed Kestro.app for Electron " + version);
    createFolders(dir);
    const fs::path archive = dir / name;
    Net::download(build.zip, archive, build.sha, true, Net::kRuntimeBytes);
    // Set up only after the download has returned. If the transfer throws, this guard doesn't
    // exist yet and the partial file stays for the next attempt to resume.
    const ScopeExit dropArchive([&] { removeQuietly(archive); });

    const fs::path staging = dir / "signed.partial";
    removeTree(staging);
    createFolders(staging);
    // Guards run in reverse order and also when something below throws. After success the
    // application has already been moved out, so only what else was unpacked is dropped.
    const ScopeExit dropStaging([&] { removeQuietly(staging); });
    if (const UnpackResult unpacked = unpackArchive(ArchiveKind::zip, archive, staging, kRuntimeUnpackLimits);
        !unpacked.ok)
        throw LauncherError("Could not unpack " + name + ": " + unpacked.message);

    const fs::path app = staging / "Kestro.app";
    // What is checked must be what is moved: a link would be checked where it leads.
    if (struct stat info {}; ::lstat(app.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        throw LauncherError("Signature check failed: " + app.string() + " is a symbolic link");
    // The check runs on the staged copy. Until it passes, whatever is at the target stays
    // untouched.
    if (const SigningResult checked = codeSigning().verify(app, requirement()); checked.code != 0)
        throw LauncherError("Signature check failed: " + checked.message);
    removeTree(target);
    moveNoReplace(app, target);
}

fs::path takeInSigned(const LauncherPaths& paths, const std::string& version, const EnvMap& env,
                      const Install::Progress& progress) {
    const fs::path dir = versionFolder(paths, version);
    const fs::path target = dir / "Kestro.app";
    installSigned(version, dir, target, env, progress);
    // Written only after installSigned has returned. signedCopy relies on this record and doesn't
    // check the signature again, so writing it sooner would vouch for an application that had not
    // passed.
    writeFileAtomic(dir / "identity.json", signedRecord(version));
    log("identity: " + target.string() + " ready (Developer ID)");
    return target;
}

bool retryDownload(const LauncherPaths& paths, const std::string& version, const EnvMap& env) {
    const std::lock_guard held(installLock());
    // Another thread may have finished the download while this one waited for the lock.
    if (signedCopy(paths, version)) return true;
    try {
        // The empty progress function is allowed, because installSigned tests it before calling.
        takeInSigned(paths, version, env, {});
        return true;
    } catch (const std::exception& error) {
        log("identity: retry for Electron " + version + " failed: " + error.what());
        return false;
    }
}

void prefetch(const LauncherPaths& paths, const EnvMap& env) {
    if (const char* engine = std::getenv("KESTRO_LAUNCHER_ENGINE"); engine && std::string_view(engine) == "vark") return;
    std::string text;
    try {
        text = readFile(paths.app() / "package.json", kPackageBytes);
    } catch (const std::exception&) {
        return;
    }
    // With exceptions turned off, malformed text gives a discarded value and no throw, which keeps
    // the promise that this function never throws for it.
    const nlohmann::json package = nlohmann::json::parse(text, nullptr, false);
    const nlohmann::json* dependencies = Install::objectMember(package, "dependencies");
    const auto version = dependencies ? Install::textMember(*dependencies, "electron") : std::nullopt;
    // Only an exact version, not a range.
    if (!version || !exactVersion(*version) || signedCopy(paths, *version)) return;

    // The version is copied into the lambda because the download thread uses it after this
    // function has returned.
    const auto failed = [version = *version](const std::exception& error) {
        log("identity: early download for Electron " + version + " failed: " + error.what());
    };
    try {
        // Everything is captured by value for the same reason: the caller's paths and environment
        // may be gone while the thread still works.
        Install::startHolding(installLock(), [paths, version = *version, env, failed] {
            // The check above ran without the lock, so the copy may have arrived in the meantime.
            if (signedCopy(paths, version)) return;
            // An exception that escaped a thread's function would end the process, so it is caught
            // and logged here. The outer handler covers a thread that could not be started.
            try {
                takeInSigned(paths, version, env, {});
            } catch (const std::exception& error) {
                failed(error);
            }
        });
    } catch (const std::exception& error) {
        failed(error);
    }
}

}  // namespace kestro::ElectronIdentity
