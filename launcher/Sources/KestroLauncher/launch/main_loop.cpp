/*
 * Runs the launcher from its first window to the process's exit status. run shows the window and
 * queues the first start, then MainLoop takes one command at a time; closing ends the loop, and
 * the others lead to a launch or to a failure shown. A failed launch goes through recover or
 * showOutsideChanges, which queue a choice themselves in a self-test or without a display, and
 * otherwise leave it to the window. Before exiting, the loop lets a first-install setup finish and
 * sends the waiting counts.
 */
#include "launch/launcher.h"

#include "LauncherUI/source_keeper.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/process_exit.h"
#include "base/text.h"
#include "counts/setup_report.h"
#include "update/launcher_trial.h"
#include "window/update_hold.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;
using Stage = SetupReport::Stage;
using Show = LauncherWindow::Show;
using Phase = LauncherViewState::Phase;
using FailureKind = Launcher::FailureKind;

namespace {

constexpr double kHoldGiveUp = 30;   // a hand-over's hold goes by itself after this long
constexpr int kCountRounds = 8;      // send rounds in a row, at most
constexpr std::chrono::seconds kCountsAtExit{15};  // all of them together, so that an exit never hangs on them
constexpr auto kSetupPoll = std::chrono::milliseconds(200);

// A frame and a picture's path, as the hand-over writes it.
constexpr uint64_t kHoldFileBytes = 64 << 10;

// The picture the hand-over left for the window to hold. The option may name
// any file, so only the hand-over's own file is ever deleted.
void holdHandOverPicture(Launcher& launcher, const fs::path& root) {
    // Without the option nothing is shown and nothing is deleted, not even a hand-over file left
    // in the root.
    if (!launcher.options.holdWindow) return;
    const fs::path given = *launcher.options.holdWindow;
    struct stat info {};
    // A regular file only: reading a pipe or a device could block the start for good.
    if (::stat(given.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        try {
            // Parsing without exceptions gives a discarded value for malformed text, which
            // is_object turns down; the catch is for a failing or oversized read.
            const nlohmann::json object = nlohmann::json::parse(readFile(given, kHoldFileBytes), nullptr, false);
            if (object.is_object())
                if (const std::optional<UpdateHold> hold = UpdateHold::from(object))
                    launcher.hold.show(*hold, kHoldGiveUp);
        } catch (const std::exception&) {
            // shows nothing
        }
    }
    const fs::path own = holdFile(root);
    // Done whether or not a picture was shown, so a file that couldn't be used isn't left behind.
    // The comparison is by text alone: "a/./b" equals "a/b", but links aren't followed.
    if (given.lexically_normal() == own.lexically_normal()) ::unlink(own.c_str());
}

// The failure window's title for the kind; the given one for the others.
std::string failureTitle(FailureKind kind, const std::string& given) {
    // The two download kinds ignore the given title. The others may return an empty one, for which
    // recover puts its own words in the terminal text.
    switch (kind) {
    case FailureKind::setupDownload: return "Couldn’t finish downloading Kestro";
    case FailureKind::download: return "Couldn’t download Kestro";
    case FailureKind::start:
    case FailureKind::outsideChanges: break;
    }
    return given;
}

// What a self-test presses for the recovery choice it was given.
std::string pressedFor(RecoveryChoice choice, bool hasKnownGood, bool canRepair) {
    switch (choice) {
    case RecoveryChoice::returnToKnownGood: return hasKnownGood ? "return" : "reinstall";
    case RecoveryChoice::repair: return canRepair ? "repair" : "close";
    case RecoveryChoice::reinstall: return "reinstall";
    case RecoveryChoice::retry: return "start";
    case RecoveryChoice::quit: return "close";
    }
    return "close";
}

using Offer = Launcher::ChoiceOffer;

// What a failure window offers.
std::vector<Offer> failureOffers(bool hasKnownGood, bool canRepair) {
    // Each offer holds the choice, what it does in words, and the press that carries it out. The
    // order here is the order in which the terminal text lists them.
    std::vector<Offer> offered{{RecoveryChoice::retry, "try again", "start"}};
    if (canRepair) offered.push_back({RecoveryChoice::repair, "repair Kestro", "repair"});
    if (hasKnownGood)
        offered.push_back({RecoveryChoice::returnToKnownGood, "go back to the last working version", "return"});
    offered.push_back({RecoveryChoice::reinstall, "reinstall Kestro", "reinstall"});
    offered.push_back({RecoveryChoice::quit, "quit", "close"});
    return offered;
}

// What the window of files changed outside offers: its button, its link.
std::vector<Offer> outsideChangesOffers(bool hasKnownGood) {
    // Retry presses "accept" here, not "start", so the changes are taken in before the launch.
    // Repair and reinstall aren't among the offers, so asking for them by option finds no match.
    std::vector<Offer> offered{{RecoveryChoice::retry, "start Kestro anyway, taking in the changes", "accept"}};
    if (hasKnownGood)
        offered.push_back({RecoveryChoice::returnToKnownGood, "restore the last working version", "return"});
    offered.push_back({RecoveryChoice::quit, "quit", "close"});
    return offered;
}

// What the recovery window offers: Start, and its settings' Return and Reinstall.
std::vector<Offer> recoveryOffers(bool hasKnownGood) {
    std::vector<Offer> offered{{RecoveryChoice::retry, "start Kestro", "start"}};
    if (hasKnownGood)
        offered.push_back({RecoveryChoice::returnToKnownGood, "go back to the last working version", "return"});
    offered.push_back({RecoveryChoice::reinstall, "reinstall Kestro", "reinstall"});
    offered.push_back({RecoveryChoice::quit, "quit", "close"});
    return offered;
}

// What a launcher no one can see tells instead of showing a window that waits
// for a choice: what happened, then each choice as the options that make it.
std::string headlessChoices(const std::string& happened, const std::vector<Offer>& offered, std::string_view with) {
    const auto optionsFor = [with](const Offer& offer) {
        return std::string(with) + "--recovery-choice " + std::string(recoveryChoiceText(offer.choice));
    };
    // The column is at least 30 wide and leaves three spaces after the longest option: one of 35
    // characters makes it 38. Since no option is longer than the width, the resize below pads and
    // never cuts.
    size_t width = 30;
    for (const Offer& offer : offered) width = std::max(width, optionsFor(offer).size() + 3);
    std::string text = happened + "\n";
    text += "No display is open to choose what to do next. Start the launcher again with one of:\n";
    for (const Offer& offer : offered) {
        std::string option = optionsFor(offer);
        option.resize(width, ' ');
        text += "  " + option + std::string(offer.does) + "\n";
    }
    return text;
}

// The files changed outside, as the window lists them: at most this many, then how many more.
constexpr size_t kToldChanges = 20;

// Lists up to kToldChanges files: 23 changed files give 20 lines and then "and 3 more". Paths and
// statuses come from the checkout, so they pass through escapeControl before they reach a
// terminal.
std::string outsideChangesHappened(const OutsideChanges& changes, const fs::path& app) {
    std::string text = "Some of Kestro’s files were changed outside Kestro, in " + escapeControl(app.string()) + ":";
    if (changes.files.empty()) text += "\n  (no version Kestro signed was found to compare with)";
    for (size_t i = 0; i < std::min(changes.files.size(), kToldChanges); ++i)
        text += "\n  " + escapeControl(changes.files[i].status) + " " + escapeControl(changes.files[i].path);
    if (changes.files.size() > kToldChanges)
        text += "\n  and " + std::to_string(changes.files.size() - kToldChanges) + " more";
    return text;
}

// Serving the window's commands: the state one run of the main loop keeps.
class MainLoop {
public:
    // Quiet is for an ordinary opening. A launcher asked for its recovery window or handed the
    // start begins with the gate that isn't quiet.
    explicit MainLoop(Launcher& launcher)
        : launcher_(launcher), quiet_(!launcher.options.recovery && !launcher.options.startNow) {}

    // The process's exit status once the application quit or the window was closed.
    int serve() {
        // A command that leaves status empty has put up a window or queued another command, so the
        // loop goes on to wait for the next one.
        for (;;) {
            const LauncherCommand command = *launcher_.commands.next();
            std::optional<int> status;
            switch (command) {
            case LauncherCommand::start:
                // The first start of a launcher handed the start takes the restart gate instead.
                if (quiet_ || !launcher_.options.startNow || launcher_.recoveryCount > 0)
                    launcher_.updateBeforeStart(quiet_);
                else
                    launcher_.handedOverStart = true;
                status = start();
                break;
            case LauncherCommand::repair:
                launcher_.ui.capture("repairing.png", 1.5);
                // A failed repair goes straight to the failure window without a launch. Only a
                // repair that worked is followed by a start.
                if (const std::optional<Launcher::RepairFailure> failed = launcher_.repair()) {
                    launcher_.recover(failed->reason, failed->output, FailureKind::start, failed->title);
                    failureShown();
                } else {
                    status = start();
                }
                break;
            case LauncherCommand::returnToKnownGood:
                attempt("recovery: return failed: ", [&] { launcher_.returnToKnownGood(false); });
                status = start();
                break;
            case LauncherCommand::reinstall:
                attempt("recovery: reinstall failed: ", [&] { launcher_.reinstall(); });
                status = start();
                break;
            case LauncherCommand::acceptOutsideChanges:
                attempt("outside: accepting failed: ", [&] { launcher_.acceptOutsideChanges(); });
                status = start();
                break;
            case LauncherCommand::close:
                // The trial comes first, since a launcher still on trial ends there with its own
                // status. The install is ended before the counts are sent, so that its outcome can
                // go with them.
                launcher_.giveUpTrial("its window was closed before Kestro was ready");
                endInstall("abandoned");
                launcher_.sendWaitingCounts();
                // Answers 1 when the choices were only printed or when the last window shown was a
                // failure. It answers 0 if nothing failed, or if the last window was the one about
                // outside changes, except in a self-test.
                return launcher_.toldWithoutDisplay ? 1 : failureShown_;
            }
            if (status) return *status;
        }
    }

private:
    // A recovery command that fails is logged; the start after it shows the outcome.
    template <typename Command>
    static void attempt(const std::string& failed, Command&& command) {
        // The exception stops here so that the start after the command still runs and the loop
        // lives on.
        try {
            command();
        } catch (const std::exception& error) {
            log(failed + error.what());
        }
    }

    // The start every command ends in. The exit status once the application
    // quit for good; none to wait for the next command.
    std::optional<int> start() {
        // No failure means the application ran and quit. For a launcher on trial that is still a
        // failure unless it had reported ready, hence giveUpTrial on this path too.
        std::optional<Launcher::StartFailure> failure = launcher_.launch();
        if (!failure) {
            launcher_.giveUpTrial("Kestro quit before it was ready");
            return afterQuit();
        }
        // Comes before the search for newer versions, so a launcher on trial leaves the failure to
        // the installed one and doesn't move the checkout.
        launcher_.giveUpTrial(failure->reason);
        std::string title;
        // A start that still fails moves on to newer published versions while there are any.
        while (failure->kind == FailureKind::start) {
            // False means there is nothing newer to try, and the last failure stands. The title
            // changes only if a repair was already made in this run.
            if (!launcher_.pullForwardAfterFailure()) {
                if (launcher_.repaired) title = "Kestro still couldn’t start";
                break;
            }
            // Reset before the newer version's first launch, so that what the previous version
            // left in earlyCrashes doesn't carry over to it.
            sk_early_crashes_reset(launcher_.earlyCrashes);
            failure = launcher_.launch();
            if (!failure) return afterQuit();
        }
        // Also reached when a newer version stopped on outside changes. Without recorded changes
        // there is nothing to list, and the failure is reported like the others.
        if (failure->kind == FailureKind::outsideChanges && launcher_.outsideChanges) {
            launcher_.showOutsideChanges(*launcher_.outsideChanges);
            // Leaving this window is no failure, so the exit status is 0 outside a self-test, even
            // if an earlier launch had failed.
            failureShown_ = launcher_.options.selfTest ? 1 : 0;
            return std::nullopt;
        }
        report(*failure, title);
        return std::nullopt;
    }

    // Tells a quit for good from a reopening during setup. In the second case the start is queued
    // as a quiet one and the loop goes on.
    std::optional<int> afterQuit() {
        if (launcher_.finishSetupBeforeExit()) {
            launcher_.commands.post(LauncherCommand::start);
            quiet_ = true;
            return std::nullopt;
        }
        log("launcher: Kestro quit; exiting");
        endInstall("abandoned");
        launcher_.sendWaitingCounts();
        return 0;
    }

    void report(const Launcher::StartFailure& failure, const std::string& title) {
        SetupReport& setup = launcher_.setup();
        // Only a running install stage is ended. Its message is the reason plus the last output
        // line: "no engine" with output "a", "b" is sent as "no engine b".
        if (setup.active(Stage::install)) {
            setup.end(Stage::install, "failed",
                      failure.reason + " " + (failure.output.empty() ? std::string() : failure.output.back()),
                      launcher_.setupStartup);
            setup.flushLater();
        }
        launcher_.recover(failure.reason, failure.output, failure.kind, title);
        failureShown();
    }

    // Whatever start follows was chosen in a window, so its update gate is no longer the quiet
    // one.
    void failureShown() {
        quiet_ = false;
        failureShown_ = 1;
    }

    // A first install the user walks away from is counted as such.
    void endInstall(const std::string& outcome) {
        SetupReport& setup = launcher_.setup();
        if (setup.active(Stage::install)) setup.end(Stage::install, outcome, std::nullopt, std::nullopt);
    }

    Launcher& launcher_;
    bool quiet_;           // the next start's update gate is the quiet one
    int failureShown_ = 0;  // what closing the window answers
};

}  // namespace

// Commands queued here wait until MainLoop serves them, so the window is set up before the first
// launch begins.
int Launcher::run() {
    const LauncherPaths at = paths();
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    log("launcher: start root=" + at.root.string() + " server=" +
        (at.server ? at.server->origin : std::string("default")) +
        " version=" + std::to_string(LauncherUpdater::ownVersion()) + " selfTest=" + flag(options.selfTest) +
        " start=" + flag(options.startNow) + " pid=" + std::to_string(::getpid()));
    holdHandOverPicture(*this, at.root);
    updater.start();
    setup().noteAbandoned();

    const InstallFacts facts = installFacts();
    const bool installed = pathExists(at.app());
    // Comes forward for the recovery window, a hand-over that wants its window, a first install
    // and a self-test. An ordinary opening of an installed copy leaves the window as it is.
    const bool front =
        options.recovery || (options.startNow && options.showWindow) || !installed || options.selfTest;
    // Nothing downloads before the first start's update gate has given the update check its moment.
    const std::string firstStep = updater.firstCheckPending() ? "Checking for updates…" : "Downloading Kestro…";
    ui.update(front ? Show::front : Show::keep,
              [recovery = options.recovery, installed, facts, firstStep](LauncherViewState& view) {
                  view.phase = recovery ? Phase::idle : Phase::starting;
                  if (!installed) view.status = firstStep;
                  view.version = facts.version;
                  view.hasKnownGood = facts.hasKnownGood;
              });
    // With the recovery window no start is queued, so the loop waits until a choice is made there
    // or by chooseWithoutDisplay below.
    if (!options.recovery) commands.post(LauncherCommand::start);
    if (options.selfTest) ui.capture("home.png", 1);
    log(options.recovery ? "launcher: recovery window: waiting for a choice" : "launcher: starting Kestro");
    if (options.recovery)
        chooseWithoutDisplay("Kestro’s recovery window was asked for (--recovery).", recoveryOffers(facts.hasKnownGood),
                             "--recovery ");
    return MainLoop(*this).serve();
}

// True means the matter is settled by a queued press and the caller should do no more. False means
// there is a window to wait at, or a self-test that presses for itself.
bool Launcher::chooseWithoutDisplay(const std::string& happened, const std::vector<ChoiceOffer>& offered,
                                    std::string_view with) {
    if (options.selfTest || !headless_ || !headless_()) return false;
    // The option is good for one use. If the chosen action fails again, the choices are printed
    // and the launcher exits, where repeating the choice could go on without end.
    if (options.recoveryChoice && !recoveryChoiceTaken) {
        const auto given = std::find_if(offered.begin(), offered.end(),
                                        [&](const ChoiceOffer& offer) { return offer.choice == *options.recoveryChoice; });
        // A choice that isn't among the offers isn't taken; the text below then lists those that
        // are.
        if (given != offered.end()) {
            recoveryChoiceTaken = true;
            log("launcher: no display; taking the recovery choice " +
                std::string(recoveryChoiceText(*options.recoveryChoice)));
            ui.press(std::string(given->press));
            return true;
        }
    }
    std::fputs(headlessChoices(happened, offered, with).c_str(), stderr);
    log("launcher: no display to choose on; exiting");
    // Set before the press, because serve reads it when it handles the close and then exits with
    // 1.
    toldWithoutDisplay = true;
    ui.press("close");
    return true;
}

// Shows the failure window and settles what it offers. The count raised here also names the
// captures, tells a self-test its first failure from later ones, and keeps a handed-over start
// from skipping its update again.
void Launcher::recover(const std::string& reason, const std::vector<std::string>& output, FailureKind kind,
                       const std::string& title) {
    ++recoveryCount;
    hold.hide(0);
    log("launcher: failure: " + reason);
    lastFailure = Failure{reason, output};
    const InstallFacts facts = installFacts();

    // Each kind gets its own extra: Undo only for a setup download, and only if the last version
    // starts offline; repair only for a failed start, once per run and with a known version. A
    // plain download failure gets neither.
    bool undoBesideRetry = false;
    bool canRepair = false;
    if (kind == FailureKind::setupDownload) {
        if (knownGoodStartsOffline()) {
            log("recovery: the last working version is all here; offering Undo beside Try again");
            undoBesideRetry = true;
        }
    } else if (kind == FailureKind::start) {
        canRepair = !repairUsed && !facts.version.empty();
    }
    const std::string shownTitle = failureTitle(kind, title);
    ui.update(Show::front, [title = shownTitle, kind, undoBesideRetry, canRepair, reason, output,
                            facts](LauncherViewState& view) {
        view.phase = Phase::failed;
        view.title = title;
        view.offerRecovery = kind == FailureKind::start;
        view.undoBesideRetry = undoBesideRetry;
        view.canRepair = canRepair;
        view.reason = reason;
        view.output = output;
        view.hasKnownGood = facts.hasKnownGood;
        view.version = facts.version;
    });
    ui.capture("recovery-" + std::to_string(recoveryCount) + ".png", 0.5);

    const std::string shown = shownTitle.empty() ? "Kestro couldn’t start" : shownTitle;
    if (chooseWithoutDisplay(shown + ": " + escapeControl(reason), failureOffers(facts.hasKnownGood, canRepair), ""))
        return;
    if (!options.selfTest) return;
    // The given choice is pressed for the first failure only. A second one means the choice didn't
    // help, so the self-test closes with a failure.
    if (!options.recoveryChoice || recoveryCount != 1) {
        log("launcher: self-test failed: " + reason);
        ui.perform("close", 1.5);
        return;
    }
    ui.perform(pressedFor(*options.recoveryChoice, facts.hasKnownGood, canRepair), 2);
}

// Leaves recoveryCount and lastFailure alone, since this stop isn't counted as a failed start. A
// self-test closes here even if a recovery choice was given.
void Launcher::showOutsideChanges(const OutsideChanges& changes) {
    hold.hide(0);
    const InstallFacts facts = installFacts();
    ui.update(Show::front, [files = changes.files, root = paths().app(), facts](LauncherViewState& view) {
        view.phase = Phase::changed;
        view.changes = files;
        view.changesRoot = root;
        view.hasKnownGood = facts.hasKnownGood;
        view.version = facts.version;
    });
    ui.capture("changes.png", 0.6);
    if (chooseWithoutDisplay(outsideChangesHappened(changes, paths().app()), outsideChangesOffers(facts.hasKnownGood),
                             ""))
        return;
    if (!options.selfTest) return;
    log("launcher: self-test found files changed outside Kestro");
    ui.perform("close", 1.5);
}

void Launcher::giveUpTrial(const std::string& why) {
    // Negative when not on trial, or once the trial reported ready.
    if (LauncherTrial::socket() < 0) return;
    // The counts are sent first because the process ends on the next line. Callers can go on as
    // usual when this returns, as no trial is then pending.
    log("launcher: on trial, " + why + "; leaving Kestro to the installed launcher");
    sendWaitingCounts();
    terminateProcess(3);
}

void Launcher::sendWaitingCounts() { setup().flushBeforeExit(kCountsAtExit, kCountRounds); }

// Holds the exit until the first-install setup has ended, and returns true only if Kestro was
// opened again meanwhile. With no setup running it returns false at once.
bool Launcher::finishSetupBeforeExit() {
    const auto running = [](const Hydration& hydration) { return hydration.hydrating && !hydration.finished; };
    if (!hydration(running)) return false;
    // The old reopened mark is cleared in the same step that announces the wait, so that only a
    // reopening from here on counts.
    finish([](Finish& state) {
        state.finishingSetup = true;
        state.reopenedDuringSetup = false;
    });
    log("launcher: Kestro quit during its first-install setup; finishing that before exiting");
    bool abandoned = false;
    bool reopened = false;
    for (;;) {
        // Both facts are read in one call, so that they describe the same moment of the setup.
        const auto [runs, waits] = hydration([&](const Hydration& hydration) {
            return std::pair{running(hydration), hydration.wait.has_value()};
        });
        if (!runs) break;
        // A setup waiting for the connection might hold the exit for as long as the machine is
        // offline, so it is asked once to stop. The loop still goes on until it has stopped.
        if (!abandoned && waits) {
            log("launcher: first-install setup is waiting for the connection; the next start finishes it");
            hydration([](Hydration& hydration) { hydration.abandon = true; });
            abandoned = true;
        }
        std::this_thread::sleep_for(kSetupPoll);
        // Looked at after each pause, so a reopening is noticed within about 200 ms and ends the
        // wait while the setup may still be running.
        reopened = finish([](const Finish& state) { return state.reopenedDuringSetup; });
        if (reopened) break;
    }
    // Both marks are cleared on every way out of the loop, so a later quit begins its wait afresh.
    finish([](Finish& state) {
        state.finishingSetup = false;
        state.reopenedDuringSetup = false;
    });
    if (reopened)
        log("launcher: Kestro was opened again while setup finished; starting it");
    else if (!abandoned)
        log("launcher: first-install setup finished; exiting");
    return reopened;
}

}  // namespace kestro
