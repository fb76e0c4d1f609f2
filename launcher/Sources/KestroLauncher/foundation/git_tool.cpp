/*
 * Runs git with the environment a GitTool describes and turns its result into text or an
 * exception. run and runNet go through raw, which first asks RepoFacts for an answer and otherwise
 * starts git; rawWithInput starts git without asking. Each path builds its arguments with
 * commandLine and its environment with runEnv, and commands are announced to RepoFacts by their
 * reach while they run. Only run and runNet judge the exit status.
 */
#include "foundation/git_tool.h"

#include "base/errors.h"
#include "base/text.h"
#include "foundation/net_errors.h"
#include "foundation/repo_facts.h"
#include "foundation/url.h"

namespace kestro {

namespace {

// Prefers what git wrote to standard error and falls back on the status, as in "git fetch failed:
// exit 128". Only the command is named, not its other arguments.
std::string failure(std::string_view command, const ShellResult& result) {
    const std::string_view detail = trimWhitespace(result.stderr);
    return "git " + std::string(command) + " failed: " +
           (detail.empty() ? "exit " + std::to_string(result.code) : std::string(detail));
}

// A git command that only reads runs without the locks git takes by choice:
// status would otherwise hold index.lock to refresh the index, and a git
// killed meanwhile leaves the lock behind, which every later writing git trips on.
std::vector<std::string> commandLine(const std::vector<std::string>& arguments) {
    // Left as they are: an empty line, one that opens with an option of its own, and a command for
    // which RepoFacts reports some reach.
    if (arguments.empty() || arguments.front().starts_with('-') ||
        RepoFacts::reachOf(arguments) != RepoFacts::Reach::nothing)
        return arguments;
    std::vector<std::string> line;
    line.reserve(arguments.size() + 1);
    // An option of git itself, so it has to stand before the subcommand: "status --short" becomes
    // "--no-optional-locks status --short".
    line.emplace_back("--no-optional-locks");
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

}  // namespace

EnvMap GitTool::runtimeEnv() const {
    EnvMap env{{"KESTRO_GIT_BIN", bin}};
    // Without an unpacked runtime the paths stay unset and git uses those it was built with.
    if (root) {
        env["LOCAL_GIT_DIRECTORY"] = root->string();
        env["GIT_EXEC_PATH"] = (*root / "libexec" / "git-core").string();
        env["GIT_TEMPLATE_DIR"] = (*root / "share" / "git-core" / "templates").string();
    }
    return env;
}

const EnvMap& GitTool::identityEnv() {
    // Allocated once and never freed, so the reference stays good even while static objects are
    // destroyed at exit.
    static const EnvMap& identity = *new EnvMap{
        {"GIT_AUTHOR_NAME", "Kestro"},
        {"GIT_AUTHOR_EMAIL", std::string(kGitIdentityEmail)},
        {"GIT_COMMITTER_NAME", "Kestro"},
        {"GIT_COMMITTER_EMAIL", std::string(kGitIdentityEmail)},
    };
    return identity;
}

EnvMap GitTool::runEnv(const EnvMap& extraEnv) const {
    // Later entries replace earlier ones of the same name.
    EnvMap env = baseEnv;
    // These two names tell other programs where this git is; git itself is not given them here.
    for (const auto& [name, value] : runtimeEnv())
        if (name != "KESTRO_GIT_BIN" && name != "LOCAL_GIT_DIRECTORY") env[name] = value;
    // Makes git fail rather than wait at a terminal for a user name or password. It overrides
    // baseEnv, but extraEnv comes last and could still change it.
    env["GIT_TERMINAL_PROMPT"] = "0";
    if (ceiling) env["GIT_CEILING_DIRECTORIES"] = *ceiling;
    for (const auto& [name, value] : extraEnv) env[name] = value;
    return env;
}

ShellResult GitTool::raw(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& cwd,
                         const EnvMap& extraEnv) const {
    // An answer from RepoFacts ends the call here. The callback lets it run a read itself, without
    // the extra environment, so it is also told whether this call has one.
    if (auto kept = RepoFacts::answer(arguments, cwd, !extraEnv.empty(), [&](const std::vector<std::string>& read) {
            return Shell::run(bin, commandLine(read), cwd, runEnv({}));
        }))
        return std::move(*kept);
    // Lives until after Shell::run has returned, so the announced reach covers the whole time git
    // runs.
    const RepoFacts::Reaching reaching(RepoFacts::reachOf(arguments));
    return Shell::run(bin, commandLine(arguments), cwd, runEnv(extraEnv));
}

ShellResult GitTool::rawWithInput(const std::vector<std::string>& arguments,
                                  const std::optional<std::filesystem::path>& cwd, const EnvMap& extraEnv,
                                  std::string_view input) const {
    const RepoFacts::Reaching reaching(RepoFacts::reachOf(arguments));
    return Shell::runWithInput(bin, commandLine(arguments), cwd, runEnv(extraEnv), input);
}

void GitTool::readAhead(const std::filesystem::path& app, const std::vector<std::vector<std::string>>& queries,
                        const std::vector<std::string>& notesRefs) const {
    // The callback holds its own copies of the program, folder and environment, so it doesn't
    // depend on this GitTool staying alive.
    RepoFacts::readAhead(
        [bin = bin, app, env = runEnv({})](const std::vector<std::string>& arguments, std::string_view input) {
            return input.empty() ? Shell::run(bin, commandLine(arguments), app, env)
                                 : Shell::runWithInput(bin, commandLine(arguments), app, env, input);
        },
        queries, notesRefs);
}

std::string GitTool::run(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& cwd,
                         const EnvMap& extraEnv) const {
    const ShellResult result = raw(arguments, cwd, extraEnv);
    if (result.code == 0) return std::string(trimWhitespace(result.stdout));
    // Takes the first argument as it stands, even an option; runNet looks further for the
    // subcommand.
    throw LauncherError(failure(arguments.empty() ? "" : arguments.front(), result));
}

std::string GitTool::runNet(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& cwd,
                            const EnvMap& extraEnv, std::string_view url) const {
    // Has git give up on an HTTP transfer that stays below 1000 bytes a second for 60 seconds. Set
    // after the copy, these values win over the caller's.
    EnvMap env = extraEnv;
    env["GIT_HTTP_LOW_SPEED_LIMIT"] = "1000";
    env["GIT_HTTP_LOW_SPEED_TIME"] = "60";
    const ShellResult result = raw(arguments, cwd, env);
    if (result.code == 0) return std::string(trimWhitespace(result.stdout));

    // Named by its subcommand: the first argument that is neither an option nor a path.
    std::string_view command;
    // For "-C /srv/app fetch origin" this skips the option and the path and settles on "fetch".
    for (const auto& argument : arguments) {
        if (argument.starts_with('-') || argument.starts_with('/')) continue;
        command = argument;
        break;
    }
    std::string description = failure(command, result);
    // Only standard error decides whether trying again may help. The address is attached only when
    // it parses; the error is retryable either way.
    if (Net::outputTransient(result.stderr)) {
        std::optional<std::string> remote;
        if (parseUrl(url)) remote = std::string(url);
        throw RetryableError(RetryKind::network, std::move(description), std::move(remote));
    }
    throw LauncherError(std::move(description));
}

}  // namespace kestro
