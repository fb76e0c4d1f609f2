// Stand-ins until the recovery commands are built (that work replaces this
// file with their real files). Returning to the last working version is the
// source keeper's own move, so it already works: automatic recovery after a
// failed start needs it. Repair and reinstall tell the user they are missing.
#include "launch/launcher.h"

#include "LauncherUI/source_keeper.h"
#include "foundation/logger.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

namespace kestro {

std::optional<Launcher::RepairFailure> Launcher::repair() {
    repairUsed = true;
    const std::string reason = "This launcher can’t run repairs yet.";
    log("repair: " + reason);
    return RepairFailure{reason, {}, "Repair didn’t work"};
}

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

void Launcher::reinstall() { throw LauncherError("This launcher can’t reinstall Kestro yet."); }

void Launcher::acceptOutsideChanges() {
    if (!outsideChanges) return;
    const OutsideChanges changes = std::move(*outsideChanges);
    outsideChanges.reset();
    const Tools made = tools(false);
    made.signer->acceptOutsideChanges(changes, made.git, paths().app());
}

}  // namespace kestro
