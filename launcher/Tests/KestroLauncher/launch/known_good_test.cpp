/*
 * Checks when a commit is recorded under refs/kestro/known-good and when that record can be used
 * to start again. Each test drives a launcher over a real checkout and judges it by the ref's
 * value, the answers it gives and the lines it logs. While a hydration runs, a mark for the app
 * bundle is only owed, and it is written when the hydration ends; at other times it is written at
 * once. The fixture's checkout, commits and log are shared by the steps of a test, so their order
 * matters.
 */
#include "launch/launcher.h"

#include "install/engine_runtime.h"
#include "supervision_fixture.h"

#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestro;
using kestro::test::finishHydration;
using kestro::test::SupervisionTest;
using kestro::test::TestLauncher;
using testing::ElementsAre;
using testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

using KnownGood = SupervisionTest;

}  // namespace

TEST_F(KnownGood, AStableBundleRunDuringHydrationIsMarkedOnceWhenItEnds) {
    auto launcher = this->launcher({});
    Launcher& l = **launcher;
    // Setting the flag by hand keeps the launcher in mid-hydration until finishHydration below, so
    // both marks have to wait.
    l.hydration([](Launcher::Hydration& hydration) { hydration.hydrating = true; });

    // Two stable runs meanwhile: only the later is marked, once, at the end.
    l.markBundleKnownGood(parent);
    l.markBundleKnownGood(head);
    EXPECT_EQ(knownGood(), "");
    EXPECT_THAT(log.messages("supervisor: 60s stable on the app bundle"),
                ElementsAre("supervisor: 60s stable on the app bundle " + parent.substr(0, 12) +
                                "; marking it known-good once setup finishes",
                            "supervisor: 60s stable on the app bundle " + head.substr(0, 12) +
                                "; marking it known-good once setup finishes"));
    finishHydration(l);
    // The later call replaced the owed commit, so head is written and parent is not; the exact
    // match on the log shows a single write.
    EXPECT_EQ(knownGood(), head);
    EXPECT_THAT(log.messages("supervisor: 60s stable; "),
                ElementsAre("supervisor: 60s stable; refs/kestro/known-good = " + head.substr(0, 12) +
                            " (the app bundle's)"));
    // The debt is cleared once paid, so nothing is left to be marked a second time.
    EXPECT_FALSE(l.hydration([](Launcher::Hydration& hydration) { return hydration.knownGoodOwed.has_value(); }));

    // After the hydration has ended, at once.
    l.markBundleKnownGood(parent);
    // The ref moves from head to parent: the commit marked last wins, whatever was recorded
    // before.
    EXPECT_EQ(knownGood(), parent);
    EXPECT_THAT(log.messages("supervisor: 60s stable; "), testing::SizeIs(2));
}

TEST_F(KnownGood, MarkingLogsWhyItCouldNot) {
    auto launcher = this->launcher({});
    (*launcher)->markKnownGood(std::string(40, 'e'));
    // Forty e's form a valid id with no object behind it, so git itself refuses the update and the
    // ref stays absent.
    EXPECT_EQ(knownGood(), "");
    const auto failed = log.messages("supervisor: could not mark known-good: ");
    ASSERT_EQ(failed.size(), 1u);
    // Only the start is compared, as what follows are git's own words.
    EXPECT_THAT(failed[0], testing::StartsWith("supervisor: could not mark known-good: git update-ref failed"));

    // A hydration that left no checkout.
    fs::rename(checkout.app / ".git", dir / "elsewhere.git");
    (*launcher)->markKnownGood(head);
    EXPECT_THAT(log.messages("supervisor: " + head.substr(0, 12)),
                ElementsAre("supervisor: " + head.substr(0, 12) +
                            " ran stable, but its checkout isn't there; not marking it known-good"));
}

TEST_F(KnownGood, HasKnownGoodAsksGitOnlyOnceItIsMade) {
    // Recorded before either launcher exists, so the first false below can't come from a missing
    // ref.
    checkout.run({"update-ref", "refs/kestro/known-good", head});
    TestLauncher unprepared(root, Options{}, test::plainEnvironment(dir / "home"));
    EXPECT_FALSE(unprepared->hasKnownGood());
    // Asking must not set git up as a side effect.
    EXPECT_FALSE(unprepared->git());

    auto launcher = this->launcher({});
    EXPECT_TRUE((*launcher)->hasKnownGood());
    checkout.run({"update-ref", "-d", "refs/kestro/known-good"});
    // The same launcher sees the deletion, so the answer is not remembered from the first call.
    EXPECT_FALSE((*launcher)->hasKnownGood());
}

TEST_F(KnownGood, GoingBackStartsOfflineOnlyWithTheEnginePinnedThereInstalled) {
    const auto pin = [&](const std::string& version) {
        return checkout.commit(
            {{"packages/desktop/launcher.json", R"({"kestroEngine":{"version":")" + version + R"("}})" "\n"}},
            "pin " + version);
    };
    // These three commits are followed by another, so none of them is HEAD when it is asked about;
    // HEAD gets a case of its own below.
    const std::string pinned = pin("1.2.3");
    const std::string unpinned = checkout.commit({{"packages/desktop/launcher.json", "{}\n"}}, "unpin");
    const std::string escaping = pin("../../elsewhere");
    checkout.commit({{"c.txt", "c\n"}}, "later");

    // Nothing made yet.
    TestLauncher unprepared(root, Options{}, test::plainEnvironment(dir / "home"));
    checkout.run({"update-ref", "refs/kestro/known-good", pinned});
    EXPECT_FALSE(unprepared->knownGoodStartsOffline());

    auto launcher = this->launcher({});
    Launcher& l = **launcher;
    const fs::path folder = Install::engineFolder(l.paths(), "1.2.3");
    // Points the ref at the commit, or deletes it for an empty string, then asks. Each answer also
    // depends on the files present at that moment, so the steps can't be reordered.
    const auto answer = [&](const std::string& knownGood) {
        if (knownGood.empty())
            checkout.run({"update-ref", "-d", "refs/kestro/known-good"});
        else
            checkout.run({"update-ref", "refs/kestro/known-good", knownGood});
        return l.knownGoodStartsOffline();
    };

    EXPECT_FALSE(answer(""));  // none recorded
    EXPECT_FALSE(answer(pinned));  // not installed
    fs::create_directories(folder);
    test::writeFile(folder / "kestro-engine", "#!/bin/sh\n");
    EXPECT_FALSE(answer(pinned));  // not executable
    // Only the permission changes between the two answers, so the execute bit alone turns false
    // into true.
    fs::permissions(folder / "kestro-engine", fs::perms::owner_all);
    EXPECT_TRUE(answer(pinned));
    EXPECT_FALSE(answer(unpinned));  // pins no engine
    // A version that is no plain name never leads out of its folder.
    fs::create_directories(l.paths().root / "runtimes" / "kestro-engine-..");
    fs::create_directories(l.paths().root / "runtimes" / "elsewhere");
    test::writeFile(l.paths().root / "runtimes" / "elsewhere" / "kestro-engine", "#!/bin/sh\n");
    fs::permissions(l.paths().root / "runtimes" / "elsewhere" / "kestro-engine", fs::perms::owner_all);
    // Put after "kestro-engine-", this version gives runtimes/kestro-engine-../../elsewhere, which
    // resolves to runtimes/elsewhere. Both folders exist and the engine there is executable, so a
    // plain path lookup would find it.
    EXPECT_FALSE(answer(escaping));
    EXPECT_FALSE(answer(checkout.run({"rev-parse", "HEAD"})));  // HEAD is already there
    // A new commit id over HEAD's own tree: comparing ids alone would take it for another version.
    const std::string sameTree = checkout.run({"commit-tree", "-m", "same", "HEAD^{tree}"}, checkout.maker());
    EXPECT_FALSE(answer(sameTree));

    // The engine inside an application bundle of that folder.
    fs::remove(folder / "kestro-engine");
    // An entry that is no .app, which the search has to pass over.
    fs::create_directories(folder / "Notes.txt");
    fs::create_directories(folder / "Some.app" / "Contents" / "MacOS");
    test::writeFile(folder / "Some.app" / "Contents" / "MacOS" / "kestro-engine", "#!/bin/sh\n");
    fs::permissions(folder / "Some.app" / "Contents" / "MacOS" / "kestro-engine", fs::perms::owner_all);
    // The plain executable was removed above, so only the one inside Some.app can give this
    // answer.
    EXPECT_TRUE(answer(pinned));
    // Being asked is silent, also when the answer is false.
    EXPECT_THAT(log.messages("supervisor: "), IsEmpty());
}
