/*
 * Exercises the launcher's internal steps one at a time on temporary roots: making the tools,
 * showing progress, excluding git's merge copies, writing the hydration file and switching
 * servers. The tests call the methods directly and judge them by files on disk, captured log lines
 * and the launcher's state. The hydration record is shared between threads, so it is reached only
 * through a callback given to launcher->hydration, which hands back whatever the callback returns.
 * Several tests rely on the order of their steps, as state left by one call is the starting point
 * of the next.
 */
#include "launch/launcher.h"

#include "base/errors.h"
#include "launcher_fixture.h"
#include "trust/p256_key.h"
#include "trust/tree_signer.h"

#include "support/caught.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <latch>
#include <thread>
#include <unistd.h>

using namespace kestro;
using kestro::test::caught;
using kestro::test::LogCapture;
using kestro::test::ScopedEnv;
using kestro::test::TempDir;
using kestro::test::TestLauncher;
using testing::ElementsAre;
using Phase = LauncherViewState::Phase;
namespace fs = std::filesystem;

namespace {

// In an exclude file the leading slash ties the pattern to the top of the work tree, and each
// question mark stands for exactly one character: "/.merge_file_a1B2c3" matches, a name with five
// characters at the end does not.
const std::string kPattern = "/.merge_file_??????";

}  // namespace

TEST(LaunchTools, TwoCallersOnARootWithoutKeysGetTheOneSignerWhoseKeyIsOnDisk) {
    TempDir dir;
    ScopedEnv home("HOME", (dir / "home").string());
    // Keys are created only on the first call for a root, so each round needs a fresh root and key
    // file to meet the race again.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const fs::path root = dir / ("root-" + std::to_string(round));
        test::seedGitRuntime(root);
        const fs::path keyFile = dir / ("keys-" + std::to_string(round)) / "tree.pem";
        // Tells the launcher where the key file goes. The environment map passed on the next line
        // doesn't name it, so this has to be set before the launcher is used.
        ScopedEnv key("KESTRO_LAUNCHER_KEY_FILE", keyFile.string());
        TestLauncher launcher(root, {}, test::plainEnvironment(dir / "home"));

        // Holds each thread until both have arrived, so that the two calls to tools overlap as
        // closely as possible.
        std::latch ready(2);
        Launcher::Tools first, second;
        std::string failures;
        std::mutex failuresLock;
        // Each thread fills a Tools of its own, so only the failure text needs the lock. The
        // exception has to be caught in here, because one that leaves a thread's function ends the
        // whole program.
        const auto ask = [&](Launcher::Tools& tools) {
            ready.arrive_and_wait();
            try {
                tools = launcher->tools(true);
            } catch (const std::exception& error) {
                std::lock_guard guard(failuresLock);
                failures += error.what();
            }
        };
        std::thread one(ask, std::ref(first));
        std::thread two(ask, std::ref(second));
        one.join();
        two.join();
        EXPECT_EQ(failures, "");

        // Stops the test before the signer is dereferenced below, should a call have failed.
        ASSERT_TRUE(first.signer && second.signer);
        // Compares the signers themselves, so two separate ones would fail here even if they held
        // the same key.
        EXPECT_EQ(first.signer, second.signer);
        EXPECT_EQ(first.signer, launcher->signer());
        EXPECT_EQ(first.git, second.git);
        EXPECT_EQ(launcher->git(), first.git);
        const std::string publicPem = first.signer->key().publicPem();
        // If each caller made its own key, the later write would leave a file that doesn't belong
        // to the signer in memory. The private key file and signing.pub must therefore both match
        // it.
        EXPECT_EQ(P256Key::fromPem(test::readFile(keyFile)).publicPem(), publicPem);
        EXPECT_EQ(test::readFile(root / "signing.pub"), publicPem);
        for (const char* folder : {"logs", "runtimes", "bundles"}) EXPECT_TRUE(fs::is_directory(root / folder));
        // Made once: later callers get the same.
        EXPECT_EQ(launcher->tools(false).signer, first.signer);
    }
}

TEST(LaunchTools, AFolderThatCannotBeMadeFailsBeforeAnyToolIsMade) {
    TempDir root;
    // A plain file under this name makes it impossible to create the folder. That git and the
    // signer are still missing afterwards shows the folders come first.
    test::writeFile(root / "runtimes", "a file where the runtimes go");
    TestLauncher launcher(root.path());
    EXPECT_TRUE(caught<PlatformError>([&] { launcher->tools(true); }).has_value());
    EXPECT_FALSE(launcher->git().has_value());
    EXPECT_EQ(launcher->signer(), nullptr);
}

TEST(LaunchStatus, InstallerProgressIsShownByItsPrefix) {
    TempDir root;
    TestLauncher launcher(root.path());
    LogCapture log;
    struct Case {
        std::string text;
        std::string status;
        double from, to;
    };
    // Each range starts where the one before it ended, from 0.02 up to 0.94. The order of the rows
    // matters: the last two match no prefix and must keep 0.85 to 0.94 from the row before them.
    // "downloading git" also shows that the match is case-sensitive.
    for (const Case& c : {Case{"Downloading git 2.53.0…", "Getting things ready…", 0.02, 0.1},
                          Case{"Downloading Kestro 2.1…", "Downloading Kestro…", 0.1, 0.3},
                          Case{"Downloading Bun 1.4.6…", "Getting things ready…", 0.3, 0.4},
                          Case{"Installing Kestro's dependencies…", "Setting things up…", 0.4, 0.75},
                          Case{"Preparing Kestro…", "Finishing up…", 0.75, 0.85},
                          Case{"Setting up Kestro.app…", "Finishing up…", 0.85, 0.94},
                          // no prefix of the table: shown as it is, the bar where it was
                          Case{"Waiting for your connection…", "Waiting for your connection…", 0.85, 0.94},
                          Case{"downloading git", "downloading git", 0.85, 0.94}}) {
        SCOPED_TRACE(c.text);
        launcher->status(c.text);
        const LauncherViewState& view = launcher.view();
        EXPECT_EQ(view.phase, Phase::starting);
        EXPECT_EQ(view.status, c.status);
        EXPECT_EQ(view.progress, c.from);
        EXPECT_EQ(view.progressTo, c.to);
    }
    // The backend pointer stays null until the window is first needed, so it is tested before it
    // is used.
    EXPECT_TRUE(launcher.backend && launcher.backend->isVisible());
    EXPECT_EQ(log.messages("progress: ").front(), "progress: Downloading git 2.53.0…");
    // One log line for each of the eight rows, also for those without a matching prefix. The log
    // keeps the installer's own text, not the wording shown in the window.
    EXPECT_EQ(log.messages("progress: ").size(), 8u);
}

TEST(LaunchExcludes, GitsMergeCopiesAreExcludedOnce) {
    TempDir dir;
    test::Checkout checkout(dir.path());
    const fs::path exclude = checkout.app / ".git/info/exclude";
    TestLauncher launcher(dir.path());
    struct Case {
        std::optional<std::string> before;
        std::string after;
    };
    // A last line without a newline gets one before the pattern is added, so "*.log" doesn't run
    // together with it. A line that equals the pattern apart from blanks around it counts as
    // present, and the file then stays byte for byte as it was, even without a final newline.
    for (const Case& c : {Case{std::nullopt, kPattern + "\n"},
                          Case{"", kPattern + "\n"},
                          Case{"*.log", "*.log\n" + kPattern + "\n"},
                          Case{"*.log\n", "*.log\n" + kPattern + "\n"},
                          Case{"a\n  " + kPattern + " \t\nb", "a\n  " + kPattern + " \t\nb"},
                          Case{kPattern, kPattern}}) {
        SCOPED_TRACE(c.before.value_or("(none)"));
        // Removes the whole info folder, so in the first case the call has to create the folder as
        // well as the file.
        fs::remove_all(exclude.parent_path());
        if (c.before) test::writeFile(exclude, *c.before);
        launcher->excludeMergeTemps(checkout.git);
        EXPECT_EQ(test::readFile(exclude), c.after);
    }

    // git answers with an absolute path when its folder was given as one.
    fs::remove_all(exclude.parent_path());
    // A copy, so that GIT_DIR doesn't carry over to checkout.git, which is used again below.
    GitTool absolute = checkout.git;
    absolute.baseEnv["GIT_DIR"] = (checkout.app / ".git").string();
    launcher->excludeMergeTemps(absolute);
    EXPECT_EQ(test::readFile(exclude), kPattern + "\n");

    // Capturing starts only now, so the count below covers just the call that fails. That call
    // must log its error and return without throwing.
    LogCapture log;
    fs::remove_all(checkout.app / ".git");
    launcher->excludeMergeTemps(checkout.git);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.messages()[0].starts_with("verify: could not exclude git's merge copies: git rev-parse failed: "))
        << log.messages()[0];
}

TEST(LaunchHydrationFile, SortedCompactKeysAndTheConnectionWaitOnlyWhileRunning) {
    TempDir root;
    TestLauncher launcher(root.path());
    const std::string pid = std::to_string(::getpid());
    const fs::path file = root / "hydration.json";

    // Nothing has set a step yet, so the record still holds its initial name, "pending".
    launcher->writeHydration("pending");
    EXPECT_EQ(test::readFile(file), R"({"pid":)" + pid + R"(,"status":"pending","step":"pending"})" "\n");

    launcher->hydration([](Launcher::Hydration& h) {
        h.stepName = "git";
        // A wait for something other than the network must not add the waitingForConnection key.
        h.wait = RetryKind::bundle;
    });
    launcher->writeHydration("running");
    EXPECT_EQ(test::readFile(file), R"({"pid":)" + pid + R"(,"status":"running","step":"git"})" "\n");

    launcher->hydration([](Launcher::Hydration& h) { h.wait = RetryKind::network; });
    launcher->writeHydration("running");
    EXPECT_EQ(test::readFile(file),
              R"({"pid":)" + pid + R"(,"status":"running","step":"git","waitingForConnection":true})" "\n");
    // The record still says it waits for the network; the key disappears because the status is no
    // longer "running".
    launcher->writeHydration("pending");
    EXPECT_EQ(test::readFile(file), R"({"pid":)" + pid + R"(,"status":"pending","step":"git"})" "\n");
    // The byte 0xff is not valid UTF-8, so it must come out as the replacement character U+FFFD,
    // the bytes EF BF BD. The expected text puts these in a separate ordinary literal, since a raw
    // string would not read the escapes.
    launcher->writeHydration("failed", "Could not \"fetch\"\n\xff");
    EXPECT_EQ(test::readFile(file), R"({"error":"Could not \"fetch\"\n)" "\xef\xbf\xbd" R"(","pid":)" + pid +
                                        R"(,"status":"failed","step":"git"})" "\n");

    // The hydration thread and the launcher thread write it at once.
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([&] {
            for (int j = 0; j < 50; ++j) launcher->writeHydration("running");
        });
    for (auto& writer : writers) writer.join();
    // Parsing throws on a half-written or mixed file, so this shows that the 200 overlapping
    // writes left one whole object. The folder listing below shows that they left no temporary
    // files either.
    EXPECT_TRUE(nlohmann::json::parse(test::readFile(file)).is_object());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root.path())) left.push_back(entry.path().filename().string());
    EXPECT_THAT(left, ElementsAre("hydration.json"));

    // A root that can't be written: nothing happens.
    TempDir other;
    // With a file inside it, the folder cannot simply be replaced by a file, so the write has to
    // fail.
    test::writeFile(other / "hydration.json/x", "a folder where the file goes");
    TestLauncher blocked(other.path());
    blocked->writeHydration("pending");
    EXPECT_TRUE(fs::is_directory(other / "hydration.json"));
}

TEST(LaunchHydrationFile, RetiringForgetsOnlyAFinishedHydration) {
    TempDir root;
    TestLauncher launcher(root.path());
    // Copies the three fields out through the callback, so they are compared after the access to
    // the record has ended.
    const auto fields = [&] {
        return launcher->hydration(
            [](Launcher::Hydration& h) { return std::tuple(h.hydrating, h.finished, h.stepName); });
    };
    launcher->hydration([](Launcher::Hydration& h) {
        h.hydrating = true;
        h.stepName = "packages";
    });
    launcher->retireHydration();
    EXPECT_EQ(fields(), std::tuple(true, false, std::string("packages")));
    // hydrating is still true at this point; setting finished is what allows the record to go back
    // to its initial values.
    launcher->hydration([](Launcher::Hydration& h) {
        h.finished = true;
        h.stepName = "done";
    });
    launcher->retireHydration();
    EXPECT_EQ(fields(), std::tuple(false, false, std::string("pending")));
}

TEST(LaunchServerFile, AChangedServerSwitchesTheHomeAndTakesItsStateWithoutSavingIt) {
    TempDir root;
    const std::string team = R"({"origin": "https://kestro.example", "serverId": "team", "name": "Team"})";
    // Two homes with different states: whichever preparedHead is current tells which home the
    // launcher has loaded.
    test::writeFile(root / "launcher-state.json", R"({"preparedHead": "root-head"})");
    test::writeFile(root / "servers/team/launcher-state.json", R"({"preparedHead": "team-head"})");
    TestLauncher launcher(root.path());
    LogCapture log;

    // Without a server.json the launcher is already on the default server, so there is no switch
    // and nothing is logged.
    launcher->followServerFile();
    EXPECT_TRUE(log.messages().empty());

    test::writeFile(root / "server.json", team);
    launcher->followServerFile();
    EXPECT_THAT(log.messages(), ElementsAre("server: default -> https://kestro.example"));
    EXPECT_EQ(launcher->paths().app(), root / "servers/team/app");
    EXPECT_EQ(launcher->state.current().preparedHead, "team-head");

    // The same server again changes nothing.
    launcher->state.update(launcher->paths(), [](LauncherState& s) { s.preparedHead = "newer"; });
    // The added newline changes the file's bytes but not the server it names, so this must not
    // count as a switch.
    test::writeFile(root / "server.json", team + "\n");
    launcher->followServerFile();
    EXPECT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(launcher->state.current().preparedHead, "newer");

    fs::remove(root / "server.json");
    launcher->followServerFile();
    EXPECT_EQ(log.messages().back(), "server: https://kestro.example -> default");
    EXPECT_EQ(launcher->paths().home(), root.path());
    EXPECT_EQ(launcher->state.current().preparedHead, "root-head");
    // Still exactly the text written at the start, spacing included, so moving away from this home
    // and back has not saved over its state.
    EXPECT_EQ(test::readFile(root / "launcher-state.json"), R"({"preparedHead": "root-head"})");

    // A given backend: the file is not followed.
    Options given;
    given.backend = "https://backend.example";
    test::writeFile(root / "server.json", team);
    TestLauncher explicitBackend(root.path(), given);
    explicitBackend->followServerFile();
    // The file was there both when this launcher was made and when it was told to follow it; with
    // a given backend neither takes a server from it.
    EXPECT_FALSE(explicitBackend->paths().server.has_value());
}

TEST(LaunchServerFile, ASwitchWaitsForTheFirstInstallSetupAndAsksAWaitingOneToStop) {
    TempDir root;
    TestLauncher launcher(root.path());
    launcher->hydration([](Launcher::Hydration& h) {
        h.hydrating = true;
        // Waiting for the network is what makes the switch ask the hydration to stop instead of
        // just waiting for it.
        h.wait = RetryKind::network;
        h.stepName = "git";
    });
    test::writeFile(root / "server.json", R"({"origin": "https://kestro.example", "serverId": "team", "name": "Team"})");
    LogCapture log;
    // followServerFile blocks until the hydration has finished, so another thread has to play the
    // hydration. It ends only after abandon is set; if the launcher didn't ask, both threads would
    // wait forever.
    std::thread hydrating([&] {
        // The hydration gives up once it is asked to.
        while (!launcher->hydration([](Launcher::Hydration& h) { return h.abandon; }))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        launcher->hydration([](Launcher::Hydration& h) { h.finished = true; });
    });
    launcher->followServerFile();
    hydrating.join();
    // The order is part of the check: the switch itself is logged last, after the waiting and the
    // request to stop.
    EXPECT_THAT(log.messages(),
                ElementsAre("server: first-install setup of " + (root / "app").string() +
                                " is still running; switching once it has finished",
                            "launcher: setup is waiting for the connection; it carries on after this",
                            "server: default -> https://kestro.example"));
    // The finished hydration was retired.
    EXPECT_EQ(launcher->hydration([](Launcher::Hydration& h) { return std::pair(h.hydrating, h.stepName); }),
              std::pair(false, std::string("pending")));
}

TEST(LaunchChecks, EngineOnlyCheckoutsAndTheSelfTestsQuitDuringSetup) {
    TempDir root;
    // True only when the vark entry file exists and the Electron one does not. Empty files are
    // enough, as only their presence counts, and a checkout with neither gives false.
    EXPECT_FALSE(TestLauncher(root.path())->sourceIsVarkOnly());
    test::writeFile(root / "app/packages/desktop-vark/host/main.tsx", "");
    EXPECT_TRUE(TestLauncher(root.path())->sourceIsVarkOnly());
    test::writeFile(root / "app/packages/desktop/electron/start.mjs", "");
    EXPECT_FALSE(TestLauncher(root.path())->sourceIsVarkOnly());

    // Needs both the self-test option and the exact value "1": "true" is not accepted, and " 1"
    // shows that blanks are not trimmed.
    for (const auto& [selfTest, value, expected] :
         std::vector<std::tuple<bool, std::optional<std::string>, bool>>{
             {true, "1", true}, {false, "1", false}, {true, "true", false}, {true, " 1", false},
             {true, std::nullopt, false}}) {
        Options options;
        options.selfTest = selfTest;
        EnvMap environment;
        if (value) environment["KESTRO_LAUNCHER_TEST_QUIT_DURING_SETUP"] = *value;
        EXPECT_EQ(TestLauncher(root.path(), options, environment)->quitDuringSetupTest(), expected);
    }
}
