// Before a start the self-updater gets a short chance: a newer launcher that
// is staged or installed by then starts Kestro instead of this one.
#include "launch/launcher.h"

#include "base/logger.h"
#include "base/process_exit.h"
#include "install/app_pins.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace kestro {

namespace {

using Check = LauncherUpdater::CheckOutcome;
using CheckKind = Check::Kind;
using Phase = LauncherViewState::Phase;
using Show = LauncherWindow::Show;

// The three waits given to the updater: this one for quiet starts and for restarts after a
// handover, the next for the first look of a shown start, and the last for its second wait and for
// a check that a launcher minimum forces.
constexpr double kQuietWait = 1.5;
constexpr double kFirstLook = 0.5;
constexpr double kLongWait = 120;
constexpr std::string_view kUpdateFailed = "Update failed. Starting the current version…";
constexpr std::string_view kCouldNotUpdate = "Couldn't update. Starting the current version…";
constexpr std::string_view kUpdateSlow = "Update is slow. Starting the current version…";

// The change takes its own copy of the text, so it holds whenever the window applies it.
void showStarting(LauncherWindow& ui, std::string text, double progress, double target) {
    ui.update(Show::reveal, [text = std::move(text), progress, target](LauncherViewState& view) {
        view.phase = Phase::starting;
        view.status = text;
        view.progress = progress;
        view.progressTo = target;
    });
}

}  // namespace

// The callback keeps a pointer to this launcher, which must outlive the check it is given to.
LauncherUpdater::Progress Launcher::updateProgress() {
    return [this](const std::string& step, double done, double target) { showStarting(ui, step, done, target); };
}

// On true the callers end this process at once; on false this launcher still has to start Kestro
// itself.
bool Launcher::handOverStart(int64_t version, const std::optional<nlohmann::json>& hold, bool showWindow) {
    // Two launchers must never work on one checkout: a hydration still running ends first.
    waitForSetup("launcher: Kestro's setup is still running; handing over to " + std::to_string(version) +
                 " once it has finished");
    return updater.handOver(version, hold, showWindow);
}

// Returning means that this version starts; a handover that worked ends the process instead. A
// quiet start tells its failures to the log at most, a shown one also puts them in the window.
void Launcher::updateBeforeStart(bool quiet) {
    Check outcome = updater.waitForFirstCheck(quiet ? kQuietWait : kFirstLook,
                                                quiet ? LauncherUpdater::Progress() : updateProgress());
    // Only a shown start waits twice: if 0.5 runs out it says so in the window and waits up to 120
    // more. A quiet start keeps its timedOut for the switch below.
    if (!quiet && outcome.kind == CheckKind::timedOut) {
        showStarting(ui, "Checking for updates…", 0, 0.05);
        log("launcher: Checking for updates…");
        outcome = updater.waitForFirstCheck(kLongWait, updateProgress());
    }
    // A newer launcher left staged or installed by an earlier run takes the start too.
    if (outcome.kind == CheckKind::current)
        if (const auto waiting = updater.pending()) outcome = Check::staged(waiting->version);

    // By now current also means that no newer launcher was pending, since a pending one has turned
    // the outcome into staged.
    switch (outcome.kind) {
    case CheckKind::staged: {
        const std::string version = std::to_string(outcome.version);
        showStarting(ui, "Starting the updated Kestro…", 0.95, 1);
        if (handOverStart(outcome.version, std::nullopt, true)) {
            log("launcher: exit 0 (handed over to " + version + (quiet ? " at start)" : " at Start)"));
            terminateProcess(0);
        }
        // Reached only when the handover failed, as terminateProcess doesn't return.
        if (quiet) {
            log("launcher: handing over to " + version + " failed; starting the current version");
            return;
        }
        log("launcher: " + std::string(kUpdateFailed));
        fallBack(std::string(kUpdateFailed));
        return;
    }
    case CheckKind::failed:
        if (quiet) return;
        log("launcher: " + std::string(kCouldNotUpdate));
        fallBack(std::string(kCouldNotUpdate));
        return;
    case CheckKind::timedOut:
        if (quiet) {
            log("launcher: the update check is still running; starting the current version");
            return;
        }
        log("launcher: " + std::string(kUpdateSlow));
        fallBack(std::string(kUpdateSlow));
        return;
    // Nothing was tried that could have failed, so the start goes on without a message or a pause.
    case CheckKind::off:
    case CheckKind::current:
        return;
    }
}

// Blocks the calling thread for fallBackPause seconds, so the message stays up before the start
// goes on and shows its own steps.
void Launcher::fallBack(const std::string& text) {
    showStarting(ui, text, 0, 0.05);
    std::this_thread::sleep_for(std::chrono::duration<double>(fallBackPause));
}

void Launcher::updateBeforeRestart(bool handedOver, const std::optional<nlohmann::json>& hold) {
    // The outcome matters only for the log line; whatever the check has brought is read from
    // pending() further down.
    if (handedOver && updater.waitForFirstCheck(kQuietWait, {}).kind == CheckKind::timedOut)
        log("launcher: the update check is still running; starting the current version");

    const int64_t minimum = launcherMinimum();
    const int64_t own = LauncherUpdater::ownVersion();
    // Asks the updater anew at each call, so the call after checkNow sees what that check brought.
    // With nothing pending the answer is no.
    const auto meetsMinimum = [&] {
        const auto waiting = updater.pending();
        return waiting && waiting->version >= minimum;
    };
    // With a minimum of 120, launcher 100 and nothing pending checks now, while launcher 120 skips
    // this. A minimum that stays unmet is logged and doesn't stop the start.
    if (minimum > 0 && own < minimum && !meetsMinimum()) {
        if (updater.base() && !updater.stopped()) {
            log("update: this version of Kestro needs launcher " + std::to_string(minimum) + " or newer (this is " +
                std::to_string(own) + "); checking now");
            (void)updater.checkNow(kLongWait, updateProgress());
        }
        if (!meetsMinimum())
            log("update: no launcher " + std::to_string(minimum) + " or newer is available; starting Kestro with " +
                std::to_string(own));
    }

    // A pending launcher takes over even when no minimum asks for it. The hold goes along, and
    // unlike at a first start showWindow is false.
    const auto waiting = updater.pending();
    if (!waiting) return;
    const std::string version = std::to_string(waiting->version);
    if (handOverStart(waiting->version, hold, false)) {
        log("launcher: exit 0 (handed over to " + version + ")");
        terminateProcess(0);
    }
    log("launcher: handing over to " + version + " failed; starting the current version");
}

// 0 stands for no minimum: no pins, no such entry, an entry that is no number or is below 1, or a
// read that throws. Pins that can't be read therefore never hold up a restart.
int64_t Launcher::launcherMinimum() const {
    try {
        const std::optional<nlohmann::json> read = Install::readAppPins(paths());
        if (!read) return 0;
        const auto found = read->find("minimumLauncher");
        if (found == read->end() || !found->is_number()) return 0;
        const double value = found->get<double>();
        // Written as a negation so that NaN, which fails every comparison, gives 0 as well.
        if (!(value >= 1)) return 0;
        // A number past what a build number can be is no build at all; it saturates.
        if (value >= 9.2e18) return INT64_MAX;
        // 12.7 becomes 12. The bound above has to come first, because converting a double outside
        // the range of int64_t is undefined.
        return static_cast<int64_t>(std::floor(value));
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace kestro
