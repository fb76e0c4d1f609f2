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
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;

void AppDelegate::didFinishLaunching() {
    launcher_.ui.installMenu();
    std::thread([&launcher = launcher_, wait = capturesWait_] {
        const int status = launcher.run();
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

void AppDelegate::open(const std::vector<std::string>& urls) { launcher_.opened(urls); }

void stopForSignal(Launcher& launcher, int signal, std::chrono::milliseconds grace) {
    log("launcher: signal " + std::to_string(signal) + "; stopping Kestro");
    const int status = 128 + signal;
    // A second signal while the application is being stopped changes nothing.
    static std::atomic<bool> stopping{false};
    if (stopping.exchange(true)) return;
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

// Another launcher holds the lock: it is told of this start, so that a link
// opened or a second click reaches it. A launcher handed the start passes on
// only its links, and with none only asks whether it answers. False when it
// couldn't be reached.
bool passToRunningLauncher(const fs::path& inbox, const Options& options) {
    const std::vector<std::string> links = OpenLinks::validOnly(options.links);
    std::vector<std::string> lines;
    for (const auto& link : links) lines.push_back("link " + link);
    if (lines.empty() && !options.startNow) lines.push_back("reopen");
    if (const int error = Inbox::deliver(inbox, lines, std::chrono::seconds(10)); error != 0) {
        log("launcher: could not reach the running launcher at " + inbox.string() + ": " + errnoText(error));
        return false;
    }
    if (!links.empty())
        log("launcher: passed " + std::to_string(links.size()) + " kestro:// link(s) on to the running launcher");
    else if (!lines.empty())
        log("launcher: passed the reopening on to the running launcher");
    return true;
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

// The inbox later starts reach this launcher through, while it takes links:
// not once it hands Kestro to another launcher, unless that failed.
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
    void again() {
        {
            std::lock_guard guard(lock_);
            taking_ = true;
        }
        listen();
    }

private:
    const fs::path file_;
    const Inbox::Handlers handlers_;
    std::mutex lock_;
    bool taking_ = true;
    std::shared_ptr<Inbox::Listener> listener_;
};

// How long the inbox waits for what a later start said to be handled before it answers all the same.
constexpr auto kHandling = std::chrono::seconds(5);

// Runs the work on the main queue and returns once it ran, or after `most`.
void onMainQueueAndWait(std::function<void()> work, std::chrono::milliseconds most) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    MainQueue::async([work = std::move(work), done] {
        work();
        done->set_value();
    });
    ran.wait_for(most);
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
        const bool passed = options.selfTest || passToRunningLauncher(inbox, options);
        // Unless the one holding it ended meanwhile, leaving the start to this one.
        if (!passed && !InstanceLock::take(lockFile, std::chrono::seconds(0))) lockHeldUnanswered(paths, lockFile, argv);
        if (passed) {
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
    // once what it said was handled here.
    static InboxKeeper& keeper = *new InboxKeeper(
        inbox, {.reopen = [] { onMainQueueAndWait([] { delegate.shouldHandleReopen(); }, kHandling); },
                .links = [](const std::vector<std::string>& urls) {
                    onMainQueueAndWait([urls] { delegate.open(urls); }, kHandling);
                }});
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
