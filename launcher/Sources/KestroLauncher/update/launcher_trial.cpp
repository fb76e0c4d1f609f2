/*
 * Runs the trial side of a launcher handover: it adopts the lock and socket passed through the
 * environment, listens to the starting launcher, and arranges for promotion once that one is gone.
 * adopt() fills the shared Trial and starts the reader thread, which passes "reopen" and "link"
 * lines to hooks on the main queue. ready() sends its message once, and then either it or the
 * reader runs the promotion, depending on who finds the channel finished. Both settle that under
 * one mutex, and callbacks run outside it.
 */
#include "update/launcher_trial.h"

#include "Platform/detached_process.h"
#include "Platform/main_queue.h"
#include "base/errors.h"
#include "base/logger.h"
#include "update/instance_lock.h"
#include "update/launcher_updater.h"
#include "update/open_links.h"
#include "window/toolkit.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestro::LauncherTrial {

namespace {

struct Trial {
    std::mutex guardLock;  // guards everything below
    // Also marks who may write: ready() takes it out under the lock, so a second ready() and later
    // session lines find -1.
    int socket = -1;  // until "ready" is sent
    bool readySent = false;
    bool writingReady = false;  // ready() still uses the channel
    bool parentGone = false;    // the starting launcher closed its end
    std::function<void()> onParentGone;
    std::vector<std::function<void()>> whenParentGone;
    std::optional<std::filesystem::path> installedBundle;
    std::function<void()> onReopen;
    std::function<void()> onLink;
};

Trial& trial() {
    static Trial& shared = *new Trial;  // the reader thread may use it until the process ends
    return shared;
}

std::optional<std::string> takeVariable(const char* name) {
    const char* value = std::getenv(name);
    std::optional<std::string> taken;
    // Copied before unsetenv, which may invalidate the pointer; a variable that is set but empty
    // stays distinct from one that is unset.
    if (value != nullptr) taken = value;
    ::unsetenv(name);
    return taken;
}

// A decimal 32-bit number with an optional sign; none for anything else.
std::optional<int> descriptor(const std::string& text) {
    std::string_view digits = text;
    // from_chars accepts a minus sign but no plus, so the plus is dropped first: "+7" gives 7,
    // while "7x" and an empty text give none.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

void onMainQueue(std::function<void()> Trial::*hook) {
    MainQueue::async([hook] {
        std::function<void()> action;
        {
            Trial& shared = trial();
            std::lock_guard guard(shared.guardLock);
            // The hook is looked up when the queued work runs, so one set after the line arrived
            // is still found. It is copied out so that it can itself call setOnReopen() or
            // setOnLink() without deadlock.
            action = shared.*hook;
        }
        if (action) action();
    });
}

void handleLine(std::string_view line) {
    if (line == "reopen") {
        onMainQueue(&Trial::onReopen);
    } else if (line.starts_with("link ")) {
        // The link is queued before the hook is posted, so the hook finds it there. Other lines
        // are ignored.
        OpenLinks::add(line.substr(5));
        onMainQueue(&Trial::onLink);
    }
}

void readParent(int socket) {
    constexpr size_t longestLine = 65536;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(socket, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The end of the stream and a read error both count as the starting launcher being gone.
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t feed;
        // Lines may come split or joined: after "reo" and then "pen\nlink a", "reopen" is handled
        // and "link a" waits for its newline. The erase comes after handleLine(), whose view
        // points into pending.
        while ((feed = pending.find('\n')) != std::string::npos) {
            handleLine(std::string_view(pending).substr(0, feed));
            pending.erase(0, feed + 1);
        }
        if (pending.size() > longestLine) pending.clear();
    }
    // The starting launcher is gone. Before "ready" the socket stays open and
    // ready() promotes at once; while ready() still writes it finishes the work.
    Trial& shared = trial();
    std::function<void()> promote;
    std::vector<std::function<void()>> actions;
    bool promoting = false;
    {
        std::lock_guard guard(shared.guardLock);
        shared.parentGone = true;
        actions.swap(shared.whenParentGone);
        // Marking the parent gone and choosing who promotes happen under one lock. Before "ready",
        // or while it is being written, ready() will see parentGone and promote; otherwise the
        // reader does, so it happens once.
        promoting = shared.readySent && !shared.writingReady;
        if (promoting) {
            promote = std::move(shared.onParentGone);
            shared.onParentGone = nullptr;
        }
    }
    // These run whether or not the reader promotes, and before the promotion when it does.
    for (const auto& action : actions) action();
    if (!promoting) return;
    ::close(socket);
    if (promote) promote();
}

// What runs in the session, opened for the user, is theirs: the launcher that
// started this one leaves it running if it stops this one. Never waits; a
// line the socket can't take now is dropped.
void tellSession(pid_t session) {
    const std::string line = "session " + std::to_string(session) + "\n";
    Trial& shared = trial();
    // Held across the send, so ready() can't take the socket in between: each session line goes
    // out before "ready", on a descriptor that is still open.
    std::lock_guard guard(shared.guardLock);
    if (shared.socket >= 0) ::send(shared.socket, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

void adopt(const std::filesystem::path& lockFile) {
    // All four variables are taken out before any check can return, so that programs started later
    // don't inherit them, even when this launcher is not on trial.
    const auto lockText = takeVariable("KESTRO_LAUNCHER_LOCK_FD");
    const auto socketText = takeVariable("KESTRO_LAUNCHER_TRIAL_FD");
    const auto installed = takeVariable("KESTRO_LAUNCHER_TRIAL_INSTALLED");
    const auto moduleText = takeVariable("KESTRO_LAUNCHER_WINDOW_FD");
    // Whatever comes of the rest, the module's descriptor goes no further than this process.
    const auto moduleFd = moduleText ? descriptor(*moduleText) : std::nullopt;
    if (moduleFd && *moduleFd > STDERR_FILENO) ::fcntl(*moduleFd, F_SETFD, FD_CLOEXEC);
    if (!lockText || !socketText || !installed || installed->empty()) return;

    const auto lockFd = descriptor(*lockText);
    const auto socketFd = descriptor(*socketText);
    if (!lockFd || !socketFd || *lockFd < 0 || *socketFd < 0) {
        log("launcher: KESTRO_LAUNCHER_LOCK_FD/KESTRO_LAUNCHER_TRIAL_FD aren't descriptors; not on trial");
        return;
    }
    ::fcntl(*lockFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(*socketFd, F_SETFD, FD_CLOEXEC);

    struct stat handed {}, file {};
    // Device and inode are compared because a descriptor has no dependable path: it must be the
    // very file now at lockFile, or both descriptors are closed and the start is an ordinary one.
    if (::fstat(*lockFd, &handed) != 0 || ::stat(lockFile.c_str(), &file) != 0 || handed.st_dev != file.st_dev ||
        handed.st_ino != file.st_ino) {
        log("launcher: the lock handed over isn't " + lockFile.string() + "; not on trial");
        ::close(*lockFd);
        ::close(*socketFd);
        return;
    }
    // The window module is the one checked with this launcher's bundle, or none.
    UniqueFd module;
    struct stat moduleFile {};
    // The module takes ownership of its descriptor and will close it, so a standard stream, the
    // lock or the socket must not be accepted here.
    if (moduleFd && *moduleFd > STDERR_FILENO && *moduleFd != *lockFd && *moduleFd != *socketFd &&
        ::fstat(*moduleFd, &moduleFile) == 0 && S_ISREG(moduleFile.st_mode))
        module.reset(*moduleFd);
    WindowToolkit::loadFrom(std::move(module));
    // Writes to the socket are sent with MSG_NOSIGNAL, and SIGPIPE is ignored anyway.
    InstanceLock::setFd(*lockFd);
    {
        // The socket is stored before the observer and the reader start, since tellSession() sends
        // nothing while it is -1.
        Trial& shared = trial();
        std::lock_guard guard(shared.guardLock);
        shared.socket = *socketFd;
        shared.installedBundle = std::filesystem::path(*installed);
    }
    observeDetached(tellSession);
    log("launcher: started on trial (version " + std::to_string(LauncherUpdater::ownVersion()) +
        "); holding the lock handed over");
    // The thread gets its own copy of the number, as ready() sets the shared one to -1 while the
    // reader goes on reading.
    std::thread(readParent, *socketFd).detach();
}

int socket() {
    Trial& shared = trial();
    std::lock_guard guard(shared.guardLock);
    return shared.socket;
}

bool onTrial() { return socket() >= 0; }

bool ready(std::function<void()> promote) {
    Trial& shared = trial();
    int channel;
    bool gone;
    {
        std::lock_guard guard(shared.guardLock);
        if (shared.socket < 0) return false;
        channel = shared.socket;
        shared.socket = -1;
        shared.readySent = true;
        gone = shared.parentGone;
        // Tells the reader to leave the closing and the promotion to this call while the channel
        // is in use below; otherwise the descriptor could be closed in the middle of the send.
        shared.writingReady = !gone;
    }
    if (gone) {
        log("launcher: the launcher that started this one is gone; carrying on as the installed launcher");
        ::close(channel);
        promote();
        return true;
    }

    constexpr std::string_view line = "ready\n";
    // Sent without the lock, so the reader isn't held up. A failed send is only logged, because
    // the promotion depends on the channel's end, not on the message arriving.
    const ssize_t sent = ::send(channel, line.data(), line.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(line.size()))
        log("launcher: the launcher that started this one is going (" + errnoText(sent < 0 ? errno : EIO) + ")");
    {
        std::lock_guard guard(shared.guardLock);
        shared.writingReady = false;
        // The reader saw the end while this wrote, and left the rest to it.
        gone = shared.parentGone;
        // Storing promote in the same locked step that clears writingReady leaves no gap: if the
        // end came during the send it runs below, and if it comes later the reader finds it here.
        if (!gone) shared.onParentGone = std::move(promote);
    }
    if (gone) {
        ::close(channel);
        promote();
    }
    return true;
}

bool parentGone() {
    Trial& shared = trial();
    std::lock_guard guard(shared.guardLock);
    return shared.parentGone;
}

std::optional<std::filesystem::path> installedBundle() {
    // Unlike the socket, this stays set after "ready".
    Trial& shared = trial();
    std::lock_guard guard(shared.guardLock);
    return shared.installedBundle;
}

void whenParentGone(std::function<void()> action) {
    Trial& shared = trial();
    {
        std::lock_guard guard(shared.guardLock);
        // Checked and added under the lock the reader uses to set parentGone and take the list, so
        // an action is either run by the reader or run here, never lost or run twice.
        if (!shared.parentGone) {
            shared.whenParentGone.push_back(std::move(action));
            return;
        }
    }
    action();
}

void setOnReopen(std::function<void()> action) {
    Trial& shared = trial();
    std::lock_guard guard(shared.guardLock);
    shared.onReopen = std::move(action);
}

void setOnLink(std::function<void()> action) {
    // Replaces the earlier hook. Links that came before it was set don't trigger it afterwards;
    // they have already gone to OpenLinks.
    Trial& shared = trial();
    std::lock_guard guard(shared.guardLock);
    shared.onLink = std::move(action);
}

}  // namespace kestro::LauncherTrial
