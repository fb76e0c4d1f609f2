/*
 * Starts programs for tests, gathers their output and waits for things that happen in other
 * processes. A ChildProcess spawns in its constructor with its output going to files in dir_,
 * wait() polls until it can store the exit status in status_, and out() and err() read the files
 * back. Once status_ is set the process has been reaped and is no longer signalled. runProgram()
 * wraps these steps for a program that should end with 0; other helpers poll files, conditions or
 * /proc.
 */
#include "child_process.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <spawn.h>
#include <stdexcept>
#include <algorithm>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kestro::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The process's VmHWM in KiB; 0 once it is gone.
long highWaterMark(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

}  // namespace

Environment currentEnvironment() {
    Environment env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        // Splits at the first '=', so a value may hold more of them.
        if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    return env;
}

Environment userEnvironment(const fs::path& dir) {
    Environment env = currentEnvironment();
    std::erase_if(env, [](const auto& entry) {
        const std::string& name = entry.first;
        return name.starts_with("KESTRO_") || name.starts_with("XDG_") || name == "DISPLAY" || name == "WAYLAND_DISPLAY";
    });
    // Set after the removal above, which would take the XDG_ names out again.
    env["HOME"] = (dir / "home").string();
    env["XDG_DATA_HOME"] = (dir / "data").string();
    env["XDG_CONFIG_HOME"] = (dir / "config").string();
    return env;
}

ChildProcess::ChildProcess(const fs::path& executable, const std::vector<std::string>& arguments,
                           const Environment& env, const std::vector<int>& pass, const fs::path& folder) {
    std::vector<std::string> argvText{executable.string()};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    // Pointers are taken only when both text vectors are full, as a growing vector would move its
    // strings.
    std::vector<char*> argv, envp;
    for (auto& text : argvText) argv.push_back(text.data());
    for (auto& text : envText) envp.push_back(text.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A descriptor duplicated onto itself loses close-on-exec.
    for (const int fd : pass) ::posix_spawn_file_actions_adddup2(&actions, fd, fd);
    // Added last: actions run in order, so the output files are opened before the folder changes.
    if (!folder.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // Ignored and blocked signals would pass through exec, so the child gets default actions and
    // an empty mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int error = ::posix_spawn(&pid_, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number instead of setting errno. After a throw here the
    // destructor doesn't run, so nothing signals a process that never started.
    if (error != 0)
        throw std::runtime_error("cannot start " + executable.string() +
                                 (folder.empty() ? std::string() : " in " + folder.string()) + ": " + std::strerror(error));
}

ChildProcess::~ChildProcess() {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    wait(10s);
}

void ChildProcess::signal(int number) {
    // After reaping, the number may belong to another process.
    if (!status_) ::kill(pid_, number);
}

// Polls at least once, even with a zero timeout, and returns the stored status at once when called
// again after the end.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        // Sampled before waitpid, because reaping removes the /proc entry; max keeps the earlier
        // value when a sample gives 0.
        peakKilobytes_ = std::max(peakKilobytes_, highWaterMark(pid_));
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // An end by signal gives 128 plus its number, as shells report it: SIGKILL (9) is 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (done < 0 && errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        } else {
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
    }
    return status_;
}

std::string ChildProcess::out() const { return readFile(dir_ / "out"); }

std::string ChildProcess::err() const { return readFile(dir_ / "err"); }

std::string runProgram(const fs::path& executable, const std::vector<std::string>& arguments, const Environment& env,
                       const fs::path& folder, std::chrono::milliseconds timeout) {
    ChildProcess program(executable, arguments, env, {}, folder);
    const std::optional<int> status = program.wait(timeout);
    if (!status) {
        const long long ms = timeout.count();
        // As the exception leaves, program's destructor kills the process. 2000 ms reads "2 s" and
        // 1500 ms reads "1500 ms".
        throw std::runtime_error(executable.string() + " is still running after " +
                                 (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
    }
    if (*status != 0) {
        std::string said = program.err();
        while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
        throw std::runtime_error(executable.string() + " ended with status " + std::to_string(*status) +
                                 (said.empty() ? std::string() : ": " + said));
    }
    return program.out();
}

bool waitForText(const fs::path& file, std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::error_code error;
        // With the error code, a file that isn't there yet counts as no match and doesn't throw.
        if (fs::is_regular_file(file, error) && readFile(file).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

bool waitUntil(const std::function<bool()>& holds, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool processGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The program name stands in parentheses and may hold ')' itself, so the last one ends it: in
    // "12 (a) b) Z 1" the state is two characters after it. A zombie counts as gone.
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

pid_t pidIn(const fs::path& file, std::chrono::milliseconds timeout) {
    std::string text;
    const bool written = waitUntil(
        [&] {
            std::ifstream in(file);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // The final newline shows that the number is complete; without it "12" could be read
            // of "1234".
            return text.ends_with("\n");
        },
        timeout);
    EXPECT_TRUE(written) << "no process id in " << file;
    // After a timeout the test is marked failed but goes on with 0, which kill() would take as the
    // caller's own process group.
    return written ? static_cast<pid_t>(std::stol(text)) : 0;
}

}  // namespace kestro::test
