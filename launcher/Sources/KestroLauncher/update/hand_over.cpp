// Handing the start to a newer launcher: the installed bundle when it is
// newer than this one, else the staged candidate on trial.
#include "update/launcher_updater.h"

#include "Platform/detached_process.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "foundation/process_environment.h"
#include "update/instance_lock.h"
#include "update/open_links.h"
#include "window/update_hold.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <thread>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// The new launcher's moment to come up before this one ends.
constexpr auto kAfterHandOver = std::chrono::seconds(2);

// What the desktop session itself gives every program it starts.
bool sessionVariable(const std::string& name) {
    // Allocated once and never freed, so the list stays usable even while static objects are
    // destroyed at exit.
    static const std::vector<std::string>& names = *new std::vector<std::string>{
        "HOME", "USER", "LOGNAME", "SHELL", "PATH", "LANG", "TZ", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
        "DBUS_SESSION_BUS_ADDRESS"};
    // Whole families pass by prefix, so LC_ALL and XDG_RUNTIME_DIR need no entry in the list.
    if (name.starts_with("LC_") || name.starts_with("XDG_")) return true;
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// The launcher's own settings that survive a handover. Names must match exactly, and a setting
// that is missing here does not reach the newer launcher.
const std::vector<std::string>& LauncherUpdater::handoverEnvironment() {
    static const std::vector<std::string>& names = *new std::vector<std::string>{
        "KESTRO_LAUNCHER_ROOT",
        "KESTRO_LAUNCHER_KEY_FILE",
        "KESTRO_LAUNCHER_BACKEND_URL",
        "KESTRO_LAUNCHER_ENGINE",
        "KESTRO_LAUNCHER_ENGINE_BIN",
        "KESTRO_LAUNCHER_BUNDLE_MANIFEST",
        "KESTRO_LAUNCHER_MIRROR_URL",
        "KESTRO_LAUNCHER_UPDATE_URL",
        "KESTRO_LAUNCHER_UPDATE_REQUIREMENT",
        "KESTRO_LAUNCHER_UPDATE_INTERVAL_SECONDS",
        "KESTRO_LAUNCHER_UPDATE_DELAY_SECONDS",
        "KESTRO_LAUNCHER_READY_TIMEOUT_SECONDS",
        "KESTRO_LAUNCHER_STABLE_SECONDS",
        "KESTRO_LAUNCHER_PREPARE_TIMEOUT_SECONDS",
        "KESTRO_LAUNCHER_IDENTITY_RETRY_SECONDS",
        "KESTRO_LAUNCHER_REPAIR_SECONDS",
        "KESTRO_LAUNCHER_ELECTRON_IDENTITY_URL",
        "KESTRO_LAUNCHER_UNSIGNED_ELECTRON",
        "KESTRO_RELEASES_URL",
        "KESTRO_DATA_DIR",
        "KESTRO_DEV_HARNESS",
        "KESTRO_DEV_HARNESS_STORAGE_KEY",
        "KESTRO_DEV_HARNESS_STORAGE_KEY_FILE",
        "KESTRO_DEV_HARNESS_SESSION_TOKEN",
        "KESTRO_V2_DEV_USER_DATA_DIR",
        "KESTRO_BROWSER_BRIDGE",
        "KESTRO_BROWSER_SOCKET_DIR",
        "KESTRO_BROWSER_EXT_PORT",
    };
    return names;
}

// Keeps only what is listed: from HOME, KESTRO_DATA_DIR and LD_PRELOAD the first two remain, and
// the third is dropped.
EnvMap LauncherUpdater::handoverEnv(const EnvMap& from) {
    const auto& passed = handoverEnvironment();
    EnvMap kept;
    for (const auto& [name, value] : from)
        if (sessionVariable(name) || std::find(passed.begin(), passed.end(), name) != passed.end())
            kept.emplace(name, value);
    return kept;
}

fs::path LauncherUpdater::executableOf(const fs::path& bundle) { return bundle / "Contents" / "MacOS" / "KestroLauncher"; }

// Besides building the arguments this writes the hold file, so call it only when a start is about
// to follow. A hold that isn't a JSON object is ignored.
std::vector<std::string> LauncherUpdater::startArguments(const std::optional<nlohmann::json>& hold, bool showWindow) {
    std::vector<std::string> arguments{"--start"};
    if (showWindow) arguments.push_back("--show");
    if (hold && hold->is_object()) {
        const fs::path file = holdFile(paths_.root);
        try {
            writeFileAtomic(file, hold->dump(), {.mode = 0600});
            // Added only after the write succeeded, so the new launcher is not pointed at a file
            // that could not be written.
            arguments.push_back("--hold-window");
            arguments.push_back(file.string());
        } catch (const std::exception&) {
            // the new launcher goes without a hold window
        }
    }
    return arguments;
}

// True means another launcher has the start, false that this one carries on; for a candidate,
// trial() decides. pending() is read afresh and determines what is started, while the number
// passed in serves only the log.
bool LauncherUpdater::handOver(int64_t to, const std::optional<nlohmann::json>& hold, bool showWindow) {
    const std::optional<Pending> waiting = pending();
    if (!waiting) {
        log("update: launcher " + std::to_string(to) + " isn't waiting any more");
        return false;
    }
    if (waiting->candidate) return trial(waiting->version, hold, showWindow);

    // A link taken from here on would go with this process.
    if (stopTakingLinks) stopTakingLinks();
    // Taken after stopTakingLinks() and released before takeLinksAgain(), so this method runs
    // neither callback with the lock held.
    std::unique_lock guard(lock);
    log("update: handing over to " + std::to_string(waiting->version));
    std::vector<std::string> arguments = startArguments(hold, showWindow);
    const EnvMap env = handoverEnv(startupEnvironment());
    // Released before the start, because the new launcher comes up while this process still lives
    // and would otherwise find the instance lock taken.
    if (InstanceLock::fd() >= 0) ::flock(InstanceLock::fd(), LOCK_UN);  // the descriptor stays open

    // The full list is kept for requeueing after a failed start; only the valid links become
    // arguments.
    const std::vector<std::string> links = OpenLinks::takeAll();
    for (const auto& link : OpenLinks::validOnly(links)) arguments.push_back(link);

    // Detached, from this thread: nothing here waits on the main thread.
    pid_t pid = -1;
    const int error = startDetached(executableOf(installed_), arguments, env, pid);
    if (error == 0) {
        log("update: launcher " + std::to_string(to) + " started as pid " + std::to_string(pid));
        std::this_thread::sleep_for(kAfterHandOver);
        return true;
    }
    log("update: handover to " + std::to_string(to) + " failed: " + errnoText(error));

    // A single try without waiting shows who has the start now. Getting the lock back means no
    // other launcher came up, so the handover is undone: links return to the queue, the hold file
    // goes, and link taking resumes last. Failing to get it means another launcher holds it, and
    // this one gives way despite the start error.
    if (InstanceLock::take(paths_.root / "launcher.lock", std::chrono::milliseconds(0))) {
        OpenLinks::requeue(links);
        removeQuietly(holdFile(paths_.root));
        guard.unlock();
        if (takeLinksAgain) takeLinksAgain();
        return false;
    }
    log("update: the new launcher took the lock anyway; leaving Kestro to it");
    return true;
}

}  // namespace kestro
