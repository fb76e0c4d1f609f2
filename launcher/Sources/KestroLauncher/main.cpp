#include "startup.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sys/prctl.h>

int main(int argc, char** argv) {
    // Writes to a closed pipe or socket must fail, not kill the launcher.
    std::signal(SIGPIPE, SIG_IGN);
    // Started from a descriptor (as a staged launcher is), the process is
    // named after the descriptor's number: name it after its program again.
    char name[16] = {};
    if (argc > 0 && ::prctl(PR_GET_NAME, name) == 0 && name[0] != '\0' &&
        std::all_of(name, name + std::strlen(name), [](char c) { return c >= '0' && c <= '9'; })) {
        const char* slash = std::strrchr(argv[0], '/');
        ::prctl(PR_SET_NAME, slash ? slash + 1 : argv[0]);
    }
    return kestro::startUp(argc, argv);
}
