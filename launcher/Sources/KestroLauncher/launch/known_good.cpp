/*
 * Records a commit that ran stable by pointing the ref SK_KNOWN_GOOD_REF at it in the app
 * checkout, and answers whether that ref is there and whether its engine is already on disk. While
 * the app bundle is still being hydrated the commit is parked in hydration_ instead, since the
 * checkout that holds the ref may not be ready. A git query that throws here is read as "no", and
 * a failed mark is only logged, so neither stops a running Kestro.
 */
#include "launch/launcher.h"

#include "LauncherUI/app_release.h"
#include "LauncherUI/source_keeper.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "foundation/shell.h"
#include "install/engine_runtime.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

#include <system_error>

namespace kestro {

namespace fs = std::filesystem;

namespace {

std::string stableSeconds(const Options& options) { return std::to_string(Shell::wholeSeconds(options.stableSeconds)); }

}  // namespace

void Launcher::markKnownGood(std::string_view commit) {
    const fs::path app = paths().app();
    if (!pathExists(app / ".git")) {
        log("supervisor: " + shortCommit(commit) + " ran stable, but its checkout isn't there; not marking it known-good");
        return;
    }
    try {
        const GitTool git = tools(true).git;
        git.run({"update-ref", std::string(SK_KNOWN_GOOD_REF), std::string(commit)}, app);
        log("supervisor: " + stableSeconds(options) + "s stable; " + std::string(SK_KNOWN_GOOD_REF) + " = " +
            shortCommit(commit) + " (the app bundle's)");
    } catch (const std::exception& error) {
        log("supervisor: could not mark known-good: " + std::string(error.what()));
    }
}

void Launcher::markBundleKnownGood(std::string_view commit) {
    // Under the lock the hydration's last step takes too, so a parked commit
    // is marked exactly once and a later one at once.
    std::lock_guard guard(hydrationLock_);
    // Parking needs both hydrating set and finished unset; otherwise the ref is written now, with
    // the lock still held. A later call overwrites the parked commit, so one mark at most is owed.
    if (!hydration_.hydrating || hydration_.finished) {
        markKnownGood(commit);
        return;
    }
    hydration_.knownGoodOwed = std::string(commit);
    log("supervisor: " + stableSeconds(options) + "s stable on the app bundle " + shortCommit(commit) +
        "; marking it known-good once setup finishes");
}

bool Launcher::hasKnownGood() const {
    const auto tool = git();
    if (!tool) return false;
    try {
        // raw hands back the exit code, and with --verify a ref that is absent or isn't a commit
        // exits non-zero, which is the answer here.
        return tool->raw(refCommitQuery(SK_KNOWN_GOOD_REF), paths().app())
                   .code == 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool Launcher::knownGoodStartsOffline() {
    const auto tool = git();
    const auto treeSigner = signer();
    if (!tool || !treeSigner || !hasKnownGood()) return false;
    const LauncherPaths current = paths();
    try {
        const std::string knownTree = tool->run({"rev-parse", std::string(SK_KNOWN_GOOD_REF) + "^{tree}"}, current.app());
        const std::string headTree = tool->run({"rev-parse", "HEAD^{tree}"}, current.app());
        // Trees are compared, not commits: a known-good commit with the same files as HEAD would
        // start the same code again, so it is no fallback.
        if (knownTree == headTree) return false;
    } catch (const std::exception&) {
        return false;
    }
    const auto host = sharedHost(*tool, *treeSigner);
    const std::optional<std::string> version = sk_pinned_engine(host->raw(), SK_KNOWN_GOOD_REF);
    // A version that is no plain name is never installed.
    if (!version || kar_engine_version_ok(*version) != 1) return false;
    const fs::path folder = Install::engineFolder(current, *version);
    if (isExecutableFile(folder / "kestro-engine")) return true;
    std::error_code error;
    // An engine may also sit one level down inside an app bundle, as in
    // folder/X.app/Contents/MacOS/kestro-engine. With the error_code forms a missing or unreadable
    // folder ends the loop instead of throwing.
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        if (isExecutableFile(entry->path() / "Contents" / "MacOS" / "kestro-engine")) return true;
    return false;
}

}  // namespace kestro
