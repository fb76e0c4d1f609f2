// Launch attempts as the main loop makes them: a real checkout cloned from a
// source on this machine, the fake application as the engine, and what each
// way a run ends leads to.

#include "main_loop_fixture.h"

#include "base/files.h"
#include "counts/setup_report.h"
#include "support/test_server.h"

#include <gmock/gmock.h>

using namespace kestro;
using namespace std::chrono_literals;
using kestro::test::MainLoopRun;
using kestro::test::StartTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using LaunchAttempts = StartTest;

// After "ready" this is an ordinary quit and the loop returns 0; without it, the same exit counts
// as a failed start.
const std::string kQuits = "exit 0";

// Exit code 75 asks for a relaunch. The launcher then passes the restart gate, which tries the
// newer installed launcher, fails, and starts the current version again.
TEST_F(LaunchAttempts, ARelaunchRequestStartsItAgainThroughTheRestartGateWithTheHoldItSentLast) {
    const json hold = {{"op", "hold"},
                       {"image", (dir / "picture.png").string()},
                       {"frame", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}}}};
    // The marker file makes "once" apply to the first run only: that run exits with 75, and the
    // second goes on to the plain quit, which gives two spawns and a result of 0.
    publish({"ready", "send " + hold.dump(), "once " + (dir / "relaunched").string() + " exit 75", kQuits});
    // A newer installed launcher that can't be started: the restart gate tries it, then starts this version.
    test::writeFile(dir / "apps/Kestro.app/Contents/Info.json", R"({"CFBundleVersion":"121"})");
    auto launcher = launcherWithUpdates();
    MainLoopRun run(*launcher);
    EXPECT_EQ(run.finish(), 0);

    EXPECT_EQ(run.spawned(), 2u);
    const auto messages = run.log.messages();
    // Positions in the log show the order of events. A missing line sits at end(), so a line found
    // before one that is known to be present is itself present.
    const auto at = [&](const std::string& line) { return std::find(messages.begin(), messages.end(), line); };
    const auto relaunch = at("launcher: relaunch requested");
    ASSERT_NE(relaunch, messages.end());
    EXPECT_LT(at("launcher: the update check is still running; starting the current version"), relaunch);
    const auto gate = at("update: handing over to 121");
    EXPECT_GT(gate, relaunch);
    EXPECT_LT(gate, at("launcher: handing over to 121 failed; starting the current version"));
    // Closes the chain: this line is before end(), so the hand-over line that precedes it was
    // logged too.
    EXPECT_LT(at("launcher: handing over to 121 failed; starting the current version"), messages.end());
    // Nothing of the failed hand-over stays behind.
    EXPECT_FALSE(fs::exists(root / "launcher-handover-hold.json"));
    // The hold must be gone from memory as well as from disk, or a later restart could pick up a
    // stale one.
    EXPECT_FALSE((*launcher)->restartHold.has_value());
    EXPECT_THAT(messages, Contains("launcher: Kestro quit; exiting"));
    EXPECT_EQ(run.view().phase, LauncherViewState::Phase::running);
    EXPECT_EQ((*launcher)->recoveryCount, 0);
}

// One early crash leads to another try of the same version; the second in a row makes the launcher
// return to the commit in refs/kestro/known-good and start that.
TEST_F(LaunchAttempts, TwoEarlyCrashesOfOneVersionGoBackToTheLastWorkingVersionAndStartIt) {
    const std::string working = publish({"ready", kQuits});
    install();
    // Each restart's gate tries a newer installed launcher that can't be started.
    test::writeFile(dir / "apps/Kestro.app/Contents/Info.json", R"({"CFBundleVersion":"121"})");
    auto launcher = launcherWithUpdates();
    // Recorded by hand, as nothing here runs long enough to earn it. It needs the checkout that
    // install() made.
    checkoutGit().run({"update-ref", "refs/kestro/known-good", working}, app);
    // Committed on top of the working version, so HEAD and known-good differ and there is
    // somewhere to go back to.
    const std::string failing =
        commitInCheckout(**launcher, {"ready", "out it went wrong\\n", "sleep 20", "crash"});

    MainLoopRun run(*launcher);
    EXPECT_EQ(run.finish(), 0);

    EXPECT_EQ(head(), working);
    // Two runs of the failing version and one of the working one.
    EXPECT_EQ(run.spawned(), 3u);
    const auto crashes = run.log.messages("launcher: Kestro crashed ");
    ASSERT_EQ(crashes.size(), 2u);
    EXPECT_EQ(crashes[0], "launcher: Kestro crashed 0s after ready (signal 11); early crashes in a row 1");
    EXPECT_EQ(crashes[1], "launcher: Kestro crashed 0s after ready (signal 11); early crashes in a row 2");
    // Once for each of the two restarts; the first start tries no hand-over.
    EXPECT_EQ(run.log.messages("launcher: handing over to 121 failed; starting the current version").size(), 2u);
    // The file names the version left behind by its tree id, while the returned-from ref below
    // holds its commit id.
    EXPECT_EQ(test::readFile(root / "engine-fallback"), tree(failing) + " local\n");
    EXPECT_EQ(checkoutGit().run({"rev-parse", "refs/kestro/returned-from"}, app), failing);
    // Going back spends the pair of crashes: count and key are both cleared, so the restored
    // version starts with a clean record.
    EXPECT_EQ((*launcher)->earlyCrashes.count, 0);
    EXPECT_FALSE((*launcher)->earlyCrashes.key.has_value());
    EXPECT_EQ((*launcher)->recoveryCount, 0);
}

// With a single published version and no known-good ref there is no way back or forward, so the
// second early crash ends in the failure view.
TEST_F(LaunchAttempts, TwoEarlyCrashesWithNowhereToGoShowTheFailureWithTheLastOutput) {
    publish({"ready", "out first line\\nlast line\\n", "sleep 20", "crash"});
    auto launcher = this->launcher();
    MainLoopRun run(*launcher);
    // The failure view stays up until it is closed, so finish() can only be called after the close
    // below; it then returns 1 instead of the 0 of a normal quit.
    ASSERT_TRUE(run.until([&] { return run.view().phase == LauncherViewState::Phase::failed; }));

    const LauncherViewState& failed = run.view();
    EXPECT_EQ(failed.reason, "Kestro crashed twice shortly after starting (signal 11).");
    EXPECT_EQ(failed.title, "");
    // Other lines may be mixed into the output, so only the presence of these two and the place of
    // the last are fixed.
    EXPECT_THAT(failed.output, testing::IsSupersetOf({"first line", "last line"}));
    EXPECT_EQ(failed.output.back(), "last line");
    EXPECT_TRUE(failed.offerRecovery);
    EXPECT_TRUE(failed.canRepair);
    EXPECT_FALSE(failed.undoBesideRetry);
    EXPECT_EQ(failed.version, head().substr(0, 7));
    EXPECT_EQ(run.spawned(), 2u);
    EXPECT_THAT(run.log.messages(),
                Contains("launcher: failure: Kestro crashed twice shortly after starting (signal 11)."));
    // Copied before the window closes, so the comparison with lastFailure doesn't depend on what
    // the view holds afterwards.
    const std::vector<std::string> shown = failed.output;

    (*launcher)->ui.perform("close", 0);
    EXPECT_EQ(run.finish(), 1);
    ASSERT_TRUE((*launcher)->lastFailure.has_value());
    EXPECT_EQ((*launcher)->lastFailure->output, shown);
    // Reached two, so the record starts over.
    EXPECT_EQ((*launcher)->earlyCrashes.count, 0);
}

// A crash counts as early only within stableSeconds of ready. Past that the launcher just starts
// the same version again, without counting towards going back.
TEST_F(LaunchAttempts, ACrashAfterTheStablePeriodStartsItAgainAndCountsNothing) {
    publish({"ready", "sleep 600", "once " + (dir / "crashed").string() + " crash", kQuits});
    Options given;
    // The script sleeps 600 milliseconds after ready, three times this limit of 200, so the crash
    // falls clearly outside it.
    given.stableSeconds = 0.2;
    auto launcher = this->launcher(given);
    MainLoopRun run(*launcher);
    EXPECT_EQ(run.finish(), 0);

    EXPECT_EQ(run.spawned(), 2u);
    // Roughly 0.6 seconds after ready is logged as 0s because whole seconds are shown; the zero at
    // the end is the count that matters.
    EXPECT_THAT(run.log.messages("launcher: Kestro crashed "),
                ElementsAre("launcher: Kestro crashed 0s after ready (signal 11); early crashes in a row 0"));
    EXPECT_EQ((*launcher)->earlyCrashes.count, 0);
    // Nothing went back anywhere.
    EXPECT_FALSE(fs::exists(root / "engine-fallback"));
}

TEST_F(LaunchAttempts, AQuitBeforeReadyWithNothingToGoBackToMovesToANewerPublishedVersion) {
    // Published and installed before the newer one exists, so the checkout is one version behind
    // its source when the loop starts.
    const std::string quitting = publish({kQuits});
    install();
    const std::string newer = publish({"ready", kQuits});
    auto launcher = this->launcher();
    // A crash of the version before: the move forward starts the count over.
    sk_early_crash((*launcher)->earlyCrashes, "tree", "local", 1, 60);

    MainLoopRun run(*launcher);
    EXPECT_EQ(run.finish(), 0);

    EXPECT_EQ(head(), newer);
    EXPECT_NE(quitting, newer);
    // The quitting version runs once and the newer one once; a quit before ready is not tried
    // again on the same version.
    EXPECT_EQ(run.spawned(), 2u);
    EXPECT_THAT(run.log.messages(), Contains("launcher: Kestro quit before it finished starting."));
    // The crash recorded above is gone, key included, so it is not held against the newer version.
    EXPECT_EQ((*launcher)->earlyCrashes.count, 0);
    EXPECT_FALSE((*launcher)->earlyCrashes.key.has_value());
}

// Nothing is marked known-good and nothing newer is published, so the quit is shown as a failure
// at once.
TEST_F(LaunchAttempts, AQuitBeforeReadyWithNoWayOutIsAStartFailureWithItsOutput) {
    publish({"err no display\\n", kQuits});
    auto launcher = this->launcher();
    (*launcher)->setup().begin(SetupReport::Stage::install, "start");
    MainLoopRun run(*launcher);
    ASSERT_TRUE(run.until([&] { return run.view().phase == LauncherViewState::Phase::failed; }));

    EXPECT_EQ(run.view().reason, "Kestro quit before it finished starting.");
    EXPECT_EQ(run.view().output.back(), "no display");
    // The install stage begun above is closed by the failed start, and closed as failed rather
    // than left running.
    EXPECT_FALSE((*launcher)->setup().active(SetupReport::Stage::install));
    EXPECT_TRUE((*launcher)->setup().installFailed());
    // Unlike a first early crash, a quit before ready brings no second try.
    EXPECT_EQ(run.spawned(), 1u);
    (*launcher)->ui.perform("close", 0);
    EXPECT_EQ(run.finish(), 1);
}

// A failure the application reports itself is acted on the first time, without waiting for a
// second as early crashes do.
TEST_F(LaunchAttempts, AReportedFailureGoesBackToTheLastWorkingVersionAndStartsIt) {
    const std::string working = publish({"ready", kQuits});
    install();
    // Each restart's gate tries a newer installed launcher that can't be started.
    test::writeFile(dir / "apps/Kestro.app/Contents/Info.json", R"({"CFBundleVersion":"121"})");
    auto launcher = launcherWithUpdates();
    checkoutGit().run({"update-ref", "refs/kestro/known-good", working}, app);
    // The run connects and then reports a failure without ever sending ready.
    const std::string failing = commitInCheckout(**launcher, {"startup host-connected", "fail the database is locked"});

    MainLoopRun run(*launcher);
    EXPECT_EQ(run.finish(), 0);

    EXPECT_EQ(head(), working);
    // One run of the failing version, then one of the working version.
    EXPECT_EQ(run.spawned(), 2u);
    EXPECT_THAT(run.log.messages(), Contains("launcher: Kestro reported a problem: the database is locked"));
    EXPECT_EQ(test::readFile(root / "engine-fallback"), tree(failing) + " local\n");
    EXPECT_EQ(checkoutGit().run({"rev-parse", "refs/kestro/returned-from"}, app), failing);
    EXPECT_EQ((*launcher)->recoveryCount, 0);
}

// Both ways out in turn: the failing version gives way to the known-good one, and when that quits
// too, the launcher moves on to the newest published version.
TEST_F(LaunchAttempts, AQuitBeforeReadyGoesBackFirstAndThenPullsForward) {
    // The last working version quits before ready here too; a newer published one starts.
    const std::string working = publish({kQuits});
    install();
    auto launcher = this->launcher();
    checkoutGit().run({"update-ref", "refs/kestro/known-good", working}, app);
    const std::string failing = commitInCheckout(**launcher, {"err failing\n", kQuits});
    // Published after the checkout was made, so it has to be fetched before it can run.
    const std::string newer = publish({"ready", kQuits});

    MainLoopRun run(*launcher);
    EXPECT_EQ(run.finish(), 0);

    EXPECT_EQ(head(), newer);
    // The failing, the known-good and the newer version run once each; the first two account for
    // the two quits counted below.
    EXPECT_EQ(run.spawned(), 3u);
    EXPECT_EQ(run.log.messages("launcher: Kestro quit before it finished starting.").size(), 2u);
    // Back to the last working version first, from the failing one only.
    EXPECT_EQ(test::readFile(root / "engine-fallback"), tree(failing) + " local\n");
    // Still the failing commit: moving forward from the known-good version did not overwrite it.
    EXPECT_EQ(checkoutGit().run({"rev-parse", "refs/kestro/returned-from"}, app), failing);
    const auto messages = run.log.messages();
    // Searched by its beginning, since the rest of the line varies with the commit ids; the
    // version gone back to appears by the first 12 characters of its id.
    const auto wentBack = std::find_if(messages.begin(), messages.end(), [](const std::string& line) {
        return line.starts_with("recovery: went back from ");
    });
    ASSERT_NE(wentBack, messages.end());
    EXPECT_THAT(*wentBack, HasSubstr(working.substr(0, 12)));
    EXPECT_EQ((*launcher)->recoveryCount, 0);
}

TEST_F(LaunchAttempts, AReportedFailureIsShownAsItWasReported) {
    publish({"startup host-connected", "fail the database is locked"});
    auto launcher = this->launcher();
    MainLoopRun run(*launcher);
    ASSERT_TRUE(run.until([&] { return run.view().phase == LauncherViewState::Phase::failed; }));
    EXPECT_EQ(run.view().reason, "Kestro reported a problem: the database is locked");
    EXPECT_EQ(run.spawned(), 1u);
    // Ends the loop without the window's close action; a shown failure still gives 1.
    run.stop();
    EXPECT_EQ(run.finish(), 1);
}

// An error of the preparation: its first line is the reason, the last 40
// lines after it the output, empty ones kept.
TEST_F(LaunchAttempts, AnErrorOfSeveralLinesBecomesTheReasonAndTheLastFortyLines) {
    publish({kQuits});
    std::string engine = (dir / "no-engine").string() + "\nsecond\n\n";
    for (int line = 1; line <= 45; ++line) engine += "line " + std::to_string(line) + "\n";
    Options given;
    // The error message quotes this path, so line breaks in the path are a simple way to get an
    // error of many lines.
    given.engineBin = engine + "last";
    auto launcher = this->launcher(given);
    MainLoopRun run(*launcher);
    ASSERT_TRUE(run.until([&] { return run.view().phase == LauncherViewState::Phase::failed; }));

    const LauncherViewState& failed = run.view();
    EXPECT_EQ(failed.reason, (dir / "no-engine").string());
    ASSERT_EQ(failed.output.size(), 40u);
    EXPECT_EQ(failed.output.front(), "line 7");
    EXPECT_EQ(failed.output.back(), "last is not an executable kestro-engine.");
    // The engine is refused during preparation, before anything is started.
    EXPECT_EQ(run.spawned(), 0u);
    run.stop();
    EXPECT_EQ(run.finish(), 1);
}

TEST_F(LaunchAttempts, StoppingTheWaitForTheNetworkFromTheWindowEndsLikeAQuit) {
    Options given;
    // Nothing is expected to answer on this local port, so the source looks unreachable and setup
    // waits for a connection instead of failing.
    given.source = "http://127.0.0.1:9/app-source.git";
    auto launcher = this->launcher(given);
    MainLoopRun run(*launcher);
    // The status text is the sign that the wait has begun; closing earlier would test a different
    // moment.
    ASSERT_TRUE(run.until([&] { return run.view().status == "Waiting for your connection…"; }));
    (*launcher)->ui.perform("close", 0);

    // Closing during the wait counts as a quit and gives 0, while closing a failure view gives 1.
    EXPECT_EQ(run.finish(), 0);
    EXPECT_THAT(run.log.messages(), Contains("ui: closed while setup waits; stopping it"));
    EXPECT_THAT(run.log.messages(),
                Contains("launcher: setup stopped while it waited; the next start carries on from what it has"));
    EXPECT_THAT(run.log.messages(), Contains("launcher: Kestro quit; exiting"));
    EXPECT_EQ((*launcher)->recoveryCount, 0);
}

TEST_F(LaunchAttempts, AWaitForTheNetworkThatRunsOutIsASetupDownloadFailure) {
    auto environment = this->environment();
    // Cuts the wait to one second, so it runs out within the test.
    environment["KESTRO_LAUNCHER_NET_WAIT_SECONDS"] = "1";
    Options given;
    given.source = "http://127.0.0.1:9/app-source.git";
    auto launcher = this->launcher(given, environment);
    MainLoopRun run(*launcher);
    ASSERT_TRUE(run.until([&] { return run.view().phase == LauncherViewState::Phase::failed; }));

    const LauncherViewState& failed = run.view();
    EXPECT_EQ(failed.title, "Couldn’t finish downloading Kestro");
    EXPECT_EQ(failed.reason, "Check your connection, then try again. Kestro keeps what it already downloaded.");
    ASSERT_EQ(failed.output.size(), 1u);
    // Unlike a failed start, a failed download offers neither recovery nor repair; the reason text
    // only asks to try again.
    EXPECT_FALSE(failed.offerRecovery);
    EXPECT_FALSE(failed.canRepair);
    EXPECT_FALSE(failed.undoBesideRetry);
    (*launcher)->ui.perform("close", 0);
    EXPECT_EQ(run.finish(), 1);
}

TEST_F(LaunchAttempts, ForElectronASignedAppThatCantBeDownloadedIsADownloadFailure) {
    publish({kQuits}, {{"packages/desktop/electron/start.mjs", "// Electron's start\n"}});
    test::TestServer server;
    // The server has no route for this path, so the signed app can't be had. The variable is set
    // before the launcher is made and, being declared first, outlives it.
    test::ScopedEnv identity("KESTRO_LAUNCHER_ELECTRON_IDENTITY_URL", server.url("/identity"));
    Options electron = options();
    electron.engine = "electron";
    // Removes the fake engine's path, so the launcher has to obtain Electron itself.
    electron.engineBin.reset();
    auto launcher = std::make_unique<test::TestLauncher>(root, electron, environment());
    MainLoopRun run(*launcher);
    ASSERT_TRUE(run.until([&] { return run.view().phase == LauncherViewState::Phase::failed; }));

    const LauncherViewState& failed = run.view();
    EXPECT_EQ(failed.title, "Couldn’t download Kestro");
    EXPECT_EQ(failed.reason,
              "Kestro needs its signed app to keep your Mac's permissions. Check your connection and try again.");
    ASSERT_EQ(failed.output.size(), 1u);
    // Only the start is fixed; the cause of the failed download follows the colon.
    EXPECT_TRUE(failed.output[0].starts_with("Kestro couldn't download its signed app (Electron 30.10.1): "))
        << failed.output[0];
    EXPECT_FALSE(failed.offerRecovery);
    EXPECT_FALSE(failed.canRepair);
    EXPECT_EQ(run.spawned(), 0u);
    (*launcher)->ui.perform("close", 0);
    EXPECT_EQ(run.finish(), 1);
}

TEST_F(LaunchAttempts, TheSignedElectronCopyIsRetriedInOneLoopPerVersion) {
    test::TestServer server;
    test::ScopedEnv identity("KESTRO_LAUNCHER_ELECTRON_IDENTITY_URL", server.url("/identity"));
    auto environment = this->environment();
    environment["KESTRO_LAUNCHER_IDENTITY_RETRY_SECONDS"] = "2";
    auto launcher = this->launcher({}, environment);
    // Counts the requests for this version's pointer file, which stand for the attempts made so
    // far.
    const auto pointerAsks = [&] {
        size_t count = 0;
        for (const auto& request : server.requests())
            count += request.path.starts_with("/identity/33.2.1/") && request.path.ends_with(".current.sha256");
        return count;
    };

    // Repeated calls for one version must join the loop already running; identityRetry holds the
    // version it is for.
    for (int call = 0; call < 3; ++call) (*launcher)->retryIdentityInBackground("33.2.1");
    EXPECT_EQ((*launcher)->identityRetry, "33.2.1");
    test::LogCapture log;
    ASSERT_TRUE(test::waitForLog(log, "identity: retry for Electron 33.2.1 failed"));
    // Long enough for the asks of any extra loops to arrive, yet well under the two-second
    // interval, so a single loop has not asked again.
    std::this_thread::sleep_for(500ms);
    // One loop asks every two seconds; three would each have asked by now.
    EXPECT_EQ(pointerAsks(), 1u);
}

}  // namespace
