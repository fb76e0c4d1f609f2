#pragma once

#include "LauncherUI/source_keeper.h"
#include "base/errors.h"
#include "counts/setup_startup.h"
#include "foundation/event_queue.h"
#include "foundation/git_tool.h"
#include "foundation/net_wait.h"
#include "foundation/options.h"
#include "foundation/paths.h"
#include "foundation/state_store.h"
#include "install/electron_identity.h"
#include "install/install.h"
#include "install/runtimes.h"
#include "install/source_clone.h"
#include "launch/application_process.h"
#include "launch/electron_process.h"
#include "trust/app_release.h"
#include "trust/outside_changes.h"
#include "update/launcher_updater.h"
#include "window/hold_window.h"
#include "window/launcher_window.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestro {

class SetupReport;


class SharedHost;
class TreeSigner;

// The one launcher object: it holds the start's options and paths, the window,
// the command queue, the hold window, the self-updater, the persisted state,
// the lazily made tools, the hydration and setup flags and the running
// application, for the life of the process. Start-up makes it on the main
// thread; the launcher thread runs it. Fields without a guard of their own are
// the launcher thread's: other threads only read them while it leaves them be.
class Launcher {
    // Declared first: the parts below are made from them.
    const EnvMap environment_;  // the launcher's own environment, taken once
    mutable std::mutex pathsLock_;
    LauncherPaths paths_;
    // What hooks held elsewhere hold: they find no launcher once it is gone.
    std::shared_ptr<Launcher*> anchor_;

public:
    // What the object runs on; tests give their own.
    struct Host {
        LauncherWindow::Host window;
        HoldWindow::Host hold;
        EnvMap environment;  // the launcher's own environment, which children's start from
        // Whether no one can see the window to make a choice in it; none: someone can.
        std::function<bool()> headless = {};
        // What the self-updater takes from the process, and its update check; none: the real ones.
        std::optional<LauncherUpdater::Context> updaterContext = std::nullopt;
        LauncherUpdater::Checker updateCheck = {};
    };
    // The main queue, the desktop's windows, and the environment start-up took.
    static Host defaultHost();

    // Takes <root>/server.json unless a backend was given, the home's state
    // (all or nothing), and sets the upstream channel's hooks. Never fails.
    Launcher(Options options, LauncherPaths paths, Host host = defaultHost());
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // This launcher run, for the application: "<pid>-<ms since 1970>", the
    // same text for every reader in the process.
    static const std::string& instance();

    // ---- Main loop and the window's commands (main_loop.cpp)

    // What kind of failure the window shows.
    enum class FailureKind { start, download, setupDownload, outsideChanges };

    // The launcher's main loop, on the launcher thread: shows the hand-over's
    // hold picture, starts the application unless the recovery window was
    // asked for, and serves the window's commands until the application quit
    // (0) or the window was closed (1 when the last window it showed was a
    // failure). A launcher on trial that gives up ends the process with 3.
    int run();
    // Shows the failure window: its title (empty: the window's own, unless
    // the kind has one), the reason, the last output lines and the recovery
    // choices the kind allows. In a self-test, presses the recovery choice
    // asked for (or closes). With no one to see the window, as chooseWithoutDisplay.
    void recover(const std::string& reason, const std::vector<std::string>& output, FailureKind kind,
                 const std::string& title);
    // Shows the files changed outside the launcher, with accept and reveal.
    // With no one to see the window, as chooseWithoutDisplay.
    void showOutsideChanges(const OutsideChanges& changes);
    // A choice a window offers: the recovery choice that makes it from the
    // command line, what it does, and the window's action for it.
    struct ChoiceOffer {
        RecoveryChoice choice;
        std::string_view does;
        std::string_view press;
    };
    // A window that waits for a choice, with no one to see it (never in a
    // self-test): presses the recovery choice given on the command line when
    // the window offers it and no window took it yet; otherwise tells what
    // happened and each choice, as the options `with` and --recovery-choice,
    // on standard error, and closes the window so that the run ends with 1.
    // False when someone can see the window.
    bool chooseWithoutDisplay(const std::string& happened, const std::vector<ChoiceOffer>& offered,
                              std::string_view with);
    // A launcher on trial that has not reported ready yet sends its waiting
    // counts and ends the process with 3, leaving Kestro to the installed
    // launcher; otherwise nothing.
    void giveUpTrial(const std::string& why);
    // After the application quit: waits for a first-install hydration to end
    // (one that waits for the network is told to leave the rest to the next
    // start). True when the user opened the launcher again meanwhile, so the
    // application is to be started again.
    bool finishSetupBeforeExit();
    // Sends what the setup counts still hold, in a few rounds at most: until a
    // round leaves nothing to send or asks for a pause.
    void sendWaitingCounts();

    // Main thread: the user opened the running launcher again. A launcher on
    // trial under this one is told; otherwise the application comes forward.
    void reopened();
    // Main thread: a kestro:// link waits for the application.
    void linkWaiting();
    // Main thread: the launcher was asked to open these links. The valid ones
    // go to a launcher on trial under this one (16 at most, what it keeps),
    // else are queued for the application. With `left`, the queued ones are one batch, told when they
    // have left the queue (OpenLinks::addWaited): its number, 0 when none was
    // queued; none, with nothing queued, when they don't all fit.
    std::optional<uint64_t> opened(const std::vector<std::string>& links, std::function<void(bool)> left = {});

    // ---- Settings

    const Options options;
    // A copy; the server may change between two calls (followServerFile).
    LauncherPaths paths() const;
    // --backend, else the self-hosted server's origin, else the built-in backend.
    std::string backend() const;
    // Whether this install prefers the engine (the vark upstream branch).
    bool followsVark() const;
    // The checkout's short HEAD and whether a last working version is
    // recorded, for the window; git is made only when its runtime is already
    // installed. Never fails: a failure gives "" or false.
    struct InstallFacts {
        std::string version;
        bool hasKnownGood = false;
    };
    InstallFacts installFacts();
    // Keeps the installed checkout's facts and starts reading what a start
    // is about to ask of its refs and objects, side by side.
    void readAheadOfStart();
    // The setup-counts recorder, made on first use.
    SetupReport& setup();

    // ---- Child environment

    // What every child starts from: the launcher's own environment without the
    // launcher's, the development setup's and an earlier engine choice's
    // variables, with the releases URL and the pinned Bun and git first on PATH.
    EnvMap baseEnvironment() const;
    // The application's (and its repair script's): the base environment plus
    // who started it and how to reach the launcher's services.
    EnvMap electronEnvironment() const;
    // The engine binary's: the application's, with the engine's own variables.
    EnvMap engineEnvironment() const;

    // ---- Launch preparation services

    // git and the tree signer, made on first use: one creation of each at a
    // time, so every caller gets the same signer. With `quiet`, progress is
    // only logged. Throws what the installer or the signer throws, and
    // PlatformError when the root's folders can't be made.
    struct Tools {
        GitTool git;
        std::shared_ptr<const TreeSigner> signer;
    };
    Tools tools(bool quiet);
    // The tools made so far, each copied under toolsLock.
    std::optional<GitTool> git() const;
    // git from its installed runtime, made here when it is there; never downloaded.
    std::optional<GitTool> installedGit();
    std::shared_ptr<const TreeSigner> signer() const;
    std::optional<Runtimes> runtimes() const;
    void setRuntimes(std::optional<Runtimes> runtimes);
    // Where the application's source comes from.
    Install::Source source() const;
    // Follows a change of <root>/server.json: waits for a running first-install
    // setup, then switches the home and takes its state. Launcher thread.
    void followServerFile();
    // <root>/hydration.json: how far turning the app bundle into a checkout has come, for the application.
    static std::filesystem::path hydrationFile(const LauncherPaths& paths);
    // Writes the hydration file, keys sorted, atomically; failures are ignored.
    void writeHydration(std::string_view status, const std::optional<std::string>& error = std::nullopt);
    // Forgets a finished hydration, so the next one starts afresh.
    void retireHydration();
    // An installer's progress text, shown in the window.
    void status(const std::string& text);
    // Keeps git's temporary merge copies out of the checkout's status.
    void excludeMergeTemps(const GitTool& git);
    // The checkout's info/exclude is absent, or a regular file git reads quickly.
    static bool excludeIsSettled(const std::filesystem::path& app);
    // The checkout holds the engine host and no Electron start script.
    bool sourceIsVarkOnly() const;
    // The self-test is to quit while setup still runs.
    bool quitDuringSetupTest() const;

    // ---- Supervision of one run

    // How one run of the application ended.
    struct Outcome {
        enum class Kind {
            quitBeforeReady,  // it quit cleanly before it was ready, unasked
            crashed,          // it ended uncleanly after it was ready
            failed,           // the run failed, for `reason`
            quit,             // the run is over and the launcher should quit
            relaunch,         // it asked to be started again (exit status 75)
        };
        Kind kind = Kind::quit;
        std::string reason;               // failed: for the user
        double sinceReady = 0;            // crashed: seconds from "ready" to the exit
        std::string detail;               // crashed: "exit <code>" or "signal <number>"
        std::vector<std::string> output;  // quitBeforeReady, crashed, failed: the last output lines

        static Outcome quitBeforeReady(std::vector<std::string> output);
        static Outcome crashed(double sinceReady, std::string detail, std::vector<std::string> output);
        static Outcome failed(std::string reason, std::vector<std::string> output);
        static Outcome quit();
        static Outcome relaunch();
    };
    // The fixed waits of a run, in seconds; tests shorten them.
    struct SupervisionTimings {
        double startTouch = 5;      // until ready, the setup counts' start run is kept alive this often
        double quitTimeout = 30;    // a quit request waits this long for the exit to be announced
        double exitGrace = 10;      // an announced exit waits this long for the process to end
        double focusTimeout = 1.5;  // a focus request waits this long for "focused"
        ElectronProcessTimings process;  // SIGKILL 8 s after SIGTERM; 1 s for the channel at the exit
    };
    SupervisionTimings supervisionTimings;  // launcher thread

    // One start of the application, from its spawn to its exit: the engine
    // binary when `engine` is set, else the Electron wrapper application.
    // Launcher thread; never throws.
    Outcome superviseRun(const std::filesystem::path& electronApp);

    // ---- Launch attempts (launch_attempts.cpp)

    // Why a start ended without the application quitting.
    struct StartFailure {
        std::string reason;
        std::vector<std::string> output;  // the last output lines
        FailureKind kind = FailureKind::start;
    };
    // One start as the user sees it: prepares and spawns the application,
    // starting it again after a relaunch request, an early crash or an
    // automatic return to the last working version. None once it quit (or
    // the user stopped a wait for the network); else the failure to show.
    // Launcher thread.
    std::optional<StartFailure> launch();
    // One supervised run, closing the setup counts' start stage with how it ended.
    Outcome supervise(const std::filesystem::path& electronApp);
    // After a failed start: true when the checkout went back to the last
    // working version (and its tree was recorded in engine-fallback).
    bool recoverStartFailure();
    // After a failed start, with the tools already made: true when the
    // checkout moved to a newer published version.
    bool pullForwardAfterFailure();
    // Downloads the signed Electron copy of the version in the background,
    // every KESTRO_LAUNCHER_IDENTITY_RETRY_SECONDS (900) until it is there;
    // one loop per version and process. The next start uses it.
    void retryIdentityInBackground(const std::string& version);

    // ---- Update gate (update_gate.cpp)

    // Before a start the user or the launcher asked for: gives a newer staged
    // launcher the start (ending this process with 0); quietly for the
    // launcher's own first start, else with the check's progress in the
    // window and a word there when the update fails or is slow. Launcher thread.
    void updateBeforeStart(bool quiet);
    // Before every restart and the first start of a launcher handed the start:
    // checks at once when Kestro needs a newer launcher than this one, and
    // hands a pending newer launcher the start, with the hold picture.
    void updateBeforeRestart(bool handedOver, const std::optional<nlohmann::json>& hold);
    // The launcher build the installed Kestro asks for ("minimumLauncher" of
    // packages/desktop/launcher.json in the checkout); 0 when it asks for none.
    int64_t launcherMinimum() const;
    // Shows why the current version starts, and gives the reader a moment.
    void fallBack(const std::string& text);
    double fallBackPause = 2.5;  // that moment, in seconds; tests shorten it

    // ---- Recovery commands (repair.cpp, recovery_commands.cpp)

    // Why a repair did not work.
    struct RepairFailure {
        std::string reason;
        std::vector<std::string> output;
        std::string title;
    };
    // Runs the application's own repair script and signs what it fixed; none
    // when the repair worked. Never throws.
    std::optional<RepairFailure> repair();
    // How long past the limit it is given (KESTRO_LAUNCHER_REPAIR_SECONDS) a
    // repair script may run before its process tree is killed; tests shorten it.
    double repairOvertime = 60;
    // Moves the checkout back to the last working version (`automatic`: with
    // this install's own commits carried along), or reinstalls when there is
    // none: true when it went back, false when the source keeper declined.
    // Throws on failure.
    bool returnToKnownGood(bool automatic);
    // Moves the checkout aside and forgets it, so the next start installs
    // afresh. Throws on failure.
    void reinstall();
    // Takes the outside changes the last start found into a signed commit.
    // Throws on failure.
    void acceptOutsideChanges();

    // ---- Requests from the application (launcher thread, inside a run)

    // Answers "sign" (the checkout's HEAD) or, `ahead`, "sign-commit" (the
    // commit a revision names) with exactly one "sign-result". Never throws.
    void handleSign(const nlohmann::json& message, ElectronProcess& process, bool ahead);
    // Records what a "prepared" message reports, once confirmed here. Never throws.
    void adoptPrepared(const nlohmann::json& message);
    // The commit a reference names in the checkout; none on any failure.
    std::optional<std::string> refCommit(const GitTool& git, std::string_view ref) const;
    // The git query refCommit runs.
    static std::vector<std::string> refCommitQuery(std::string_view ref);

    // ---- Known-good versions

    // Moves refs/kestro/known-good to the commit (a stable run from an app
    // bundle, once its checkout exists). Never throws; failures are logged.
    // Called with hydrationLock held.
    void markKnownGood(std::string_view commit);
    // A stable run from an app bundle: marks the commit now, or parks it until
    // the background hydration has ended.
    void markBundleKnownGood(std::string_view commit);
    // Whether refs/kestro/known-good names a commit; false before git is made.
    bool hasKnownGood() const;
    // Whether going back to the known-good version needs nothing from the
    // network: its tree differs from HEAD's and the engine it pins is installed.
    bool knownGoodStartsOffline();

    // ---- Preparing a start

    // The checkout's files changed outside the launcher: the start waits for the user.
    class OutsideChangesFound : public Error {
    public:
        explicit OutsideChangesFound(OutsideChanges found);
        const OutsideChanges changes;
    };
    // The user stopped a wait for the network from the window.
    class SetupStopped : public Error {
    public:
        SetupStopped();
    };
    // A wait for the network or for a good download ran out.
    class SetupGaveUp : public Error {
    public:
        explicit SetupGaveUp(RetryableError cause);
        const RetryableError error;
    };

    // Makes everything ready for one start and answers what to start: a first
    // install (an app bundle, else a signed clone), an app bundle the engine
    // starts from or that is hydrated first, or an existing checkout settled,
    // verified and prepared. Each call decides afresh from the disk and the
    // state, so it carries on from wherever an earlier call stopped. Throws
    // OutsideChangesFound, RetryableError (waiting may cure it), and what the
    // installers throw. Launcher thread.
    ElectronIdentity::Resolved prepareForLaunch();
    // prepareForLaunch, tried again after each RetryableError while the network
    // wait allows (KESTRO_LAUNCHER_NET_WAIT_SECONDS without progress, 600 s).
    // Throws SetupStopped, SetupGaveUp and the other errors of prepareForLaunch.
    // `hooks` replace the wait's clock, pauses and probe (tests).
    ElectronIdentity::Resolved prepareWaitingOut(NetWait::Hooks hooks = {});

    // ---- Source keeper

    // A host table for the checkout whose hooks reach back into this launcher;
    // `signer` must outlive it. One per source-keeper call, on its caller's thread.
    std::unique_ptr<SharedHost> sharedHost(const GitTool& git, const TreeSigner& signer);
    // Fetches the newest published version into refs/kestro/published-candidate,
    // checks its release (without recording it), remembers it in
    // publishedChecked and moves the checkout's published ref there. Answers
    // the tip; throws when fetching, checking or admitting fails.
    std::string fetchPublished(const GitTool& git);
    // The last word before the checkout moves onto `tip`: records its release;
    // throws to refuse (a tip not checked last included).
    void takePublished(const GitTool& git, std::string_view tip);
    // Leaves kestro-returned-from.json in the checkout's git folder for the
    // version the source keeper goes back from. Never throws.
    void noteReturnedFrom(const GitTool& git, std::string_view head);
    // Moves a checkout whose version pins no engine to a published version
    // that pins one, unless the engine was chosen on the command line.
    void takePublishedEngineVersion(const GitTool& git, const TreeSigner& signer);

    // ---- Hydration

    // Turns the recorded app bundle into a git checkout of the upstream
    // repository at the bundle's commit (history from the bundle's pack, else
    // fetched), checks the files and the signed tree, admits the release,
    // signs HEAD, forgets the bundle facts and installs the packages (`vark`:
    // for the engine). After a signed try whose packages failed, only the
    // packages. On the launcher thread or the hydration thread, one at a time.
    // Throws LauncherError, RetryableError (waiting may cure it: what was
    // fetched stays for the next try), and the bootstrap's, git's and file errors.
    void hydrate(bool vark);
    // Starts the background hydration of an engine running straight from the
    // bundle on a thread of its own, unless one runs; it waits out the
    // network, reports in hydration.json and marks an owed known-good commit
    // once it ends. Launcher thread.
    void startHydration();
    // Names the step the hydration has reached: counts, hydration.json, the log.
    void hydrationStep(const std::string& name);
    // The packages step: waits for the install beside git, then prepares the
    // checkout. Throws LauncherError "Bun is not set up yet." and what preparing throws.
    void hydratePackages(bool vark, std::jthread& packagesBeside);
    // Puts the bundle's history pack (a URL or a local file, checked against
    // its SHA-256) into `gitDir`; true when it holds the commit. Never throws.
    bool hydrateHistory(const GitTool& git, const std::filesystem::path& gitDir, const std::string& commit);
    // A text that changes whenever setup makes progress that can be seen:
    // bytes received, the runtimes and hydration packs, what of the checkout exists.
    std::string setupProgress() const;

    // ---- The object's parts

    LauncherWindow ui;
    EventQueue<LauncherCommand> commands;
    HoldWindow hold;
    LauncherUpdater updater;
    StateStore state;
    CurrentApplication current;  // the running application; replaced by the launcher thread, read from any

    // The hydration's fields, under their lock. Use `hydration(fn)`.
    struct Hydration {
        bool hydrating = false;                 // a background hydration runs
        bool finished = false;                  // it finished
        std::string stepName = "pending";       // the step hydration.json shows
        std::optional<RetryKind> wait;          // what it waits for, if anything
        bool abandon = false;                   // it is to give up and leave the rest to the next start
        std::optional<std::string> knownGoodOwed;  // to mark known-good once it is done
    };
    // Runs `edit` on the hydration fields under hydrationLock and answers its
    // result. `edit` must neither block nor call back into the launcher, but
    // for marking known-good, which runs its git work under this lock.
    template <typename Edit>
    auto hydration(Edit&& edit) {
        std::lock_guard guard(hydrationLock_);
        return edit(hydration_);
    }
    std::atomic<bool> hydrationSigned{false};  // the hydrated HEAD has been signed

    std::atomic<bool> setupStopped{false};  // the window asked to stop waiting for the network
    // The main loop waits for a first-install setup before it exits; the user reopened meanwhile.
    struct Finish {
        bool finishingSetup = false;
        bool reopenedDuringSetup = false;
    };
    template <typename Edit>
    auto finish(Edit&& edit) {
        std::lock_guard guard(finishLock_);
        return edit(finish_);
    }

    // Launcher thread.
    std::optional<nlohmann::json> lastHold;     // the application's last hold picture
    bool handedOverStart = false;               // the first start of --start goes to the restart gate
    std::optional<nlohmann::json> restartHold;  // the hold for the next restart's update gate
    std::optional<Install::ReadyRuntime> bun;     // the Bun of this start
    std::atomic<bool> bundleStage{false};         // the engine starts straight from an app bundle
    std::optional<Install::ReadyRuntime> engine;  // the engine of this start; none for Electron
    std::optional<SetupStartup> setupStartup;     // the current start's facts for the setup counts
    bool setupPublishedBundle = false;            // this start's bundle came from the default backend
    int recoveryCount = 0;                        // failure windows shown
    bool recoveryChoiceTaken = false;             // a window took the --recovery-choice given
    bool toldWithoutDisplay = false;              // a window was told on standard error instead; closing answers 1
    bool repairUsed = false;
    bool repaired = false;
    std::optional<std::string> identityRetry;  // Electron version whose signed copy is retried
    SkEarlyCrashes earlyCrashes;                // crashes in a row shortly after ready
    std::optional<OutsideChanges> outsideChanges;
    struct Failure {
        std::string reason;
        std::vector<std::string> output;
    };
    std::optional<Failure> lastFailure;  // the failure the window showed last
    // The published version fetchPublished checked last.
    struct PublishedCheck {
        std::string tip;
        std::string branch;
        AppRelease::Verdict verdict;
    };
    std::optional<PublishedCheck> publishedChecked;

private:
    std::function<bool()> headless_;
    void setServer(std::optional<ServerConfig> server);
    // Creates <root>, its logs, runtimes and bundles folders; throws PlatformError.
    static void makeRootFolders(const LauncherPaths& current);
    // The tree signer, made on first use, one creation at a time.
    std::shared_ptr<const TreeSigner> makeSigner(const LauncherPaths& current);
    // Waits while a first-install setup runs, logging `announce` (unless empty)
    // once, and asks it once to stop when it waits for the network.
    void waitForSetup(const std::string& announce);
    // What the process environment taken at start-up holds.
    EnvLookup environmentLookup() const;
    // An installer's progress, to status().
    Install::Progress windowProgress();
    // Whether this start runs on the engine rather than Electron.
    bool engineChosen(const LauncherPaths& current) const;
    // The update check's progress, to the starting window.
    LauncherUpdater::Progress updateProgress();
    // Lets a running hydration end, then hands the start over; true when this process is to end.
    bool handOverStart(int64_t version, const std::optional<nlohmann::json>& hold, bool showWindow);
    // The steps of prepareForLaunch (prepare_for_launch.cpp).
    void settleInterruptedHydration(const LauncherPaths& current);
    // Drops every fact of the app bundle: its checkout is signed and stands for itself.
    static void forgetBundle(LauncherState& facts);
    void obtainApp(const LauncherPaths& current);
    std::optional<ElectronIdentity::Resolved> startFromBundle(const LauncherPaths& current);
    void cloneAndSign(const LauncherPaths& current, const Tools& tools);
    ElectronIdentity::Resolved prepareCheckout(const LauncherPaths& current, const Tools& tools);
    std::optional<std::filesystem::path> bunBinary() const;
    std::string knownGoodBranch() const;

    mutable std::mutex toolsLock_;  // held only to copy or store one of the three
    std::optional<GitTool> git_;
    std::shared_ptr<const TreeSigner> signer_;
    std::optional<Runtimes> runtimes_;
    std::mutex gitMaking_;     // one git creation at a time, outside toolsLock
    std::mutex signerMaking_;  // one signer creation at a time, outside toolsLock

    std::mutex hydrationLock_;
    Hydration hydration_;
    void backgroundHydration();
    std::thread hydrationThread_;  // the last background hydration; launcher thread
    std::future<void> signerAhead_;  // the signer made while a start begins; launcher thread
    std::mutex finishLock_;
    Finish finish_;

    std::once_flag setupMade_;
    std::unique_ptr<SetupReport> setup_;
};

}  // namespace kestro
