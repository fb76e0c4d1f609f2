/*
 * Turns whatever is on disk, from nothing at all to an existing checkout, into something that can
 * be started. The path depends on .git in the app folder: without it, an app bundle is put in
 * place and either starts the engine directly or is hydrated, and a clone is the fallback; with
 * it, the checkout is verified before Bun, the packages and the engine are made ready. The steps
 * hand over through the recorded state and the files themselves, so a later pass can pick up where
 * one stopped. Failures leave as exceptions, except where a step is only logged.
 */
#include "launch/launcher.h"

#include "LauncherUI/source_keeper.h"
#include "base/clock_text.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "counts/setup_report.h"
#include "foundation/pins.h"
#include "foundation/repo_facts.h"
#include "foundation/upstream_channel.h"
#include "install/app_bundle.h"
#include "install/bun_runtime.h"
#include "install/engine_runtime.h"
#include "install/prepare.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"
#include "update/launcher_trial.h"

#include <chrono>

namespace kestro {

namespace fs = std::filesystem;

using Stage = SetupReport::Stage;

// Carries the changes along with the message, so that whoever catches it still has the head, tree
// and files they were found with.
Launcher::OutsideChangesFound::OutsideChangesFound(OutsideChanges found)
    : Error("Kestro's files were changed outside Kestro."), changes(std::move(found)) {}

// The callback holds a bare pointer to this launcher, so it must not outlive it.
Install::Progress Launcher::windowProgress() {
    return [this](const std::string& text) { status(text); };
}

// The first rule that applies decides: a source that is vark only, then a named engine, then a
// given binary or an available engine. With options.engine set to another name and engineBin given
// as well, the answer is false, because the name is looked at first.
bool Launcher::engineChosen(const LauncherPaths& current) const {
    if (sourceIsVarkOnly()) return true;
    if (options.engine) return *options.engine == "vark";
    return options.engineBin.has_value() || Install::engineAvailable(current);
}

ElectronIdentity::Resolved Launcher::prepareForLaunch() {
    waitForSetup("launcher: first-install setup is still running; waiting for it before starting Kestro");
    followServerFile();
    const LauncherPaths current = paths();
    const fs::path dotGit = current.app() / ".git";
    // With the instance lock held, only the start's own steps move HEAD (each
    // forgets what was kept) until the application runs.
    RepoFacts::keep(current.app());

    // Has to run before the first look at .git: it may remove that folder, and this same pass then
    // takes the bundle path instead of verifying a half-made checkout.
    settleInterruptedHydration(current);
    if (!pathExists(dotGit)) {
        obtainApp(current);
        if (auto fromBundle = startFromBundle(current)) return *fromBundle;
    }

    bundleStage = false;
    setup().step("git");
    const Tools made = tools(false);
    // The disk is asked again because startFromBundle may have hydrated the bundle into a checkout
    // just now; cloning is only for when there is still no .git.
    if (!pathExists(dotGit)) cloneAndSign(current, made);
    return prepareCheckout(current, made);
}

// A recorded app bundle beside a .git that no hydration is working on: a
// hydration stopped before it signed its checkout, and hydrates again from
// the bundle's files. A signed HEAD, though, means the hydration finished and
// only the state that forgets the bundle was never saved: that checkout (with
// whatever the application committed since) is kept, and the bundle forgotten.
void Launcher::settleInterruptedHydration(const LauncherPaths& current) {
    const fs::path app = current.app();
    if (!state.current().bundleCommit || hydration([](Hydration& h) { return h.hydrating; })) return;
    if (!pathExists(app / ".git") || !pathExists(app)) return;

    const Tools made = tools(false);
    // A repository without a first commit gives a plain non-zero exit here, which leads to
    // hydrating again just as an unsigned HEAD does.
    const ShellResult head = made.git.raw({"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, app);
    if (head.code == 0) {
        const std::string commit(trimWhitespace(head.stdout));
        SharedHost host(made.git, *made.signer, app);
        if (sk_commit_is_signed(host.raw(), commit) == 1) {
            log("hydrate: an earlier hydration signed its checkout (HEAD " + shortCommit(commit) +
                "); forgetting the app bundle it came from");
            state.update(current, forgetBundle);
            return;
        }
    }
    log("hydrate: an earlier hydration stopped before signing its checkout; hydrating again");
    // Only .git goes. The app's files and the recorded bundleCommit stay, and startFromBundle
    // needs both to hydrate again. Facts kept about the removed repository must go with it.
    removeQuietly(app / ".git");
    RepoFacts::forget();
}

// Clears the bundle's fields and leaves the rest of the state, such as installedAt, as it was.
// Without a bundleCommit, settleInterruptedHydration and startFromBundle both return early.
void Launcher::forgetBundle(LauncherState& facts) {
    facts.bundleCommit.reset();
    facts.bundleHistory.reset();
    facts.bundleHistorySha256.reset();
    facts.bundleReadyAt.reset();
    facts.bundleTree.reset();
    facts.bundleBranch.reset();
}

// A first install: the checkout has no .git. Leaves an app bundle in place
// with its facts recorded, or nothing, for the clone.
void Launcher::obtainApp(const LauncherPaths& current) {
    const fs::path app = current.app();
    const LauncherState facts = state.current();
    // A bundle recorded without bundleReadyAt still counts as an install under way, so a restart
    // at that point begins the install stage again.
    if (!pathExists(app) || (facts.bundleCommit && !facts.bundleReadyAt) || setup().installFailed())
        setup().begin(Stage::install, "bootstrap");

    createFolders(current.root / "runtimes");
    createFolders(current.logs());
    Install::prefetchBun(current, baseEnvironment(), options.localBun);

    // An app folder with neither .git nor a recorded bundle belongs to no known install. It is
    // renamed, not deleted, with the time in its name, such as app.unfinished-1700000000. A
    // running hydration keeps its folder where it is.
    if (pathExists(app) && !facts.bundleCommit && !hydration([](Hydration& h) { return h.hydrating; })) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        const fs::path aside = current.home() / ("app.unfinished-" + std::to_string(seconds.count()));
        moveNoReplace(app, aside);
        log("install: " + app.string() + " was never finished; moved it to " + aside.string());
    }
    // What is still here belongs to a recorded bundle or a running hydration, and its state must
    // not be reset below.
    if (pathExists(app)) return;
    // Nothing recorded belongs to the checkout that comes next: an install cut
    // short after its move must not find an earlier checkout's package facts.
    if (state.current() != LauncherState{}) state.update(current, [](LauncherState& all) { all = {}; });

    if (options.engine && *options.engine != "vark") return;
    std::string manifest;
    std::string expectedBranch;
    bool publishedDefault = false;
    // A manifest from the environment is used even when options.source is set, which otherwise
    // rules a bundle out. It leaves publishedDefault false and expects the followed branch, not
    // one named by the backend.
    if (const auto given = Options::nonEmpty("KESTRO_LAUNCHER_BUNDLE_MANIFEST", environmentLookup())) {
        manifest = *given;
        expectedBranch = UpstreamChannel::followed();
    } else {
        if (options.source) return;
        // True only when neither the options nor the paths name a server. A missing manifest is
        // then an error worth retrying; with a chosen server it just means falling back to the
        // source.
        publishedDefault = !options.backend && !current.server;
        setup().step("bootstrap");
        const std::string backendURL = backend();
        const Install::BootstrapResult access = Install::bootstrapAccess(backendURL, true);
        if (!access.bundleManifest) {
            if (publishedDefault)
                throw RetryableError(RetryKind::bundle, "Kestro's servers offered no app bundle.", backendURL);
            log("install: " + backendURL + " offers no app bundle; using the app source");
            return;
        }
        manifest = *access.bundleManifest;
        expectedBranch = access.bundleBranch;
    }

    // Cleared first and set only after success, so a throw from installBundle can't leave the
    // value of an earlier pass standing.
    setupPublishedBundle = false;
    setup().step("bundle");
    const Install::BundleResult result =
        Install::installBundle(current, manifest, expectedBranch, !options.engineBin, windowProgress());
    const auto* bundle = std::get_if<Install::InstalledBundle>(&result);
    if (!bundle) {
        log("install: no app bundle for " + std::string(Pins::platformKey) + "; using the app source");
        return;
    }
    setupPublishedBundle = publishedDefault;
    state.update(current, [&](LauncherState& all) {
        // Replaces the whole state. bundleReadyAt stays empty on purpose of the check in
        // obtainApp, and the history's ref and hash are either both set or both empty.
        all = LauncherState{
            .installedAt = isoTimeSeconds(),
            .bundleCommit = bundle->commit,
            .bundleHistory = bundle->history ? std::optional(bundle->history->ref) : std::nullopt,
            .bundleHistorySha256 = bundle->history ? std::optional(bundle->history->sha256) : std::nullopt,
            .bundleTree = bundle->tree,
            .bundleBranch = bundle->branch};
    });
}

// An installed app bundle without .git: the engine starts straight from it
// (the answer), or Electron's start hydrates it first (none: the pass goes on
// with the checkout).
std::optional<ElectronIdentity::Resolved> Launcher::startFromBundle(const LauncherPaths& current) {
    const fs::path app = current.app();
    const std::optional<std::string> commit = state.current().bundleCommit;
    if (pathExists(app / ".git") || !commit || !pathExists(app)) return std::nullopt;
    makeRootFolders(current);
    makeSigner(current);
    const Install::Progress toWindow = windowProgress();

    const bool electron = !engineChosen(current);
    if (electron) {
        log("install: Electron starts here; hydrating the app bundle first");
        status("Installing Kestro's dependencies…");
    }
    setup().step("bun");
    bun = Install::ensureBun(current, baseEnvironment(), options.localBun, toWindow);
    if (electron) {
        hydrate(false);
        return std::nullopt;
    }
    setup().step("engine");
    engine = Install::ensureEngine(current, options.engineBin, toWindow);
    setup().step("start");
    bundleStage = true;
    // A hydration that is already running keeps its own step name. Otherwise the step becomes
    // "pending", and it is written out only after the callback has returned.
    const bool pending = hydration([](Hydration& h) {
        if (h.hydrating) return false;
        h.stepName = "pending";
        return true;
    });
    if (pending) writeHydration("pending");
    log("install: starting kestro-engine " + engine->version + " from the app bundle " + shortCommit(*commit) +
        "; hydrating once Kestro is up");
    return ElectronIdentity::Resolved{app, std::nullopt};
}

// Clones the source and signs its HEAD before the checkout moves into place.
void Launcher::cloneAndSign(const LauncherPaths& current, const Tools& made) {
    setup().step("source");
    // The callback works on the staging folder, so a failed signature throws before anything
    // reaches the app folder. A checkout without an accepted signature would be turned away by
    // prepareCheckout.
    Install::cloneSource(current, made.git, source(), windowProgress(), [&](const fs::path& staging) {
        setup().step("sign");
        SharedHost host(made.git, *made.signer, staging);
        if (!sk_sign_head(host.raw())) throw LauncherError(host.error());
    });
    // Starts from an empty state, so no bundle facts remain that could make the next pass take
    // this clone for an interrupted hydration.
    state.update(current, [](LauncherState& all) { all = LauncherState{.installedAt = isoTimeSeconds()}; });
    if (!engineChosen(current)) ElectronIdentity::prefetch(current, baseEnvironment());
}

// An existing checkout: settled, verified and signed; then Bun, the packages
// and the engine.
ElectronIdentity::Resolved Launcher::prepareCheckout(const LauncherPaths& current, const Tools& made) {
    const fs::path app = current.app();
    const GitTool& git = made.git;
    const TreeSigner& signer = *made.signer;
    {
        // Comes before outsideChanges, so that a move cut short is settled by the time the files
        // are compared with HEAD.
        SharedHost plain(git, signer, app);
        sk_settle_interrupted_move(plain.raw());
    }
    excludeMergeTemps(git);

    // No value means the checkout matches its signed HEAD. A value with an empty file list means
    // that HEAD itself has no accepted signature. Both findings throw before Bun, the packages or
    // the engine are touched.
    if (std::optional<OutsideChanges> changes = signer.outsideChanges(git, app)) {
        if (!changes->files.empty())
            log("verify: " + std::to_string(changes->files.size()) +
                " file(s) changed outside Kestro since the last signed version (HEAD " + shortCommit(changes->head) +
                ", tree " + shortCommit(changes->tree) + ")");
        else
            log("verify: HEAD " + shortCommit(changes->head) + " (tree " + shortCommit(changes->tree) +
                ") has no signature this install accepts");
        throw OutsideChangesFound(std::move(*changes));
    }
    log("verify: HEAD signed and clean");

    if (LauncherTrial::socket() < 0) {
        SharedHost plain(git, signer, app);
        // Neither this answer nor a failed heal below stops the start; they are only logged.
        if (sk_tree_ratchet(plain.raw()) != 1) log("signing: classical notes still count here");
    }
    {
        const std::unique_ptr<SharedHost> host = sharedHost(git, signer);
        if (sk_heal_returned_version(host->raw()) < 0) log("heal: " + host->error());
    }
    takePublishedEngineVersion(git, signer);

    const bool vark = engineChosen(current);
    // Asked for ahead of Bun and the packages, though ensureEngine comes after them. A given
    // engineBin needs no fetching.
    if (vark && !options.engineBin) Install::prefetchEngine(current);
    const Install::Progress toWindow = windowProgress();

    setup().step("bun");
    bun = Install::ensureBun(current, baseEnvironment(), options.localBun, toWindow);
    const Runtimes runtimes{bun->bin, bun->version, git};
    setRuntimes(runtimes);

    setup().step("packages");
    ElectronIdentity::Resolved resolved =
        Prepare::run(current, runtimes, baseEnvironment(), vark, state, std::nullopt, toWindow);

    // The launcher keeps this between passes, so an engine from an earlier one must not remain
    // when Electron is what starts now.
    engine.reset();
    if (vark) {
        setup().step("engine");
        engine = Install::ensureEngine(current, options.engineBin, toWindow);
        log("launcher: starting kestro-engine " + engine->version + " (" + engine->bin.string() +
            ") instead of Electron");
    }
    setup().step("start");
    return resolved;
}

}  // namespace kestro
