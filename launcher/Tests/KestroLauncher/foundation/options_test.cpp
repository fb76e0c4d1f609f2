/*
 * Exercises the parsing of launcher options from the command line and the environment, through
 * both forms of parseOptions. The form taking a vector and a lookup returns either Options or an
 * OptionsExit, and most tests reach it through parse, with parsed and exitOf each unwrapping the
 * outcome they expect. Environment values come from a map in those tests, so variables set on the
 * machine don't influence them. The argc/argv form ends the process itself, so it runs in a forked
 * child whose status and output are compared.
 */
#include "foundation/options.h"

#include "support/forked.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <vector>

using namespace kestro;
using kestro::test::LogCapture;
using kestro::test::TempDir;
namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;

// Captures the map by value, so the returned function stays usable after a caller's temporary Env
// is gone. A name missing from the map gives nullopt while one mapped to "" gives an empty string,
// which lets a case tell unset from empty.
EnvLookup lookup(const Env& env) {
    return [env](const std::string& name) -> std::optional<std::string> {
        if (auto found = env.find(name); found != env.end()) return found->second;
        return std::nullopt;
    };
}

std::variant<Options, OptionsExit> parse(std::vector<std::string> arguments, const Env& env = {}) {
    return parseOptions(arguments, lookup(env));
}

// Nullopt means that parsing succeeded. Comparing it with an expected OptionsExit then fails as a
// plain mismatch instead of throwing from std::get.
std::optional<OptionsExit> exitOf(std::vector<std::string> arguments) {
    auto outcome = parse(std::move(arguments));
    if (auto* exit = std::get_if<OptionsExit>(&outcome)) return *exit;
    return std::nullopt;
}

// An unexpected exit is recorded as a failure and default Options are returned, so the calling
// test goes on. ADD_FAILURE is used because the fatal ASSERT macros need a function that returns
// void.
Options parsed(std::vector<std::string> arguments, const Env& env = {}) {
    auto outcome = parse(std::move(arguments), env);
    if (auto* exit = std::get_if<OptionsExit>(&outcome)) {
        ADD_FAILURE() << "ended with " << exit->status << ": " << exit->err;
        return {};
    }
    return std::get<Options>(outcome);
}

}  // namespace

namespace kestro {
// GoogleTest finds this through argument-dependent lookup, so it has to sit in the namespace of
// OptionsExit and not in the unnamed one above. PrintToString quotes and escapes the texts, which
// makes a missing final newline visible in a failure.
void PrintTo(const OptionsExit& exit, std::ostream* os) {
    *os << "{" << exit.status << ", out " << testing::PrintToString(exit.out) << ", err "
        << testing::PrintToString(exit.err) << "}";
}
}  // namespace kestro

// Shared by the test of the returned exit and the test of the forked process, so both forms must
// give the same text. Unlike the answer to a missing value, it carries no usage text.
const std::string kUnknownNope =
    "unknown recovery choice \"nope\"; the choices are return, repair, reinstall, retry and quit\n";

TEST(Options, UsageTextIsExact) {
    const std::string_view usage = usageText();
    // Counts bytes, without a final newline. An edit to the usage text that changes its length has
    // to change this number too.
    EXPECT_EQ(usage.size(), 2100u);
    // The search is case-sensitive: "Option" forbids the capitalised word and leaves "options"
    // allowed.
    for (const char* word : {"Option", "Mac", "keychain"}) EXPECT_EQ(usage.find(word), std::string_view::npos) << word;
    EXPECT_TRUE(usage.starts_with("usage: KestroLauncher [--start [--show]] [--recovery] [--version] [--self-test] "
                                  "[--source <path|git url>]\n                      [--source-ref <ref>]"));
    // The text stops at the full stop; the newline seen in the exits below is added after it.
    EXPECT_TRUE(usage.ends_with("Linux can't check), KESTRO_ANONYMOUS_COUNTS_ENDPOINT (where the setup counts\n"
                                "are sent instead of Kestro's own address)."));
}

TEST(Options, TheUsageNamesEveryRecoveryChoiceAndEveryVariableTheReadmeDoes) {
    const std::string_view usage = usageText();
    // Becomes "return|repair|reinstall|retry|quit", with the bar added only once something is
    // already there. The usage must list the choices in this order. The list is written by hand,
    // so a new choice is checked only after it is added here.
    std::string choices;
    for (const RecoveryChoice choice : {RecoveryChoice::returnToKnownGood, RecoveryChoice::repair,
                                        RecoveryChoice::reinstall, RecoveryChoice::retry, RecoveryChoice::quit})
        choices += (choices.empty() ? "" : "|") + std::string(recoveryChoiceText(choice));
    EXPECT_NE(usage.find("[--recovery-choice " + choices + "]"), std::string_view::npos) << choices;
    for (const char* name : {"KESTRO_LAUNCHER_ROOT", "KESTRO_LAUNCHER_KEY_FILE", "KESTRO_LAUNCHER_BACKEND_URL",
                             "KESTRO_LAUNCHER_STABLE_SECONDS", "KESTRO_LAUNCHER_READY_TIMEOUT_SECONDS",
                             "KESTRO_LAUNCHER_UPDATE_URL", "KESTRO_LAUNCHER_UPDATE_DELAY_SECONDS",
                             "KESTRO_LAUNCHER_UPDATE_REQUIREMENT", "KESTRO_LAUNCHER_ENGINE",
                             "KESTRO_LAUNCHER_ENGINE_BIN", "KESTRO_LAUNCHER_BUNDLE_MANIFEST",
                             "KESTRO_LAUNCHER_UNSIGNED_ELECTRON=1", "KESTRO_ANONYMOUS_COUNTS_ENDPOINT"})
        EXPECT_NE(usage.find(name), std::string_view::npos) << name;
}

TEST(Options, EveryOptionSetsItsField) {
    TempDir dir;
    // Gives the relative "hold.json" below a known folder to be resolved against. The current
    // folder belongs to the whole process, so the test moves out of it again at the end.
    fs::current_path(dir.path());
    const Options options =
        parsed({"--self-test", "--start", "--show", "--recovery", "--hold-window", "hold.json", "--source",
                "https://git.example/app.git", "--source-ref", "v2", "--backend", "https://b.example", "--bun",
                "/opt/bun", "--engine", "vark", "--engine-bin", "/opt/kestro-engine", "--hold", "2.5",
                "--capture-dir", "/tmp/../tmp/caps", "--recovery-choice", "reinstall"});
    EXPECT_TRUE(options.selfTest && options.startNow && options.showWindow && options.recovery);
    // A relative path is made absolute while parsing, so a later change of the current folder
    // can't redirect it.
    EXPECT_EQ(options.holdWindow, dir / "hold.json");
    EXPECT_EQ(options.source, "https://git.example/app.git");
    EXPECT_EQ(options.sourceRef, "v2");
    EXPECT_EQ(options.backend, "https://b.example");
    EXPECT_EQ(options.localBun, "/opt/bun");
    EXPECT_EQ(options.engine, "vark");
    EXPECT_EQ(options.engineBin, "/opt/kestro-engine");
    EXPECT_EQ(options.hold, 2.5);
    EXPECT_EQ(options.captureDir, fs::path("/tmp/../tmp/caps"));  // as given when already absolute
    EXPECT_EQ(options.recoveryChoice, RecoveryChoice::reinstall);
    // Neither value has been set by the arguments or the empty environment, so these are the
    // defaults.
    EXPECT_EQ(options.readyTimeout, 90);
    EXPECT_EQ(options.stableSeconds, 60);
    fs::current_path("/");
}

TEST(Options, ValuesAreTakenWhateverTheyLookLike) {
    // Each case brings its own check, so it asserts only the fields it is about.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        Env env;
        std::function<void(const Options&)> check;
    };
    // The empty --source expects an optional that holds "", not nullopt: on the command line an
    // empty value counts as given. The environment is treated differently, as an empty variable
    // there counts as unset.
    const Case cases[] = {
        {"an option as a value", {"--source", "--start"}, {},
         [](const Options& o) {
             EXPECT_EQ(o.source, "--start");
             // Shows that --start was consumed as the value and not read a second time as a flag.
             EXPECT_FALSE(o.startNow);
         }},
        {"help as a value", {"--source-ref", "--help"}, {}, [](const Options& o) { EXPECT_EQ(o.sourceRef, "--help"); }},
        {"the last of two wins", {"--backend", "one", "--backend", "two"}, {},
         [](const Options& o) { EXPECT_EQ(o.backend, "two"); }},
        {"the command line replaces the environment",
         {"--backend", "cli", "--engine", "electron", "--engine-bin", "/b"},
         {{"KESTRO_LAUNCHER_BACKEND_URL", "env"}, {"KESTRO_LAUNCHER_ENGINE", "vark"},
          {"KESTRO_LAUNCHER_ENGINE_BIN", "/a"}},
         [](const Options& o) {
             EXPECT_EQ(o.backend, "cli");
             EXPECT_EQ(o.engine, "electron");
             EXPECT_EQ(o.engineBin, "/b");
         }},
        {"flags are only ever set", {"--show", "--show"}, {}, [](const Options& o) { EXPECT_TRUE(o.showWindow); }},
        {"an empty value", {"--source", ""}, {}, [](const Options& o) { EXPECT_EQ(o.source, ""); }},
    };
    for (const auto& c : cases) {
        // Names the case in failures raised inside its lambda.
        SCOPED_TRACE(c.name);
        c.check(parsed(c.arguments, c.env));
    }
}

// Each spelling is checked in both directions, from text to choice by parsing and from choice to
// text by recoveryChoiceText, so the two mappings can't drift apart.
TEST(Options, RecoveryChoicesMatchExactly) {
    const std::pair<const char*, RecoveryChoice> accepted[] = {
        {"return", RecoveryChoice::returnToKnownGood}, {"repair", RecoveryChoice::repair},
        {"reinstall", RecoveryChoice::reinstall},      {"retry", RecoveryChoice::retry},
        {"quit", RecoveryChoice::quit},
    };
    for (const auto& [text, choice] : accepted) {
        EXPECT_EQ(parsed({"--recovery-choice", text}).recoveryChoice, choice) << text;
        EXPECT_EQ(recoveryChoiceText(choice), text);
    }
    // The answer names the choice given, its control characters escaped, and every valid one.
    const std::pair<const char*, const char*> refused[] = {
        {"Return", "\"Return\""}, {"return ", "\"return \""}, {"", "\"\""},
        {"rollback", "\"rollback\""}, {"re\x1b[2Jturn", "\"re\\x1b[2Jturn\""},
    };
    // Case and trailing blanks matter, so "Return" and "return " are refused. In the last case the
    // single byte 0x1b comes back as the four characters \x1b, while the printable "[2J" after it
    // stays as it was.
    for (const auto& [given, quoted] : refused)
        EXPECT_EQ(exitOf({"--recovery-choice", given}),
                  (OptionsExit{64, "", "unknown recovery choice " + std::string(quoted) +
                                           "; the choices are return, repair, reinstall, retry and quit\n"}))
            << given;
}

TEST(Options, HoldKeepsAnyNumberThatParsesWhole) {
    // The number has to span the whole text: "3s" gives 0 and not 3, and a leading blank also
    // gives 0. Hexadecimal and exponent forms count, so "0x10" is 16 and "1e2" is 100. A text that
    // isn't a number yields 0 without ending the process, and a negative number is kept.
    const std::pair<const char*, double> cases[] = {
        {"2.5", 2.5}, {"-1", -1}, {"+3", 3}, {"0x10", 16}, {"1e2", 100},
        {"abc", 0},   {"3s", 0},  {" 3", 0}, {"\t3", 0},   {"", 0},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parsed({"--hold", text}).hold, expected) << text;
    EXPECT_TRUE(std::isinf(parsed({"--hold", "inf"}).hold));
    // Checked apart from the table because NaN compares unequal even to itself, so EXPECT_EQ could
    // not pass.
    EXPECT_TRUE(std::isnan(parsed({"--hold", "nan"}).hold));
}

TEST(Options, SecondsFromTheEnvironmentMustBeAPositiveNumber) {
    // Accepts the same number forms as --hold, but whatever is not above zero falls back to the
    // default of 90. So "-5" and "0" give 90 here, where --hold keeps -1, and "nan" falls back as
    // well.
    const std::pair<std::optional<std::string>, double> cases[] = {
        {std::nullopt, 90}, {"", 90},   {"0", 90},     {"-5", 90},   {"abc", 90}, {" 30", 90},  {"30 ", 90},
        {"3s", 90},         {"nan", 90}, {"30", 30},   {"1e2", 100}, {"0x10", 16}, {"0.25", 0.25},
    };
    for (const auto& [text, expected] : cases) {
        Env env;
        // A nullopt case leaves the name out of the map, so the lookup reports it as unset; the ""
        // case stores an empty value. Both must end at the default.
        if (text) env["KESTRO_LAUNCHER_READY_TIMEOUT_SECONDS"] = *text;
        EXPECT_EQ(parsed({}, env).readyTimeout, expected) << text.value_or("(unset)");
    }
    // Positive infinity is above zero and is therefore kept, while "-inf" falls back to the
    // default of 60.
    const Options infinite = parsed({}, {{"KESTRO_LAUNCHER_STABLE_SECONDS", "inf"}});
    EXPECT_TRUE(std::isinf(infinite.stableSeconds) && infinite.stableSeconds > 0);
    EXPECT_EQ(parsed({}, {{"KESTRO_LAUNCHER_STABLE_SECONDS", "-inf"}}).stableSeconds, 60);

    // The process environment, read at the moment of the call.
    test::ScopedEnv variable("KESTRO_LAUNCHER_REPAIR_SECONDS", "12.5");
    // These static calls take no lookup, hence the real variable. The fallback of 600 differs from
    // the set value, so 12.5 can only have come from the environment.
    EXPECT_EQ(Options::seconds("KESTRO_LAUNCHER_REPAIR_SECONDS", 600), 12.5);
    EXPECT_EQ(Options::nonEmpty("KESTRO_LAUNCHER_REPAIR_SECONDS"), "12.5");
}

TEST(Options, TextSettingsFromTheEnvironment) {
    struct Case {
        const char* name;
        Env env;
        std::optional<std::string> backend, engine;
    };
    // The two settings follow different rules. A backend made only of blanks counts as unset,
    // including the no-break space U+00A0 and the ideographic space U+3000, yet a backend with
    // other text keeps its trailing space. An engine is dropped only when it is empty, so " "
    // stays.
    const Case cases[] = {
        {"unset", {}, std::nullopt, std::nullopt},
        {"backend of blanks and line breaks", {{"KESTRO_LAUNCHER_BACKEND_URL", " \t\n\u00a0\u3000"}}, std::nullopt,
         std::nullopt},
        {"backend kept untrimmed", {{"KESTRO_LAUNCHER_BACKEND_URL", "https://b.example "}}, "https://b.example ",
         std::nullopt},
        {"empty engine", {{"KESTRO_LAUNCHER_ENGINE", ""}}, std::nullopt, std::nullopt},
        {"an engine of one space counts", {{"KESTRO_LAUNCHER_ENGINE", " "}}, std::nullopt, " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Options options = parsed({}, c.env);
        EXPECT_EQ(options.backend, c.backend);
        EXPECT_EQ(options.engine, c.engine);
    }
}

TEST(Options, UnknownArgumentsAreLoggedAndParsingGoesOn) {
    LogCapture log;
    const Options options = parsed({"-psn_0_12345", "-psn", "stray", "--verbose", "--start", "a\nb"});
    EXPECT_TRUE(options.startNow);
    // The two -psn arguments are skipped without a message, and --start after the unknown ones
    // still took effect. The newline in the last argument is logged as a backslash and an n, which
    // keeps the message on one line.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"launcher: ignoring argument stray",
                                                        "launcher: ignoring argument --verbose",
                                                        "launcher: ignoring argument a\\nb"}));
}

TEST(Options, LinksAreKeptInOrderAndNeverLogged) {
    LogCapture log;
    const Options options = parsed({"kestro://sign-in?code=SECRET1", "--recovery", "KESTRO:x", "stray",
                                    "https://elsewhere.example/?token=SECRET2", "kestro://a b"});
    EXPECT_TRUE(options.recovery);
    // The scheme matches in either case, a web address counts as well as the launcher's own
    // scheme, and an argument with a space stays one link.
    EXPECT_EQ(options.links, (std::vector<std::string>{"kestro://sign-in?code=SECRET1", "KESTRO:x",
                                                       "https://elsewhere.example/?token=SECRET2", "kestro://a b"}));
    // Compares the whole list of messages, so a link logged in whatever form would fail here.
    // Links can carry sign-in codes and tokens in their query.
    EXPECT_EQ(log.messages(), std::vector<std::string>{"launcher: ignoring argument stray"});
    // The value of an option is never a link.
    EXPECT_EQ(parsed({"--source", "https://git.example/app.git"}).links, std::vector<std::string>());
}

TEST(Options, CommandLinesThatEndTheProcess) {
    const std::string usage(usageText());
    struct Case {
        std::vector<std::string> arguments;
        OptionsExit exit;
    };
    // Arguments are taken from left to right and the first one that ends parsing decides. "nope"
    // is refused before the missing value of --source is noticed, and --help wins over a --source
    // after it. In the last case --help is the value of --source, so the error about --engine is
    // what remains. Help goes to the output with status 0, errors to the error text with 64.
    const Case cases[] = {
        {{"--source"}, {64, "", "--source needs a value\n" + usage + "\n"}},
        {{"--start", "--recovery-choice"}, {64, "", "--recovery-choice needs a value\n" + usage + "\n"}},
        {{"--hold-window"}, {64, "", "--hold-window needs a value\n" + usage + "\n"}},
        {{"--recovery-choice", "nope", "--source"}, {64, "", kUnknownNope}},
        {{"-h"}, {0, usage + "\n", ""}},
        {{"--backend", "x", "--help", "--source"}, {0, usage + "\n", ""}},
        {{"--source", "--help", "--engine"}, {64, "", "--engine needs a value\n" + usage + "\n"}},
    };
    for (const auto& c : cases) EXPECT_EQ(exitOf(c.arguments), c.exit) << c.arguments.front();
}

TEST(Options, TheProcessEndsWithTheStatusAndTexts) {
    const std::string usage(usageText());
    const auto run = [](std::vector<const char*> argv) {
        // Puts the program name at index 0, as in a real argv, so the case's own arguments start
        // at index 1.
        argv.insert(argv.begin(), "KestroLauncher");
        // A child process is needed because parseOptions may end the process it runs in, which
        // here would be the test program.
        return test::runForked([&] {
            const Options options = parseOptions(static_cast<int>(argv.size()), argv.data());
            // Reaching here means the process was not ended: show what was parsed.
            std::printf("parsed source=%s\n", options.source.value_or("-").c_str());
        });
    };

    auto result = run({"--recovery-choice", "nope"});
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kUnknownNope);

    result = run({"--start", "--source"});
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "--source needs a value\n" + usage + "\n");

    result = run({"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, usage + "\n");
    EXPECT_EQ(result.err, "");

    // The counterpart to the cases above: valid arguments let the call return, which the printed
    // line proves. Status 0 alone would not, since --help ends with it too.
    result = run({"--source", "/src"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "parsed source=/src\n");
}
