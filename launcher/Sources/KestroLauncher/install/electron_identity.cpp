/*
 * Chooses the Kestro.app that a start runs for the installed Electron, and builds the ad-hoc one
 * when the user opted in. ensure reads the installed version, takes installLock, and then tries
 * the signed copy on disk, a download, the ad-hoc build and another version's signed copy. A copy
 * on disk counts only when the identity.json beside it equals, character for character, the record
 * expected for it. Signed and ad-hoc copies share one folder and one record file per version, so
 * either can take the other's place. The record is written last, once the application has been
 * moved into place.
 */
#include "install/electron_identity.h"

#include "Platform/code_signing.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/sha256.h"
#include "base/text.h"
#include "foundation/deployment.h"
#include "install/property_list.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <vector>

namespace kestro::ElectronIdentity {

namespace fs = std::filesystem;

namespace {

// The identity record: a version, a mode and digests.
constexpr uint64_t kRecordBytes = 64 << 10;

// The order and the exact text of these entries feed plistPatchDigest, which is part of each
// ad-hoc record. Editing one entry therefore makes existing ad-hoc copies stale, and buildAdHoc
// makes them again. CFBundleExecutable has to stay "Electron", because the checks for a usable
// copy look for Contents/MacOS/Electron.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPlistPatch{{
    {"CFBundleExecutable", "Electron"},
    {"CFBundleName", "Kestro"},
    {"CFBundleDisplayName", "Kestro"},
    {"CFBundleIdentifier", "com.kestro.app"},
    {"NSMicrophoneUsageDescription", "Kestro uses your microphone for voice conversations and screen recordings."},
    {"NSSpeechRecognitionUsageDescription", "Kestro turns your dictation into text on this Mac."},
}};

const std::string kSettingUp = "Setting up Kestro.app\u2026";

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// The icon's digest, or "none" when it can't be read.
std::string iconDigest(const fs::path& icon) {
    // "none" is not a hex digest, so it can't equal a real one. An icon that becomes readable
    // later changes the expected record and so leads to a new build.
    try {
        return sha256File(icon);
    } catch (const std::exception&) {
        return "none";
    }
}

// The record's text, or none when it can't be read.
std::optional<std::string> readRecord(const fs::path& record) {
    // A failure turns into an empty optional, which compares unequal to every string. Callers can
    // therefore compare the result directly, and a missing record simply means no valid copy.
    try {
        return readFile(record, kRecordBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The copy's folders that get written into must be its own, not links that
// lead out of it (a copy keeps the links an app holds).
void requireRealFolder(const fs::path& folder) {
    // lstat looks at the entry itself. stat would follow a link and report the folder it leads to,
    // which is the case to be refused here. The second error passes ENOTDIR by hand, since a
    // successful lstat leaves no useful errno.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) throw PlatformError::fromErrno(errno, "Could not look at " + folder.string());
    if (!S_ISDIR(info.st_mode)) throw PlatformError::fromErrno(ENOTDIR, folder.string() + " is not a folder");
}

}  // namespace

const std::string& requirement() {
    // Built at the first call and deliberately never freed, so a thread still running while the
    // process exits can use the reference. The clauses ask for a certificate chain that ends at
    // Apple, this bundle identifier and the deployment's team in the leaf certificate.
    static const std::string& made = *new std::string(
        "anchor apple generic and identifier \"com.kestro.app\" and certificate leaf[subject.OU] = \"" +
        Deployment::appleTeamID() + "\"");
    return made;
}

bool unsignedOptIn() {
    const char* value = std::getenv("KESTRO_LAUNCHER_UNSIGNED_ELECTRON");
    return value && trimWhitespace(value) == "1";
}

std::mutex& installLock() {
    static std::mutex& lock = *new std::mutex;  // early downloads may outlive main
    return lock;
}

std::span<const std::pair<std::string_view, std::string_view>> plistPatch() { return kPlistPatch; }

const std::string& plistPatchDigest() {
    // The lambda runs once, at the first call. The hashed text begins
    // "CFBundleExecutable=Electron", a newline, "CFBundleName=Kestro", and so on.
    static const std::string& digest = *new std::string([] {
        std::string lines;
        for (const auto& [key, value] : kPlistPatch) {
            // The separator goes before every line but the first, so the text ends without a
            // newline. A trailing one would change the digest and make the ad-hoc copies on disk
            // stale.
            if (!lines.empty()) lines += '\n';
            lines.append(key).append("=").append(value);
        }
        return Sha256::hex(lines);
    }());
    return digest;
}

// The base class is initialised before the members, so the message is put together from both
// strings before they are moved from.
DownloadFailure::DownloadFailure(std::string version, std::string underlying)
    : LauncherError("Kestro couldn't download its signed app (Electron " + version + "): " + underlying),
      version_(std::move(version)),
      underlying_(std::move(underlying)) {}

// One pass from left to right. "33.2.1-beta.3" uses up the runs 33, 2 and 1, then the "-", then
// checks each character of "beta.3". "33.2" fails for want of a second dot, and "^33.2.1" fails
// because its first run is empty. No slash, quote or space gets through, which is why callers can
// put the text into paths, URLs and JSON as it is.
bool exactVersion(std::string_view text) {
    size_t at = 0;
    for (int run = 0; run < 3; ++run) {
        if (run > 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        const size_t start = at;
        while (at < text.size() && asciiDigit(text[at])) ++at;
        // An empty run, as in "33..1", is refused.
        if (at == start) return false;
    }
    if (at == text.size()) return true;
    if (text[at] != '-' || at + 1 == text.size()) return false;
    for (++at; at < text.size(); ++at) {
        const char c = text[at];
        if (!asciiDigit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '_' && c != '.') return false;
    }
    return true;
}

fs::path versionFolder(const LauncherPaths& paths, const std::string& version) {
    return paths.root / "bundles" / ("electron-" + version);
}

// For 33.2.1 this gives {"electron":"33.2.1","signed":true}. Since records are compared as text, a
// change of spacing or key order here would make the signed copies already on disk count as
// missing, and they would be downloaded again.
std::string signedRecord(const std::string& version) {
    return "{\"electron\":\"" + version + "\",\"signed\":true}";
}

// Holds the inputs that decide what an ad-hoc copy looks like: Electron's version, the icon and
// the patched entries. It has no "signed" key, so it can't be taken for a signed record.
std::string adHocRecord(const std::string& version, const std::string& iconDigest) {
    return "{\"electron\":\"" + version + "\",\"icon\":\"" + iconDigest + "\",\"plist\":\"" + plistPatchDigest() +
           "\"}";
}

std::optional<fs::path> signedCopy(const LauncherPaths& paths, const std::string& version) {
    const fs::path dir = versionFolder(paths, version);
    // An ad-hoc copy in the same folder is turned down here, because its record has a different
    // text.
    if (readRecord(dir / "identity.json") != signedRecord(version)) return std::nullopt;
    // The signature was checked when the copy came in.
    std::error_code error;
    // The record may outlast the application, so the executable is looked for too. With the
    // error_code overload a failed look counts as absent instead of throwing.
    if (!fs::exists(dir / "Kestro.app" / "Contents" / "MacOS" / "Electron", error)) return std::nullopt;
    return dir / "Kestro.app";
}

std::optional<SignedCopy> newestSignedCopy(const LauncherPaths& paths) {
    std::vector<std::string> versions;
    std::error_code error;
    // Both the constructor and increment report through error, which ends the loop. A missing
    // bundles folder therefore gives none, not an exception.
    for (fs::directory_iterator entry(paths.root / "bundles", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // "electron-" is 9 characters long, so "electron-33.2.1" gives "33.2.1". The rest of the
        // name isn't checked here; signedCopy decides whether the folder counts.
        if (name.starts_with("electron-")) versions.push_back(name.substr(9));
    }
    if (error) return std::nullopt;
    // Sorted from highest to lowest, so the first version that signedCopy accepts is the answer.
    // Folders with an ad-hoc copy or no application are passed over.
    std::sort(versions.begin(), versions.end(),
              [](const std::string& a, const std::string& b) { return compareNumeric(a, b) > 0; });
    for (const std::string& version : versions)
        if (auto copy = signedCopy(paths, version)) return SignedCopy{std::move(*copy), version};
    return std::nullopt;
}

InstalledElectron installedVersion(const fs::path& app) {
    std::error_code error;
    // Package managers may make node_modules/electron a link. Resolving it first makes the path to
    // Electron.app start from the package's real folder.
    fs::path package = fs::canonical(app / "node_modules" / "electron", error);
    if (error) package = app / "node_modules" / "electron";  // the read below says what is missing
    const fs::path file = package / "package.json";
    const std::string text = readFile(file, kPackageBytes);
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& failure) {
        throw PlatformError("json", failure.id, "Could not read " + file.string() + " as JSON: " + failure.what());
    }
    // find is called only on an object. For any other JSON value end() stands in, and the
    // condition below tests is_object first.
    const auto version = parsed.is_object() ? parsed.find("version") : parsed.end();
    // The version names a folder, goes into URLs and into the record unescaped.
    if (!parsed.is_object() || version == parsed.end() || !version->is_string() ||
        !exactVersion(version->get_ref<const std::string&>()))
        throw LauncherError("Could not read the installed Electron version.");
    return {version->get<std::string>(), package / "dist" / "Electron.app"};
}

fs::path buildAdHoc(const LauncherPaths& paths, const std::string& version, const fs::path& source,
                    [[maybe_unused]] const EnvMap& env, const Install::Progress& progress) {
    const fs::path dir = versionFolder(paths, version);
    const fs::path target = dir / "Kestro.app";
    const fs::path record = dir / "identity.json";
    std::error_code error;
    // Checked before anything on disk changes, so a missing source leaves an existing copy as it
    // was.
    if (!fs::exists(source / "Contents" / "MacOS" / "Electron", error))
        throw LauncherError("Electron " + version + " is not installed (missing " + source.string() + ").");

    const fs::path icon = paths.app() / "packages" / "desktop" / "build" / "icon.icns";
    const std::string expected = adHocRecord(version, iconDigest(icon));
    // Reuse needs both the application and a matching record. A new icon or a changed patch alters
    // the expected text and leads to a rebuild.
    if (fs::exists(target, error) && readRecord(record) == expected) return target;

    if (progress) progress(kSettingUp);
    log("identity: building " + target.string() + " from Electron " + version + " (ad-hoc)");
    createFolders(dir);

    const fs::path staging = dir / "Kestro.app.partial";
    // Leftovers of an interrupted build would otherwise be merged into the new copy.
    removeTree(staging);
    // The source is resolved first because copy_symlinks applies to it as well: a linked
    // Electron.app would be copied as a mere link.
    try {
        // The app's own links stay links, as ditto copies them.
        fs::copy(fs::canonical(source), staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    } catch (const fs::filesystem_error& failure) {
        throw LauncherError(std::string("Could not copy Electron.app: ") + failure.what());
    }

    requireRealFolder(staging / "Contents");
    const fs::path plist = staging / "Contents" / "Info.plist";
    PropertyList info = PropertyList::read(plist);
    if (!info.isDictionary()) throw LauncherError("Electron's Info.plist is unreadable.");
    for (const auto& [key, value] : kPlistPatch) info.setText(key, value);
    info.writeOver(plist);

    // The icon is optional; without it the copy keeps the one Electron ships.
    if (fs::exists(icon, error)) {
        const fs::path resources = staging / "Contents" / "Resources";
        requireRealFolder(resources);
        // Removed first so that the icon becomes a new file and is not written into whatever file
        // or link stands there.
        removeQuietly(resources / "electron.icns");
        copyFile(icon, resources / "electron.icns");
    }

    // Signing comes after all edits, since the signature covers Info.plist and the resources and a
    // later change would break it.
    if (const SigningResult signedAdHoc = codeSigning().signAdHoc(staging); signedAdHoc.code != 0)
        throw LauncherError("codesign failed: " + signedAdHoc.message);
    // The old copy goes only once its successor is complete and signed, so an earlier failure
    // leaves it in place.
    removeTree(target);
    moveNoReplace(staging, target);
    writeFileAtomic(record, expected);
    log("identity: " + target.string() + " ready (ad-hoc)");
    return target;
}

Resolved ensure(const LauncherPaths& paths, const EnvMap& env, const Install::Progress& progress) {
    const InstalledElectron installed = installedVersion(paths.app());
    const std::string& version = installed.version;
    // Held through the whole download. A start that arrives during an early download waits here
    // and then finds the finished copy on the next line.
    const std::lock_guard held(installLock());
    if (auto copy = signedCopy(paths, version)) return {std::move(*copy), std::nullopt};

    // The text is kept outside the try block because it is needed twice: for the log now, and for
    // DownloadFailure if nothing else can stand in.
    std::string failure;
    try {
        return {takeInSigned(paths, version, env, progress), std::nullopt};
    } catch (const std::exception& error) {
        failure = error.what();
    }
    log("identity: signed Kestro.app for Electron " + version + " unavailable: " + failure);

    // The opt-in matters only after the download has failed. An error from buildAdHoc leaves
    // ensure directly, without a try at another version's copy.
    if (unsignedOptIn()) {
        log("identity: KESTRO_LAUNCHER_UNSIGNED_ELECTRON=1; using a local ad-hoc copy (macOS permissions and "
            "Keychain access won't carry over)");
        return {buildAdHoc(paths, version, installed.source, env, progress), std::nullopt};
    }
    if (auto other = newestSignedCopy(paths)) {
        log("identity: keeping the signed Kestro.app for Electron " + other->version + " until " + version +
            " downloads");
        // The second value names the wanted version, not the one returned, so the caller knows
        // what is still owed.
        return {std::move(other->app), version};
    }
    throw DownloadFailure(version, failure);
}

}  // namespace kestro::ElectronIdentity
