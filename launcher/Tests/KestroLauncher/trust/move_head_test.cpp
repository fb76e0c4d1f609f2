// The journalled move of HEAD, the published moves and the small git
// questions under them, on real checkouts with a bare "published" repository.

#include "LauncherUI/source_keeper.h"
#include "keeper_fixture.h"
#include "trust/outside_changes.h"

#include <algorithm>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestro;
using namespace kestro::test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// engineMember is raw JSON that is spliced in without quoting, so a caller can pass an object, a
// bare string or text that closes the object and repeats the key. pins("{\"version\":5}") gives
// {"bun":"1.4.5","kestroEngine":{"version":5}}, and an empty argument leaves the key out
// altogether.
std::string pins(const std::string& engineMember) {
    return "{\"bun\":\"1.4.5\"" + (engineMember.empty() ? "" : ",\"kestroEngine\":" + engineMember) + "}\n";
}

// Starts every test on A, clean and signed, with its child B made but not yet signed. The moves
// run against a real checkout through fresh hosts, and expectClean() states what must hold after a
// move that went through.
class MoveTest : public KeeperTest {
protected:
    std::string A, B;

    void SetUp() override {
        KeeperTest::SetUp();
        // The .gitignore entry keeps node_modules out of git status, so the file written there at
        // the end of the set-up doesn't count as an uncommitted change that would stop a move.
        A = commit({{"kept.txt", "kept\n"}, {"s1", "1a\n"}, {"gone", "gone\n"}, {".gitignore", "node_modules/\n"}}, "A");
        // B differs from A in exactly three paths, one edited, one deleted and one added in a new
        // directory. The count of 3 in the settling log below comes from here, so another changed
        // path changes that message too.
        B = commit({{"s1", "1b\n"}, {"gone", std::nullopt}, {"add/inner.txt", "inner\n"}}, "B");
        // Making B left it as the newest commit; the tests need HEAD back on A, with B one
        // fast-forward ahead.
        at(A);
        sign(A);
        writeFile(checkout.app / "node_modules" / "user.txt", "the user's own\n");
    }

    // A fast-forward goes through git merge and anything else through git reset --hard, which is
    // what the tests that replace git rely on. The error text is copied out because the host lives
    // no longer than this call.
    int move(const std::string& target, int fastForward, int force = 0) {
        const auto shared = host();
        const int result = sk_move_head(shared->raw(), target, fastForward, force);
        error = shared->error();
        return result;
    }
    // Mode 0 is the move after a failed start and mode 1 the one for a missing engine pin. The
    // result is 1 when HEAD moved and 0 when the checkout was left as it was, failures included.
    int published(int mode) {
        const auto shared = host();
        return sk_move_to_published(shared->raw(), mode);
    }
    // What holds after a finished move: HEAD on the wanted commit, no difference in index or
    // files, no journal left, the new HEAD signed, and the ignored user file untouched.
    void expectClean(const std::string& at) {
        EXPECT_EQ(head(), at);
        EXPECT_EQ(status(), "");
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_TRUE(isSigned("HEAD"));
        EXPECT_EQ(file("node_modules/user.txt"), "the user's own\n");
    }

    // Holds the message of the last move() call. Tests that call the sk_ functions on their own
    // host read that host's error instead, since this one isn't updated there.
    std::string error;
};

}  // namespace

TEST_F(MoveTest, MovesBySigningAheadThenGitThenSigningHead) {
    // Without this check the signing messages below could be about a commit that was signed before
    // the move began.
    ASSERT_FALSE(isSigned(B));
    LogCapture log;
    EXPECT_EQ(move(B, 1), 0) << error;
    // ElementsAre fixes both the order and the number: one signature before git runs, one once
    // HEAD has arrived, and no third.
    EXPECT_THAT(log.messages("signing: "),
                ElementsAre("signing: signed " + s12(B) + " tree " + s12(tree(B)) + " ahead of the move onto it",
                            "signing: signed " + s12(B) + " tree " + s12(tree(B))));
    expectClean(B);
    // HEAD must still be attached to its branch; a move that detached it would pass the commit id
    // check in expectClean().
    EXPECT_EQ(run({"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(file("add/inner.txt"), "inner\n");
    EXPECT_FALSE(fs::exists(checkout.app / "gone"));

    // A is B's parent, so going back can't be a fast-forward and takes the reset path.
    EXPECT_EQ(move(A, 0), 0) << error;
    expectClean(A);
    // The directory itself has to go, not just the file B added in it.
    EXPECT_FALSE(fs::exists(checkout.app / "add"));
    const auto shared = host();
    EXPECT_EQ(sk_advance_head(shared->raw(), B), 0) << shared->error();
    expectClean(B);
}

TEST_F(MoveTest, AJournalLeftOverBlocksAMoveUnlessForced) {
    // A readable journal for the move from B to A, in the phase the log calls "moving". HEAD is
    // already on its target, yet the mere presence of the unfinished journal is enough to block.
    writeFile(journal, sk_journal_text(B, A, 1));
    EXPECT_EQ(move(B, 1), -1);
    EXPECT_EQ(error, "An earlier move of Kestro's files is still being finished.");
    EXPECT_EQ(head(), A);
    EXPECT_EQ(readFile(journal), sk_journal_text(B, A, 1));
    EXPECT_FALSE(isSigned(B));  // nothing was done

    LogCapture log;
    // With force the old journal is named in the log and then replaced by that of the new move,
    // which removes its own at the end; expectClean() checks that neither is left.
    EXPECT_EQ(move(B, 0, 1), 0) << error;
    EXPECT_THAT(log.messages("recovery: "), ElementsAre("recovery: the move " + s12(B) + " -> " + s12(A) +
                                                        " (moving) Kestro left unfinished gives way to this one"));
    expectClean(B);
}

// git takes a fast-forward onto a commit HEAD already holds for done without
// moving HEAD: refused before the journal, so later moves go on.
TEST_F(MoveTest, AFastForwardOntoWhatHeadHoldsIsRefusedBeforeTheJournal) {
    EXPECT_EQ(move(B, 1), 0) << error;
    // The refusal has to come from the launcher's own ancestry check, because git would report
    // success here while HEAD stayed on B.
    EXPECT_EQ(move(A, 1), -1);
    EXPECT_EQ(error, "HEAD " + s12(B) + " already holds " + s12(A) + "; a fast-forward can't go back to it.");
    expectClean(B);

    // Onto HEAD itself there is nothing to move; back by a reset and on again, it moves.
    EXPECT_EQ(move(B, 1), 0) << error;
    EXPECT_EQ(move(A, 0), 0) << error;
    expectClean(A);
    EXPECT_EQ(move(B, 1), 0) << error;
    expectClean(B);
}

// The application may write journals this launcher can't read; they don't block it.
TEST_F(MoveTest, AJournalThatCantBeReadDoesNotBlock) {
    // Both ids are real commits, so the ids are no reason to reject this journal. The move writes
    // its own over it, and nothing remains of either afterwards.
    writeFile(journal, "{\"from\":\"" + A + "\",\"to\":\"" + B + "\",\"phase\":\"done\"}");
    LogCapture log;
    EXPECT_EQ(move(B, 1), 0) << error;
    EXPECT_THAT(log.messages("settle: "), ElementsAre("settle: the apply journal can't be read; leaving it to Kestro"));
    expectClean(B);
}

TEST_F(MoveTest, AMergeGitRefusesIsSettledAtOnce) {
    const auto shared = host();
    SkHost* t = shared->raw();
    // The real function is copied before it is replaced, so the wrapper can pass on what it
    // doesn't intercept. The wrapper holds it by reference, which means the host may run git only
    // while this test's locals are alive.
    const auto real = t->git;
    t->git = [&](SkHost* h, const SkArgs& argv, const SkArgs& env, SkRun& r) {
        // Returning 0 says that git ran, and r.code carries its exit status. Only merge is
        // answered here; the settling that follows needs the real git to compare the files.
        if (argv[0] == "merge") {
            r.code = 128;
            r.err = "fatal: Unable to write new index file\n";
            return 0;
        }
        return real(h, argv, env, r);
    };
    LogCapture log;
    EXPECT_EQ(sk_move_head(t, B, 1, 0), -1);
    EXPECT_EQ(shared->error(), "git merge failed: fatal: Unable to write new index file");
    // Merge never ran, so the three paths in which A and B differ still have A's content: 3
    // already there and 0 put back. The message of the failed merge must survive this settling as
    // the host's error.
    EXPECT_THAT(log.messages("settle: "),
                ElementsAre("settle: Kestro's move " + s12(A) + " -> " + s12(B) + " (moving) was cut short; settled on from " +
                            s12(A) + ": 0 file(s) put back, 3 already there, 0 with other edits kept"));
    EXPECT_EQ(head(), A);
    EXPECT_FALSE(fs::exists(journal));
}

// A move that would keep changes could never sign what it moved to: it is
// refused before anything moves, and leaves no journal.
TEST_F(MoveTest, AMoveThatWouldKeepChangesIsRefusedBeforeItStarts) {
    // One way to make the checkout dirty, the kind of move to try on it, and the exact refusal
    // expected.
    struct Case {
        const char* what;
        std::function<void()> change;
        int fastForward;
        std::string refused;
    };
    const std::vector<Case> cases = {
        {"a tracked edit the fast-forward keeps", [&] { writeFile(checkout.app / "kept.txt", "edited\n"); }, 1,
         "The checkout has uncommitted changes: M kept.txt."},
        {"an untracked file where the move adds one", [&] { writeFile(checkout.app / "add" / "inner.txt", "mine\n"); },
         1, "The checkout has uncommitted changes: ?? add/inner.txt."},
        {"an untracked file the reset keeps", [&] { writeFile(checkout.app / "notes.txt", "mine\n"); }, 0,
         "The checkout has uncommitted changes: ?? notes.txt."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        // Taken after the change was made, so the later comparison shows that the refusal neither
        // removed nor staged the user's edit.
        const std::string before = status();
        EXPECT_EQ(move(B, c.fastForward), -1);
        EXPECT_EQ(error, c.refused);
        EXPECT_EQ(head(), A);
        EXPECT_EQ(status(), before);
        EXPECT_FALSE(fs::exists(journal));
        // Even the signature ahead of the move must not have been made.
        EXPECT_FALSE(isSigned(B));
        // The reset drops tracked edits and the clean drops untracked files. Clean runs without -x
        // on purpose: the ignored node_modules/user.txt must survive for the expectClean() at the
        // end.
        run({"reset", "-q", "--hard", A});
        run({"clean", "-q", "-f", "-d"});
    }
    // A reset takes tracked edits with it, as it always did.
    writeFile(checkout.app / "kept.txt", "edited\n");
    EXPECT_EQ(move(B, 0), 0) << error;
    expectClean(B);
}

TEST_F(MoveTest, AResetThatFailsIsSettledAtOnceAndOneThatCantStartLeavesTheJournal) {
    const auto shared = host();
    SkHost* t = shared->raw();
    const auto real = t->git;
    // Switches the replaced git between two failures: true means it runs and exits with 128, false
    // means the process never starts.
    bool started = true;
    t->git = [&](SkHost* h, const SkArgs& argv, const SkArgs& env, SkRun& r) {
        // Matching --hard as well lets any other form of git reset through to the real one.
        if (argv[0] == "reset" && argv[1] == "--hard") {
            if (!started) {
                // A git that can't start is reported by setting the host's error and returning -1,
                // unlike a git that ran and failed, which returns 0 with a nonzero code.
                h->fail(h, "git can't be started");
                return -1;
            }
            r.code = 128;
            r.err = "fatal: Could not reset index file to revision.\n";
            return 0;
        }
        return real(h, argv, env, r);
    };
    LogCapture log;
    EXPECT_EQ(sk_move_head(t, B, 0, 0), -1);
    EXPECT_EQ(shared->error(), "git reset failed: fatal: Could not reset index file to revision.");
    EXPECT_THAT(log.messages("settle: "), ElementsAre(HasSubstr("settled on from " + s12(A) + ": 0 file(s) put back")));
    EXPECT_FALSE(fs::exists(journal));

    // The first half removed its journal, so this move isn't blocked and gets as far as the reset.
    started = false;
    EXPECT_EQ(sk_move_head(t, B, 0, 0), -1);
    EXPECT_EQ(shared->error(), "git can't be started");
    SkJournal left;
    // The journal left behind must be readable and name both ends, because a later settling has
    // nothing else to tell it which move was cut short.
    ASSERT_EQ(sk_journal_parse(readFile(journal), left), 1);
    EXPECT_EQ(left.from, A);
    EXPECT_EQ(left.to, B);
    EXPECT_EQ(head(), A);
}

TEST_F(MoveTest, TargetsThatAreNoCommits) {
    // An argument that looks like an option must be refused as a target and not handed to git as a
    // flag.
    EXPECT_EQ(move("-h", 1), -1);
    EXPECT_EQ(error, "No commit to sign.");
    // A tree is a real object in this repository, so checking that the id exists isn't enough; its
    // type has to be checked too.
    EXPECT_EQ(move(tree(B), 1), -1);
    EXPECT_EQ(error, s12(tree(B)) + " is not a commit here.");
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(head(), A);
}

TEST_F(MoveTest, PinnedEngine) {
    // In file, nullopt means the commit has no pin file. In pinned, nullopt means no pin, which is
    // not the same as a pin with an empty version.
    struct Row {
        std::optional<std::string> file;
        std::optional<std::string> pinned;
    };
    // A version counts only when it is a string inside an object: a bare string, a number and a
    // missing member all give no pin. When the key appears twice the first one wins, so the third
    // row gives "1" and not "2".
    const Row rows[] = {
        {pins("{\"version\":\"0123456789ab\",\"sha256\":\"x\"}"), "0123456789ab"},
        {pins("{\"version\":\"\"}"), ""},  // an empty version is a pin
        {pins("{\"version\":\"1\"},\"kestroEngine\":{\"version\":\"2\"}"), "1"},
        {pins(""), std::nullopt},
        {pins("\"1.2.3\""), std::nullopt},
        {pins("{\"version\":5}"), std::nullopt},
        {pins("{}"), std::nullopt},
        {"not json", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    const auto shared = host();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file.value_or("(no file)"));
        // The rows build on one another's commits. The last row deletes the pin file that the "not
        // json" row wrote, so it really tests a version without one.
        const std::string version = commit({{std::string(SK_PIN_FILE), row.file}});
        EXPECT_EQ(sk_pinned_engine(shared->raw(), version), row.pinned);
        EXPECT_EQ(sk_pinned_engine(shared->raw(), "HEAD"), row.pinned);
    }
    EXPECT_EQ(sk_pinned_engine(shared->raw(), "--output=x"), std::nullopt);
}

// This git has no `merge-tree --merge-base`; the stand-in gives the same
// three-way merge from the base, and conflicts still count as unclean.
TEST_F(MoveTest, CleanMergeTrees) {
    const std::string base = commit({{"x", "x0\n"}, {"y", "y0\n"}, {"z", "1\n2\n3\n4\n5\n6\n7\n"}});
    const std::string ours = commitOn(base, {{"x", "x1\n"}, {"z", "one\n2\n3\n4\n5\n6\n7\n"}});
    const std::string theirs = commitOn(base, {{"y", "y1\n"}, {"z", "1\n2\n3\n4\n5\n6\nseven\n"}});
    // Sets x to x2 where ours sets it to x1, from the same x0: a conflict that no three-way merge
    // can resolve by itself.
    const std::string clash = commitOn(base, {{"x", "x2\n"}});
    const std::string later = commitOn(theirs, {{"w", "w\n"}});
    const auto shared = host();
    SkHost* t = shared->raw();
    // Reads the merged tree back as file contents. A path missing from the tree is left out of the
    // map, and no tree at all gives an empty map, which matches none of the expected ones.
    const auto merged = [&](const std::optional<std::string>& id) {
        std::map<std::string, std::string> files;
        if (!id) return files;
        for (const std::string path : {"w", "x", "y", "z"}) {
            const ShellResult shown = checkout.git.raw({"show", *id + ":" + path}, checkout.app);
            if (shown.code == 0) files[path] = shown.stdout;
        }
        return files;
    };
    const std::map<std::string, std::string> both{{"x", "x1\n"}, {"y", "y1\n"}, {"z", "one\n2\n3\n4\n5\n6\nseven\n"}};
    EXPECT_EQ(merged(sk_clean_merge_tree(t, base, ours, theirs)), both);
    // Without a given base git has to find it; ours and theirs both sit directly on base, so the
    // result must be the same.
    EXPECT_EQ(merged(sk_clean_merge_tree(t, std::nullopt, ours, theirs)), both);
    EXPECT_EQ(sk_clean_merge_tree(t, base, ours, clash), std::nullopt);
    EXPECT_EQ(sk_clean_merge_tree(t, std::nullopt, ours, clash), std::nullopt);
    // Only the change from its parent is taken: w, not theirs' y and z.
    const std::map<std::string, std::string> picked{{"w", "w\n"}, {"x", "x1\n"}, {"y", "y0\n"},
                                                    {"z", "one\n2\n3\n4\n5\n6\n7\n"}};
    // With theirs as the base, y is y1 both there and in later, so that side changed nothing and
    // ours' y0 stays. The same goes for z, and w is the one path that differs.
    EXPECT_EQ(merged(sk_clean_merge_tree(t, theirs, ours, later)), picked);
    // A cherry-pick of the same change agrees.
    at(ours);
    // --no-commit leaves the result in the index, from where write-tree turns it into a tree id
    // that can be compared directly.
    run({"cherry-pick", "--no-commit", later});
    EXPECT_EQ(*sk_clean_merge_tree(t, theirs, ours, later), run({"write-tree"}));
}

// A git that has --merge-base is asked once and its answer taken as it is.
TEST_F(MoveTest, AGitWithMergeBaseIsAskedDirectly) {
    const auto shared = host();
    SkHost* t = shared->raw();
    std::vector<SkArgs> runs;
    int code = 0;
    t->git = [&](SkHost*, const SkArgs& argv, const SkArgs&, SkRun& r) {
        runs.push_back(argv);
        r.code = code;
        // The id comes with a space before it and a newline after it, so it has to be trimmed. On
        // a conflict git prints a tree id as well; the exit code must decide, not the presence of
        // an id.
        r.out = code == 0 ? " " + std::string(40, '7') + "\n" : std::string(40, '7') + "\n\nCONFLICT (content)\n";
        return 0;
    };
    EXPECT_EQ(sk_clean_merge_tree(t, A, B, A), std::string(40, '7'));
    code = 1;
    EXPECT_EQ(sk_clean_merge_tree(t, A, B, A), std::nullopt);
    // The two -c settings keep the user's global attributes and default merge driver from
    // influencing the result. After --merge-base come the base, ours and theirs, in that order.
    const SkArgs asked{"-c", "core.attributesFile=/dev/null", "-c", "merge.default=text", "merge-tree", "--write-tree",
                       "--merge-base", A, B, A};
    // Two calls, two runs: neither success nor a conflict with exit code 1 may set off a second
    // attempt by the fallback.
    EXPECT_THAT(runs, ElementsAre(asked, asked));
}

TEST_F(MoveTest, RealMergeBaseAgreesWithTheStandIn) {
    if (checkout.git.raw({"merge-tree", "-h"}).stdout.find("--merge-base") == std::string::npos)
        GTEST_SKIP() << "this git has no merge-tree --merge-base";
    // Ours grows from A and theirs from B, while B is given as the base. The change taken is
    // therefore y alone, and what B itself did to A stays out of the result.
    const std::string ours = commitOn(A, {{"x", "1\n"}});
    const std::string theirs = commitOn(B, {{"y", "2\n"}});
    const auto shared = host();
    SkHost* t = shared->raw();
    const auto direct = sk_clean_merge_tree(t, B, ours, theirs);
    const auto real = t->git;
    t->git = [&](SkHost* h, const SkArgs& argv, const SkArgs& env, SkRun& r) {
        // Only the call with the option is answered as an older git would, with usage exit code
        // 129. The commands of the fallback must reach the real git.
        if (std::find(argv.begin(), argv.end(), "--merge-base") == argv.end()) return real(h, argv, env, r);
        r.code = 129;
        r.err = "error: unknown option `merge-base'\n";
        return 0;
    };
    // Equal ids mean equal trees down to the last file and mode.
    EXPECT_EQ(sk_clean_merge_tree(t, B, ours, theirs), direct);
}

TEST_F(MoveTest, StartFailureTakesANewerPublishedVersion) {
    publish(A);
    LogCapture log;
    // The published version is HEAD itself, so this counts as nothing newer, and the host isn't
    // even asked about taking it.
    EXPECT_EQ(published(0), 0);
    EXPECT_THAT(log.messages(), ElementsAre("start-failure: nothing newer is published (published " + s12(A) +
                                            ", here " + s12(A) + ")"));
    EXPECT_THAT(taken, IsEmpty());

    publish(B);
    const auto shared = host();
    std::vector<std::string> steps;
    shared->progress = [&](std::string_view text, double done, double target) {
        steps.push_back(std::string(text) + " " + std::to_string(done) + " " + std::to_string(target));
    };
    LogCapture moved;
    // Called directly and not through published(), because the progress callback has to be set on
    // the host that does the move.
    EXPECT_EQ(sk_pull_forward_after_failure(shared->raw()), 1);
    EXPECT_THAT(moved.messages("start-failure: "), ElementsAre("start-failure: moved " + s12(A) + " to " + s12(B) +
                                                               " (published " + s12(B) + "); starting that"));
    // One progress step is expected, from 0.3 to 0.4; std::to_string writes both with six
    // decimals.
    EXPECT_THAT(steps, ElementsAre("Updating Kestro… 0.300000 0.400000"));
    EXPECT_THAT(taken, ElementsAre(B));
    expectClean(B);
    EXPECT_EQ(ref(SK_PUBLISHED_REF), B);
}

TEST_F(MoveTest, OwnCommitsAreMergedWithThePublishedVersion) {
    // This commit and B are both children of A, so neither holds the other and no fast-forward is
    // possible.
    const std::string own = commitOn(A, {{"mine.txt", "mine\n"}}, "own");
    at(own);
    sign(own);
    publish(B);
    LogCapture log;
    EXPECT_EQ(published(0), 1);
    const std::string merge = head();
    EXPECT_THAT(log.messages("start-failure: "), ElementsAre("start-failure: moved " + s12(own) + " to " + s12(merge) +
                                                             " (published " + s12(B) + "); starting that"));
    // The user's own commit must be the first parent and the published one the second, so that
    // following first parents stays on the user's line.
    EXPECT_EQ(parents(merge), own + " " + B);
    EXPECT_EQ(message(merge), "Merge the published Kestro update " + s12(B));
    EXPECT_EQ(committer(merge), kKeeperIdentity);
    EXPECT_EQ(file("mine.txt"), "mine\n");
    EXPECT_EQ(file("s1"), "1b\n");
    expectClean(merge);
}

TEST_F(MoveTest, PublishedMovesThatLeaveEverything) {
    // Changes the same line of s1 that B changes, which makes the merge conflict. The rows that
    // stop earlier never get that far.
    const std::string own = commitOn(A, {{"s1", "mine\n"}}, "own");
    at(own);
    sign(own);
    // Each row prepares the checkout in before, names the single log line expected, and says
    // whether the published version was fetched before giving up.
    struct Row {
        std::string what;
        std::function<void()> before;
        std::string logged;
        bool fetched;
    };
    // Uncommitted changes are checked before the fetch, so that row expects none. A fetch that
    // throws or returns nonsense still counts as one.
    const Row rows[] = {
        {"a conflict", [] {}, "start-failure: " + s12(own) + " and the published " + s12(B) + " don't merge cleanly; leaving it",
         true},
        {"uncommitted changes", [&] { writeFile(checkout.app / "new.txt", "new\n"); },
         "start-failure: the checkout has uncommitted changes; not moving it", false},
        {"the version gone back from",
         [&] {
             const std::string later = commitOn(B, {{"s2", "2\n"}}, "later");
             at(own);
             // The ref names a child of B, so B counts as gone back from because the ref holds it,
             // not because the two are equal. The loop doesn't clear the ref: a row added after
             // this one that expects the conflict would get this message instead.
             setRef(SK_RETURNED_FROM_REF, later);
         },
         "start-failure: the published " + s12(B) + " is the version Kestro went back from; not taking it again", true},
        {"a failed fetch", [&] { fetch = [] () -> std::string { throw LauncherError("Check your connection."); }; },
         "start-failure: couldn't move to a newer version: Check your connection.", true},
        {"a fetch that isn't a commit id", [&] { fetch = [] { return std::string("--all"); }; },
         "start-failure: couldn't move to a newer version: The published version --all isn't a commit id.", true},
    };
    publish(B);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fetches = 0;
        // Drops the failing fetch of an earlier row, which would otherwise decide the outcome of
        // the next one.
        fetch = nullptr;
        row.before();
        LogCapture log;
        EXPECT_EQ(published(0), 0);
        EXPECT_THAT(log.messages(), ElementsAre(row.logged));
        EXPECT_EQ(fetches, row.fetched ? 1 : 0);
        EXPECT_THAT(taken, IsEmpty());
        EXPECT_EQ(head(), own);
        EXPECT_FALSE(fs::exists(journal));
        // Keeps the untracked file of one row from stopping the rows after it; removing a file
        // that isn't there is no error.
        fs::remove(checkout.app / "new.txt");
    }
}

// The host's veto comes after the merge was made; the merge stays unreferenced.
TEST_F(MoveTest, AVetoLeavesTheCheckoutAsItIs) {
    const std::string own = commitOn(A, {{"mine.txt", "mine\n"}}, "own");
    at(own);
    sign(own);
    publish(B);
    veto = "The app release " + s12(B) + " is refused: too old";
    LogCapture log;
    EXPECT_EQ(published(0), 0);
    EXPECT_THAT(log.messages(), ElementsAre("start-failure: not taking the published " + s12(B) + ": " + *veto));
    // The list holds B although it was refused, so it records what the host was asked about, not
    // what was moved to.
    EXPECT_THAT(taken, ElementsAre(B));
    EXPECT_EQ(head(), own);
    // --no-reflogs stops reflog entries from counting as references, so a merge commit that no ref
    // points to shows up here.
    const std::string unreferenced = run({"fsck", "--unreachable", "--no-reflogs", "--no-progress"});
    EXPECT_THAT(unreferenced, HasSubstr("unreachable commit "));
}

TEST_F(MoveTest, EngineVersionTakesOnlyAPublishedEnginePin) {
    // Here: no pin. Published: none, then an empty one (which counts).
    publish(B);
    LogCapture silent;
    EXPECT_EQ(published(1), 0);
    EXPECT_THAT(silent.messages(), IsEmpty());
    // That the published version has no pin either can be known only by fetching it, so the
    // silence above doesn't mean that nothing was done.
    EXPECT_EQ(fetches, 1);

    const std::string pinned = commitOn(B, {{std::string(SK_PIN_FILE), pins("{\"version\":\"\"}")}}, "pin");
    at(A);
    publish(pinned);
    writeFile(checkout.app / "new.txt", "new\n");
    LogCapture dirty;
    EXPECT_EQ(published(1), 0);
    EXPECT_THAT(dirty.messages(), ElementsAre("engine-version: this version pins no engine, but the checkout has "
                                              "uncommitted changes; not moving it"));
    fs::remove(checkout.app / "new.txt");

    LogCapture log;
    EXPECT_EQ(published(1), 1);
    // The gap after "pins" is the empty version itself, printed as it stands.
    EXPECT_THAT(log.messages("engine-version: "),
                ElementsAre("engine-version: this version pins no engine and the published " + s12(pinned) +
                            " pins ; moved " + s12(A) + " to " + s12(pinned)));
    expectClean(pinned);

    // Once a pin is here, nothing is fetched or said.
    fetches = 0;
    LogCapture after;
    EXPECT_EQ(published(1), 0);
    EXPECT_EQ(fetches, 0);
    EXPECT_THAT(after.messages(), IsEmpty());
}

// An unsigned move cut short, then the user accepting the checkout as it is:
// the journal could never be settled, and it ends with the acceptance.
TEST_F(MoveTest, AcceptingOutsideChangesEndsAJournalNoSettlingCouldFinish) {
    const std::string unsignedEnd = commitOn(A, {{"s1", "unsigned\n"}}, "moved by someone");
    at(unsignedEnd);
    writeFile(journal, sk_journal_text(A, unsignedEnd, 1));
    {
        // The host is confined to this block. Settling finds HEAD on the unsigned end and can't
        // finish, which the journal still being there confirms.
        const auto shared = host();
        sk_settle_interrupted_move(shared->raw());
    }
    ASSERT_TRUE(fs::exists(journal));
    // With an edit on top, accepting makes a new commit, so HEAD ends up on neither end of the
    // journal. That is what makes settling impossible for good.
    writeFile(checkout.app / "s1", "edited\n");

    const auto changes = mine.signer->outsideChanges(checkout.git, checkout.app);
    ASSERT_TRUE(changes);
    ASSERT_EQ(move(B, 1), -1);  // blocked
    LogCapture log;
    EXPECT_TRUE(mine.signer->acceptOutsideChanges(*changes, checkout.git, checkout.app));
    const std::string accepted = head();
    EXPECT_THAT(log.messages("outside: "),
                ElementsAre(StartsWith("outside: accepted 1 file(s) as "),
                            "outside: the move " + s12(A) + " -> " + s12(unsignedEnd) +
                                " (moving) can't be settled on the accepted " + s12(accepted) + "; its journal ends here"));
    EXPECT_FALSE(fs::exists(journal));
    // The accepted commit isn't an ancestor of B, so going there needs the reset; that it works
    // shows that the block is gone.
    EXPECT_EQ(move(B, 0), 0) << error;
    expectClean(B);
}

// With HEAD on an end whose other end isn't signed, the same; a journal its
// writer keeps, or one settling can finish once HEAD is signed, stays.
TEST_F(MoveTest, AcceptingLeavesJournalsOthersFinish) {
    const std::string unsignedEnd = commitOn(A, {{"s1", "unsigned\n"}}, "moved by someone");
    const std::string otherUnsigned = commitOn(A, {{"s2", "other\n"}}, "moved by someone else");
    struct Row {
        std::string text;
        bool ends;
    };
    // In the first row neither end was signed, so signing HEAD leaves the other end unsigned and
    // the journal ends. In the last row A is signed already and HEAD becomes so, which settling
    // can finish. That row must stay last, since the check after the loop uses its journal.
    const Row rows[] = {
        {sk_journal_text(otherUnsigned, unsignedEnd, 1), true},
        {"{\"from\":\"" + A + "\",\"to\":\"" + unsignedEnd + "\",\"phase\":\"kept\"}", false},
        {sk_journal_text(A, unsignedEnd, 1), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        at(unsignedEnd);
        // Accepting signs this commit, so the signatures of the row before must go or there would
        // be no outside change to accept. On the first row there are none yet, hence
        // --ignore-missing.
        for (const std::string notes : {"kestro-signed", "kestro-signed-hybrid"})
            run({"notes", "--ref", notes, "remove", "--ignore-missing", unsignedEnd}, GitTool::identityEnv());
        writeFile(journal, row.text);
        const auto changes = mine.signer->outsideChanges(checkout.git, checkout.app);
        ASSERT_TRUE(changes);
        EXPECT_TRUE(mine.signer->acceptOutsideChanges(*changes, checkout.git, checkout.app));
        // Nothing is edited here, so accepting signs the commit that is there and makes no new
        // one.
        EXPECT_EQ(head(), unsignedEnd);
        EXPECT_EQ(fs::exists(journal), !row.ends);
    }
    // The last one is settled on its to end at the next start.
    const auto shared = host();
    sk_settle_interrupted_move(shared->raw());
    EXPECT_FALSE(fs::exists(journal));
}
