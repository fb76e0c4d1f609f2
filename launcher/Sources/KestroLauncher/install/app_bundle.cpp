/*
 * Installs a prebuilt application described by a JSON manifest, which may be a URL or a local
 * path. installBundle() reads the manifest, has AppRelease check it, picks this platform's entry,
 * obtains the archive by its SHA-256, unpacks it into a staging folder and moves that into place.
 * When the check yields a signed statement, its commit, digests, tree and branch take precedence
 * over the manifest's own values. References inside the manifest go through resolve(), so they are
 * read relative to where the manifest lies.
 */
#include "install/app_bundle.h"

#include "Platform/unpack.h"
#include "base/clock_text.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/sha256.h"
#include "base/text.h"
#include "foundation/deployment.h"
#include "foundation/download.h"
#include "foundation/http.h"
#include "foundation/json_fields.h"
#include "foundation/pins.h"
#include "foundation/url.h"
#include "install/engine_runtime.h"
#include "trust/app_release.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace kestro::Install {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

const std::string platform(Pins::platformKey);

// "The app bundle manifest <manifest> <problem>.", which waiting may cure: the server may put it right.
RetryableError manifestError(const std::string& manifest, const std::string& problem) {
    // The error carries a URL only when the manifest parses as one; a local path leaves it empty.
    std::optional<std::string> url;
    if (parseUrl(manifest)) url = manifest;
    return RetryableError(RetryKind::bundle, "The app bundle manifest " + manifest + " " + problem + ".", url);
}


// Treats an empty string like a missing key, so an empty "url" lets "file" take its place.
std::optional<std::string> nonEmptyString(const nlohmann::json& object, const std::string& key) {
    auto text = jsonString(object, key);
    if (text && text->empty()) return std::nullopt;
    return text;
}

// A malformed URL is a plain LauncherError, while a local file that cannot be read is retryable.
// Local reads are capped at Net::kTextBytes.
std::string readManifest(const std::string& manifest) {
    if (isHttpReference(manifest)) {
        if (!parseUrl(manifest)) throw LauncherError("Bad app bundle manifest URL " + manifest + ".");
        return Net::fetchOK(Net::Request(manifest), "The app bundle manifest", true);
    }
    try {
        return readFile(manifest, Net::kTextBytes);
    } catch (const PlatformError&) {
        throw RetryableError(RetryKind::bundle, "Could not read the app bundle manifest " + manifest + ".");
    }
}

// The engine prefetch of a bundle entry, when one is wanted and allowed.
void prefetchEngineOf(const LauncherPaths& paths, const nlohmann::json& entry, const AppRelease::Verdict& verdict,
                      const EnginePrefetch& enginePrefetch) {
    const nlohmann::json* engine = jsonMember(entry, "engine");
    if (engine == nullptr || !engine->is_object() || !jsonString(*engine, "url")) return;
    // With a signed statement the manifest contributes where to fetch the engine, but version,
    // digest and member come from the statement. A member the statement does not name is erased
    // rather than passed on, and a statement without an engine means no prefetch.
    if (verdict.statement) {
        const auto& signedEngine = verdict.statement->engine;
        if (!signedEngine) return;
        nlohmann::json copy = *engine;
        copy["version"] = signedEngine->version;
        copy["sha256"] = signedEngine->sha256;
        if (signedEngine->member)
            copy["member"] = *signedEngine->member;
        else
            copy.erase("member");
        if (enginePrefetch) enginePrefetch(paths, signedEngine->version, copy);
        return;
    }
    // Without a statement, the manifest's own engine facts are used only when no pins are present,
    // and both version and digest must be given.
    if (kar_pins_present(AppRelease::pins())) return;
    const auto version = jsonString(*engine, "version");
    if (version && jsonString(*engine, "sha256") && enginePrefetch) enginePrefetch(paths, *version, *engine);
}

// Removes the archives of other bundles; the archive itself and its partial download stay.
void pruneOtherArchives(const fs::path& runtimes, const std::string& archiveName) {
    std::error_code error;
    // The prefix test spares longer names that begin with archiveName, which is how the partial
    // download survives. An error while listing ends the loop quietly, as pruning is not needed
    // for the install.
    for (fs::directory_iterator entry(runtimes, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.starts_with("app-bundle") && !name.starts_with(archiveName)) removeQuietly(entry->path());
    }
}

// Makes `archive` a copy of the local file `ref` whose SHA-256 is `digest`.
void copyLocalArchive(const std::string& ref, const fs::path& archive, const std::string& digest) {
    std::error_code error;
    // A copy left by an earlier attempt is reused when its digest matches, which saves copying it
    // again.
    if (fs::is_regular_file(archive, error)) {
        try {
            if (sha256File(archive) == digest) return;
        } catch (const PlatformError&) {
            // not usable: copied again below
        }
    }
    removeQuietly(archive);
    if (!fs::exists(ref, error)) throw RetryableError(RetryKind::bundle, "The app bundle is not at " + ref + ".");
    if (!fs::copy_file(ref, archive, error) || error)
        throw PlatformError("posix", error.value(),
                            "Could not copy " + ref + " to " + archive.string() + ": " + error.message());
    // The copy is hashed, not the source, so a source that changed during copying is noticed. A
    // copy that does not match is removed before the error is thrown.
    const std::string actual = sha256File(archive);
    if (actual != digest) {
        removeQuietly(archive);
        throw RetryableError(RetryKind::bundle,
                             "Checksum mismatch for " + ref + ": expected " + digest + ", got " + actual + ".");
    }
}

}  // namespace

bool isHttpReference(std::string_view text) { return text.starts_with("https://") || text.starts_with("http://"); }

// The length must equal one of those listed: with {40, 64}, 40 digits pass and 41 do not. Both
// letter cases are accepted.
bool hexDigest(std::string_view text, std::initializer_list<size_t> lengths) {
    if (std::find(lengths.begin(), lengths.end(), text.size()) == lengths.end()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Turns a manifest's reference into a full URL or a path. For a remote manifest at /a/m.json?x=1,
// "b.tgz" becomes /a/b.tgz and "/b.tgz" becomes /b.tgz on the same host, while "//other/b.tgz"
// keeps just the manifest's scheme. For a local /srv/m.json, "b.tgz" becomes /srv/b.tgz; a
// manifest name without a slash leaves the reference as it is.
std::string resolve(const std::string& manifest, const std::string& ref) {
    if (isHttpReference(ref)) return ref;
    if (isHttpReference(manifest)) {
        // Against the manifest's URL: never a local path.
        const size_t scheme = manifest.find("://");
        // The search starts behind "://" so its slashes are not taken for the path. With no path
        // at all this is npos: the origin is then the whole text, and the reference follows after
        // one "/".
        const size_t authorityEnd = manifest.find_first_of("/?#", scheme + 3);
        const std::string origin = manifest.substr(0, authorityEnd);
        if (ref.starts_with("//")) return manifest.substr(0, scheme + 1) + ref;
        if (ref.starts_with("/")) return origin + ref;
        const std::string rest = authorityEnd == std::string::npos ? "" : manifest.substr(authorityEnd);
        const std::string path = rest.substr(0, rest.find_first_of("?#"));
        const size_t slash = path.rfind('/');
        return origin + (slash == std::string::npos ? "" : path.substr(0, slash)) + "/" + ref;
    }
    if (ref.starts_with("/")) return ref;
    const size_t slash = manifest.rfind('/');
    if (slash == std::string::npos) return ref;
    return manifest.substr(0, slash) + "/" + ref;
}

BundleResult installBundle(const LauncherPaths& paths, const std::string& manifest, const std::string& expectedBranch,
                           bool prefetchEngine, const Progress& progress) {
    // Supplies the launcher's own engine prefetch; the longer overload lets the caller pass
    // another or an empty one.
    return installBundle(paths, manifest, expectedBranch, prefetchEngine, progress, prefetchEngineAsset);
}

BundleResult installBundle(const LauncherPaths& paths, const std::string& manifest, const std::string& expectedBranch,
                           bool prefetchEngine, const Progress& progress, const EnginePrefetch& enginePrefetch) {
    const Clock::time_point started = Clock::now();
    const std::string body = readManifest(manifest);

    const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded() || !document.is_object()) throw manifestError(manifest, "is not a readable manifest");
    const auto manifestCommit = jsonString(document, "commit");
    const nlohmann::json* platforms = jsonMember(document, "platforms");
    if (!manifestCommit || !hexDigest(*manifestCommit, {40, 64}) || platforms == nullptr || !platforms->is_object())
        throw manifestError(manifest, "has no commit or platforms");

    // The check gets the body exactly as read, not the parsed document. An invalid signature is
    // refused in every build, an absent one only in a published build.
    const AppRelease::Verdict verdict = AppRelease::checkManifest(
        body, Pins::platformKey, AppRelease::installNamespace(nullptr, paths), expectedBranch);
    if (verdict.kind == AppRelease::Verdict::Kind::invalid)
        throw LauncherError("The app bundle manifest's release signature is refused: " + verdict.reason);
    // A published build installs signed releases only, whatever keys it pins.
    if (verdict.kind == AppRelease::Verdict::Kind::absent && Deployment::published())
        throw LauncherError("The app bundle manifest " + manifest +
                            " has no valid release signature, which this build of Kestro needs.");
    // Called here with false before anything is downloaded, and again with true just before the
    // move. An exception from either call leaves the application folder unfilled.
    AppRelease::admit(paths, nullptr, expectedBranch, verdict, false, *manifestCommit, KAR_BUNDLE_KIND);
    const auto& statement = verdict.statement;
    if (statement)
        log("release: the app bundle manifest for " + shortCommit(statement->commit) + " verifies (key " +
            statement->keyId + ", generation " + std::to_string(statement->generation) + ")");

    const nlohmann::json* entry = jsonMember(*platforms, platform);
    // A missing platform is an ordinary result, not an error. With a statement, its commit is
    // handed to setCloneRequires() first, so the clone that follows is held to it.
    if (entry == nullptr) {
        if (statement) {
            AppRelease::setCloneRequires(statement->commit);
            log("install: the verified app bundle manifest has no " + platform +
                " bundle; cloning the app source, which must be signed and contain " + shortCommit(statement->commit));
        } else {
            log("install: the app bundle manifest offers no " + platform + " bundle");
        }
        return NoBundleHere{};
    }
    const std::string badEntry = "has no valid " + platform + " entry";
    if (!entry->is_object()) throw manifestError(manifest, badEntry);
    auto archiveRef = nonEmptyString(*entry, "url");
    if (!archiveRef) archiveRef = nonEmptyString(*entry, "file");
    auto entryDigest = jsonString(*entry, "sha256");
    // Lower case, so the archive's name does not depend on how the manifest spells the digest.
    if (entryDigest) entryDigest = asciiLower(*entryDigest);
    // The entry must be well formed even when a statement supplies the digest that is used below.
    if (!archiveRef || !entryDigest || !hexDigest(*entryDigest, {64})) throw manifestError(manifest, badEntry);
    const std::string commit = statement ? statement->commit : *manifestCommit;
    const std::string digest = statement ? statement->archiveSha256 : *entryDigest;
    const std::string ref = resolve(manifest, *archiveRef);

    if (prefetchEngine) prefetchEngineOf(paths, *entry, verdict, enginePrefetch);

    if (progress) progress("Downloading Kestro…");
    log("install: app bundle " + shortCommit(commit) + " from " + ref);

    const fs::path runtimes = paths.root / "runtimes";
    createFolders(runtimes);
    // The name carries the digest's first 16 characters, which lets pruning tell this bundle's
    // archive from others.
    const std::string archiveName = "app-bundle-" + digest.substr(0, 16) + ".tar.gz";
    const fs::path archive = runtimes / archiveName;
    pruneOtherArchives(runtimes, archiveName);

    if (isHttpReference(ref)) {
        if (!parseUrl(ref)) throw manifestError(manifest, "names a bad bundle URL");
        Net::download(ref, archive, digest, false, Net::kBundleBytes);
    } else if (isHttpReference(manifest)) {
        throw manifestError(manifest, "names a bad bundle URL");  // resolve() never gives one
    } else {
        copyLocalArchive(ref, archive, digest);
    }

    const fs::path staging = paths.appStaging();
    try {
        // Clears what an interrupted install may have left, so its files cannot mix with this
        // bundle's.
        removeTree(staging);
        createFolders(staging);
        if (const UnpackResult unpacked = unpackArchive(ArchiveKind::tarGz, archive, staging, kBundleUnpackLimits);
            !unpacked.ok)
            throw LauncherError("Could not unpack the app bundle: " + unpacked.message);
        createFolders(paths.home());
        AppRelease::admit(paths, nullptr, expectedBranch, verdict, true, commit, KAR_BUNDLE_KIND);
        moveNoReplace(staging, paths.app());
    } catch (...) {
        // The archive is kept on failure; a retry from a local source can then reuse it through
        // copyLocalArchive().
        removeQuietly(staging);
        throw;
    }
    removeQuietly(archive);
    log("install: app bundle in place in " +
        secondsText(std::chrono::duration<double>(Clock::now() - started).count()) + "s");

    std::optional<InstalledBundle::History> history;
    // The history is optional and is only described in the result, not fetched here. A missing
    // reference or digest leaves it out without failing the install, which is already in place.
    if (const nlohmann::json* pack = jsonMember(document, "history"); pack != nullptr && pack->is_object()) {
        std::optional<std::string> packDigest;
        if (statement) {
            // An empty digest in the statement means no history, even if the manifest names one:
            // an unsigned digest does not stand in for a signed one.
            if (!statement->historySha256.empty()) packDigest = statement->historySha256;
        } else {
            packDigest = jsonString(*pack, "sha256");
        }
        auto packRef = jsonString(*pack, "url");
        if (!packRef) packRef = jsonString(*pack, "file");
        if (packRef && packDigest) history = InstalledBundle::History{resolve(manifest, *packRef), *packDigest};
    }
    // The tree is known only from a statement; without one, the branch is the one the caller
    // expected.
    return InstalledBundle{commit, history, statement ? std::optional<std::string>(statement->tree) : std::nullopt,
                           statement ? statement->branch : expectedBranch};
}

}  // namespace kestro::Install
