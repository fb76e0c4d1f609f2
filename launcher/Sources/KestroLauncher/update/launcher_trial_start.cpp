// Starting a staged launcher on trial: it is handed this launcher's instance
// lock and one end of a socket, and replaces the installed launcher only once
// it reports that Kestro is ready. A candidate that fails is stopped with
// everything it started but what it opened for the user, and refused here.
#include "update/launcher_updater.h"

#include "Platform/code_check.h"
#include "Platform/orphans.h"
#include "Platform/socket_writer.h"
#include "Platform/spawn_plan.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "foundation/process_environment.h"
#include "foundation/scope_exit.h"
#include "foundation/shell.h"
#include "update/instance_lock.h"
#include "update/open_links.h"
#include "update/trial_record.h"
#include "window/update_hold.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kStartsBeforeRefusal = 2;
constexpr double kVersionTimeout = 30;
constexpr double kDefaultTrialTimeout = 1200;
constexpr auto kRound = std::chrono::milliseconds(250);
constexpr auto kCheck = std::chrono::milliseconds(100);
constexpr auto kCandidateGrace = std::chrono::seconds(10);
// After the grace, how long what is left and what it leaves in turn are killed before the outcome is reported.
constexpr auto kKilling = std::chrono::seconds(1);
// How long a launcher whose successor has Kestro waits for what it still passes on.
constexpr auto kPassingOn = std::chrono::seconds(5);
// What the candidate writes is kept only as far as its unfinished last line, and that line only this far.
constexpr size_t kLongestLine = 65536;

// The sessions of the programs the candidate opened for the user: "session <id>".
void spareSession(std::string_view line) {
    constexpr std::string_view prefix = "session ";
    if (!line.starts_with(prefix)) return;
    line.remove_prefix(prefix.size());
    pid_t session = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), session);
    if (error == std::errc() && end == line.data() + line.size()) Orphans::spareSession(session);
}

// The lines the candidate writes, as they come in pieces.
class ReadyReader {
public:
    // True once a whole line, or the unfinished last one, is exactly "ready".
    // What runs in the session a whole line "session <id>" names is spared.
    bool take(std::string_view bytes) {
        for (const char c : bytes) {
            if (c == '\n') {
                if (!skipping_ && decodeUtf8Lossy(line_) == "ready") ready_ = true;
                if (!skipping_) spareSession(line_);
                line_.clear();
                skipping_ = false;
            } else if (!skipping_) {
                line_.push_back(c);
                if (line_.size() > kLongestLine) {
                    line_.clear();
                    skipping_ = true;  // the rest of an overlong line is no line of its own
                }
            }
        }
        if (!skipping_ && !line_.empty() && decodeUtf8Lossy(line_) == "ready") ready_ = true;
        return ready_;
    }
    bool ready() const { return ready_; }

private:
    std::string line_;
    bool skipping_ = false;
    bool ready_ = false;
};

// Reads what is there without waiting, 64 bytes at a time. False once the socket is closed.
bool readAvailable(int fd, ReadyReader& reader) {
    char buffer[64];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            reader.take(std::string_view(buffer, static_cast<size_t>(n)));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// The child's wait status once it has ended, leaving it unreaped: until it
// is reaped, its id and its group's can't be another process's. None while it
// runs (with `wait`, waits for the end).
std::optional<int> ended(pid_t pid, bool wait = false) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (wait ? 0 : WNOHANG)) != 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (info.si_pid != pid) return std::nullopt;
    if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
    return info.si_status | (info.si_code == CLD_DUMPED ? WCOREFLAG : 0);
}

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

double trialTimeout() {
    // A year stands for "never", and keeps the deadline in range.
    return std::min(Options::seconds("KESTRO_LAUNCHER_TRIAL_TIMEOUT_SECONDS", kDefaultTrialTimeout),
                    365.0 * 24 * 3600);
}

}  // namespace

void LauncherUpdater::refuse(int64_t version) {
    std::lock_guard guard(lock);
    TrialRecord record = TrialRecord::read(paths_.root);
    record.candidate = 0;
    record.attempts = 0;
    record.refused = version;
    record.write(paths_.root);
    const fs::path candidate = candidateBundle();
    if (bundleVersion(candidate) == version) removeQuietly(candidate);
    if (staged == version) staged.reset();
    log("update: launcher " + std::to_string(version) + " refused here; staying on " +
        std::to_string(context_.ownVersion) + " until a newer one is published");
}

bool LauncherUpdater::trial(int64_t version, const std::optional<nlohmann::json>& hold, bool showWindow) {
    const std::string v = std::to_string(version);
    const std::string installedName = installed().filename().string();
    const fs::path candidate = candidateBundle();
    {
        std::lock_guard guard(lock);
        if (trialSocket >= 0 || trialClaimed) {
            log("update: launcher " + v + " is already being started");
            return false;
        }
        if (!candidateTrustedLocked() || bundleVersion(candidate) != version) {
            log("update: launcher " + v + " isn't waiting beside " + installedName + " any more");
            return false;
        }
        trialClaimed = true;
    }
    ScopeExit unclaim([this] {
        std::lock_guard guard(lock);
        trialClaimed = false;
    });

    const TrialRecord record = TrialRecord::read(paths_.root);
    const int64_t attempt = record.candidate == version ? record.attempts + 1 : 1;
    if (attempt > kStartsBeforeRefusal) {
        log("update: launcher " + v + " was started on trial " + std::to_string(attempt - 1) +
            " times without an answer; refusing it");
        refuse(version);
        return false;
    }
    TrialRecord{.candidate = version, .attempts = attempt, .refused = record.refused}.write(paths_.root);

    const fs::path executable = executableOf(candidate);
    bool answers = false;
    {
        // What runs is the executable as the pass that was checked read it, whatever is at its path by now.
        const auto answering = examineCandidate();
        bool vouched = false;
        {
            std::lock_guard guard(lock);
            vouched = passVouchedLocked(answering, version);
        }
        if (!vouched) {
            log("update: launcher " + v + " no longer passes the release checks here; starting the current version");
            return false;
        }
        try {
            if (stepHook) stepHook("trial --version");
            const ShellResult answer =
                Shell::run(executable.string(), {"--version"}, std::nullopt, toolEnv(), std::nullopt, kVersionTimeout,
                           {.executableFd = answering->executable.get(), .outputLimit = versionAnswerLimit});
            answers = answer.code == 0 && trimWhitespace(answer.stdout) == v;
        } catch (const std::exception&) {
        }
    }
    if (!answers) {
        log("update: launcher " + v + " beside " + installedName + " doesn't answer --version; removing it");
        std::lock_guard guard(lock);
        removeQuietly(candidate);
        if (staged == version) staged.reset();
        return false;
    }

    const std::vector<std::string> arguments = startArguments(hold, showWindow);
    const fs::path holdFile = kestro::holdFile(paths_.root);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        log("update: socketpair: " + errnoText(errno) + "; starting the current version");
        return false;
    }
    UniqueFd ours(pair[0]);
    UniqueFd passedSocket;
    UniqueFd passedLock;
    {
        UniqueFd theirs(pair[1]);
        passedSocket.reset(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 10));
        if (InstanceLock::fd() >= 0) passedLock.reset(::fcntl(InstanceLock::fd(), F_DUPFD_CLOEXEC, 10));
    }
    if (!passedSocket.valid() || !passedLock.valid()) {
        log("update: could not pass the lock to launcher " + v + "; starting the current version");
        return false;
    }

    const auto starting = examineCandidate();
    // Its window module, like its executable, is the file this pass read.
    UniqueFd passedModule;
    if (starting && starting->windowModule.valid())
        passedModule.reset(::fcntl(starting->windowModule.get(), F_DUPFD_CLOEXEC, 10));

    SpawnPlan plan;
    plan.open(0, "/dev/null", O_RDONLY);
    plan.dup2(passedLock.get(), 3);
    plan.dup2(passedSocket.get(), 4);
    if (passedModule.valid()) plan.dup2(passedModule.get(), 5);
    plan.closeFrom(passedModule.valid() ? 6 : 5);
    plan.newGroup();
    EnvMap env = startupEnvironment();
    env["KESTRO_LAUNCHER_LOCK_FD"] = "3";
    env["KESTRO_LAUNCHER_TRIAL_FD"] = "4";
    if (passedModule.valid()) env["KESTRO_LAUNCHER_WINDOW_FD"] = "5";
    env["KESTRO_LAUNCHER_TRIAL_INSTALLED"] = installed().string();
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());

    // What the candidate leaves behind, in its group or out of it, comes to this process to be ended.
    Orphans::startAdopting();
    ScopeExit stopAdopting([] { Orphans::stopAdopting(); });
    pid_t pid = -1;
    {
        std::unique_lock guard(lock);
        if (!passVouchedLocked(starting, version)) {
            guard.unlock();
            log("update: launcher " + v + " no longer passes the release checks here; starting the current version");
            removeQuietly(holdFile);
            return false;
        }
        if (stepHook) stepHook("trial start");
        if (const int error = plan.spawnFile(starting->executable.get(), argv, env, pid); error != 0) {
            guard.unlock();
            log("update: could not start launcher " + v + ": " + errnoText(error) + "; starting the current version");
            removeQuietly(holdFile);
            return false;
        }
        trialSocket = ours.get();
        forwardedLinks.clear();
    }
    // The candidate holds its own copies now.
    passedLock.reset();
    passedSocket.reset();
    passedModule.reset();
    log("update: launcher " + v + " started on trial as pid " + std::to_string(pid) + "; it replaces " +
        installedName + " once Kestro is ready");

    for (const auto& link : OpenLinks::takeAll()) {
        std::lock_guard guard(lock);
        if (trialSocket < 0) break;
        forwardedLinks.push_back(link);
        sendToTrialLocked("link " + link);
    }
    if (standBy) standBy();

    const double timeout = trialTimeout();
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    ReadyReader reader;
    bool open = true;
    std::optional<int> status;
    for (;;) {
        if (!open) {
            std::this_thread::sleep_for(kRound);
        } else {
            pollfd wait{.fd = ours.get(), .events = POLLIN, .revents = 0};
            if (::poll(&wait, 1, static_cast<int>(kRound.count())) > 0) open = readAvailable(ours.get(), reader);
        }
        if (reader.ready()) break;
        if ((status = ended(pid))) {
            // A "ready" written just before it ended still counts.
            if (open) open = readAvailable(ours.get(), reader);
            break;
        }
        if (Clock::now() >= deadline) break;
    }

    if (reader.ready()) {
        log("update: launcher " + v + " has Kestro; this launcher (" + std::to_string(context_.ownVersion) + ") exits");
        // This end stays open until the process ends: its closing tells the candidate that this launcher is gone.
        (void)ours.release();
        // Links taken until now go on to it before this process ends; later ones find it.
        if (stopTakingLinks) stopTakingLinks();
        SocketWriter::drain(kPassingOn);
        return true;
    }

    if (status) {
        log("update: launcher " + v + " on trial " + describe(*status) + " before Kestro was ready");
    } else {
        log("update: launcher " + v + " on trial didn't get Kestro ready within " +
            std::to_string(Shell::wholeSeconds(timeout)) + "s; stopping it");
        ::kill(pid, SIGTERM);
        const auto graceEnd = Clock::now() + kCandidateGrace;
        while (!(status = ended(pid)) && Clock::now() < graceEnd) std::this_thread::sleep_for(kCheck);
        if (!status) {
            ::kill(pid, SIGKILL);
            ended(pid, true);
        }
        // The sessions it named last.
        if (open) readAvailable(ours.get(), reader);
    }

    // The candidate is not reaped yet, so its group is still the one it led.
    if (stepHook) stepHook("trial leftovers");
    Orphans::endLeftovers(pid, leftoverGrace, kKilling,
                          [&] { log("update: stopping what launcher " + v + " left running"); });
    reap(pid);

    std::vector<std::string> links;
    {
        std::lock_guard guard(lock);
        trialSocket = -1;
        links.swap(forwardedLinks);
    }
    ours.reset();
    if (!links.empty()) {
        log("update: " + std::to_string(links.size()) + " kestro:// link(s) passed to launcher " + v +
            " wait for Kestro here");
        OpenLinks::requeue(links);
    }
    removeQuietly(holdFile);
    if (bundleVersion(installed()) == version)
        log("update: launcher " + v + " took the installed launcher's place before it stopped; not refusing it");
    else
        refuse(version);
    return false;
}

}  // namespace kestro
