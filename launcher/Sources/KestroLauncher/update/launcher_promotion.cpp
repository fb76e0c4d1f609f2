// The other side of a trial start: the launcher on trial tells the launcher
// that started it when Kestro is ready, and once that one is gone takes the
// installed launcher's place.
#include "update/launcher_trial.h"
#include "update/launcher_updater.h"

#include "Platform/bundle.h"
#include "Platform/code_check.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "foundation/file_tree.h"
#include "foundation/paths.h"
#include "update/installed_copy.h"
#include "update/trial_record.h"
#include "window/font_set.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <stdio.h>
#include <vector>

namespace kestro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLauncherIdentifier = "com.kestro.launcher";

// Why the folder the starting launcher named is no installed launcher this one may replace; none when it is.
std::optional<std::string> notInstalledLauncher(const fs::path& running, const fs::path& installed) {
    const auto sibling = InstalledCopy::of(running);
    if (!sibling || standardisedPath(*sibling) != standardisedPath(installed))
        return "it isn't the installed launcher beside " + running.string();
    if (InfoList::read(installed / "Contents" / "Info.json").text("CFBundleIdentifier") != kLauncherIdentifier)
        return "it holds no Kestro launcher";
    return std::nullopt;
}

// How a swap went: 0, or the error number that stopped it; `changed` when
// the bundle's files were no longer the ones tried, and it was not swapped
// in or was swapped back.
struct Swap {
    int error = 0;
    bool changed = false;
};

// Swaps the two bundles once every file of the one coming in is on stable
// storage, so that a power loss can't leave an installed launcher of empty
// files, and only while its files are the ones tried: checked before the
// swap, and again in the installed place after it, where a file renamed into
// the bundle in between shows.
Swap swapIn(const fs::path& running, const fs::path& target,
            const std::function<bool(const std::optional<std::string>&)>& tried) {
    try {
        syncTree(running);
    } catch (const PlatformError& failure) {
        return {.error = failure.domain() == "posix" ? failure.code() : EIO};
    }
    if (!tried(CodeCheck::identity(running))) return {.changed = true};
    if (LauncherUpdater::stepHook) LauncherUpdater::stepHook("promote swap");
    if (::renameat2(AT_FDCWD, running.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) return {.error = errno};
    if (tried(CodeCheck::identity(target))) return {};
    if (::renameat2(AT_FDCWD, running.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
        log("update: could not put the launcher it replaced back in " + target.string() + " (" + errnoText(errno) +
            ")");
    return {.changed = true};
}

}  // namespace

void LauncherUpdater::confirmTrial() {
    if (LauncherTrial::socket() < 0) return;
    log("update: Kestro is ready; " + std::to_string(context_.ownVersion) +
        " becomes the installed launcher once the launcher that started it exits");
    LauncherTrial::ready([this] { promoteTrial(); });
}

void LauncherUpdater::promoteTrial() {
    // The bundle this process was started from: the path taken at start-up,
    // since the swap moves the folder it runs from.
    const fs::path running = context_.runningBundle;
    const int64_t own = context_.ownVersion;
    const std::string ownText = std::to_string(own);
    const fs::path target = installed();
    int64_t refused = TrialRecord::read(paths_.root).refused;

    if (standardisedPath(running) == standardisedPath(target)) {
        // Nothing to swap.
    } else if (const auto why = notInstalledLauncher(running, target)) {
        log("update: " + ownText + " doesn't take the place of " + target.string() + ": " + *why);
        // Offered again, it would be refused again at every start.
        refused = own;
    } else if (bundleVersion(running) != own) {
        // This bundle changed under the running launcher: it is no longer what runs.
    } else if (const Swap swap = swapIn(running, target,
                                        [&](const std::optional<std::string>& identity) {
                                            std::lock_guard guard(lock);
                                            return markerVouchesLocked(identity, own);
                                        });
               swap.changed) {
        log("update: " + ownText + " doesn't take the place of " + target.string() +
            ": its files aren't the ones tried");
        refused = own;
    } else if (swap.error != 0) {
        log("update: could not swap " + ownText + " into " + target.string() + " (" + errnoText(swap.error) +
            "); it runs this time and isn't tried again");
        refused = own;
    } else {
        try {
            syncFolder(target.parent_path());
        } catch (const std::exception&) {
        }
        FontSet::bundleMoved(target);
        log("update: " + ownText + " is the installed launcher now");
        registerLinks(target);
        if (refused == own) refused = 0;
        const fs::path previous = paths_.root / "launcher-previous";
        const fs::path kept = previous / "Kestro.app";
        removeQuietly(previous);
        try {
            createFolders(previous);
            moveAcrossDevices(running, kept);
            log("update: the launcher it replaced is in " + kept.string());
        } catch (const std::exception&) {
            log("update: could not keep the launcher it replaced in " + previous.string() + "; removing it");
            removeQuietly(running);
        }
    }

    TrialRecord{.candidate = 0, .attempts = 0, .refused = refused}.write(paths_.root);
    bool deferred = false;
    {
        std::lock_guard guard(lock);
        deferred = deferredStart_;
        deferredStart_ = false;
    }
    if (deferred) start();
}

void LauncherUpdater::startedSuccessfully() {
    queue_.async([this] {
        const fs::path folder = installed().parent_path();
        const std::string prefix = "." + installed().stem().string() + "-update-";
        std::vector<fs::path> leftovers;
        std::error_code error;
        for (fs::directory_iterator entries(folder, error), end; !error && entries != end; entries.increment(error)) {
            const std::string name = entries->path().filename().string();
            if (name.starts_with(prefix) && name.ends_with(".app")) leftovers.push_back(entries->path());
        }
        for (const auto& leftover : leftovers) {
            try {
                removeTree(leftover);
                log("update: removed " + leftover.filename().string() + ", left by an update that stopped part way");
            } catch (const Error&) {
            }
        }
    });
}

}  // namespace kestro
