#pragma once

#include "temp_dir.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kestro::test {

using Environment = std::map<std::string, std::string>;

// The test program's own environment.
Environment currentEnvironment();

// For a program the test starts as a user of this machine with nothing of
// their own yet: the test program's environment without KESTRO_ and XDG_
// variables or a display, with HOME, XDG_DATA_HOME and XDG_CONFIG_HOME at
// <dir>/home, <dir>/data and <dir>/config.
Environment userEnvironment(const std::filesystem::path& dir);

// A program a test starts and then waits for or signals: exactly the given
// environment, standard input from /dev/null, output into files.
class ChildProcess {
public:
    // argv[0] is the executable's path; `pass` lists close-on-exec descriptors
    // to hand on under their own numbers; `folder` is its working folder (this
    // process's when empty). Throws, naming the program and the error, when it
    // can't be started.
    ChildProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                 const Environment& env, const std::vector<int>& pass = {},
                 const std::filesystem::path& folder = {});
    ~ChildProcess();  // kills and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number);

    // The exit status, 128 + n after signal n; none when it still runs after the time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    // The most memory the process itself held at once (its VmHWM), in KiB, as
    // last seen by wait while it ran.
    long peakKilobytes() const { return peakKilobytes_; }

    std::string out() const;
    std::string err() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    long peakKilobytes_ = 0;
};

// Runs a program the test needs to its end and answers what it printed.
// Throws, naming the program and its error, when it can't be started, is still
// running after the time-out, or ends with a status other than 0 (with what it
// printed on standard error).
std::string runProgram(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                       const Environment& env, const std::filesystem::path& folder = {},
                       std::chrono::milliseconds timeout = std::chrono::minutes(2));

// Polls until the file holds the text; false when the time-out passes first.
bool waitForText(const std::filesystem::path& file, std::string_view text, std::chrono::milliseconds timeout);

// Polls until the state holds; false when the time-out passes first.
bool waitUntil(const std::function<bool()>& holds, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// True when the process is gone, or is a zombie nobody has reaped yet.
bool processGone(pid_t pid);

// The process id a program wrote to the file, once it has written it whole
// (a line); a failed expectation and 0 when it doesn't within the time-out.
pid_t pidIn(const std::filesystem::path& file, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kestro::test
