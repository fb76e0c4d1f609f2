// Going back to the last working version, installing afresh, and taking
// over what was changed outside the launcher: each runs between two starts.
#include "launch/launcher.h"

#include "LauncherUI/source_keeper.h"
#include "base/files.h"
#include "base/logger.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

#include <chrono>

namespace kestro {

namespace fs = std::filesystem;

bool Launcher::returnToKnownGood(bool automatic) {
    const Tools made = tools(false);
    if (!hasKnownGood()) {
        reinstall();
        return true;
    }
    const std::unique_ptr<SharedHost> host = sharedHost(made.git, *made.signer);
    const int answer = sk_return_to_known_good(host->raw(), automatic ? 1 : 0);
    if (answer < 0) throw LauncherError(host->error());
    return answer == 0;
}

void Launcher::reinstall() {
    // The hydration may still write into the checkout.
    waitForSetup("");
    retireHydration();

    const LauncherPaths current = paths();
    const fs::path app = current.app();
    if (pathExists(app)) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        const fs::path aside = current.root / ("app.previous-" + std::to_string(seconds.count()));
        // Never onto an earlier one, not even an empty folder: nothing is changed when it fails.
        moveNoReplace(app, aside);
        log("recovery: moved the old checkout to " + aside.string());
    }
    bundleStage = false;
    engine.reset();
    setRuntimes(std::nullopt);
    state.update(current, [](LauncherState& all) { all = LauncherState{}; });
    log("recovery: installing again from the start");
}

void Launcher::acceptOutsideChanges() {
    if (!outsideChanges) return;
    const OutsideChanges changes = std::move(*outsideChanges);
    outsideChanges.reset();
    const Tools made = tools(false);
    // When the checkout moved meanwhile, the next start finds the new changes and asks again.
    made.signer->acceptOutsideChanges(changes, made.git, paths().app());
}

}  // namespace kestro
