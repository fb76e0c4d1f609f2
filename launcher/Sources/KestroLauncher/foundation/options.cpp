/*
 * Turns the command line and the environment into one Options value, or into the texts and status
 * the process ends with. The environment is read first and the arguments are laid over it, so an
 * argument wins over its variable. One parseOptions does the work without printing or exiting,
 * though it may log; the overload for argc and argv wraps it, writes the outcome's texts and ends
 * the process. A single table of recovery choices serves parsing, printing and the error text, so
 * the three can't disagree.
 */
#include "foundation/options.h"

#include "base/logger.h"
#include "base/process_exit.h"
#include "base/text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kestro {

namespace {

constexpr std::string_view usage = R"usage(usage: KestroLauncher [--start [--show]] [--recovery] [--version] [--self-test] [--source <path|git url>]
                      [--source-ref <ref>] [--backend <url>] [--bun <path>] [--hold <seconds>]
                      [--recovery-choice return|repair|reinstall|retry|quit] [--capture-dir <dir>]
                      [--engine electron|vark] [--engine-bin <path>]

Opening the launcher starts Kestro right away; its window shows only for an
install or update step, or when Kestro can't start. --recovery (or holding
Alt while opening Kestro) shows the window with its Start, rollback and
reinstall controls instead. --start is a launcher taking over after an update
(--show keeps the window up while it does); --version prints the launcher's
build number. With no display to show the window on, a start that needs a
choice prints the choices and exits with status 1; --recovery-choice makes
the first such choice in advance (a self-test makes it at its first failure).

Environment: KESTRO_LAUNCHER_ROOT (install root, for testing),
KESTRO_LAUNCHER_KEY_FILE (0600 PEM instead of the key store),
KESTRO_LAUNCHER_BACKEND_URL (wins over <root>/server.json, the self-hosted
server Kestro picked), KESTRO_LAUNCHER_STABLE_SECONDS,
KESTRO_LAUNCHER_READY_TIMEOUT_SECONDS, KESTRO_LAUNCHER_UPDATE_URL (check this
launcher/stable/ instead, even for a local build or a test root),
KESTRO_LAUNCHER_UPDATE_DELAY_SECONDS, KESTRO_LAUNCHER_UPDATE_REQUIREMENT (with
KESTRO_LAUNCHER_UPDATE_URL only: the code requirement an update must meet),
KESTRO_LAUNCHER_ENGINE=vark|electron (the engine; by default Vark wherever this
computer can run it), KESTRO_LAUNCHER_ENGINE_BIN (a local
kestro-engine binary; implies vark), KESTRO_LAUNCHER_BUNDLE_MANIFEST (a URL or path
of the app bundle a first install opens from, instead of the one the backend's
bootstrap offers), KESTRO_LAUNCHER_UNSIGNED_ELECTRON=1 (use a locally made
Electron wrapper, and engines published as apps, without the code signature
Linux can't check), KESTRO_ANONYMOUS_COUNTS_ENDPOINT (where the setup counts
are sent instead of Kestro's own address).)usage";

// One row for each RecoveryChoice. The order here is the order in which an error message lists the
// choices, and a new enumerator needs a row before it can be parsed or printed.
constexpr std::pair<RecoveryChoice, std::string_view> choiceTexts[] = {
    {RecoveryChoice::returnToKnownGood, "return"},
    {RecoveryChoice::repair, "repair"},
    {RecoveryChoice::reinstall, "reinstall"},
    {RecoveryChoice::retry, "retry"},
    {RecoveryChoice::quit, "quit"},
};

// The answer to a recovery choice that is none of them.
std::string unknownChoice(const std::string& given) {
    // The text comes straight from the command line, so its control characters are escaped before
    // it is echoed to the terminal.
    std::string text = "unknown recovery choice \"" + escapeControl(given) + "\"; the choices are ";
    // The separator goes before each item: nothing at index 0, " and " at the last, ", " between.
    // The five rows read "return, repair, reinstall, retry and quit".
    for (size_t i = 0; i < std::size(choiceTexts); ++i)
        text += std::string(i == 0 ? "" : i + 1 == std::size(choiceTexts) ? " and " : ", ") +
                std::string(choiceTexts[i].second);
    return text + "\n";
}

// A file path made absolute against the current folder, as given otherwise.
std::filesystem::path fileURL(const std::string& value) {
    // The overload with an error code is used so that a current folder that can't be read gives
    // the path back as typed instead of throwing.
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(value, error);
    return error ? std::filesystem::path(value) : absolute;
}

}  // namespace

std::string_view usageText() { return usage; }

std::string_view recoveryChoiceText(RecoveryChoice choice) {
    for (const auto& [each, text] : choiceTexts)
        if (each == choice) return text;
    // Reached only for a value that has no row in the table; the caller gets an empty text.
    return {};
}

// The comparison is exact, so "Repair" or " repair" gives none, which parseOptions turns into a
// refusal with status 64.
std::optional<RecoveryChoice> recoveryChoiceFrom(std::string_view text) {
    for (const auto& [choice, each] : choiceTexts)
        if (each == text) return choice;
    return std::nullopt;
}

// The value is copied into a string at once, because the pointer getenv returns may stop being
// valid when the environment is changed later.
std::optional<std::string> processEnv(const std::string& name) {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

// Folds "set to nothing" into "unset", so that a variable exported empty doesn't replace a
// default.
std::optional<std::string> Options::nonEmpty(const std::string& name, const EnvLookup& env) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// A value that doesn't parse falls back just as an unset one does: with a fallback of 90, "0" and
// "-5" both give 90, while "2.5" gives 2.5. Nothing is logged when a value is passed over.
double Options::seconds(const std::string& name, double fallback, const EnvLookup& env) {
    const auto value = env(name);
    if (!value) return fallback;
    const auto number = parseDouble(*value);
    // NaN fails the comparison too.
    return number && *number > 0 ? *number : fallback;
}

Options Options::fromEnvironment(const EnvLookup& env) {
    Options options;
    // Stricter than nonEmpty: a backend of white space alone is passed over as well. A value that
    // is kept is stored as given, with any white space around it.
    if (auto backend = env("KESTRO_LAUNCHER_BACKEND_URL"); backend && hasNonWhitespace(*backend))
        options.backend = std::move(backend);
    options.engine = nonEmpty("KESTRO_LAUNCHER_ENGINE", env);
    options.engineBin = nonEmpty("KESTRO_LAUNCHER_ENGINE_BIN", env);
    options.readyTimeout = seconds("KESTRO_LAUNCHER_READY_TIMEOUT_SECONDS", 90, env);
    options.stableSeconds = seconds("KESTRO_LAUNCHER_STABLE_SECONDS", 60, env);
    return options;
}

// Walks the arguments once, left to right. The first refused value, missing value or help request
// returns at once and drops the options gathered so far; when an option is given twice, the last
// value stands.
std::variant<Options, OptionsExit> parseOptions(std::span<const std::string> arguments, const EnvLookup& env) {
    using Setter = bool (*)(Options&, const std::string&);  // false: the value is refused
    // Options that take a value. Each setter assigns and then yields true through the comma
    // operator; only --recovery-choice can refuse. A --hold value that isn't a number becomes 0
    // rather than an error.
    static constexpr std::pair<std::string_view, Setter> valueOptions[] = {
        {"--hold-window", [](Options& o, const std::string& v) { return o.holdWindow = fileURL(v), true; }},
        {"--source", [](Options& o, const std::string& v) { return o.source = v, true; }},
        {"--source-ref", [](Options& o, const std::string& v) { return o.sourceRef = v, true; }},
        {"--backend", [](Options& o, const std::string& v) { return o.backend = v, true; }},
        {"--bun", [](Options& o, const std::string& v) { return o.localBun = v, true; }},
        {"--engine", [](Options& o, const std::string& v) { return o.engine = v, true; }},
        {"--engine-bin", [](Options& o, const std::string& v) { return o.engineBin = v, true; }},
        {"--hold", [](Options& o, const std::string& v) { return o.hold = parseDouble(v).value_or(0), true; }},
        {"--capture-dir", [](Options& o, const std::string& v) { return o.captureDir = fileURL(v), true; }},
        {"--recovery-choice",
         [](Options& o, const std::string& v) { return (o.recoveryChoice = recoveryChoiceFrom(v)).has_value(); }},
    };

    // Starting from the environment is what gives the arguments precedence, as the setters simply
    // overwrite these fields.
    Options options = Options::fromEnvironment(env);
    // The index moves inside the body, since an option with a value takes two arguments. In
    // "--source --start", the second is consumed as the source and startNow stays false.
    for (size_t next = 0; next < arguments.size();) {
        const std::string& argument = arguments[next++];
        if (argument == "--self-test") {
            options.selfTest = true;
        } else if (argument == "--start") {
            options.startNow = true;
        } else if (argument == "--show") {
            options.showWindow = true;
        } else if (argument == "--recovery") {
            options.recovery = true;
        } else if (const auto* option = std::find_if(std::begin(valueOptions), std::end(valueOptions),
                                                     [&](const auto& o) { return o.first == argument; });
                   option != std::end(valueOptions)) {
            // The value is the next argument, whatever it looks like.
            if (next == arguments.size())
                return OptionsExit{64, "", argument + " needs a value\n" + std::string(usage) + "\n"};
            const std::string& value = arguments[next++];
            // The message is about recovery choices because that is the only setter that returns
            // false. A second refusing setter would need a message of its own.
            if (!option->second(options, value)) return OptionsExit{64, "", unknownChoice(value)};
        } else if (argument == "-h" || argument == "--help") {
            // Help is a success: the text goes to standard output with status 0, whereas the same
            // text after a missing value goes to standard error with status 64.
            return OptionsExit{0, std::string(usage) + "\n", ""};
        } else if (argument.starts_with("-psn")) {
            // The process serial number a desktop may pass to an application it opens.
        } else if (asciiLower(argument).starts_with("kestro:") || argument.find("://") != std::string::npos) {
            // A link to open; links may carry one-time codes, so none is logged.
            options.links.push_back(argument);
        } else {
            // An argument that isn't recognised doesn't stop the start; it is only logged.
            log("launcher: ignoring argument " + argument);
        }
    }
    return options;
}

Options parseOptions(int argc, const char* const* argv) {
    // Skips the program path at argv[0]. With an argc of 0 there is nothing to skip, and both ends
    // of the range are argv, which gives an empty list.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto outcome = parseOptions(arguments);
    if (auto* options = std::get_if<Options>(&outcome)) return std::move(*options);
    const auto& exit = std::get<OptionsExit>(outcome);
    // At most one of the two texts is filled by the parser above; writing an empty one does
    // nothing.
    std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    // Control must not come back from this call, as there are no options left to return.
    terminateProcess(exit.status);
}

}  // namespace kestro
