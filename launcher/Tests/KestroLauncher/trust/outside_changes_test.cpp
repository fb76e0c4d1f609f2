// Finding and accepting changes made outside the launcher, on real checkouts.

#include "LauncherUI/source_keeper.h"
#include "base/errors.h"
#include "support/caught.h"
#include "support/checkout.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kestro;
using namespace kestro::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

using File = OutsideChanges::File;

// Starts every test on one signed commit. A test then changes files or history behind the
// launcher's back, asks found() for the difference, and passes that same snapshot to accept(),
// which must recognise it.
class OutsideChangesTest : public CheckoutTest {
protected:
    std::string signedHead;

    void SetUp() override {
        // The paths serve the different kinds of change in editEverything(): kept, edited,
        // deleted, made executable and moved to another directory.
        checkout.commit({{"keep.txt", "keep\n"}, {"edit.txt", "before\n"}, {"gone.txt", "gone\n"},
                         {"tool.sh", "#!/bin/sh\n"}, {"old/name.txt", "moving\n"}});
        signedHead = signHead();
    }

    // Throws where a test body would use ASSERT, which GoogleTest allows only in functions that
    // return void.
    std::string signHead() {
        SharedHost shared = checkout.host(mine);
        const auto head = sk_sign_head(shared.raw());
        if (!head) throw std::runtime_error(shared.error());
        return *head;
    }

    // nullopt means that nothing differs from what is signed. A value with an empty file list is
    // something else: a change is there, but no signed version to compare it with.
    std::optional<OutsideChanges> found() const { return mine.signer->outsideChanges(checkout.git, checkout.app); }
    // False means that the checkout no longer matches what was shown; a failing git throws
    // instead.
    bool accept(const OutsideChanges& shown) const {
        return mine.signer->acceptOutsideChanges(shown, checkout.git, checkout.app);
    }
    std::string head() const { return checkout.run({"rev-parse", "HEAD"}); }
    std::string headTree() const { return checkout.run({"rev-parse", "HEAD^{tree}"}); }
    std::string status() const { return checkout.run({"status", "--porcelain=v1", "--untracked-files=all"}); }

    // Edits of every kind git tells apart.
    void editEverything() const {
        checkout.write("edit.txt", "after\n");
        checkout.write("new.txt", "new\n");
        checkout.remove("gone.txt");
        // The content stays as it is, so this checks that a changed mode alone is listed, as "M".
        fs::permissions(checkout.app / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
        fs::create_directories(checkout.app / "new");
        // Moved behind git's back. It is expected as one deletion and one addition, not as a
        // rename, so it adds two entries.
        fs::rename(checkout.app / "old" / "name.txt", checkout.app / "new" / "name.txt");
    }
    // The comparison depends on order, and git sorts paths by byte: new.txt comes before
    // new/name.txt because '.' is one below '/'.
    const std::vector<File> everything{
        {"M", "edit.txt"}, {"D", "gone.txt"}, {"A", "new.txt"}, {"A", "new/name.txt"}, {"D", "old/name.txt"},
        {"M", "tool.sh"}};
};

}  // namespace

TEST_F(OutsideChangesTest, CleanSignedCheckoutHasNone) { EXPECT_EQ(found(), std::nullopt); }

TEST_F(OutsideChangesTest, EditedAddedDeletedAndModeChangedFilesAreListed) {
    editEverything();
    const auto changes = found();
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->head, signedHead);
    // The tree is that of the files on disk, edits and untracked ones included, so it can't be the
    // one HEAD has.
    EXPECT_NE(changes->tree, headTree());
    EXPECT_EQ(changes->files, everything);
    // The snapshot leaves the index, HEAD and the files alone.
    EXPECT_EQ(head(), signedHead);
    // Nothing may be staged by taking the snapshot; it is built in an index file of its own, which
    // must be gone again afterwards, as the loop below checks.
    EXPECT_THAT(checkout.run({"diff", "--cached", "--name-only"}), IsEmpty());
    EXPECT_EQ(readFile(checkout.app / "edit.txt"), "after\n");
    for (const auto& entry : fs::directory_iterator(checkout.app / ".git"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("kestro-outside-")) << entry.path();
}

TEST_F(OutsideChangesTest, CommitsMadeOutsideAreComparedWithTheNewestSignedAncestor) {
    checkout.commit({{"edit.txt", "outside 1\n"}});
    const std::string outside = checkout.commit({{"extra.txt", "x\n"}});
    const auto changes = found();
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->head, outside);
    // The files are as committed, so the snapshot gives HEAD's own tree. The change consists
    // solely in the two unsigned commits, and their files are listed together.
    EXPECT_EQ(changes->tree, headTree());
    EXPECT_EQ(changes->files, (std::vector<File>{{"M", "edit.txt"}, {"A", "extra.txt"}}));

    // Uncommitted edits on top are compared with the same ancestor.
    checkout.write("keep.txt", "kept?\n");
    const auto more = found();
    ASSERT_TRUE(more);
    EXPECT_EQ(more->files, (std::vector<File>{{"M", "edit.txt"}, {"A", "extra.txt"}, {"M", "keep.txt"}}));
}

TEST_F(OutsideChangesTest, NoSignedVersionAmongTheNewest500GivesNoFiles) {
    // 500 commits on top of the signed one, made outside.
    std::string stream = "reset refs/heads/main\nfrom " + signedHead + "\n";
    // Each blob is exactly 4 bytes, as "data 4" announces: v, one digit and two newlines. Taking i
    // % 10 keeps the length fixed, and neighbouring commits still differ.
    for (int i = 1; i <= 500; ++i)
        stream += "commit refs/heads/main\ncommitter Maker <maker@example.invalid> " + std::to_string(1700001000 + i) +
                  " +0000\ndata 1\nv\nM 644 inline edit.txt\ndata 4\nv" + std::to_string(i % 10) + "\n\n\n";
    checkout.fastImport(stream);
    // The import moves the branch but not the index or the files, which would otherwise show up as
    // edits.
    checkout.run({"reset", "-q", "--hard", "main"});
    auto changes = found();
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->tree, headTree());
    // With 500 commits on top, the signed one is the 501st and out of reach, so there is a change
    // but no list. After dropping one it is the 500th and is found.
    EXPECT_THAT(changes->files, IsEmpty());

    // One fewer, and the signed commit is found again.
    checkout.run({"reset", "-q", "--hard", "main~1"});
    changes = found();
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->files, (std::vector<File>{{"M", "edit.txt"}}));
}

TEST_F(OutsideChangesTest, AcceptingMakesOneSignedCommitThatTheNextCheckTakes) {
    editEverything();
    const auto shown = found();
    ASSERT_TRUE(shown);
    LogCapture log;
    ASSERT_TRUE(accept(*shown));

    const std::string accepted = head();
    // The output is the commit followed by its parents, so this shows a single new commit directly
    // on the signed one.
    EXPECT_EQ(checkout.run({"rev-list", "--parents", "-n", "1", "HEAD"}), accepted + " " + signedHead);
    EXPECT_EQ(checkout.run({"log", "-1", "--format=%s|%an <%ae>"}), "Changes made outside Kestro|Kestro <launcher@kestro.invalid>");
    // HEAD moved with its reason, after the index was put on the new commit.
    EXPECT_EQ(checkout.run({"reflog", "-1", "--format=%gs", "HEAD"}), "kestro: accept changes made outside Kestro");
    // What gets signed has to be exactly the tree that was shown, not a later state of the files.
    EXPECT_EQ(headTree(), shown->tree);
    EXPECT_EQ(status(), "");
    EXPECT_EQ(readFile(checkout.app / "new" / "name.txt"), "moving\n");
    EXPECT_EQ(fs::status(checkout.app / "tool.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // Six entries for five changed files and one new one would be a miscount: the moved file
    // counts twice, once under each name.
    EXPECT_THAT(log.messages("outside: "), ElementsAre("outside: accepted 6 file(s) as " + accepted.substr(0, 12)));
    EXPECT_EQ(found(), std::nullopt);
    // Accepting again has nothing left to do.
    EXPECT_TRUE(accept(*shown));
    EXPECT_EQ(head(), accepted);
}

TEST_F(OutsideChangesTest, AcceptingOnlyCommitsMadeOutsideSignsHead) {
    const std::string outside = checkout.commit({{"edit.txt", "outside\n"}});
    const auto shown = found();
    ASSERT_TRUE(shown);
    LogCapture log;
    ASSERT_TRUE(accept(*shown));
    // HEAD's tree already is the one shown, so a signature is enough and no further commit is
    // made.
    EXPECT_EQ(head(), outside);
    EXPECT_THAT(log.messages("outside: "), ElementsAre("outside: accepted 1 file(s) as " + outside.substr(0, 12)));
    EXPECT_EQ(found(), std::nullopt);
}

TEST_F(OutsideChangesTest, AcceptingAfterAnotherEditAsksAgain) {
    checkout.write("edit.txt", "first\n");
    const auto shown = found();
    ASSERT_TRUE(shown);
    checkout.write("keep.txt", "while the notice was up\n");
    LogCapture log;
    // Accepting takes a new snapshot and compares it with the one shown. The edit to keep.txt was
    // never shown, so nothing may be signed, not even the part that was.
    EXPECT_FALSE(accept(*shown));
    EXPECT_THAT(log.messages("outside: "),
                ElementsAre("outside: the checkout changed while the notice was up; asking again"));
    EXPECT_EQ(head(), signedHead);
    const auto again = found();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->files, (std::vector<File>{{"M", "edit.txt"}, {"M", "keep.txt"}}));
    EXPECT_TRUE(accept(*again));
    EXPECT_EQ(found(), std::nullopt);
}

TEST_F(OutsideChangesTest, StaleSnapshotIndexOfTheSameProcessIdIsReplaced) {
    // This is the very name the snapshot will use, because the process id is the same. The content
    // is no valid index, so git would fail if it were read and not replaced.
    const fs::path stale = checkout.app / ".git" / ("kestro-outside-" + std::to_string(::getpid()) + ".index");
    writeFile(stale, "left behind by an earlier launcher");
    checkout.write("edit.txt", "after\n");
    const auto changes = found();
    ASSERT_TRUE(changes);
    EXPECT_EQ(changes->files, (std::vector<File>{{"M", "edit.txt"}}));
    EXPECT_FALSE(fs::exists(stale));
}

TEST_F(OutsideChangesTest, CheckoutSignedByAnotherInstallIsChangedHere) {
    Install theirs = Install::make(dir / "theirs");
    Checkout other(dir / "other");
    const std::string commit = other.commit({{"a.txt", "a\n"}});
    SharedHost shared = other.host(theirs);
    ASSERT_TRUE(sk_sign_head(shared.raw()));
    EXPECT_EQ(theirs.signer->outsideChanges(other.git, other.app), std::nullopt);
    // The same checkout is clean for the install that signed it and changed for this one, whose
    // signer doesn't count the other's signature. With no ancestor it accepts, there is nothing to
    // list files against.
    const auto here = mine.signer->outsideChanges(other.git, other.app);
    ASSERT_TRUE(here);
    EXPECT_EQ(here->head, commit);
    EXPECT_THAT(here->files, IsEmpty());
}

TEST_F(OutsideChangesTest, AnAcceptCutShortCanBeAcceptedAgain) {
    // The steps of accepting done by hand, stopping after each one as a
    // killed launcher would.
    checkout.write("edit.txt", "after\n");
    checkout.write("new.txt", "new\n");
    const auto shown = found();
    ASSERT_TRUE(shown);
    const std::vector<File> files{{"M", "edit.txt"}, {"A", "new.txt"}};
    ASSERT_EQ(shown->files, files);
    const EnvMap identity = GitTool::identityEnv();
    // Built from the tree, parent, message and identity that accepting uses, so it stands for the
    // commit an interrupted accept had already made.
    const std::string made =
        checkout.run({"commit-tree", shown->tree, "-p", shown->head, "-m", "Changes made outside Kestro"}, identity);

    // Step 1 has the commit alone, 2 adds the index, 3 adds HEAD, 4 has HEAD without the index,
    // and 5 is step 3 plus the classical note.
    for (int step = 1; step <= 5; ++step) {
        SCOPED_TRACE(step);
        checkout.run({"reset", "-q", "--hard", signedHead});
        // Accepting in step 3 signs this very commit. If its notes stayed, step 4 would find a
        // clean checkout and nothing to accept.
        for (const char* ref : {"kestro-signed", "kestro-signed-hybrid"})
            checkout.run({"notes", "--ref", ref, "remove", "--ignore-missing", made}, checkout.maker());
        checkout.write("edit.txt", "after\n");
        checkout.write("new.txt", "new\n");
        // 4: HEAD moved, the index not yet, as an earlier order of the steps left it.
        if (step != 1 && step != 4) checkout.run({"reset", "-q", made, "--", ":/"});  // index on the new commit
        // The old value is passed too, so the update fails unless HEAD is still on the signed
        // commit.
        if (step >= 3) checkout.run({"update-ref", "HEAD", made, signedHead});       // HEAD moved
        if (step == 5) {                                                              // classical note only
            SharedHost shared = checkout.host(mine);
            ASSERT_EQ(sk_add_note(shared.raw(), made, *shared.raw()->sign(shared.raw(), shown->tree)), 0);
        }
        const auto again = found();
        if (step == 5) {
            // Before the ratchet a classical note of this install counts.
            EXPECT_EQ(again, std::nullopt);
            continue;
        }
        ASSERT_TRUE(again);
        EXPECT_EQ(again->tree, shown->tree);
        EXPECT_EQ(again->files, files);
        ASSERT_TRUE(accept(*again));
        // In steps 1 and 2 HEAD is still on the signed commit, so a new commit is made and can be
        // checked by parent, tree and message but not by id. In steps 3 and 4 HEAD is already on
        // the commit, which just gets signed.
        if (step <= 2)  // the commit made first is left dangling; another like it is made
            EXPECT_EQ(checkout.run({"log", "-1", "--format=%P %T %s"}),
                      signedHead + " " + shown->tree + " Changes made outside Kestro");
        else
            EXPECT_EQ(head(), made);
        // In step 4 the index was behind HEAD, so an empty status shows that accepting also brings
        // the index up to date.
        EXPECT_EQ(status(), "");
        EXPECT_EQ(found(), std::nullopt);
    }
}

// A git of the application's, or one killed, holds the index: the accept
// fails before it moves HEAD, and goes through once the index is free.
TEST_F(OutsideChangesTest, AnAcceptThatCannotTakeTheIndexLeavesHeadOnTheShownVersion) {
    checkout.write("edit.txt", "after\n");
    const auto shown = found();
    ASSERT_TRUE(shown);
    const fs::path lock = checkout.app / ".git" / "index.lock";
    // Git refuses to write the index while this file exists, whatever is in it, so an empty one is
    // enough.
    writeFile(lock, "");
    const auto failed = caught<LauncherError>([&] { accept(*shown); });
    ASSERT_TRUE(failed);
    EXPECT_THAT(failed->description(), ::testing::HasSubstr("index.lock"));
    // This holds because the index is updated before HEAD is moved; the other way round, HEAD
    // would already be on the new commit here.
    EXPECT_EQ(head(), signedHead);
    EXPECT_EQ(readFile(checkout.app / "edit.txt"), "after\n");

    fs::remove(lock);
    const auto again = found();
    ASSERT_TRUE(again);
    // The failed attempt must not have changed what a new check finds, so the same head and tree
    // come back.
    EXPECT_EQ(again->head, shown->head);
    EXPECT_EQ(again->tree, shown->tree);
    ASSERT_TRUE(accept(*again));
    EXPECT_EQ(checkout.run({"rev-parse", "HEAD^"}), signedHead);
    EXPECT_EQ(status(), "");
    EXPECT_EQ(found(), std::nullopt);
}

TEST_F(OutsideChangesTest, GitFailuresThrow) {
    // A copy, so the checkout's own git stays usable for the second half of the test.
    GitTool broken = checkout.git;
    broken.bin = (dir / "no-git").string();
    EXPECT_TRUE(caught<PlatformError>([&] { mine.signer->outsideChanges(broken, checkout.app); }));
    fs::create_directories(dir / "plain");
    // Here git does start and reports an error, which is a LauncherError with git's own words,
    // while a missing program above is a PlatformError. The check needs a temporary directory that
    // isn't itself inside a git repository.
    const auto missing = caught<LauncherError>([&] { mine.signer->outsideChanges(checkout.git, dir / "plain"); });
    ASSERT_TRUE(missing);
    EXPECT_THAT(missing->description(), ::testing::StartsWith("git rev-parse failed: fatal: not a git repository"));
}
