#pragma once

#include "LauncherUI/app_release.h"
#include "foundation/git_tool.h"
#include "foundation/paths.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The launcher's side of app release trust: the app release keys this build
// pins, the install's app source namespace, and the checks that turn
// manifests and release notes into verdicts. Callers hand each verdict to
// kar_admit (karVerdict() and raw()) with pins() and the record directory,
// the launcher root.
namespace kestro::AppRelease {

// The git notes ref that release notes live under.
inline constexpr std::string_view notesRef = "refs/notes/kestro-release";

// An engine signed with a release.
struct Engine {
    std::string version;
    std::string sha256;
    std::optional<std::string> member;  // path inside the engine archive

    bool operator==(const Engine&) const = default;
};

// The signed facts of a valid release.
struct Statement {
    KarStatement raw;  // kept whole for kar_admit
    std::string keyId;
    std::string branch;
    std::string commit;
    std::string tree;
    int64_t generation = 0;     // ms
    std::string archiveSha256;  // empty when none
    std::string historySha256;  // empty when none
    std::optional<Engine> engine;

    explicit Statement(const KarStatement& statement);
};

// The outcome of one release check.
struct Verdict {
    enum class Kind { valid, invalid, absent };
    Kind kind = Kind::absent;
    std::optional<Statement> statement;  // valid only
    std::string reason;                  // invalid only: why the release is refused

    static Verdict valid(const KarStatement& statement) { return {Kind::valid, Statement(statement), {}}; }
    static Verdict invalid(std::string reason) { return {Kind::invalid, std::nullopt, std::move(reason)}; }
    static Verdict absent() { return {}; }

    // 1, -1 or 0, as kar_admit takes it, and the statement it takes with a valid one.
    int karVerdict() const { return kind == Kind::valid ? 1 : kind == Kind::invalid ? -1 : 0; }
    const KarStatement* raw() const { return statement ? &statement->raw : nullptr; }
};

// The pins text of this build, made once: the bundle's app release keys,
// and, only in a build that is not published, KESTRO_APP_RELEASE_PUBLIC_KEY
// added after them. A malformed text is logged once and kept.
const std::string& pins();

// The pins text of these settings and environment value (what pins() does once).
std::string pinsFrom(std::string_view appReleasePublicKey, bool published, const std::optional<std::string>& variable);

// Remembers the namespace of the remote URL the caller is about to use, for
// installs whose checkout has no remote yet; an unusable URL changes nothing.
void noteRemote(std::string_view remoteURL);

// The install's app source namespace: from the checkout's kestro-upstream
// remote when git and a checkout are at hand, else the one noteRemote was
// handed last, else none. Never throws.
std::optional<std::string> installNamespace(const GitTool* git, const LauncherPaths& paths);

// The verdict on an app bundle manifest for this platform.
Verdict checkManifest(std::string_view manifest, std::string_view platform, const std::optional<std::string>& ns,
                      std::string_view branch);

// The verdict on a commit's release note. Throws when a git command fails
// (a commit that does not exist included); with no key pinned, answers absent
// without running git.
Verdict checkCommit(const GitTool& git, const std::filesystem::path& gitDir, std::string_view commit,
                    std::string_view branch, const LauncherPaths& paths, const std::filesystem::path& cwd);

// Whether the checkout may go back to `commit`: always while nothing has been
// recorded; else only when it or one of its first 299 first-parent ancestors
// carries a valid release note for the branch. Never throws.
bool knownGoodAllowed(const GitTool& git, std::string_view commit, std::string_view branch,
                      const LauncherPaths& paths);

// Asks the anti-rollback record (in the launcher root, with the install's
// namespace and pins()) about the release of `commit` on `branch`, and with
// `record` records a valid one and logs "release: <commit12> carries a valid
// post-quantum release signature (<kind>, key <key id>, generation <n>)".
// Throws LauncherError "The app release <commit12> is refused: <reason>".
void admit(const LauncherPaths& paths, const GitTool* git, std::string_view branch, const Verdict& verdict,
           bool record, std::string_view commit, std::string_view kind);

// The commit a source clone must contain: set by the bundle install when a
// verified manifest offers no bundle for this platform; never cleared.
std::optional<std::string> cloneRequires();
void setCloneRequires(std::string commit);

}  // namespace kestro::AppRelease
