#include "update/launcher_trial.h"
#include "update/launcher_updater.h"

#include "foundation/logger.h"

namespace kestro {

void LauncherUpdater::confirmTrial() {
    if (LauncherTrial::socket() < 0) return;
    log("update: Kestro is ready; " + std::to_string(ownVersion()) +
        " becomes the installed launcher once the launcher that started it exits");
    LauncherTrial::ready([this] { promoteTrial(); });
}

// Not built yet: the launcher on trial keeps running from where it was started.
void LauncherUpdater::promoteTrial() {}

}  // namespace kestro
