/*
 * Checks an unpacked launcher, puts it beside the installed one as a hidden candidate, and later
 * decides whether that candidate may be offered. verify() comes first and returns the code
 * identity that stage() then compares with what arrived at the candidate's place. When the release
 * signature was valid, stage() also leaves a marker holding the build number and that identity.
 * pending() trusts a candidate only while the marker still matches it, and removes it otherwise.
 * stage() and pending() take the lock themselves, while the methods ending in Locked rely on the
 * caller holding it.
 */
#include "update/launcher_updater.h"

#include "Platform/code_check.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "foundation/file_tree.h"
#include "foundation/graphemes.h"
#include "foundation/shell.h"
#include "update/launcher_trial.h"
#include "update/trial_record.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace kestro {

namespace {

// Keeps the end of the text, with `count` in bytes.
std::string lastCharacters(std::string_view text, size_t count) {
    return std::string(text.size() > count ? text.substr(text.size() - count) : text);
}

std::string randomSuffix() {
    std::random_device source;
    std::string suffix;
    for (int i = 0; i < 8; ++i) suffix += "0123456789abcdef"[source() % 16];
    return suffix;
}

// A build number with one optional sign; none for anything else.
std::optional<int64_t> decimal(std::string_view text) {
    // from_chars takes a "-" but no "+".
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        // Without this, "+-5" would pass as -5 once the plus is gone.
        if (text.starts_with('-')) return std::nullopt;
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12x" stops before the end, while empty text and numbers beyond 64 bits set the error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// For an installed Kestro.app this is .Kestro-candidate.app in the same folder.
std::filesystem::path LauncherUpdater::candidateBundle() const {
    return installed_.parent_path() / ("." + installed_.stem().string() + "-candidate.app");
}

std::optional<std::string> LauncherUpdater::codeIdentity(const std::filesystem::path& bundle) {
    return CodeCheck::identity(bundle);
}

// Two proofs, each throwing LauncherError when it fails: the signature check, then the program's
// own answer to --version. The signature comes first, so nothing is run before it has passed.
std::string LauncherUpdater::verify(const std::filesystem::path& bundle, int64_t version) {
    CodeCheck::Examined examined;
    if (const auto failure = CodeCheck::verify(bundle, requirement_, stagingHybrid_, &examined))
        throw LauncherError("signature check failed: " + lastCharacters(trimWhitespace(*failure), 400));
    if (stepHook) stepHook("verify --version");
    ShellResult answer;
    try {
        // What runs is what was checked, whatever is at the path by now.
        answer = Shell::run((bundle / CodeCheck::executable).string(), {"--version"}, std::nullopt, toolEnv(),
                            std::nullopt, 30,
                            {.executableFd = examined.executable.get(), .outputLimit = versionAnswerLimit});
    } catch (const Shell::OutputTooLong&) {
        throw LauncherError("the new launcher's --version answered more than " + std::to_string(versionAnswerLimit) +
                            " bytes");
    }
    const std::string said(trimWhitespace(answer.stdout));
    // Compared as text after trimming: "42" and a line feed pass for build 42, "042" doesn't.
    if (answer.code != 0 || said != std::to_string(version))
        throw LauncherError("the new launcher's --version said \"" + std::string(firstGraphemes(said, 40)) +
                            "\" (exit " + std::to_string(answer.code) + "), expected " + std::to_string(version));
    return std::move(examined.identity);
}

void LauncherUpdater::stage(const std::filesystem::path& bundle, int64_t version, const std::string& identity) {
    std::lock_guard guard(lock);
    // Checked before anything is touched, since a trial may have begun after runCheck() looked.
    if (trialSocket >= 0 || trialClaimed) throw LauncherError("a launcher is on trial");
    staged.reset();
    // The old marker goes before the candidate is replaced, so it can't outlive the bundle it
    // described. A failed unlink matters only if the file is still there.
    if (::unlink(candidateMarker().c_str()) != 0 && pathExists(candidateMarker()))
        throw StageRefused("could not clear the record of how the last update was verified");
    const std::filesystem::path candidate = candidateBundle();
    removeQuietly(candidate);
    try {
        // Across file systems the copy is made under a leftover's name, which a good start removes.
        moveAcrossDevices(bundle, candidate,
                          candidate.parent_path() / ("." + installed_.stem().string() + "-update-" + randomSuffix() + ".app"));
    } catch (const PlatformError& failure) {
        const std::string why = failure.domain() == "posix" ? errnoText(failure.code()) : failure.description();
        throw StageRefused("could not put the update beside " + installed_.string() + ": " + why);
    }
    // Only the files verified, and only once they are on disk, are vouched for.
    std::optional<std::string> failure;
    // Read again at the final place, which catches a change made after verify() as well as a copy
    // that came out different.
    const auto moved = CodeCheck::identity(candidate);
    if (!moved) {
        failure = "its code identity can't be read";
    } else if (*moved != identity) {
        failure = "its files changed after they were verified";
    } else {
        try {
            // Synced before the marker is written; otherwise a power cut could leave a marker for
            // files that never reached the disk.
            syncTree(candidate);
        } catch (const PlatformError& error) {
            failure = error.domain() == "posix" ? errnoText(error.code()) : error.description();
        }
    }
    try {
        // Best effort: a folder that can't be synced doesn't stop the staging.
        if (!failure) syncFolder(candidate.parent_path());
    } catch (const std::exception&) {
    }
    // Only a release whose signature checkReleaseSignature() accepted gets a marker, such as "42
    // <identity>". A candidate without one is removed by candidateTrustedLocked().
    if (!failure && stagingHybrid_) {
        try {
            writeFileAtomic(candidateMarker(), std::to_string(version) + " " + identity + "\n",
                            {.mode = 0644, .sync = true});
        } catch (const PlatformError& error) {
            failure = error.domain() == "posix" ? errnoText(error.code()) : error.description();
        }
    }
    // Whichever step failed, the candidate goes, so none is left without its proof.
    if (failure) {
        removeQuietly(candidate);
        throw StageRefused("could not record how the update was verified: " + *failure);
    }
    // Set last, so it names only a fully staged build; runCheck() uses it to avoid fetching that
    // build again.
    staged = version;
}

// No candidate counts as vouched for, so candidateTrustedLocked() has nothing to remove or log.
bool LauncherUpdater::candidateVouchedLocked() {
    const std::filesystem::path candidate = candidateBundle();
    if (!pathExists(candidate)) return true;
    return markerVouchesLocked(codeIdentity(candidate), bundleVersion(candidate));
}

// None unless the examination succeeded and holds its executable open.
std::optional<CodeCheck::Examined> LauncherUpdater::examineCandidate() const {
    auto pass = CodeCheck::examine(candidateBundle());
    auto* examined = std::get_if<CodeCheck::Examined>(&pass);
    if (!examined || !examined->executable.valid()) return std::nullopt;
    return std::move(*examined);
}

// Checks the marker against the identity found by an earlier examination, and also wants the
// bundle now at the path to carry the same version.
bool LauncherUpdater::passVouchedLocked(const std::optional<CodeCheck::Examined>& pass, int64_t version) {
    return pass && markerVouchesLocked(pass->identity, version) && bundleVersion(candidateBundle()) == version;
}

// A marker that is missing, unreadable or not exactly two pieces vouches for nothing.
bool LauncherUpdater::markerVouchesLocked(const std::optional<std::string>& identity, int64_t version) {
    std::string marker;
    try {
        // A build number and a digest.
        constexpr uint64_t kMarkerBytes = 4096;
        marker = readFileIfExists(candidateMarker(), kMarkerBytes).value_or("");
    } catch (const std::exception&) {
    }
    std::vector<std::string_view> pieces;
    std::string_view rest = trimWhitespace(marker);
    while (!rest.empty()) {
        const size_t blank = rest.find(' ');
        // A blank at the start of the rest makes no piece, so two blanks between number and
        // identity do no harm.
        if (blank != 0) pieces.push_back(rest.substr(0, blank));
        if (blank == std::string_view::npos) break;
        rest.remove_prefix(blank + 1);
    }
    if (pieces.size() != 2) return false;
    const auto number = decimal(pieces[0]);
    if (!number || *number != version) return false;
    return identity && *identity == pieces[1];
}

// False means the candidate and its marker have been told to go and `staged` is forgotten, so
// callers must carry on as if none were waiting.
bool LauncherUpdater::candidateTrustedLocked() {
    if (candidateVouchedLocked()) return true;
    removeQuietly(candidateBundle());
    removeQuietly(candidateMarker());
    staged.reset();
    log("update: removed the launcher waiting beside " + installed_.filename().string() +
        ": it wasn't staged from a release with a valid post-quantum signature");
    return false;
}

// The flag in the result is true for a waiting candidate and false for an installed bundle newer
// than the running one.
std::optional<LauncherUpdater::Pending> LauncherUpdater::pending() {
    const int64_t own = context_.ownVersion;
    if (own <= 0 || selfTest_ || LauncherTrial::socket() >= 0) return std::nullopt;
    std::lock_guard guard(lock);
    const int64_t installedVersion = bundleVersion(installed_);
    int64_t candidateVersion = 0;
    // Stays 0 during a trial, so the candidate being tried is neither offered nor removed.
    if (trialSocket < 0 && !trialClaimed && candidateTrustedLocked()) candidateVersion = bundleVersion(candidateBundle());
    // With own 40, installed 42 and candidate 41, the candidate is removed as no newer, and the
    // installed 42 is returned below.
    const int64_t newest = std::max(own, installedVersion);
    if (candidateVersion > 0) {
        if (newest >= candidateVersion || candidateVersion == TrialRecord::read(paths_.root).refused) {
            removeQuietly(candidateBundle());
            log("update: removed launcher " + std::to_string(candidateVersion) + " waiting beside " +
                installed_.filename().string() + ": refused here or no newer");
            // Otherwise runCheck() would still count the removed build as one it has.
            if (staged == candidateVersion) staged.reset();
        } else {
            return Pending{candidateVersion, true};
        }
    }
    if (own < installedVersion) return Pending{installedVersion, false};
    return std::nullopt;
}

}  // namespace kestro
