/*
 * Brings the published version into the app checkout and hands the launcher's own steps to
 * SharedHost as callbacks. fetchPublished fetches the commit, checks its release and leaves
 * commit, branch and verdict in publishedChecked; takePublished later admits just that commit, so
 * a fetch has to come first. sharedHost ties both to the host, along with progress, the way back
 * to a known good version and the note about what was returned from.
 */
#include "launch/launcher.h"

#include "LauncherUI/app_release.h"
#include "LauncherUI/source_keeper.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "foundation/upstream_channel.h"
#include "trust/shared_host.h"

namespace kestro {

namespace fs = std::filesystem;

namespace {

// Where a published version waits while it is checked.
constexpr std::string_view kCandidateRef = "refs/kestro/published-candidate";

}  // namespace

// An explicit sourceRef wins over the followed channel, and fetchPublished and knownGoodAllowed
// both ask here.
std::string Launcher::knownGoodBranch() const {
    return options.sourceRef ? *options.sourceRef : UpstreamChannel::followed();
}

// The callbacks hold the launcher by pointer, so the host must not outlive it. git is copied into
// those that need it, so they don't depend on the caller's reference.
std::unique_ptr<SharedHost> Launcher::sharedHost(const GitTool& git, const TreeSigner& signer) {
    const LauncherPaths current = paths();
    auto host = std::make_unique<SharedHost>(git, signer, current.app());
    host->setRoot(current.root);
    host->progress = [this](std::string_view text, double, double) { status(std::string(text)); };
    host->fetchPublished = [this, git] { return fetchPublished(git); };
    host->noteReturnedFrom = [this, git](std::string_view commit) { noteReturnedFrom(git, commit); };
    host->forgetDeps = [this] {
        state.update(paths(), [](LauncherState& facts) {
            facts.bunLockHash.reset();
            facts.preparedHead.reset();
        });
    };
    host->hasKnownGood = [this] { return hasKnownGood(); };
    host->goBack = [this](bool automatic) { return returnToKnownGood(automatic); };
    host->takePublished = [this, git](std::string_view commit) { takePublished(git, commit); };
    host->knownGoodAllowed = [this, git](std::string_view commit) {
        return AppRelease::knownGoodAllowed(git, commit, knownGoodBranch(), paths());
    };
    // The text arrives as a view and is copied into the closure, so the update doesn't depend on
    // the caller's buffer.
    host->restoring = [this](std::string_view text, double done, double target) {
        ui.update(LauncherWindow::Show::keep, [text = std::string(text), done, target](LauncherViewState& view) {
            view.phase = LauncherViewState::Phase::starting;
            view.status = text;
            view.progress = done;
            view.progressTo = target;
        });
    };
    return host;
}

// Returns the full commit id. An exception on the way leaves publishedChecked and SK_PUBLISHED_REF
// as they were, though the candidate ref may already have moved.
std::string Launcher::fetchPublished(const GitTool& git) {
    const LauncherPaths current = paths();
    const fs::path app = current.app();
    const std::string candidate(kCandidateRef);
    std::string remote;
    EnvMap credentials;
    std::string branch;
    // The remote is never taken for an option: --end-of-options comes before it.
    if (options.source) {
        remote = *options.source;
        // The leading + lets the candidate ref move to a commit that doesn't descend from the last
        // one. A sourceRef of "dev" fetches "+dev:refs/kestro/published-candidate"; with none, the
        // remote's HEAD is taken.
        git.run({"fetch", "--quiet", "--no-tags", "--end-of-options", remote,
                 "+" + options.sourceRef.value_or("HEAD") + ":" + candidate},
                app);
        branch = knownGoodBranch();
    } else {
        const Install::BootstrapResult access = Install::bootstrapAccess(backend(), false);
        remote = access.remote;
        // Refuses a remote that is neither https nor http on this machine.
        credentials = Install::tokenEntries(remote, access.token);
        // The lambda hands back the name it was asked for, so branch becomes the one withFallback
        // settles on, and the check is made for that branch.
        branch = UpstreamChannel::withFallback([&](const std::string& wanted) {
            git.run({"fetch", "--quiet", "--no-tags", "--end-of-options", remote,
                     "+refs/heads/" + wanted + ":" + candidate},
                    app, credentials);
            return wanted;
        });
    }

    // The remote is asked for the notes ref first, because git fails a fetch that names a ref the
    // remote doesn't have, and a remote without notes is still to reach the check below.
    if (kar_pins_present(AppRelease::pins())) {
        const std::string notes(AppRelease::notesRef);
        const std::string gitDir = (app / ".git").string();
        const std::string listed =
            git.runNet({"--git-dir", gitDir, "ls-remote", "--end-of-options", remote, notes}, app, credentials, remote);
        if (listed.find(notes) != std::string::npos)
            git.runNet({"--git-dir", gitDir, "fetch", "-q", "--no-tags", "--end-of-options", remote,
                        "+" + notes + ":" + notes},
                       app, credentials, remote);
    }

    // ^{commit} peels an annotated tag to its commit. From here on the id is used, not the ref, so
    // that what is checked, remembered and returned is one commit.
    const std::string tip = git.run({"rev-parse", "--verify", candidate + "^{commit}"}, app);
    const std::string tip12 = shortCommit(tip);
    AppRelease::Verdict verdict;
    // An invalid verdict and an error from checkCommit or admit leave the same way: logged with
    // the short id, then thrown on to the caller.
    try {
        verdict = AppRelease::checkCommit(git, app / ".git", tip, branch, current, app);
        if (verdict.kind == AppRelease::Verdict::Kind::invalid)
            throw LauncherError("The app release " + tip12 + " is refused: " + verdict.reason);
        // Asked only: the anti-rollback record takes the release when the checkout moves onto it.
        AppRelease::admit(current, &git, branch, verdict, false, tip, KAR_SOURCE_KIND);
    } catch (const std::exception& error) {
        log("release: not taking the published " + tip12 + ": " + error.what());
        throw;
    }
    // Reached only once the release has passed, so the check is remembered before the published
    // ref names the commit.
    publishedChecked = PublishedCheck{tip, branch, verdict};
    git.run({"update-ref", std::string(SK_PUBLISHED_REF), tip}, app);
    return tip;
}

void Launcher::takePublished(const GitTool& git, std::string_view tip) {
    const std::string tip12 = shortCommit(tip);
    // The whole id is compared. A commit other than the last one checked is refused, as its
    // verdict and branch would belong to something else.
    if (!publishedChecked || publishedChecked->tip != tip)
        throw LauncherError("The published " + tip12 + " was not checked.");
    const AppRelease::Verdict& verdict = publishedChecked->verdict;
    if (verdict.kind == AppRelease::Verdict::Kind::invalid)
        throw LauncherError("The app release " + tip12 + " is refused: " + verdict.reason);
    AppRelease::admit(paths(), &git, publishedChecked->branch, verdict, true, tip, KAR_SOURCE_KIND);
}

// A note that can't be written is logged and nothing is thrown for it, so it doesn't stop the
// return it belongs to.
void Launcher::noteReturnedFrom(const GitTool& git, std::string_view head) {
    std::string gitDir;
    try {
        gitDir = git.run({"rev-parse", "--absolute-git-dir"}, paths().app());
    } catch (const std::exception&) {
        gitDir.clear();
    }
    // A relative answer would be resolved against the process's working directory, so it is
    // treated like a failed call, which leaves the string empty.
    if (!gitDir.starts_with('/')) {
        log("recovery: could not find the git dir for kestro-returned-from.json");
        return;
    }
    const fs::path file = fs::path(gitDir) / "kestro-returned-from.json";
    try {
        writeFileAtomic(file, SetupStartup::note(setupStartup, head));
    } catch (const std::exception& error) {
        log("recovery: could not write " + file.string() + ": " + error.what());
    }
}

void Launcher::takePublishedEngineVersion(const GitTool& git, const TreeSigner& signer) {
    // An engine named in the options stays as given, and without a .git there is no checkout to
    // take a version from.
    if (options.engine || options.engineBin || !pathExists(paths().app() / ".git")) return;
    const auto host = sharedHost(git, signer);
    sk_take_published_engine_version(host->raw());
}

}  // namespace kestro
