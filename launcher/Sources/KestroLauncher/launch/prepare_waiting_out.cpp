/*
 * Repeats prepareForLaunch until it succeeds, waiting after each RetryableError through one
 * NetWait that serves all the tries. A stop or a wait given up leaves as its own exception, and
 * other errors pass straight through.
 */
#include "launch/launcher.h"

#include "base/logger.h"

namespace kestro {

Launcher::SetupStopped::SetupStopped() : Error("Setup stopped while it waited.") {}

// The base class is built first, so the description is read before cause is moved from.
Launcher::SetupGaveUp::SetupGaveUp(RetryableError cause) : Error(cause.description()), error(std::move(cause)) {}

ElectronIdentity::Resolved Launcher::prepareWaitingOut(NetWait::Hooks hooks) {
    setupStopped = false;
    const double budget = Options::seconds("KESTRO_LAUNCHER_NET_WAIT_SECONDS", 600, environmentLookup());
    NetWait wait(
        budget, [this] { return setupProgress(); }, [this] { return setupStopped.load(); },
        [this](std::optional<RetryKind> kind) {
            if (!kind)
                ui.setupWait(std::nullopt);
            else
                ui.setupWait(*kind == RetryKind::network ? "Waiting for your connection…"
                                                         : "Retrying Kestro’s download…");
        },
        std::move(hooks));
    for (;;) {
        try {
            return prepareForLaunch();
        } catch (const RetryableError& error) {
            log("install: " + error.description() +
                (error.kind() == RetryKind::network ? " (network; waiting for the connection)"
                                                    : " (missing or damaged; fetching it again)"));
            if (setupStopped) throw SetupStopped();
            if (wait.wait(error)) continue;
            // A false from wait doesn't say whether setup was stopped or the wait was given up, so
            // the flag is read again to choose the exception.
            if (setupStopped) throw SetupStopped();
            throw SetupGaveUp(error);
        }
    }
}

}  // namespace kestro
