/*
 * Judges whether an app release, given as a manifest or as a commit with a git note, is validly
 * signed under the pinned keys, and refuses releases that may not be used. Each check combines the
 * pins, the namespace of the install's remote and the branch into a Verdict, which admit then puts
 * to kar_admit together with the launcher's root. The namespace comes from the checkout's remote
 * if it can, otherwise from the last URL given to noteRemote, so that call must come before checks
 * made without a checkout. That namespace and the commit a clone requires are shared by the whole
 * process, each behind its own lock.
 */
#include "trust/app_release.h"

#include "base/errors.h"
#include "base/logger.h"
#include "base/text.h"
#include "foundation/deployment.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace kestro::AppRelease {

namespace fs = std::filesystem;

namespace {

// Never destroyed, like the other statics here, so a thread still running while the process exits
// can go on using it.
std::mutex& namespaceLock() {
    static std::mutex& lock = *new std::mutex;
    return lock;
}
// Touch it only with namespaceLock held. It is empty until noteRemote accepts a URL.
std::optional<std::string>& handedNamespace() {
    static std::optional<std::string>& handed = *new std::optional<std::string>;
    return handed;
}

std::mutex& cloneLock() {
    static std::mutex& lock = *new std::mutex;
    return lock;
}
// Touch it only with cloneLock held; empty means that no commit was set.
std::optional<std::string>& cloneCommit() {
    static std::optional<std::string>& commit = *new std::optional<std::string>;
    return commit;
}

// 1 is valid and 0 is absent; every other result, such as -1, counts as invalid. The statement is
// used only for the first, the reason only for the last.
Verdict verdictOf(int result, const KarStatement& statement, const std::string& why) {
    if (result == 1) return Verdict::valid(statement);
    if (result == 0) return Verdict::absent();
    return Verdict::invalid(why);
}

// Note blobs by the commit they annotate, from `git notes list` ("<blob> <commit>" lines); the first line wins.
std::map<std::string, std::string, std::less<>> notesByCommit(const GitTool& git, const fs::path& gitDir,
                                                              const fs::path& cwd) {
    const std::string listed =
        git.run({"--git-dir", gitDir.string(), "notes", "--ref=" + std::string(notesRef), "list"}, cwd);
    // The transparent std::less<> lets a string_view be looked up without building a string.
    std::map<std::string, std::string, std::less<>> notes;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> parts;
        for (std::string word; words >> word;) parts.push_back(word);
        // The line "b1 c1" is stored as c1 to b1, the reverse of git's order. A line without
        // exactly two words is skipped.
        if (parts.size() == 2) notes.emplace(parts[1], parts[0]);
    }
    return notes;
}

// checkCommit once the notes and the namespace are known.
Verdict checkWith(const GitTool& git, const fs::path& gitDir, std::string_view commit, std::string_view branch,
                  const fs::path& cwd, const std::map<std::string, std::string, std::less<>>& notes,
                  const std::optional<std::string>& ns, const std::string& tree) {
    // Stays empty for a commit without a note, and the check is then made with no note at all. A
    // note that is listed but can't be read throws instead, so it isn't mistaken for a missing
    // one.
    std::optional<std::string> note;
    if (const auto found = notes.find(commit); found != notes.end()) {
        note = git.run({"--git-dir", gitDir.string(), "cat-file", "blob", found->second}, cwd);
    }
    KarStatement statement;
    std::string why;
    const int result = kar_check_note(note ? KarText(*note) : std::nullopt, pins(),
                                      ns ? KarText(*ns) : std::nullopt, commit, tree, branch, statement, why);
    return verdictOf(result, statement, why);
}

std::string treeOf(const GitTool& git, const fs::path& gitDir, std::string_view commit, const fs::path& cwd) {
    return git.run({"--git-dir", gitDir.string(), "rev-parse", "--verify", std::string(commit) + "^{tree}"}, cwd);
}

}  // namespace

Statement::Statement(const KarStatement& statement)
    : raw(statement),
      keyId(statement.key_id),
      branch(statement.branch),
      commit(statement.commit),
      tree(statement.tree),
      generation(statement.generation),
      archiveSha256(statement.archive_sha256),
      historySha256(statement.history_sha256) {
    // Without this mark engine keeps its default. An empty member name becomes nullopt, so readers
    // need not test for both.
    if (statement.engine == 1) {
        engine = Engine{statement.engine_version, statement.engine_sha256,
                        statement.engine_member.empty() ? std::nullopt
                                                        : std::optional<std::string>(statement.engine_member)};
    }
}

// A published build ignores the variable, so its environment can't add a key. Otherwise the
// trimmed value is appended after a space: "K1" with " K2 " gives "K1 K2", and a blank value adds
// nothing.
std::string pinsFrom(std::string_view appReleasePublicKey, bool published, const std::optional<std::string>& variable) {
    std::string text(appReleasePublicKey);
    if (!published && variable) {
        const std::string_view extra = trimWhitespace(*variable);
        if (!extra.empty()) text.append(" ").append(extra);
    }
    // Malformed pins are still returned; this only logs them, and the refusing is left to the
    // checks that use the text.
    if (!kar_pins_valid(text)) log("release: the pinned app release key is malformed; every signed app release is refused");
    return text;
}

// Built at the first call and kept, so a later change of the variable has no effect and malformed
// pins are logged once.
const std::string& pins() {
    static const std::string& text = *new std::string([] {
        const char* variable = std::getenv("KESTRO_APP_RELEASE_PUBLIC_KEY");
        return pinsFrom(Deployment::appReleasePublicKey(), Deployment::published(),
                        variable ? std::optional<std::string>(variable) : std::nullopt);
    }());
    return text;
}

// A URL without a namespace leaves the earlier one in place; otherwise the latest URL wins.
void noteRemote(std::string_view remoteURL) {
    std::string ns;
    if (!kar_namespace_from_url(remoteURL, ns)) return;
    std::lock_guard guard(namespaceLock());
    handedNamespace() = std::move(ns);
}

// Works with a null git too, which goes straight to the handed namespace. The same happens when
// the remote's URL holds no namespace.
std::optional<std::string> installNamespace(const GitTool* git, const LauncherPaths& paths) {
    std::error_code error;
    if (git != nullptr && fs::exists(paths.app() / ".git", error)) {
        try {
            const std::string url = git->run({"config", "--get", "remote.kestro-upstream.url"}, paths.app());
            std::string ns;
            if (kar_namespace_from_url(url, ns)) return ns;
        } catch (const Error&) {
            // no such remote, or git failed: fall back to the handed namespace
        }
    }
    // Locked only after git has run, so a slow git never blocks noteRemote.
    std::lock_guard guard(namespaceLock());
    return handedNamespace();
}

// Needs no git, since the caller supplies the manifest and the namespace.
Verdict checkManifest(std::string_view manifest, std::string_view platform, const std::optional<std::string>& ns,
                      std::string_view branch) {
    KarStatement statement;
    std::string why;
    const int result = kar_check_manifest(manifest, pins(), platform, ns ? KarText(*ns) : std::nullopt, branch,
                                          statement, why);
    return verdictOf(result, statement, why);
}

// The objects and notes come from gitDir but the namespace from the checkout in paths, and the two
// may be different repositories. A git error while reading the tree or the notes reaches the
// caller as an exception, not as a Verdict.
Verdict checkCommit(const GitTool& git, const fs::path& gitDir, std::string_view commit, std::string_view branch,
                    const LauncherPaths& paths, const fs::path& cwd) {
    // Without pins the answer is absent before any git process is started.
    if (!kar_pins_present(pins())) return Verdict::absent();
    const std::string tree = treeOf(git, gitDir, commit, cwd);
    const auto notes = notesByCommit(git, gitDir, cwd);
    return checkWith(git, gitDir, commit, branch, cwd, notes, installNamespace(&git, paths), tree);
}

// True if the commit itself or a near first-parent ancestor has a valid note for this branch, so
// an unsigned commit can pass on a signed one beneath it.
bool knownGoodAllowed(const GitTool& git, std::string_view commit, std::string_view branch,
                      const LauncherPaths& paths) {
    // Only 0 lifts the demand for a signature; any other result, an error code included, requires
    // one.
    if (kar_engaged(paths.root.string()) == 0) return true;
    if (!kar_pins_present(pins())) return false;
    const fs::path app = paths.app();
    const fs::path gitDir = app / ".git";
    try {
        // The 300 include the commit itself, so at most 299 ancestors are looked at, nearest
        // first, and the search ends at the first valid one.
        const std::string listed =
            git.run({"--git-dir", gitDir.string(), "rev-list", "--first-parent", "-n", "300", std::string(commit)}, app);
        // Notes and namespace are the same for every commit; a commit without a note is never valid.
        const auto notes = notesByCommit(git, gitDir, app);
        const auto ns = installNamespace(&git, paths);
        std::istringstream lines(listed);
        for (std::string candidate; std::getline(lines, candidate);) {
            if (!notes.contains(candidate)) continue;
            try {
                const std::string tree = treeOf(git, gitDir, candidate, app);
                if (checkWith(git, gitDir, candidate, branch, app, notes, ns, tree).kind == Verdict::Kind::valid)
                    return true;
            } catch (const Error&) {
                // counts as not valid; the next commit is tried
            }
        }
    } catch (const Error&) {
    }
    // Reached when no candidate was valid and also when git couldn't list the commits or notes:
    // failure means no.
    return false;
}

// Returning means admitted; a refusal throws with the reason from kar_admit.
void admit(const LauncherPaths& paths, const GitTool* git, std::string_view branch, const Verdict& verdict,
           bool record, std::string_view commit, std::string_view kind) {
    const std::optional<std::string> ns = installNamespace(git, paths);
    // Passed in place of a statement when the verdict carries none, so kar_admit gets a pointer to
    // a real object either way.
    const KarStatement none;
    std::string why;
    const std::string commit12 = shortCommit(commit);
    if (kar_admit(paths.root.string(), pins(), ns ? KarText(*ns) : std::nullopt, branch, verdict.karVerdict(),
                  verdict.raw() ? verdict.raw() : &none, record ? 1 : 0, why) != 0)
        throw LauncherError("The app release " + commit12 + " is refused: " + why);
    // Logged only after admission. A release admitted without a statement leaves no line, and kind
    // serves only this text.
    if (record && verdict.statement)
        log("release: " + commit12 + " carries a valid post-quantum release signature (" + std::string(kind) +
            ", key " + verdict.statement->keyId + ", generation " + std::to_string(verdict.statement->generation) +
            ")");
}

// Returns a copy made under the lock, so a later setCloneRequires can't change it in the caller's
// hands.
std::optional<std::string> cloneRequires() {
    std::lock_guard guard(cloneLock());
    return cloneCommit();
}

// Replaces whatever commit was set before.
void setCloneRequires(std::string commit) {
    std::lock_guard guard(cloneLock());
    cloneCommit() = std::move(commit);
}

}  // namespace kestro::AppRelease
