/*
 * Wires the launcher to its window, updater and upstream channel, and owns the state the start
 * shares between threads. Paths are guarded by pathsLock_ and git, signer and runtimes by
 * toolsLock_; the accessors return copies, so a caller works on a snapshot without holding a lock.
 * Callbacks that may outlast the launcher reach it through a weak pointer to anchor_, which the
 * destructor drops. Before a start, readAheadOfStart warms up the signer and the git answers that
 * the start will ask for.
 */
#include "launch/launcher.h"

#include "LauncherUI/source_keeper.h"
#include "Platform/main_queue.h"
#include "base/files.h"
#include "base/logger.h"
#include "counts/setup_report.h"
#include "foundation/pins.h"
#include "foundation/process_environment.h"
#include "foundation/repo_facts.h"
#include "foundation/upstream_channel.h"
#include "install/engine_runtime.h"
#include "install/git_runtime.h"
#include "trust/tree_signer.h"

#include <chrono>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// Returns the paths with the server file loaded, unless a backend option makes that file
// irrelevant.
LauncherPaths withServer(LauncherPaths paths, const Options& options) {
    // An explicit backend always wins over a self-hosted server file.
    if (!options.backend) paths.server = ServerConfig::load(paths.root / "server.json");
    return paths;
}

}  // namespace

Launcher::Host Launcher::defaultHost() {
    return {LauncherWindow::defaultHost(), HoldWindow::defaultHost(), startupEnvironment(),
            [] { return !MainQueue::hasDisplay(); }};
}

// Members are initialised in the order the class declares them, not in the order listed here. So
// paths_, which reads given, must be declared before options, which moves it away, and both must
// come before ui, updater and state, which use them.
Launcher::Launcher(Options given, LauncherPaths paths, Host host)
    : environment_(std::move(host.environment)),
      paths_(withServer(std::move(paths), given)),
      anchor_(std::make_shared<Launcher*>(this)),
      options(std::move(given)),
      ui(paths_.logs(), options.captureDir, std::move(host.window)),
      hold(std::move(host.hold)),
      updater(paths_, options.selfTest,
              host.updaterContext ? std::move(*host.updaterContext) : LauncherUpdater::Context::ofProcess(),
              std::move(host.updateCheck)),
      state(LauncherState::load(paths_)) {
    headless_ = std::move(host.headless);
    if (options.source) AppRelease::noteRemote(*options.source);
    updater.standBy = [&ui = ui] { ui.update(LauncherWindow::Show::hide, [](LauncherViewState&) {}); };
    // Before the window's first operation, on the main thread, which calls them.
    ui.onCommand = [this](LauncherCommand command) { commands.post(command); };
    // The current application may be absent, in which case there is nothing to shut down. The
    // pointer is held locally so that the application stays alive during the post.
    ui.onShutdown = [this] {
        if (const auto application = current.get()) application->postTimer("shutdown");
    };
    ui.onStopWaiting = [this] {
        log("ui: closed while setup waits; stopping it");
        setupStopped = true;
    };
    ui.childEnvironment = baseEnvironment();

    // Holding anchor_ itself in the hooks would keep it alive past the destructor's reset, and
    // they would then follow a pointer to a launcher that is gone.
    const std::weak_ptr<Launcher*> weak = anchor_;
    UpstreamChannel::Hooks hooks;
    hooks.varkHere = [weak] {
        const auto anchor = weak.lock();
        return anchor ? (*anchor)->followsVark() : true;
    };
    hooks.backend = [weak] {
        const auto anchor = weak.lock();
        return anchor ? (*anchor)->backend() : Pins::defaultBackendURL();
    };
    UpstreamChannel::setHooks(std::move(hooks));
}

// The launcher lives until the process ends; one that goes earlier (in tests)
// leaves the channel's hooks answering their fallbacks, and waits for its
// hydration, which stops waiting for the network.
Launcher::~Launcher() {
    // The task started by readAheadOfStart uses this launcher, so it has to end before the members
    // go.
    if (signerAhead_.valid()) signerAhead_.wait();
    anchor_.reset();
    // Set before the join, or the join could wait as long as the hydration's network does.
    hydration([](Hydration& h) { h.abandon = true; });
    if (hydrationThread_.joinable()) hydrationThread_.join();
}

const std::string& Launcher::instance() {
    // Made once per process and deliberately never freed, so the reference stays good even during
    // exit. Process 412 starting at millisecond 1700000000000 gets "412-1700000000000"; the time
    // tells apart two processes that were given the same id.
    static const std::string& made = *new std::string([] {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
        return std::to_string(::getpid()) + "-" + std::to_string(ms.count());
    }());
    return made;
}

LauncherPaths Launcher::paths() const {
    std::lock_guard guard(pathsLock_);
    return paths_;
}

void Launcher::setServer(std::optional<ServerConfig> server) {
    std::lock_guard guard(pathsLock_);
    paths_.server = std::move(server);
}

std::string Launcher::backend() const {
    // Checked here too, because setServer can put a server into paths_ after construction, and the
    // option must still win over it.
    if (options.backend) return *options.backend;
    {
        std::lock_guard guard(pathsLock_);
        if (paths_.server) return paths_.server->origin;
    }
    return Pins::defaultBackendURL();
}

bool Launcher::followsVark() const {
    if (sourceIsVarkOnly()) return true;
    // An unset engine option decides nothing here and falls through to what is installed.
    if (options.engine && *options.engine != "vark") return false;
    const LauncherPaths current = paths();
    // Nothing installed yet, or an app bundle not yet hydrated.
    if (!pathExists(current.app() / ".git")) return true;
    return Install::engineAvailable(current);
}

namespace {

const std::vector<std::string> kVersionQuery{"rev-parse", "--short=7", "HEAD"};

}  // namespace

std::vector<std::string> Launcher::refCommitQuery(std::string_view ref) {
    // The ^{commit} suffix follows a tag to its commit and fails for anything else. Sharing this
    // between readAheadOfStart and hasKnownGood keeps the query read ahead identical to the one
    // asked later.
    return {"rev-parse", "--verify", "--quiet", std::string(ref) + "^{commit}"};
}

std::optional<GitTool> Launcher::installedGit() {
    const LauncherPaths current = paths();
    // git is only ever taken from here when its runtime is installed: never downloaded.
    if (!git() && isExecutableFile(Install::plannedGit(current, {}).bin)) {
        try {
            GitTool made = Install::ensureGit(current, baseEnvironment(), {});
            std::lock_guard guard(toolsLock_);
            // The tool is made outside the lock, so two callers may both get here; the first one
            // stored is kept and both return it.
            if (!git_) git_ = std::move(made);
        } catch (const std::exception&) {
            // none
        }
    }
    return git();
}

void Launcher::readAheadOfStart() {
    const fs::path app = paths().app();
    const auto tool = installedGit();
    if (!tool || !pathExists(app / ".git")) return;
    // The signer's key and the crypto library's start-up take as long as a git run.
    signerAhead_ = std::async(std::launch::async, [this] {
        try {
            makeSigner(paths());
        } catch (const std::exception&) {
            // the start makes it and reports why it can't
        }
    });
    // Kept until launch() calls RepoFacts::stop() at the end of an attempt.
    RepoFacts::keep(app);
    std::vector<std::vector<std::string>> queries = {refCommitQuery(SK_KNOWN_GOOD_REF), SK_GIT_RETURN_LOG,
                                                     {"show", "HEAD:" + std::string(SK_PIN_FILE)},
                                                     refCommitQuery(SK_PUBLISHED_REF)};
    // A status would read info/exclude before the start sets it right: git waits on a FIFO there for good.
    if (excludeIsSettled(app)) queries.insert(queries.begin() + 1, SK_GIT_STATUS);
    tool->readAhead(app, queries, {std::string(SK_NOTES_HYBRID)});
}

Launcher::InstallFacts Launcher::installFacts() {
    const LauncherPaths current = paths();
    const auto tool = installedGit();
    // Without git or a checkout the facts stay at their defaults. A failed version query only
    // blanks the version, and the known-good ref is still looked up.
    if (!tool || !pathExists(current.app() / ".git")) return {};
    InstallFacts facts;
    try {
        facts.version = tool->run(kVersionQuery, current.app());
    } catch (const std::exception&) {
        facts.version.clear();
    }
    facts.hasKnownGood = hasKnownGood();
    return facts;
}

SetupReport& Launcher::setup() {
    // Made on first use, by one thread even if several ask at once. The callback is evaluated
    // whenever the report calls it, so it sees a server set later; it answers false once the
    // launcher is gone or when a backend option overrides the server.
    std::call_once(setupMade_, [this] {
        const std::weak_ptr<Launcher*> weak = anchor_;
        setup_ = std::make_unique<SetupReport>(paths(), [weak] {
            const auto anchor = weak.lock();
            if (!anchor) return false;
            const Launcher& launcher = **anchor;
            return launcher.paths().server.has_value() && !launcher.options.backend;
        }, environmentLookup());
    });
    return *setup_;
}

std::optional<GitTool> Launcher::git() const {
    std::lock_guard guard(toolsLock_);
    return git_;
}

std::shared_ptr<const TreeSigner> Launcher::signer() const {
    // The shared pointer keeps the signer alive for the caller even if the launcher's own is
    // replaced meanwhile.
    std::lock_guard guard(toolsLock_);
    return signer_;
}

std::optional<Runtimes> Launcher::runtimes() const {
    std::lock_guard guard(toolsLock_);
    return runtimes_;
}

void Launcher::setRuntimes(std::optional<Runtimes> runtimes) {
    // Passing nullopt clears the runtimes; copies handed out earlier by runtimes() are unaffected.
    std::lock_guard guard(toolsLock_);
    runtimes_ = std::move(runtimes);
}

}  // namespace kestro
