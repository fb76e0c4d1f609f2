#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestro {

// The usage text, without a final line break; printers add one.
std::string_view usageText();

enum class RecoveryChoice { returnToKnownGood, repair, reinstall, retry, quit };

// "return", "repair", "reinstall", "retry", "quit".
std::string_view recoveryChoiceText(RecoveryChoice choice);
// The choice whose text equals the given one exactly.
std::optional<RecoveryChoice> recoveryChoiceFrom(std::string_view text);

// Looks an environment variable up: its value, or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment, read at the moment of each call.
std::optional<std::string> processEnv(const std::string& name);

// Everything one start of the launcher was asked to do.
struct Options {
    bool selfTest = false;
    bool startNow = false;
    bool showWindow = false;
    bool recovery = false;
    std::optional<std::filesystem::path> holdWindow;  // absolute
    std::optional<std::string> source;
    std::optional<std::string> sourceRef;
    std::optional<std::string> backend;
    double hold = 0;
    std::optional<RecoveryChoice> recoveryChoice;
    std::optional<std::filesystem::path> captureDir;  // absolute
    std::optional<std::string> localBun;
    std::optional<std::string> engine;
    std::optional<std::string> engineBin;
    double readyTimeout = 90;   // may be infinite
    double stableSeconds = 60;  // may be infinite
    // The links given as arguments (anything in the form of a URL or with the
    // kestro: scheme), as given; the launcher keeps the valid kestro:// ones.
    std::vector<std::string> links;

    // The defaults, with what the environment sets.
    static Options fromEnvironment(const EnvLookup& env = processEnv);

    // The variable's value when it is set and not empty (white space alone counts as a value).
    static std::optional<std::string> nonEmpty(const std::string& name, const EnvLookup& env = processEnv);

    // The variable as a whole number of seconds when that parses and is greater
    // than 0 (infinity included); otherwise the fallback.
    static double seconds(const std::string& name, double fallback, const EnvLookup& env = processEnv);

    bool operator==(const Options&) const = default;
};

// How a command line ends the process instead of starting: the status and
// what goes to standard output and standard error.
struct OptionsExit {
    int status = 0;
    std::string out;
    std::string err;

    bool operator==(const OptionsExit&) const = default;
};

// The command line (without the program path) over the environment's defaults.
// Logs arguments it ignores through the shared logger.
std::variant<Options, OptionsExit> parseOptions(std::span<const std::string> arguments,
                                                const EnvLookup& env = processEnv);

// The process's command line: returns the options, or writes the outcome's
// texts and ends the process with its status. The shared logger must be set.
Options parseOptions(int argc, const char* const* argv);

}  // namespace kestro
