// Returning to the last working version and recovering after a failed start,
// on real checkouts with the launcher's hooks.

#include "LauncherUI/source_keeper.h"
#include "keeper_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestro;
using namespace kestro::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

namespace {

// K, the last working version, is published; so is P after it, which failed.
// This install made two commits of its own on top: O1 and O2 (HEAD). SetUp
// may run again in a test, for a fresh history on top of the last.
class ReturnTest : public KeeperTest {
protected:
    std::string Root, K, P, O1, O2;

    void SetUp() override {
        KeeperTest::SetUp();
        Root = commit({{"readme", "r\n"}, {".gitignore", "node_modules/\n"}}, "root");
        K = commit({{"app.js", "k\n"}, {"lib.js", "lib\n"}, {".gitignore", "node_modules/\n"}, {"mine1.txt", std::nullopt},
                    {"mine2.txt", std::nullopt}},
                   "K");
        P = commit({{"app.js", "p\n"}}, "P");
        O1 = commit({{"mine1.txt", "one\n"}}, "own one\n\nwith a body");
        O2 = commit({{"mine2.txt", "two\n"}}, "own two");
        at(O2);
        for (const auto& c : {K, P, O1, O2}) sign(c);
        knownGood(K);
        setRef(SK_PUBLISHED_REF, P);
        writeFile(checkout.app / "node_modules" / "user.txt", "the user's own\n");
    }

    int returnToKnownGood(int automatic) {
        const auto shared = host();
        const int result = sk_return_to_known_good(shared->raw(), automatic);
        error = shared->error();
        return result;
    }
    int recover(const std::string& engine) {
        const auto shared = host();
        return sk_recover_start_failure(shared->raw(), engine);
    }
    fs::path record() const { return mine.root / "engine-fallback"; }
    void expectClean() {
        EXPECT_EQ(status(), "");
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_TRUE(isSigned("HEAD"));
        EXPECT_EQ(file("node_modules/user.txt"), "the user's own\n");
    }
    // Nothing of a declined return changed the checkout.
    void expectUnchanged() {
        EXPECT_EQ(head(), O2);
        EXPECT_EQ(ref(SK_RETURNED_FROM_REF), std::nullopt);
        EXPECT_EQ(ref("refs/stash"), std::nullopt);
        EXPECT_EQ(forgotten, 0);
        EXPECT_THAT(notedReturns, IsEmpty());
    }

    std::string error;
};

}  // namespace

TEST_F(ReturnTest, AnAutomaticReturnCarriesOwnCommitsOntoTheKnownGoodVersion) {
    LogCapture log;
    EXPECT_EQ(returnToKnownGood(1), 0) << error;
    const std::string tip = head();
    const std::string second = run({"rev-parse", "HEAD^"});
    EXPECT_EQ(run({"rev-parse", "HEAD^^"}), K);
    EXPECT_EQ(message(second), "own one\n\nwith a body");
    EXPECT_EQ(message(tip), "own two");
    EXPECT_EQ(committer(tip), kKeeperIdentity);
    EXPECT_EQ(file("app.js"), "k\n");
    EXPECT_EQ(file("mine1.txt"), "one\n");
    EXPECT_EQ(file("mine2.txt"), "two\n");
    EXPECT_THAT(log.messages("recovery: "),
                ElementsAre("recovery: 2 change(s) of this install's own go again onto " + s12(K),
                            "recovery: went back from " + s12(O2) + " to the last working version " + s12(K),
                            "recovery: this install's own changes are back on top: " + s12(tip)));
    EXPECT_EQ(ref(SK_RETURNED_FROM_REF), O2);
    EXPECT_THAT(notedReturns, ElementsAre(O2));
    EXPECT_EQ(forgotten, 1);
    expectClean();
}

TEST_F(ReturnTest, AReturnThatIsNotAutomaticLeavesOwnCommitsUnderReturnedFrom) {
    LogCapture log;
    EXPECT_EQ(returnToKnownGood(0), 0) << error;
    EXPECT_EQ(head(), K);
    EXPECT_THAT(log.messages("recovery: "),
                ElementsAre("recovery: went back from " + s12(O2) + " to the last working version " + s12(K)));
    EXPECT_EQ(ref(SK_RETURNED_FROM_REF), O2);
    expectClean();
}

TEST_F(ReturnTest, AutomaticReturnsThatAreDeclined) {
    struct Row {
        std::string what;
        std::function<void()> make;
        std::function<std::vector<std::string>()> logged;
    };
    const auto wontGo = [&] {
        return std::vector<std::string>{"recovery: this install's own changes since " + s12(K) +
                                        " don't go again onto it; not going back by itself"};
    };
    const Row rows[] = {
        {"an own commit that conflicts with it",
         [&] {
             O2 = commitOn(O1, {{"app.js", "p and mine\n"}}, "own two");
             at(O2);
             sign(O2);
         },
         wontGo},
        {"nothing published known", [&] { run({"update-ref", "-d", std::string(SK_PUBLISHED_REF)}); }, wontGo},
        {"own changes that are the failed version",
         [&] {
             // P's own change as this install's commit: replayed, it is what failed.
             O2 = commitOn(K, {{"app.js", "p\n"}}, "own");
             at(O2);
             sign(O2);
             setRef(SK_PUBLISHED_REF, K);
         },
         [&] {
             return std::vector<std::string>{
                 "recovery: 1 change(s) of this install's own go again onto " + s12(K),
                 "recovery: this install's own changes since " + s12(K) +
                     " are the version that failed to start; not going back with them"};
         }},
        {"an unsigned last working version",
         [&] {
             for (const std::string notes : {"kestro-signed", "kestro-signed-hybrid"})
                 run({"notes", "--ref", notes, "remove", K}, GitTool::identityEnv());
         },
         [&] {
             return std::vector<std::string>{"recovery: the last working version " + s12(K) +
                                             " isn't signed here; not going back to it"};
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();  // a fresh history each time, the checkout reset to it
        row.make();
        writeFile(checkout.app / "notes.txt", "uncommitted\n");  // no stash for a declined return
        LogCapture log;
        EXPECT_EQ(returnToKnownGood(1), 1) << error;
        EXPECT_EQ(log.messages("recovery: "), row.logged());
        expectUnchanged();
        fs::remove(checkout.app / "notes.txt");
    }
}

TEST_F(ReturnTest, AKnownGoodVersionTheHostDoesNotAllowIsDeclined) {
    const auto shared = host();
    shared->knownGoodAllowed = [&](std::string_view commit) { return commit != K; };
    LogCapture log;
    EXPECT_EQ(sk_return_to_known_good(shared->raw(), 0), 1);
    EXPECT_THAT(log.messages("recovery: "),
                ElementsAre("recovery: the last working version " + s12(K) +
                            " has no valid app release signature, which releases need here now; not going back to it"));
    expectUnchanged();
}

TEST_F(ReturnTest, UncommittedChangesAreStashedBeforeAnyMove) {
    writeFile(checkout.app / "notes.txt", "uncommitted\n");
    writeFile(checkout.app / "lib.js", "edited\n");
    LogCapture log;
    EXPECT_EQ(returnToKnownGood(1), 0) << error;
    EXPECT_THAT(log.messages("recovery: "), ::testing::Contains("recovery: stashed uncommitted changes"));
    EXPECT_THAT(run({"stash", "list", "--format=%s"}),
                MatchesRegex("On main: Kestro recovery [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
    EXPECT_EQ(show("stash@{0}", "lib.js"), "edited");
    EXPECT_EQ(show("stash@{0}^3", "notes.txt"), "uncommitted");
    expectClean();
}

// A move onto the replayed commits that fails still goes back, without them.
TEST_F(ReturnTest, WhenOwnChangesCantBePutBackTheReturnGoesOnWithoutThem) {
    const auto shared = host();
    SkHost* t = shared->raw();
    const auto real = t->git;
    bool failed = false;
    t->git = [&](SkHost* h, const SkArgs& argv, const SkArgs& env, SkRun& r) {
        if (!failed && argv[0] == "reset" && argv[1] == "--hard") {
            failed = true;
            r.code = 128;
            r.err = "fatal: cannot lock ref 'HEAD'";
            return 0;
        }
        return real(h, argv, env, r);
    };
    LogCapture log;
    EXPECT_EQ(sk_return_to_known_good(t, 1), 0) << shared->error();
    EXPECT_THAT(log.messages("recovery: "),
                ElementsAre(HasSubstr("2 change(s)"),
                            "recovery: putting this install's own changes back failed: git reset failed: fatal: cannot "
                            "lock ref 'HEAD'",
                            "recovery: went back from " + s12(O2) + " to the last working version " + s12(K)));
    EXPECT_EQ(head(), K);
    expectClean();
}

TEST_F(ReturnTest, FromAnotherLineOfHistoryAReturnCommitGoesOnTop) {
    const std::string other = commitOn(Root, {{"app.js", "other\n"}}, "other");
    at(other);
    sign(other);
    LogCapture log;
    EXPECT_EQ(returnToKnownGood(1), 0) << error;
    const std::string back = head();
    EXPECT_EQ(parents(back), other);
    EXPECT_EQ(tree(back), tree(K));
    EXPECT_EQ(message(back), std::string(SK_RETURN_MESSAGE));
    EXPECT_EQ(committer(back), kKeeperIdentity);
    EXPECT_THAT(log.messages("recovery: "),
                ElementsAre("recovery: returned to known-good tree " + s12(tree(K)) + " as " + s12(back)));
    EXPECT_EQ(ref(SK_RETURNED_FROM_REF), std::nullopt);
    expectClean();
}

TEST_F(ReturnTest, ASecondReturnKeepsTheFirstVersionGoneBackFrom) {
    ASSERT_EQ(returnToKnownGood(0), 0) << error;
    const std::string other = commitOn(K, {{"other.txt", "x\n"}}, "other line");
    at(other);
    sign(other);
    LogCapture log;
    EXPECT_EQ(returnToKnownGood(0), 0) << error;
    const std::string kept = std::string(SK_RETURNED_FROM_REF) + "-" + O2;
    EXPECT_THAT(log.messages("recovery: "),
                ElementsAre("recovery: kept " + s12(O2) + " under " + kept,
                            "recovery: went back from " + s12(other) + " to the last working version " + s12(K)));
    EXPECT_EQ(ref(kept), O2);
    EXPECT_EQ(ref(SK_RETURNED_FROM_REF), other);

    // Returning from a descendant of the version gone back from keeps nothing more.
    at(other);
    LogCapture again;
    EXPECT_EQ(returnToKnownGood(0), 0) << error;
    EXPECT_THAT(again.messages("recovery: "), ElementsAre(HasSubstr("went back from " + s12(other))));
}

TEST_F(ReturnTest, OnTheKnownGoodTreeAlreadyHeadIsOnlySigned) {
    const std::string same = commitOn(O2, {{"app.js", "k\n"}, {"mine1.txt", std::nullopt}, {"mine2.txt", std::nullopt}},
                                      "back by hand");
    at(same);
    ASSERT_EQ(tree(same), tree(K));
    LogCapture log;
    EXPECT_EQ(returnToKnownGood(0), 0) << error;
    EXPECT_EQ(head(), same);
    EXPECT_THAT(log.messages("signing: "), ElementsAre("signing: signed " + s12(same) + " tree " + s12(tree(K))));
    EXPECT_EQ(forgotten, 1);
    expectClean();
}

TEST_F(ReturnTest, RecoveryGoesBackAndRecordsTheFailedTree) {
    const std::string failed = tree(O2);
    LogCapture log;
    EXPECT_EQ(recover(""), 1);
    EXPECT_THAT(log.messages("recovery: this version"),
                ElementsAre("recovery: this version (tree " + s12(failed) +
                            ", on Electron) could not start; going back to the last working version (tree " +
                            s12(tree(K)) + ", engine Electron)"));
    EXPECT_THAT(restores, ElementsAre("Restoring the last working version…"));
    EXPECT_EQ(readFile(record()), failed + " electron\n");
    EXPECT_EQ(run({"rev-parse", "HEAD~2"}), K);

    // Another failed version is appended, with the engine it ran.
    const std::string next = commit({{"app.js", "next\n"}}, "next");
    sign(next);
    LogCapture engine;
    EXPECT_EQ(recover("0123456789ab"), 1);
    EXPECT_THAT(engine.messages("recovery: this version"), ElementsAre(HasSubstr("(tree " + s12(tree(next)) +
                                                                                 ", kestro-engine 0123456789ab)")));
    EXPECT_EQ(readFile(record()), failed + " electron\n" + tree(next) + " 0123456789ab\n");
}

TEST_F(ReturnTest, RecoveryThatDoesNotApply) {
    int asked = 0;
    goBack = [&](bool) {
        ++asked;
        return true;
    };
    struct Row {
        std::string what;
        std::function<void()> make;
    };
    const Row rows[] = {
        {"a tree gone back from before", [&] { writeFile(record(), "x y\n" + tree(O2) + " electron\n"); }},
        {"no known-good version", [&] { run({"update-ref", "-d", std::string(SK_KNOWN_GOOD_REF)}); }},
        {"on the known-good tree", [&] { at(K); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        SetUp();
        fs::remove(record());
        row.make();
        const std::string before = fs::exists(record()) ? readFile(record()) : "";
        LogCapture log;
        EXPECT_EQ(recover(""), 0);
        EXPECT_THAT(log.messages("recovery: "), IsEmpty());
        EXPECT_EQ(asked, 0);
        EXPECT_EQ(fs::exists(record()) ? readFile(record()) : "", before);
    }
}

TEST_F(ReturnTest, RecoveryTriesAgainWithoutOwnChanges) {
    std::vector<bool> asked;
    goBack = [&](bool withOwnChanges) {
        asked.push_back(withOwnChanges);
        return !withOwnChanges;
    };
    LogCapture log;
    EXPECT_EQ(recover("1.0"), 1);
    EXPECT_THAT(asked, ElementsAre(true, false));
    EXPECT_THAT(log.messages("recovery: going back"),
                ElementsAre("recovery: going back to the last working version without this install's own changes "
                            "since it; they stay under refs/kestro/returned-from"));
    EXPECT_THAT(restores, ElementsAre("Restoring the last working version…", "Restoring the last working version…"));
    EXPECT_EQ(readFile(record()), tree(O2) + " 1.0\n");

    // Declined twice, or failed: nothing is recorded.
    fs::remove(record());
    asked.clear();
    goBack = [&](bool withOwnChanges) {
        asked.push_back(withOwnChanges);
        return false;
    };
    EXPECT_EQ(recover(""), 0);
    EXPECT_THAT(asked, ElementsAre(true, false));
    goBack = [&](bool) -> bool { throw LauncherError("Kestro couldn't go back."); };
    LogCapture failed;
    EXPECT_EQ(recover(""), 0);
    EXPECT_THAT(failed.messages("recovery: going back failed"),
                ElementsAre("recovery: going back failed: Kestro couldn't go back."));
    EXPECT_FALSE(fs::exists(record()));
}

// A record that is there but can't be read is not replaced by one line.
TEST_F(ReturnTest, ARecordThatCantBeReadIsLeftAsItIs) {
    goBack = [](bool) { return true; };
    fs::create_directories(record());
    LogCapture log;
    EXPECT_EQ(recover(""), 1);
    EXPECT_THAT(log.messages("recovery: could not record"),
                ElementsAre("recovery: could not record tree " + s12(tree(O2)) + " in engine-fallback: " +
                            record().string() + " can't be read"));
    EXPECT_TRUE(fs::is_directory(record()));
}
