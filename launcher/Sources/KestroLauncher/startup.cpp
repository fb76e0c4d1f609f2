#include "startup.h"

#include "Platform/bundle.h"
#include "Platform/inbox.h"
#include "Platform/main_queue.h"
#include "base/errors.h"
#include "base/logger.h"
#include "base/process_exit.h"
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
#include "window/toolkit.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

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

// Another launcher holds the lock: it is told of this start, so that a link
// opened or a second click reaches it. A launcher handed the start passes on
// only its links.
void passToRunningLauncher(const fs::path& inbox, const Options& options) {
    const std::vector<std::string> links = OpenLinks::validOnly(options.links);
    std::vector<std::string> lines;
    for (const auto& link : links) lines.push_back("link " + link);
    if (lines.empty() && !options.startNow) lines.push_back("reopen");
    if (lines.empty()) return;
    if (const int error = Inbox::deliver(inbox, lines, std::chrono::seconds(10)); error != 0)
        log("launcher: could not reach the running launcher at " + inbox.string() + ": " + errnoText(error));
    else if (links.empty())
        log("launcher: passed the reopening on to the running launcher");
    else
        log("launcher: passed " + std::to_string(links.size()) + " kestro:// link(s) on to the running launcher");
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
        std::fprintf(stderr, "%s\n", error.what());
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
        if (!options.selfTest) passToRunningLauncher(inbox, options);
        log("launcher: another launcher owns " + lockFile.string() + "; exiting");
        terminateProcess(options.selfTest ? 1 : 0);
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
    // it over once the launcher that started it has gone.
    const auto listen = [inbox] {
        Inbox::listen(inbox, {.reopen = [] { MainQueue::async([] { delegate.shouldHandleReopen(); }); },
                              .links = [](const std::vector<std::string>& urls) {
                                  MainQueue::async([urls] { delegate.open(urls); });
                              }});
    };
    if (LauncherTrial::onTrial())
        LauncherTrial::whenParentGone([listen, inbox] {
            // Its inbox goes with its process, a moment after its end of the socket.
            std::thread([listen, inbox] {
                while (Inbox::answering(inbox)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                listen();
            }).detach();
        });
    else
        listen();
    MainQueue::run();
    return 0;
}

}  // namespace kestro
