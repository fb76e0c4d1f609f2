// kestro-fake-app: the application's stand-in in tests. It speaks the message
// channel on descriptor 3 and follows the scenario in its environment; the
// steps and variables are described in README.md beside this file.

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Filled in main before any other thread starts and not changed afterwards. Empty means that
// nothing is recorded.
char recordPath[4096];  // read by the signal handler too
// The read end, then the write end, of a pipe that ignore-term makes; -1 until then.
int termSeen[2] = {-1, -1};  // a byte for each SIGTERM survived under ignore-term

// Goes on after short writes and interruptions, and gives up silently on any other failure, so a
// closed peer doesn't stop the scenario by an error here.
void writeFully(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Both the reader thread and the scenario record lines. The signal handler must not take this
// lock: it could have interrupted the thread that holds it, and would then wait forever.
std::mutex recordLock;

// One line in the record file, opened for the line alone so no descriptor stays open.
void record(const std::string& line) {
    if (!recordPath[0]) return;
    std::lock_guard guard(recordLock);
    const int fd = ::open(recordPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    writeFully(fd, line + "\n");
    ::close(fd);
}

// Keeps to open, write and close, which POSIX allows in a signal handler, and so repeats the
// opening code instead of calling record. The record line is written before the pipe byte, so once
// wait-term sees the byte the attempt to record is over. errno is put back for the code that was
// interrupted.
void onTerm(int) {
    const int saved = errno;
    if (recordPath[0]) {
        const int fd = ::open(recordPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            static const char line[] = "signal 15\n";
            [[maybe_unused]] const ssize_t n = ::write(fd, line, sizeof line - 1);
            ::close(fd);
        }
    }
    if (termSeen[1] >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(termSeen[1], "t", 1);
    }
    errno = saved;
}

// Ends the process from whichever thread calls it, without running static destructors or exit
// handlers while other threads are still at work.
[[noreturn]] void exitNow(int status) { ::_exit(status); }

// Restores the default action and unblocks the signal first, since either an ignored or a blocked
// signal would let raise return without ending the process.
[[noreturn]] void endBySignal(int number) {
    std::signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(number);
    exitNow(1);  // a signal whose default is to go on
}

std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

// The channel: writes under a lock, a reader thread that answers and remembers.
class Channel {
public:
    Channel() : reader_([this] { read(); }) {}

    // Sends the text as it stands, without adding a newline, so a step can send broken or partial
    // lines. The lock keeps the reader's "focused" answer from landing inside a line of the
    // scenario. After close the text is dropped.
    void send(const std::string& line) {
        std::lock_guard guard(writeLock_);
        if (open_) writeFully(3, line);
    }
    void send(const json& message) { send(message.dump() + "\n"); }

    void close() {
        {
            std::lock_guard guard(writeLock_);
            if (!open_) return;
            open_ = false;
            ::shutdown(3, SHUT_RDWR);
        }
        // Joined with writeLock_ released, because the reader may need it to send an answer before
        // it can end. The shutdown wakes its blocked read, and the descriptor is closed after the
        // join so that the reader can't touch a reused number.
        if (reader_.joinable()) reader_.join();
        ::close(3);
    }

    // Takes every line that has arrived, and no more: an application handles
    // what it was sent before it goes. The launcher's later writes fail.
    void takeWhatArrived() {
        {
            std::lock_guard guard(writeLock_);
            // What is queued is still read, then the end; not a socket: nothing to wait for.
            if (!open_ || ::shutdown(3, SHUT_RD) != 0) return;
        }
        // The reader handles what was queued, then meets the end and returns. A quit among those
        // lines still ends the process here, with the quit status, unless quits are ignored.
        if (reader_.joinable()) reader_.join();
    }

    // Waits until a message with the op has come (and takes it), or the time is up.
    bool waitFor(const std::string& op, std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock_);
        // Counts instead of flags, so a message that came before the wait satisfies it, and two
        // "focus" messages satisfy two waits.
        const bool came = changed_.wait_for(guard, timeout, [&] { return ops_[op] > 0; });
        if (came) --ops_[op];
        return came;
    }

    // The sign-result for the id, or none when none came in time.
    bool waitForResult(long id, std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock_);
        // The result stays in the map; the scenario's rising ids keep an old result from answering
        // a new request.
        return changed_.wait_for(guard, timeout, [&] { return results_.count(id) > 0; });
    }

    void setQuit(bool ignore, int status) {
        std::lock_guard guard(lock_);
        ignoreQuit_ = ignore;
        quitStatus_ = status;
    }
    void setFocusReply(bool reply) {
        std::lock_guard guard(lock_);
        focusReply_ = reply;
    }

private:
    void read() {
        std::string buffer;
        char piece[4096];
        for (;;) {
            const ssize_t n = ::read(3, piece, sizeof piece);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            buffer.append(piece, static_cast<size_t>(n));
            // One read may bring half a line or several. Complete lines are handled in order and
            // the rest waits for the next piece; a last line without its newline is dropped when
            // the channel ends.
            for (size_t feed; (feed = buffer.find('\n')) != std::string::npos;) {
                const std::string line = buffer.substr(0, feed);
                buffer.erase(0, feed + 1);
                handle(line);
            }
        }
    }

    void handle(const std::string& line) {
        // Recorded before parsing, so malformed lines show in the record too. The parse is told
        // not to throw and yields a non-object for them, which the next check drops.
        record("recv " + line);
        const json message = json::parse(line, nullptr, false);
        if (!message.is_object() || !message.contains("op") || !message["op"].is_string()) return;
        const std::string op = message["op"];
        bool reply = false;
        {
            // Held just for the look at the setting: send takes writeLock_, and the two locks are
            // never held together, so they need no order between them.
            std::lock_guard guard(lock_);
            reply = op == "focus" && focusReply_;
        }
        // Answered before anyone waiting for the request goes on.
        if (reply) send(json{{"op", "focused"}});
        bool quit = false;
        int status = 0;
        {
            std::lock_guard guard(lock_);
            ++ops_[op];
            if (op == "sign-result" && message.contains("id") && message["id"].is_number_integer())
                results_[message["id"].get<long>()] = line;
            // Read together with the status under the lock, so an on-quit step running at the same
            // moment can't mix an old setting with a new one.
            quit = op == "quit" && !ignoreQuit_;
            status = quitStatus_;
        }
        changed_.notify_all();
        if (quit) exitNow(status);
    }

    std::mutex writeLock_;
    bool open_ = true;
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, int> ops_;
    std::map<long, std::string> results_;
    bool ignoreQuit_ = false;
    int quitStatus_ = 0;
    bool focusReply_ = false;
    // Must stay the last member: members are built in this order, and the thread uses the locks
    // and maps as soon as it starts.
    std::thread reader_;
};

// Finds a field of a /proc status text by its name at the start of a line. For "SigIgn" the value
// search starts at index 7, behind the colon, and skips the tab. A missing field gives an empty
// string.
std::string statusField(const std::string& status, const std::string& name) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(name + ":", 0) == 0) {
            const size_t value = line.find_first_not_of(" \t", name.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    return "";
}

void dump(const std::string& path, int argc, char** argv) {
    json fds = json::object();
    if (DIR* folder = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(folder)) {
            // Leaves out "." and "..", and the descriptor that this listing itself opened.
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(folder)) continue;
            char target[4096];
            const ssize_t n = ::readlinkat(::dirfd(folder), entry->d_name, target, sizeof target);
            fds[entry->d_name] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
        }
        ::closedir(folder);
    }
    json arguments = json::array();
    for (int i = 0; i < argc; ++i) arguments.push_back(argv[i]);
    json env = json::object();
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Splits at the first equals sign, so "A=b=c" gives A the value "b=c".
        const size_t equals = text.find('=');
        if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // The files the process that spawned us has mapped (its shared libraries among them), by name.
    std::set<std::string> parentMapped;
    std::ifstream maps("/proc/" + std::to_string(::getppid()) + "/maps");
    // Mappings without a path have no slash and are left out; the set merges a file's several
    // mappings into one name.
    for (std::string line; std::getline(maps, line);)
        if (const size_t slash = line.rfind('/'); slash != std::string::npos) parentMapped.insert(line.substr(slash + 1));
    char cwd[4096];
    std::ifstream statusFile("/proc/self/status");
    std::stringstream status;
    status << statusFile.rdbuf();
    const json out{{"argv", arguments},
                   {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
                   {"env", env},
                   {"fds", fds},
                   {"parentMapped", parentMapped},
                   {"sigBlocked", statusField(status.str(), "SigBlk")},
                   {"sigIgnored", statusField(status.str(), "SigIgn")},
                   {"sigCaught", statusField(status.str(), "SigCgt")}};
    // The temporary stream closes at the end of this statement, so the file is finished before the
    // next step runs.
    std::ofstream(path) << out.dump(2) << "\n";
}

// A grandchild that keeps only some of our descriptors open for a while.
void holdInChild(std::chrono::milliseconds time, std::initializer_list<int> closing) {
    // The child of a process with threads has just the calling thread, and a lock another thread
    // held stays locked in it. It therefore makes plain system calls and leaves by _exit. The
    // parent goes on at once, also when the fork fails.
    const pid_t pid = ::fork();
    if (pid != 0) return;
    for (const int fd : closing) ::close(fd);
    // 1500 ms becomes 1 s and 500000000 ns. An interrupted sleep puts the remaining time back into
    // pause, so the loop doesn't start over.
    timespec pause{static_cast<time_t>(time.count() / 1000), static_cast<long>(time.count() % 1000) * 1000000};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    ::_exit(0);
}

// The fallback stands in for a missing word; text that doesn't start with a number makes stol
// throw.
std::chrono::milliseconds millis(const std::string& text, long fallback) {
    return std::chrono::milliseconds(text.empty() ? fallback : std::stol(text));
}

[[noreturn]] void unknown(const std::string& step) {
    std::fprintf(stderr, "kestro-fake-app: unknown step: %s\n", step.c_str());
    exitNow(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* path = std::getenv("KESTRO_FAKE_APP_RECORD"))
        std::snprintf(recordPath, sizeof recordPath, "%s", path);
    const char* lifetime = std::getenv("KESTRO_FAKE_APP_LIFETIME_MS");
    // An upper limit on the whole run, 120 seconds by default, so a process that a test forgets
    // doesn't stay. Status 124 tells this end from the scenario's own.
    std::thread([limit = millis(lifetime ? lifetime : "", 120000)] {
        std::this_thread::sleep_for(limit);
        exitNow(124);
    }).detach();

    // Never deleted, because destroying a thread object that is still joinable would terminate the
    // program.
    static Channel& channel = *new Channel;  // its reader runs until the process ends
    long signs = 0;
    const char* scenario = std::getenv("KESTRO_FAKE_APP_SCENARIO");
    std::string given = scenario ? scenario : "";
    // A scenario file, where there is one, is the version's own behaviour.
    if (const char* file = std::getenv("KESTRO_FAKE_APP_SCENARIO_FILE"); file && *file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        // An unreadable file leaves the environment's scenario in force; an empty one replaces it
        // with no steps.
        if (in) given = text.str();
    }
    std::istringstream steps(given);
    std::set<std::string> made;  // the markers this run made
    for (std::string step; std::getline(steps, step);) {
        if (!step.empty() && step.back() == '\r') step.pop_back();
        if (step.empty() || step[0] == '#') continue;
        // "once <marker> <step>": the step runs in the first run that makes the marker file.
        if (step.rfind("once ", 0) == 0) {
            // In "once /tmp/m exit 3" the space is found at 11, the marker is "/tmp/m" and the
            // step becomes "exit 3".
            const size_t end = step.find(' ', 5);
            if (end == std::string::npos) unknown(step);
            const std::string path = step.substr(5, end - 5);
            // Later steps with the same marker also run in the run that made it, though the file
            // exists by then.
            if (!made.contains(path)) {
                // O_EXCL makes the check and the creation one action, so of several processes just
                // one gets the marker. Any other failure to create it, such as a missing folder,
                // skips the step as well.
                const int marker = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (marker < 0) continue;
                ::close(marker);
                made.insert(path);
            }
            step = step.substr(end + 1);
        }
        const size_t space = step.find(' ');
        const std::string verb = step.substr(0, space);
        // Keeps its inner spaces, for steps that take text or JSON; first and second are its first
        // two words.
        const std::string rest = space == std::string::npos ? "" : step.substr(space + 1);
        std::istringstream words(rest);
        std::string first, second;
        words >> first >> second;

        if (verb == "startup") {
            channel.send(json{{"op", "startup"}, {"phase", rest}});
        } else if (verb == "ready") {
            std::this_thread::sleep_for(millis(first, 0));
            channel.send(json{{"op", "ready"}});
        } else if (verb == "send") {
            channel.send(rest + "\n");
        } else if (verb == "raw") {
            channel.send(unescape(rest));
        } else if (verb == "out" || verb == "err") {
            writeFully(verb == "out" ? 1 : 2, unescape(rest));
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(millis(first, 0));
        } else if (verb == "exiting") {
            json message{{"op", "exiting"}, {"code", std::stol(first)}};
            if (second == "expected") message["expected"] = true;
            channel.send(message);
        } else if (verb == "fail") {
            json message{{"op", "failed"}};
            if (!rest.empty()) message["reason"] = rest;
            channel.send(message);
        } else if (verb == "sign" || verb == "sign-commit") {
            json message{{"op", verb}, {"id", ++signs}};
            if (!first.empty()) message["commit"] = first;
            channel.send(message);
            // A time-out is written to the record and the scenario goes on, so the test sees it
            // there.
            if (!channel.waitForResult(signs, 10s)) record("timeout sign-result");
        } else if (verb == "wait") {
            if (!channel.waitFor(first, millis(second, 10000))) record("timeout " + first);
        } else if (verb == "wait-term") {
            pollfd seen{termSeen[0], POLLIN, 0};
            int ready = -1;
            if (termSeen[0] >= 0) {
                // poll isn't resumed by SA_RESTART. If SIGTERM interrupts it, the handler has
                // already written its byte, so the next call returns at once.
                while ((ready = ::poll(&seen, 1, static_cast<int>(millis(first, 10000).count()))) < 0 && errno == EINTR) {
                }
            }
            char byte;
            // Takes one byte, so each wait uses up one SIGTERM, including one that came earlier.
            // Without a preceding ignore-term it records the time-out immediately.
            if (ready <= 0 || ::read(termSeen[0], &byte, 1) != 1) record("timeout term");
        } else if (verb == "on-quit") {
            if (first == "ignore") channel.setQuit(true, 0);
            else if (first == "exit") channel.setQuit(false, std::stoi(second));
            else unknown(step);
        } else if (verb == "on-focus") {
            if (first != "reply" && first != "ignore") unknown(step);
            channel.setFocusReply(first == "reply");
        } else if (verb == "ignore-term") {
            // Made before the handler is installed, so the first SIGTERM already counts, and kept
            // when the step is repeated. Non-blocking, so a full pipe can't hold up the handler.
            if (termSeen[0] < 0 && ::pipe2(termSeen, O_CLOEXEC | O_NONBLOCK) != 0) termSeen[0] = termSeen[1] = -1;
            struct sigaction action {};
            action.sa_handler = onTerm;
            action.sa_flags = SA_RESTART;
            ::sigaction(SIGTERM, &action, nullptr);
        } else if (verb == "hold-output") {
            // The child keeps standard output and error open, so whoever reads them through a pipe
            // sees no end until it leaves, even if this process has gone.
            holdInChild(millis(first, 0), {3});
        } else if (verb == "hold-channel") {
            // The reverse: the channel stays open in the child while the standard streams are
            // closed there.
            holdInChild(millis(first, 0), {0, 1, 2});
        } else if (verb == "close-channel") {
            channel.close();
        } else if (verb == "dump") {
            dump(rest, argc, argv);
        } else if (verb == "exit") {
            // Lets messages already sent reach the record before the process goes.
            channel.takeWhatArrived();
            exitNow(std::stoi(first));
        } else if (verb == "signal") {
            endBySignal(std::stoi(first));
        } else if (verb == "crash") {
            endBySignal(SIGSEGV);
        } else {
            unknown(step);
        }
    }
    // Like an application, it runs until it is asked to quit or stopped.
    for (;;) ::pause();
}
