#pragma once

#include "foundation/shell.h"

namespace kestro {

// The launcher's own environment, read once: at start-up, after a trial
// adoption has taken its variables out and before any other thread could
// read it. Every child's environment is built from this copy, never from the
// live environment. Safe from any thread once taken.
const EnvMap& startupEnvironment();

}  // namespace kestro
