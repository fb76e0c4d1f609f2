#include "update/launcher_updater.h"

namespace kestro {

// The feed is not read yet: no check applies.
LauncherUpdater::CheckOutcome LauncherUpdater::runCheck() { return CheckOutcome::off(); }

}  // namespace kestro
