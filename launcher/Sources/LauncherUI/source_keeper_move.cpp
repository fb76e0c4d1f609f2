/*
 * Moves HEAD under a journal and builds the commits it can move to, merging with merge-tree and
 * commit-tree, which leave checkout and branches alone. sk_move_to_published takes the published
 * commit through sk_onto_published to sk_move_head. There the order matters: the target is signed,
 * the journal written, the files moved by git, the new HEAD signed, and the journal removed last,
 * so that a stop in between leaves a record to settle from. sk_end_passed_journal removes a
 * journal that can no longer be settled.
 */
#include "LauncherUI/mini_json.h"
#include "LauncherUI/source_keeper.h"

namespace {

// The two published moves, by mode.
constexpr const char* kModeNames[] = {"start-failure", "engine-version"};

// Merges every file as text, whatever the user's attribute file says.
const SkArgs kMergeTree{"-c", "core.attributesFile=/dev/null", "-c", "merge.default=text", "merge-tree", "--write-tree"};

// git's merged tree of a merge-tree run: its first line when it exited 0
// (conflicts make it exit 1).
std::optional<std::string> mergedTree(const SkRun& run) {
    if (run.code != 0) return std::nullopt;
    const std::string_view out = run.out;
    std::string tree = sk_trimmed(out.substr(0, out.find('\n')));
    if (tree.empty()) return std::nullopt;
    return tree;
}

// A commit of the revision's tree on top of the base, so that two of them
// have exactly that base to merge from.
std::optional<std::string> standIn(SkHost* host, std::string_view base, std::string_view revision) {
    // Parent and tree are all that counts here; no ref is made to point at the commit.
    return sk_commit_tree(host, std::string(revision) + "^{tree}", base, std::nullopt, "merge base");
}

}  // namespace

// Creates the commit object and returns its id without moving HEAD or a branch. The parent order
// matters: parent continues the first-parent line, and secondParent is what was merged in.
std::optional<std::string> sk_commit_tree(SkHost* host, std::string_view tree, std::string_view parent,
                                          std::optional<std::string_view> secondParent,
                                          std::string_view message) noexcept {
    SkArgs argv{"commit-tree", std::string(tree), "-p", std::string(parent)};
    if (secondParent) {
        argv.emplace_back("-p");
        argv.emplace_back(*secondParent);
    }
    argv.emplace_back("-m");
    argv.emplace_back(message);
    return sk_git(host, argv, SK_IDENTITY_ENV);
}

// A missing ref and a failing git both give nullopt, so the caller can't tell them apart.
std::optional<std::string> sk_ref_commit(SkHost* host, std::string_view ref) noexcept {
    if (host->ref_fast) {
        std::optional<std::string> told;
        // A result other than 0 is final, even with told left empty; 0 falls through to asking
        // git.
        if (host->ref_fast(host, ref, told) != 0) return told;
    }
    SkRun run;
    if (sk_git_raw(host, {"rev-parse", "--verify", "--quiet", std::string(ref) + "^{commit}"}, {}, run) != 0 ||
        run.code != 0)
        return std::nullopt;
    std::string commit = sk_trimmed(run.out);
    if (commit.empty()) return std::nullopt;
    return commit;
}

// A commit counts as its own ancestor, so equal ids give 1. A git that fails also gives 0, the
// same as a plain no.
int sk_is_ancestor(SkHost* host, std::string_view a, std::string_view b) noexcept {
    SkRun run;
    if (sk_git_raw(host, {"merge-base", "--is-ancestor", std::string(a), std::string(b)}, {}, run) != 0) return 0;
    return run.code == 0 ? 1 : 0;
}

// Returns the id of the merged tree, or nullopt for conflicts as well as for a failed run. Without
// a base, git finds the merge base itself from the history of both sides.
std::optional<std::string> sk_clean_merge_tree(SkHost* host, std::optional<std::string_view> base,
                                               std::string_view ours, std::string_view theirs) noexcept {
    SkArgs argv = kMergeTree;
    if (base) {
        argv.emplace_back("--merge-base");
        argv.emplace_back(*base);
    }
    argv.emplace_back(ours);
    argv.emplace_back(theirs);
    SkRun run;
    if (sk_git_raw(host, argv, {}, run) != 0) return std::nullopt;
    // A git older than 2.40 has no --merge-base and stops at the usage text.
    if (base && run.code == 129 && run.err.find("merge-base") != std::string::npos) {
        const std::optional<std::string> oursOnBase = standIn(host, *base, ours);
        if (!oursOnBase) return std::nullopt;
        const std::optional<std::string> theirsOnBase = standIn(host, *base, theirs);
        if (!theirsOnBase) return std::nullopt;
        argv = kMergeTree;
        argv.push_back(*oursOnBase);
        argv.push_back(*theirsOnBase);
        if (sk_git_raw(host, argv, {}, run) != 0) return std::nullopt;
    }
    return mergedTree(run);
}

std::optional<std::string> sk_pinned_engine(SkHost* host, std::string_view revision) noexcept {
    if (revision.empty() || revision.front() == '-') return std::nullopt;
    const std::optional<std::string> text =
        sk_git(host, {"show", std::string(revision) + ":" + std::string(SK_PIN_FILE)});
    if (!text) return std::nullopt;
    const std::unique_ptr<MjValue> pins = mj_parse(*text);
    if (!pins) return std::nullopt;
    const MjValue* engine = mj_get(pins.get(), "kestroEngine");
    if (engine == nullptr || engine->kind != MJ_OBJECT) return std::nullopt;
    const MjValue* version = mj_get(engine, "version");
    if (version == nullptr || version->kind != MJ_STRING) return std::nullopt;
    return version->string;
}

// Returns 0 once HEAD is moved and signed. With fastForward any change in the checkout refuses the
// move; without it, tracked changes are thrown away by the reset and just untracked files refuse
// it. force lets the move replace an unfinished journal.
int sk_move_head(SkHost* host, std::string_view target, int fastForward, int force) noexcept {
    if (sk_host_check(host) != 0) return -1;
    SkJournal journal;
    const int read = sk_read_journal(host, journal);
    if (read < 0) return -1;
    if (read == 1) {
        if (!force) {
            sk_failf(host, "An earlier move of Kestro's files is still being finished.");
            return -1;
        }
        sk_logf(host, "recovery: the move %.12s -> %.12s (%s) Kestro left unfinished gives way to this one",
                journal.from.c_str(), journal.to.c_str(), journal.phase.c_str());
    }
    // The moved checkout is signed only when it is clean: changes that the move
    // keeps refuse it before it starts. A fast-forward keeps every change, a
    // reset the untracked files.
    SkList changes;
    if (sk_changed_files(host, changes) < 0) return -1;
    if (!fastForward) std::erase_if(changes, [](const std::string& line) { return !line.starts_with("??"); });
    if (!changes.empty()) {
        sk_fail_uncommitted(host, changes);
        return -1;
    }
    const std::optional<std::string> head = sk_git(host, SK_GIT_HEAD);
    if (!head) return -1;
    // Both ends are signed before the journal names them, as settling needs.
    const std::optional<std::string> commit = sk_sign_commit(host, target);
    if (!commit) return -1;
    // git takes a fast-forward onto what HEAD already holds for done, without
    // moving HEAD, which signing it as the target then refuses.
    if (fastForward && *commit != *head && sk_is_ancestor(host, *commit, *head)) {
        sk_failf(host, "HEAD %.12s already holds %.12s; a fast-forward can't go back to it.", head->c_str(),
                 commit->c_str());
        return -1;
    }
    // Must come before git touches the files, or an interruption would leave a half-moved checkout
    // with no record of its two ends.
    if (sk_write_journal(host, *head, *commit) != 0) return -1;

    const SkArgs argv = fastForward ? SkArgs{"merge", "--ff-only", "--quiet", *commit}
                                    : SkArgs{"reset", "--hard", "--quiet", *commit};
    SkRun run;
    if (sk_git_raw(host, argv, {}, run) != 0) return -1;  // the journal stays for the next start
    if (run.code != 0) {
        const std::string output = sk_trimmed(run.err);
        // Settles what git may have left half done before reporting; git's own message is reported
        // afterwards, so that it comes after anything settling reports.
        sk_settle_interrupted_move(host);
        sk_failf(host, "git %s failed: %s", fastForward ? "merge" : "reset", output.c_str());
        return -1;
    }
    // A failure here returns with the journal still in place, so the move counts as unfinished
    // until its HEAD is signed.
    if (!sk_sign_head(host, *commit)) return -1;
    sk_remove_journal(host);
    return 0;
}

int sk_advance_head(SkHost* host, std::string_view target) noexcept { return sk_move_head(host, target, 1, 0); }

// Finds the commit that holds both head and published: published itself when it already contains
// head, otherwise a merge on top of head. Either way head is an ancestor of out, as a fast-forward
// needs. 0 with an empty out means they don't merge cleanly, and -1 that the merge couldn't be
// committed.
int sk_onto_published(SkHost* host, std::string_view head, std::string_view published,
                      std::optional<std::string>& out) noexcept {
    out.reset();
    if (sk_is_ancestor(host, head, published)) {
        out = std::string(published);
        return 0;
    }
    const std::optional<std::string> tree = sk_clean_merge_tree(host, std::nullopt, head, published);
    if (!tree) return 0;
    const std::string tip(published);
    const std::optional<std::string> merge =
        sk_commit_tree(host, *tree, head, tip, sk_fmt("Merge the published Kestro update %.12s", tip.c_str()));
    if (!merge) return -1;
    out = merge;
    return 0;
}

// Returns 1 when HEAD was moved, and 0 for everything else: failures are logged through couldNot,
// not passed on, so the caller carries on with the version it has.
int sk_move_to_published(SkHost* host, int mode) noexcept {
    // Any other number becomes 0, which keeps the index into kModeNames in range.
    mode = mode == 1 ? 1 : 0;
    const char* name = kModeNames[mode];
    const auto couldNot = [&] {
        const std::string why = host->error(host);
        if (mode == 0)
            sk_logf(host, "start-failure: couldn't move to a newer version: %s", why.c_str());
        else
            sk_logf(host, "engine-version: couldn't move to the published version: %s", why.c_str());
        return 0;
    };
    if (sk_host_check(host) != 0) return couldNot();
    // The engine mode is for a version that pins none, so a pin at HEAD ends it before git status
    // or a fetch is needed.
    if (mode == 1 && sk_pinned_engine(host, "HEAD")) return 0;

    SkList changes;
    const long changed = sk_changed_files(host, changes);
    if (changed < 0) return couldNot();
    if (changed > 0) {
        if (mode == 0)
            sk_logf(host, "start-failure: the checkout has uncommitted changes; not moving it");
        else
            sk_logf(host, "engine-version: this version pins no engine, but the checkout has uncommitted changes; not "
                          "moving it");
        return 0;
    }
    const std::optional<std::string> head = sk_git(host, SK_GIT_HEAD);
    if (!head) return couldNot();
    const std::optional<std::string> published = host->fetch_published(host);
    if (!published) return couldNot();
    if (!sk_object_name(*published)) {
        sk_failf(host, "The published version %.12s isn't a commit id.", published->c_str());
        return couldNot();
    }
    const char* tip = published->c_str();

    // Also true when both are the same commit, so being up to date ends here.
    if (sk_is_ancestor(host, *published, *head)) {
        if (mode == 0)
            sk_logf(host, "start-failure: nothing newer is published (published %.12s, here %.12s)", tip, head->c_str());
        return 0;
    }
    std::optional<std::string> engine;
    if (mode == 1) {
        engine = sk_pinned_engine(host, *published);
        // Moving to a published version that pins no engine either wouldn't help this mode.
        if (!engine) return 0;
    }
    const std::optional<std::string> returnedFrom = sk_ref_commit(host, SK_RETURNED_FROM_REF);
    // Prevents a loop of going back and updating again. If Kestro went back from C, a published B
    // or C inside C's history is refused, while a later D built on C is not an ancestor of C and
    // passes.
    if (returnedFrom && sk_is_ancestor(host, *published, *returnedFrom)) {
        sk_logf(host, "%s: the published %.12s is the version Kestro went back from; not taking it again", name, tip);
        return 0;
    }
    std::optional<std::string> onto;
    if (sk_onto_published(host, *head, *published, onto) != 0) return couldNot();
    if (!onto) {
        sk_logf(host, "%s: %.12s and the published %.12s don't merge cleanly; leaving it", name, head->c_str(), tip);
        return 0;
    }
    // The hook is optional, and without one the version is taken. It is asked last, when a commit
    // to move to already exists, and a refusal leaves HEAD where it was.
    if (host->take_published && host->take_published(host, *published) != 0) {
        const std::string why = host->error(host);
        sk_logf(host, "%s: not taking the published %.12s: %s", name, tip, why.c_str());
        return 0;
    }
    host->progress(host, "Updating Kestro…", 0.3, 0.4);
    // No force, so a journal left by an earlier move stops this one instead of being overwritten.
    if (sk_move_head(host, *onto, 1, 0) != 0) return couldNot();
    if (mode == 0)
        sk_logf(host, "start-failure: moved %.12s to %.12s (published %.12s); starting that", head->c_str(),
                onto->c_str(), tip);
    else
        sk_logf(host, "engine-version: this version pins no engine and the published %.12s pins %s; moved %.12s to %.12s",
                tip, engine->c_str(), head->c_str(), onto->c_str());
    return 1;
}

int sk_pull_forward_after_failure(SkHost* host) noexcept { return sk_move_to_published(host, 0); }

int sk_take_published_engine_version(SkHost* host) noexcept { return sk_move_to_published(host, 1); }

// Returns 1 when it removed a journal, 0 when there was none or it is left for others, and -1 on
// failure.
int sk_end_passed_journal(SkHost* host) noexcept {
    if (sk_host_check(host) != 0) return -1;
    SkJournal journal;
    const int read = sk_read_journal(host, journal);
    if (read <= 0) return read;
    const std::optional<std::string> head = sk_git(host, SK_GIT_HEAD);
    if (!head) return -1;
    // Asked first with unknown signatures, so the two checks below run just when phase and HEAD
    // don't settle the answer. A HEAD at neither end, for example, gives 2 right away.
    int step = sk_settle_step(journal, *head, -1, -1);
    if (step == 0) {
        const int fromSigned = sk_commit_is_signed(host, journal.from);
        const int toSigned = sk_commit_is_signed(host, journal.to);
        // An unknown signature must not pass for a missing one: that would give step 3 and remove
        // a journal that can still be settled.
        if (fromSigned < 0 || toSigned < 0) return -1;
        step = sk_settle_step(journal, *head, fromSigned, toSigned);
    }
    // 2 and 3 would stay for good, blocking every later move; the others are
    // for settling or the journal's writer.
    if (step != 2 && step != 3) return 0;
    sk_logf(host, "outside: the move %.12s -> %.12s (%s) can't be settled on the accepted %.12s; its journal ends here",
            journal.from.c_str(), journal.to.c_str(), journal.phase.c_str(), head->c_str());
    sk_remove_journal(host);
    return 1;
}
