/*
 * Runs hydrations in the background through the launcher and checks how each one ends: done,
 * pending, failed, or done while an engine is being supervised. A test sets up the server's answer
 * and the bundle, calls startHydration, which returns while the work goes on, and waits for
 * hydrationEnded before it reads final results. Progress shows in three places that have to agree:
 * the state reached through the hydration callback, the hydration file and the log. A commit noted
 * in knownGoodOwed is dealt with after the hydration has ended, whether that went well or not.
 */
#include "launch/launcher.h"

#include "base/text.h"
#include "hydration_fixture.h"
#include "supervision_fixture.h"

#include "support/fake_app.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <gtest/gtest.h>
#include <thread>

using namespace kestro;
using kestro::test::LogCapture;
namespace fs = std::filesystem;

namespace {

// Registered while statics are initialised, so it is in place before GoogleTest runs the tests.
// GoogleTest takes ownership of the object, which is why nothing here deletes it.
[[maybe_unused]] const auto* const pinnedRunKey = ::testing::AddGlobalTestEnvironment(new kestro::test::PinnedRunKey);

using BackgroundHydrationTest = test::HydrationTest;

// Reads the wait inside the callback and hands back a copy, so the test holds no reference into
// state the hydration may be changing. Empty means it is not waiting.
std::optional<RetryKind> waitingFor(Launcher& launcher) {
    return launcher.hydration([](Launcher::Hydration& h) { return h.wait; });
}

}  // namespace

TEST_F(BackgroundHydrationTest, ItEndsDoneAndThenMarksTheCommitThatRanStableMeanwhile) {
    install(c2, withHistory());
    // The debt is planted before the start and names the installed commit, so the checkout that
    // the hydration makes is the one the mark needs.
    hydrator().hydration([&](Launcher::Hydration& h) { h.knownGoodOwed = c2; });
    LogCapture log;

    hydrator().startHydration();
    ASSERT_TRUE(hydrationEnded());

    EXPECT_EQ(in({"rev-parse", "HEAD"}), c2);
    EXPECT_EQ(headSigned(), 1);
    EXPECT_TRUE(hydrator().hydrationSigned);
    nlohmann::json file = hydrationFile();
    EXPECT_EQ(file["pid"], ::getpid());
    // The pid differs from run to run and has been checked by itself. Without it the whole object
    // can be compared, which also proves that no error or waiting flag was left behind.
    file.erase("pid");
    EXPECT_EQ(file, (nlohmann::json{{"status", "done"}, {"step", "done"}}));
    const auto lines = log.messages();
    const auto done = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& line) { return line.starts_with("hydrate: done in "); });
    ASSERT_NE(done, lines.end());
    // Marked once, after the hydration made the checkout.
    EXPECT_EQ(in({"rev-parse", "refs/kestro/known-good"}), c2);
    const auto marked = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("refs/kestro/known-good = ") != std::string::npos;
    });
    ASSERT_NE(marked, lines.end());
    // Both iterators point into the same vector, so the smaller one is the line logged earlier.
    EXPECT_LT(done, marked);
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string& line) { return line.find("refs/kestro/known-good = ") != std::string::npos; }),
              1);
    // A mark that was made is no longer owed; a value left here would have the same commit marked
    // again.
    EXPECT_FALSE(hydrator().hydration([](Launcher::Hydration& h) { return h.knownGoodOwed; }));
}

TEST_F(BackgroundHydrationTest, WhileItWaitsForTheConnectionItShowsSoAndAStopLeavesTheRestToTheNextStart) {
    test::ClosedPort closed;
    answer(closed.url("/git/kestro/app-source.git"));
    // With no history pack in the bundle the git step has to fetch, and that is what brings the
    // closed port into play.
    install(c2, {std::nullopt, std::nullopt, treeOf(c2), "main"});
    LogCapture log;

    hydrator().startHydration();
    // The state in memory and the file are polled one after the other, because the file may be
    // written a moment after the wait is set.
    ASSERT_TRUE(eventually([&] { return waitingFor(hydrator()) == RetryKind::network; }));
    ASSERT_TRUE(eventually([&] { return hydrationFile().contains("waitingForConnection"); }));
    nlohmann::json waiting = hydrationFile();
    waiting.erase("pid");
    EXPECT_EQ(waiting, (nlohmann::json{{"status", "running"}, {"step", "git"}, {"waitingForConnection", true}}));
    const auto retryable = log.messages("hydrate: git fetch failed");
    ASSERT_EQ(retryable.size(), 1u);
    EXPECT_TRUE(retryable[0].ends_with(" (network; waiting for the connection)")) << retryable[0];

    // A second start while it runs changes nothing.
    hydrator().startHydration();
    EXPECT_EQ(waitingFor(hydrator()), RetryKind::network);

    // Abandoning ends the wait without counting as a failure: the file goes to pending and keeps
    // the step, and the git folder built so far stays for the next start.
    hydrator().hydration([](Launcher::Hydration& h) { h.abandon = true; });
    ASSERT_TRUE(hydrationEnded());
    nlohmann::json pending = hydrationFile();
    pending.erase("pid");
    EXPECT_EQ(pending, (nlohmann::json{{"status", "pending"}, {"step", "git"}}));
    const auto stopped = log.messages("hydrate: stopped waiting at git (git fetch failed");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_TRUE(stopped[0].ends_with("); the next start carries on")) << stopped[0];
    EXPECT_TRUE(fs::exists(app() / ".git-hydrate"));
    const auto lines = log.messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "hydrate: git"), 1);  // one thread only

    // Started again once the connection is back, it carries on from what it had.
    answer(remote());
    // The same launcher can start again because the abandoned run has ended. A start during that
    // run was ignored, as the single "hydrate: git" line above shows.
    hydrator().startHydration();
    ASSERT_TRUE(hydrationEnded());
    EXPECT_EQ(hydrationFile()["status"], "done");
    EXPECT_EQ(log.messages("hydrate: using"), std::vector<std::string>{"hydrate: using what an earlier try fetched"});
    EXPECT_EQ(headSigned(), 1);
}

TEST_F(BackgroundHydrationTest, WithoutTheConnectionForItsWholeBudgetItFails) {
    // One second of waiting in total, so the hydration gives up within the test. The launcher has
    // to be started anew for the variable to count.
    relaunch({{"KESTRO_LAUNCHER_HYDRATE_WAIT_SECONDS", "1"}});
    test::ClosedPort closed;
    answer(closed.url("/git/kestro/app-source.git"));
    install(c2, {std::nullopt, std::nullopt, treeOf(c2), "main"});
    LogCapture log;

    hydrator().startHydration();
    ASSERT_TRUE(hydrationEnded());

    const nlohmann::json file = hydrationFile();
    EXPECT_EQ(file["status"], "failed");
    EXPECT_EQ(file["step"], "git");
    EXPECT_TRUE(file["error"].get<std::string>().starts_with("git fetch failed: ")) << file;
    // The expected line is built from the error in the file, so file and log must carry the same
    // text.
    EXPECT_EQ(log.messages("hydrate: failed at git: "),
              std::vector<std::string>{"hydrate: failed at git: " + file["error"].get<std::string>()});
    EXPECT_TRUE(fs::exists(app() / ".git-hydrate"));  // the next start carries on from it
}

TEST_F(BackgroundHydrationTest, AConnectionThatComesBackIsTriedAgainFromTheStepItFailedAt) {
    install(c2, {std::nullopt, std::nullopt, treeOf(c2), "main"});
    // The server refuses once with 503. The first fetch fails in a way worth retrying and the
    // second goes through, hence exactly one "trying again" line below.
    server.route("/git/kestro/app-source.git/info/refs", {{"status", 503}, {"times", 1}});
    LogCapture log;

    hydrator().startHydration();
    ASSERT_TRUE(hydrationEnded());

    EXPECT_EQ(hydrationFile()["status"], "done");
    EXPECT_EQ(log.messages("hydrate: trying again from "), std::vector<std::string>{"hydrate: trying again from git"});
    EXPECT_EQ(in({"rev-parse", "HEAD"}), c2);
}

TEST_F(BackgroundHydrationTest, AFailureWaitingCannotCureEndsItAtOnceAndAnOwedMarkIsStillTried) {
    Bundle bundle = withHistory();
    // The bundle names commit c2 but claims the tree of c1. No amount of waiting changes that, so
    // the hydration must fail without a retry.
    bundle.tree = treeOf(c1);
    install(c2, bundle);
    hydrator().hydration([&](Launcher::Hydration& h) { h.knownGoodOwed = c2; });
    LogCapture log;

    hydrator().startHydration();
    ASSERT_TRUE(hydrationEnded());

    const std::string why = "The app bundle's " + shortCommit(c2) + " has the tree " + shortCommit(treeOf(c2)) +
                            ", not the signed " + shortCommit(treeOf(c1)) + ".";
    nlohmann::json file = hydrationFile();
    file.erase("pid");
    EXPECT_EQ(file, (nlohmann::json{{"status", "failed"}, {"step", "git"}, {"error", why}}));
    EXPECT_EQ(log.messages("hydrate: failed"), std::vector<std::string>{"hydrate: failed at git: " + why});
    EXPECT_TRUE(log.messages("net: ").empty());
    EXPECT_EQ(log.messages("supervisor: "),
              std::vector<std::string>{"supervisor: " + shortCommit(c2) +
                                       " ran stable, but its checkout isn't there; not marking it known-good"});
    // The mark was tried and refused for want of a checkout, and the debt is dropped all the same
    // rather than kept for later.
    EXPECT_FALSE(hydrator().hydration([](Launcher::Hydration& h) { return h.knownGoodOwed; }));
}

TEST_F(BackgroundHydrationTest,
       TheEngineRunsStraightFromTheBundleWhileItsHydrationFinishesAndIsMarkedKnownGoodOnceAfterBoth) {
    // The packages beside git wait for the test, so the run becomes stable while the hydration still runs.
    const fs::path gate = dir / "gate";
    // The fake bun polls for the gate file every 50 ms, which holds the hydration open until the
    // test creates that file.
    test::writeFile(bunHook, "while [ ! -e '" + gate.string() +
                                 "' ]; do sleep 0.05; done\nmkdir -p node_modules\necho 'fake bun: installed'\n");
    Options options;
    options.backend = server.base();
    // The log shows this in whole seconds, so 0.2 appears as "0s" in the lines expected below.
    options.stableSeconds = 0.2;
    relaunch({{"KESTRO_FAKE_APP_SCENARIO", test::fakeAppScenario({"ready"})}, {"KESTRO_FAKE_APP_LIFETIME_MS", "60000"}},
             options);
    install(c2, withHistory());
    hydrator().tools(true);
    hydrator().engine = kestro::Install::ReadyRuntime{test::fakeApp(), "0123456789ab"};
    hydrator().bundleStage = true;
    hydrator().supervisionTimings = test::quickTimings();
    LogCapture log;

    std::optional<Launcher::Outcome> outcome;
    // superviseRun returns only when the run is over, so it gets a thread of its own. That thread
    // writes outcome, and the test reads it only after the join.
    std::thread run([&] { outcome = hydrator().superviseRun("/nowhere"); });
    ASSERT_TRUE(test::waitForLog(log, "supervisor: 0s stable on the app bundle"));
    EXPECT_TRUE(hydrator().hydration([](Launcher::Hydration& h) { return h.hydrating && !h.finished; }));
    // The raw call gives the exit code back instead of expecting success, since here the ref must
    // not exist yet although the run is already stable.
    EXPECT_NE(maker.raw({"rev-parse", "--verify", "-q", "refs/kestro/known-good"}, app()).code, 0);

    test::writeFile(gate, "");
    EXPECT_TRUE(hydrationEnded());
    // Only now is the engine asked to quit.
    hydrator().current.get()->postTimer("shutdown");
    run.join();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(describe(*outcome), "quit");

    EXPECT_EQ(in({"rev-parse", "refs/kestro/known-good"}), c2);
    EXPECT_EQ(hydrationFile()["status"], "done");
    const auto lines = log.messages();
    // Gives the index of the first line with the prefix. When there is none it records a failure
    // and returns lines.size(), so the test goes on and reports the rest too.
    const auto at = [&](const std::string& prefix) {
        const auto found =
            std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
        EXPECT_NE(found, lines.end()) << prefix;
        return found - lines.begin();
    };
    const auto parked = at("supervisor: 0s stable on the app bundle " + shortCommit(c2) +
                           "; marking it known-good once setup finishes");
    const auto done = at("hydrate: done in ");
    const std::string markLine =
        "supervisor: 0s stable; refs/kestro/known-good = " + shortCommit(c2) + " (the app bundle's)";
    const auto marked = at(markLine);
    const auto exited = at("supervisor: kestro-engine exited");
    EXPECT_LT(parked, done);
    EXPECT_LT(done, marked);
    // Both the mark and the exit must follow the end of the hydration. Their order between
    // themselves is left open, as the shutdown is posted while the mark may still be under way.
    EXPECT_LT(done, exited);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), markLine), 1);
}
