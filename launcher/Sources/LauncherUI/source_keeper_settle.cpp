#include "LauncherUI/source_keeper.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace {

// A git lock file is stale once it is this old: no launcher holds one across
// starts, and the application isn't running yet when settling runs.
constexpr double kStaleLockMs = 60 * 1000;

SkList sortedCopy(SkList list) {
    std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) { return sk_str_cmp(a, b) < 0; });
    return list;
}

bool isFileOrLink(int kind) { return kind == 1 || kind == 3 || kind == 4; }

// The git common folder: the host's when it tells one, else git's answer.
std::optional<std::string> commonDir(SkHost* host) {
    if (host->common_dir) {
        std::optional<std::string> told = host->common_dir(host);
        if (told && !told->empty()) return told;
    }
    const std::optional<std::string> answer = sk_git(host, SK_GIT_COMMON_DIR);
    if (!answer || answer->empty()) return std::nullopt;
    return sk_here(host, *answer);
}

// Removes a lock file older than the stale age; 1 when one went.
bool removeIfStale(SkHost* host, const std::string& path) {
    const SkItem item = host->item(host, path);
    if (item.kind != 1 || host->now_ms(host) - item.modified_ms <= kStaleLockMs) return false;
    return host->unlink_file(host, path) == 0;
}

// The checkout's own git folder: ".git" when it is one, else git's answer.
std::optional<std::string> gitFolder(SkHost* host) {
    const std::string dotGit = sk_joined(host, host->app, ".git");
    if (host->item(host, dotGit).kind == 2) return dotGit;
    const std::optional<std::string> answer = sk_git(host, SK_GIT_ABSOLUTE_GIT_DIR);
    if (!answer || answer->empty()) return std::nullopt;
    return answer;
}

// A git killed midway leaves its lock: `git notes add` the lock of its notes
// ref; a reset, read-tree, checkout or stash the index's; an update-ref that
// of HEAD or its branch. Every later git that writes there fails until it
// goes, and no launcher or application git holds one for a minute.
void removeStaleLocks(SkHost* host) {
    const std::optional<std::string> common = commonDir(host);
    if (!common) return;
    for (const std::string_view ref : {SK_NOTES_SIGNED, SK_NOTES_HYBRID}) {
        const std::string path = sk_joined(host, sk_joined(host, sk_joined(host, *common, "refs"), "notes"), std::string(ref) + ".lock");
        if (removeIfStale(host, path)) sk_logf(host, "settle: removed %s left by an interrupted signing", path.c_str());
    }
    const std::optional<std::string> gitDir = gitFolder(host);
    if (!gitDir) return;
    SkList locks{sk_joined(host, *gitDir, "index.lock"), sk_joined(host, *gitDir, "HEAD.lock")};
    if (const std::optional<std::string> head = host->read_file(host, sk_joined(host, *gitDir, "HEAD"))) {
        const std::string named = sk_trimmed(*head);
        if (named.starts_with("ref: refs/") && sk_tree_path_ok(named.substr(5))) {
            std::string relative = named.substr(5) + ".lock";
            std::replace(relative.begin(), relative.end(), '/', host->sep);
            sl_add(locks, sk_joined(host, *common, relative));
        }
    }
    for (const auto& path : locks)
        if (removeIfStale(host, path)) sk_logf(host, "settle: removed %s left by an interrupted git", path.c_str());
}

// The temporary index of a settle, beside the index: "<index>.kestro-settle-<pid>".
std::string settleIndexPrefix(const std::string& index) { return index + ".kestro-settle-"; }

// A settle killed midway leaves its temporary index and git's lock of it,
// beside the index in the git folder. Those of processes that no longer run
// go; this process's own is replaced when it is next made.
void removeSettleLeftovers(SkHost* host) {
    if (!host->list_dir || !host->process_running) return;
    const std::optional<std::string> folder = gitFolder(host);
    if (!folder) return;
    const std::string prefix = settleIndexPrefix("index");
    const std::optional<SkList> names = host->list_dir(host, *folder);
    if (!names) return;
    for (const auto& name : sortedCopy(*names)) {
        if (!name.starts_with(prefix)) continue;
        std::string_view digits = std::string_view(name).substr(prefix.size());
        if (digits.ends_with(".lock")) digits.remove_suffix(5);
        long pid = 0;
        if (digits.empty() || digits.size() > 9 || digits.front() < '1' || digits.front() > '9' ||
            std::from_chars(digits.data(), digits.data() + digits.size(), pid).ptr != digits.data() + digits.size())
            continue;
        if (pid == host->pid || host->process_running(host, pid) != 0) continue;
        const std::string path = sk_joined(host, *folder, name);
        if (host->item(host, path).kind == 1 && host->unlink_file(host, path) == 0)
            sk_logf(host, "settle: removed %s left by an interrupted settle", path.c_str());
    }
}

// The lock files a git killed during a move leaves in the git folder.
void removeStaleMoveLocks(SkHost* host, const std::string& gitDir) {
    SkList names{"index.lock", "HEAD.lock"};
    SkRun run;
    if (sk_git_raw(host, SK_GIT_HEAD_REF, {}, run) == 0) {
        const std::string ref = sk_trimmed(run.out);
        if (run.code != 0)
            sk_git_failed(host, "symbolic-ref", run);
        else if (ref.starts_with("refs/") && sk_tree_path_ok(ref))
            sl_add(names, ref + ".lock");
    }
    for (const auto& name : names) {
        std::string relative = name;
        std::replace(relative.begin(), relative.end(), '/', host->sep);
        const std::string path = sk_joined(host, gitDir, relative);
        if (host->item(host, path).kind != 0 && host->unlink_file(host, path) == 0)
            sk_logf(host, "settle: removed %s left by the interrupted move", path.c_str());
    }
}

// Whether the folder at a path holds anything (tracked or not) besides the
// move's own paths: putting a file back there would take it away.
int folderHoldsOthers(SkHost* host, const std::string& path, const SkList& movedSorted) {
    SkList inside;
    if (sk_git_nul_list(host, {"ls-files", "-z", "-c", "-o", "--", path + "/"}, SK_ENV_LITERAL_PATHSPECS, inside) != 0)
        return -1;
    for (const auto& item : inside)
        if (!item.empty() && !sl_sorted_has(movedSorted, item)) return 1;
    return 0;
}

// Removes the empty folders a removed path leaves, from the deepest, never
// the checkout itself.
void removeEmptyParents(SkHost* host, std::string_view path) {
    size_t cut = path.rfind('/');
    while (cut != std::string_view::npos && cut > 0) {
        const std::string_view parent = path.substr(0, cut);
        if (sk_worktree_kind(host, parent) != 2 || host->remove_dir(host, sk_here(host, parent)) != 0) return;
        cut = parent.rfind('/');
    }
}

}  // namespace

std::optional<std::string> sk_journal_path(SkHost* host) noexcept {
    const std::optional<std::string> common = commonDir(host);
    if (!common) return std::nullopt;
    return sk_joined(host, *common, SK_JOURNAL_FILE);
}

int sk_read_journal(SkHost* host, SkJournal& out) noexcept {
    out = SkJournal{};
    const std::optional<std::string> path = sk_journal_path(host);
    if (!path) return -1;
    const std::optional<std::string> text = host->read_file(host, *path);
    if (!text) return 0;
    if (sk_journal_parse(*text, out) != 1) {
        sk_logf(host, "settle: the apply journal can't be read; leaving it to Kestro");
        return 0;
    }
    return 1;
}

void sk_remove_journal(SkHost* host) noexcept {
    const std::optional<std::string> path = sk_journal_path(host);
    if (!path) return;
    if (host->remove_file(host, *path) < 0) {
        const std::string why = host->error(host);
        sk_logf(host, "settle: could not remove %s: %s", path->c_str(), why.c_str());
    }
}

int sk_write_journal(SkHost* host, std::string_view from, std::string_view to) noexcept {
    const std::optional<std::string> path = sk_journal_path(host);
    if (!path) return -1;
    return host->write_file(host, *path, sk_journal_text(from, to, host->now_ms(host))) == 0 ? 0 : -1;
}

int sk_worktree_kind(SkHost* host, std::string_view path) noexcept {
    if (!sk_tree_path_ok(path)) return 0;
    std::string at = host->app;
    size_t start = 0;
    while (true) {
        const size_t end = path.find('/', start);
        at += host->sep;
        at += path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const int kind = host->item(host, at).kind;
        if (end == std::string_view::npos) return kind;
        if (kind != 2) return 0;
        start = end + 1;
    }
}

int sk_index_read(SkHost* host, const SkArgs& env, SkIndex& out) noexcept {
    out.clear();
    SkList entries;
    if (sk_git_nul_list(host, SK_GIT_LS_FILES_STAGE, env, entries) != 0) return -1;
    for (const auto& entry : entries) {
        SkIndexEntry read;
        if (sk_index_entry(entry, read.blob, read.path)) out.push_back(std::move(read));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const SkIndexEntry& a, const SkIndexEntry& b) { return sk_str_cmp(a.path, b.path) < 0; });
    return 0;
}

const SkBlob* sk_index_blob(const SkIndex& index, std::string_view path) noexcept {
    const auto found = std::lower_bound(index.begin(), index.end(), path, [](const SkIndexEntry& entry, std::string_view key) {
        return sk_str_cmp(entry.path, key) < 0;
    });
    return found != index.end() && found->path == path ? &found->blob : nullptr;
}

int sk_working_blobs(SkHost* host, const SkList& paths, std::vector<SkBlob>& out) noexcept {
    out.assign(paths.size(), SkBlob{});
    const std::optional<std::string> indexPath = sk_git(host, SK_GIT_INDEX_PATH);
    if (!indexPath) return -1;
    const std::string index = sk_here(host, *indexPath);
    const std::string temporary = settleIndexPrefix(index) + std::to_string(host->pid);
    // An earlier process of this id may have left both.
    host->unlink_file(host, temporary);
    host->unlink_file(host, temporary + ".lock");
    // An empty index, so that every file is hashed from what it holds: an
    // entry of the real one whose stat data matches would be trusted, and a
    // file rewritten in the same second at the same size would pass for it.
    // Files and links are hashed; what is no file to git (a folder, or a path
    // below something that is not a real folder) stays missing.
    SkList hashed, dropped;
    for (const auto& path : paths) sl_add(isFileOrLink(sk_worktree_kind(host, path)) ? hashed : dropped, path);
    const SkArgs env{"GIT_INDEX_FILE=" + temporary};
    SkIndex listing;
    int result = 0;
    if (sk_git_paths(host, SK_GIT_UPDATE_INDEX, hashed, env) != 0 ||
        sk_git_paths(host, {"update-index", "--force-remove"}, dropped, env) != 0 || sk_index_read(host, env, listing) != 0)
        result = -1;
    host->unlink_file(host, temporary);
    if (result != 0) return -1;
    for (size_t i = 0; i < paths.size(); ++i)
        if (const SkBlob* blob = sk_index_blob(listing, paths[i])) out[i] = *blob;
    return 0;
}

int sk_partial_write_of(SkHost* host, std::string_view path, std::string_view object) noexcept {
    if (object.empty() || sk_worktree_kind(host, path) != 1) return 0;
    const std::optional<std::string> file = host->read_file(host, sk_here(host, path));
    if (!file) return 0;
    // Without git's answer a half-written file would pass for someone's edit.
    const std::optional<std::string> content =
        [&]() -> std::optional<std::string> {
        SkRun run;
        if (sk_git_raw(host, {"cat-file", "--filters", "--path=" + std::string(path), std::string(object)}, {}, run) != 0)
            return std::nullopt;
        if (run.code != 0) {
            sk_git_failed(host, "cat-file", run);
            return std::nullopt;
        }
        return std::move(run.out);
    }();
    if (!content) return -1;
    return file->size() < content->size() && content->compare(0, file->size(), *file) == 0 ? 1 : 0;
}

void sk_settle_interrupted_move(SkHost* host) noexcept {
    SkJournal journal;
    const auto failed = [&] {
        const std::string why = host->error(host);
        if (journal.from.empty())
            sk_logf(host, "settle: could not settle the move : %s", why.c_str());
        else
            sk_logf(host, "settle: could not settle the move %.12s -> %.12s: %s", journal.from.c_str(),
                    journal.to.c_str(), why.c_str());
    };
    if (sk_host_check(host) != 0) return failed();
    removeStaleLocks(host);
    removeSettleLeftovers(host);
    const int read = sk_read_journal(host, journal);
    if (read == 0) return;
    if (read < 0) return failed();
    const char* from = journal.from.c_str();
    const char* to = journal.to.c_str();

    const std::optional<std::string> head = sk_git(host, SK_GIT_HEAD);
    if (!head) return failed();
    int step = sk_settle_step(journal, *head, -1, -1);
    if (step == 0) {
        const int fromSigned = sk_commit_is_signed(host, journal.from);
        if (fromSigned < 0) return failed();
        const int toSigned = sk_commit_is_signed(host, journal.to);
        if (toSigned < 0) return failed();
        step = sk_settle_step(journal, *head, fromSigned, toSigned);
    }
    switch (step) {
    case 1:
        return sk_logf(host, "settle: Kestro's move %.12s -> %.12s went in; Kestro finishes it", from, to);
    case 2:
        return sk_logf(host, "settle: HEAD %.12s is neither end of the move %.12s -> %.12s; nothing of it to settle",
                       head->c_str(), from, to);
    case 3:
        return sk_logf(host, "settle: the move %.12s -> %.12s isn't between two signed versions; leaving it to the check",
                       from, to);
    default:
        break;
    }
    const bool onFrom = step == 4;
    const std::string& target = onFrom ? journal.from : journal.to;

    const std::optional<std::string> gitDir = sk_git(host, SK_GIT_ABSOLUTE_GIT_DIR);
    if (!gitDir) return failed();
    removeStaleMoveLocks(host, *gitDir);

    // The paths the move changes, with both ends' objects, but the dirty ones.
    SkList listing;
    if (sk_git_nul_list(host, {"diff", "--raw", "-z", "--no-abbrev", "--no-renames", journal.from, journal.to}, {},
                        listing) != 0)
        return failed();
    SkList paths;
    std::vector<SkBlob> targets, others;
    for (size_t i = 0; i + 1 < listing.size(); i += 2) {
        SkBlob fromBlob, toBlob;
        if (!sk_raw_diff_blobs(listing[i], fromBlob, toBlob)) continue;
        const std::string& path = listing[i + 1];
        if (sk_journal_dirty(journal, path)) continue;
        if (!sk_tree_path_ok(path)) {
            sk_failf(host, "the move names %s, which is no path inside the checkout", path.c_str());
            return failed();
        }
        sl_add(paths, path);
        targets.push_back(onFrom ? fromBlob : toBlob);
        others.push_back(onFrom ? toBlob : fromBlob);
    }
    std::vector<SkBlob> working;
    if (!paths.empty() && sk_working_blobs(host, paths, working) != 0) return failed();
    SkIndex index;
    if (sk_index_read(host, {}, index) != 0) return failed();

    SkList settled, putBack, keptIndex, removal, kept;
    std::map<std::string, bool> targetPresent;
    for (size_t i = 0; i < paths.size(); ++i) {
        targetPresent[paths[i]] = !targets[i].id.empty();
        const std::string workingKey = sk_blob_key(working[i]);
        const std::string targetKey = sk_blob_key(targets[i]);
        const std::string otherKey = sk_blob_key(others[i]);
        const SkBlob* entry = sk_index_blob(index, paths[i]);
        const std::optional<std::string> indexKey =
            entry ? std::optional<std::string>(sk_blob_key(*entry)) : std::nullopt;
        int result = sk_settle_path(workingKey, targetKey, otherKey, indexKey, -1);
        if (result == 0) {
            int partial = sk_partial_write_of(host, paths[i], others[i].id);
            if (partial == 0) partial = sk_partial_write_of(host, paths[i], targets[i].id);
            if (partial < 0) return failed();
            result = sk_settle_path(workingKey, targetKey, otherKey, indexKey, partial);
        }
        if (result == 4 || result == 5) {
            sl_add(kept, paths[i]);
            if (result == 4) sl_add(keptIndex, paths[i]);
        } else {
            sl_add(settled, paths[i]);
            if (result == 2) sl_add(putBack, paths[i]);
            if (result == 3) sl_add(removal, paths[i]);
        }
    }

    // A file put back where the working tree has a folder replaces the folder
    // and all below it. While the folder holds edits kept here or anything
    // besides the move's own paths, the file is kept out instead, only its
    // index entry put back, as for other edits.
    const SkList movedSorted = sortedCopy(paths);
    SkList held;
    for (const auto& path : putBack) {
        if (!targetPresent[path] || sk_worktree_kind(host, path) != 2) continue;
        bool keep = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return k.starts_with(path + "/"); });
        if (!keep) {
            const int foreign = folderHoldsOthers(host, path, movedSorted);
            if (foreign < 0) return failed();
            keep = foreign == 1;
        }
        if (keep) sl_add(held, path);
    }
    for (const auto& path : held) {
        std::erase(putBack, path);
        std::erase(settled, path);
        sl_add(kept, path);
        sl_add(keptIndex, path);
    }
    // Restoring a path whose target is a file takes what is below it too; git
    // refuses to be named both.
    const auto replaced = [&](const SkList& list) {
        SkList left;
        for (const auto& path : list) {
            bool below = false;
            for (size_t cut = path.rfind('/'); cut != std::string::npos && cut > 0 && !below;
                 cut = path.rfind('/', cut - 1)) {
                const std::string parent = path.substr(0, cut);
                below = targetPresent[parent] && std::find(list.begin(), list.end(), parent) != list.end();
            }
            if (!below) sl_add(left, path);
        }
        return left;
    };

    if (*head != target && !sk_git(host, {"reset", "--quiet", "--soft", target})) return failed();
    // restore, too, skips a file whose stat data matches its index entry. What
    // is put back holds the move's other end or part of it, which git keeps,
    // so it goes first and restore writes the target's whole.
    for (const auto& path : replaced(putBack))
        if (targetPresent[path] && isFileOrLink(sk_worktree_kind(host, path)))
            host->unlink_file(host, sk_here(host, path));
    if (sk_git_paths(host, {"restore", "--source=" + target, "--staged", "--worktree"}, replaced(putBack),
                     SK_ENV_LITERAL_PATHSPECS) != 0 ||
        sk_git_paths(host, {"restore", "--source=" + target, "--staged"}, replaced(keptIndex),
                     SK_ENV_LITERAL_PATHSPECS) != 0)
        return failed();
    for (const auto& path : removal) {
        // A plain unlink of what git would see there; a failure is found by the check.
        if (isFileOrLink(sk_worktree_kind(host, path))) host->unlink_file(host, sk_here(host, path));
        removeEmptyParents(host, path);
    }

    const std::optional<std::string> after = sk_git(host, SK_GIT_HEAD);
    if (!after) return failed();
    std::string unsettled;
    if (*after == target && !paths.empty()) {
        SkList staged, unstaged;
        if (sk_git_nul_list(host, {"diff", "--cached", "--name-only", "-z", "--no-renames", target}, {}, staged) != 0 ||
            sk_git_nul_list(host, SK_GIT_DIFF_NAMES, {}, unstaged) != 0)
            return failed();
        const SkList settledSorted = sortedCopy(settled);
        for (const auto& path : staged)
            if (unsettled.empty() && sl_sorted_has(movedSorted, path)) unsettled = path;
        for (const auto& path : unstaged)
            if (unsettled.empty() && sl_sorted_has(settledSorted, path)) unsettled = path;
        for (const auto& path : removal)
            if (unsettled.empty() && isFileOrLink(sk_worktree_kind(host, path))) unsettled = path;
    }
    if (*after != target || !unsettled.empty()) {
        return sk_logf(host, "settle: the move %.12s -> %.12s is still not settled%s%s; leaving it to the check", from,
                       to, unsettled.empty() ? "" : ": ", unsettled.c_str());
    }

    const unsigned long changed = static_cast<unsigned long>(putBack.size() + removal.size());
    sk_logf(host,
            "settle: Kestro's move %.12s -> %.12s (%s) was cut short; settled on %s %.12s: %lu file(s) put back, %lu "
            "already there, %lu with other edits kept",
            from, to, journal.phase.c_str(), onFrom ? "from" : "to", target.c_str(), changed,
            static_cast<unsigned long>(settled.size()) - changed, static_cast<unsigned long>(kept.size()));
    if (!kept.empty())
        sk_logf(host, "settle: kept edits in %s%s", kept.front().c_str(), kept.size() > 1 ? " and more" : "");
    if (sk_settle_drops_journal(step, journal.receipt)) sk_remove_journal(host);
}
