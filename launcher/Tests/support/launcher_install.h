#pragma once

// A launcher's own install for the update tests: the installed Kestro.app with
// a staged candidate beside it, a launcher root, and the updater of a launcher
// running from there. Header only: include it from tests linked with the
// launcher library.

#include "update/instance_lock.h"
#include "update/launcher_updater.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <system_error>

namespace kestro::test {

// The places, in a temporary folder.
struct LauncherInstall {
    TempDir dir;
    std::filesystem::path apps = dir / "Applications";
    std::filesystem::path installed = apps / "Kestro.app";
    std::filesystem::path candidate = apps / ".Kestro-candidate.app";
    std::filesystem::path root = dir / "root";
};

// The Info.json of a Kestro launcher of the build; without the identifier, of no launcher of ours.
inline std::string launcherInfo(int64_t version, bool identifier = true) {
    return R"({"CFBundleVersion":")" + std::to_string(version) +
           (identifier ? R"(","CFBundleIdentifier":"com.kestro.launcher"})" : R"("})");
}

// The updater of a launcher running from `bundle` as build `version` on the
// root, reading no environment variables.
inline std::unique_ptr<LauncherUpdater> launcherUpdater(const std::filesystem::path& root,
                                                        const std::filesystem::path& bundle, int64_t version,
                                                        bool selfTest = false) {
    LauncherPaths paths;
    paths.root = root;
    LauncherUpdater::Context context;
    context.runningBundle = bundle;
    context.ownVersion = version;
    context.env = [](const std::string&) { return std::nullopt; };
    return std::make_unique<LauncherUpdater>(paths, selfTest, context);
}

// Vouches for a candidate placed by hand the way staging does: the marker
// <root>/launcher-candidate-hybrid names its build number and code identity.
inline void vouchFor(const std::filesystem::path& root, const std::filesystem::path& candidate) {
    writeFile(root / "launcher-candidate-hybrid", std::to_string(LauncherUpdater::bundleVersion(candidate)) + " " +
                                                      LauncherUpdater::codeIdentity(candidate).value_or("?") + "\n");
}

// For its scope, the updater's step hook runs `action` at the named step
// (LauncherUpdater::stepHook): where a check was made and what it read is
// about to run, as another process could act right then.
class AtStep {
public:
    AtStep(std::string step, std::function<void()> action) {
        step_ = std::move(step);
        action_ = std::move(action);
        LauncherUpdater::stepHook = [](std::string_view at) {
            if (at == step_ && action_) action_();
        };
    }
    ~AtStep() {
        LauncherUpdater::stepHook = nullptr;
        action_ = nullptr;
    }
    AtStep(const AtStep&) = delete;
    AtStep& operator=(const AtStep&) = delete;

private:
    static inline std::string step_;
    static inline std::function<void()> action_;
};

// Puts `replacement`'s bytes in the file's place, as a new executable file
// renamed over it (the file that was there stays as it was).
inline void replaceFile(const std::filesystem::path& file, const std::string& replacement) {
    const std::filesystem::path next = file.string() + ".next";
    writeFile(next, replacement);
    std::filesystem::permissions(next, std::filesystem::perms(0755));
    std::filesystem::rename(next, file);
}

// Takes <root>/launcher.lock for this process as a running launcher holds it; throws when it is held elsewhere.
inline void holdInstanceLock(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    const std::filesystem::path file = root / "launcher.lock";
    const int lock = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) throw std::system_error(errno, std::generic_category(), "open " + file.string());
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lock);
        throw std::system_error(error, std::generic_category(), "flock " + file.string());
    }
    InstanceLock::setFd(lock);
}

// The pid of "update: launcher <version> started on trial as pid <pid>" in the log, or -1.
inline pid_t startedOnTrial(const LogCapture& log, int64_t version) {
    const std::string start = "update: launcher " + std::to_string(version) + " started on trial as pid ";
    for (const auto& line : log.messages(start)) return static_cast<pid_t>(std::stol(line.substr(start.size())));
    return -1;
}

}  // namespace kestro::test
