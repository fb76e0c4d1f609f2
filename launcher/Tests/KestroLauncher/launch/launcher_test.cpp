/*
 * Checks what a launcher starts from (options, server file, saved state), how links and window
 * commands reach it, and what it reports about an install. Files and options are set up before the
 * launcher is made, because it reads them while being constructed. Links normally wait in
 * OpenLinks, a queue shared by the whole process, so tests that add links empty it again; while a
 * trial socket is set, links go out through that first. Two tests take CurrentApplication alone,
 * which hands the running process to several threads.
 */
#include "launch/launcher.h"

#include "counts/setup_report.h"
#include "foundation/pins.h"
#include "foundation/upstream_channel.h"
#include "install/engine_runtime.h"
#include "launcher_fixture.h"
#include "update/open_links.h"

#include "support/log_capture.h"
#include "support/no_process.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace kestro;
using kestro::test::NoProcess;
using kestro::test::LogCapture;
using kestro::test::pathsAt;
using kestro::test::TempDir;
using kestro::test::TestLauncher;
using testing::ElementsAre;
using testing::StartsWith;
namespace fs = std::filesystem;

TEST(CurrentApplication, OnceStoppingNoProcessBecomesCurrent) {
    CurrentApplication current;
    EXPECT_EQ(current.get(), nullptr);
    const auto first = std::make_shared<NoProcess>();
    EXPECT_TRUE(current.replace(first));
    EXPECT_EQ(current.get(), first);

    // stop returns the process it found and leaves it current, so the caller can still end it.
    // From here on replace refuses a new process and reports false.
    EXPECT_EQ(current.stop(), first);
    EXPECT_TRUE(current.stopping());
    EXPECT_FALSE(current.replace(std::make_shared<NoProcess>()));
    EXPECT_EQ(current.get(), first);
    EXPECT_TRUE(current.replace(nullptr));  // the process that ended may still be cleared
    EXPECT_EQ(current.get(), nullptr);
}

TEST(CurrentApplication, ReadersKeepTheProcessTheyGotWhileItIsReplaced) {
    CurrentApplication current;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            // The reader holds a shared pointer of its own, so the process outlives the pid() call
            // even if replace drops it in the meantime.
            if (auto process = current.get()) {
                EXPECT_EQ(process->pid(), 0);
            }
        }
    });
    // Every third round (0, 3, 6 and so on) clears the process and the others put in a new one, so
    // the reader can meet both null and a process about to be dropped.
    for (int i = 0; i < 10000; ++i) current.replace(i % 3 == 0 ? nullptr : std::make_shared<NoProcess>());
    // Must be set before the join, or the reader would loop forever.
    done = true;
    reader.join();
}

TEST(Launcher, RunInTheRecoveryWindowWaitsForAChoiceAndEndsWhenTheWindowIsClosed) {
    TempDir root;
    LogCapture log;
    Options options;
    options.recovery = true;
    Launcher::Host host = Launcher::defaultHost();
    host.headless = [] { return false; };  // someone sees the window
    Launcher launcher(options, pathsAt(root.path()), std::move(host));
    // Posted before run, which then finds the choice already waiting and returns instead of
    // blocking the test.
    launcher.commands.post(LauncherCommand::close);
    EXPECT_EQ(launcher.run(), 0);
    // The list is exact: with recovery asked for, nothing about installing or starting is logged
    // before the wait.
    EXPECT_THAT(log.messages(),
                ElementsAre("launcher: start root=" + root.path().string() + " server=default version=0 selfTest=false "
                            "start=false pid=" + std::to_string(::getpid()),
                            "update: off (version 0)", "launcher: recovery window: waiting for a choice"));
}

TEST(Launcher, TakesTheSelfHostedServerUnlessABackendIsGiven) {
    TempDir root;
    test::writeFile(root / "server.json",
                    R"({"origin": "https://kestro.example", "serverId": "team", "name": "Team"})");
    // The directory is named after the serverId in server.json. The root has no state file of its
    // own, so the date found below can only come from here.
    test::writeFile(root / "servers/team/launcher-state.json", R"({"installedAt": "2025-01-02T03:04:05Z"})");

    Launcher chosen(Options{}, pathsAt(root.path()));
    ASSERT_TRUE(chosen.paths().server.has_value());
    EXPECT_EQ(chosen.paths().server->origin, "https://kestro.example");
    EXPECT_EQ(chosen.state.current().installedAt, "2025-01-02T03:04:05Z");
    // The logs stay directly under the root, not in the server's directory.
    EXPECT_EQ(chosen.ui.logs(), root / "logs");

    Options explicitBackend;
    explicitBackend.backend = "https://backend.example";
    Launcher given(explicitBackend, pathsAt(root.path()));
    EXPECT_FALSE(given.paths().server.has_value());
    // With a backend given the state under servers/team isn't used, so the launcher starts fresh.
    EXPECT_EQ(given.state.current(), LauncherState{});
}

TEST(Launcher, OpenedQueuesOnlyValidLinks) {
    TempDir root;
    Launcher launcher(Options{}, pathsAt(root.path()));
    LogCapture log;
    // The first has the scheme but nothing after it, the second another scheme. With no valid link
    // nothing is logged.
    launcher.opened({"kestro://", "https://x.example"});
    EXPECT_TRUE(log.messages().empty());
    // The scheme matches in any case, but the link is queued as it was written. One of the three
    // is invalid, so the log counts 2.
    launcher.opened({"kestro://open/1", "not a link", "KESTRO://open/2"});
    EXPECT_THAT(log.messages(), ElementsAre("launcher: opened with 2 kestro:// link(s)"));
    EXPECT_EQ(OpenLinks::next(), "kestro://open/1");
    EXPECT_EQ(OpenLinks::next(), "KESTRO://open/2");
    EXPECT_EQ(OpenLinks::next(), std::nullopt);
}

// What a launcher on trial reads from its socket until the text has come, or 20 seconds passed.
std::string readUntil(int socket, const std::string& text) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Stops on length, not content: a stream may arrive in pieces, and a wrong text of the same
    // length still ends the loop and fails the caller's comparison.
    while (got.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd wait{socket, POLLIN, 0};
        // Waits at most 100 ms at a time, so the deadline is looked at again even if nothing ever
        // arrives.
        if (::poll(&wait, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(socket, buffer, sizeof buffer);
        // The other end closed or the read failed; the caller gets what has come so far.
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

TEST(Launcher, WhileALauncherIsOnTrialReopeningAndLinksArePassedToIt) {
    TempDir root;
    Launcher launcher(Options{}, pathsAt(root.path()));
    int trial[2];
    // The launcher writes to the first end and the test reads from the second, in place of the
    // launcher on trial.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, trial), 0);
    launcher.updater.trialSocket = trial[0];
    // Setup is marked as finishing so that the check on reopenedDuringSetup below is made in the
    // state that flag is for.
    launcher.finish([](Launcher::Finish& state) { return state.finishingSetup = true; });

    LogCapture log;
    launcher.reopened();
    launcher.opened({"kestro://a?code=1", "kestro:// not valid", "KESTRO://b"});
    // Each message is one line, "reopen" or "link" with the link, in the order of the calls. The
    // link with spaces in it is left out.
    EXPECT_EQ(readUntil(trial[1], "reopen\nlink kestro://a?code=1\nlink KESTRO://b\n"),
              "reopen\nlink kestro://a?code=1\nlink KESTRO://b\n");
    EXPECT_THAT(log.messages(), ElementsAre("launcher: reopened while a launcher is on trial; passing it on",
                                            "launcher: opened with 2 kestro:// link(s)"));
    // Nothing else changes: no link waits here, the setup's reopen flag stays clear.
    EXPECT_EQ(OpenLinks::count(), 0u);
    // What was passed on is also remembered here, in order and without the invalid one.
    EXPECT_EQ(launcher.updater.forwardedLinks, (std::vector<std::string>{"kestro://a?code=1", "KESTRO://b"}));
    EXPECT_FALSE(launcher.finish([](const Launcher::Finish& state) { return state.reopenedDuringSetup; }));

    // No more than it keeps until its Kestro takes them: the rest wait here.
    for (int i = 3; i <= 16; ++i) launcher.opened({"kestro://forwarded/" + std::to_string(i)});
    EXPECT_EQ(launcher.updater.forwardedLinks.size(), 16u);
    launcher.opened({"kestro://seventeenth"});
    EXPECT_EQ(launcher.updater.forwardedLinks.size(), 16u);
    EXPECT_EQ(OpenLinks::takeAll(), std::vector<std::string>{"kestro://seventeenth"});

    // Once it is gone, links wait here again.
    launcher.updater.trialSocket = -1;
    launcher.opened({"kestro://c"});
    EXPECT_EQ(OpenLinks::takeAll(), std::vector<std::string>{"kestro://c"});
    ::close(trial[0]);
    ::close(trial[1]);
}

TEST(Launcher, LinksOpenedForSomeoneWhoWaitsAreOneBatchTheyAreToldOfAndRefusedWhenTheyDontFit) {
    TempDir root;
    Launcher launcher(Options{}, pathsAt(root.path()));
    std::vector<bool> told;
    // The callback belongs to the batch, not to a link: the id returned is nonzero, and the
    // invalid text doesn't spoil the other two.
    const auto batch = launcher.opened({"kestro://a", "not a link", "kestro://b"}, [&](bool left) { told.push_back(left); });
    ASSERT_TRUE(batch);
    EXPECT_NE(*batch, 0u);
    EXPECT_EQ(OpenLinks::takeAll(), (std::vector<std::string>{"kestro://a", "kestro://b"}));
    // Told once for both links, after takeAll above took them from the queue.
    EXPECT_EQ(told, std::vector<bool>{true});
    // None valid: nothing to wait for.
    EXPECT_EQ(launcher.opened({"not a link"}, [&](bool left) { told.push_back(left); }), std::optional<uint64_t>(0));

    for (int i = 1; i <= 15; ++i) OpenLinks::add("kestro://waiting/" + std::to_string(i));
    LogCapture log;
    // 15 are waiting and 2 more would make 17. The batch goes in whole or not at all, so the count
    // stays 15 even though fewer links were refused than are waiting.
    EXPECT_EQ(launcher.opened({"kestro://c", "kestro://d"}, [&](bool left) { told.push_back(left); }), std::nullopt);
    EXPECT_THAT(log.messages(), ElementsAre("launcher: opened with 2 kestro:// link(s)",
                                            "launcher: 15 kestro:// links are waiting; no room for 2 more"));
    EXPECT_EQ(OpenLinks::count(), 15u);
    EXPECT_EQ(told, std::vector<bool>{true});
    // The queue outlives this test's launcher, so what is left would turn up in the next test.
    OpenLinks::takeAll();
}

TEST(Launcher, StateThatDoesNotDecodeWholeGivesTheFreshStateAndStaysAsItWas) {
    const std::string wholeState = R"({"bunLockHash": "abc", "installedAt": "2025-01-02T03:04:05Z"})";
    // One field of the wrong type also costs the good bunLockHash beside it. Then come text that
    // isn't JSON, JSON that isn't an object, and a whole state to show that loading works at all.
    for (const std::string& bytes : {std::string(R"({"bunLockHash": "abc", "installedAt": 7})"),
                                    std::string("not json"), std::string(R"(["bunLockHash"])"), wholeState}) {
        SCOPED_TRACE(bytes);
        TempDir root;
        test::writeFile(root / "launcher-state.json", bytes);
        TestLauncher launcher(root.path());
        if (bytes == wholeState) {
            EXPECT_EQ(launcher->state.current(),
                      (LauncherState{.bunLockHash = "abc", .installedAt = "2025-01-02T03:04:05Z"}));
        } else {
            EXPECT_EQ(launcher->state.current(), LauncherState{});
        }
        // Making a launcher doesn't write the file, so a state it couldn't read isn't lost to the
        // fresh one.
        EXPECT_EQ(test::readFile(root / "launcher-state.json"), bytes);
    }
}

TEST(Launcher, AGivenBackendWinsAndTheServerFileIsNotEvenRead) {
    TempDir root;
    const std::string builtIn = Pins::defaultBackendURL();
    {
        TestLauncher launcher(root.path());
        EXPECT_EQ(launcher->backend(), builtIn);
    }

    test::writeFile(root / "server.json", R"({"origin": "https://kestro.example", "serverId": "team", "name": "Team"})");
    {
        TestLauncher launcher(root.path());
        EXPECT_EQ(launcher->backend(), "https://kestro.example");
        // Upstream is the first alternative; std::get on the next line would throw if the source
        // held another.
        EXPECT_EQ(launcher->source().where.index(), 0u);
        EXPECT_EQ(std::get<Install::Source::Upstream>(launcher->source().where).backend, "https://kestro.example");
    }

    Options given;
    given.backend = "https://backend.example";
    {
        TestLauncher launcher(root.path(), given);
        EXPECT_FALSE(launcher->paths().server.has_value());
        EXPECT_EQ(launcher->backend(), "https://backend.example");
    }
    // An invalid file would be logged when read.
    test::writeFile(root / "server.json", "{}");
    // Capturing starts before both launchers below, so each one's reading of the file would be
    // seen.
    LogCapture log;
    TestLauncher launcher(root.path(), given);
    EXPECT_TRUE(log.messages("server: ").empty());
    // The same invalid file without a given backend does get logged, which shows that the silence
    // above means it wasn't read.
    TestLauncher reading(root.path());
    EXPECT_EQ(log.messages("server: ").size(), 1u);
}

TEST(Launcher, TheUpstreamChannelAsksTheLauncherWhileItLives) {
    TempDir root;
    Options given;
    given.backend = "https://backend.example";
    given.engine = "electron";
    {
        TestLauncher launcher(root.path(), given);
        // Asked for electron, the launcher answers "main". The fallback at the end is "vark", so
        // the two answers can't be mistaken for each other.
        EXPECT_EQ(UpstreamChannel::followed(), "main");
        const Install::Source explicitSource = [&] {
            Options source = given;
            source.source = "/srv/app.git";
            source.sourceRef = "stable";
            // This launcher ends with the return statement; the source is returned by value and
            // can be looked at afterwards.
            return TestLauncher(root.path(), source)->source();
        }();
        const auto& where = std::get<Install::Source::Explicit>(explicitSource.where);
        EXPECT_EQ(where.url, "/srv/app.git");
        EXPECT_EQ(where.ref, "stable");
    }
    // Gone: the fallbacks.
    EXPECT_EQ(UpstreamChannel::followed(), "vark");
}

TEST(Launcher, FollowsVarkUnlessAnotherEngineIsAskedForOrTheCheckoutHasNone) {
    TempDir root;
    const fs::path app = root / "app";
    const auto follows = [&](std::optional<std::string> engine) {
        Options options;
        options.engine = std::move(engine);
        // Options are fixed once a launcher is made, so each question gets a new one, which also
        // sees the files as they are at that moment.
        return TestLauncher(root.path(), options)->followsVark();
    };
    // Nothing installed, and an app bundle not hydrated yet.
    EXPECT_TRUE(follows(std::nullopt));
    EXPECT_FALSE(follows("electron"));
    test::writeFile(app / "packages/desktop/electron/start.mjs", "");
    EXPECT_TRUE(follows("vark"));

    // With a git dir the tree counts as a checkout, and what it contains now decides: it has only
    // the electron start file.
    fs::create_directories(app / ".git");
    EXPECT_FALSE(follows(std::nullopt));  // an engine host nowhere
    // Only the engine host: vark whatever was asked.
    fs::remove_all(app / "packages/desktop");
    test::writeFile(app / "packages/desktop-vark/host/main.tsx", "");
    TestLauncher launcher(root.path());
    EXPECT_TRUE(launcher->sourceIsVarkOnly());
    EXPECT_TRUE(follows("electron"));
}

TEST(Launcher, InstallFactsOnAnEmptyRootMakeNothingAndAskNoOne) {
    TempDir root;
    // The launcher's root is a directory that doesn't exist yet, so creating anything in it would
    // show below.
    TestLauncher launcher(root / "root");
    const Launcher::InstallFacts facts = launcher->installFacts();
    EXPECT_EQ(facts.version, "");
    EXPECT_FALSE(facts.hasKnownGood);
    EXPECT_FALSE(fs::exists(root / "root"));
    EXPECT_FALSE(launcher->git().has_value());
    EXPECT_FALSE(launcher->hasKnownGood());
}

TEST(Launcher, InstallFactsTakeAnInstalledGitForTheShortHeadAndTheKnownGoodVersion) {
    TempDir root;
    // Without a git runtime under the root, git() would be empty and the version blank, as in the
    // test before.
    test::seedGitRuntime(root.path());
    test::Checkout checkout(root.path());
    const std::string head = checkout.commit({{"a.txt", "a\n"}});
    TestLauncher launcher(root.path(), {}, test::plainEnvironment(root / "home"));

    Launcher::InstallFacts facts = launcher->installFacts();
    // The version shown is the first seven digits of HEAD.
    EXPECT_EQ(facts.version, head.substr(0, 7));
    EXPECT_FALSE(facts.hasKnownGood);
    ASSERT_TRUE(launcher->git().has_value());
    EXPECT_EQ(launcher->git()->bin, (root / "runtimes/git-2.53.0/bin/git").string());

    // This ref alone makes the known-good version. The same launcher sees it on the next call, so
    // the facts are asked for each time and not kept.
    checkout.run({"update-ref", "refs/kestro/known-good", head});
    facts = launcher->installFacts();
    EXPECT_TRUE(facts.hasKnownGood);
    fs::remove_all(root / "app/.git");
    // git is still installed but there is no repository to ask: the version is blank and nothing
    // is thrown.
    EXPECT_EQ(launcher->installFacts().version, "");
}

TEST(Launcher, InstanceIsTheSameTextForEveryReader) {
    std::set<std::string> seen;
    std::mutex lock;
    std::vector<std::thread> readers;
    // Four threads ask at about the same time, so a text made separately for each of them would
    // put more than one entry in the set.
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            const std::string text = Launcher::instance();
            // Taken after the text is fetched, so the lock guards the set without making the
            // readers take turns at instance().
            std::lock_guard guard(lock);
            seen.insert(text);
        });
    for (auto& reader : readers) reader.join();
    ASSERT_EQ(seen.size(), 1u);
    const std::string text = *seen.begin();
    EXPECT_TRUE(text.starts_with(std::to_string(::getpid()) + "-")) << text;
    // The part after the dash must parse as a number above the bound: "4242-1700000000001" would
    // pass, with 4242 as the pid.
    EXPECT_GT(std::stoll(text.substr(text.find('-') + 1)), 1700000000000LL);
}

TEST(Launcher, SetupIsMadeOnceAndCountsOffForASelfHostedServerOnly) {
    TempDir root;
    test::writeFile(root / "server.json", R"({"origin": "https://kestro.example", "serverId": "team", "name": "Team"})");
    TestLauncher selfHosted(root.path());
    // The same address twice: setup() returns one object and doesn't make a new one per call.
    EXPECT_EQ(&selfHosted->setup(), &selfHosted->setup());
    EXPECT_TRUE(selfHosted->setup().selfHosted());

    Options given;
    given.backend = "https://backend.example";
    // server.json is still there, so it is the given backend that keeps this launcher from
    // counting as self-hosted.
    TestLauncher withBackend(root.path(), given);
    EXPECT_FALSE(withBackend->setup().selfHosted());
    fs::remove(root / "server.json");
    TestLauncher plain(root.path());
    EXPECT_FALSE(plain->setup().selfHosted());
}

TEST(Launcher, TheUpdaterStandingByHidesTheWindowAndTheWindowsCommandsReachTheQueue) {
    TempDir root;
    TestLauncher launcher(root.path());
    launcher->ui.update(LauncherWindow::Show::front,
                        [](LauncherViewState& view) { view.phase = LauncherViewState::Phase::failed; });
    // The window is made by work waiting in the queue; until that has run there is no backend to
    // look at.
    launcher.queue.run();
    ASSERT_TRUE(launcher.backend && launcher.backend->isVisible());
    // The launcher sets this callback itself while being made; calling an empty one would throw.
    ASSERT_TRUE(launcher->updater.standBy);
    launcher->updater.standBy();
    // Standing by only hides the window. The phase is kept, so the failure is still there if the
    // window is shown again.
    EXPECT_EQ(launcher.view().phase, LauncherViewState::Phase::failed);
    EXPECT_FALSE(launcher.backend->isVisible());

    launcher->ui.perform("close", 0);
    launcher.queue.run();
    // The deadline is now, so a command that never arrived fails the test at once instead of
    // blocking it.
    EXPECT_EQ(launcher->commands.next(std::chrono::steady_clock::now()), LauncherCommand::close);
}
