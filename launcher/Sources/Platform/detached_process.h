#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestro {

// Starts a program that is not this process's to wait for: with this process's
// environment, standard input from the null device, default signal handling,
// an empty signal mask, in a session of its own (so a terminal's signals to the
// launcher don't reach it), no shell. argv[0] is the executable's path.
// 0 with the child's id in `pid` (the caller reaps it, or leaves that to init
// by ending first), or the errno value of the failure.
int startDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments, pid_t& pid);

}  // namespace kestro
