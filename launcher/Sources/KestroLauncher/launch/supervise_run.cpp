/*
 * Starts the application, follows that one run until its process ends, and turns the ending into
 * an Outcome. superviseRun works out which commit is about to run, opens the start report, creates
 * the process and hands it to Run. Run's loop takes timers, messages and the exit one at a time
 * from the process's event queue. The handlers share a few facts, such as when it became ready,
 * why it failed, what exit it announced and who asked it to quit, and onExit weighs them in a
 * fixed order. Stopping the process doesn't end the loop: its exit event still has to arrive.
 */
#include "launch/launcher.h"

#include "LauncherUI/source_keeper.h"
#include "base/clock_text.h"
#include "base/logger.h"
#include "base/text.h"
#include "counts/setup_report.h"
#include "foundation/json_fields.h"
#include "foundation/repo_facts.h"
#include "foundation/shell.h"
#include "update/open_links.h"
#include "window/update_hold.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

namespace kestro {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Stage = SetupReport::Stage;
using Kind = Launcher::Outcome::Kind;

// The values go in by position: kind, reason, seconds since ready, detail, output. A change to the
// order of Outcome's fields has to be followed in each of these functions.
Launcher::Outcome Launcher::Outcome::quitBeforeReady(std::vector<std::string> output) {
    return {Kind::quitBeforeReady, {}, 0, {}, std::move(output)};
}
Launcher::Outcome Launcher::Outcome::crashed(double sinceReady, std::string detail, std::vector<std::string> output) {
    return {Kind::crashed, {}, sinceReady, std::move(detail), std::move(output)};
}
Launcher::Outcome Launcher::Outcome::failed(std::string reason, std::vector<std::string> output) {
    return {Kind::failed, std::move(reason), 0, {}, std::move(output)};
}
Launcher::Outcome Launcher::Outcome::quit() { return {Kind::quit, {}, 0, {}, {}}; }
Launcher::Outcome Launcher::Outcome::relaunch() { return {Kind::relaunch, {}, 0, {}, {}}; }

namespace {

// An exit with this code means "start me again". It ends the run as a relaunch even after a
// self-test asked for a quit, but a shut down or a recorded failure goes before it.
constexpr int kRelaunchCode = 75;
constexpr double kHoldGiveUp = 30;       // a hold window goes after this long without news
constexpr double kHoldHideAfter = 0.25;  // the hold stays this long after ready, until the window is up
// How long the self-test waits before it looks again whether hydration has finished.
constexpr double kSelfTestRecheck = 0.5;
// The least time the application stays up after ready when the self-test takes captures.
constexpr double kSelfTestCaptureHold = 4;

// An announced exit code as the run takes it. A whole number that fits is
// taken as it is; anything else that is a number is brought into range
// without ever becoming 0, so no clean exit is made up that the application
// did not announce. Missing or not a number is 0.
int32_t announcedCode(const nlohmann::json* code) {
    constexpr auto lowest = std::numeric_limits<int32_t>::min();
    constexpr auto highest = std::numeric_limits<int32_t>::max();
    if (code == nullptr || !code->is_number()) return 0;
    // This test comes first because is_number_integer is also true for unsigned values, and one
    // above the int64_t range would turn negative there. Example: 4294967296 becomes 2147483647,
    // where a bare cast would give 0 and look like a clean exit.
    if (code->is_number_unsigned()) return code->get<uint64_t>() > static_cast<uint64_t>(highest)
                                              ? highest
                                              : static_cast<int32_t>(code->get<uint64_t>());
    if (code->is_number_integer()) {
        const int64_t value = code->get<int64_t>();
        return value > highest ? highest : value < lowest ? lowest : static_cast<int32_t>(value);
    }
    const double value = code->get<double>();
    // Both tests are written negated so that NaN, which fails every comparison, ends here as the
    // highest value instead of reaching the cast. What passes both still fits after rounding:
    // 2147483646.5 becomes 2147483647.
    if (!(value < highest)) return highest;
    if (!(value > lowest)) return lowest;
    // A fraction goes away from zero: 0.5 is 1, -0.5 is -1.
    return static_cast<int32_t>(value < 0 ? std::floor(value) : std::ceil(value));
}

// Invalid UTF-8 is replaced rather than thrown on, so logging an odd message can't end the run.
std::string text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One run: the state a run keeps between its events, and what each event does.
class Run {
public:
    // Timings and folders are copied for the whole run, while the launcher is held by reference
    // and must outlive this object.
    Run(Launcher& launcher, std::shared_ptr<ElectronProcess> process, std::string appName, std::string head,
        std::optional<std::string> bundleCommit, std::string startVersion)
        : launcher_(launcher),
          process_(std::move(process)),
          appName_(std::move(appName)),
          head_(std::move(head)),
          bundleCommit_(std::move(bundleCommit)),
          startVersion_(std::move(startVersion)),
          timings_(launcher.supervisionTimings),
          paths_(launcher.paths()) {}

    // The outcome once the process has ended.
    Launcher::Outcome loop() {
        // Timers and messages go back round the loop; an exit is the normal way out. An empty
        // event means the queue closed without an exit, so nothing is known about how the process
        // ended.
        for (;;) {
            std::optional<ElectronProcess::Event> event = process_->events().next();
            if (!event) return Launcher::Outcome::failed("Lost track of Kestro.", {});
            if (const auto* timer = std::get_if<ElectronProcess::Timer>(&*event))
                onTimer(timer->name);
            else if (const auto* message = std::get_if<ElectronProcess::Message>(&*event))
                onMessage(message->object);
            else
                return onExit(std::get<ElectronProcess::Exited>(*event));
        }
    }

    // The launcher is stopping: the run ends as a shut down would.
    void stopAtOnce() {
        // Called before loop(), which then picks up the exit. With shutdownAsked_ set, onExit
        // gives quit however the process ends, so the signal sent here isn't taken for a crash.
        log("supervisor: the launcher is stopping; stopping " + appName_);
        shutdownAsked_ = true;
        quitAsked_ = true;
        process_->terminate();
    }

private:
    // Relies on superviseRun having filled setupStartup before it creates the Run.
    SetupStartup& startup() { return *launcher_.setupStartup; }
    SetupReport& setup() { return launcher_.setup(); }

    void terminate() { process_->terminate(); }

    void onTimer(const std::string& name) {
        // Re-arms itself until the application is ready, so the report keeps being touched during
        // a long start. superviseRun sets the first one, and leaves it out while the install stage
        // is active.
        if (name == "start-touch") {
            if (readyAt_) return;
            setup().touch(Stage::start);
            process_->after(seconds(timings_.startTouch), "start-touch");
        } else if (name == "ready-timeout") {
            // An application that is ready, already failed or on its way out is left alone.
            // failure_ is set before terminating, so that onExit gives the timeout as the reason
            // and not the signal that follows.
            if (readyAt_ || failure_ || announcedExit_) return;
            const std::string timeout = std::to_string(Shell::wholeSeconds(launcher_.options.readyTimeout));
            log("supervisor: no ready within " + timeout + "s");
            startup().termination = "timeout";
            failure_ = "Kestro didn't finish starting within " + timeout + " seconds";
            terminate();
        } else if (name == "stable") {
            // Without a commit from either git or the bundle there is nothing to mark as working.
            if (failure_ || (head_.empty() && !bundleCommit_)) return;
            markStable();
        } else if (name == "self-test-quit") {
            // The self-test lets a running hydration finish before it quits, looking again every
            // half second, unless the test is meant to quit during setup.
            const bool hydrating = launcher_.hydration(
                [](const Launcher::Hydration& hydration) { return hydration.hydrating && !hydration.finished; });
            if (hydrating && !launcher_.quitDuringSetupTest())
                process_->after(seconds(kSelfTestRecheck), "self-test-quit");
            else
                askToQuit(false);
        } else if (name == "shutdown") {
            askToQuit(true);
        } else if (name == "focus") {
            // An application that said it exits takes no link: they wait for the next run, or go back.
            if (!readyAt_ || failure_ || announcedExit_) return;
            focus();
        } else if (name.starts_with("focus-timeout-")) {
            // The number in the name ties a timeout to its own request. After a second focus the
            // count is 2, so "focus-timeout-1" does nothing and the newer request gets its full
            // time.
            if (!focusPending_ || name != "focus-timeout-" + std::to_string(focusCount_)) return;
            log("supervisor: " + appName_ + " didn't come forward; showing the launcher window");
            focusPending_ = false;
            launcher_.ui.update(LauncherWindow::Show::front, [](LauncherViewState&) {});
        } else if (name == "quit-timeout") {
            // Once an exit is announced, "exit-grace" sets the limit, so this timer must not cut
            // the teardown short.
            if (announcedExit_) return;
            log("supervisor: " + appName_ + " did not quit in time; terminating");
            terminate();
        } else if (name == "exit-grace") {
            // Getting here means the exit event hasn't been handled yet, since that would have
            // ended the loop. teardownLate_ lets onExit say that the announced code stands
            // although the cleanup was cut off.
            log("supervisor: " + appName_ + "'s teardown is still running " +
                std::to_string(Shell::wholeSeconds(timings_.exitGrace)) + "s after it announced its exit; terminating");
            terminate();
            teardownLate_ = true;
        }
    }

    // The two flags lead to different endings: after a plain quit request an unclean exit is a
    // failure, while after a shut down any exit counts as quit. The timer covers an application
    // that doesn't react.
    void askToQuit(bool shutdown) {
        log("supervisor: " + std::string(shutdown ? "Shut down" : "self-test") + " asks " + appName_ + " to quit");
        process_->send({{"op", "quit"}});
        process_->after(seconds(timings_.quitTimeout), "quit-timeout");
        quitAsked_ = true;
        if (shutdown) shutdownAsked_ = true;
    }

    // A run from the bundle has no head, so its commit is recorded by the launcher; otherwise the
    // git ref is moved. It uses the commit read before the start, because the application may have
    // moved HEAD since. A failed update is logged and the run goes on.
    void markStable() {
        if (head_.empty()) {
            launcher_.markBundleKnownGood(*bundleCommit_);
            return;
        }
        const auto git = launcher_.git();
        if (!git) return;
        try {
            git->run({"update-ref", "refs/kestro/known-good", head_}, paths_.app());
            log("supervisor: " + std::to_string(Shell::wholeSeconds(launcher_.options.stableSeconds)) +
                "s stable; refs/kestro/known-good = " + shortCommit(head_));
        } catch (const std::exception& error) {
            log("supervisor: could not mark known-good: " + std::string(error.what()));
        }
    }

    // Sends at most one waiting link per call and posts itself again for the rest. With three
    // links it runs three times, and just the last timeout, "focus-timeout-3", still counts.
    void focus() {
        ++focusCount_;
        const std::optional<bool> sent =
            OpenLinks::sendNext([&](const std::string& link) { return process_->send({{"op", "focus"}, {"url", link}}); });
        // No value means no link was waiting, so a plain focus goes out; false means a link was
        // waiting but couldn't be sent.
        if (!sent) {
            process_->send({{"op", "focus"}});
        } else if (!*sent) {
            // Its channel is closing: the link waits for the next start of Kestro.
            log("supervisor: " + appName_ + " could not be sent a kestro:// link; it waits for the next start");
            return;
        } else if (OpenLinks::count() > 0) {
            process_->postTimer("focus");
        }
        process_->after(seconds(timings_.focusTimeout), "focus-timeout-" + std::to_string(focusCount_));
        focusPending_ = true;
    }

    // Reads the application's messages by their "op". A missing one becomes an empty string and
    // ends in the last branch, which logs the message and does nothing else.
    void onMessage(const nlohmann::json& message) {
        const std::string op = jsonString(message, "op").value_or("");
        if (op == "startup") {
            if (readyAt_ || failure_ || announcedExit_) return;
            // The report is touched when the phase really changes, not for a repeated message.
            const std::string before = startup().phase;
            startup().advance(jsonString(message, "phase"));
            if (startup().phase != before) setup().touch(Stage::start);
        } else if (op == "ready") {
            if (!readyAt_) ready();
        } else if (op == "focused") {
            focusPending_ = false;
        } else if (op == "sign" || op == "sign-commit") {
            launcher_.handleSign(message, *process_, op == "sign-commit");
        } else if (op == "prepared") {
            launcher_.adoptPrepared(message);
        } else if (op == "hold") {
            // A hold that can't be read is dropped. The raw message is kept in lastHold until
            // superviseRun has started the next application.
            const std::optional<UpdateHold> hold = UpdateHold::from(message);
            if (!hold) return;
            log("supervisor: holding the window for a restart");
            launcher_.lastHold = message;
            launcher_.hold.show(*hold, kHoldGiveUp);
        } else if (op == "exiting") {
            // From here the application counts as leaving: a late ready, further focus requests
            // and the ready and quit timeouts are ignored, and "exit-grace" takes over. An
            // announcement without a code counts as 0.
            announcedExit_ = announcedCode(jsonMember(message, "code"));
            if (const nlohmann::json* expected = jsonMember(message, "expected");
                expected && expected->is_boolean() && expected->get<bool>())
                exitExpected_ = true;
            log("supervisor: " + appName_ + " is exiting with " + std::to_string(*announcedExit_));
            process_->after(seconds(timings_.exitGrace), "exit-grace");
            // A relaunch or an expected exit closes the start stage here without a result, before
            // the process has ended.
            if (*announcedExit_ == kRelaunchCode || exitExpected_)
                setup().end(Stage::start, std::nullopt, std::nullopt, std::nullopt);
        } else if (op == "failed") {
            const std::string reason = jsonString(message, "reason").value_or("unknown");
            log("supervisor: " + appName_ + " reported failure: " + reason);
            // The first reason wins. A later report is logged but doesn't replace it, and neither
            // does one that arrives after the ready timeout.
            if (failure_) return;
            startup().advance("host-connected");
            startup().termination = "reported-failure";
            failure_ = "Kestro reported a problem: " + reason;
            terminate();
        } else {
            log("supervisor: ignored message " + text(message));
        }
    }

    // The turning point of a run: it stops the ready timeout, starts the clock for "stable" and
    // for a later crash, and swaps the launcher's window for the application's.
    void ready() {
        // The process is already being stopped or is leaving, so a ready that was still on its way
        // must not hide the window or confirm a trial.
        if (failure_ || announcedExit_) {
            log("supervisor: " + appName_ + " reported ready after this run was ended; ignored");
            return;
        }
        readyAt_ = Clock::now();
        startup().ready = true;
        log("supervisor: ready");
        // Focus events that came before ready were dropped, so links that arrived during the start
        // need a new one.
        if (OpenLinks::count() > 0) process_->postTimer("focus");
        if (setup().active(Stage::install)) {
            setup().end(Stage::install, "done", std::nullopt, std::nullopt);
            setup().flushLater();
        }
        setup().startReady(startVersion_, paths_.startReadyFile());
        if (launcher_.bundleStage) {
            const LauncherState recorded = launcher_.state.current();
            // Just the first ready of a bundle is recorded. The test is repeated inside the update
            // because recorded is a copy and the state may have changed since it was taken.
            if (recorded.bundleCommit && !recorded.bundleReadyAt)
                launcher_.state.update(paths_, [](LauncherState& state) {
                    if (state.bundleCommit && !state.bundleReadyAt) state.bundleReadyAt = isoTimeSeconds();
                });
            launcher_.startHydration();
        }
        launcher_.hold.hide(kHoldHideAfter);
        // The version shown is the first seven characters of the commit; it is empty for a run
        // from the bundle, which has no head.
        launcher_.ui.update(LauncherWindow::Show::hide, [version = head_.substr(0, 7)](LauncherViewState& view) {
            view.phase = LauncherViewState::Phase::running;
            view.version = version;
        });
        process_->after(seconds(launcher_.options.stableSeconds), "stable");
        launcher_.updater.confirmTrial();
        launcher_.updater.startedSuccessfully();
        if (launcher_.options.selfTest) {
            double quitAfter = launcher_.options.hold;
            if (launcher_.options.captureDir) {
                launcher_.ui.captureRunning();
                // Captures need the application up for a while: a hold of 1 second becomes 4, and
                // one of 10 stays 10.
                quitAfter = std::max(quitAfter, kSelfTestCaptureHold);
            }
            process_->after(seconds(quitAfter), "self-test-quit");
        }
    }

    // The order of the tests decides the outcome: shut down, recorded failure, relaunch, unclean
    // exit after a quit request, clean exit, stop before ready, crash. Moving one changes what the
    // user is told.
    Launcher::Outcome onExit(const ElectronProcess::Exited& exited) {
        // The rest of the output is read before the last lines are taken, so that what the
        // application wrote just before its end is among them.
        if (!process_->drainOutputAfterExit())
            log("supervisor: " + appName_ + "'s output pipe is still held open by processes it started");
        std::vector<std::string> output = process_->lastLines();
        const std::string detail = exited.signal != 0 ? "signal " + std::to_string(exited.signal)
                                                      : "exit " + std::to_string(exited.code);
        log("supervisor: " + appName_ + " exited (" + detail + ")");

        if (shutdownAsked_) {
            // The announced code goes before the real one, because a teardown cut off by
            // "exit-grace" ends by a signal even though the application announced 0.
            const bool clean = announcedExit_ ? *announcedExit_ == 0 : exited.code == 0 && exited.signal == 0;
            if (!clean)
                log("supervisor: " + appName_ + " didn't quit cleanly when shut down (" + detail +
                    "); quitting anyway");
            // A shut down during the start closes the stage as abandoned, with the way it ended.
            // If the start stage is no longer active there is nothing to close.
            if (setup().active(Stage::start)) {
                if (announcedExit_) startup().advance("host-connected");
                startup().termination = announcedExit_      ? SetupStartup::exitBucket(*announcedExit_, 0)
                                        : exited.signal != 0 ? SetupStartup::exitBucket(-1, exited.signal)
                                                             : SetupStartup::exitBucket(exited.code, 0);
                setup().end(Stage::start, "abandoned", std::nullopt, startup());
            }
            return Launcher::Outcome::quit();
        }
        // Tested before the exit code: the launcher itself terminated the process after setting
        // this, so its signal says nothing about the cause.
        if (failure_) return Launcher::Outcome::failed(*failure_, std::move(output));

        int32_t code = exited.signal != 0 ? -1 : exited.code;
        int32_t signal = exited.signal;
        // An announced exit replaces the real one completely. Announced 0 and then ended by signal
        // 15 becomes code 0 and signal 0, which is clean; without the announcement it would be
        // code -1 with signal 15.
        if (announcedExit_) {
            code = *announcedExit_;
            signal = 0;
            if (teardownLate_) {
                log("supervisor: " + appName_ + "'s teardown did not finish; its announced exit " +
                    std::to_string(code) + " stands but cleanup is incomplete");
                startup().advance("host-connected");
            }
        }
        startup().termination = SetupStartup::exitBucket(code, signal);
        if (signal == 0 && code == kRelaunchCode) return Launcher::Outcome::relaunch();
        const bool clean = code == 0 && signal == 0;
        if (quitAsked_ && !clean)
            return Launcher::Outcome::failed("Kestro didn't quit cleanly when asked (" + detail + ").",
                                             std::move(output));
        if (clean) {
            // A self-test has to reach ready, so even a clean exit before that fails it. In a
            // normal run the same exit is quitBeforeReady, unless a quit was asked for or the
            // application said the exit was expected.
            if (!readyAt_ && launcher_.options.selfTest)
                return Launcher::Outcome::failed("Kestro quit before it finished starting.", std::move(output));
            if (!readyAt_ && !quitAsked_ && !exitExpected_)
                return Launcher::Outcome::quitBeforeReady(std::move(output));
            return Launcher::Outcome::quit();
        }
        if (!readyAt_)
            return Launcher::Outcome::failed("Kestro stopped before it finished starting (" + detail + ").",
                                             std::move(output));
        // readyAt_ is set here, since the test above returned otherwise. The clock is steady, so
        // changing the system time doesn't alter the result.
        const double sinceReady = std::chrono::duration<double>(Clock::now() - *readyAt_).count();
        return Launcher::Outcome::crashed(sinceReady, detail, std::move(output));
    }

    static std::chrono::duration<double> seconds(double value) { return std::chrono::duration<double>(value); }

    Launcher& launcher_;
    const std::shared_ptr<ElectronProcess> process_;
    const std::string appName_;
    const std::string head_;
    const std::optional<std::string> bundleCommit_;
    const std::string startVersion_;
    const Launcher::SupervisionTimings timings_;
    const LauncherPaths paths_;

    // Empty until a ready is accepted; most handlers use it to tell a start from a running
    // application.
    std::optional<Clock::time_point> readyAt_;
    std::optional<std::string> failure_;  // the reason the run ends as failed
    // Set as soon as the application says it is leaving, which can be well before the process
    // ends.
    std::optional<int32_t> announcedExit_;
    bool exitExpected_ = false;
    bool quitAsked_ = false;
    bool shutdownAsked_ = false;
    bool teardownLate_ = false;
    bool focusPending_ = false;
    int focusCount_ = 0;
};

}  // namespace

// Blocks until the application has ended. The commit and the report have to be settled before the
// process is created, because from then on the application may move HEAD and its events write to
// the report.
Launcher::Outcome Launcher::superviseRun(const fs::path& electronApp) {
    const auto treeSigner = signer();
    if (!treeSigner) return Outcome::failed("The launcher is not set up.", {});
    const LauncherPaths at = paths();
    const bool fromBundle = bundleStage;
    const std::optional<GitTool> tool = git();

    // Stays empty for a run from the bundle, without git, or when HEAD can't be read. Such a run
    // can still start, but no git ref is marked as working for it.
    std::string head;
    if (!fromBundle && tool) {
        try {
            head = tool->run({"rev-parse", "HEAD"}, at.app());
        } catch (const std::exception&) {
            head.clear();
        }
    }
    const std::optional<std::string> bundleCommit =
        fromBundle ? state.current().bundleCommit : std::optional<std::string>();
    // Set just for an application known to be the published one: no source, backend or server of
    // its own, and either the published bundle or a HEAD equal to the published ref.
    std::optional<std::string> publishedCommit;
    if (!options.source && !options.backend && !at.server) {
        if (fromBundle && setupPublishedBundle)
            publishedCommit = state.current().bundleCommit;
        else if (tool && !head.empty() && refCommit(*tool, SK_PUBLISHED_REF) == head)
            publishedCommit = head;
    }
    // The application may move HEAD from now on.
    RepoFacts::stop();
    // No engine gives no version. An engine with an unpublished commit is reported as "other", so
    // its real version is given just together with a published commit.
    const std::optional<std::string> engineVersion =
        !engine ? std::nullopt : publishedCommit ? std::optional<std::string>(engine->version) : "other";
    setupStartup.emplace(publishedCommit, engineVersion);
    setupStartup->head = head;
    // Read once and used for both ways out below. While the install stage is active, this start
    // belongs to it and no start of its own is opened.
    const bool installActive = setup().active(Stage::install);
    const std::string startVersion = SetupReport::startVersion(
        !head.empty() ? head : bundleCommit.value_or(""),
        engine ? std::optional<std::string>(engine->version) : std::nullopt);
    const std::string appName = engine ? "kestro-engine" : "Electron";

    std::shared_ptr<ElectronProcess> process;
    try {
        if (engine)
            process = std::make_shared<ElectronProcess>(engine->bin, std::vector<std::string>{}, at.app(),
                                                        engineEnvironment(), at.electronLog(), true,
                                                        supervisionTimings.process);
        else
            process = std::make_shared<ElectronProcess>(
                electronApp / "Contents" / "MacOS" / "Electron",
                std::vector<std::string>{at.app().string(), "-ApplePersistenceIgnoreState", "YES"},
                at.app(), electronEnvironment(), at.electronLog(), false, supervisionTimings.process);
    } catch (const std::exception& error) {
        // A process that couldn't be created sends no exit event, so its ending is recorded here
        // instead of in onExit.
        setupStartup->termination = "spawn-failed";
        if (!installActive) setup().beginStart(startVersion, at.startReadyFile());
        return Outcome::failed("Kestro could not be started: " + std::string(error.what()), {});
    }

    setupStartup->spawned();
    if (!installActive) {
        setup().beginStart(startVersion, at.startReadyFile());
        process->after(std::chrono::duration<double>(supervisionTimings.startTouch), "start-touch");
    }
    Run run(*this, process, appName, head, bundleCommit, startVersion);
    // A launcher that is stopping takes no new application: this one goes at once.
    if (!current.replace(process)) run.stopAtOnce();
    // This may still fire after stopAtOnce and record a failure, but onExit looks at
    // shutdownAsked_ first, so the outcome stays quit.
    process->after(std::chrono::duration<double>(options.readyTimeout), "ready-timeout");
    lastHold.reset();

    Outcome outcome = run.loop();
    // The process is taken out of current before it is closed, so that other callers, such as
    // reopened() and linkWaiting(), no longer pick it up.
    current.replace(nullptr);
    process->close();
    return outcome;
}

}  // namespace kestro
