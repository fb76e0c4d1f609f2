/*
 * Looks for a newer launcher release, downloads it, and hands it to verify() and stage().
 * runCheck() leads the way: the version, the checksum list, the list's signature, then the
 * archive, whose digest comes from that list. The first valid signature leaves a ratchet file, and
 * checkReleaseSignature() sets `stagingHybrid_`, which stage() reads, so it must run before
 * staging. A place that can't be updated sets `stopped_`; other failures end only the current
 * check. The lock is held for short steps and not during the download, so stage() looks again for
 * a trial.
 */
#include "update/launcher_updater.h"

#include "LauncherUI/pq/kestro_pq.h"
#include "Platform/unpack.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "foundation/download.h"
#include "foundation/graphemes.h"
#include "foundation/http.h"
#include "foundation/pins.h"
#include "foundation/scope_exit.h"
#include "foundation/url.h"
#include "update/trial_record.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro {

namespace {

// What a hostile feed can make the check read or write.
constexpr size_t versionLimit = 64;
constexpr size_t sumsLimit = 1 << 20;
constexpr size_t signatureLimit = 8 << 10;

std::string lastCharacters(std::string_view text, size_t count) {
    return std::string(text.size() > count ? text.substr(text.size() - count) : text);
}

// Shortens a URL for messages: "a/b/VERSION" gives "VERSION", and text without a slash stays
// whole.
std::string nameOf(const std::string& url) {
    const size_t slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

}  // namespace

// Built once and never freed, so the reference stays good until the process ends.
const std::string& LauncherUpdater::archiveName() {
    static const std::string& name = *new std::string("Kestro-" + std::string(Pins::platformKey) + ".zip");
    return name;
}

// Only a file that surely doesn't exist counts as not ratcheted. Any other error, such as a folder
// that can't be searched, counts as ratcheted, so trouble reading it can't relax the rule.
bool LauncherUpdater::releaseRatcheted() const {
    struct stat info {};
    if (::stat(ratchetFile().c_str(), &info) == 0) return true;
    return errno != ENOENT;
}

// Leaves the status to the caller, since a 404 is an answer for the signature but an error
// elsewhere. The body stays as received, which the signature check needs.
std::pair<long, std::string> LauncherUpdater::fetchRaw(const std::string& url, size_t limit) {
    if (!parseUrl(url)) throw LauncherError("bad URL " + url);
    Net::Request request(url);
    request.headers.emplace_back("Cache-Control", "no-cache");
    Net::Fetched fetched = Net::fetch(request, limit);
    return {fetched.response.status, std::move(fetched.body)};
}

std::string LauncherUpdater::fetchText(const std::string& url, size_t limit) {
    auto [status, body] = fetchRaw(url, limit);
    if (status != 200) throw LauncherError("HTTP " + std::to_string(status) + " for " + nameOf(url));
    return decodeUtf8Lossy(body);
}

int64_t LauncherUpdater::fetchVersion(const std::string& base) {
    const std::string text = fetchText(base + "/VERSION", versionLimit);
    if (const auto version = releaseVersion(text)) return *version;
    throw LauncherError("VERSION is not a build number: " + std::string(firstGraphemes(text, 40)));
}

// Takes the first line that names the archive exactly and has 64 hex digits before it. A line with
// the right name but a bad hash is passed over, and the search goes on.
std::string LauncherUpdater::expectedSHA(std::string_view sums) {
    const std::string& archive = archiveName();
    // Line breaks: LF, VT, FF, CR, NEL, LS, PS; CR LF counts as one (empty lines are dropped anyway).
    std::vector<std::string_view> lines;
    size_t start = 0;
    // Moves on by the length of the break found, or by one byte. "a", CR, LF, "b" gives "a", an
    // empty line and "b".
    for (size_t i = 0; i < sums.size();) {
        size_t breakLength = 0;
        const auto c = static_cast<unsigned char>(sums[i]);
        if (c == '\n' || c == '\v' || c == '\f' || c == '\r') breakLength = 1;
        else if (c == 0xC2 && i + 1 < sums.size() && static_cast<unsigned char>(sums[i + 1]) == 0x85) breakLength = 2;
        else if (c == 0xE2 && i + 2 < sums.size() && static_cast<unsigned char>(sums[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(sums[i + 2]) == 0xA8 || static_cast<unsigned char>(sums[i + 2]) == 0xA9))
            breakLength = 3;
        if (breakLength == 0) {
            ++i;
            continue;
        }
        lines.push_back(sums.substr(start, i - start));
        i += breakLength;
        start = i;
    }
    // What follows the last break, so a list without a final line feed keeps its last entry.
    lines.push_back(sums.substr(start));

    for (std::string_view line : lines) {
        if (line.empty()) continue;
        // White space as the checksum tools write it: blanks and tabs (the breaks are gone).
        const auto blank = [](char c) { return c == ' ' || c == '\t'; };
        size_t at = 0;
        while (at < line.size() && blank(line[at])) ++at;
        size_t end = at;
        while (end < line.size() && !blank(line[end])) ++end;
        // The line ended with its first word, so there is no name to compare.
        if (end >= line.size()) continue;
        const std::string_view hash = line.substr(at, end - at);
        std::string_view name = trimSpacesTabs(line.substr(end + 1));
        // The checksum tools put an asterisk before the name of a file read in binary mode.
        if (name.starts_with('*')) name.remove_prefix(1);
        if (name != archive || hash.size() != 64) continue;
        // The digest is returned in lower case, however the list wrote it.
        const std::string lower = asciiLower(hash);
        if (std::all_of(lower.begin(), lower.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            return lower;
    }
    throw LauncherError("SHA256SUMS has no " + archive);
}

// With `enforcing`, whatever keeps the signature from being confirmed throws. Without it, the same
// cases return quietly or with a log line, as the release isn't about to be installed. A network
// error from fetchRaw() passes through in both modes.
void LauncherUpdater::checkReleaseSignature(const std::string& base, int64_t version, const std::string& sums,
                                            bool enforcing) {
    // Cleared first, so a valid signature from an earlier check can't count for this release.
    stagingHybrid_ = false;
    const std::string v = std::to_string(version);
    std::vector<uint8_t> key;
    if (!context_.releasePublicKey.empty()) {
        auto decoded = kpq_unbase64(context_.releasePublicKey);
        if (!decoded) throw LauncherError("the pinned release key is malformed");
        key = std::move(*decoded);
    } else {
        // Here the release signature is what lets a download run at all: without a key nothing passes.
        if (enforcing)
            throw LauncherError("this launcher pins no post-quantum release key, which every release must be checked with here now");
        return;
    }

    auto [status, body] = fetchRaw(base + "/SHA256SUMS.hybrid.sig", signatureLimit);
    if (status == 404 || status == 410) {
        // A release without a signature never runs here, ratchet or not.
        if (enforcing) throw LauncherError(v + " has no post-quantum signature, which every release must have here now");
        return;
    }
    if (status != 200) {
        if (enforcing) throw LauncherError("HTTP " + std::to_string(status) + " for SHA256SUMS.hybrid.sig");
        return;
    }
    // Text that isn't base64 becomes an empty signature and goes to the verifier like any other.
    const std::vector<uint8_t> signature =
        kpq_unbase64(trimWhitespace(decodeUtf8Lossy(body))).value_or(std::vector<uint8_t>{});
    // Must come before the cast below, which would turn -1 into the largest 64-bit number.
    if (version <= 0) throw LauncherError(v + " is not a release build number");
    const auto* data = reinterpret_cast<const uint8_t*>(sums.data());
    // Verifies the build number together with the list's raw bytes; text that had gone through
    // lossy decoding might no longer match.
    const bool valid = kpq_release_verify(key, static_cast<uint64_t>(version), std::span(data, sums.size()), signature) == 1;
    if (!valid) {
        if (enforcing) throw LauncherError("SHA256SUMS.hybrid.sig does not verify against the pinned key");
        log("update: SHA256SUMS.hybrid.sig does not verify against the pinned key");
        return;
    }
    // The ratchet is already recorded, so there is nothing to write.
    if (releaseRatcheted()) {
        stagingHybrid_ = true;
        return;
    }
    {
        std::unique_lock guard(lock);
        try {
            // Written durably before `stagingHybrid_` is set: if it can't be recorded, the release
            // isn't treated as signed.
            writeFileAtomic(ratchetFile(), "ed25519+mldsa65\n", {.mode = 0644, .sync = true});
        } catch (const std::exception& failure) {
            // Released before logging or throwing, neither of which needs the lock.
            guard.unlock();
            const std::string text =
                std::string("could not record that releases need a post-quantum signature here: ") + failure.what();
            if (enforcing) throw LauncherError(text);
            log("update: " + text);
            return;
        }
        // A candidate staged earlier without a matching marker goes now, at the moment the rule
        // begins. During a trial it is left alone.
        if (trialSocket < 0 && !trialClaimed) candidateTrustedLocked();
    }
    log("update: " + v + " carries a valid post-quantum signature; releases without one are refused from now on");
    stagingHybrid_ = true;
}

LauncherUpdater::CheckOutcome LauncherUpdater::runCheck() {
    if (!base_) return CheckOutcome::off();
    if (context_.runningBundle.extension() != ".app" || installed_.extension() != ".app") {
        log("update: not running from an app bundle (" + installed_.string() + "); not updating");
        stopped_ = true;
        return CheckOutcome::off();
    }
    // The folder must be writable too, because the candidate is placed beside the installed
    // bundle.
    if (::access(installed_.c_str(), W_OK) != 0 || ::access(installed_.parent_path().c_str(), W_OK) != 0) {
        log("update: " + installed_.string() + " is not writable; not updating this run");
        stopped_ = true;
        return CheckOutcome::off();
    }
    {
        std::lock_guard guard(lock);
        if (trialSocket >= 0 || trialClaimed) return CheckOutcome::failed("a launcher is on trial");
    }
    log("update: checking");
    try {
        const int64_t latest = fetchVersion(*base_);
        // Becomes the newest of the running, staged and waiting builds. With own 40 and 42 already
        // staged, a latest of 42 downloads nothing.
        int64_t have = std::max<int64_t>(0, context_.ownVersion);
        {
            std::lock_guard guard(lock);
            if (staged) have = std::max(have, *staged);
        }
        // Called outside the block above because pending() takes the same lock. It may also remove
        // a candidate that is refused or no newer.
        if (const auto waiting = pending()) have = std::max(have, waiting->version);
        if (latest <= have) {
            log("update: up to date (latest " + std::to_string(latest) + ", have " + std::to_string(have) + ")");
            // Nothing to install, but the current release's signature can already set the ratchet.
            // Failures here are ignored, since the launcher is up to date either way.
            if (!context_.releasePublicKey.empty() && !releaseRatcheted()) {
                try {
                    auto [status, body] = fetchRaw(*base_ + "/SHA256SUMS", sumsLimit);
                    if (status == 200) checkReleaseSignature(*base_, latest, body, false);
                } catch (const std::exception&) {
                }
            }
            return CheckOutcome::current();
        }
        // Only that one build is held back: with 42 refused, 43 is fetched as usual.
        if (TrialRecord::read(paths_.root).refused == latest) {
            log("update: " + std::to_string(latest) + " failed its trial here; waiting for a newer launcher");
            return CheckOutcome::current();
        }
        log("update: " + std::to_string(latest) + " available");
        report("Downloading update…", 0.05, 0.6);

        const std::filesystem::path space = workspace();
        // Clears what an interrupted check may have left, so the archive is unpacked into an empty
        // folder.
        removeQuietly(space);
        createFolders(space);
        // Runs on each way out of the block, exceptions included. By then stage() has moved the
        // bundle out if all went well.
        ScopeExit cleanup([&space] { removeQuietly(space); });

        auto [status, sums] = fetchRaw(*base_ + "/SHA256SUMS", sumsLimit);
        if (status != 200) throw LauncherError("HTTP " + std::to_string(status) + " for SHA256SUMS");
        // Comes before the digest is read from the list, so the download is held to a digest the
        // release key has signed.
        checkReleaseSignature(*base_, latest, sums, true);
        const std::string digest = expectedSHA(decodeUtf8Lossy(sums));
        const std::string url = *base_ + "/" + archiveName();
        if (!parseUrl(url)) throw LauncherError("bad update URL");
        const std::filesystem::path archive = space / archiveName();
        Net::download(url, archive, digest, true);
        log("update: downloaded " + std::to_string(latest) + " (sha256 " + digest.substr(0, 12) + ")");
        report("Setting things up…", 0.6, 0.85);

        const std::filesystem::path unpacked = space / "unpacked";
        createFolders(unpacked);
        if (const UnpackResult result = unpackArchive(ArchiveKind::zip, archive, unpacked); !result.ok)
            throw LauncherError("could not unpack " + archiveName() + ": " +
                                lastCharacters(trimWhitespace(result.message), 400));
        const std::filesystem::path bundle = unpacked / "Kestro.app";
        if (!pathExists(bundle)) throw LauncherError(archiveName() + " has no Kestro.app");
        // The identity returned here ties the later steps together: stage() refuses a bundle that
        // no longer has it.
        const std::string identity = verify(bundle, latest);
        log("update: verified " + std::to_string(latest));
        report("Finishing up…", 0.85, 0.95);
        stage(bundle, latest, identity);
        log("update: staged " + std::to_string(latest) + " at " + candidateBundle().string() + "; it replaces " +
            installed_.filename().string() + " once it has started Kestro");
        return CheckOutcome::staged(latest);
    } catch (const StageRefused& refused) {
        log("update: " + refused.description() + "; not updating this run");
        // Staging failed for a reason on this machine, so fetching the same release again would
        // not help during this run.
        stopped_ = true;
        return CheckOutcome::failed(refused.description());
    } catch (const std::exception& failure) {
        // The whole text: what a program answered may hold a NUL.
        const auto* error = dynamic_cast<const Error*>(&failure);
        const std::string text = error ? error->description() : std::string(failure.what());
        log("update: failed: " + text);
        return CheckOutcome::failed(text);
    }
}

}  // namespace kestro
