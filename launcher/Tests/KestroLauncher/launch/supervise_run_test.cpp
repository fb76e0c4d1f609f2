#include "launch/launcher.h"

#include "LauncherUI/source_keeper.h"
#include "base/logger.h"
#include "counts/setup_report.h"
#include "supervision_fixture.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"
#include "update/open_links.h"

#include "support/fake_app.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

using namespace kestro;
using namespace std::chrono_literals;
using kestro::test::fakeApp;
using kestro::test::LogCapture;
using kestro::test::readFile;
using kestro::test::SupervisionTest;
using kestro::test::TestLauncher;
using kestro::test::waitForLog;
using nlohmann::json;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using Kind = Launcher::Outcome::Kind;
using Phase = LauncherViewState::Phase;
using Stage = SetupReport::Stage;
namespace fs = std::filesystem;

namespace {

// Adds to the shared fixture what these tests need to act on a run while superviseRun holds the
// test's own thread.
class Supervision : public SupervisionTest {
protected:
    // Posts the timer to the running application once the log shows the line
    // (logged from now on) and the run has made the application current.
    std::jthread postAfter(TestLauncher& launcher, std::string line, std::string timer, int times = 1) {
        // The capture is created in the lambda's initialiser, so on the calling thread before the
        // new one starts; created inside the thread, it could miss a line logged early in the run.
        // The launcher is held by reference and the jthread joins on destruction, so callers keep
        // the result in a block that ends before the launcher does.
        return std::jthread([&launcher, since = std::make_shared<test::LogCapture>(), line = std::move(line),
                             timer = std::move(timer), times] {
            // If the line never shows, the timer is not posted, and the run has to end by its own
            // script.
            if (!waitForLog(*since, line)) return;
            // The awaited line may be logged before the application is made current, so this polls
            // for it: 2000 tries of 10 ms, about 20 seconds, then it gives up without posting.
            for (int tries = 0; tries < 2000; ++tries) {
                if (const auto current = launcher->current.get()) {
                    for (int i = 0; i < times; ++i) current->postTimer(timer);
                    return;
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }

    // Twelve characters is the length the log lines, the signing errors and the release name use;
    // the view's version uses seven.
    std::string shortHead() const { return head.substr(0, 12); }
};

}  // namespace

// The path "/nowhere" need not exist: it is the Electron wrapper, which goes unused while the
// launcher has an engine to run.
TEST_F(Supervision, ReadyThenQuitEndsTheRunWithTheWindowAwayAndTheStartFactsKept) {
    auto launcher = this->launcher({"startup window-painted", "startup host-connected", "ready", "exit 0"});
    const Launcher::Outcome outcome = (*launcher)->superviseRun("/nowhere");
    EXPECT_EQ(outcome.kind, Kind::quit) << describe(outcome);

    const LauncherViewState& view = launcher->view();
    EXPECT_EQ(view.phase, Phase::running);
    // The view shows the commit cut to seven characters, while the start facts below keep it
    // whole.
    EXPECT_EQ(view.version, head.substr(0, 7));
    // Fatal, because the next line dereferences the backend.
    ASSERT_NE(launcher->backend, nullptr);
    EXPECT_FALSE(launcher->backend->isVisible());

    const SetupStartup& startup = *(*launcher)->setupStartup;
    EXPECT_TRUE(startup.ready);
    // "host-connected" counts only straight after the spawn.
    EXPECT_EQ(startup.phase, "window-painted");
    // The termination is a coarse class, kept apart from the outcome's text: exit 0 and exit 1
    // have their own names, 3 and 75 both become "exit-other".
    EXPECT_EQ(startup.termination, "exit-0");
    EXPECT_EQ(startup.head, head);
    // Not known to be a published release: no release, and an engine of some other build.
    EXPECT_EQ(startup.appRelease, "other");
    EXPECT_EQ(startup.engineVersion, "other");
    // Reaching ready and quitting closes the start stage; a failed spawn, tested at the end,
    // leaves it open.
    EXPECT_FALSE((*launcher)->setup().active(Stage::start));
    // The run clears the current application when it ends, so a late timer finds nothing to be
    // posted to.
    EXPECT_EQ((*launcher)->current.get(), nullptr);
    EXPECT_THAT(log.messages("supervisor: "), Contains("supervisor: ready"));
    EXPECT_THAT(log.messages("supervisor: kestro-engine exited"),
                ElementsAre("supervisor: kestro-engine exited (exit 0)"));
}

// Three things decide the result: whether ready came first, whether an exit was announced, and the
// process's own status. Exit 0 before ready is "quitBeforeReady", but a plain "quit" once
// announced as expected; exit 75 means relaunch on either side of ready.
TEST_F(Supervision, HowTheApplicationEndsDecidesTheOutcome) {
    // The outcome is the text describe() gives, so one string covers both kind and detail; the
    // termination is compared separately because different outcomes can share one.
    const struct Case {
        std::vector<std::string> steps;
        bool selfTest;
        std::string outcome;
        std::string termination;
    } cases[] = {
        // Before ready.
        {{"out hello\\n", "exit 0"}, false, "quitBeforeReady", "exit-0"},
        {{"out hello\\n", "exit 0"}, true, "failed: Kestro quit before it finished starting.", "exit-0"},
        {{"exiting 0 expected", "exit 0"}, false, "quit", "exit-0"},
        {{"exit 3"}, false, "failed: Kestro stopped before it finished starting (exit 3).", "exit-other"},
        {{"signal 9"}, false, "failed: Kestro stopped before it finished starting (signal 9).", "signal-kill"},
        {{"exit 75"}, false, "relaunch", "exit-other"},
        // After ready.
        {{"ready", "out hello\\n", "crash"}, false, "crashed: signal 11", "signal-segv"},
        {{"ready", "exit 1"}, false, "crashed: exit 1", "exit-1"},
        {{"ready", "exit 75"}, false, "relaunch", "exit-other"},
        // The announced code decides, whatever the process's own status.
        {{"ready", "exiting 75", "exit 1"}, false, "relaunch", "exit-other"},
        {{"exiting 75", "signal 9"}, false, "relaunch", "exit-other"},
        {{"ready", "exiting 0", "exit 3"}, false, "quit", "exit-0"},
    };
    // Each case gets its own launcher, so the start facts read after the run belong to that case
    // alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.steps) + (c.selfTest ? " self-test" : ""));
        Options options;
        // Only the self-test flag differs between the first two rows: the same early exit 0 is a
        // quit for a user but a failure for a self-test.
        options.selfTest = c.selfTest;
        auto launcher = this->launcher(c.steps, options);
        const Launcher::Outcome outcome = (*launcher)->superviseRun("/nowhere");
        EXPECT_EQ(describe(outcome), c.outcome);
        EXPECT_EQ((*launcher)->setupStartup->termination, c.termination);
        // The output comes with every outcome that shows it.
        if (std::any_of(c.steps.begin(), c.steps.end(), [](const std::string& step) { return step.starts_with("out"); })) {
            // The check is limited to scripts with an "out" step, since the others print nothing
            // to look for.
            EXPECT_THAT(outcome.output, Contains("hello"));
        }
    }
}

TEST_F(Supervision, ACrashAfterReadyTellsHowLongItRan) {
    // It runs on for half a second from a request the launcher sends once it took the ready.
    auto launcher = this->launcher({"ready", "wait focus", "sleep 500", "crash"});
    // Declared outside the block so that it is read only after the poster thread has been joined.
    Launcher::Outcome outcome;
    {
        // The launcher logs ready before the focus is posted, so the application's 500 ms sleep
        // starts after the launcher's own count has begun.
        const auto poster = postAfter(*launcher, "supervisor: ready", "focus");
        outcome = (*launcher)->superviseRun("/nowhere");
    }
    ASSERT_EQ(outcome.kind, Kind::crashed) << describe(outcome);
    EXPECT_EQ(outcome.detail, "signal 11");
    // The sleep alone gives about 0.5 seconds; half of that is asked for, which leaves room for
    // timing differences while still ruling out zero.
    EXPECT_GE(outcome.sinceReady, 0.25);
    EXPECT_THAT(log.messages("supervisor: kestro-engine exited"),
                ElementsAre("supervisor: kestro-engine exited (signal 11)"));
}

TEST_F(Supervision, AReportedFailureStopsTheApplicationAndTheOutputAtItsExitIsShown) {
    // It outlives the SIGTERM until the SIGKILL, so what it does after the report is seen.
    auto launcher = this->launcher({"ignore-term", "startup window-painted", "fail boom", "fail",
                                    "out after the report\\n", "sleep 60000"});
    (*launcher)->supervisionTimings.process.killAfter = 1s;
    // The script would sleep for a minute, but the SIGTERM is ignored and the SIGKILL follows a
    // second later, so the run ends soon after the report.
    const Launcher::Outcome outcome = (*launcher)->superviseRun("/nowhere");
    // The first report decides the outcome; the later one, which carries no text and is logged as
    // "unknown", doesn't replace it.
    EXPECT_EQ(describe(outcome), "failed: Kestro reported a problem: boom");
    EXPECT_THAT(outcome.output, Contains("after the report"));
    // The second report is only logged.
    EXPECT_THAT(log.messages("supervisor: kestro-engine reported failure: "),
                ElementsAre("supervisor: kestro-engine reported failure: boom",
                            "supervisor: kestro-engine reported failure: unknown"));
    // The reported failure outranks the way the process died: it was killed by a signal, yet no
    // signal is recorded here.
    EXPECT_EQ((*launcher)->setupStartup->termination, "reported-failure");
    EXPECT_EQ((*launcher)->setupStartup->phase, "window-painted");

    // Straight after the spawn, the report counts as connected.
    auto early = this->launcher({"fail early", "sleep 60000"});
    EXPECT_EQ(describe((*early)->superviseRun("/nowhere")), "failed: Kestro reported a problem: early");
    // No startup step was sent in this script, so the phase can only come from the report itself.
    EXPECT_EQ((*early)->setupStartup->phase, "host-connected");
}

TEST_F(Supervision, NoReadyInTimeFailsTheRunAndALateReadyIsRefused) {
    Options options;
    // Sixty seconds here and for the kill delay keep the real clocks out of the test; the time-out
    // is posted by hand instead.
    options.readyTimeout = 60;
    // It survives the SIGTERM, says ready too late, and then exits. The time-out
    // is posted once it has said it is still starting, however slowly it got there.
    const fs::path started = dir / "started";
    auto launcher = this->launcher(
        {"ignore-term", "out still starting\\n", "dump " + started.string(), "wait-term 60000", "ready", "exit 3"},
        options);
    (*launcher)->supervisionTimings.process.killAfter = 60s;
    Launcher::Outcome outcome;
    {
        std::jthread poster([&] {
            // Both conditions are needed: the file shows that the script has passed its output
            // step, and the current application is what the timer is posted to.
            if (!test::waitUntil([&] { return fs::exists(started) && (*launcher)->current.get(); }, 60s)) return;
            (*launcher)->current.get()->postTimer("ready-timeout");
        });
        // The call returns only once the application has exited by itself with 3, which is why the
        // late ready still reaches the launcher and can be refused.
        outcome = (*launcher)->superviseRun("/nowhere");
    }
    EXPECT_EQ(describe(outcome), "failed: Kestro didn't finish starting within 60 seconds");
    EXPECT_THAT(outcome.output, Contains("still starting"));
    EXPECT_THAT(log.messages("supervisor: no ready"), ElementsAre("supervisor: no ready within 60s"));
    EXPECT_THAT(log.messages("supervisor: kestro-engine reported ready"),
                ElementsAre("supervisor: kestro-engine reported ready after this run was ended; ignored"));
    EXPECT_THAT(log.messages("supervisor: kestro-engine exited"), ElementsAre("supervisor: kestro-engine exited (exit 3)"));
    // The record shows that SIGTERM did arrive, so the application was asked to stop even though
    // it ignored the request.
    EXPECT_THAT(readFile(record), HasSubstr("signal 15\n"));
    EXPECT_FALSE((*launcher)->setupStartup->ready);
    // The time-out stays the reason although the process later exits with 3, which would otherwise
    // count as "exit-other".
    EXPECT_EQ((*launcher)->setupStartup->termination, "timeout");
    // A failed start takes the view back to idle; after a run that quit, it stays at running.
    EXPECT_EQ(launcher->view().phase, Phase::idle);
}

// Codes out of range are clamped and fractions are rounded away from zero, so a non-zero number
// never turns into 0. For example 4294967296 is 2 to the 32nd, whose low 32 bits are all zero; it
// is taken as 2147483647 and the run counts as crashed.
TEST_F(Supervision, AnAnnouncedExitCodeNeverBecomesACleanExitItWasNot) {
    // The process itself exits with 0 in these cases. The kind of outcome follows the announced
    // code, while the detail still names the real status, hence "crashed: exit 0".
    const struct Case {
        std::string code;  // the member as the application wrote it
        std::string taken;
        std::string outcome;
        std::string termination;
    } cases[] = {
        {"2", "2", "crashed: exit 0", "exit-other"},
        {"4294967296", "2147483647", "crashed: exit 0", "exit-other"},  // not 0, as a 32-bit cut would make it
        {"4294967297", "2147483647", "crashed: exit 0", "exit-other"},  // not 1
        {"-4294967296", "-2147483648", "crashed: exit 0", "other"},
        {"1e20", "2147483647", "crashed: exit 0", "exit-other"},
        {"0.5", "1", "crashed: exit 0", "exit-1"},
        {"-0.5", "-1", "crashed: exit 0", "other"},
        {"75.0", "75", "relaunch", "exit-other"},
        {"\"75\"", "0", "quit", "exit-0"},  // not a number
        {"", "0", "quit", "exit-0"},        // none
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The code is spliced in as raw JSON, so its spelling reaches the parser untouched: "2"
        // gives {"op":"exiting","code":2}, and an empty string leaves the member out altogether.
        const std::string member = c.code.empty() ? "" : R"(,"code":)" + c.code;
        auto launcher = this->launcher({"ready", R"(send {"op":"exiting")" + member + "}", "exit 0"});
        // The fixture's log runs on through the whole test; a capture per case keeps earlier
        // cases' lines out of the exact match below.
        LogCapture captured;
        const Launcher::Outcome outcome = (*launcher)->superviseRun("/nowhere");
        EXPECT_EQ(describe(outcome), c.outcome);
        EXPECT_THAT(captured.messages("supervisor: kestro-engine is exiting"),
                    ElementsAre("supervisor: kestro-engine is exiting with " + c.taken));
        EXPECT_EQ((*launcher)->setupStartup->termination, c.termination);
    }
}

// An application that announced exit 0 but hangs in its teardown is stopped after the grace period
// of one second. The announced code still decides the outcome, both before and after ready, and
// the log says that cleanup is incomplete.
TEST_F(Supervision, ATeardownThatOutlivesItsGraceIsStoppedAndTheAnnouncedExitStands) {
    for (const bool ready : {true, false}) {
        SCOPED_TRACE(ready ? "ready" : "not ready");
        std::vector<std::string> steps{"ignore-term", "exiting 0", "sleep 60000"};
        // Ready has to go in front: the steps are played in order, and the sleep at the end would
        // hold it back.
        if (ready) steps.insert(steps.begin(), "ready");
        auto launcher = this->launcher(steps);
        (*launcher)->supervisionTimings.exitGrace = 1;
        LogCapture captured;
        const Launcher::Outcome outcome = (*launcher)->superviseRun("/nowhere");
        EXPECT_EQ(describe(outcome), ready ? "quit" : "quitBeforeReady");
        EXPECT_THAT(captured.messages("supervisor: kestro-engine's teardown"),
                    ElementsAre("supervisor: kestro-engine's teardown is still running 1s after it announced its exit; "
                                "terminating",
                                "supervisor: kestro-engine's teardown did not finish; its announced exit 0 stands but "
                                "cleanup is incomplete"));
        // The announced exit is recorded, not the signal that ended the process.
        EXPECT_EQ((*launcher)->setupStartup->termination, "exit-0");
    }
}

// A user who asks for a shut down gets "quit" however the application takes it. Anything less than
// a clean exit only adds a log line, except that a self-test, covered further down, treats it as a
// failure.
TEST_F(Supervision, AShutDownAlwaysEndsAsQuit) {
    // An empty list of unclean lines means that none may appear, since the lists are compared for
    // equality.
    const struct Case {
        std::vector<std::string> steps;
        std::vector<std::string> unclean;  // the lines saying it didn't quit cleanly
        bool waitedOut = false;            // the quit time-out runs out
    } cases[] = {
        {{"ready", "sleep 60000"}, {}},
        {{"on-quit exit 3", "ready", "sleep 60000"},
         {"supervisor: kestro-engine didn't quit cleanly when shut down (exit 3); quitting anyway"}},
        // It neither quits nor lets SIGTERM end it: the quit time-out, then SIGKILL.
        {{"on-quit ignore", "ignore-term", "ready", "sleep 60000"},
         {"supervisor: kestro-engine didn't quit cleanly when shut down (signal 9); quitting anyway"},
         true},
        // An announced non-zero exit is not clean, whatever the status.
        {{"on-quit ignore", "ready", "wait quit", "exiting 4", "exit 0"},
         {"supervisor: kestro-engine didn't quit cleanly when shut down (exit 0); quitting anyway"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.steps));
        auto launcher = this->launcher(c.steps);
        // Shortened only where the application ignores the request, so the other cases aren't cut
        // off by it before they have answered.
        if (c.waitedOut) (*launcher)->supervisionTimings.quitTimeout = 0.5;
        LogCapture captured;
        {
            // The poster waits for ready, so the shut down always falls in the running phase; the
            // test after this one covers it before ready.
            const auto poster = postAfter(*launcher, "supervisor: ready", "shutdown");
            EXPECT_EQ(describe((*launcher)->superviseRun("/nowhere")), "quit");
        }
        EXPECT_THAT(captured.messages("supervisor: Shut down"),
                    ElementsAre("supervisor: Shut down asks kestro-engine to quit"));
        EXPECT_EQ(captured.messages("supervisor: kestro-engine didn't quit cleanly"), c.unclean);
        // The application is asked once, even when it ignores the request and has to be killed.
        EXPECT_THAT(received("quit"), testing::SizeIs(1));
        // The record outlives a launcher, so without this the next case would count this one's
        // quit message too.
        std::filesystem::remove(record);
    }
    // This reads the fixture's log across all the cases: only the one with the shortened time-out
    // may have run into it.
    const auto timedOut = log.messages("supervisor: kestro-engine did not quit in time");
    EXPECT_THAT(timedOut, ElementsAre("supervisor: kestro-engine did not quit in time; terminating"));
}

// A shut down during the start still closes the start stage, so it isn't left open as if the start
// were going on, and ready stays false.
TEST_F(Supervision, AShutDownBeforeReadyClosesTheStartRunAsAbandoned) {
    auto launcher = this->launcher({"on-quit exit 0", "startup window-painted", "sleep 60000"});
    {
        // The spawn line is the trigger because this script never says ready.
        const auto poster = postAfter(*launcher, "supervisor: spawned", "shutdown");
        EXPECT_EQ(describe((*launcher)->superviseRun("/nowhere")), "quit");
    }
    EXPECT_FALSE((*launcher)->setup().active(Stage::start));
    EXPECT_EQ((*launcher)->setupStartup->termination, "exit-0");
    EXPECT_FALSE((*launcher)->setupStartup->ready);
}

TEST_F(Supervision, TheStablePeriodMarksTheHeadKnownGoodOnceAndNeverForAFailedRun) {
    Options options;
    // The period is logged in whole seconds, so 0.3 appears as "0s", the text the poster and the
    // checks look for.
    options.stableSeconds = 0.3;
    // It runs until the stable period has marked it.
    auto launcher = this->launcher({"ready", "sleep 60000"}, options);
    {
        const auto poster = postAfter(*launcher, "supervisor: 0s stable", "shutdown");
        EXPECT_EQ(describe((*launcher)->superviseRun("/nowhere")), "quit");
    }
    // The mark is the full commit; only the log line shortens it.
    EXPECT_EQ(knownGood(), head);
    EXPECT_THAT(log.messages("supervisor: 0s stable"),
                ElementsAre("supervisor: 0s stable; refs/kestro/known-good = " + shortHead()));

    // A run that failed before the stable period ends leaves the mark where it was,
    // though it outlives that period by its SIGTERM.
    checkout.commit({{"b.txt", "b\n"}});
    // The two times are chosen together: the period would end after 2 seconds while the
    // application, ignoring SIGTERM, lives until 4. If the failure didn't cancel the mark, it
    // would be set in between.
    options.stableSeconds = 2;
    auto failing = this->launcher({"ignore-term", "ready", "fail broken", "sleep 60000"}, options);
    (*failing)->supervisionTimings.process.killAfter = 4s;
    EXPECT_EQ(describe((*failing)->superviseRun("/nowhere")), "failed: Kestro reported a problem: broken");
    // The checkout has moved on to a new commit, so a wrongly set mark would differ from the
    // earlier head expected here.
    EXPECT_EQ(knownGood(), head);
    EXPECT_THAT(log.messages("supervisor: 0s stable"), testing::SizeIs(1));
}

// With a bundle run the stable period alone isn't enough: the mark is put off until hydration
// ends, and then it names the bundle's commit rather than the checkout's head.
TEST_F(Supervision, ARunFromTheAppBundleMarksTheBundlesCommitOnceItsHydrationHasEnded) {
    Options options;
    options.stableSeconds = 0.3;
    // It runs until the stable period is over.
    auto launcher = this->launcher({"ready", "sleep 60000"}, options);
    Launcher& l = **launcher;
    // The parent commit is used so that the mark can be told apart from the checkout's head.
    l.state.update(l.paths(), [&](LauncherState& state) { state.bundleCommit = parent; });
    l.bundleStage = true;
    l.setupPublishedBundle = true;
    // A hydration runs already, so ready starts none.
    l.hydration([](Launcher::Hydration& hydration) { hydration.hydrating = true; });

    {
        const auto poster = postAfter(*launcher, "supervisor: 0s stable", "shutdown");
        EXPECT_EQ(describe(l.superviseRun("/nowhere")), "quit");
    }
    // The stable period is over and the run has ended, but the hydration hasn't, so nothing is
    // marked yet.
    EXPECT_EQ(knownGood(), "");
    EXPECT_THAT(log.messages("supervisor: 0s stable"),
                ElementsAre("supervisor: 0s stable on the app bundle " + parent.substr(0, 12) +
                            "; marking it known-good once setup finishes"));
    // Ending the hydration sets the mark, even though the application it vouches for has already
    // quit.
    test::finishHydration(l);
    EXPECT_EQ(knownGood(), parent);

    // The readiness of the bundle is recorded once.
    const auto readyAt = l.state.current().bundleReadyAt;
    ASSERT_TRUE(readyAt);
    EXPECT_EQ(readyAt->size(), 20u);
    // Loading the state afresh shows that the time was written to disk and not just kept in
    // memory.
    EXPECT_EQ(LauncherState::load(l.paths()).bundleReadyAt, readyAt);
    // The view names no version and the start facts name no head, because the application didn't
    // run from the checkout.
    EXPECT_EQ(launcher->view().version, "");
    // The published bundle's commit, with the engine that started it.
    EXPECT_EQ(l.setupStartup->appRelease, parent.substr(0, 12));
    EXPECT_EQ(l.setupStartup->engineVersion, "0123456789ab");
    EXPECT_EQ(l.setupStartup->head, "");
}

TEST_F(Supervision, AStartOfThePublishedVersionIsCountedAsThatRelease) {
    // Pointing the remote-tracking branch at the head is what makes this commit count as
    // published; without it both facts would read "other".
    checkout.run({"update-ref", "refs/remotes/kestro-upstream/main", head});
    auto launcher = this->launcher({"exit 0"});
    (*launcher)->superviseRun("/nowhere");
    EXPECT_EQ((*launcher)->setupStartup->appRelease, shortHead());
    EXPECT_EQ((*launcher)->setupStartup->engineVersion, "0123456789ab");

    // Not from the built-in backend: never a published release.
    Options options;
    // The checkout and its remote-tracking branch stay the same, so the backend alone turns the
    // release and the engine version into "other".
    options.backend = "https://backend.invalid";
    auto elsewhere = this->launcher({"exit 0"}, options);
    (*elsewhere)->superviseRun("/nowhere");
    EXPECT_EQ((*elsewhere)->setupStartup->appRelease, "other");
    EXPECT_EQ((*elsewhere)->setupStartup->engineVersion, "other");
}

// Requests are answered in order, and the reply repeats the request's id as it came: a string, a
// fraction, or null when there was none. The fake application's own sign steps number theirs 1, 2
// and 3.
TEST_F(Supervision, SigningRequestsAreAnsweredOverTheChannel) {
    auto launcher = this->launcher({
        "ready",
        R"(send {"op":"sign-commit","id":"a","commit":"--all"})",
        R"(send {"op":"sign-commit","id":3.5,"commit":"main\u0001"})",
        R"(send {"op":"sign-commit"})",
        "sign-commit HEAD~1",
        "sign 0000000000000000000000000000000000000000",
        "sign",
        "exit 0",
    });
    EXPECT_EQ(describe((*launcher)->superviseRun("/nowhere")), "quit");

    const auto results = received("sign-result");
    // Fatal, because the checks below index into the list.
    ASSERT_EQ(results.size(), 6u);
    // A name that starts with dashes is refused, as is the next one, whose JSON escape decodes to
    // a control character.
    EXPECT_EQ(results[0], json({{"op", "sign-result"}, {"id", "a"}, {"ok", false}, {"error", "No commit to sign."}}));
    EXPECT_EQ(results[1], json({{"op", "sign-result"}, {"id", 3.5}, {"ok", false}, {"error", "No commit to sign."}}));
    EXPECT_EQ(results[2],
              json({{"op", "sign-result"}, {"id", nullptr}, {"ok", false}, {"error", "No commit to sign."}}));
    // A revision such as HEAD~1 is resolved first, and the reply carries the full commit it stands
    // for.
    EXPECT_EQ(results[3], json({{"op", "sign-result"}, {"id", 1}, {"ok", true}, {"commit", parent}}));
    // A sign request may name the commit it expects at HEAD; on a mismatch nothing is signed and
    // the error gives both in short form.
    EXPECT_EQ(results[4], json({{"op", "sign-result"},
                                {"id", 2},
                                {"ok", false},
                                {"error", "HEAD is " + shortHead() + ", not 000000000000."}}));
    EXPECT_EQ(results[5], json({{"op", "sign-result"}, {"id", 3}, {"ok", true}, {"commit", head}}));
    EXPECT_THAT(log.messages("signing: refused: "),
                ElementsAre("signing: refused: No commit to sign.", "signing: refused: No commit to sign.",
                            "signing: refused: No commit to sign.",
                            "signing: refused: HEAD is " + shortHead() + ", not 000000000000."));

    // Both signatures hold for the launcher's own signer.
    SharedHost host(*(*launcher)->git(), *(*launcher)->signer(), checkout.app);
    // Asking through the shared host checks the signatures themselves, not just the replies that
    // claimed success.
    EXPECT_EQ(sk_commit_is_signed(host.raw(), head), 1);
    EXPECT_EQ(sk_commit_is_signed(host.raw(), parent), 1);
}

TEST_F(Supervision, ALinkThatCantBeSentToAClosingApplicationWaitsForItsNextStart) {
    // The link queue is static and shared by the whole test process, so links left over from
    // another test are taken out first.
    while (OpenLinks::next()) {
    }
    const fs::path closed = dir / "closed";
    auto launcher = this->launcher({"ready", "close-channel", "dump " + closed.string(), "sleep 60000"});
    // Declared before the thread that uses it, so the thread is joined before the capture goes
    // away.
    LogCapture captured;
    const std::jthread linker([&] {
        // The file is written after the channel was closed, so once it exists the application can
        // no longer be reached, though its process still runs.
        if (!test::waitUntil([&] { return fs::exists(closed) && (*launcher)->current.get(); }, 60s)) return;
        OpenLinks::add("kestro://open/kept");
        const auto current = (*launcher)->current.get();
        // The focus timer makes the launcher take the queued link and try to send it.
        current->postTimer("focus");
        // Killing the application cuts its minute of sleep short and gives the crashed outcome;
        // waiting for the line first makes sure the failed send came before the exit.
        if (waitForLog(captured, "supervisor: kestro-engine could not be sent a kestro:// link", 60s))
            ::kill(current->pid(), SIGKILL);
    });
    EXPECT_EQ((*launcher)->superviseRun("/nowhere").kind, Kind::crashed);
    EXPECT_THAT(captured.messages("supervisor: kestro-engine could not be sent"),
                ElementsAre("supervisor: kestro-engine could not be sent a kestro:// link; it waits for the next start"));
    // The link is back in the queue with its text unchanged, ready for the next start.
    EXPECT_EQ(OpenLinks::next(), "kestro://open/kept");
}

TEST_F(Supervision, OnlyTheLatestFocusRequestBringsTheWindowForwardAndQueuedLinksGoOneByOne) {
    while (OpenLinks::next()) {
    }
    // Both links are queued before the start, so ready finds them waiting and they go out in this
    // order, one per focus message.
    OpenLinks::add("kestro://open/one");
    OpenLinks::add("kestro://open/two");
    // Ready asks to come forward for the first link, which asks again at once
    // for the second: two requests before any time-out. It runs until the
    // time-out has shown the launcher window.
    auto launcher = this->launcher({"on-focus ignore", "ready", "sleep 60000"});
    (*launcher)->supervisionTimings.focusTimeout = 0.3;
    {
        // The shut down hangs on the time-out's own line, so the run can't end before the launcher
        // window was shown.
        const auto poster = postAfter(*launcher, "supervisor: kestro-engine didn't come forward", "shutdown");
        EXPECT_EQ(describe((*launcher)->superviseRun("/nowhere")), "quit");
    }
    const auto focus = received("focus");
    ASSERT_EQ(focus.size(), 2u);
    EXPECT_EQ(focus[0], json({{"op", "focus"}, {"url", "kestro://open/one"}}));
    EXPECT_EQ(focus[1], json({{"op", "focus"}, {"url", "kestro://open/two"}}));
    EXPECT_FALSE(OpenLinks::next());
    // Two requests went out but only one line is logged: the second request made the first one's
    // time-out void.
    EXPECT_THAT(log.messages("supervisor: kestro-engine didn't come forward"),
                ElementsAre("supervisor: kestro-engine didn't come forward; showing the launcher window"));
    launcher->view();
    EXPECT_TRUE(launcher->backend->isVisible());

    // An answer in time cancels it.
    std::filesystem::remove(record);
    // Requests of a reopen, each answered: nothing comes forward when their
    // time-outs run out after the answers, however long those took to come.
    auto answering = this->launcher(
        {"on-focus reply", "ready", "wait focus 60000", "wait focus 60000", R"(send {"op":"answered"})", "sleep 60000"});
    (*answering)->supervisionTimings.focusTimeout = 60;
    LogCapture captured;
    {
        // Two focus timers give two separate requests, matching the two waits in the script.
        const auto poster = postAfter(*answering, "supervisor: ready", "focus", 2);
        // Messages are taken in order: once this one is logged, both answers were taken.
        const std::jthread timeOut([&] {
            if (!waitForLog(captured, "supervisor: ignored message", 60s)) return;
            const auto current = (*answering)->current.get();
            // The timers carry the number of their request and are posted by hand, as the real
            // ones would take a minute. The shut down goes last, so both time-outs are handled
            // before the run ends.
            for (const char* timer : {"focus-timeout-1", "focus-timeout-2", "shutdown"}) current->postTimer(timer);
        });
        EXPECT_EQ(describe((*answering)->superviseRun("/nowhere")), "quit");
    }
    // The link queue is empty by now, so the focus messages carry no url.
    EXPECT_THAT(received("focus"), ElementsAre(json({{"op", "focus"}}), json({{"op", "focus"}})));
    EXPECT_THAT(captured.messages("supervisor: kestro-engine didn't come forward"), IsEmpty());
}

TEST_F(Supervision, HoldsAreKeptForARestartAndOtherMessagesAreLoggedAndLeft) {
    auto launcher = this->launcher({
        R"(send {"op":"hold","image":"/tmp/hold.png","frame":{"x":1,"y":2,"width":300,"height":200}})",
        R"(send {"op":"hold","image":"/tmp/hold.png"})",
        R"(send {"op":"no-such-op","n":1})",
        R"(send {"kind":"ready"})",
        "exit 0",
    });
    (*launcher)->lastHold = json{{"op", "hold"}, {"from", "an earlier run"}};
    EXPECT_EQ(describe((*launcher)->superviseRun("/nowhere")), "quitBeforeReady");
    ASSERT_TRUE((*launcher)->lastHold);
    // The second hold in the script has no frame. Had it replaced the first, at("frame") would
    // throw; it isn't logged as holding either.
    EXPECT_EQ((*launcher)->lastHold->at("frame").at("width"), 300);
    EXPECT_THAT(log.messages("supervisor: holding"), ElementsAre("supervisor: holding the window for a restart"));
    // The message is printed from the parsed JSON, which sorts its keys, so "n" comes before "op"
    // although it was sent after it. The one with "kind" has no op and doesn't count as ready.
    EXPECT_THAT(log.messages("supervisor: ignored message "),
                ElementsAre(R"(supervisor: ignored message {"n":1,"op":"no-such-op"})",
                            R"(supervisor: ignored message {"kind":"ready"})"));
}

// The launcher sends the quit request itself here, so no thread posts a timer. Exit 3 in answer to
// it fails the self-test, while a user's shut down would end as "quit" all the same.
TEST_F(Supervision, ASelfTestAsksTheApplicationToQuitOnceReady) {
    const struct Case {
        std::string onQuit;
        std::string outcome;
    } cases[] = {{"on-quit exit 0", "quit"},
                 {"on-quit exit 3", "failed: Kestro didn't quit cleanly when asked (exit 3)."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.onQuit);
        Options options;
        options.selfTest = true;
        options.hold = 0.2;
        auto launcher = this->launcher({c.onQuit, "ready", "sleep 60000"}, options);
        LogCapture captured;
        EXPECT_EQ(describe((*launcher)->superviseRun("/nowhere")), c.outcome);
        EXPECT_THAT(captured.messages("supervisor: self-test"),
                    ElementsAre("supervisor: self-test asks kestro-engine to quit"));
    }
}

TEST_F(Supervision, ASelfTestWaitsForAHydrationToEndBeforeItQuits) {
    Options options;
    options.selfTest = true;
    options.hold = 0.2;
    auto launcher = this->launcher({"ready", "sleep 60000"}, options);
    Launcher& l = **launcher;
    l.hydration([](Launcher::Hydration& hydration) { hydration.hydrating = true; });
    {
        // The thread starts counting at ready and ends the hydration 600 ms later, well past the
        // hold of 0.2 seconds; a self-test that didn't wait would ask first.
        const std::jthread hydrating([&, since = std::make_shared<LogCapture>()] {
            if (!waitForLog(*since, "supervisor: ready")) return;
            std::this_thread::sleep_for(600ms);
            // Writing a marker into the same log lets the order of the two events be read from
            // their positions.
            kestro::log("test: hydration ends");
            test::finishHydration(l);
        });
        EXPECT_EQ(describe(l.superviseRun("/nowhere")), "quit");
    }
    const auto lines = log.messages();
    const auto ended = std::find(lines.begin(), lines.end(), "test: hydration ends");
    const auto asked = std::find(lines.begin(), lines.end(), "supervisor: self-test asks kestro-engine to quit");
    ASSERT_NE(asked, lines.end());
    // This also fails when the marker is absent: the search then gives the end of the list, which
    // doesn't come before the request.
    EXPECT_LT(ended, asked);
}

// Without an engine the launcher runs the Electron binary inside the wrapper and passes it the
// checkout; with one it runs the engine alone and hands over what it needs in the environment.
TEST_F(Supervision, ElectronStartsFromItsWrapperWithTheCheckoutAndTheEngineAlone) {
    const fs::path wrapper = dir / "Kestro.app";
    fs::create_directories(wrapper / "Contents" / "MacOS");
    // The link puts the fake application where the launcher looks for Electron, so it can report
    // how it was started.
    fs::create_symlink(fakeApp(), wrapper / "Contents" / "MacOS" / "Electron");

    auto electron = this->launcher({"dump " + (dir / "electron.json").string(), "exit 0"});
    (*electron)->engine.reset();
    EXPECT_EQ(describe((*electron)->superviseRun(wrapper)), "quitBeforeReady");
    // The dump step writes the arguments, working directory and environment as JSON; elsewhere the
    // same file just shows that a script got that far.
    const json seen = json::parse(readFile(dir / "electron.json"));
    EXPECT_EQ(seen["argv"], json({(wrapper / "Contents/MacOS/Electron").string(), checkout.app.string(),
                                  "-ApplePersistenceIgnoreState", "YES"}));
    EXPECT_EQ(seen["cwd"], checkout.app.string());
    EXPECT_EQ(seen["env"]["KESTRO_LAUNCHER"], "1");
    EXPECT_FALSE(seen["env"].contains("KESTRO_LAUNCHER_ENGINE"));
    EXPECT_EQ((*electron)->setupStartup->engineVersion, "electron");
    EXPECT_THAT(log.messages("supervisor: Electron exited"), ElementsAre("supervisor: Electron exited (exit 0)"));

    auto engine = this->launcher({"dump " + (dir / "engine.json").string(), "exit 0"});
    // The same wrapper is passed again, but the arguments below show that the engine wins and the
    // wrapper is left out.
    EXPECT_EQ(describe((*engine)->superviseRun(wrapper)), "quitBeforeReady");
    const json ran = json::parse(readFile(dir / "engine.json"));
    EXPECT_EQ(ran["argv"], json({fakeApp().string()}));
    EXPECT_EQ(ran["cwd"], checkout.app.string());
    EXPECT_EQ(ran["env"]["KESTRO_LAUNCHER_ENGINE"], "vark");
    EXPECT_EQ(ran["env"]["KESTRO_VARK_ROOT"], (checkout.app / "packages/desktop-vark").string());
}

TEST_F(Supervision, WhatEndsARunBeforeTheApplicationRuns) {
    // Built directly instead of through the fixture's helper, so it lacks the preparation the
    // other launchers get and is turned away before a start is recorded.
    auto unprepared = std::make_unique<TestLauncher>(root, Options{}, test::plainEnvironment(dir / "home"));
    EXPECT_EQ(describe((*unprepared)->superviseRun("/nowhere")), "failed: The launcher is not set up.");
    EXPECT_FALSE((*unprepared)->setupStartup);

    auto missing = this->launcher({"exit 0"});
    (*missing)->engine = Install::ReadyRuntime{dir / "no-engine", "0123456789ab"};
    EXPECT_EQ(describe((*missing)->superviseRun("/nowhere")),
              "failed: Kestro could not be started: posix_spawn " + (dir / "no-engine").string() +
                  ": No such file or directory");
    // The start was recorded before the spawn was tried, so this failure has a termination, unlike
    // the launcher above that wasn't set up.
    EXPECT_EQ((*missing)->setupStartup->termination, "spawn-failed");
    // The stage stays open after a failed spawn, in contrast to a shut down before ready, which
    // closes it.
    EXPECT_TRUE((*missing)->setup().active(Stage::start));

    // A launcher that is stopping stops what it just started.
    auto stopping = this->launcher({"ready", "sleep 60000"});
    (*stopping)->current.stop();
    // Stopping came before the run, so the new application is ended as soon as it would become
    // current; its minute of sleep isn't waited out and the outcome is an ordinary quit.
    EXPECT_EQ(describe((*stopping)->superviseRun("/nowhere")), "quit");
    EXPECT_THAT(log.messages("supervisor: the launcher is stopping"),
                ElementsAre("supervisor: the launcher is stopping; stopping kestro-engine"));
    EXPECT_EQ((*stopping)->current.get(), nullptr);
}
