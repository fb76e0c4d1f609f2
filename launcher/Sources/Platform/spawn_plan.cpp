#include "Platform/spawn_plan.h"

#include "Platform/orphans.h"

#include <csignal>
#include <cstring>

namespace kestro {

SpawnPlan::SpawnPlan() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
    // Every signal, the C library's own two included: sigfillset leaves
    // those out, and the child would then start with them ignored.
    sigset_t all, none;
    std::memset(&all, 0xff, sizeof all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes_, &all);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

SpawnPlan::~SpawnPlan() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
}

void SpawnPlan::open(int fd, const char* path, int flags) {
    ::posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0);
}

void SpawnPlan::dup2(int from, int to) { ::posix_spawn_file_actions_adddup2(&actions_, from, to); }

void SpawnPlan::chdir(const std::filesystem::path& folder) {
    ::posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str());
}

void SpawnPlan::closeFrom(int lowest) { ::posix_spawn_file_actions_addclosefrom_np(&actions_, lowest); }

void SpawnPlan::newSession() {
    ownSession_ = true;
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
}

void SpawnPlan::newGroup() {
    ::posix_spawnattr_setpgroup(&attributes_, 0);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

int SpawnPlan::spawn(const std::string& path, const std::vector<std::string>& argv, const EnvMap& env,
                     pid_t& pid) const {
    std::vector<std::string> entries;
    entries.reserve(env.size());
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    return spawn(path, argv, envp.data(), pid);
}

int SpawnPlan::spawn(const std::string& path, const std::vector<std::string>& argv, char* const* envp,
                     pid_t& pid) const {
    std::vector<char*> args;
    for (const auto& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    const int error = ::posix_spawn(&pid, path.c_str(), &actions_, &attributes_, args.data(), envp);
    // Told apart from what is left behind to this process by the programs it starts.
    if (error == 0) Orphans::started(pid, ownSession_);
    return error;
}

}  // namespace kestro
