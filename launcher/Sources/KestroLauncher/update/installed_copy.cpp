#include "update/installed_copy.h"

#include "Platform/bundle.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/process_exit.h"
#include "update/open_links.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace kestro::InstalledCopy {

namespace fs = std::filesystem;

std::optional<fs::path> of(const fs::path& bundle) {
    constexpr std::string_view suffix = "-candidate.app";
    const std::string name = bundle.filename().string();
    if (!name.starts_with('.') || !name.ends_with(suffix)) return std::nullopt;
    const fs::path sibling = bundle.parent_path() / (name.substr(1, name.size() - 1 - suffix.size()) + ".app");
    std::error_code error;
    if (!fs::exists(sibling, error)) return std::nullopt;
    return sibling;
}

bool registrable(const fs::path& bundle) {
    const fs::path standardised = standardisedPath(bundle);
    if (standardised.extension() != ".app") return false;
    const std::string path = standardised.string();
    return !path.starts_with("/Volumes/") && path.find("/AppTranslocation/") == std::string::npos;
}

namespace {

// Starts the installed copy's launcher in a session of its own, so it outlives this process.
int startDetached(const fs::path& executable, const std::vector<std::string>& links) {
    std::vector<std::string> arguments{executable.string()};
    arguments.insert(arguments.end(), links.begin(), links.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    return error;
}

}  // namespace

void forward(const fs::path& installed, const std::vector<std::string>& links) {
    std::vector<std::string> kept;
    for (const auto& link : links)
        if (OpenLinks::valid(link)) kept.push_back(link);
    log("launcher: opened from the staged candidate; passing " + std::to_string(kept.size()) + " link(s) to " +
        installed.string());
    // The installed copy's executable has this one's name.
    const fs::path executable = installed / "Contents" / "MacOS" / Bundle::executablePath().filename();
    if (const int error = startDetached(executable, kept); error != 0)
        log("launcher: could not open " + installed.string() + ": " + std::strerror(error));
    terminateProcess(0);
}

}  // namespace kestro::InstalledCopy
