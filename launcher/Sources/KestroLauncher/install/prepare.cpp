/*
 * Brings the checkout to a state it can be started from. Packages are installed when the digest of
 * bun.lock differs from the stored one, Electron's package is absent or the debt record says so;
 * then the prepare script runs if HEAD is not the stored one, and the wrapper is resolved last.
 * The two marks kept in StateStore tie these steps together: an install clears both, so it also
 * makes the prepare script due again. A failed install ends the start, a failed prepare script
 * does not.
 */
#include "install/prepare.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/sha256.h"
#include "base/text.h"
#include "foundation/net_errors.h"
#include "foundation/options.h"
#include "install/deps_debt.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace kestro::Prepare {

namespace fs = std::filesystem;

namespace {

// Time-outs are in seconds: 30 minutes for the install and 10 for the prepare script, the latter
// only where the environment sets no other.
constexpr double kInstallTimeout = 1800;
constexpr double kPrepareTimeout = 600;
constexpr uint64_t kOwnOutputLimit = 65536;

void report(const Install::Progress& progress, const std::string& step) {
    if (progress) progress(step);
}

// The error_code form does not throw for a path that can't be examined; such a path counts as
// absent.
bool present(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// preparedHead goes along with the lock digest, since the prepare script has to run again on top
// of newly installed packages.
void forgetDeps(LauncherState& state) {
    state.bunLockHash.reset();
    state.preparedHead.reset();
}

// The last `count` lines of the text, split and joined at line feeds; empty lines count.
std::string lastLines(std::string_view text, size_t count) {
    if (count == 0) return "";
    // Begins as if one more feed closed the text. For "a\nb" and a count of 1, start is 4, the
    // search back from index 2 finds the feed at 1, and start becomes 2, which leaves "b". A text
    // that ends in a feed has an empty last line, so "a\n" gives "".
    size_t start = text.size() + 1;
    for (size_t lines = 0; lines < count && start > 0; ++lines) {
        // The feed at start - 1 closed the line before, so the search begins one place further
        // back; below 2 that index would wrap round.
        const size_t feed = start >= 2 ? text.rfind('\n', start - 2) : std::string_view::npos;
        start = feed == std::string_view::npos ? 0 : feed + 1;
    }
    return std::string(text.substr(start));
}

// What was appended to the log after `since`: at most its last 64 KiB, empty when it can't be read.
std::string ownOutput(const fs::path& log, uint64_t since) {
    const uint64_t size = fileSize(log);
    // A log that has not grown, or has become shorter, holds nothing of this run.
    if (since >= size) return "";
    const OpenedFile opened = openRegularFile(log);
    if (!opened) return "";
    const UniqueFd& fd = opened.fd;
    // With a size of 100000, a since of 10000 is moved up to 34464, while a since of 50000 is
    // kept. The size is tested first because the subtraction would wrap round for a log shorter
    // than the limit.
    const uint64_t from = size > kOwnOutputLimit && since < size - kOwnOutputLimit ? size - kOwnOutputLimit : since;
    if (::lseek(fd.get(), static_cast<off_t>(from), SEEK_SET) < 0) return "";
    std::string bytes;
    if (!readAll(fd.get(), bytes) || bytes.empty()) return "";
    // Lossy, because a start set by the limit can fall inside a multi-byte character.
    return decodeUtf8Lossy(bytes);
}

// Runs the application's prepare script; a failure is logged, never thrown.
void prepareScript(const LauncherPaths& paths, const fs::path& bunBin, const fs::path& script, const EnvMap& env,
                   StateStore& state, const std::string& head) {
    log("prepare: prepare-install.mjs for " + shortCommit(head));
    const double seconds = Options::seconds("KESTRO_LAUNCHER_PREPARE_TIMEOUT_SECONDS", kPrepareTimeout);
    // An infinite setting means no time-out at all.
    const std::optional<double> timeout = std::isfinite(seconds) ? std::optional(seconds) : std::nullopt;
    std::string reason, tail;
    try {
        const ShellResult result =
            Shell::run(bunBin.string(), {script.string()}, paths.app(), env, paths.installLog(), timeout);
        if (result.code == 0) {
            // Stored on exit 0 alone, so a run that failed or timed out is tried again at the next
            // start.
            state.update(paths, [&](LauncherState& current) { current.preparedHead = head; });
            return;
        }
        reason = "exit " + std::to_string(result.code);
        tail = lastLines(result.stderr, 10);
    } catch (const Error& error) {
        // Without a time-out only a failed start can end up here.
        reason = timeout ? "timed out after " + std::to_string(Shell::wholeSeconds(*timeout)) + "s"
                         : error.description();
    }
    log("prepare: prepare-install.mjs incomplete (" + reason + "):\n" + tail);
}

}  // namespace

void packages(const LauncherPaths& paths, const fs::path& bunBin, const EnvMap& env, bool vark, StateStore& state,
              const std::optional<fs::path>& hydration, const std::optional<GitTool>& git,
              const Install::Progress& progress) {
    const fs::path app = paths.app();
    // Taken before the installer runs: what is stored afterwards is the lock file this decision
    // was made on, even if the file changes in between.
    const std::string digest = sha256File(app / "bun.lock");

    std::optional<DepsDebt> debt;
    if (git) debt = DepsDebt::read(*git, app);
    const bool owed = debt && debt->owed;
    std::optional<std::string> headBefore;
    if (owed) {
        log("prepare: packages are owed (" + debt->why + "); installing them before Kestro starts");
        try {
            headBefore = git->run({"rev-parse", "HEAD"}, app);
        } catch (const Error&) {
            // Unknown: the record then stays after the install.
        }
    }

    if (state.current().bunLockHash == digest && (vark || present(app / "node_modules/electron/package.json")) &&
        !owed)
        return;

    report(progress, "Installing Kestro's dependencies\u2026");
    const fs::path installer = app / "packages/desktop/scripts/install-deps.mjs";
    const bool ownInstaller = present(installer);
    // With --frozen-lockfile bun fails on a bun.lock that does not match package.json instead of
    // rewriting it, so the digest taken above stays true.
    const std::vector<std::string> arguments =
        ownInstaller ? std::vector<std::string>{installer.string()} : std::vector<std::string>{"install", "--frozen-lockfile"};
    log(std::string("prepare: ") + (ownInstaller ? "install-deps.mjs" : "bun install --frozen-lockfile") + " (lock " +
        digest.substr(0, 12) + ")");
    const auto started = std::chrono::steady_clock::now();

    EnvMap installEnv = env;
    installEnv["KESTRO_SKIP_BROWSER_HYDRATE"] = "1";
    installEnv["KESTRO_SKIP_OFFICE_HYDRATE"] = "1";
    if (vark) installEnv["KESTRO_LAUNCHER_ENGINE"] = "vark";
    if (hydration) installEnv["KESTRO_APP_HYDRATION"] = hydration->string();
    // Without a repository of its own here, a git started by the installer would search the parent
    // folders for one; the ceiling keeps it from climbing into the home folder.
    if (!present(app / ".git")) installEnv["GIT_CEILING_DIRECTORIES"] = paths.home().string();

    // Cleared before the installer runs, so an install cut short never counts as done.
    state.update(paths, forgetDeps);
    const fs::path installLog = paths.installLog();
    // Output is appended to the log, so its present size marks where this run's part begins.
    const uint64_t since = fileSize(installLog);
    const ShellResult result = Shell::run(bunBin.string(), arguments, app, installEnv, installLog, kInstallTimeout);

    if (result.code == 0) {
        const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        log("prepare: bun install finished in " + std::to_string(took.count()) + "s");
        state.update(paths, [&](LauncherState& current) { current.bunLockHash = digest; });
        // debt is set only when git is, so dereferencing git is valid here.
        if (debt && debt->discharge(*git, app, headBefore) == DepsDebt::Outcome::changedDuringInstall) {
            // The digest was stored just above and must go again, or the next start would take
            // this install as complete.
            state.update(paths, forgetDeps);
            throw LauncherError("Kestro's files changed while it was setting up. Start it again to finish.");
        }
        return;
    }

    std::string message = "bun install failed (exit " + std::to_string(result.code) + "):\n" + lastLines(result.stderr, 20);
    // Judged on this run's output alone: an earlier run's network failure may still be in the tail.
    if (Net::outputTransient(ownOutput(installLog, since))) throw RetryableError(RetryKind::network, std::move(message));
    throw LauncherError(std::move(message));
}

ElectronIdentity::Resolved run(const LauncherPaths& paths, const Runtimes& runtimes, const EnvMap& env, bool vark,
                               StateStore& state, const std::optional<fs::path>& hydration,
                               const Install::Progress& progress) {
    return run(paths, runtimes, env, vark, state, hydration, progress, ElectronIdentity::ensure);
}

ElectronIdentity::Resolved run(const LauncherPaths& paths, const Runtimes& runtimes, const EnvMap& env, bool vark,
                               StateStore& state, const std::optional<fs::path>& hydration,
                               const Install::Progress& progress, const IdentityStep& identity) {
    // A hydration leaves the owed-packages record alone.
    packages(paths, runtimes.bunBin, env, vark, state, hydration,
             hydration ? std::nullopt : std::optional<GitTool>(runtimes.git), progress);

    const fs::path app = paths.app();
    const std::string head = runtimes.git.run({"rev-parse", "HEAD"}, app);
    const fs::path script = app / "packages/desktop/scripts/prepare-install.mjs";
    // Compared after the packages step, because an install clears preparedHead and so makes the
    // script due even for an unchanged HEAD.
    if (state.current().preparedHead != head && present(script)) {
        report(progress, "Preparing Kestro\u2026");
        prepareScript(paths, runtimes.bunBin, script, env, state, head);
    }

    if (vark || hydration) return {app, std::nullopt};
    return identity(paths, env, progress);
}

}  // namespace kestro::Prepare
