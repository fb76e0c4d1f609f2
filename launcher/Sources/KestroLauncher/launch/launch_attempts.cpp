/*
 * Runs start attempts in a loop until Kestro quits or a failure is left that no recovery could
 * handle. Each attempt prepares the app, supervises the run and then chooses by its outcome
 * whether to go round again or return. Recovery goes through the app checkout, so it is refused
 * when there is no .git there. Between attempts the restart gate runs, and the hold from a
 * relaunch travels to it in restartHold. Tallies such as earlyCrashes live on the launcher and
 * carry over from one attempt to the next.
 */
#include "launch/launcher.h"

#include "LauncherUI/source_keeper.h"
#include "base/files.h"
#include "base/logger.h"
#include "counts/setup_report.h"
#include "foundation/repo_facts.h"
#include "foundation/scope_exit.h"
#include "foundation/shell.h"
#include "trust/shared_host.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kestro {

namespace fs = std::filesystem;
using Kind = Launcher::Outcome::Kind;
using Stage = SetupReport::Stage;

namespace {

constexpr std::string_view kQuitBeforeReady = "Kestro quit before it finished starting.";
constexpr size_t kOutputLines = 40;

// An error's text as the window shows it: the first line is the reason, the
// last lines after it (empty ones kept) are the output.
Launcher::StartFailure failureOf(std::string_view text) {
    // Even an empty text yields one line, so lines.front() below always exists. A text ending in a
    // newline yields a last empty line.
    std::vector<std::string> lines;
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    Launcher::StartFailure failure{lines.front(), {}, Launcher::FailureKind::start};
    const size_t first = lines.size() - 1 > kOutputLines ? lines.size() - kOutputLines : 1;
    failure.output.assign(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
    return failure;
}

}  // namespace

// Returns nullopt when there is nothing to show, because Kestro quit or setup was stopped, and a
// StartFailure when the start can't go on.
std::optional<Launcher::StartFailure> Launcher::launch() {
    const auto starting = [this] {
        ui.update(LauncherWindow::Show::keep, [](LauncherViewState& view) {
            view.phase = LauncherViewState::Phase::starting;
            view.status = "Starting Kestro…";
            view.progress = 0;
            view.progressTo = 0.05;
        });
    };
    starting();
    // A handed-over start passes the gate once before its first attempt. Clearing the flag and the
    // hold keeps a later launch() call from repeating that.
    if (handedOverStart) {
        updateBeforeRestart(true, restartHold);
        handedOverStart = false;
        restartHold.reset();
    }
    for (;;) {
        setupStartup.reset();
        // What a start kept of its repository ends with it, however it ends.
        const ScopeExit forgetRepository([] { RepoFacts::stop(); });
        ElectronIdentity::Resolved resolved;
        try {
            resolved = prepareWaitingOut();
        } catch (const OutsideChangesFound& found) {
            // The failure carries no text of its own; the changes found are passed on through the
            // outsideChanges member.
            outsideChanges = found.changes;
            return StartFailure{"", {}, FailureKind::outsideChanges};
        } catch (const SetupStopped&) {
            log("launcher: setup stopped while it waited; the next start carries on from what it has");
            return std::nullopt;
        } catch (const SetupGaveUp& gaveUp) {
            return StartFailure{gaveUp.error.kind() == RetryKind::network
                                    ? "Check your connection, then try again. Kestro keeps what it already downloaded."
                                    : "The download is missing or didn’t pass its check. Try again to get a fresh copy.",
                                {gaveUp.error.description()},
                                FailureKind::setupDownload};
        } catch (const ElectronIdentity::DownloadFailure& failure) {
            return StartFailure{
                "Kestro needs its signed app to keep your Mac's permissions. Check your connection and try again.",
                {failure.what()},
                FailureKind::download};
        } catch (const std::exception& error) {
            return failureOf(error.what());
        }
        // The app resolved now is used for this run, while the pending version is fetched in the
        // background for a later launch.
        if (resolved.pendingVersion) retryIdentityInBackground(*resolved.pendingVersion);
        ui.update(LauncherWindow::Show::keep, [](LauncherViewState& view) {
            view.status = "Starting Kestro…";
            view.progress = 0.94;
            view.progressTo = 1;
        });

        const Outcome outcome = supervise(resolved.app);
        if (outcome.kind == Kind::relaunch) {
            log("launcher: relaunch requested");
            // Kept for the gate at the end of this round, and cleared after it so that a later
            // restart doesn't reuse the picture.
            restartHold = lastHold;
        } else {
            // A launcher on trial that has not reported ready ends here.
            giveUpTrial("Kestro stopped before it was ready");
        }
        // A break leaves only the switch and leads to another attempt; a return ends the loop.
        switch (outcome.kind) {
        case Kind::relaunch:
            break;
        case Kind::quit:
            return std::nullopt;
        case Kind::quitBeforeReady:
            log("launcher: " + std::string(kQuitBeforeReady));
            // Pulling forward is tried only when the first recovery did nothing. If either one
            // works, the next attempt starts with a clean crash tally.
            if (recoverStartFailure() || pullForwardAfterFailure()) {
                sk_early_crashes_reset(earlyCrashes);
                break;
            }
            // Reached only when no recovery worked, so a recovered attempt leaves the install
            // stage open for the next round.
            if (setup().active(Stage::install))
                setup().end(Stage::install, "failed", std::string(kQuitBeforeReady), setupStartup);
            return StartFailure{std::string(kQuitBeforeReady), outcome.output, FailureKind::start};
        case Kind::crashed: {
            // Crashes count as one in a row only for the same tree on the same engine.
            std::string version;
            // The tree is looked up only for a crash sooner than stableSeconds after ready. For a
            // later crash, or when git fails, version stays empty.
            if (const auto tool = git(); tool && outcome.sinceReady < options.stableSeconds) {
                try {
                    version = tool->run({"rev-parse", "HEAD^{tree}"}, paths().app());
                } catch (const std::exception&) {
                    version.clear();
                }
            }
            const std::string engineVersion = engine ? engine->version : "";
            const int count =
                sk_early_crash(earlyCrashes, version, engineVersion, outcome.sinceReady, options.stableSeconds);
            log("launcher: Kestro crashed " + std::to_string(Shell::wholeSeconds(outcome.sinceReady)) +
                "s after ready (" + outcome.detail + "); early crashes in a row " + std::to_string(count));
            // The first early crash simply restarts. At the second the tally is reset before
            // recovery, so what starts next, whether recovered here or tried again later, gets its
            // own two crashes.
            if (count < 2) break;
            sk_early_crashes_reset(earlyCrashes);
            if (recoverStartFailure()) break;
            return StartFailure{"Kestro crashed twice shortly after starting (" + outcome.detail + ").", outcome.output,
                                FailureKind::start};
        }
        case Kind::failed:
            // Unlike a quit before ready, this case doesn't try to pull forward.
            if (!recoverStartFailure()) return StartFailure{outcome.reason, outcome.output, FailureKind::start};
            log("launcher: " + outcome.reason);
            break;
        }
        // Again, through the restart gate: a pending newer launcher takes the
        // restart, with the relaunch's hold picture.
        starting();
        updateBeforeRestart(false, restartHold);
        restartHold.reset();
    }
}

Launcher::Outcome Launcher::supervise(const fs::path& electronApp) {
    Outcome outcome = superviseRun(electronApp);
    // Closes the start stage if the run left it open. A crash counts as a completed start here,
    // since it is timed from ready and launch() deals with it separately; only the two outcomes
    // that never got that far are reported as failed.
    if (setup().active(Stage::start)) {
        if (outcome.kind == Kind::quitBeforeReady)
            setup().end(Stage::start, "failed", std::string(kQuitBeforeReady), setupStartup);
        else if (outcome.kind == Kind::failed)
            setup().end(Stage::start, "failed", outcome.reason, setupStartup);
        else
            setup().end(Stage::start, std::nullopt, std::nullopt, std::nullopt);
    }
    return outcome;
}

bool Launcher::recoverStartFailure() {
    // Without a checkout there is no repository to recover in, so the caller reports the original
    // failure.
    if (!pathExists(paths().app() / ".git")) return false;
    std::optional<Tools> made;
    try {
        made = tools(false);
    } catch (const std::exception&) {
        return false;
    }
    const std::unique_ptr<SharedHost> host = sharedHost(made->git, *made->signer);
    // Only a result of 1 counts as recovered. The engine version is empty when no engine has been
    // set.
    return sk_recover_start_failure(host->raw(), engine ? engine->version : "") == 1;
}

bool Launcher::pullForwardAfterFailure() {
    // Uses only the git and signer the launcher already holds, and gives up if either is missing.
    const std::optional<GitTool> tool = git();
    const std::shared_ptr<const TreeSigner> treeSigner = signer();
    if (!tool || !treeSigner) return false;
    if (!pathExists(paths().app() / ".git")) return false;
    const std::unique_ptr<SharedHost> host = sharedHost(*tool, *treeSigner);
    return sk_pull_forward_after_failure(host->raw()) == 1;
}

void Launcher::retryIdentityInBackground(const std::string& version) {
    // Repeated attempts with the same pending version share one loop. A different version starts
    // another thread and leaves the earlier one running.
    if (identityRetry == version) return;
    identityRetry = version;
    // An endless interval sleeps a century, which is never in practice.
    const double interval =
        std::min(Options::seconds("KESTRO_LAUNCHER_IDENTITY_RETRY_SECONDS", 900, environmentLookup()), 3.2e9);
    // The loop lasts as long as the process when the download never succeeds.
    std::thread([paths = paths(), version, env = baseEnvironment(), interval] {
        do {
            // The wait comes before the first try, 900 seconds by default. The cap also keeps the
            // sleep in range: 3.2e9 seconds is 3.2e18 nanoseconds, below the 9.2e18 or so a signed
            // 64-bit count can hold. The thread works on copies and not on the launcher, so it can
            // outlive it.
            std::this_thread::sleep_for(std::chrono::duration<double>(interval));
        } while (!ElectronIdentity::retryDownload(paths, version, env));
        log("identity: signed Kestro.app for Electron " + version + " downloaded; used from the next launch");
    }).detach();
}

}  // namespace kestro
