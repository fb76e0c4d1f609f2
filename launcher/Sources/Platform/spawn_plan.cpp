#include "Platform/spawn_plan.h"

#include "Platform/orphans.h"
#include "base/files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestro {

SpawnPlan::SpawnPlan() {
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

SpawnPlan::~SpawnPlan() { ::posix_spawnattr_destroy(&attributes_); }

void SpawnPlan::open(int fd, const char* path, int flags) {
    actions_.push_back({Action::Kind::open, fd, -1, flags, path});
}

void SpawnPlan::dup2(int from, int to) { actions_.push_back({Action::Kind::dup2, to, from, 0, {}}); }

void SpawnPlan::chdir(const std::filesystem::path& folder) {
    actions_.push_back({Action::Kind::chdir, -1, -1, 0, folder.string()});
}

void SpawnPlan::closeFrom(int lowest) { actions_.push_back({Action::Kind::closeFrom, lowest, -1, 0, {}}); }

void SpawnPlan::newSession() {
    ownSession_ = true;
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
}

void SpawnPlan::newGroup() {
    ::posix_spawnattr_setpgroup(&attributes_, 0);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

void SpawnPlan::build(posix_spawn_file_actions_t& actions, int kept) const {
    for (const Action& action : actions_) {
        switch (action.kind) {
        case Action::Kind::open:
            ::posix_spawn_file_actions_addopen(&actions, action.fd, action.path.c_str(), action.flags, 0);
            break;
        case Action::Kind::dup2:
            ::posix_spawn_file_actions_adddup2(&actions, action.from, action.fd);
            break;
        case Action::Kind::chdir:
            ::posix_spawn_file_actions_addchdir_np(&actions, action.path.c_str());
            break;
        case Action::Kind::closeFrom:
            if (kept < action.fd) {
                ::posix_spawn_file_actions_addclosefrom_np(&actions, action.fd);
                break;
            }
            // Everything from there but the kept one (closing one that isn't open is no error).
            for (int fd = action.fd; fd < kept; ++fd) ::posix_spawn_file_actions_addclose(&actions, fd);
            ::posix_spawn_file_actions_addclosefrom_np(&actions, kept + 1);
            break;
        }
    }
}

int SpawnPlan::spawn(const std::string& path, const std::vector<std::string>& argv, const EnvMap& env,
                     pid_t& pid) const {
    return spawn(path, argv, env, -1, pid);
}

int SpawnPlan::spawnFile(int executable, const std::vector<std::string>& argv, const EnvMap& env,
                         pid_t& pid) const {
    char start[2] = {};
    if (::pread(executable, start, sizeof start, 0) == 2 && start[0] == '#' && start[1] == '!') {
        // A script's interpreter opens the script by the name it is given once
        // it runs, when nothing of ours is open in it any more: through this
        // process's own descriptor, which stays open here while it runs.
        return spawn("/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(executable), argv, env, -1, pid);
    }
    // Above every descriptor the actions make, so that none of them replaces it.
    int above = STDERR_FILENO;
    for (const Action& action : actions_)
        if (action.kind == Action::Kind::open || action.kind == Action::Kind::dup2) above = std::max(above, action.fd);
    UniqueFd moved;
    int kept = executable;
    if (kept <= above) {
        moved.reset(::fcntl(executable, F_DUPFD_CLOEXEC, above + 1));
        if (!moved.valid()) return errno;
        kept = moved.get();
    }
    // The kernel opens machine code through the descriptor before it closes
    // the close-on-exec ones: the program runs without it.
    return spawn("/proc/self/fd/" + std::to_string(kept), argv, env, kept, pid);
}

int SpawnPlan::spawn(const std::string& path, const std::vector<std::string>& argv, const EnvMap& env, int kept,
                     pid_t& pid) const {
    std::vector<std::string> entries;
    entries.reserve(env.size());
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const auto& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    build(actions, kept);
    // Noted as this process's own before anyone here can take it for a child left to it.
    const auto start = [&](pid_t& child) {
        return ::posix_spawn(&child, path.c_str(), &actions, &attributes_, args.data(), envp.data());
    };
    const int error = Orphans::startOwn(start, ownSession_, pid);
    ::posix_spawn_file_actions_destroy(&actions);
    return error;
}

}  // namespace kestro
