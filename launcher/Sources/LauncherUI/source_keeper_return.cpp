/*
 * Takes a checkout whose version cannot start back to its last known-good version. After a failed
 * start, sk_recover_start_failure checks that going back makes sense, asks the host's go_back for
 * it with and, if that is declined, without this install's own commits, then records the failed
 * tree so it isn't gone back from twice. sk_return_to_known_good does the git work: it settles an
 * interrupted move, checks the target's signature, replays own commits, stashes uncommitted work
 * and moves HEAD. Its refusals come before the stash, so a declined return leaves uncommitted work
 * in place. The early-crash functions keep a separate count in a record their caller owns.
 */
#include "LauncherUI/source_keeper.h"

namespace {

// Ids read from one `git rev-list --parents` line.
constexpr size_t kIdsPerLine = 64;

// Whether a is b or an ancestor of b: 1 or 0, -1 when git can't tell.
int ancestry(SkHost* host, std::string_view a, std::string_view b) {
    SkRun run;
    if (sk_git_raw(host, {"merge-base", "--is-ancestor", std::string(a), std::string(b)}, {}, run) != 0) return -1;
    if (run.code == 0) return 1;
    // Exit code 1 is git's plain "no". Any other nonzero code is an error, reported and returned
    // as -1 so that callers don't take it for an answer.
    if (run.code == 1) return 0;
    sk_git_failed(host, "merge-base", run);
    return -1;
}

// This install's own commits since the known-good version K, replayed onto
// it: 1 and the replayed tip (K itself when there were none); 0 when they
// don't go again cleanly.
int replayOwnCommits(SkHost* host, const std::string& known, const std::string& head, std::string& tip) {
    // The published ref tells this install's own commits from published ones. Without it the two
    // can't be separated, so the replay is refused.
    const std::optional<std::string> published = sk_ref_commit(host, host->published_ref);
    if (!published) return 0;
    // Oldest first along first parents, so each commit is replayed after the ones it builds on. A
    // line reads "commit parent", or "commit parent second" for a merge; commits reachable from
    // the published ref are left out.
    const std::optional<std::string> listing =
        sk_git(host, {"rev-list", "--first-parent", "--reverse", "--parents", known + ".." + head, "^" + *published});
    if (!listing) return 0;
    SkList lines;
    sk_split_lines(*listing, lines);
    std::optional<std::string> current = known;
    int count = 0;
    for (const auto& line : lines) {
        const SkList ids = sk_line_ids(line);
        // A commit without parents has nothing to be compared against and is passed over.
        if (ids.size() < 2) continue;
        std::optional<std::string> tree;
        std::optional<std::string_view> second;
        if (ids.size() == 2) {
            // Works as a cherry-pick: the commit's parent is the merge base, the replayed tip one
            // side and the commit the other. With own commits A and B after K, A goes onto K as
            // A', then B onto A' as B'.
            tree = sk_clean_merge_tree(host, ids[1], *current, ids[0]);
        } else {
            second = ids[2];
            // A merge whose second parent is already published brought in an update, not own work.
            // Replaying it would carry back the versions being left.
            if (sk_is_ancestor(host, *second, *published)) continue;
            const std::optional<std::string> base = sk_git(host, {"merge-base", ids[2], *published});
            // The merged branch must have left published history at K or earlier. Had it forked
            // later, merging it would bring published commits newer than K along; an ancestry that
            // git can't tell refuses as well.
            if (!base || (*base != known && ancestry(host, *base, known) != 1)) return 0;
            tree = sk_clean_merge_tree(host, std::nullopt, *current, *second);
        }
        if (!tree) return 0;
        const std::optional<std::string> message = sk_git(host, {"log", "-1", "--format=%B", ids[0]});
        if (!message) return 0;
        // Moves current on to the new commit, which is the parent for the next round. For a merge,
        // second is recorded as the other parent again, so that branch stays part of the history.
        if (sk_replay_commit(host, current, *tree, second, *message) != 0) return 0;
        ++count;
        if (!current) return 0;
    }
    if (count > 0) sk_logf(host, "recovery: %d change(s) of this install's own go again onto %.12s", count, known.c_str());
    tip = *current;
    return 1;
}

void reportRestoring(SkHost* host) {
    if (host->restoring)
        host->restoring(host, "Restoring the last working version…", 0, 0.3);
    else
        host->progress(host, "Restoring the last working version…", 0, 0.3);
}

// Appends the line to the engine-fallback record: through append_file, or
// read, appended and written whole; a record that is there but can't be read
// is left as it is. 0 or -1.
int appendRecord(SkHost* host, const std::string& path, const std::string& line) {
    if (host->append_file) return host->append_file(host, path, line) == 0 ? 0 : -1;
    std::optional<std::string> text = host->read_file(host, path);
    if (!text) {
        // Kind 0 means nothing is there, and the record starts empty. For anything else a failed
        // read must stop here, since the whole-file write below would replace the earlier lines
        // with just the new one.
        if (host->item(host, path).kind != 0) {
            sk_failf(host, "%s can't be read", path.c_str());
            return -1;
        }
        text.emplace();
    }
    return host->write_file(host, path, *text + line) == 0 ? 0 : -1;
}

}  // namespace

SkList sk_line_ids(std::string_view line) noexcept {
    SkList ids;
    while (ids.size() < kIdsPerLine) {
        const std::optional<std::string_view> id = sk_token(line, ' ');
        if (!id) break;
        sl_add(ids, *id);
    }
    return ids;
}

// Puts one commit on top of current and makes it the new current. A missing tree or current ends
// the chain: current is emptied, yet the result is 0, so callers must check current as well. On -1
// current keeps its old value.
int sk_replay_commit(SkHost* host, std::optional<std::string>& current, std::optional<std::string_view> tree,
                     std::optional<std::string_view> secondParent, std::string_view message) noexcept {
    if (!tree || !current) {
        current.reset();
        return 0;
    }
    const std::optional<std::string> commit = sk_commit_tree(host, *tree, *current, secondParent, message);
    if (!commit) return -1;
    current = commit;
    return 0;
}

// Gives 0 when the checkout is back on the known-good version, 1 when going back is declined and
// -1 when a step failed. Nonzero automatic asks for own commits to be replayed; with 0 they are
// left off and stay reachable through the returned-from ref or HEAD's history.
int sk_return_to_known_good(SkHost* host, int automatic) noexcept {
    if (sk_host_check(host) != 0) return -1;
    // Comes first because a move cut short can leave HEAD and the files at different versions, and
    // everything below reads HEAD.
    sk_settle_interrupted_move(host);
    const std::optional<std::string> known = sk_git(host, SK_GIT_KNOWN_GOOD_COMMIT);
    if (!known) return -1;
    const char* k = known->c_str();
    const std::optional<std::string> knownTree = sk_git(host, SK_GIT_KNOWN_GOOD_TREE);
    if (!knownTree) return -1;
    const int isSigned = sk_commit_signed(host, *known, *knownTree);
    if (isSigned < 0) return -1;
    if (isSigned == 0) {
        sk_logf(host, "recovery: the last working version %.12s isn't signed here; not going back to it", k);
        return 1;
    }
    // The check is optional, but where the host has one, any answer other than 1 declines.
    if (host->known_good_allowed && host->known_good_allowed(host, *known) != 1) {
        sk_logf(host,
                "recovery: the last working version %.12s has no valid app release signature, which releases need here "
                "now; not going back to it",
                k);
        return 1;
    }
    std::optional<std::string> head = sk_git(host, SK_GIT_HEAD);
    if (!head) return -1;

    std::optional<std::string> tip;
    if (automatic && *head != *known) {
        const int along = ancestry(host, *known, *head);
        if (along < 0) return -1;
        // When HEAD doesn't descend from the known-good commit, tip stays empty and nothing is
        // replayed.
        if (along == 1) {
            std::string replayed;
            if (replayOwnCommits(host, *known, *head, replayed) != 1) {
                sk_logf(host, "recovery: this install's own changes since %.12s don't go again onto it; not going back "
                              "by itself",
                        k);
                return 1;
            }
            if (replayed != *known) {
                const std::optional<std::string> replayedTree = sk_git(host, {"rev-parse", replayed + "^{tree}"});
                if (!replayedTree) return -1;
                const std::optional<std::string> headTree = sk_git(host, SK_GIT_HEAD_TREE);
                if (!headTree) return -1;
                // If HEAD is just K plus own commit A, replaying A onto K gives HEAD's tree again,
                // and the same failing version would be started. Declining with 1 lets
                // sk_recover_next ask for a second try without own changes.
                if (*replayedTree == *headTree) {
                    sk_logf(host, "recovery: this install's own changes since %.12s are the version that failed to "
                                  "start; not going back with them",
                            k);
                    return 1;
                }
            }
            tip = replayed;
        }
    }

    SkList changes;
    const long changed = sk_changed_files(host, changes);
    if (changed < 0) return -1;
    if (changed > 0) {
        const std::string when = host->iso_now(host);
        if (!sk_git(host, {"stash", "push", "--include-untracked", "-m", "Kestro recovery " + when}, SK_IDENTITY_ENV))
            return -1;
        sk_logf(host, "recovery: stashed uncommitted changes");
    }
    // HEAD and both trees are read afresh, and the choices below rest on these values, not on
    // those from before the stash.
    head = sk_git(host, SK_GIT_HEAD);
    if (!head) return -1;
    const char* h = head->c_str();
    const std::optional<std::string> keptTree = sk_git(host, SK_GIT_KNOWN_GOOD_TREE);
    if (!keptTree) return -1;
    const std::optional<std::string> headTree = sk_git(host, SK_GIT_HEAD_TREE);
    if (!headTree) return -1;
    host->forget_deps(host);
    // Nothing needs to move when the trees already match, for instance when the stashed edits were
    // the sole difference; HEAD just has to be signed.
    if (*headTree == *keptTree) return sk_sign_head(host) ? 0 : -1;

    const std::optional<std::string> again = sk_git(host, SK_GIT_KNOWN_GOOD_COMMIT);
    if (!again) return -1;
    k = again->c_str();
    const int along = ancestry(host, *again, *head);
    if (along < 0) return -1;
    // The known-good commit is a true ancestor here, as equal commits would have had equal trees
    // and returned above. HEAD can therefore move straight back to it.
    if (along == 1) {
        // The version gone back from stays reachable: an earlier one that
        // isn't part of it is kept under its own name first.
        const std::optional<std::string> earlier = sk_ref_commit(host, SK_RETURNED_FROM_REF);
        if (earlier && *earlier != *head && !sk_is_ancestor(host, *earlier, *head)) {
            const std::string name = sk_fmt("%s-%s", std::string(SK_RETURNED_FROM_REF).c_str(), earlier->c_str());
            if (sk_git(host, {"update-ref", name, *earlier}))
                sk_logf(host, "recovery: kept %.12s under %s", earlier->c_str(), name.c_str());
        }
        // Must succeed before HEAD moves back, because afterwards the branch no longer leads to
        // the version being left. A failure stops the return.
        if (!sk_git(host, {"update-ref", std::string(SK_RETURNED_FROM_REF), *head})) return -1;
        host->note_returned_from(host, *head);
        // A tip equal to the known-good commit means there were no own commits to replay. If
        // moving to the replayed tip fails, the plain known-good commit is still tried below.
        if (tip && *tip != *again) {
            if (sk_move_head(host, *tip, 0, 1) == 0) {
                sk_logf(host, "recovery: went back from %.12s to the last working version %.12s", h, k);
                sk_logf(host, "recovery: this install's own changes are back on top: %.12s", tip->c_str());
                return 0;
            }
            const std::string why = host->error(host);
            sk_logf(host, "recovery: putting this install's own changes back failed: %s", why.c_str());
        }
        if (sk_move_head(host, *again, 0, 1) != 0) return -1;
        sk_logf(host, "recovery: went back from %.12s to the last working version %.12s", h, k);
        return 0;
    }
    // The known-good commit isn't in HEAD's history, so its tree is committed on top of HEAD
    // instead. The version left behind stays reachable as that commit's parent, without a separate
    // ref.
    const std::optional<std::string> back = sk_commit_tree(host, *keptTree, *head, std::nullopt, SK_RETURN_MESSAGE);
    if (!back) return -1;
    if (sk_move_head(host, *back, 1, 1) != 0) return -1;
    sk_logf(host, "recovery: returned to known-good tree %.12s as %.12s", keptTree->c_str(), back->c_str());
    return 0;
}

int sk_recover_first(int hasKnownGood, std::string_view failedTree, std::string_view knownGoodTree,
                     std::optional<std::string_view> fallbackText) noexcept {
    // Equal trees would make going back change nothing, and an empty id means one of the trees
    // couldn't be read.
    if (!hasKnownGood || failedTree.empty() || knownGoodTree.empty() || failedTree == knownGoodTree) return 0;
    // A tree already in the record has been gone back from once; refusing it here keeps recovery
    // from looping.
    if (fallbackText && fallbackText->find(failedTree) != std::string_view::npos) return 0;
    return 1;
}

// Turns go_back's answer into the next step: 3 when it went back, 2 to try again without own
// changes, 0 to give up. Only a declined first try (answer 1) leads to 2; a failure (-1) doesn't.
int sk_recover_next(int firstTry, int answer) noexcept {
    if (answer == 0) return 3;
    if (answer == 1 && firstTry) return 2;
    return 0;
}

std::string sk_fallback_line(std::string_view tree, std::string_view engine) noexcept {
    // One line of two fields, whatever the engine text holds.
    std::string named = engine.empty() ? std::string("electron") : std::string(engine);
    // An engine text "a b" becomes "a_b". The unsigned cast matters where char is signed: bytes
    // above 0x7f would otherwise compare as negative and be replaced too.
    for (char& c : named)
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') c = '_';
    return sk_fmt("%s %s\n", std::string(tree).c_str(), named.c_str());
}

// Gives 1 only when the checkout went back, and 0 in every other case, errors included.
int sk_recover_start_failure(SkHost* host, std::string_view engine) noexcept {
    if (sk_host_check(host) != 0) return 0;
    // Read before going back, since HEAD names another tree afterwards and the record needs the
    // one that failed.
    const std::optional<std::string> tree = sk_git(host, SK_GIT_HEAD_TREE);
    if (!tree) return 0;
    const std::optional<std::string> record =
        host->root ? std::optional<std::string>(sk_joined(host, *host->root, SK_ENGINE_FALLBACK_FILE)) : std::nullopt;
    const std::optional<std::string> recorded = record ? host->read_file(host, *record) : std::nullopt;
    const int hasKnownGood = host->has_known_good(host) == 1 ? 1 : 0;
    std::optional<std::string> knownTree;
    if (hasKnownGood) knownTree = sk_git(host, SK_GIT_KNOWN_GOOD_TREE);
    // An unreadable known-good tree is passed as empty text, which sk_recover_first refuses. Past
    // this point knownTree therefore holds a value and can be dereferenced.
    if (!sk_recover_first(hasKnownGood, *tree, knownTree.value_or(""),
                          recorded ? std::optional<std::string_view>(*recorded) : std::nullopt))
        return 0;

    const std::optional<std::string> knownEngine = sk_pinned_engine(host, SK_KNOWN_GOOD_REF);
    const std::string ran(engine);
    sk_logf(host,
            "recovery: this version (tree %.12s, %s %s) could not start; going back to the last working version (tree "
            "%.12s, engine %s)",
            tree->c_str(), engine.empty() ? "on" : "kestro-engine", engine.empty() ? "Electron" : ran.c_str(),
            knownTree->c_str(), knownEngine ? knownEngine->c_str() : "Electron");

    reportRestoring(host);
    int answer = host->go_back(host, 1);
    int next = sk_recover_next(1, answer);
    if (next == 2) {
        sk_logf(host, "recovery: going back to the last working version without this install's own changes since it; "
                      "they stay under %s",
                std::string(SK_RETURNED_FROM_REF).c_str());
        reportRestoring(host);
        answer = host->go_back(host, 0);
        next = sk_recover_next(0, answer);
    }
    if (answer < 0) {
        const std::string why = host->error(host);
        sk_logf(host, "recovery: going back failed: %s", why.c_str());
    }
    if (next != 3) return 0;
    // Without the record this tree could be gone back from again; the return itself stands.
    if (!record || appendRecord(host, *record, sk_fallback_line(*tree, engine)) != 0) {
        const std::string why = record ? host->error(host) : std::string("no launcher root");
        sk_logf(host, "recovery: could not record tree %.12s in %s: %s", tree->c_str(),
                std::string(SK_ENGINE_FALLBACK_FILE).c_str(), why.c_str());
    }
    return 1;
}

int sk_early_crash(SkEarlyCrashes& record, std::string_view version, std::string_view engine, double seconds,
                   double stableSeconds) noexcept {
    // A run that lasted exactly stableSeconds already counts as stable. The key is kept, so the
    // next early crash of the same pair counts as 1.
    if (seconds >= stableSeconds) {
        record.count = 0;
        return 0;
    }
    const std::string key = sk_fmt("%s|%s%s", std::string(version).c_str(), engine.empty() ? "electron" : "vark:",
                                   std::string(engine).c_str());
    // Counts crashes in a row of one version and engine pair. Two early crashes of "v1|electron"
    // give 2; one of "v1|vark:x" after them starts again at 1.
    if (record.key == key) {
        ++record.count;
    } else {
        record.key = key;
        record.count = 1;
    }
    return record.count;
}

void sk_early_crashes_reset(SkEarlyCrashes& record) noexcept {
    record.key.reset();
    record.count = 0;
}
