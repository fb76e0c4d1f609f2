#include "launch/launcher.h"

#include "foundation/logger.h"
#include "update/launcher_updater.h"
#include "update/open_links.h"

#include <unistd.h>

namespace kestro {

namespace {

LauncherPaths withServer(LauncherPaths paths, const Options& options) {
    if (!options.backend) paths.server = ServerConfig::load(paths.root / "server.json");
    return paths;
}

}  // namespace

Launcher::Launcher(Options options, LauncherPaths paths)
    : ui(paths.logs(), options.captureDir),
      options_(std::move(options)),
      paths_(withServer(std::move(paths), options_)) {
    state.reload(paths_);
}

int Launcher::run() {
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    log("launcher: start root=" + paths_.root.string() + " server=" +
        (paths_.server ? paths_.server->origin : std::string("default")) +
        " version=" + std::to_string(LauncherUpdater::ownVersion()) + " selfTest=" + flag(options_.selfTest) +
        " start=" + flag(options_.startNow) + " pid=" + std::to_string(::getpid()));
    log(options_.recovery ? "launcher: recovery window: waiting for a choice" : "launcher: starting Kestro");
    for (;;)
        if (commands.next() == LauncherCommand::close) return 0;
}

void Launcher::reopened() {}

void Launcher::linkWaiting() {}

void Launcher::opened(const std::vector<std::string>& links) {
    size_t kept = 0;
    for (const auto& link : links) kept += OpenLinks::valid(link) ? 1 : 0;
    if (kept == 0) return;
    log("launcher: opened with " + std::to_string(kept) + " kestro:// link(s)");
    for (const auto& link : links) OpenLinks::add(link);
    linkWaiting();
}

}  // namespace kestro
