/*
 * Turns an application installed as plain bundle files into a signed git checkout of the bundle's
 * recorded commit. The repository is built in .git-hydrate beside the files, from the bundle's
 * history pack if that holds the commit, else from the remote. Files, tree and release note are
 * checked before the folder becomes .git and its HEAD is signed. Packages install on a second
 * thread meanwhile, which is joined before the final preparation. An error that waiting can cure
 * keeps the fetched data for the next call.
 */
#include "launch/launcher.h"

#include "LauncherUI/app_release.h"
#include "LauncherUI/source_keeper.h"
#include "base/clock_text.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/sha256.h"
#include "base/text.h"
#include "counts/setup_report.h"
#include "foundation/download.h"
#include "foundation/graphemes.h"
#include "foundation/net_errors.h"
#include "foundation/upstream_channel.h"
#include "foundation/url.h"
#include "install/app_bundle.h"
#include "install/prepare.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

#include <chrono>

namespace kestro {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRemote = "kestro-upstream";
constexpr std::string_view kHistoryPack = "pack-kestro-history";
// Begins the name of a downloaded pack in the runtimes folder; the cleanup after signing finds the
// packs by it.
constexpr std::string_view kHistoryCache = "kestro-history-";
constexpr size_t kStatusShown = 300;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The three ways hydration runs git on the folder it builds beside the
// application's files.
class HydrationGit {
public:
    HydrationGit(const GitTool& git, fs::path app, std::string remote, EnvMap credentials)
        : git_(git),
          app_(std::move(app)),
          gitDir_((app_ / ".git-hydrate").string()),
          remote_(std::move(remote)),
          credentials_(std::move(credentials)) {}

    // With the application's files as its work tree; a failure throws.
    std::string run(std::vector<std::string> arguments) const {
        // The folder is not called .git, so git would not find it by itself and has to be told
        // both places on each call.
        arguments.insert(arguments.begin(), {"--git-dir", gitDir_, "--work-tree", app_.string()});
        return git_.run(arguments, app_);
    }

    // Only the exit status counts; a git that can't start counts as a failure.
    bool probe(std::vector<std::string> arguments) const {
        try {
            return probeOrThrow(std::move(arguments));
        } catch (const std::exception&) {
            return false;
        }
    }
    // The same, but a git that can't start throws.
    bool probeOrThrow(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"--git-dir", gitDir_});
        return git_.raw(arguments, app_).code == 0;
    }

    // Talks to the remote with the token in git's environment; a failure
    // waiting may cure is a network RetryableError.
    std::string net(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), {"--git-dir", gitDir_});
        return git_.runNet(arguments, app_, credentials_, remote_);
    }

    // The ^{commit} suffix makes git insist on a commit: the id of a blob or a tree fails just as
    // a missing one does.
    bool hasCommit(const std::string& commit) const { return probe({"cat-file", "-e", commit + "^{commit}"}); }

private:
    // Borrowed: the tools that own it must outlive this object.
    const GitTool& git_;
    // Must stay declared before gitDir_, whose initial value is built from it.
    fs::path app_;
    std::string gitDir_;
    std::string remote_;
    EnvMap credentials_;
};

// Thrown by the signing step, whose failure also takes the moved .git away.
struct SigningFailed : LauncherError {
    using LauncherError::LauncherError;
};

}  // namespace

void Launcher::hydrate(bool vark) {
    const LauncherPaths current = paths();
    const fs::path app = current.app();
    // Needs all three: no bundle on record, a signature made in this run, and a .git in place.
    // Otherwise a missing bundle record is an error below.
    if (!state.current().bundleCommit && hydrationSigned && pathExists(app / ".git")) {
        // An earlier try signed the checkout; only its packages are left.
        std::jthread none;
        hydratePackages(vark, none);
        return;
    }
    const std::optional<std::string> recorded = state.current().bundleCommit;
    if (!recorded) throw LauncherError("No app bundle to hydrate.");
    const std::string commit = *recorded;
    const std::string commit12 = shortCommit(commit);
    hydrationStep("git");

    // The packages install from the bundle's files while git works.
    std::jthread packagesBeside;
    // Declared outside the try so that the handler can join it. A failure here is only logged,
    // because hydratePackages goes over the packages again. Without Bun no thread starts, and the
    // later join is skipped.
    if (bun) {
        packagesBeside = std::jthread([this, current, bunBin = bun->bin, env = baseEnvironment(), vark] {
            try {
                Prepare::packages(current, bunBin, env, vark, state, hydrationFile(current), std::nullopt, {});
            } catch (const std::exception& error) {
                log("hydrate: packages beside git failed (" + std::string(error.what()) + "); trying again after it");
            }
        });
    }

    try {
        // Kept for the whole block, since both git and the signer are used through it up to the
        // signing.
        const Tools made = tools(bundleStage);
        const GitTool& git = made.git;

        std::string remote;
        EnvMap credentials;
        // A source given outright has no token, so the credentials stay empty.
        if (options.source) {
            remote = *options.source;
        } else {
            // With setup false, an answer that can't be used is a plain LauncherError, which ends
            // the hydration instead of being waited out.
            const Install::BootstrapResult access = Install::bootstrapAccess(backend(), false);
            remote = access.remote;
            // Refuses a remote that is neither https nor http on this machine.
            credentials = Install::tokenEntries(remote, access.token);
        }
        const HydrationGit repo(git, app, remote, std::move(credentials));

        const fs::path gitDir = app / ".git-hydrate";
        // An earlier try's folder is kept if git can open it, and removed if not, so that init
        // starts afresh.
        if (pathExists(gitDir)) {
            if (repo.probe({"rev-parse", "--git-dir"}))
                log("hydrate: using what an earlier try fetched");
            else
                removeQuietly(gitDir);
        }
        // Running init on an existing repository keeps its objects and refs, so it is done either
        // way.
        repo.run({"init", "-q"});
        // Fixes the branch name whatever default git is configured with.
        repo.run({"symbolic-ref", "HEAD", "refs/heads/main"});
        // The remote's URL is never taken for an option.
        if (repo.probe({"config", "--get", "remote.kestro-upstream.url"}))
            repo.run({"remote", "set-url", "--end-of-options", std::string(kRemote), remote});
        else
            repo.run({"remote", "add", "--end-of-options", std::string(kRemote), remote});
        // A sourceRef of "dev" gives refs/remotes/kestro-upstream/dev; without one the name ends
        // in main.
        const std::string tracking = "refs/remotes/kestro-upstream/" + options.sourceRef.value_or("main");

        // The history pack is tried only when the commit is not there yet. With the commit at hand
        // no branch is fetched, and the tracking ref points at the bundle's commit rather than the
        // remote's newest.
        if (repo.hasCommit(commit) || hydrateHistory(git, gitDir, commit)) {
            repo.run({"update-ref", tracking, commit});
        } else {
            const auto started = Clock::now();
            std::string branch;
            if (options.sourceRef) {
                branch = *options.sourceRef;
                repo.net({"fetch", "-q", "--no-tags", "--end-of-options", std::string(kRemote),
                          "+refs/heads/" + branch + ":" + tracking});
            } else {
                // Whichever branch is fetched, the followed one or its fallback, it is stored as
                // kestro-upstream/main, so the tracking ref keeps one name.
                branch = UpstreamChannel::withFallback([&](const std::string& wanted) {
                    repo.net({"fetch", "-q", "--no-tags", "--end-of-options", std::string(kRemote),
                              "+refs/heads/" + wanted + ":refs/remotes/kestro-upstream/main"});
                    return wanted;
                });
            }
            log("hydrate: fetched " + branch + " in " + secondsText(secondsSince(started)) + "s");
        }
        // The fetched branch may no longer contain the commit, so it is then asked for by id. The
        // throwing probe keeps a git that can't start from passing for a missing commit.
        if (!repo.probeOrThrow({"cat-file", "-e", commit + "^{commit}"}))
            repo.net({"fetch", "-q", "--no-tags", "--end-of-options", std::string(kRemote), commit});

        repo.run({"update-ref", "refs/heads/main", commit});
        repo.run({"config", "branch.main.remote", std::string(kRemote)});
        repo.run({"config", "branch.main.merge", "refs/heads/main"});
        // Fills the index from the commit without touching the files. It has to come after main is
        // set and before status, which then compares the bundle's files with the commit.
        repo.run({"reset", "-q"});
        // An edited or deleted tracked file shows up here and stops the hydration. Untracked ones
        // are left out, because .git-hydrate itself lies in the work tree.
        const std::string status = repo.run({"status", "--porcelain=v1", "--untracked-files=no"});
        if (!status.empty())
            throw LauncherError("The app bundle differs from " + commit12 + ": " +
                                std::string(firstGraphemes(status, kStatusShown)));

        const LauncherState facts = state.current();
        if (facts.bundleTree) {
            const std::string tree = repo.run({"rev-parse", "--verify", commit + "^{tree}"});
            if (tree != *facts.bundleTree)
                throw LauncherError("The app bundle's " + commit12 + " has the tree " + shortCommit(tree) +
                                    ", not the signed " + shortCommit(*facts.bundleTree) + ".");
        }

        AppRelease::noteRemote(remote);
        if (kar_pins_present(AppRelease::pins())) {
            const std::string notes(AppRelease::notesRef);
            try {
                // Fetching a ref the remote lacks is an error, so its presence is asked first. The
                // "+" lets the fetch replace notes from an earlier try even when they are no
                // ancestor of the new ones.
                const std::string listed = repo.net({"ls-remote", "--end-of-options", std::string(kRemote), notes});
                if (listed.find(notes) != std::string::npos)
                    repo.net({"fetch", "-q", "--no-tags", "--end-of-options", std::string(kRemote),
                              "+" + notes + ":" + notes});
            } catch (const std::exception& error) {
                // Without a recorded tree there is no signed manifest to fall back on, so the
                // failure must end this try.
                if (!facts.bundleTree) throw;
                log("hydrate: could not fetch the release notes (" + std::string(error.what()) +
                    "); the signed manifest covers " + commit12);
            }
        }
        // The bundle's own branch goes first: one recorded as "vark" is checked as vark even if
        // sourceRef says main.
        const std::string branch = facts.bundleBranch  ? *facts.bundleBranch
                                   : options.sourceRef ? *options.sourceRef
                                                       : UpstreamChannel::followed();
        const AppRelease::Verdict verdict = AppRelease::checkCommit(git, gitDir, commit, branch, current, app);
        if (verdict.kind == AppRelease::Verdict::Kind::invalid)
            throw LauncherError("The release note on " + commit12 + " is refused: " + verdict.reason);
        // With no note, a signed manifest already stood for this release.
        if (verdict.kind == AppRelease::Verdict::Kind::valid || !facts.bundleTree)
            AppRelease::admit(current, &git, branch, verdict, true, commit, KAR_SOURCE_KIND);

        // From here git sees the folder as a checkout, which is why the file, tree and note checks
        // all stand above.
        moveNoReplace(gitDir, app / ".git");
        try {
            // Init with a named work tree records it in core.worktree when the folder isn't .git.
            // After the move git finds the work tree by itself.
            git.raw({"config", "--unset", "core.worktree"}, app);
        } catch (const std::exception&) {
            // a work tree left named is the checkout itself
        }

        hydrationStep("sign");
        SharedHost host(git, *made.signer, app);
        // The commit is passed as the one HEAD must be. The separate error type tells the handler
        // that .git is already in place and must go too.
        if (!sk_sign_head(host.raw(), commit)) throw SigningFailed(host.error());

        // Only a signed checkout drops the bundle's facts; before this a failed try still needs
        // them. Once the flag is set, a retry goes straight to the packages.
        state.update(current, forgetBundle);
        hydrationSigned = true;
        std::error_code ignored;
        // The error code keeps a missing or unreadable folder from throwing; the loop just ends.
        for (fs::directory_iterator entry(current.root / "runtimes", ignored), end; !ignored && entry != end;
             entry.increment(ignored))
            if (entry->path().filename().string().starts_with(kHistoryCache)) removeQuietly(entry->path());

        // A failure here still reaches the handler, but the signed .git stays because the error is
        // not a SigningFailed.
        hydratePackages(vark, packagesBeside);
    } catch (const std::exception& error) {
        // Waits for the side thread so that a next try never installs packages beside a leftover
        // of this one.
        if (packagesBeside.joinable()) packagesBeside.join();
        // What waiting can cure keeps what was fetched for the next try.
        if (!Net::retryKind(error)) removeQuietly(app / ".git-hydrate");
        // The files are a bundle without git again, as the recorded facts say.
        if (dynamic_cast<const SigningFailed*>(&error)) removeQuietly(app / ".git");
        // Rethrown with its type intact, since backgroundHydration decides by it whether to try
        // again.
        throw;
    }
}

// Puts the bundle's history pack into the new repository. False means the caller has to fetch,
// either because no pack with a digest is on record or because the pack failed; that failure is
// logged, not thrown.
bool Launcher::hydrateHistory(const GitTool& git, const fs::path& gitDir, const std::string& commit) {
    const LauncherState facts = state.current();
    if (!facts.bundleHistory || !facts.bundleHistorySha256) return false;
    const std::string& reference = *facts.bundleHistory;
    // Digests compare in lower case, whichever case the manifest used.
    const std::string digest = asciiLower(*facts.bundleHistorySha256);
    const LauncherPaths current = paths();
    const fs::path packs = gitDir / "objects" / "pack";
    const std::string base = (packs / kHistoryPack).string();
    const fs::path target = base + ".pack";
    const auto started = Clock::now();
    try {
        createFolders(packs);
        if (Install::isHttpReference(reference)) {
            const auto url = parseUrl(reference);
            if (!url || url->host.empty()) throw LauncherError("Bad history pack URL " + reference + ".");
            // Named by the first 16 characters of the digest, so 0123456789abcdef… gives
            // kestro-history-0123456789abcdef.pack. Another pack gets another name, and the
            // download is still given the whole digest.
            const fs::path cached =
                current.root / "runtimes" / (std::string(kHistoryCache) + digest.substr(0, 16) + ".pack");
            Net::download(reference, cached, digest, false, Net::kBundleBytes);
            removeQuietly(target);
            fs::rename(cached, target);
        } else {
            removeQuietly(target);
            copyFile(reference, target);
            if (sha256File(target) != digest) throw LauncherError("Checksum mismatch for " + reference + ".");
        }
        // Writes the .idx beside the pack. Git can't look up objects in a pack without one, so the
        // check for the commit has to follow.
        git.run({"--git-dir", gitDir.string(), "index-pack", target.string()}, current.app());
        if (git.raw({"--git-dir", gitDir.string(), "cat-file", "-e", commit + "^{commit}"}, current.app()).code != 0)
            throw LauncherError("The history pack has no " + shortCommit(commit) + ".");
    } catch (const std::exception& error) {
        log("hydrate: no history from the app bundle (" + std::string(error.what()) + "); fetching it");
        // The pack and its companions go together, leaving nothing half-made for the fetch that
        // follows.
        for (const char* suffix : {".pack", ".idx", ".rev"}) removeQuietly(base + suffix);
        return false;
    }
    log("hydrate: history from the app bundle in " + secondsText(secondsSince(started)) + "s");
    return true;
}

void Launcher::hydrationStep(const std::string& name) {
    setup().step(name);
    // The retry and failure messages of backgroundHydration name the step set here.
    hydration([&name](Hydration& h) { h.stepName = name; });
    writeHydration("running");
    log("hydrate: " + name);
}

void Launcher::hydratePackages(bool vark, std::jthread& packagesBeside) {
    hydrationStep("packages");
    // Two installs must not work on the same files at once, so the side thread ends before
    // Prepare::run starts.
    if (packagesBeside.joinable()) packagesBeside.join();
    const Tools made = tools(bundleStage);
    // The side install may be skipped without Bun, but this one can't be.
    if (!bun) throw LauncherError("Bun is not set up yet.");
    const Runtimes ready{bun->bin, bun->version, made.git};
    setRuntimes(ready);
    const LauncherPaths current = paths();
    // A hydration's steps are not shown in the window.
    Prepare::run(current, ready, baseEnvironment(), vark, state, hydrationFile(current), [](const std::string&) {});
}

}  // namespace kestro
