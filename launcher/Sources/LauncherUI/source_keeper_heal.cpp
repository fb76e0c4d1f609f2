/*
 * Brings back work that a return to an older version took out, and joins it with the newest
 * published version. It finds the return commit in git's log, replays the later commits onto the
 * version before the return, merges the published commit, and commits the resulting tree on top of
 * HEAD for sk_move_head to fast-forward to. A ref records the last return tried, so the checks
 * whose answer may change later run before that ref is written.
 */
#include "LauncherUI/source_keeper.h"

#include <algorithm>

namespace {

// Merges theirs onto the current commit and commits it as a replay, with
// theirs as second parent when it is a merge (no base given).
int replayOnto(SkHost* host, std::optional<std::string>& current, std::optional<std::string_view> base,
               std::string_view theirs) {
    // Once a step has left no commit, the later ones do nothing and still count as success; the
    // caller recognises this by the empty current.
    if (!current) return 0;
    const std::optional<std::string> tree = sk_clean_merge_tree(host, base, *current, theirs);
    return sk_replay_commit(host, current, tree ? std::optional<std::string_view>(*tree) : std::nullopt,
                            base ? std::nullopt : std::optional<std::string_view>(theirs), "replay");
}

}  // namespace

// Takes the first fitting line, laid out as "<commit> <parent>", tab, e-mail, tab, subject.
// Returns 1 with both ids set, or 0 with both empty.
int sk_find_return(std::string_view log, std::string& commit, std::string& parent) noexcept {
    commit.clear();
    parent.clear();
    while (!log.empty()) {
        const size_t end = log.find('\n');
        const std::string_view line = log.substr(0, end);
        log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
        const size_t first = line.find('\t');
        if (first == std::string_view::npos) continue;
        const size_t second = line.find('\t', first + 1);
        if (second == std::string_view::npos) continue;
        if (line.substr(first + 1, second - first - 1) != SK_IDENTITY_EMAIL) continue;
        std::string_view subject = line.substr(second + 1);
        // For a subject of nothing but spaces the search gives npos; min cuts that to the length,
        // as remove_prefix must not go past the end.
        subject.remove_prefix(std::min(subject.find_first_not_of(' '), subject.size()));
        const size_t last = subject.find_last_not_of(" \t\r\n\v\f");
        subject = last == std::string_view::npos ? std::string_view() : subject.substr(0, last + 1);
        if (subject != SK_RETURN_MESSAGE) continue;
        const std::string_view ids = line.substr(0, first);
        const size_t blank = ids.find(' ');
        // Accepts exactly one parent: in "A B C" the part after the first blank is "B C", which is
        // no object name, so merges are passed over.
        if (blank == std::string_view::npos || !sk_object_name(ids.substr(0, blank)) ||
            !sk_object_name(ids.substr(blank + 1)))
            continue;
        commit = ids.substr(0, blank);
        parent = ids.substr(blank + 1);
        return 1;
    }
    return 0;
}

// Applies to goneBackFrom, oldest first, what HEAD's first-parent line gained after returnCommit.
// A result of 0 with an empty out means the pieces didn't fit together; -1 means a step failed.
int sk_replay_after_return(SkHost* host, std::string_view returnCommit, std::string_view goneBackFrom,
                           std::string_view published, std::optional<std::string>& out) noexcept {
    out.reset();
    const std::optional<std::string> listing =
        sk_git(host, {"rev-list", "--first-parent", "--reverse", "--parents", std::string(returnCommit) + "..HEAD"});
    if (!listing) return -1;
    SkList lines;
    sk_split_lines(*listing, lines);
    std::optional<std::string> current = std::string(goneBackFrom);
    for (const auto& line : lines) {
        const SkList ids = sk_line_ids(line);
        // Two ids are a commit and its parent: with the parent as merge base, just that commit's
        // own change is carried over. For a merge, the parents from index 2 on are merged again,
        // since the first parent's line is what this loop is already replaying.
        if (ids.size() == 2) {
            if (replayOnto(host, current, ids[1], ids[0]) != 0) return -1;
        } else {
            for (size_t i = 2; i < ids.size(); ++i)
                if (replayOnto(host, current, std::nullopt, ids[i]) != 0) return -1;
        }
        if (!current) return 0;
    }
    if (!sk_is_ancestor(host, published, *current) && replayOnto(host, current, std::nullopt, published) != 0)
        return -1;
    out = current;
    return 0;
}

// Returns 1 when the log shows no return or this one was already tried, -1 on failure, and 0
// otherwise, whether it healed or left things alone.
int sk_heal_returned_version(SkHost* host) noexcept {
    if (sk_host_check(host) != 0) return -1;
    const std::optional<std::string> log = sk_git(host, SK_GIT_RETURN_LOG);
    if (!log) return -1;
    std::string back, from;
    if (!sk_find_return(*log, back, from)) return 1;
    const char* r = back.c_str();
    const char* f = from.c_str();
    if (sk_ref_commit(host, SK_HEALED_RETURN_REF) == back) return 1;
    SkList changes;
    const long changed = sk_changed_files(host, changes);
    if (changed < 0) return -1;
    // Leaves the return unmarked, as does the ancestor test below, so a later call can still heal
    // it.
    if (changed > 0) return 0;
    const std::optional<std::string> head = sk_git(host, SK_GIT_HEAD);
    if (!head) return -1;
    const std::optional<std::string> published = host->fetch_published(host);
    if (!published) return -1;
    if (!sk_object_name(*published)) {
        sk_failf(host, "The published version %.12s isn't a commit id.", published->c_str());
        return -1;
    }
    const char* s = published->c_str();
    if (sk_is_ancestor(host, *published, from)) {
        sk_logf(host, "heal: %.12s went back from %.12s; nothing newer is published yet", r, f);
        return 0;
    }
    // Marked before trying: whatever happens next, this return is healed once.
    if (!sk_git(host, {"update-ref", std::string(SK_HEALED_RETURN_REF), back})) return -1;
    std::optional<std::string> healed;
    if (sk_replay_after_return(host, back, from, *published, healed) != 0) return -1;
    if (!healed) {
        sk_logf(host, "heal: what came after %.12s doesn't apply cleanly onto %.12s and the published %.12s; leaving it",
                r, f, s);
        return 0;
    }
    // Just the tree of the replay is used: committed with HEAD as first parent, it can be reached
    // by the fast-forward below, which the replayed commits themselves need not allow.
    const std::optional<std::string> tree = sk_git(host, {"rev-parse", *healed + "^{tree}"});
    if (!tree) return -1;
    const bool contained = sk_is_ancestor(host, *published, *head);
    const std::optional<std::string> heal = sk_commit_tree(
        host, *tree, *head, contained ? std::nullopt : std::optional<std::string_view>(*published), SK_HEAL_MESSAGE);
    if (!heal) return -1;
    if (host->take_published && host->take_published(host, *published) != 0) {
        const std::string why = host->error(host);
        sk_logf(host, "heal: not taking the published %.12s: %s", s, why.c_str());
        return 0;
    }
    host->progress(host, "Updating Kestro…", 0.3, 0.4);
    if (sk_move_head(host, *heal, 1, 0) != 0) return -1;
    sk_logf(host, "heal: brought back what %.12s took out and took the published %.12s: %.12s -> %.12s", r, s,
            head->c_str(), heal->c_str());
    return 0;
}
