#include "base/process_exit.h"

#include <cstdio>
#include <unistd.h>

namespace kestro {

void terminateProcess(int status) noexcept {
    // The logger writes unbuffered; only stdio can hold bytes here.
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace kestro
