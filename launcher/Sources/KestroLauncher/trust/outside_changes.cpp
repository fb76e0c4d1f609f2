/*
 * Finds what a git checkout holds beyond a signed version and, once the caller hands those changes
 * back as accepted, turns them into a signed commit. outsideChanges reads HEAD, its tree and the
 * file status, picks a signed commit to compare with and lists the files that differ.
 * acceptOutsideChanges repeats that search and goes on only while head and tree still match what
 * was shown; then it commits the tree, moves index and HEAD, signs, and ends the journal, in that
 * order. Signature questions go through a SharedHost built for the call, which gives the sk_
 * functions their git and their key.
 */
#include "trust/outside_changes.h"

#include "base/errors.h"
#include "base/logger.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// The non-empty pieces of the text between delimiters.
std::vector<std::string> pieces(std::string_view text, char delimiter) {
    std::vector<std::string> found;
    std::string_view cursor = text;
    while (const auto piece = sk_token(cursor, delimiter)) found.emplace_back(*piece);
    return found;
}

}  // namespace

// Each entry is a whole porcelain line, status letters included, not a bare path; the uses below
// only ask whether there are any. An empty list means that files, index and HEAD agree, ignored
// files aside.
std::vector<std::string> TreeSigner::changedFiles(const GitTool& git, const fs::path& app) {
    return pieces(git.run({"status", "--porcelain=v1", "--untracked-files=all"}, app), '\n');
}

// Writes the files on disk as a tree object without touching the checkout's own index: add and
// write-tree work on a private copy named by GIT_INDEX_FILE. Ignored untracked files stay out, as
// add leaves them.
std::string TreeSigner::workingTree(const GitTool& git, const fs::path& app) {
    fs::path index = git.run({"rev-parse", "--git-path", "index"}, app);
    // git may answer relative to the folder it ran in, which is the checkout and not this
    // process's working directory.
    if (index.is_relative()) index = app / index;
    index = index.lexically_normal();
    const fs::path snapshot = index.parent_path() / ("kestro-outside-" + std::to_string(::getpid()) + ".index");
    std::error_code ignored;
    // A leftover with the same process id would make the copy below fail, since copy_options::none
    // refuses an existing target.
    fs::remove(snapshot, ignored);
    // Removes the snapshot on every way out, a throwing git command included. It refers to the
    // path declared before it, which therefore outlives it.
    struct Removed {
        const fs::path& path;
        ~Removed() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } removed{snapshot};
    // Starting from a copy keeps git's cached file facts, so add need not hash unchanged files
    // again. Without an index, git starts from an empty one.
    if (fs::exists(index)) {
        std::error_code failure;
        fs::copy_file(index, snapshot, fs::copy_options::none, failure);
        if (failure)
            throw PlatformError("posix", failure.value(),
                                "Could not copy " + index.string() + " to " + snapshot.string() + ": " +
                                    failure.message());
    }
    const EnvMap env{{"GIT_INDEX_FILE", snapshot.string()}};
    git.run({"add", "-A"}, app, env);
    return git.run({"write-tree"}, app, env);
}

bool TreeSigner::commitSigned(const GitTool& git, const fs::path& app, const std::string& commit,
                              const std::string& tree) const {
    SharedHost host(git, *this, app);
    return sk_commit_signed(host.raw(), commit, tree) == 1;
}

std::optional<std::string> TreeSigner::newestSignedAncestor(const GitTool& git, const fs::path& app,
                                                            const std::string& head) const {
    SharedHost host(git, *this, app);
    return sk_newest_signed(host.raw(), head, 500);
}

// Answers none only when the files are HEAD's and HEAD is signed. A clean checkout whose HEAD is
// unsigned still counts as changed, with HEAD's own tree as the tree to accept.
std::optional<OutsideChanges> TreeSigner::outsideChanges(const GitTool& git, const fs::path& app) const {
    OutsideChanges changes;
    changes.head = git.run({"rev-parse", "HEAD"}, app);
    const std::string headTree = git.run({"rev-parse", "HEAD^{tree}"}, app);
    const bool dirty = !changedFiles(git, app).empty();
    const bool headSigned = commitSigned(git, app, changes.head, headTree);
    std::optional<std::string> base;
    if (dirty) {
        changes.tree = workingTree(git, app);
        // An unsigned HEAD can't be the base: the comparison goes back to a signed ancestor, so
        // the list also covers commits made since then.
        base = headSigned ? std::optional<std::string>(changes.head) : newestSignedAncestor(git, app, changes.head);
    } else {
        if (headSigned) return std::nullopt;
        changes.tree = headTree;
        base = newestSignedAncestor(git, app, changes.head);
    }
    // Head and tree are set even without a base, so the changes can still be accepted though no
    // files can be listed.
    if (!base) return changes;

    // With -z, status and path come as separate NUL-ended fields, and --no-renames keeps it to one
    // path per status, which the pairwise loop relies on. "M", "a.txt", "A", "b.txt" are four
    // pieces and give two files.
    const ShellResult diff = git.raw({"diff-tree", "-r", "--no-renames", "--name-status", "-z", *base, changes.tree}, app);
    if (diff.code != 0) throw LauncherError("git diff-tree failed: " + diff.stderr);
    const auto named = pieces(diff.stdoutBytes, '\0');
    for (size_t i = 0; i + 1 < named.size(); i += 2) changes.files.push_back({named[i], named[i + 1]});
    return changes;
}

bool TreeSigner::acceptOutsideChanges(const OutsideChanges& shown, const GitTool& git, const fs::path& app) const {
    const std::optional<OutsideChanges> now = outsideChanges(git, app);
    if (!now) {
        // A journal no settling can finish would block every later move.
        SharedHost host(git, *this, app);
        sk_end_passed_journal(host.raw());
        return true;
    }
    if (now->head != shown.head || now->tree != shown.tree) {
        log("outside: the checkout changed while the notice was up; asking again");
        return false;
    }
    const std::string headTree = git.run({"rev-parse", "HEAD^{tree}"}, app);
    // When HEAD already has the shown tree, HEAD itself gets signed and no commit is made.
    std::string version = shown.head;
    if (headTree != shown.tree) {
        version = git.run({"commit-tree", shown.tree, "-p", shown.head, "-m", "Changes made outside Kestro"}, app,
                          GitTool::identityEnv());
        // The index first, HEAD last: cut short before the move, HEAD stays on
        // the shown version with the same changes to accept; after it, only the
        // signing is left.
        git.run({"reset", "-q", version, "--", ":/"}, app);
        // The last argument is the value HEAD must still have: git refuses the move if another
        // commit landed in the meantime.
        git.run({"update-ref", "-m", "kestro: accept changes made outside Kestro", "HEAD", version, shown.head}, app);
    } else if (!changedFiles(git, app).empty()) {
        // The files are HEAD's and only the index differs, as an accept cut
        // short after moving HEAD leaves it: the index is put back alone.
        git.run({"reset", "-q"}, app);
    }
    SharedHost host(git, *this, app);
    // A failure here leaves the commit in place as an unsigned HEAD, which the next outsideChanges
    // finds and offers again. The journal is ended only after the signing has worked.
    if (!sk_sign_head(host.raw(), version)) throw LauncherError(host.error());
    log("outside: accepted " + std::to_string(shown.files.size()) + " file(s) as " + version.substr(0, 12));
    sk_end_passed_journal(host.raw());
    return true;
}

}  // namespace kestro
