/*
 * Runs hydration on a thread of its own, one at a time, and repeats it while its errors are
 * retryable and the wait allows another try. The starting thread and the worker share one progress
 * record, reached through hydration(): the start resets it, and the worker reads the abandon
 * request from it and sets finished last. Before that, the outcome is written out, waiting counts
 * are sent and an owed known-good mark is settled.
 */
#include "launch/launcher.h"

#include "base/clock_text.h"
#include "base/logger.h"
#include "counts/setup_report.h"
#include "foundation/net_wait.h"

#include <chrono>

namespace kestro {

namespace {

// In seconds, so half an hour; KESTRO_LAUNCHER_HYDRATE_WAIT_SECONDS can replace it.
constexpr double kHydrateWait = 1800;

}  // namespace

void Launcher::startHydration() {
    // Testing and claiming the run in one call keeps two callers from both starting a thread. A
    // run still going turns the new start down; a finished one is reset to "pending" first.
    const bool starts = hydration([](Hydration& h) {
        if (h.hydrating && !h.finished) return false;
        if (h.hydrating && h.finished) {
            h.hydrating = false;
            h.finished = false;
            h.stepName = "pending";
        }
        h.hydrating = true;
        h.finished = false;
        h.wait.reset();
        h.abandon = false;
        return true;
    });
    if (!starts) return;
    // The thread before has ended (finished is its last act); collect it.
    if (hydrationThread_.joinable()) hydrationThread_.join();
    hydrationThread_ = std::thread([this] { backgroundHydration(); });
}

void Launcher::backgroundHydration() {
    const auto started = std::chrono::steady_clock::now();
    setup().begin(SetupReport::Stage::hydrate, "git");
    // The wait's callbacks hold the launcher only weakly. Once the anchor is gone, the progress is
    // empty text and the abandon question is answered with true.
    const std::weak_ptr<Launcher*> weak = anchor_;
    NetWait wait(
        Options::seconds("KESTRO_LAUNCHER_HYDRATE_WAIT_SECONDS", kHydrateWait, environmentLookup()),
        [weak] {
            const auto anchor = weak.lock();
            return anchor ? (*anchor)->setupProgress() : std::string();
        },
        [weak] {
            const auto anchor = weak.lock();
            return anchor ? (*anchor)->hydration([](Hydration& h) { return h.abandon; }) : true;
        },
        [weak](std::optional<RetryKind> kind) {
            const auto anchor = weak.lock();
            if (!anchor) return;
            (*anchor)->hydration([kind](Hydration& h) { h.wait = kind; });
            (*anchor)->writeHydration("running");
        });
    const auto abandoned = [this] { return hydration([](Hydration& h) { return h.abandon; }); };
    const auto step = [this] { return hydration([](Hydration& h) { return h.stepName; }); };

    // Cleared once per run, not per try: when a try signs the checkout and then loses the network
    // during packages, the next one must still see true.
    hydrationSigned = false;
    std::optional<std::string> failure;
    for (;;) {
        try {
            hydrate(true);
            failure.reset();
            break;
        } catch (const RetryableError& error) {
            log("hydrate: " + error.description() +
                (error.kind() == RetryKind::network ? " (network; waiting for the connection)"
                                                    : " (missing or damaged; fetching it again)"));
            // Abandoning is asked first, so a request made during the try ends the loop without
            // another wait.
            if (abandoned() || !wait.wait(error)) {
                failure = error.description();
                break;
            }
            log("hydrate: trying again from " + step());
        } catch (const std::exception& error) {
            failure = error.what();
            break;
        }
    }

    if (!failure) {
        hydration([](Hydration& h) { h.stepName = "done"; });
        writeHydration("done");
        log("hydrate: done in " +
            secondsText(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()) + "s");
        setup().end(SetupReport::Stage::hydrate, "done", std::nullopt, std::nullopt);
    } else if (abandoned()) {
        // An abandoned run is recorded as pending, not failed, whatever error ended its last try.
        log("hydrate: stopped waiting at " + step() + " (" + *failure + "); the next start carries on");
        writeHydration("pending");
        setup().end(SetupReport::Stage::hydrate, "abandoned", std::nullopt, std::nullopt);
    } else {
        log("hydrate: failed at " + step() + ": " + *failure);
        writeHydration("failed", failure);
        setup().end(SetupReport::Stage::hydrate, "failed", failure, std::nullopt);
    }

    sendWaitingCounts();

    // One critical section with markBundleKnownGood: a stable run parked
    // before this point is marked here, once; one after it is marked at once.
    hydration([this](Hydration& h) {
        if (h.knownGoodOwed) {
            markKnownGood(*h.knownGoodOwed);
            h.knownGoodOwed.reset();
        }
        // From here startHydration may join this thread and start another, so no work may follow.
        h.finished = true;
    });
}

}  // namespace kestro
