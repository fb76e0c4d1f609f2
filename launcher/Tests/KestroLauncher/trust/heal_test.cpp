// Healing a return made as a commit on top of the failed version, once
// something newer is published, on real checkouts with the launcher's hooks.

#include "LauncherUI/source_keeper.h"
#include "keeper_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestro;
using namespace kestro::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

// F failed on a line of history without K, the last working version; the
// return made R on top of F with K's tree, and this install committed C
// after it (HEAD).
class HealTest : public KeeperTest {
protected:
    std::string Root, K, F, R, C;

    void SetUp() override {
        KeeperTest::SetUp();
        Root = commit({{"app.js", "root\n"}, {"settings", "a\n"}}, "root");
        K = commit({{"app.js", "k\n"}}, "K");
        F = commitOn(Root, {{"app.js", "f\n"}, {"feature.js", "feature\n"}}, "F");
        at(F);
        for (const auto& c : {K, F}) sign(c);
        knownGood(K);
        const auto shared = host();
        ASSERT_EQ(sk_return_to_known_good(shared->raw(), 0), 0) << shared->error();
        R = head();
        ASSERT_EQ(message(R), std::string(SK_RETURN_MESSAGE));
        C = commit({{"settings", "mine\n"}}, "mine");
        at(C);
        sign(C);
    }

    int heal() {
        const auto shared = host();
        const int result = sk_heal_returned_version(shared->raw());
        error = shared->error();
        return result;
    }
    void expectClean() {
        EXPECT_EQ(status(), "");
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_TRUE(isSigned("HEAD"));
    }

    std::string error;
};

}  // namespace

TEST_F(HealTest, BringsBackWhatTheReturnTookOutWithThePublishedVersion) {
    const std::string S = commitOn(F, {{"fix.js", "fix\n"}}, "S");
    at(C);
    publish(S);
    LogCapture log;
    EXPECT_EQ(heal(), 0) << error;
    const std::string healed = head();
    EXPECT_THAT(log.messages("heal: "), ElementsAre("heal: brought back what " + s12(R) + " took out and took the published " +
                                                    s12(S) + ": " + s12(C) + " -> " + s12(healed)));
    EXPECT_EQ(parents(healed), C + " " + S);
    EXPECT_EQ(message(healed), std::string(SK_HEAL_MESSAGE));
    EXPECT_EQ(committer(healed), kKeeperIdentity);
    EXPECT_EQ(file("app.js"), "f\n");
    EXPECT_EQ(file("feature.js"), "feature\n");
    EXPECT_EQ(file("settings"), "mine\n");
    EXPECT_EQ(file("fix.js"), "fix\n");
    EXPECT_EQ(ref(SK_HEALED_RETURN_REF), R);
    EXPECT_THAT(taken, ElementsAre(S));
    expectClean();

    // Healed once: the return is not taken up again.
    LogCapture again;
    EXPECT_EQ(heal(), 1);
    EXPECT_THAT(again.messages(), IsEmpty());
    EXPECT_EQ(fetches, 1);
}

TEST_F(HealTest, NothingNewerPublishedLeavesTheReturnForLater) {
    publish(F);
    LogCapture log;
    EXPECT_EQ(heal(), 0) << error;
    EXPECT_THAT(log.messages(), ElementsAre("heal: " + s12(R) + " went back from " + s12(F) +
                                            "; nothing newer is published yet"));
    EXPECT_EQ(ref(SK_HEALED_RETURN_REF), std::nullopt);
    EXPECT_EQ(head(), C);
}

// The attempt is marked before it is made: a heal that can't be done is
// logged once and never tried again; so is one the host refuses.
TEST_F(HealTest, AHealThatCantBeDoneIsTriedOnce) {
    const std::string clash = commitOn(F, {{"settings", "published\n"}}, "S");
    at(C);
    publish(clash);
    LogCapture log;
    EXPECT_EQ(heal(), 0) << error;
    EXPECT_THAT(log.messages(), ElementsAre("heal: what came after " + s12(R) + " doesn't apply cleanly onto " + s12(F) +
                                            " and the published " + s12(clash) + "; leaving it"));
    EXPECT_EQ(ref(SK_HEALED_RETURN_REF), R);
    EXPECT_EQ(head(), C);
    EXPECT_THAT(taken, IsEmpty());
    EXPECT_EQ(heal(), 1);
    EXPECT_EQ(fetches, 1);

    run({"update-ref", "-d", std::string(SK_HEALED_RETURN_REF)});
    const std::string S = commitOn(F, {{"fix.js", "fix\n"}}, "S");
    at(C);
    publish(S);
    veto = "The app release " + s12(S) + " is refused: too old";
    LogCapture vetoed;
    EXPECT_EQ(heal(), 0) << error;
    EXPECT_THAT(vetoed.messages(), ElementsAre("heal: not taking the published " + s12(S) + ": " + *veto));
    EXPECT_EQ(ref(SK_HEALED_RETURN_REF), R);
    EXPECT_EQ(head(), C);
    EXPECT_EQ(heal(), 1);
}

TEST_F(HealTest, NothingToHealOrNotNow) {
    // Uncommitted changes: later, without a word or a fetch.
    writeFile(checkout.app / "new.txt", "new\n");
    LogCapture log;
    EXPECT_EQ(heal(), 0);
    fs::remove(checkout.app / "new.txt");

    // The same commit made by someone else is no return.
    const std::string lookalike = commitOn(F, {{"app.js", "k\n"}}, std::string(SK_RETURN_MESSAGE));
    at(lookalike);
    EXPECT_EQ(heal(), 1);
    at(K);
    EXPECT_EQ(heal(), 1);
    EXPECT_THAT(log.messages(), IsEmpty());
    EXPECT_EQ(fetches, 0);
}

TEST_F(HealTest, AFailedFetchIsAFailure) {
    fetch = []() -> std::string { throw LauncherError("Check your connection."); };
    EXPECT_EQ(heal(), -1);
    EXPECT_EQ(error, "Check your connection.");
    EXPECT_EQ(ref(SK_HEALED_RETURN_REF), std::nullopt);
}
