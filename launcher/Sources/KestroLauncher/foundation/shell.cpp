/*
 * Runs an external program to its end, returns its status and output, and kills its whole process
 * tree when it overruns a time limit. The entry points turn the timeout into a deadline and hand
 * over to a pipe loop or an output-file loop; both launch through start and poll a pidfd. Once
 * start has returned, each way out of those loops has to reap the program exactly once. A timeout
 * is therefore only noted when it fires, and thrown after the killed program was reaped. However a
 * run ends, RepoFacts is told, so that facts the program may have changed are dropped.
 */
#include "foundation/shell.h"

#include "Platform/spawn_plan.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "foundation/repo_facts.h"
#include "foundation/scope_exit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

namespace kestro::Shell {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds; atomic because one thread may set it while others are running programs.
std::atomic<long long> drainGraceMs{3000};

// A pipe whose ends are close-on-exec and above the standard descriptors, so
// the child's dup2 onto 0-2 can never clobber one of them.
void makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw PlatformError::fromErrno(errno, "Could not make a pipe");
    // With standard output closed, for example, pipe2 may hand out 1: it is duplicated to the
    // lowest free number from 3 up, and the old one is closed.
    for (int& end : ends) {
        if (end > 2) continue;
        const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
        // Saved before close, which may overwrite errno.
        const int code = errno;
        ::close(end);
        end = moved;
        if (moved < 0) {
            // The end that failed to move is -1 by now and is skipped; the other may be moved
            // already or not.
            for (int other : ends)
                if (other >= 0) ::close(other);
            throw PlatformError::fromErrno(code, "Could not make a pipe");
        }
    }
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
}

// The last path component, "?" when there is none.
std::string programName(const std::string& executable) {
    // "/usr/bin/git/" gives "git"; "/" keeps its one slash and so gives "?".
    std::string_view path = executable;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return name.empty() ? "?" : std::string(name);
}

// With a pidfd the signal can only reach the process it was opened for; without one (-1) the bare
// id has to do.
void sendSignal(pid_t pid, int pidfd, int sig) {
    if (pidfd >= 0)
        ::pidfd_send_signal(pidfd, sig, nullptr, 0);
    else
        ::kill(pid, sig);
}

// Tells process ids and descriptor numbers from the other entries of a procfs folder, such as ".",
// ".." and "self".
bool isNumber(const char* name) {
    if (!*name) return false;
    for (const char* c = name; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

// Every process's parent, read from procfs the way pgrep reads it.
std::unordered_map<pid_t, std::vector<pid_t>> childrenByParent() {
    std::unordered_map<pid_t, std::vector<pid_t>> table;
    DIR* proc = ::opendir("/proc");
    if (!proc) return table;
    while (const dirent* entry = ::readdir(proc)) {
        if (!isNumber(entry->d_name)) continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A process may end between the listing and this open; it is left out and the scan goes
        // on.
        if (fd < 0) continue;
        char buffer[1024];
        ssize_t n;
        do n = ::read(fd, buffer, sizeof buffer - 1);
        while (n < 0 && errno == EINTR);
        ::close(fd);
        if (n <= 0) continue;
        buffer[n] = '\0';
        // "pid (name) state ppid ...": the name may hold ")" itself.
        const char* close = std::strrchr(buffer, ')');
        char state = 0;
        int parent = 0;
        // Searching from the last ")" makes "42 (a) b) S 7" read as state S and parent 7.
        if (!close || std::sscanf(close + 1, " %c %d", &state, &parent) != 2) continue;
        table[parent].push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    ::closedir(proc);
    return table;
}

// Collects root and its descendants by scanning procfs repeatedly, then kills them. It does not
// reap: a caller that started root still has to.
void killProcessTree(pid_t root, int rootPidfd) noexcept {
    if (root <= 0) return;  // 0 and -1 would reach whole process groups
    // Stop the tree top-down before collecting it: a stopped process cannot
    // fork, so no child escapes between the scan and the kill.
    std::vector<pid_t> tree{root};
    std::unordered_set<pid_t> seen{root};
    sendSignal(root, rootPidfd, SIGSTOP);
    // A child forked just before its parent stopped may be missing from one scan, so scans repeat
    // until one adds nobody. The bound of 64 keeps this from going on for ever.
    for (int round = 0; round < 64; ++round) {
        const auto table = childrenByParent();
        bool added = false;
        // The size is read anew each time, so children appended here are searched for their own
        // children in the same round: 10 with child 11 and grandchild 12 becomes {10, 11, 12} from
        // one table.
        for (size_t i = 0; i < tree.size(); ++i) {
            const auto found = table.find(tree[i]);
            if (found == table.end()) continue;
            for (const pid_t child : found->second) {
                if (!seen.insert(child).second) continue;
                ::kill(child, SIGSTOP);
                tree.push_back(child);
                added = true;
            }
        }
        if (!added) break;
    }
    // A child is always found after its parent: reversed, children go first.
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
        if (*it == root)
            sendSignal(root, rootPidfd, SIGKILL);
        else
            ::kill(*it, SIGKILL);
    }
}

// Processes other than this one that hold a descriptor of the pipe.
std::vector<pid_t> pipeHolders(ino_t inode) {
    std::vector<pid_t> holders;
    // The form in which procfs shows a pipe as the target of a descriptor's link.
    const std::string wanted = "pipe:[" + std::to_string(inode) + "]";
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return holders;
    while (const dirent* entry = ::readdir(proc)) {
        if (!isNumber(entry->d_name)) continue;
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid == self) continue;
        const std::string fdFolder = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = ::opendir(fdFolder.c_str());
        if (!fds) continue;
        while (const dirent* fd = ::readdir(fds)) {
            if (!isNumber(fd->d_name)) continue;
            char target[64];
            // readlinkat adds no terminating zero, so the comparison goes by the returned length.
            const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target);
            if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == wanted) {
                holders.push_back(pid);
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return holders;
}

// Both ends of a pipe share one inode, so the number taken from our read end also finds the
// processes holding the write end.
ino_t inodeOf(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// Waits for the program behind the pidfd and frees its process id. An exit with 3 returns 3, a
// death by SIGKILL returns 9, and a failed wait returns -1.
int32_t reap(int pidfd) {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0) {
        if (errno != EINTR) return -1;
    }
    // CLD_EXITED carries the exit status, CLD_KILLED and CLD_DUMPED the signal.
    return info.si_status;
}

// Standard input from `in` (the null device when -1), out and err onto 1
// and 2, nothing else inherited; the pidfd refers to the program until it is reaped, so no
// signal can reach a process that reused its id.
std::pair<pid_t, int> start(const std::string& executable, const std::vector<std::string>& arguments,
                            const std::optional<fs::path>& cwd, const EnvMap& env, int out, int err, int in,
                            int executableFd) {
    SpawnPlan plan;
    if (cwd) plan.chdir(*cwd);
    if (in >= 0)
        plan.dup2(in, STDIN_FILENO);
    else
        plan.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    plan.dup2(out, STDOUT_FILENO);
    plan.dup2(err, STDERR_FILENO);
    // Comes after the dup2 steps, whose sources are normally descriptors from 3 up and would be
    // gone otherwise.
    plan.closeFrom(3);

    // A relative path means one relative to our own folder, even with another cwd.
    std::string path = executable;
    if (!path.empty() && path.front() != '/') path = fs::absolute(path).string();
    // The program sees its name as the caller wrote it, even when `path` was made absolute.
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_t pid = 0;
    const int code = executableFd >= 0 ? plan.spawnFile(executableFd, argv, env, pid) : plan.spawn(path, argv, env, pid);
    if (code != 0)
        throw PlatformError::fromErrno(code, "Could not start " + executable);
    const int pidfd = ::pidfd_open(pid, 0);
    if (pidfd < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        // Signalling the bare id is right here: our child keeps its id until this wait collects
        // it.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw PlatformError::fromErrno(error, "Could not watch " + executable);
    }
    return {pid, pidfd};
}

// No timeout, NaN or more than 1.0e9 seconds means no deadline, which also keeps the conversion to
// clock ticks from overflowing. A negative timeout counts as 0 and is due at once.
std::optional<Clock::time_point> deadlineAfter(std::optional<double> timeout) {
    if (!timeout || std::isnan(*timeout) || *timeout > 1.0e9) return std::nullopt;
    const auto span = std::chrono::duration<double>(std::max(*timeout, 0.0));
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
}

// Rounds up: with 0.4 ms left, rounding down would give poll 0 and make the loop spin until the
// deadline. A moment already past gives 0, never a negative number, which poll takes as no limit.
int millisecondsUntil(Clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Logs and kills the tree at the deadline; remembers that it did.
struct TimeOut {
    std::optional<double> seconds;
    std::optional<Clock::time_point> deadline;
    // Set once and never cleared: it stops a second kill, lifts the deadline from later polls and
    // makes the run end in raise.
    bool fired = false;

    // Called while the program still runs.
    void check(const std::string& executable, pid_t pid, int pidfd) {
        if (fired || !deadline || Clock::now() < *deadline) return;
        fired = true;
        log("shell: " + programName(executable) + " exceeded " + std::to_string(wholeSeconds(*seconds)) +
            "s; killing its process tree");
        killProcessTree(pid, pidfd);
    }

    // Only for a run whose `fired` is set; that implies a deadline, and so that `seconds` holds a
    // value.
    [[noreturn]] void raise(const std::string& executable, const std::vector<std::string>& arguments) const {
        throw LauncherError(programName(executable) + " " + (arguments.empty() ? "" : arguments.front()) +
                            " timed out after " + std::to_string(wholeSeconds(*seconds)) + "s.");
    }
};

// Polls both pipes and the pidfd together, so a program that fills one pipe while the other is
// idle cannot block. `in` becomes its standard input, -1 meaning the null device. Throws on a
// timeout, on too much output or when waiting fails; a nonzero exit code is returned as a result.
ShellResult runWithPipes(const std::string& executable, const std::vector<std::string>& arguments,
                         const std::optional<fs::path>& cwd, const EnvMap& env, TimeOut& timeOut, int in,
                         const RunOptions& options) {
    UniqueFd outRead, outWrite, errRead, errWrite;
    makePipe(outRead, outWrite);
    makePipe(errRead, errWrite);
    const auto [pid, rawPidfd] =
        start(executable, arguments, cwd, env, outWrite.get(), errWrite.get(), in, options.executableFd);
    UniqueFd pidfd(rawPidfd);
    // Our copies of the write ends must go, or the reads would never see the end of the output.
    outWrite.reset();
    errWrite.reset();
    const ino_t inodes[2] = {inodeOf(outRead.get()), inodeOf(errRead.get())};
    ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);

    std::string buffers[2];
    UniqueFd* pipes[2] = {&outRead, &errRead};
    std::optional<int32_t> code;
    Clock::time_point drainEnd{};
    char chunk[65536];

    // Never leave the program behind unreaped when waiting itself fails.
    const auto abandon = [&] {
        if (code) return;
        killProcessTree(pid, pidfd.get());
        reap(pidfd.get());
    };
    // Goes on until the program is reaped and both pipes are closed; either may happen first,
    // since a program can close its output early or leave a child writing to it.
    while (!code || outRead.valid() || errRead.valid()) {
        pollfd fds[3];
        int count = 0;
        // Closed pipes are left out of the poll, so each pipe's slot varies and is remembered
        // here; -1 marks one not polled.
        int pipeAt[2] = {-1, -1};
        for (int i = 0; i < 2; ++i) {
            if (!pipes[i]->valid()) continue;
            pipeAt[i] = count;
            fds[count++] = {pipes[i]->get(), POLLIN, 0};
        }
        const int pidfdAt = code ? -1 : count;
        if (!code) fds[count++] = {pidfd.get(), POLLIN, 0};

        // Waits without limit unless the drain or the deadline sets one. After a timeout has fired
        // there is no limit again: the killed program's pidfd wakes the poll.
        int wait = -1;
        if (code)
            wait = millisecondsUntil(drainEnd);
        else if (timeOut.deadline && !timeOut.fired)
            wait = millisecondsUntil(*timeOut.deadline);
        const int ready = ::poll(fds, static_cast<nfds_t>(count), wait);
        if (ready < 0 && errno != EINTR) {
            const int error = errno;
            abandon();
            throw PlatformError::fromErrno(error, "Could not wait for " + executable);
        }

        // Reads at most one chunk per pipe and turn, so limits and deadline are checked between
        // chunks. Any event leads to a read, because a hang-up can arrive without POLLIN; the read
        // then returns 0 and closes our end. An interrupted poll skips this.
        for (int i = 0; ready > 0 && i < 2; ++i) {
            if (pipeAt[i] < 0 || !fds[pipeAt[i]].revents) continue;
            const ssize_t n = ::read(pipes[i]->get(), chunk, sizeof chunk);
            if (n > 0)
                buffers[i].append(chunk, static_cast<size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                pipes[i]->reset();
        }
        // The limit covers both streams together: with a limit of 100, 60 bytes of output and 50
        // of errors are too many, while exactly 100 pass.
        if (options.outputLimit && buffers[0].size() + buffers[1].size() > *options.outputLimit) {
            // Whatever it wrote after its answer's worth is no answer: stop it and what it started.
            if (!code) {
                killProcessTree(pid, pidfd.get());
                code = reap(pidfd.get());
            }
            outRead.reset();
            errRead.reset();
            throw OutputTooLong(programName(executable) + " " + (arguments.empty() ? "" : arguments.front()) +
                                " wrote more than " + std::to_string(*options.outputLimit) + " bytes.");
        }
        if (!code) {
            if (ready > 0 && fds[pidfdAt].revents) {
                code = reap(pidfd.get());
                // Fixed once, at the program's end; output that still trickles in does not extend
                // it.
                drainEnd = Clock::now() + drainGrace();
            } else {
                // Reached on each turn while the program runs, also when output woke the poll, so
                // constant output cannot put off the timeout.
                timeOut.check(executable, pid, pidfd.get());
            }
        } else if (Clock::now() >= drainEnd) {
            // The program has ended, but something it left behind holds its
            // output open: cut it off rather than wait for ever.
            if (timeOut.deadline)
                for (int i = 0; i < 2; ++i)
                    if (pipes[i]->valid())
                        for (const pid_t holder : pipeHolders(inodes[i])) Shell::killTree(holder);
            outRead.reset();
            errRead.reset();
        }
    }
    // Thrown only now, with the program reaped and the pipes closed.
    if (timeOut.fired) timeOut.raise(executable, arguments);

    ShellResult result;
    result.code = *code;
    result.stdout = decodeUtf8Lossy(buffers[0]);
    result.stderr = decodeUtf8Lossy(buffers[1]);
    // Moved last, as the decoding above still needs the raw bytes.
    result.stdoutBytes = std::move(buffers[0]);
    return result;
}

// Appends a header line with the command, then lets the program write both streams straight into
// the file. Nothing is drained, so this returns as soon as the program itself has ended, even if a
// child of it still writes. `stdout` stays empty in the result.
ShellResult runWithFile(const std::string& executable, const std::vector<std::string>& arguments,
                        const std::optional<fs::path>& cwd, const EnvMap& env, const fs::path& outputFile,
                        TimeOut& timeOut, int executableFd) {
    UniqueFd file = openForWriting(outputFile, O_WRONLY | O_CREAT | O_APPEND);
    std::string header = "\n$ " + executable + " ";
    // Arguments are joined by single spaces without quoting, so the line is for reading and not
    // for running again.
    for (size_t i = 0; i < arguments.size(); ++i) header += (i ? " " : "") + arguments[i];
    header += '\n';
    writeAll(file.get(), header);

    const auto [pid, rawPidfd] = start(executable, arguments, cwd, env, file.get(), file.get(), -1, executableFd);
    UniqueFd pidfd(rawPidfd);
    // The program has its own descriptors, and the tail below opens the file again by its path.
    file.reset();

    for (;;) {
        pollfd fd{pidfd.get(), POLLIN, 0};
        const int wait = timeOut.deadline && !timeOut.fired ? millisecondsUntil(*timeOut.deadline) : -1;
        const int ready = ::poll(&fd, 1, wait);
        if (ready < 0 && errno != EINTR) {
            const int error = errno;
            killProcessTree(pid, pidfd.get());
            reap(pidfd.get());
            throw PlatformError::fromErrno(error, "Could not wait for " + executable);
        }
        // The pidfd is the only thing polled, so readiness means that the program has ended; 0 or
        // an interruption leads to the deadline check.
        if (ready > 0) break;
        timeOut.check(executable, pid, pidfd.get());
    }
    const int32_t code = reap(pidfd.get());
    if (timeOut.fired) timeOut.raise(executable, arguments);

    ShellResult result;
    result.code = code;
    // The last 4000 bytes of the file, where both streams are mixed; after little output they
    // include the header and what stood before it.
    result.stderr = tail(outputFile, 4000);
    return result;
}

}  // namespace

// Drops the fraction, 2.9 giving 2. Zero, negatives and NaN give 0, and values too large for the
// type are capped, since converting them would be undefined.
long long wholeSeconds(double seconds) noexcept {
    if (!(seconds > 0)) return 0;
    return seconds >= 9.0e18 ? LLONG_MAX : static_cast<long long>(seconds);
}

std::chrono::milliseconds drainGrace() noexcept { return std::chrono::milliseconds(drainGraceMs.load()); }

void setDrainGrace(std::chrono::milliseconds grace) noexcept { drainGraceMs.store(grace.count()); }

ShellResult run(const std::string& executable, const std::vector<std::string>& arguments,
                const std::optional<fs::path>& cwd, const EnvMap& env, const std::optional<fs::path>& outputFile,
                std::optional<double> timeout, const RunOptions& options) {
    // Declared before anything can throw, so the kept facts are also dropped after a timeout or a
    // failed start.
    const ScopeExit ended([] { RepoFacts::programEnded(); });
    TimeOut timeOut{timeout, deadlineAfter(timeout)};
    // With an output file only `executableFd` is passed on from the options; the output limit
    // applies to pipes alone.
    if (outputFile) return runWithFile(executable, arguments, cwd, env, *outputFile, timeOut, options.executableFd);
    return runWithPipes(executable, arguments, cwd, env, timeOut, -1, options);
}

ShellResult runWithInput(const std::string& executable, const std::vector<std::string>& arguments,
                         const std::optional<fs::path>& cwd, const EnvMap& env, std::string_view input) {
    // An anonymous file rather than a pipe: the program reads it at its own
    // pace while we only read its output, so neither side can block the other.
    const UniqueFd file(::memfd_create("kestro-input", MFD_CLOEXEC));
    if (!file.valid()) throw PlatformError::fromErrno(errno, "Could not start " + executable);
    // Writing left the offset at the end, and the program's duplicate shares it: without the
    // rewind it would read an empty input.
    if (!writeAll(file.get(), input) || ::lseek(file.get(), 0, SEEK_SET) != 0)
        throw PlatformError::fromErrno(errno, "Could not start " + executable);
    const ScopeExit ended([] { RepoFacts::programEnded(); });
    // Runs from here have no time limit, so leftover processes that hold the output open are cut
    // off but not killed.
    TimeOut timeOut{std::nullopt, deadlineAfter(std::nullopt)};
    return runWithPipes(executable, arguments, cwd, env, timeOut, file.get(), {});
}

// Has only the id to go by, so the caller must know that it still belongs to the process meant.
// Ids of 0 and below do nothing.
void killTree(pid_t pid) noexcept { killProcessTree(pid, -1); }

// Returns the end of the file as text, or an empty string when it cannot be opened or anything
// throws.
std::string tail(const fs::path& file, size_t bytes) noexcept {
    try {
        const OpenedFile opened = openRegularFile(file);
        if (!opened) return "";
        const UniqueFd& fd = opened.fd;
        const off_t end = ::lseek(fd.get(), 0, SEEK_END);
        const off_t size = end < 0 ? 0 : end;
        // For 4000 bytes of a 10000-byte file, reading starts at 6000; a file no longer than asked
        // for is read from 0. The start may fall inside a character, which the lossy decoding
        // copes with.
        const off_t start = bytes < static_cast<size_t>(size) ? size - static_cast<off_t>(bytes) : 0;
        std::string out;
        if (bytes == 0) return out;  // reads nothing
        ::lseek(fd.get(), start, SEEK_SET);
        readAll(fd.get(), out);
        return decodeUtf8Lossy(out);
    } catch (...) {
        return "";
    }
}

}  // namespace kestro::Shell
