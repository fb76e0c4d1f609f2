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

std::string lastCharacters(std::string_view text, size_t count) {
    return std::string(text.size() > count ? text.substr(text.size() - count) : text);
}

std::string randomSuffix() {
    std::random_device source;
    std::string suffix;
    for (int i = 0; i < 8; ++i) suffix += "0123456789abcdef"[source() % 16];
    return suffix;
}

// A build number with an optional sign; none for anything else.
std::optional<int64_t> decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::filesystem::path LauncherUpdater::candidateBundle() const {
    return installed_.parent_path() / ("." + installed_.stem().string() + "-candidate.app");
}

std::optional<std::string> LauncherUpdater::codeIdentity(const std::filesystem::path& bundle) {
    return CodeCheck::identity(bundle);
}

void LauncherUpdater::verify(const std::filesystem::path& bundle, int64_t version) {
    if (const auto failure = CodeCheck::verify(bundle, requirement_, stagingHybrid_))
        throw LauncherError("signature check failed: " + lastCharacters(trimWhitespace(*failure), 400));
    const ShellResult answer =
        Shell::run((bundle / CodeCheck::executable).string(), {"--version"}, std::nullopt, toolEnv(), std::nullopt, 30);
    const std::string said(trimWhitespace(answer.stdout));
    if (answer.code != 0 || said != std::to_string(version))
        throw LauncherError("the new launcher's --version said \"" + std::string(firstGraphemes(said, 40)) +
                            "\" (exit " + std::to_string(answer.code) + "), expected " + std::to_string(version));
}

void LauncherUpdater::stage(const std::filesystem::path& bundle, int64_t version) {
    std::lock_guard guard(lock);
    if (trialSocket >= 0 || trialClaimed) throw LauncherError("a launcher is on trial");
    staged.reset();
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
    if (stagingHybrid_) {
        std::optional<std::string> failure;
        if (const auto identity = codeIdentity(candidate)) {
            try {
                writeFileAtomic(candidateMarker(), std::to_string(version) + " " + *identity + "\n",
                                {.mode = 0644, .sync = true});
            } catch (const PlatformError& error) {
                failure = error.domain() == "posix" ? errnoText(error.code()) : error.description();
            }
        } else {
            failure = "its code identity can't be read";
        }
        if (failure) {
            removeQuietly(candidate);
            throw StageRefused("could not record how the update was verified: " + *failure);
        }
    }
    try {
        syncFolder(candidate.parent_path());
    } catch (const std::exception&) {
    }
    staged = version;
}

bool LauncherUpdater::candidateVouchedLocked() {
    if (!releaseRatcheted()) return true;
    const std::filesystem::path candidate = candidateBundle();
    if (!pathExists(candidate)) return true;
    std::string marker;
    try {
        marker = readFileIfExists(candidateMarker()).value_or("");
    } catch (const std::exception&) {
    }
    std::vector<std::string_view> pieces;
    std::string_view rest = trimWhitespace(marker);
    while (!rest.empty()) {
        const size_t blank = rest.find(' ');
        if (blank != 0) pieces.push_back(rest.substr(0, blank));
        if (blank == std::string_view::npos) break;
        rest.remove_prefix(blank + 1);
    }
    if (pieces.size() != 2) return false;
    const auto number = decimal(pieces[0]);
    if (!number || *number != bundleVersion(candidate)) return false;
    const auto identity = codeIdentity(candidate);
    return identity && *identity == pieces[1];
}

bool LauncherUpdater::candidateTrustedLocked() {
    if (candidateVouchedLocked()) return true;
    removeQuietly(candidateBundle());
    removeQuietly(candidateMarker());
    staged.reset();
    log("update: removed the launcher waiting beside " + installed_.filename().string() +
        ": it wasn't staged from a release with a valid post-quantum signature");
    return false;
}

std::optional<LauncherUpdater::Pending> LauncherUpdater::pending() {
    const int64_t own = context_.ownVersion;
    if (own <= 0 || selfTest_ || LauncherTrial::socket() >= 0) return std::nullopt;
    std::lock_guard guard(lock);
    const int64_t installedVersion = bundleVersion(installed_);
    int64_t candidateVersion = 0;
    if (trialSocket < 0 && !trialClaimed && candidateTrustedLocked()) candidateVersion = bundleVersion(candidateBundle());
    const int64_t newest = std::max(own, installedVersion);
    if (candidateVersion > 0) {
        if (newest >= candidateVersion || candidateVersion == TrialRecord::read(paths_.root).refused) {
            removeQuietly(candidateBundle());
            log("update: removed launcher " + std::to_string(candidateVersion) + " waiting beside " +
                installed_.filename().string() + ": refused here or no newer");
            if (staged == candidateVersion) staged.reset();
        } else {
            return Pending{candidateVersion, true};
        }
    }
    if (own < installedVersion) return Pending{installedVersion, false};
    return std::nullopt;
}

}  // namespace kestro
