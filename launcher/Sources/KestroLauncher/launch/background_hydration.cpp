#include "launch/launcher.h"

namespace kestro {

// Stand-in until the background hydration is built (it replaces this file):
// the bundle stays a bundle, and a stable run is marked at once.
void Launcher::startHydration() {}

}  // namespace kestro
