// The update gates on a launcher whose update checks are the test's own, each
// gate on a thread of its own while the test runs the window's work and notes
// what the window showed. A newer installed launcher is a small shell script
// (or a file that can't be started, where the gate is to carry on).
#include "launcher_fixture.h"

#include "base/files.h"
#include "support/child_process.h"
#include "support/forked.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "update/instance_lock.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <sstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

using namespace kestro;
using Outcome = LauncherUpdater::CheckOutcome;
using kestro::test::LogCapture;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;
namespace fs = std::filesystem;

namespace {

// One look at the window's view state. Equality is exact on all three members, doubles included,
// which works because the tests look for the very numbers that were handed in, such as 0.1 and
// 0.6.
struct Shown {
    std::string status;
    double progress = 0;
    double progressTo = 0;
    bool operator==(const Shown&) const = default;
};

// Member order matters: dir is read from own, and root and installed are built from dir. The
// update check keeps a pointer to this object and adds to checks, which is declared before
// launcher and so outlives it. A gate has to stay where it was built.
struct Gate {
    std::optional<test::TempDir> own;
    const fs::path dir;
    const fs::path root = dir / "root";
    const fs::path installed = dir / "Applications" / "Kestro.app";
    // Atomic, since the check needn't run on the thread that reads the count.
    std::atomic<int> checks{0};
    std::unique_ptr<test::TestLauncher> launcher;
    std::vector<Shown> shown;  // each change of what the starting window said

    // The update check takes `seconds`, telling its progress at half time, and ends so.
    // In a folder of its own unless given one.
    explicit Gate(double seconds = 0, Outcome outcome = Outcome::current(), std::optional<fs::path> at = std::nullopt)
        : own(at ? std::nullopt : std::optional<test::TempDir>(std::in_place)), dir(at ? *at : own->path()) {
        fs::create_directories(root);
        // Seconds and outcome are captured by value because the check runs after the constructor
        // has returned. With 5 seconds it reports at 2.5 and ends at 5; with 0.3 it reports at
        // 0.15 and ends at 0.3.
        LauncherUpdater::Checker check = [this, seconds, outcome](const LauncherUpdater::Progress& report) {
            ++checks;
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
            report("Downloading the update…", 0.1, 0.6);
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 2));
            return outcome;
        };
        launcher = std::make_unique<test::TestLauncher>(
            root, Options{}, test::plainEnvironment(dir / "home"), true,
            test::UpdaterSeam{test::updatingContext(installed, 120), std::move(check)});
        (*launcher)->fallBackPause = 0;
    }
    ~Gate() {
        // The lock's descriptor belongs to the whole process, not to this gate. Closing it and
        // setting it back to -1 lets the next gate in the same test program begin without a lock,
        // and keeps a closed number from being used again.
        if (InstanceLock::fd() >= 0) ::close(InstanceLock::fd());
        InstanceLock::setFd(-1);
    }

    // A newer installed launcher; one that starts writes its arguments beside the test's folder.
    void installedLauncher(int version, bool starts) {
        // The version is written as a JSON string: 121 gives {"CFBundleVersion":"121"}.
        test::writeFile(installed / "Contents/Info.json", R"({"CFBundleVersion":")" + std::to_string(version) + "\"}");
        const fs::path executable = installed / "Contents/MacOS/KestroLauncher";
        // The script writes one argument per line, so --start and --show become two lines. The
        // output goes into dir, outside root, and the path stands in single quotes for the shell.
        test::writeFile(executable, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" +
                                        (dir / "arguments").string() + "'\n");
        // Without an execute bit the system refuses to run the file, so the hand-over fails while
        // the version beside it can still be read.
        fs::permissions(executable, fs::perms(starts ? 0755 : 0644));
    }
    // The text is written as it stands, so a test can also give broken JSON.
    void minimum(const std::string& json) {
        test::writeFile(root / "app/packages/desktop/launcher.json", json);
    }

    // Runs the gate while this thread runs the window's work.
    template <typename Body>
    void run(Body&& gate) {
        // Set as the gate's last act, and declared before the thread that uses it. An exception
        // that left the gate would end the whole test program, as it does in any std::thread.
        std::atomic<bool> done{false};
        std::thread thread([&] {
            gate(**launcher);
            done = true;
        });
        // The window's work is queued by the gate and run here, on the test's thread. The short
        // sleep keeps the loop from spinning.
        while (!done) {
            note();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        thread.join();
        // The gate may queue work just before it sets done, after the loop's last look. This call
        // runs what is left, so shown.back() is the final state once run returns.
        note();
    }
    // The window's work one piece at a time, so that no state it passes through goes unseen.
    void note() {
        // The state is read before the first piece of work and again after each one that ran: two
        // queued pieces give three looks.
        do {
            const LauncherViewState& view = (**launcher).ui.state();
            const Shown now{view.status, view.progress, view.progressTo};
            // Only a change from the last entry is kept, so the same status can turn up again
            // later, once something else came between.
            if (shown.empty() || !(shown.back() == now)) shown.push_back(now);
        } while (launcher->queue.runOne());
    }
    // Compares the status alone, whatever the progress was, and over the whole run rather than
    // just its end.
    bool showed(const std::string& status) const {
        return std::any_of(shown.begin(), shown.end(), [&](const Shown& each) { return each.status == status; });
    }
};

}  // namespace

TEST(UpdateGate, AStartTheUserAskedForShowsTheCheckOnlyWhenItTakesLongerThanHalfASecond) {
    struct Row {
        double seconds;
        Outcome outcome;
        std::vector<std::string> said;
    };
    // A check of 0.3 seconds ends before the gate says anything, and one of 5 seconds is still
    // running when it does. A failure adds a second line after the first.
    const Row rows[] = {
        {0.3, Outcome::current(), {}},
        {0.3, Outcome::off(), {}},
        {5, Outcome::current(), {"launcher: Checking for updates…"}},
        {5, Outcome::failed("no feed"),
         {"launcher: Checking for updates…", "launcher: Couldn't update. Starting the current version…"}},
    };
    for (const Row& row : rows) {
        Gate gate(row.seconds, row.outcome);
        LogCapture log;
        gate.run([](Launcher& launcher) {
            launcher.updater.start();
            launcher.updateBeforeStart(false);
        });
        EXPECT_EQ(log.messages("launcher: "), row.said) << row.seconds;
        EXPECT_EQ(gate.showed("Checking for updates…"), row.seconds > 1) << row.seconds;
        if (row.seconds > 1) {
            // The check's own progress follows the wait's first span.
            const auto at = std::find(gate.shown.begin(), gate.shown.end(), Shown{"Checking for updates…", 0, 0.05});
            ASSERT_NE(at, gate.shown.end());
            // The search begins at the wait's entry, so a download shown before it wouldn't count.
            // The span is the one the check reported, 0.1 to 0.6, unscaled.
            EXPECT_NE(std::find(at, gate.shown.end(), Shown{"Downloading the update…", 0.1, 0.6}), gate.shown.end());
        }
        if (row.outcome.kind == Outcome::Kind::failed) {
            // The notice puts the progress back to the span from 0 to 0.05, although the check had
            // already reported 0.1 to 0.6.
            EXPECT_EQ(gate.shown.back(), (Shown{"Couldn't update. Starting the current version…", 0, 0.05}));
        }
    }
}

TEST(UpdateGate, TheQuietGateWaitsAMomentAndSaysNothingInTheWindow) {
    // The two lengths lie on either side of the quiet wait. After 0.3 seconds the failure is known
    // and still goes unmentioned; at 5 seconds the gate gives up on the check and logs that.
    for (const double seconds : {0.3, 5.0}) {
        Gate gate(seconds, Outcome::failed("no feed"));
        LogCapture log;
        gate.run([](Launcher& launcher) {
            launcher.updater.start();
            launcher.updateBeforeStart(true);
        });
        if (seconds > 1) {
            EXPECT_THAT(log.messages("launcher: "),
                        ElementsAre("launcher: the update check is still running; starting the current version"));
        } else {
            EXPECT_THAT(log.messages("launcher: "), IsEmpty());
        }
        EXPECT_FALSE(gate.showed("Checking for updates…"));
        EXPECT_FALSE(gate.showed("Downloading the update…"));
    }
}

// The check itself finds nothing new, so the hand-over comes from the installed bundle's version
// alone. Both gates show the attempt in the window, but only the one that isn't quiet shows the
// failure there too.
TEST(UpdateGate, ANewerLauncherLeftByAnEarlierRunIsTriedAndAFailedHandOverStartsTheCurrentVersion) {
    for (const bool quiet : {true, false}) {
        Gate gate(0, Outcome::current());
        gate.installedLauncher(121, false);
        LogCapture log;
        gate.run([quiet](Launcher& launcher) {
            launcher.updater.start();
            launcher.updateBeforeStart(quiet);
        });
        EXPECT_TRUE(gate.showed("Starting the updated Kestro…"));
        EXPECT_THAT(log.messages(), Contains("update: handing over to 121"));
        if (quiet) {
            EXPECT_THAT(log.messages("launcher: "),
                        ElementsAre("launcher: handing over to 121 failed; starting the current version"));
        } else {
            EXPECT_THAT(log.messages("launcher: "), ElementsAre("launcher: Update failed. Starting the current version…"));
            EXPECT_EQ(gate.shown.back(), (Shown{"Update failed. Starting the current version…", 0, 0.05}));
        }
    }
}

TEST(UpdateGate, TheMinimumLauncherIsAWholeNumberOfOneOrMore) {
    // Zero stands for no minimum, and covers a missing file, broken JSON, a value of another type
    // and numbers below one. Fractions are cut off, so 130.7 gives 130 and 0.5 gives 0. Numbers
    // too large for int64_t, such as 1e300 or 2^64 - 1, end at INT64_MAX.
    const std::pair<std::optional<std::string>, int64_t> rows[] = {
        {std::nullopt, 0},
        {"[121]", 0},
        {"{}", 0},
        {R"({"minimumLauncher": 0})", 0},
        {R"({"minimumLauncher": -4})", 0},
        {R"({"minimumLauncher": "130"})", 0},
        {R"({"minimumLauncher": true})", 0},
        {R"({"minimumLauncher": 0.5})", 0},
        {R"({"minimumLauncher": 1})", 1},
        {R"({"minimumLauncher": 130.7})", 130},
        {R"({"minimumLauncher": 1e300})", INT64_MAX},
        {R"({"minimumLauncher": 18446744073709551615})", INT64_MAX},
        {"{\"minimumLauncher\": 12", 0},
    };
    // One launcher serves all rows, which works because the file is read afresh at each call.
    Gate gate;
    for (const auto& [text, expected] : rows) {
        // Clears the row before, so that the row without text really has no file. Removing a file
        // that isn't there is no error.
        fs::remove(gate.root / "app/packages/desktop/launcher.json");
        if (text) gate.minimum(*text);
        EXPECT_EQ((*gate.launcher)->launcherMinimum(), expected) << text.value_or("(no file)");
    }
}

TEST(UpdateGate, AMinimumAboveThisBuildForcesOneCheckBeforeTheRestart) {
    // This test program's build number is 0.
    struct Row {
        std::string minimum;
        bool checks;
    };
    // Only 1 is above build 0. The values -1 and "5" both count as no minimum, so they force
    // nothing.
    for (const Row& row : {Row{R"({"minimumLauncher": 1})", true}, Row{R"({"minimumLauncher": 0})", false},
                           Row{R"({"minimumLauncher": -1})", false}, Row{R"({"minimumLauncher": "5"})", false}}) {
        Gate gate;
        gate.minimum(row.minimum);
        LogCapture log;
        // The updater isn't started here, so a counted check can only be the one the gate forced.
        gate.run([](Launcher& launcher) { launcher.updateBeforeRestart(false, std::nullopt); });
        EXPECT_EQ(gate.checks, row.checks ? 1 : 0) << row.minimum;
        if (row.checks) {
            EXPECT_THAT(log.messages("update: "),
                        ElementsAre("update: this version of Kestro needs launcher 1 or newer (this is 0); checking now",
                                    "update: no launcher 1 or newer is available; starting Kestro with 0"));
        } else {
            EXPECT_THAT(log.messages("update: "), IsEmpty()) << row.minimum;
        }
    }
}

// The forced check brings nothing that reaches 200, yet 121 is still handed the restart: the
// minimum decides whether to check, not whether a pending launcher is tried.
TEST(UpdateGate, APendingLauncherBelowTheMinimumStillGetsTheRestartAfterTheForcedCheck) {
    Gate gate;
    gate.minimum(R"({"minimumLauncher": 200})");
    gate.installedLauncher(121, false);
    LogCapture log;
    gate.run([](Launcher& launcher) { launcher.updateBeforeRestart(false, nlohmann::json{{"image", "/p.png"}}); });
    EXPECT_EQ(gate.checks, 1);
    // The order is part of the test: the check and its result come before the hand-over. The last
    // line is matched by its start, as the reason after it comes from the failed start.
    EXPECT_THAT(log.messages("update: "),
                ElementsAre("update: this version of Kestro needs launcher 200 or newer (this is 0); checking now",
                            "update: no launcher 200 or newer is available; starting Kestro with 0",
                            "update: handing over to 121", testing::StartsWith("update: handover to 121 failed: ")));
    // A restart words the failure as the quiet gate does.
    EXPECT_THAT(log.messages("launcher: "),
                ElementsAre("launcher: handing over to 121 failed; starting the current version"));
}

TEST(UpdateGate, AHandOverWaitsForTheRunningHydrationToEnd) {
    Gate gate;
    gate.installedLauncher(121, false);
    (*gate.launcher)->hydration([](Launcher::Hydration& h) { h.hydrating = true; });
    LogCapture log;
    std::atomic<bool> released{false};
    // Hydration is ended only after the gate has logged that it is waiting, so the gate is sure to
    // meet it still running.
    std::thread release([&] {
        while (log.messages("launcher: Kestro's setup is still running").empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        released = true;
        (*gate.launcher)->hydration([](Launcher::Hydration& h) { h.finished = true; });
    });
    gate.run([](Launcher& launcher) { launcher.updateBeforeRestart(false, std::nullopt); });
    // The thread uses the gate and the log, so it has to end before either goes away.
    release.join();
    const auto lines = log.messages();
    const auto waited = std::find(lines.begin(), lines.end(),
                                  "launcher: Kestro's setup is still running; handing over to 121 once it has finished");
    ASSERT_NE(waited, lines.end());
    // Searching on from the waiting line shows that the hand-over was logged after it.
    EXPECT_NE(std::find(waited, lines.end(), "update: handing over to 121"), lines.end());
    EXPECT_TRUE(released);
}

TEST(UpdateGate, AGoodHandOverEndsThisLauncherWithZero) {
    struct Row {
        bool quiet;
        bool restart;
        std::string said;
        std::vector<std::string> arguments;
    };
    // The two starts pass --show as well, and their log lines differ only in "start" and "Start".
    // A restart passes --start alone.
    const Row rows[] = {
        {true, false, "launcher: exit 0 (handed over to 121 at start)", {"--start", "--show"}},
        {false, false, "launcher: exit 0 (handed over to 121 at Start)", {"--start", "--show"}},
        {false, true, "launcher: exit 0 (handed over to 121)", {"--start"}},
    };
    for (const Row& row : rows) {
        test::TempDir dir;
        LogCapture log;
        // A good hand-over ends the process it runs in, so each row runs in a forked child and the
        // test looks at its exit status. The folder belongs to the parent and is only lent to the
        // child's gate, so the script's output is still there to read.
        const auto result = test::runForked([&] {
            Gate gate(0, Outcome::current(), dir.path());
            gate.installedLauncher(121, true);
            (*gate.launcher)->updater.start();
            if (row.restart)
                (*gate.launcher)->updateBeforeRestart(true, std::nullopt);
            else
                (*gate.launcher)->updateBeforeStart(row.quiet);
            // Reached only when the hand-over didn't end the child.
            throw std::runtime_error("the gate returned");
        });
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_THAT(log.messages("launcher: "), ElementsAre(row.said));
        // The script is a process of its own and may still be starting when the child has ended,
        // hence the wait.
        ASSERT_TRUE(test::waitForText(dir / "arguments", "--start\n", std::chrono::seconds(30)));
        std::vector<std::string> arguments;
        std::istringstream text(test::readFile(dir / "arguments"));
        for (std::string line; std::getline(text, line);) arguments.push_back(line);
        EXPECT_EQ(arguments, row.arguments);
    }
}
