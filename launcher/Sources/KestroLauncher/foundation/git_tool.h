#pragma once

#include "foundation/shell.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// Which git to run and with what environment. A value: copies may be used
// from several threads at once; each call runs its own git and waits for it.
// Secrets (a bearer token) never go into the arguments, which reach error
// texts; pass them as GIT_CONFIG_* entries of the extra environment.
struct GitTool {
    std::string bin;                            // the git executable
    std::optional<std::filesystem::path> root;  // the unpacked git runtime, when git runs from one
    EnvMap baseEnv;                             // every command starts from this environment
    std::optional<std::string> ceiling;         // GIT_CEILING_DIRECTORIES, when set

    bool operator==(const GitTool&) const = default;

    // Points a program at this git: KESTRO_GIT_BIN, and with a root
    // LOCAL_GIT_DIRECTORY, GIT_EXEC_PATH and GIT_TEMPLATE_DIR.
    EnvMap runtimeEnv() const;

    // Author and committer of the launcher's own commits.
    static const EnvMap& identityEnv();

    // The whole result, whatever git's exit status. Throws only when git cannot be started.
    ShellResult raw(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& cwd = {},
                    const EnvMap& extraEnv = {}) const;
    // The same with `input` on git's standard input (for --stdin).
    ShellResult rawWithInput(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& cwd,
                             const EnvMap& extraEnv, std::string_view input) const;

    // Starts answering these queries of the checkout kept at `app` side by
    // side, with the repository's facts and HEAD's notes in `notesRefs`
    // (see RepoFacts::readAhead).
    void readAhead(const std::filesystem::path& app, const std::vector<std::vector<std::string>>& queries,
                   const std::vector<std::string>& notesRefs) const;

    // Standard output trimmed; LauncherError "git <first argument> failed: …" on a non-zero exit.
    std::string run(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& cwd = {},
                    const EnvMap& extraEnv = {}) const;

    // For commands that talk to a remote: stalled transfers give up, and a
    // failure that waiting may cure is a network RetryableError carrying the
    // remote's URL (when it parses); others are LauncherError
    // "git <subcommand> failed: …".
    std::string runNet(const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& cwd,
                       const EnvMap& extraEnv, std::string_view url) const;

private:
    EnvMap runEnv(const EnvMap& extraEnv) const;
};

// The committer address of the launcher's own commits; commits are
// recognised by it, so it never changes.
inline constexpr std::string_view kGitIdentityEmail = "launcher@kestro.invalid";

}  // namespace kestro
