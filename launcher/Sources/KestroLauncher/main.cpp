#include "startup.h"

#include <csignal>

int main(int argc, char** argv) {
    // Writes to a closed pipe or socket must fail, not kill the launcher.
    std::signal(SIGPIPE, SIG_IGN);
    return kestro::startUp(argc, argv);
}
