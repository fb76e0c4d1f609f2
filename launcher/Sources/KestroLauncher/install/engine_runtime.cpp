/*
 * Installs the pinned kestro-engine under <root>/runtimes and decides whether the one already
 * there may start. ensureEngine and the two prefetch functions reach installEngineAsset while
 * engineLock is held; installEngine and installEngineAsset don't take it themselves, so their
 * callers must hold it. The version and asset entry come from the pin file, or from the caller in
 * prefetchEngineAsset. A .sha256 record beside the engine ties the pin to the installed binary's
 * digest, and a digest memo shared by the whole root goes with it.
 */
#include "install/engine_runtime.h"

#include "LauncherUI/app_release.h"
#include "Platform/code_signing.h"
#include "Platform/unpack.h"
#include "foundation/download.h"
#include "foundation/digest_memo.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "foundation/pins.h"
#include "foundation/scope_exit.h"
#include "base/sha256.h"
#include "base/text.h"
#include "foundation/url.h"
#include "install/app_pins.h"
#include "install/electron_identity.h"
#include "install/prefetch.h"
#include "trust/app_release.h"

#include <cerrno>
#include <sys/stat.h>
#include <vector>

namespace kestro::Install {

namespace fs = std::filesystem;

namespace {

std::string noEngine() {
    return "This version of Kestro has no Vark engine for " + std::string(Pins::platformKey) + ".";
}

struct PinnedEngine {
    std::string version;
    nlohmann::json entry;
};

// kestroEngine → version and kestroEngine → assets → linux-x64 of the pin file.
std::optional<PinnedEngine> pinnedEngine(const LauncherPaths& paths) {
    const auto pins = readAppPins(paths);
    const nlohmann::json* engine = pins ? objectMember(*pins, "kestroEngine") : nullptr;
    if (!engine) return std::nullopt;
    const auto version = textMember(*engine, "version");
    const nlohmann::json* assets = objectMember(*engine, "assets");
    const nlohmann::json* entry = assets ? objectMember(*assets, Pins::platformKey) : nullptr;
    if (!version || !entry) return std::nullopt;
    // Copies both values, because the pointers above lead into pins, which ends with this
    // function.
    return PinnedEngine{*version, *entry};
}

// Two lines of 64 hex digits; anything near this size was not written here.
constexpr uint64_t kRecordBytes = 4096;

// The record's non-empty lines; none when it is missing or can't be read as UTF-8 text.
std::optional<std::vector<std::string>> readRecord(const fs::path& record) {
    std::optional<std::string> text;
    try {
        text = readFileIfExists(record, kRecordBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Lossy decoding replaces invalid bytes, so a result that differs from the input shows that
    // the text was not valid UTF-8.
    if (!text || decodeUtf8Lossy(*text) != *text) return std::nullopt;
    std::vector<std::string> lines;
    // A record of two 64-digit lines is 130 bytes long. The lines found are 0 to 64 and 65 to 129;
    // a last turn at 130 finds an empty rest, adds nothing and moves past the end. Empty lines are
    // dropped in the same way.
    for (size_t at = 0; at <= text->size();) {
        size_t end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        if (end > at) lines.push_back(text->substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

void writeRecord(const fs::path& record, const std::string& pin, const std::string& digest) {
    // The first line is the digest of what was downloaded, the second that of the binary that came
    // out of it. They are the same for a bare binary and differ when the download was an archive.
    writeFileAtomic(record, pin + "\n" + digest + "\n");
}

// The binary's digest, taken from the root's memo when it was checked as `expected` and has not changed since.
std::optional<std::string> digestOf(const LauncherPaths& paths, const fs::path& file, std::string_view expected) {
    // An error counts as no digest, so a binary that can't be read is treated as one that doesn't
    // match.
    try {
        return DigestMemo::sha256(DigestMemo::at(paths.root), file, expected);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void prefetch(std::function<void()> install) {
    // An early download that fails is only logged. The next ensureEngine finds no usable engine
    // and does the work itself, with its errors going to the caller.
    const auto failed = [](const std::exception& error) {
        log(std::string("install: early kestro-engine download failed (") + error.what() + "); trying again");
    };
    try {
        // The inner handler keeps an exception from leaving the thread and ending the process; the
        // outer one covers a failure to start the thread.
        startHolding(engineLock(), [install = std::move(install), failed] {
            try {
                install();
            } catch (const std::exception& error) {
                failed(error);
            }
        });
    } catch (const std::exception& error) {
        failed(error);
    }
}

}  // namespace

std::mutex& engineLock() {
    static std::mutex& lock = *new std::mutex;  // prefetch threads may outlive main
    return lock;
}

fs::path engineFolder(const LauncherPaths& paths, const std::string& version) {
    return paths.root / "runtimes" / ("kestro-engine-" + version);
}

fs::path engineHostEntry(const LauncherPaths& paths) {
    return paths.app() / "packages" / "desktop-vark" / "host" / "main.tsx";
}

bool engineAvailable(const LauncherPaths& paths) {
    // Looks only for the entry file and for the url and sha256 texts. It neither parses the URL
    // nor downloads, so ensureEngine can still throw after this returned true.
    try {
        std::error_code ignored;
        if (!fs::exists(engineHostEntry(paths), ignored)) return false;
        const auto pinned = pinnedEngine(paths);
        return pinned && textMember(pinned->entry, "url") && textMember(pinned->entry, "sha256");
    } catch (const std::exception&) {
        return false;
    }
}

ReadyRuntime ensureEngine(const LauncherPaths& paths, const std::optional<std::string>& localBin,
                          const Progress& progress) {
    const fs::path entry = engineHostEntry(paths);
    std::error_code ignored;
    if (!fs::exists(entry, ignored))
        throw LauncherError("This version of Kestro has no Vark app (" + entry.string() + " is missing).");
    // A local binary bypasses the pin, the record and the lock. It reports "local" as its version,
    // and a relative path is resolved against the current directory.
    if (localBin) {
        if (!isExecutableFile(*localBin)) throw LauncherError(*localBin + " is not an executable kestro-engine.");
        return {fs::absolute(*localBin, ignored), "local"};
    }
    // Waits for a prefetch in progress, whose finished engine installEngine then finds in place.
    const std::lock_guard held(engineLock());
    return installEngine(paths, progress);
}

void prefetchEngine(const LauncherPaths& paths) {
    // paths is captured by value because the thread may outlast the caller's object.
    prefetch([paths] { installEngine(paths, {}); });
}

void prefetchEngineAsset(const LauncherPaths& paths, const std::string& version, const nlohmann::json& entry) {
    prefetch([paths, version, entry] { installEngineAsset(paths, version, entry, {}); });
}

ReadyRuntime installEngine(const LauncherPaths& paths, const Progress& progress) {
    const auto pinned = pinnedEngine(paths);
    if (!pinned) throw LauncherError(noEngine());
    return installEngineAsset(paths, pinned->version, pinned->entry, progress);
}

ReadyRuntime installEngineAsset(const LauncherPaths& paths, const std::string& version, const nlohmann::json& entry,
                                const Progress& progress) {
    const auto url = textMember(entry, "url");
    const auto sha256 = textMember(entry, "sha256");
    if (!url || !sha256) throw LauncherError(noEngine());
    // Lower-cased once here, so an upper-case pin still equals the record's first line, which is
    // lower-cased for the comparison too.
    const std::string pin = asciiLower(*sha256);
    // These two fields choose the form of the download: app means an archive with an application
    // bundle, member an archive with a single binary, and neither means that the download is the
    // binary itself. If both are given, app wins.
    const auto app = textMember(entry, "app");
    const auto member = textMember(entry, "member");
    // The version and both names become paths under runtimes/.
    if (!kar_engine_version_ok(version) || (member && !kar_member_ok(*member)) ||
        (app && (!kar_member_ok(*app) || app->find('/') != std::string::npos)))
        throw LauncherError("kestro-engine's version " + version +
                            " or archive member is not a plain name.");

    const fs::path runtimes = paths.root / "runtimes";
    const fs::path dir = engineFolder(paths, version);
    const fs::path binary = app ? dir / *app / "Contents" / "MacOS" / "kestro-engine" : dir / "kestro-engine";
    const fs::path record = dir / ".sha256";
    // The download and the unpacked files lie beside the engine folder, not in it, because that
    // folder is removed and made anew before the download. Staying under the same runtimes folder
    // lets the result be moved into place.
    const fs::path download = runtimes / (".kestro-engine-" + version + ".download");
    const fs::path unpacked = runtimes / (".kestro-engine-" + version + ".partial");
    const ReadyRuntime ready{binary, version};

    const bool present = isExecutableFile(binary);
    std::optional<std::vector<std::string>> lines;
    if (present) {
        const bool engaged = kar_engaged(paths.root.string()) != 0;
        // With no pins present and engaged false, an executable binary is accepted as it is,
        // without reading its record.
        if (!kar_pins_present(AppRelease::pins()) && !engaged) return ready;
        lines = readRecord(record);
        // The first line must name the current pin, so a new pin for the same version leads to a
        // fresh download.
        if (lines && lines->size() >= 2 && asciiLower(lines->at(0)) == pin) {
            // The binary is compared with the digest recorded at its installation, which shows
            // whether it changed since.
            if (const auto digest = digestOf(paths, binary, lines->at(1)); digest && *digest == asciiLower(lines->at(1)))
                return ready;
        }
        // Without a readable record, and with engaged false, the binary's present digest is
        // recorded under the current pin, and later starts compare against it. A record that
        // exists but doesn't match never gets here, and with engaged true the engine is downloaded
        // again.
        if (!lines && !engaged) {
            if (const auto digest = digestOf(paths, binary, "")) {
                // If the record can't be written, the exception is dropped and control falls
                // through to the download.
                try {
                    writeRecord(record, pin, *digest);
                    DigestMemo::remember(DigestMemo::at(paths.root), binary, *digest);
                    log("install: recorded kestro-engine " + version + " as installed (" + digest->substr(0, 12) + ")");
                    return ready;
                } catch (const std::exception&) {
                }
            }
        }
    }
    // Only a download needs the URL: an engine in place starts without parsing it (nor loading libcurl to).
    if (!parseUrl(*url)) throw LauncherError(noEngine());
    if (present) {
        log("install: kestro-engine " + version + " here is not the one " + pin.substr(0, 12) +
            " pins (" + (lines ? "it changed or came from elsewhere" : "no record of where it came from") +
            "); downloading it again");
        removeQuietly(dir);
    }

    if (progress) progress("Getting things ready…");
    // Starting from an empty folder keeps an old record or bundle from ending up beside the new
    // binary.
    removeTree(dir);
    createFolders(dir);
    // Logged by the names of what it fetches, never by its staging file's.
    Net::download(*url, download, pin, false, Net::kRuntimeBytes,
                  {.what = "kestro-engine " + version,
                   .file = "kestro-engine-" + version + (app || member ? ".zip" : "")});

    // Whatever happens from here, the download and the unpacked files go; after a
    // failure the engine folder goes too, so nothing half-installed is ever found.
    bool installed = false;
    // Also runs after success, when only the staging files go. Until installed is set, any
    // exception below takes the engine folder with it.
    const ScopeExit cleanup([&] {
        removeQuietly(download);
        removeQuietly(unpacked);
        if (!installed) removeQuietly(dir);
    });
    // Used by both archive forms. The folder is emptied first, so files left by an earlier run
    // can't pass for the archive's own.
    const auto unzip = [&] {
        removeTree(unpacked);
        createFolders(unpacked);
        if (const UnpackResult result = unpackArchive(ArchiveKind::zip, download, unpacked, kRuntimeUnpackLimits);
            !result.ok)
            throw LauncherError("Could not unpack kestro-engine: " + result.message);
    };
    // Only a binary the archive itself holds: a link, or a folder link on the way, would lead out of it.
    const auto requireUnpacked = [&](const std::string& name) {
        if (!isUnpackedFile(unpacked, name))
            throw LauncherError("Could not unpack kestro-engine: " + name + " is not a file in the archive");
    };
    if (app) {
        unzip();
        // Checks the executable inside the bundle before the signature check and the move, so a
        // bundle without it never reaches the engine folder.
        requireUnpacked(*app + "/Contents/MacOS/kestro-engine");
        // The opt-in skips only this signature check; the test of the unpacked file above applies
        // either way. The check runs in the staging folder, so a bundle that fails it isn't moved.
        if (!ElectronIdentity::unsignedOptIn()) {
            const SigningResult checked = codeSigning().verify(unpacked / *app, ElectronIdentity::requirement());
            if (checked.code != 0) throw LauncherError("kestro-engine's signature check failed: " + checked.message);
        }
        removeTree(dir / *app);
        moveNoReplace(unpacked / *app, dir / *app);
    } else {
        removeTree(binary);
        if (member) {
            unzip();
            requireUnpacked(*member);
            moveNoReplace(unpacked / *member, binary);
            removeQuietly(unpacked);
        } else {
            // A bare binary is moved, not copied, so the cleanup finds no download left to remove.
            moveNoReplace(download, binary);
        }
        // A downloaded file need not carry the execute permission, and without it isExecutableFile
        // would not count the engine as present at the next start.
        if (::chmod(binary.c_str(), 0755) != 0)
            throw PlatformError::fromErrno(errno, "Could not make " + binary.string() + " executable");
    }
    // Taken from the binary in its final place and not from the archive, since this is the file
    // that later starts compare. Remembering it in the memo can spare the next start from hashing
    // the file again.
    const std::string digest = sha256File(binary);
    writeRecord(record, pin, digest);
    DigestMemo::remember(DigestMemo::at(paths.root), binary, digest);
    log("install: kestro-engine " + version + " ready");
    // Set last, so a failure to hash or to write the record also removes the folder, and no engine
    // stays behind without its record.
    installed = true;
    return ready;
}

}  // namespace kestro::Install
