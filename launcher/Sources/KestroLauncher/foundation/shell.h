#pragma once

#include "Platform/spawn_plan.h"
#include "base/errors.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kestro {

// The outcome of one finished program.
struct ShellResult {
    int32_t code = 0;         // the exit status, or the number of the signal that ended it
    std::string stdout;       // UTF-8, invalid sequences replaced; empty with an output file
    std::string stderr;       // the same; with an output file, the file's last 4000 bytes
    std::string stdoutBytes;  // standard output exactly as read; empty with an output file
};

namespace Shell {

// What a caller may ask of a run beyond the program and its arguments.
struct RunOptions {
    // The program to run, open (close-on-exec): run from this descriptor,
    // whatever the executable's path leads to by now, which then only names
    // it. -1: the program at the executable's path.
    int executableFd = -1;
    // Without an output file: the most output, both streams together, kept.
    // A program that writes more is killed with what it started, and the run
    // throws OutputTooLong. None: all of it.
    std::optional<size_t> outputLimit;
};

// A run whose program wrote more than the caller's limit.
class OutputTooLong : public LauncherError {
public:
    using LauncherError::LauncherError;
};

// Runs a program to its end with exactly the given environment (nothing is
// inherited: give the executable as a full path) and standard input from the
// null device. Without an output file both output streams are collected;
// with one, a line "$ <executable> <arguments>" after a line feed and then
// both streams are appended to it.
// When the program ends while something it left behind still holds its output
// open, the output is read for a short grace period more and then cut off;
// with a time-out set, what is left behind is killed too.
// Throws PlatformError when the program cannot be started or the output file
// cannot be opened, LauncherError "<name> <first argument> timed out after
// <n>s." when the time-out killed the program's tree, and OutputTooLong
// "<name> <first argument> wrote more than <n> bytes." past the options' limit.
// A non-zero exit status is no error.
ShellResult run(const std::string& executable, const std::vector<std::string>& arguments,
                const std::optional<std::filesystem::path>& cwd, const EnvMap& env,
                const std::optional<std::filesystem::path>& outputFile = std::nullopt,
                std::optional<double> timeout = std::nullopt, const RunOptions& options = {});

// The same without an output file or time-out, with `input` as the program's
// standard input.
ShellResult runWithInput(const std::string& executable, const std::vector<std::string>& arguments,
                         const std::optional<std::filesystem::path>& cwd, const EnvMap& env, std::string_view input);

// SIGKILLs the process and all its descendants, children before parents.
// The tree is stopped first so nothing in it can fork away meanwhile. Never fails.
void killTree(pid_t pid) noexcept;

// The text of the file's last bytes (UTF-8, invalid sequences replaced); the
// empty text when the file cannot be read.
std::string tail(const std::filesystem::path& file, size_t bytes) noexcept;

// A time-out as its messages give it: whole seconds, the fraction dropped;
// 0 for anything not above 0, and the largest value for what does not fit.
long long wholeSeconds(double seconds) noexcept;

// How long output is still read after the program itself has ended.
std::chrono::milliseconds drainGrace() noexcept;
void setDrainGrace(std::chrono::milliseconds grace) noexcept;  // tests shorten it

}  // namespace Shell

}  // namespace kestro
