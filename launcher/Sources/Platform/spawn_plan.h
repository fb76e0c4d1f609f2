#pragma once

#include <filesystem>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestro {

// An environment given to a program exactly: name to value.
using EnvMap = std::map<std::string, std::string>;

// The attributes and descriptor actions of one posix_spawn. The child starts
// with every signal at its default action, the C library's own two included,
// and none blocked; its descriptors are what the actions make of ours, so
// give it only what it needs and end with closeFrom.
class SpawnPlan {
public:
    SpawnPlan();
    ~SpawnPlan();
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;

    // Actions, carried out in the child in the order they are added.
    void open(int fd, const char* path, int flags);
    void dup2(int from, int to);
    void chdir(const std::filesystem::path& folder);
    void closeFrom(int lowest);
    // The child leads a session of its own, so it outlives ours.
    void newSession();
    // The child leads a new process group, so that it and what it starts can be signalled as one.
    void newGroup();

    // Starts the program at `path` with argv (its first entry the program's
    // name) and exactly `env`: 0 with pid set, or the error number.
    int spawn(const std::string& path, const std::vector<std::string>& argv, const EnvMap& env, pid_t& pid) const;

    // The same for the file open at `executable`, whatever its path leads to
    // by now; the program gets no descriptor of it, nor does what it starts.
    // `executable` stays open until the program has started (a script's
    // interpreter opens the script through it).
    int spawnFile(int executable, const std::vector<std::string>& argv, const EnvMap& env, pid_t& pid) const;

private:
    struct Action {
        enum class Kind { open, dup2, chdir, closeFrom } kind;
        int fd = -1;  // open, dup2: the child's descriptor; closeFrom: the lowest one closed
        int from = -1;
        int flags = 0;
        std::string path;
    };

    // posix_spawn's actions, with the descriptor `kept` left open by closeFrom; -1 keeps none.
    void build(posix_spawn_file_actions_t& actions, int kept) const;
    int spawn(const std::string& path, const std::vector<std::string>& argv, const EnvMap& env, int kept,
              pid_t& pid) const;

    std::vector<Action> actions_;
    posix_spawnattr_t attributes_;
    bool ownSession_ = false;
};

}  // namespace kestro
