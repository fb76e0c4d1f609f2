#include "startup.h"

#include "Platform/bundle.h"
#include "Platform/inbox.h"
#include "Platform/main_queue.h"
#include "base/errors.h"
#include "base/logger.h"
#include "base/process_exit.h"
#include "base/text.h"
#include "foundation/download_source.h"
#include "foundation/options.h"
#include "foundation/paths.h"
#include "foundation/process_environment.h"
#include "update/installed_copy.h"
#include "update/instance_lock.h"
#include "update/launcher_trial.h"
#include "update/launcher_updater.h"
#include "update/open_links.h"
#include "update/trial_record.h"
#include "window/launcher_window.h"
#include "window/toolkit.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// The inbox later starts reach this launcher through, while it takes links:
// not while it hands Kestro to another launcher, and never again once it ends.
class InboxKeeper {
public:
    InboxKeeper(fs::path file, Inbox::Handlers handlers) : file_(std::move(file)), handlers_(std::move(handlers)) {}

    void listen() {
        std::lock_guard guard(lock_);
        if (taking_ && !listener_) listener_ = Inbox::listen(file_, handlers_);
    }
    void stop() {
        std::shared_ptr<Inbox::Listener> closing;
        {
            std::lock_guard guard(lock_);
            taking_ = false;
            closing = std::move(listener_);
        }
        if (closing) closing->close();
    }
    // The handing over failed: this launcher goes on.
    void again() {
        {
            std::lock_guard guard(lock_);
            if (ended_) return;
            taking_ = true;
        }
        listen();
    }
    void end() {
        {
            std::lock_guard guard(lock_);
            ended_ = true;
        }
        stop();
    }

private:
    const fs::path file_;
    const Inbox::Handlers handlers_;
    std::mutex lock_;
    bool taking_ = true;
    bool ended_ = false;
    std::shared_ptr<Inbox::Listener> listener_;
};

std::atomic<InboxKeeper*> runningInbox{nullptr};

// The launcher ends: a later start, and one whose lines were not handed on
// yet, goes on without it; the links Kestro never took are said.
void ending() {
    if (InboxKeeper* keeper = runningInbox.load()) keeper->end();
    if (const size_t left = OpenLinks::count(); left > 0)
        log("launcher: " + std::to_string(left) + " kestro:// link(s) never reached Kestro");
}

}  // namespace

void AppDelegate::didFinishLaunching() {
    launcher_.ui.installMenu();
    std::thread([&launcher = launcher_, wait = capturesWait_] {
        const int status = launcher.run();
        ending();
        launcher.ui.captures().waitFor(wait);
        log("launcher: exit " + std::to_string(status));
        terminateProcess(status);
    }).detach();
}

bool AppDelegate::shouldHandleReopen() {
    log("launcher: reopened");
    launcher_.reopened();
    return false;
}

void AppDelegate::open(const std::vector<std::string>& urls, const std::shared_ptr<Inbox::Receipt>& receipt) {
    if (!receipt) {
        launcher_.opened(urls);
        return;
    }
    const std::optional<uint64_t> batch =
        launcher_.opened(urls, [receipt](bool delivered) { delivered ? receipt->delivered() : receipt->undelivered(); });
    if (!batch) receipt->undelivered();
    else if (*batch != 0) receipt->hold([batch = *batch] { return OpenLinks::recall(batch); });
}

void stopForSignal(Launcher& launcher, int signal, std::chrono::milliseconds grace) {
    // A second signal while the application is being stopped changes nothing.
    static std::atomic<bool> stopping{false};
    const bool first = !stopping.exchange(true);
    if (first) ending();
    log("launcher: signal " + std::to_string(signal) + "; stopping Kestro");
    const int status = 128 + signal;
    if (!first) return;
    const auto application = launcher.current.stop();
    if (!application) terminateProcess(status);
    application->terminate();
    std::thread([application, grace, status] {
        if (!application->waitExit(grace)) {
            application->kill();
            application->waitExit(std::chrono::seconds(1));
        }
        terminateProcess(status);
    }).detach();
}

namespace {

bool asksForVersion(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) return true;
    return false;
}

// The start failed because another process holds the lock and answers nothing.
constexpr int kLockHeldUnanswered = 1;
// The running launcher didn't take this start's links.
constexpr int kLinksRefused = 1;

// How long a start tries to reach the launcher that holds the lock.
constexpr auto kPassing = std::chrono::seconds(10);
// How often a start that finds nobody listening looks at who holds the lock.
constexpr auto kLookAgain = std::chrono::milliseconds(500);

// What came of a start that found the lock held.
enum class Passed { on, refused, lockFreed, unheard };

// Another launcher holds the lock: it is told of this start, so that a link
// opened or a second click reaches it. A launcher handed the start passes on
// only its links, and with none only asks whether it answers. When the one
// holding the lock ends meanwhile, this start goes on in its place with its
// links; when what holds it is no launcher, nothing will answer.
Passed passToRunningLauncher(const fs::path& inbox, const fs::path& lockFile, const Options& options) {
    std::vector<std::string> links = OpenLinks::validOnly(options.links);
    if (links.size() > Inbox::mostLinks) {
        log("launcher: " + std::to_string(links.size() - Inbox::mostLinks) +
            " kestro:// link(s) not delivered: a start passes on at most " + std::to_string(Inbox::mostLinks));
        links.resize(Inbox::mostLinks);
    }
    std::vector<std::string> lines;
    for (const auto& link : links) lines.push_back("link " + link);
    if (lines.empty() && !options.startNow) lines.push_back("reopen");

    bool lockFreed = false;
    std::optional<std::chrono::steady_clock::time_point> looked;
    const int error = Inbox::deliver(inbox, lines, kPassing, [&](int error) {
        if (InstanceLock::take(lockFile, std::chrono::milliseconds(0))) return lockFreed = true;
        // Nobody listens. A launcher binds its inbox a moment after it took the lock; nothing else ever will.
        if (error != ECONNREFUSED && error != ENOENT) return false;
        const auto now = std::chrono::steady_clock::now();
        if (looked && now - *looked < kLookAgain) return false;
        looked = now;
        const std::vector<pid_t> holders = InstanceLock::holders(lockFile);
        return !holders.empty() && !InstanceLock::launcherAmong(holders);
    });
    if (error == 0) {
        if (!links.empty())
            log("launcher: passed " + std::to_string(links.size()) + " kestro:// link(s) on to the running launcher");
        else if (!lines.empty())
            log("launcher: passed the reopening on to the running launcher");
        return Passed::on;
    }
    if (error == EPROTO) {
        log("launcher: " + std::to_string(links.size()) +
            " kestro:// link(s) not delivered: the running launcher has no room for them now");
        return Passed::refused;
    }
    if (lockFreed || InstanceLock::take(lockFile, std::chrono::milliseconds(0))) {
        log("launcher: the launcher that owned " + lockFile.string() + " has ended; starting in its place");
        return Passed::lockFreed;
    }
    log("launcher: could not reach the running launcher at " + inbox.string() + ": " + errnoText(error));
    if (!links.empty()) log("launcher: " + std::to_string(links.size()) + " kestro:// link(s) not delivered");
    return Passed::unheard;
}

// The lock is held, and nothing answers for it: a launcher that hangs, or
// something it left running. Said on standard error and in the log, and
// with a display in the window until it is closed; "Try again" starts over.
[[noreturn]] void lockHeldUnanswered(const LauncherPaths& paths, const fs::path& lockFile, char** argv) {
    const std::string holders = InstanceLock::describeProcesses(InstanceLock::holders(lockFile));
    log("launcher: another launcher owns " + lockFile.string() + " but doesn't answer; the lock is held by " +
        holders + "; Kestro can't start until it ends");
    if (!MainQueue::hasDisplay()) terminateProcess(kLockHeldUnanswered);

    static LauncherWindow& window = *new LauncherWindow(paths.logs(), std::nullopt);
    window.onCommand = [argv](LauncherCommand command) {
        if (command == LauncherCommand::start) {
            ::execv("/proc/self/exe", argv);
            log("launcher: could not start again: " + errnoText(errno));
        }
        terminateProcess(kLockHeldUnanswered);
    };
    MainQueue::async([] { window.installMenu(); });
    window.update(LauncherWindow::Show::front, [holders](LauncherViewState& view) {
        view.phase = LauncherViewState::Phase::failed;
        view.title = "Kestro can\u2019t start";
        view.offerRecovery = false;
        view.reason = "Another Kestro launcher holds its lock but doesn\u2019t answer: " + holders +
                      ". Quit it, then try again.";
    });
    MainQueue::run();
    terminateProcess(kLockHeldUnanswered);
}

}  // namespace

int startUp(int argc, char** argv) {
    // Nothing is created and nothing logged for the build number, the usage or refused arguments.
    if (asksForVersion(argc, argv)) {
        std::printf("%lld\n", static_cast<long long>(LauncherUpdater::ownVersion()));
        terminateProcess(0);
    }
    if (const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
        std::holds_alternative<OptionsExit>(parseOptions(arguments)))
        parseOptions(argc, argv);  // prints the answer and ends the process
    LauncherPaths paths;
    try {
        paths = LauncherPaths::resolve();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", escapeControl(error.what()).c_str());
        terminateProcess(1);
    }
    std::error_code ignored;
    fs::create_directories(paths.logs(), ignored);
    trimLog(paths.launcherLog());
    trimLog(paths.electronLog());
    trimLog(paths.installLog());
    // Leaked on purpose: threads may log until the process ends.
    Logger::setShared(new Logger(paths.launcherLog()));

    Options options = parseOptions(argc, argv);

    // Adoption edits the environment, so it comes before GTK or any thread.
    const fs::path lockFile = paths.root / "launcher.lock";
    LauncherTrial::adopt(lockFile);
    // Children's environments are built from this copy, taken before anything else reads it.
    startupEnvironment();

    MainQueue::prepare(WindowToolkit::openToolkitDisplay);
    if (!options.selfTest && !options.startNow && ModifierKeys::optionHeld()) options.recovery = true;

    if (!LauncherTrial::onTrial())
        if (auto installed = InstalledCopy::of(Bundle::main().url()))
            InstalledCopy::forward(*installed, options.links);

    const auto wait = options.startNow ? std::chrono::seconds(10) : std::chrono::seconds(0);
    const fs::path inbox = paths.root / "launcher.sock";
    if (!InstanceLock::take(lockFile, wait)) {
        const Passed passed = options.selfTest ? Passed::on : passToRunningLauncher(inbox, lockFile, options);
        if (passed == Passed::unheard) lockHeldUnanswered(paths, lockFile, argv);
        if (passed == Passed::refused) terminateProcess(kLinksRefused);
        if (passed == Passed::on) {
            log("launcher: another launcher owns " + lockFile.string() + "; exiting");
            terminateProcess(options.selfTest ? 1 : 0);
        }
    }

    if (options.recovery && !LauncherTrial::onTrial()) TrialRecord::clearRefused(paths.root);
    DownloadSource::handOver(paths.root);

    // Lives until the process ends.
    static Launcher& launcher = *new Launcher(options, paths);
    // The instance lock is held: what the start will ask of the checkout is read while the rest starts up.
    if (!options.recovery) launcher.readAheadOfStart();
    LauncherTrial::setOnReopen([] { launcher.reopened(); });
    LauncherTrial::setOnLink([] { launcher.linkWaiting(); });
    // Started to open links: they wait for the application.
    launcher.opened(options.links);

    if (!LauncherTrial::onTrial() && !options.selfTest && InstalledCopy::registrable(Bundle::main().url()))
        std::thread([] { LauncherUpdater::registerLinks(Bundle::main().url()); }).detach();

    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        MainQueue::onSignal(signal, [signal] { stopForSignal(launcher, signal); });

    static AppDelegate& delegate = *new AppDelegate(launcher);
    MainQueue::async([] { delegate.didFinishLaunching(); });

    // Later starts reach this launcher through its inbox; one on trial takes
    // it over once the launcher that started it has gone. A start is answered
    // once what it said was handled on the main queue, and its links have
    // gone on to the application or to another launcher (or wait for the
    // application's next run).
    static InboxKeeper& keeper = *new InboxKeeper(
        inbox, {.reopen = [] { delegate.shouldHandleReopen(); },
                .links = [](const std::vector<std::string>& urls, const std::shared_ptr<Inbox::Receipt>& receipt) {
                    delegate.open(urls, receipt);
                },
                .runOn = [](std::function<void()> work) { MainQueue::async(std::move(work)); }});
    runningInbox = &keeper;
    launcher.updater.stopTakingLinks = [] { keeper.stop(); };
    launcher.updater.takeLinksAgain = [] { keeper.again(); };
    if (LauncherTrial::onTrial())
        LauncherTrial::whenParentGone([inbox] {
            // Its inbox goes with its process, a moment after its end of the socket.
            std::thread([inbox] {
                while (Inbox::answering(inbox)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                keeper.listen();
            }).detach();
        });
    else
        keeper.listen();
    MainQueue::run();
    return 0;
}

}  // namespace kestro
