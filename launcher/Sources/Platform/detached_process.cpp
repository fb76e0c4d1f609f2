/*
 * Spawns a program in its own session through a SpawnPlan and, only on success, reports the
 * child's id to a single process-wide observer kept behind a mutex.
 */
#include "Platform/detached_process.h"

#include "Platform/spawn_plan.h"

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace kestro {

namespace {

struct Observer {
    std::mutex lock;
    std::function<void(pid_t)> observer;
};

Observer& observing() {
    static Observer& shared = *new Observer;  // starts may come from any thread until the process ends
    return shared;
}

}  // namespace

int startDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                  const EnvMap& environment, pid_t& pid) {
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SpawnPlan plan;
    plan.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    plan.closeFrom(3);
    plan.newSession();
    const int error = plan.spawn(executable.string(), argv, environment, pid);
    if (error != 0) return error;
    // Copied under the lock but called after its release, so an observer that itself calls
    // observeDetached or startDetached doesn't deadlock on the mutex.
    std::function<void(pid_t)> observer;
    {
        Observer& shared = observing();
        std::lock_guard guard(shared.lock);
        observer = shared.observer;
    }
    if (observer) observer(pid);
    return 0;
}

// Replaces the previous observer; an empty function ends the reports. A start that already copied
// the old one may still call it after this returns.
void observeDetached(std::function<void(pid_t session)> observer) {
    Observer& shared = observing();
    std::lock_guard guard(shared.lock);
    shared.observer = std::move(observer);
}

}  // namespace kestro
