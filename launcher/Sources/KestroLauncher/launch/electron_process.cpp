#include "launch/electron_process.h"

#include "Platform/background_queue.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kKeptLines = 40;
// The child's ends are moved this high, clear of the numbers its actions write.
constexpr int kChildEndsFrom = 10;

// "2025-01-31 12:34:56 +0000"
std::string launchTime() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

// A copy of the descriptor at kChildEndsFrom or above, close-on-exec; the original is closed.
int moveUp(int fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kChildEndsFrom);
    const int error = errno;
    ::close(fd);
    errno = error;
    return moved;
}

Clock::duration clampedDelay(std::chrono::duration<double> delay) {
    // Not positive (or not a number) is now; the far future is a century.
    if (!(delay.count() > 0)) return Clock::duration::zero();
    const std::chrono::duration<double> longest = std::chrono::hours(24 * 365 * 100);
    return std::chrono::duration_cast<Clock::duration>(std::min(delay, longest));
}

}  // namespace

// What the reaper, the channel reader and delayed kills share with the
// process object; each holds it for as long as it runs.
struct ElectronProcess::Reaping {
    explicit Reaping(pid_t pid) : pid(pid) {}

    // Signals are sent only under the lock and only before the process is
    // marked reaped, which happens while the exited process still holds its id.
    void signal(int number) {
        std::lock_guard guard(lock);
        if (!reaped) ::kill(pid, number);
    }

    const pid_t pid;
    std::mutex lock;
    bool reaped = false;
    bool collected = false;
    std::condition_variable collectedChanged;
    bool channelEnded = false;
    std::condition_variable channelEndedChanged;
};

ElectronProcess::ElectronProcess(const fs::path& executable, const std::vector<std::string>& args, const fs::path& cwd,
                                 const EnvMap& env, const fs::path& logFile, bool isEngine, Timings timings)
    : output_(std::make_shared<OutputCapture>(logFile, kKeptLines)), timings_(std::move(timings)) {
    output_->append("\n===== launch " + launchTime() + " =====\n");

    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        throw LauncherError(std::string("socketpair failed: ") + std::strerror(errno));
    UniqueFd channelFd(sockets[0]);
    UniqueFd childSocket(moveUp(sockets[1]));
    if (!childSocket.valid()) throw LauncherError(std::string("socketpair failed: ") + std::strerror(errno));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw LauncherError("pipe failed");
    UniqueFd outputRead(ends[0]);
    UniqueFd outputWrite(moveUp(ends[1]));
    if (!outputWrite.valid()) throw LauncherError("pipe failed");

    SpawnPlan plan;
    plan.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    plan.dup2(outputWrite.get(), STDOUT_FILENO);
    plan.dup2(outputWrite.get(), STDERR_FILENO);
    plan.dup2(childSocket.get(), 3);
    plan.chdir(cwd);
    plan.closeFrom(4);

    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const int code = plan.spawn(executable.string(), argv, env, pid_);
    outputWrite.reset();
    childSocket.reset();
    if (code != 0) throw LauncherError("posix_spawn " + executable.string() + ": " + std::strerror(code));

    log("supervisor: spawned " + std::string(isEngine ? "kestro-engine" : "Electron") + " pid " +
        std::to_string(pid_));
    outputPipe_ = std::make_shared<OutputPipe>(outputRead.release(), output_);
    channel_ = std::make_shared<MessageChannel>(channelFd.release());
    reaping_ = std::make_shared<Reaping>(pid_);

    std::thread([pipe = outputPipe_] { pipe->readToEnd(); }).detach();
    std::thread([channel = channel_, events = events_, reaping = reaping_] {
        channel->readToEnd([&events](nlohmann::json object) { events->post(Message{std::move(object)}); });
        {
            std::lock_guard guard(reaping->lock);
            reaping->channelEnded = true;
        }
        reaping->channelEndedChanged.notify_all();
    }).detach();
    std::thread([events = events_, reaping = reaping_, join = timings_.channelJoin, exitSeen = timings_.exitSeen] {
        // Wait for the exit without collecting it: until the process is
        // marked reaped its id stays taken, so no signal reaches another.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(reaping->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        if (exitSeen) exitSeen(reaping->pid);
        {
            std::lock_guard guard(reaping->lock);
            reaping->reaped = true;
        }
        int status = 0;
        while (::waitpid(reaping->pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::unique_lock guard(reaping->lock);
        reaping->collected = true;
        reaping->collectedChanged.notify_all();
        // Messages the application wrote before it ended go first.
        reaping->channelEndedChanged.wait_for(guard, join, [&] { return reaping->channelEnded; });
        guard.unlock();
        events->post(decodeStatus(status));
    }).detach();
}

ElectronProcess::~ElectronProcess() { close(); }

ElectronProcess::Exited ElectronProcess::decodeStatus(int status) {
    if (WIFSIGNALED(status)) return {-1, WTERMSIG(status)};
    return {WEXITSTATUS(status), 0};
}

void ElectronProcess::postTimer(const std::string& name) { events_->post(Timer{name}); }

void ElectronProcess::after(std::chrono::duration<double> delay, const std::string& name) {
    BackgroundQueue::after(clampedDelay(delay), [events = events_, name] { events->post(Timer{name}); });
}

bool ElectronProcess::send(const nlohmann::json& message) noexcept { return channel_->send(message); }

void ElectronProcess::terminate() {
    reaping_->signal(SIGTERM);
    BackgroundQueue::after(timings_.killAfter, [process = std::weak_ptr<Reaping>(reaping_)] {
        if (const auto reaping = process.lock()) reaping->signal(SIGKILL);
    });
}

void ElectronProcess::kill() { reaping_->signal(SIGKILL); }

bool ElectronProcess::waitExit(std::chrono::milliseconds timeout) {
    std::unique_lock guard(reaping_->lock);
    return reaping_->collectedChanged.wait_for(guard, timeout, [&] { return reaping_->collected; });
}

bool ElectronProcess::drainOutputAfterExit() { return !outputPipe_->readAvailable(); }

void ElectronProcess::close() {
    channel_->close();
    output_->close();
}

}  // namespace kestro
