// The main loop as start-up runs it: the first window and start, the window's
// commands coming back through the queue, the failure and outside-changes
// windows, the self-test's choices, the hand-over's hold picture, the wait for
// a first-install setup, and a launcher on trial giving up.

#include "main_loop_fixture.h"

#include "base/files.h"
#include "support/forked.h"
#include "support/lock_holder.h"
#include "support/lock_watcher.h"
#include "support/stderr_capture.h"
#include "update/launcher_trial.h"
#include "window/update_hold.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kestro;
using namespace std::chrono_literals;
using kestro::test::MainLoopRun;
using kestro::test::StartTest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using Phase = LauncherViewState::Phase;
namespace fs = std::filesystem;

namespace {

using MainLoop = StartTest;

// The application reports ready and then exits with status 0 by itself, so a test can wait in
// finish() without asking for a quit.
const std::vector<std::string> kRunsAndQuits = {"ready", "exit 0"};
// The word after "fail" is the text the application reports; the failure window shows it as
// "Kestro reported a problem: broken", which tests below compare in full.
const std::vector<std::string> kFails = {"fail broken"};
// What the update gates say while the first update check runs on: the quiet
// gate and the restart gate go on without it; the gate before a start the
// user asked for waits, and goes on once the check failed.
const std::string kStillChecking = "launcher: the update check is still running; starting the current version";
const std::string kChecking = "launcher: Checking for updates…";
const std::string kCouldNotUpdate = "launcher: Couldn't update. Starting the current version…";

// Picks the update gates' lines out of the log in the order they were written, matching whole
// lines. An ElementsAre on the result therefore checks the order and also that no further gate
// spoke.
std::vector<std::string> gates(const test::LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& line : log.messages("launcher: "))
        if (line == kStillChecking || line == kChecking || line == kCouldNotUpdate) lines.push_back(line);
    return lines;
}

// The backend is checked first because it can still be null while the main loop is starting;
// until() polls this from its first round.
bool presented(test::TestLauncher& launcher) { return launcher.backend && launcher.backend->presented() > 0; }

TEST_F(MainLoop, WithoutOptionsItStartsAtOnceThroughTheQuietGateWithTheWindowHidden) {
    publish(kRunsAndQuits);
    install();
    // Declared before the run, here and in the other tests: locals are destroyed in reverse order,
    // so MainLoopRun's destructor joins the thread while the launcher that thread uses still
    // exists.
    auto launcher = launcherWithUpdates();
    MainLoopRun run(*launcher);
    // The held update check is not ended by this test, so an answer of 0 shows that the quiet gate
    // let the start go on without a result.
    EXPECT_EQ(run.finish(), 0);

    // The capture begins when the run is built, before its thread starts, so the lines of
    // install() are not in it and the first message is the main loop's own. finish() has joined
    // the thread, so the last one is final too.
    const auto messages = run.log.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.front().starts_with("launcher: start root=" + root.string() +
                                             " server=default version=0 selfTest=false start=false pid="))
        << messages.front();
    // Exactly one gate line: the quiet gate notes that it goes on, and "Checking for updates…" is
    // not said, since nobody is looking at a window.
    EXPECT_THAT(gates(run.log), ElementsAre(kStillChecking));
    EXPECT_THAT(messages, Contains("launcher: starting Kestro"));
    EXPECT_EQ(messages.back(), "launcher: Kestro quit; exiting");
    EXPECT_FALSE(presented(*launcher));
}

TEST_F(MainLoop, WithoutACheckoutTheWindowComesForwardWithTheDownload) {
    Options given;
    // No repository exists at this path and nothing is installed, so the launcher has to download,
    // and the download has to fail. That gives both states the test waits for: the window in
    // front, then the failure.
    given.source = (dir / "missing.git").string();
    auto launcher = this->launcher(given);
    MainLoopRun run(*launcher);
    ASSERT_TRUE(run.until([&] { return presented(*launcher); }));
    EXPECT_TRUE(run.until([&] { return run.view().phase == Phase::failed; }));
    (*launcher)->ui.perform("close", 0);
    // Closing a failure window answers 1; closing the recovery window before anything failed
    // answers 0, as ClosingBeforeAnyFailureAnswersZero checks.
    EXPECT_EQ(run.finish(), 1);
}

TEST_F(MainLoop, WithRecoveryNothingStartsUntilTheWindowAsksAndThatStartIsNotQuiet) {
    publish(kRunsAndQuits);
    install();
    Options given;
    given.recovery = true;
    auto launcher = launcherWithUpdates(given);
    MainLoopRun run(*launcher);
    ASSERT_TRUE(run.logged("launcher: recovery window: waiting for a choice"));
    ASSERT_TRUE(run.until([&] { return presented(*launcher); }));
    EXPECT_EQ(run.view().phase, Phase::idle);
    // The window shows the first seven characters of the commit checked out.
    EXPECT_EQ(run.view().version, head().substr(0, 7));
    EXPECT_FALSE(run.view().hasKnownGood);
    // That nothing happens cannot be waited for, so a start made too early gets 100 ms to show
    // itself in the log before the two checks below.
    std::this_thread::sleep_for(100ms);
    EXPECT_THAT(gates(run.log), IsEmpty());
    EXPECT_EQ(run.spawned(), 0u);

    (*launcher)->ui.perform("start", 0);
    // The start was asked for in the window, so its gate holds it and says why. Nothing may be
    // spawned until the check ends, and the test ends it two lines further on.
    ASSERT_TRUE(run.until([&] { return run.view().status == "Checking for updates…"; }));
    EXPECT_EQ(run.spawned(), 0u);
    updateCheck.end(LauncherUpdater::CheckOutcome::failed("the feed is down"));
    EXPECT_EQ(run.finish(), 0);
    // The failed check releases the gate instead of stopping the start: first the line about
    // checking, then the one about going on with the current version, and one spawn.
    EXPECT_THAT(gates(run.log), ElementsAre(kChecking, kCouldNotUpdate));
    EXPECT_EQ(run.spawned(), 1u);
}

TEST_F(MainLoop, HandedTheStartItsFirstStartTakesTheRestartGateAndAStartAfterAFailureTheStartGate) {
    publish(kFails);
    install();
    Options given;
    // With startNow the launcher behaves as one that was handed a start. The first start then
    // takes the restart gate, which goes on after a short wait although the check is still held.
    given.startNow = true;
    given.showWindow = true;
    auto launcher = launcherWithUpdates(given);
    MainLoopRun run(*launcher);
    ASSERT_TRUE(run.until([&] { return run.view().phase == Phase::failed; }));
    // The restart gate waits briefly for the first check, and never shows it.
    EXPECT_THAT(gates(run.log), ElementsAre(kStillChecking));

    (*launcher)->ui.perform("start", 0);
    ASSERT_TRUE(run.logged(kChecking));
    updateCheck.end(LauncherUpdater::CheckOutcome::failed("the feed is down"));
    // The phase alone is not enough: it is already failed from the first start and may be read
    // before the second one has begun. The count of failure lines tells the two apart.
    ASSERT_TRUE(run.until([&] { return run.failures() == 2 && run.view().phase == Phase::failed; }));
    EXPECT_THAT(gates(run.log), ElementsAre(kStillChecking, kChecking, kCouldNotUpdate));
    (*launcher)->ui.perform("close", 0);
    EXPECT_EQ(run.finish(), 1);
    // The first start used the hand-over up. Were it still set, the second start would have passed
    // the restart gate again instead of waiting for the check.
    EXPECT_FALSE((*launcher)->handedOverStart);
}

TEST_F(MainLoop, WhileKestroRunsReopeningBringsItForwardAndShuttingDownQuitsIt) {
    // The scenario has no exit step, so the application stays up after ready until it is asked to
    // quit.
    publish({"on-focus reply", "ready"});
    install();
    auto launcher = this->launcher();
    MainLoopRun run(*launcher);
    ASSERT_TRUE(run.until([&] { return run.view().phase == Phase::running; }));
    (*launcher)->reopened();
    ASSERT_TRUE(run.logged("launcher: reopened while Kestro runs; bringing Kestro forward"));
    // The log line above shows only that the launcher meant to bring Kestro forward; the
    // application's own record shows that the message reached it.
    ASSERT_TRUE(run.until([&] { return !received("focus").empty(); }));
    EXPECT_FALSE(presented(*launcher));

    (*launcher)->ui.perform("shutdown", 0);
    EXPECT_EQ(run.finish(), 0);
    EXPECT_THAT(run.log.messages(), Contains("supervisor: Shut down asks kestro-engine to quit"));
    // One press of Shut down sends one quit. A second message would show up here, though the run
    // would still end with 0.
    EXPECT_THAT(received("quit"), testing::SizeIs(1));
}

TEST_F(MainLoop, AnotherProcessHoldingTheCountsLockHoldsUpNoStartAndItsCountsComeAfter) {
    publish({"ready"});
    install();  // its install run is left open, to be counted as abandoned by the start
    const fs::path queue = root / "setup-counts.jsonl";
    // The queue's exact bytes before the start. They are compared twice: unchanged while the lock
    // is held, and still the beginning of the file once the new counts were appended.
    const std::string queued = test::readFile(queue);
    test::LockHolder other(root / "setup-counts.lock");
    ASSERT_TRUE(other.held());
    test::LockWatcher watcher(root / "setup-counts.lock");
    auto launcher = this->launcher();
    MainLoopRun run(*launcher);
    if (!run.until([&] { return run.view().phase == Phase::running; })) {
        // FAIL() returns from the test, and the run is destroyed before the lock holder. A main
        // loop stuck on the lock could then not end, and MainLoopRun's destructor would abort the
        // whole program after its minute, so the lock is released first.
        other.release();
        FAIL() << "Kestro did not start while another process held the counts lock";
    }
    EXPECT_EQ(watcher.finish(), 0);  // held all along
    // Kestro is running by now, yet nothing was written to the queue: the counts are put off while
    // the lock is taken, and the start is not.
    EXPECT_EQ(test::readFile(queue), queued);

    other.release();
    (*launcher)->ui.perform("shutdown", 0);
    EXPECT_EQ(run.finish(), 0);
    const std::string after = test::readFile(queue);
    EXPECT_TRUE(after.starts_with(queued)) << after;
    // The search begins behind the old content, so an abandoned install already in the queue would
    // not satisfy it.
    EXPECT_NE(after.find(R"("stage":"install","outcome":"abandoned")", queued.size()), std::string::npos) << after;
    // The open install run is closed by being counted; if its file stayed, the next start could
    // count the same run again.
    EXPECT_FALSE(fs::exists(root / "setup-install.json"));
}

TEST_F(MainLoop, ClosingBeforeAnyFailureAnswersZero) {
    Options given;
    given.recovery = true;
    auto launcher = launcherWithUpdates(given);
    MainLoopRun run(*launcher);
    ASSERT_TRUE(run.logged("launcher: recovery window: waiting for a choice"));
    (*launcher)->ui.perform("close", 0);
    EXPECT_EQ(run.finish(), 0);
    EXPECT_EQ(run.spawned(), 0u);
}

TEST_F(MainLoop, AStartFailureIsShownWithRepairOfferedOnceAndTheTitleAfterARepair) {
    publish(kFails);
    install();
    auto launcher = this->launcher();
    MainLoopRun run(*launcher);
    ASSERT_TRUE(run.until([&] { return run.view().phase == Phase::failed; }));
    {
        const LauncherViewState& failed = run.view();
        EXPECT_EQ(failed.title, "");
        // The title stays empty at a first failure, and the reason carries the text from the
        // scenario's "fail broken".
        EXPECT_EQ(failed.reason, "Kestro reported a problem: broken");
        EXPECT_TRUE(failed.offerRecovery);
        EXPECT_TRUE(failed.canRepair);
    }
    // A failed start first looks for a newer published version. Here the published commit and the
    // one checked out are the same, so both short hashes, twelve characters each, are equal and
    // the failure is shown.
    EXPECT_THAT(run.log.messages(), Contains("start-failure: nothing newer is published (published " +
                                             head().substr(0, 12) + ", here " + head().substr(0, 12) + ")"));

    // A repair that worked earlier, and still the start fails: no second repair.
    (*launcher)->repaired = true;
    (*launcher)->repairUsed = true;
    (*launcher)->ui.perform("start", 0);
    // The two flags stand for an earlier repair, set by hand while the window waits for a choice.
    // The second failure reads them: one changes the title, and repair is no longer offered.
    ASSERT_TRUE(run.until([&] { return run.failures() == 2 && run.view().phase == Phase::failed; }));
    EXPECT_EQ(run.view().title, "Kestro still couldn’t start");
    EXPECT_FALSE(run.view().canRepair);
    (*launcher)->ui.perform("close", 0);
    EXPECT_EQ(run.finish(), 1);
}

TEST_F(MainLoop, AStartThatStillFailsMovesToANewerPublishedVersionWithTheCrashCountStartedOver) {
    // It crashes once, then reports a failure: one early crash stays counted.
    publish({"ready", "once " + (dir / "crashed").string() + " crash", "fail broken"});
    install();
    // Published after install(), so the checkout stays one version behind. That is the newer
    // version the launcher finds once the start has failed.
    const std::string fixed = publish(kRunsAndQuits);
    auto launcher = this->launcher();
    MainLoopRun run(*launcher);
    EXPECT_EQ(run.finish(), 0);

    EXPECT_EQ(head(), fixed);
    // Three spawns: the old version crashes, is started again and reports its failure, and then
    // the new version runs and quits. The marker file of "once" keeps the second spawn from
    // crashing too.
    EXPECT_EQ(run.spawned(), 3u);
    EXPECT_THAT(run.log.messages("launcher: Kestro crashed"),
                ElementsAre("launcher: Kestro crashed 0s after ready (signal 11); early crashes in a row 1"));
    // The crash line above had counted 1. Moving to the new version clears both the count and its
    // key, so that a crash of the old version is not held against the new one.
    EXPECT_EQ((*launcher)->earlyCrashes.count, 0);
    EXPECT_FALSE((*launcher)->earlyCrashes.key.has_value());
    EXPECT_EQ((*launcher)->recoveryCount, 0);
}

TEST_F(MainLoop, OutsideChangesAreShownAndAcceptingThemStartsKestro) {
    publish(kRunsAndQuits, {{"notes.txt", "mine\n"}});
    install();
    test::writeFile(app / "notes.txt", "edited\n");
    auto launcher = this->launcher();
    MainLoopRun run(*launcher);
    ASSERT_TRUE(run.until([&] { return run.view().phase == Phase::changed; }));
    {
        const LauncherViewState& changed = run.view();
        ASSERT_EQ(changed.changes.size(), 1u);
        EXPECT_EQ(changed.changes[0].path, "notes.txt");
        EXPECT_EQ(changed.changesRoot, app);
        EXPECT_TRUE(presented(*launcher));
    }
    // Outside changes have a window of their own and are not logged as a failure.
    EXPECT_EQ(run.failures(), 0u);

    const std::string before = head();
    (*launcher)->ui.perform("accept", 0);
    EXPECT_EQ(run.finish(), 0);
    // Accepting takes the edit into a new commit: the head moves and the file keeps the edited
    // text, so the start finds a checkout that agrees with its commit.
    EXPECT_NE(head(), before);
    EXPECT_EQ(test::readFile(app / "notes.txt"), "edited\n");
    EXPECT_EQ(run.spawned(), 1u);
    EXPECT_FALSE((*launcher)->outsideChanges.has_value());
}

TEST_F(MainLoop, ClosingAfterAFailureAndThenOutsideChangesAnswersZeroOrInASelfTestOne) {
    publish(kFails, {{"notes.txt", "mine\n"}});
    for (const bool selfTest : {false, true}) {
        SCOPED_TRACE(selfTest ? "self-test" : "plain");
        // The round before left notes.txt edited. Without a fresh checkout the second round would
        // meet the outside changes at its first start and never reach the failure it waits for.
        fs::remove_all(root / "app");
        install();
        Options given;
        given.selfTest = selfTest;
        given.recoveryChoice = RecoveryChoice::retry;  // presses Start after the failure
        auto launcher = this->launcher(given);
        MainLoopRun run(*launcher);
        ASSERT_TRUE(run.until([&] { return run.view().phase == Phase::failed; }));
        // Edited while the failure window is open, after the first start was already let through,
        // so the next start is the one that finds the change.
        test::writeFile(app / "notes.txt", "edited\n");
        if (selfTest) {
            // The press is posted after the failure shows.
            const double failedAt = launcher->queue.now();
            // The queue's clock moves when the test advances it. Waiting until work is due at
            // exactly two seconds from now makes sure the press has been posted; advancing earlier
            // could pass by before it was there.
            ASSERT_TRUE(run.until([&] { return launcher->queue.hasWorkAt(failedAt + 2); }));
            launcher->queue.advance(2);
        } else {
            (*launcher)->ui.perform("start", 0);
        }
        ASSERT_TRUE(run.until([&] { return run.view().phase == Phase::changed; }));
        if (selfTest) {
            EXPECT_TRUE(run.logged("launcher: self-test found files changed outside Kestro"));
            const double changedAt = launcher->queue.now();
            ASSERT_TRUE(run.until([&] { return launcher->queue.hasWorkAt(changedAt + 1.5); }));
            launcher->queue.advance(1.5);
        } else {
            (*launcher)->ui.perform("close", 0);
        }
        // The answer follows the window that was closed last, not the earlier failure: leaving the
        // outside-changes window answers 0. A self-test has not passed in that case, so it answers
        // 1.
        EXPECT_EQ(run.finish(), selfTest ? 1 : 0);
    }
}

struct ChoiceCase {
    const char* name;
    RecoveryChoice choice;
    bool installed;       // a checkout whose start fails: repair is offered
    const char* pressed;  // what the window logs when the choice is pressed
};

TEST_F(MainLoop, ASelfTestPressesItsRecoveryChoiceTwoSecondsAfterTheFirstFailureOnly) {
    // A choice that is not offered is replaced: returning to a known-good version becomes a
    // reinstall when there is none, and a repair without a checkout closes the window. The other
    // choices are pressed as given.
    const ChoiceCase cases[] = {
        {"return without known-good", RecoveryChoice::returnToKnownGood, false, "ui: reinstall"},
        {"repair not offered", RecoveryChoice::repair, false, "ui: closed"},
        {"repair offered", RecoveryChoice::repair, true, "ui: repair"},
        {"reinstall", RecoveryChoice::reinstall, false, "ui: reinstall"},
        {"retry", RecoveryChoice::retry, false, "ui: start"},
        {"quit", RecoveryChoice::quit, false, "ui: closed"},
    };
    publish(kFails);
    for (const ChoiceCase& row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root / "app");
        if (row.installed) install();
        Options given;
        given.selfTest = true;
        given.recoveryChoice = row.choice;
        // Without a checkout the failure comes from the download. The source stays unreachable, so
        // the start or reinstall that follows the press fails as well and brings the second
        // window.
        if (!row.installed) given.source = (dir / "missing.git").string();
        auto launcher = this->launcher(given);
        MainLoopRun run(*launcher);
        ASSERT_TRUE(run.until([&] { return run.view().phase == Phase::failed; }));
        EXPECT_EQ(run.view().canRepair, row.installed);
        // The press is posted after the failure shows.
        const double failedAt = launcher->queue.now();
        ASSERT_TRUE(run.until([&] { return launcher->queue.hasWorkAt(failedAt + 2); }));

        // Checks both sides of the moment: at 1.99 seconds nothing is pressed, and the remaining
        // 0.01 brings the clock to the two seconds at which the press is due.
        launcher->queue.advance(1.99);
        EXPECT_THAT(run.log.messages("ui: "), Not(Contains(row.pressed)));
        launcher->queue.advance(0.01);
        EXPECT_THAT(run.log.messages("ui: "), Contains(row.pressed));
        if (std::string(row.pressed) != "ui: closed") {
            // The second failure window closes itself, whatever the choice.
            ASSERT_TRUE(run.logged("launcher: self-test failed: "));
            // The choice is spent on the first failure. Pressing it again here would lead to a
            // third failure, and so on, so the second window closes after 1.5 seconds and the run
            // answers 1.
            EXPECT_EQ(run.failures(), 2u);
            const double againAt = launcher->queue.now();
            ASSERT_TRUE(run.until([&] { return launcher->queue.hasWorkAt(againAt + 1.5); }));
            launcher->queue.advance(1.5);
        } else {
            EXPECT_THAT(run.log.messages("launcher: self-test failed: "), IsEmpty());
        }
        EXPECT_EQ(run.finish(), 1);
    }
}

TEST_F(MainLoop, ASelfTestWithoutAChoiceClosesItsFailureWindow) {
    Options given;
    given.selfTest = true;
    given.source = (dir / "missing.git").string();
    auto launcher = this->launcher(given);
    MainLoopRun run(*launcher);
    ASSERT_TRUE(run.until([&] { return run.view().phase == Phase::failed; }));
    // Copied, since view() returns a reference to the window's live state, which later work may
    // change.
    const std::string reason = run.view().reason;
    // Said, and the close planned, once the window shows the failure.
    const double shownAt = launcher->queue.now();
    ASSERT_TRUE(run.until([&] { return launcher->queue.hasWorkAt(shownAt + 1.5); }));
    EXPECT_THAT(run.log.messages(), Contains("launcher: self-test failed: " + reason));
    launcher->queue.advance(1.5);
    EXPECT_EQ(run.finish(), 1);
}

TEST_F(MainLoop, WithNoDisplayAFailureIsToldOnStandardErrorWithItsChoicesAndEndsTheRunWithOne) {
    struct Case {
        const char* name;
        std::optional<RecoveryChoice> choice;
        size_t failures;  // the given choice is taken at the first failure when offered
    };
    const Case cases[] = {
        {"no choice given", std::nullopt, 1},
        {"retry given", RecoveryChoice::retry, 2},
        {"return given, not offered", RecoveryChoice::returnToKnownGood, 1},
    };
    publish(kFails);
    install();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Options given;
        given.recoveryChoice = row.choice;
        auto launcher = this->launcher(given);
        // Set before the run is built, because the main loop's thread starts reading the launcher
        // at once.
        launcher->headless = true;
        std::optional<int> status;
        {
            // The run is declared after the capture and so ends first; everything it writes goes
            // to the file. The file is read after the block, when both are gone.
            test::StderrCapture capture(dir / "stderr");
            MainLoopRun run(*launcher);
            status = run.finish();
            EXPECT_EQ(run.failures(), row.failures);
            // The choice is taken at every failure but the last. With retry there are two failures
            // and one such line; with no choice, or one not offered, there is one failure and
            // none.
            EXPECT_EQ(run.log.messages("launcher: no display; taking the recovery choice").size(), row.failures - 1);
            // No self-test runs: the choice is logged as the launcher's, never as a self-test's press.
            EXPECT_EQ(run.log.messages("ui: self-test presses").size(), 0u);
            EXPECT_EQ(run.log.messages("ui: closed").size(), 1u);
        }
        EXPECT_EQ(status, 1);
        const std::string told = test::readFile(dir / "stderr");
        // Returning to a known-good version is missing from the choices told because this install
        // has none; that is also why the third row ends at its first failure.
        EXPECT_THAT(told, testing::HasSubstr("Kestro couldn’t start: Kestro reported a problem: broken\n"
                                             "No display is open to choose what to do next. Start the launcher "
                                             "again with one of:\n"
                                             "  --recovery-choice retry       try again\n"
                                             "  --recovery-choice repair      repair Kestro\n"
                                             "  --recovery-choice reinstall   reinstall Kestro\n"
                                             "  --recovery-choice quit        quit\n"));
    }
}

struct HeadlessCase {
    const char* name;
    std::optional<RecoveryChoice> choice;
    int status;
    bool told;     // the choices went to standard error
    bool started;  // Kestro started after the choice
};

TEST_F(MainLoop, WithNoDisplayOutsideChangesAreToldWithTheirChoicesUnlessOneIsGiven) {
    // The retry row has to come last. It commits the edit, after which the head is no longer the
    // published one and writing "edited" again is no change, so a row behind it would find no
    // outside changes.
    const HeadlessCase cases[] = {
        {"no choice given", std::nullopt, 1, true, false},
        {"repair given, not offered", RecoveryChoice::repair, 1, true, false},
        {"quit given", RecoveryChoice::quit, 0, false, false},
        {"retry given: started anyway, the changes taken in", RecoveryChoice::retry, 0, false, true},
    };
    publish(kRunsAndQuits, {{"notes.txt", "mine\n"}});
    install();
    const std::string published = head();
    for (const HeadlessCase& row : cases) {
        SCOPED_TRACE(row.name);
        test::writeFile(app / "notes.txt", "edited\n");
        Options given;
        given.recoveryChoice = row.choice;
        auto launcher = this->launcher(given);
        launcher->headless = true;
        std::optional<int> status;
        {
            test::StderrCapture capture(dir / "stderr");
            MainLoopRun run(*launcher);
            status = run.finish();
            EXPECT_EQ(run.spawned(), row.started ? 1u : 0u);
            EXPECT_EQ(run.failures(), 0u);
            // A choice is either taken or, when none fits, the choices are told: one excludes the
            // other, so the count is 1 exactly in the rows that tell nothing.
            EXPECT_EQ(run.log.messages("launcher: no display; taking the recovery choice").size(), row.told ? 0u : 1u);
            EXPECT_EQ(run.log.messages("ui: self-test presses").size(), 0u);
        }
        EXPECT_EQ(status, row.status);
        // The head moves only in the row that starts Kestro; telling the choices or quitting
        // leaves the commit, and the user's edit, as they were.
        EXPECT_EQ(head() != published, row.started);
        EXPECT_EQ(test::readFile(app / "notes.txt"), "edited\n");
        const std::string told = test::readFile(dir / "stderr");
        if (row.told) {
            EXPECT_THAT(told, testing::HasSubstr("Some of Kestro’s files were changed outside Kestro, in " + app.string() +
                                                 ":\n"
                                                 "  M notes.txt\n"
                                                 "No display is open to choose what to do next. Start the launcher "
                                                 "again with one of:\n"
                                                 "  --recovery-choice retry       start Kestro anyway, taking in the "
                                                 "changes\n"
                                                 "  --recovery-choice quit        quit\n"));
        } else {
            EXPECT_THAT(told, Not(testing::HasSubstr("No display is open")));
        }
    }
}

TEST_F(MainLoop, WithNoDisplayTheRecoveryWindowIsToldWithItsChoicesUnlessOneIsGiven) {
    const HeadlessCase cases[] = {
        {"no choice given", std::nullopt, 1, true, false},
        {"return given, not offered", RecoveryChoice::returnToKnownGood, 1, true, false},
        {"quit given", RecoveryChoice::quit, 0, false, false},
        {"retry given", RecoveryChoice::retry, 0, false, true},
    };
    publish(kRunsAndQuits);
    install();
    for (const HeadlessCase& row : cases) {
        SCOPED_TRACE(row.name);
        Options given;
        given.recovery = true;
        given.recoveryChoice = row.choice;
        auto launcher = this->launcher(given);
        launcher->headless = true;
        std::optional<int> status;
        {
            test::StderrCapture capture(dir / "stderr");
            MainLoopRun run(*launcher);
            status = run.finish();
            EXPECT_EQ(run.spawned(), row.started ? 1u : 0u);
        }
        EXPECT_EQ(status, row.status);
        const std::string told = test::readFile(dir / "stderr");
        if (row.told) {
            // The commands told repeat --recovery. Without it the launcher would start Kestro at
            // once and not come back to this window's choices.
            EXPECT_THAT(told, testing::HasSubstr("Kestro’s recovery window was asked for (--recovery).\n"
                                                 "No display is open to choose what to do next. Start the launcher "
                                                 "again with one of:\n"
                                                 "  --recovery --recovery-choice retry       start Kestro\n"
                                                 "  --recovery --recovery-choice reinstall   reinstall Kestro\n"
                                                 "  --recovery --recovery-choice quit        quit\n"));
        } else {
            EXPECT_THAT(told, Not(testing::HasSubstr("No display is open")));
        }
    }
}

TEST_F(MainLoop, WithNoDisplayAGivenChoiceIsTakenByTheFirstWindowOnly) {
    // Started anyway with the changes, Kestro fails: the failure window tells its choices.
    publish(kFails, {{"notes.txt", "mine\n"}});
    install();
    test::writeFile(app / "notes.txt", "edited\n");
    Options given;
    given.recoveryChoice = RecoveryChoice::retry;
    auto launcher = this->launcher(given);
    launcher->headless = true;
    std::optional<int> status;
    {
        test::StderrCapture capture(dir / "stderr");
        MainLoopRun run(*launcher);
        status = run.finish();
        // The retry was spent on the outside-changes window, so the failure after it tells its
        // choices and ends the run. Taken a second time, it would start Kestro again and give a
        // second failure.
        EXPECT_EQ(run.failures(), 1u);
        EXPECT_EQ(run.log.messages("launcher: no display; taking the recovery choice retry").size(), 1u);
    }
    EXPECT_EQ(status, 1);
    EXPECT_THAT(test::readFile(dir / "stderr"), testing::HasSubstr("Kestro couldn’t start: Kestro reported a problem: broken\n"
                                                             "No display is open to choose what to do next."));
}

TEST_F(MainLoop, AFirstInstallWindowSaysWhatRunsWhileTheStartWaitsForTheUpdateCheck) {
    for (const bool updates : {true, false}) {
        SCOPED_TRACE(updates ? "updates on" : "updates off");
        Options given;
        given.source = (dir / "missing.git").string();
        auto launcher = updates ? launcherWithUpdates(given) : this->launcher(given);
        MainLoopRun run(*launcher);
        // Each status the window passes through, its work run one piece at a time.
        std::vector<std::string> said;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // The test runs the queue itself here instead of calling until(), which runs all waiting
        // work in one go: a status set and replaced within one such batch would not be seen.
        while ((*launcher)->ui.state().phase != Phase::failed && std::chrono::steady_clock::now() < deadline) {
            while (launcher->queue.runOne()) {
                const std::string& now = (*launcher)->ui.state().status;
                // Repeats in a row are dropped, so the list holds the changes of status and its
                // first entry is what the user reads first.
                if (!now.empty() && (said.empty() || said.back() != now)) said.push_back(now);
            }
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.front(), updates ? "Checking for updates…" : "Downloading Kestro…");
        if (updates) {
            EXPECT_THAT(run.log.messages("launcher: "), Contains(kStillChecking));
        }
        (*launcher)->ui.perform("close", 0);
        EXPECT_EQ(run.finish(), 1);
    }
}

TEST_F(MainLoop, TheHandOversHoldPictureIsShownAndOnlyItsOwnFileDeleted) {
    const nlohmann::json hold = {{"image", (dir / "picture.png").string()},
                                 {"frame", {{"x", 0}, {"y", 0}, {"width", 300}, {"height", 200}}}};
    struct Case {
        const char* name;
        fs::path file;
        std::string text;
        bool shown;
        bool deleted;
    };
    const Case cases[] = {
        {"the hand-over's", holdFile(root), hold.dump(), true, true},
        {"the hand-over's, not JSON", holdFile(root), "{not json", false, true},
        {"the hand-over's, another object", holdFile(root), R"({"image":1})", false, true},
        {"the hand-over's by another way", root / "logs" / ".." / "launcher-handover-hold.json", hold.dump(), true,
         true},
        {"a file of the user's", dir / "mine.json", hold.dump(), true, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The row that goes through "logs/.." needs this directory, since the path does not
        // resolve without it. It names the hand-over's own file in another spelling, so comparing
        // the path's text would not be enough to know that file.
        fs::create_directories(root / "logs");
        test::writeFile(row.file, row.text);
        Options given;
        given.recovery = true;
        given.holdWindow = row.file;
        auto launcher = this->launcher(given);
        MainLoopRun run(*launcher);
        ASSERT_TRUE(run.logged("launcher: recovery window: waiting for a choice"));
        // Called for its effect: view() runs the work posted to the window, and with it the
        // showing of the picture, before the generation is read.
        run.view();
        EXPECT_EQ((*launcher)->hold.generation(), row.shown ? 1 : 0);
        // The hand-over's file is deleted even when its content cannot be used, so it does not
        // stay behind for a later start. A file from elsewhere is shown but left in place.
        EXPECT_EQ(fs::exists(row.file), !row.deleted);
        (*launcher)->ui.perform("close", 0);
        EXPECT_EQ(run.finish(), 0);
        fs::remove(row.file);
    }
}

TEST_F(MainLoop, AQuitDuringAFirstInstallSetupWaitsForItAndStartsAgainWhenReopened) {
    // It quits once it was brought forward.
    publish({"ready", "wait focus 60000", "exit 0"});
    install();
    auto launcher = launcherWithUpdates();
    MainLoopRun run(*launcher);
    // Reopening brings the application forward once the window knows it runs.
    ASSERT_TRUE(run.until([&] { return run.view().phase == Phase::running; }));
    (*launcher)->hydration([](Launcher::Hydration& hydration) { hydration.hydrating = true; });
    (*launcher)->reopened();
    // The setup is pretended by setting its flag. Reopening sends the focus message the scenario
    // waits for, so the application quits while the flag is set, and the main loop has to stay for
    // the setup.
    ASSERT_TRUE(run.logged("launcher: Kestro quit during its first-install setup; finishing that before exiting"));
    (*launcher)->reopened();
    ASSERT_TRUE(run.logged("launcher: Kestro was opened again while setup finished; starting it"));
    EXPECT_THAT(run.log.messages(), Contains("launcher: Kestro was opened again while its setup finishes"));
    // Opening Kestro again does not skip the setup: the new start waits for it too, until the test
    // marks it finished on the next line.
    ASSERT_TRUE(run.logged("launcher: first-install setup is still running; waiting for it before starting Kestro"));
    (*launcher)->hydration([](Launcher::Hydration& hydration) { hydration.finished = true; });
    ASSERT_TRUE(run.until(
        [&] { return run.log.messages("supervisor: ready").size() == 2 && run.view().phase == Phase::running; }));
    (*launcher)->reopened();
    // The second application waits for focus like the first. With the setup done, its quit ends
    // the run directly, without the line about setup having finished.
    EXPECT_EQ(run.finish(), 0);

    EXPECT_EQ(run.spawned(), 2u);
    // Each of the two starts passed the quiet gate while the update check was still held, so the
    // same line comes twice.
    EXPECT_THAT(gates(run.log), ElementsAre(kStillChecking, kStillChecking));
    EXPECT_THAT(run.log.messages("launcher: first-install setup finished; exiting"), IsEmpty());
    EXPECT_FALSE((*launcher)->finish([](const Launcher::Finish& state) { return state.finishingSetup; }));
}

TEST_F(MainLoop, AFirstInstallSetupThatWaitsForTheConnectionIsLeftToTheNextStart) {
    auto launcher = this->launcher();
    // With no setup running the call returns false at once and logs nothing. The capture below
    // begins after it, so the list of lines at the end belongs to the second call.
    EXPECT_FALSE((*launcher)->finishSetupBeforeExit());  // no setup runs
    (*launcher)->hydration([](Launcher::Hydration& hydration) {
        hydration.hydrating = true;
        hydration.wait = RetryKind::network;
    });
    test::LogCapture log;
    // Stays -1 while the call is still waiting, then holds 1 for "start Kestro again" or 0 for
    // "exit". It is atomic because the other thread writes it.
    std::atomic<int> answer{-1};
    std::thread waiting([&] { answer = (*launcher)->finishSetupBeforeExit() ? 1 : 0; });
    // The hydration is told to give up; the line about it comes first.
    EXPECT_TRUE(test::waitUntil(
        [&] { return (*launcher)->hydration([](const Launcher::Hydration& hydration) { return hydration.abandon; }); }));
    EXPECT_TRUE(test::waitForLog(log, "launcher: first-install setup is waiting for the connection"));
    // The hydration gives up; nothing else ends the wait.
    std::this_thread::sleep_for(300ms);
    // Asking the setup to give up is not enough to go on: the call waits until the setup has
    // really stopped, which the test plays by clearing the flag below.
    EXPECT_EQ(answer, -1);
    (*launcher)->hydration([](Launcher::Hydration& hydration) { hydration.hydrating = false; });
    waiting.join();
    EXPECT_EQ(answer, 0);
    EXPECT_THAT(log.messages(),
                ElementsAre("launcher: Kestro quit during its first-install setup; finishing that before exiting",
                            "launcher: first-install setup is waiting for the connection; the next start finishes it"));
}

TEST_F(MainLoop, OnTrialAStartThatFailsLeavesKestroToTheInstalledLauncher) {
    fs::create_directories(root);
    test::writeFile(root / "launcher.lock", "");
    // The open descriptor is passed on by its number in an environment variable, and a forked
    // child keeps the descriptors of its parent under the same numbers.
    const int lock = ::open((root / "launcher.lock").c_str(), O_RDWR);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    test::LogCapture log;
    // Done in a child process because the run ends the process with a status of its own, and so
    // that the variables set here do not reach the other tests.
    const auto result = test::runForked([&] {
        ::setenv("KESTRO_LAUNCHER_LOCK_FD", std::to_string(lock).c_str(), 1);
        ::setenv("KESTRO_LAUNCHER_TRIAL_FD", std::to_string(pair[1]).c_str(), 1);
        ::setenv("KESTRO_LAUNCHER_TRIAL_INSTALLED", (dir / "Kestro.app").c_str(), 1);
        LauncherTrial::adopt(root / "launcher.lock");
        Options given;
        given.source = (dir / "missing.git").string();
        test::TestLauncher launcher(root, options(given), environment());
        launcher->run();
    });
    // 3 is the status of a launcher on trial that gives up, apart from the 0 and 1 with which the
    // runs above end.
    EXPECT_EQ(result.status, 3) << result.err;
    const auto leaving = log.messages("launcher: on trial, ");
    ASSERT_EQ(leaving.size(), 1u);
    EXPECT_TRUE(leaving[0].ends_with("; leaving Kestro to the installed launcher")) << leaving[0];
    // No failure window is logged: on trial the launcher leaves at its first failed start, where
    // it would otherwise show the failure and wait for a choice.
    EXPECT_THAT(log.messages("launcher: failure: "), IsEmpty());
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(lock);
}

}  // namespace
