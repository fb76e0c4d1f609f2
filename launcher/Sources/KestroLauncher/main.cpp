#include "foundation/errors.h"
#include "foundation/logger.h"
#include "foundation/options.h"
#include "foundation/paths.h"
#include "foundation/process_exit.h"

#include <csignal>
#include <cstdio>
#include <exception>

using namespace kestro;

int main(int argc, char** argv) {
    // Writes to a closed pipe or socket must fail, not kill the launcher.
    std::signal(SIGPIPE, SIG_IGN);

    LauncherPaths paths;
    try {
        paths = LauncherPaths::resolve();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        terminateProcess(1);
    }

    trimLog(paths.launcherLog());
    trimLog(paths.electronLog());
    trimLog(paths.installLog());
    // Leaked on purpose: threads may log until the process ends.
    Logger::setShared(new Logger(paths.launcherLog()));

    const Options options = parseOptions(argc, argv);
    (void)options;

    terminateProcess(0);
}
