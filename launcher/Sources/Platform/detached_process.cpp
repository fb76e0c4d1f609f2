#include "Platform/detached_process.h"

#include "Platform/spawn_plan.h"

#include <fcntl.h>
#include <unistd.h>

namespace kestro {

int startDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                  const EnvMap& environment, pid_t& pid) {
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SpawnPlan plan;
    plan.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    plan.closeFrom(3);
    plan.newSession();
    return plan.spawn(executable.string(), argv, environment, pid);
}

}  // namespace kestro
