// Stand-ins until the update gate is built with the self-updater (that work
// replaces this file). The updater checks nothing yet, so no newer launcher is
// ever staged or pending: every start goes ahead with this version. Each gate
// says so in the log, which is how it can be seen that the gate was passed.
#include "launch/launcher.h"

#include "base/logger.h"

namespace kestro {

void Launcher::updateBeforeStart(bool quiet) {
    log(std::string("update: start gate (") + (quiet ? "quiet" : "shown") +
        "): no self-updater yet; starting the current version");
}

void Launcher::updateBeforeRestart(bool handedOver, const std::optional<nlohmann::json>& hold) {
    log(std::string("update: restart gate (") + (handedOver ? "handed over" : "restart") +
        (hold ? ", with a hold picture" : "") + "): no self-updater yet; starting the current version");
}

}  // namespace kestro
