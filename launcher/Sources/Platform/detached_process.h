#pragma once

#include "Platform/spawn_plan.h"

#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestro {

// Starts a program that is not this process's to wait for: with exactly the
// environment, standard input from the null device, no descriptor above 2,
// default signal handling, an empty signal mask, in a session of its own (so
// a terminal's signals to the launcher don't reach it), no shell. argv[0] is
// the executable's path. 0 with the child's id in `pid` (the caller reaps it,
// or leaves that to init by ending first), or the errno value of the failure.
// What runs in that session is the user's.
int startDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                  const EnvMap& environment, pid_t& pid);

// From now on `observer` is told of each program started detached, with its
// id (that of the session it leads), on the thread that started it.
void observeDetached(std::function<void(pid_t session)> observer);

}  // namespace kestro
