// Going back to the last working version, installing afresh, and taking over
// what was changed outside the launcher, on real checkouts.
#include "launch/launcher.h"
#include "launcher_fixture.h"

#include "LauncherUI/source_keeper.h"
#include "base/errors.h"
#include "support/caught.h"
#include "support/checkout.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace kestro::test {
namespace {

namespace fs = std::filesystem;

// Whole seconds since the epoch, the same unit as the number a reinstall puts in a folder's name,
// so a test can bracket that number with two calls.
long long nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The folders a reinstall moved checkouts to.
std::vector<fs::path> previous(const fs::path& root) {
    // Looks only at direct children of the root, in whatever order the system gives them, so
    // callers check the count before they index.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().filename().string().starts_with("app.previous-")) found.push_back(entry.path());
    return found;
}

// Gives each test a fresh root with git's runtime and one unsigned commit. The members are
// initialised in the order they are declared: the folder first, then the environment pointing into
// it, then the checkout, and only then does the constructor's body commit.
class RecoveryTest : public ::testing::Test {
protected:
    RecoveryTest() {
        seedGitRuntime(root);
        first = checkout.commit({{"a.txt", "a\n"}}, "first");
    }

    // With makeTools false the launcher has neither git nor a signer yet, which the accepting test
    // relies on to show that no work was done.
    std::unique_ptr<TestLauncher> launcher(bool makeTools = true) {
        auto made = std::make_unique<TestLauncher>(root, Options{}, plainEnvironment(dir / "home"));
        if (makeTools) (*made)->tools(true);
        return made;
    }

    // Signs whatever HEAD is now and gives back the id to use for it from then on. Tests compare
    // HEAD with this id, not with the one the commit returned.
    std::string sign(Launcher& launcher) {
        SharedHost host(checkout.git, *launcher.signer(), app);
        const auto signedHead = sk_sign_head(host.raw());
        // ASSERT can't be used in a function that returns a value, so a failure is recorded here
        // and the test goes on with an empty id.
        EXPECT_TRUE(signedHead) << host.error();
        return signedHead.value_or("");
    }

    std::string head() const { return checkout.run({"rev-parse", "HEAD"}); }

    TempDir dir;
    // Home, data folder and signing key all lie in the temporary folder, so a test neither reads
    // nor changes those of the user who runs it.
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv key{"KESTRO_LAUNCHER_KEY_FILE", (dir / "keys" / "tree.pem").string()};
    const fs::path root = dir / "root";
    const fs::path app = root / "app";
    // Takes the folder above the checkout: the files themselves are in "app" below it, which is
    // why the paths here and for a second server differ only in the root.
    Checkout checkout{root};
    std::string first;
    LogCapture log;
};

// Differs from a default state, so a later match with LauncherState{} shows the facts were
// cleared, and a match with this shows they were kept.
const LauncherState kKnown{.bunLockHash = "abc", .preparedHead = "def", .installedAt = "2024-01-01T00:00:00Z",
                           .bundleCommit = "123"};

TEST_F(RecoveryTest, AReinstallMovesTheCheckoutAsideAndForgetsEverythingAboutIt) {
    auto made = launcher();
    (*made)->state.update((*made)->paths(), [](LauncherState& all) { all = kKnown; });
    (*made)->bundleStage = true;
    (*made)->engine = kestro::Install::ReadyRuntime{"/engine", "1.0.0"};
    (*made)->setRuntimes(Runtimes{"/bun", "1.4.6", *(*made)->git()});
    // Taken just before the move, as its partner is just after, so the number in the folder's name
    // must lie between them, ends included.
    const long long before = nowSeconds();

    (*made)->reinstall();

    const long long after = nowSeconds();
    EXPECT_FALSE(fs::exists(app));
    const std::vector<fs::path> moved = previous(root);
    ASSERT_EQ(moved.size(), 1u);
    // "app.previous-" is 13 characters, so "app.previous-1700000000" leaves "1700000000" to be
    // read as a number.
    const long long seconds = std::stoll(moved[0].filename().string().substr(13));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_EQ(readFile(moved[0] / "a.txt"), "a\n");
    EXPECT_TRUE(fs::is_directory(moved[0] / ".git"));

    EXPECT_FALSE((*made)->bundleStage);
    EXPECT_FALSE((*made)->engine);
    EXPECT_FALSE((*made)->runtimes());
    EXPECT_TRUE((*made)->git());  // the tools themselves are kept
    EXPECT_EQ((*made)->state.current(), LauncherState{});
    // The file is checked as well as the state in memory: facts cleared only in memory would come
    // back at the next start.
    EXPECT_EQ(LauncherState::decode(readFile(root / "launcher-state.json")), LauncherState{});
    EXPECT_EQ(log.messages("recovery: "),
              (std::vector<std::string>{"recovery: moved the old checkout to " + moved[0].string(),
                                        "recovery: installing again from the start"}));

    // With no checkout left, only the facts are forgotten again.
    (*made)->state.update((*made)->paths(), [](LauncherState& all) { all = kKnown; });
    // A second capture starts empty, so the messages of the first reinstall don't count against
    // the second.
    const LogCapture again;
    (*made)->reinstall();
    EXPECT_EQ(again.messages("recovery: "), std::vector<std::string>{"recovery: installing again from the start"});
    EXPECT_EQ((*made)->state.current(), LauncherState{});
    // Still the one folder from before: the second reinstall had nothing to move and made no empty
    // one.
    EXPECT_EQ(previous(root).size(), 1u);
}

TEST_F(RecoveryTest, AReinstallWhoseMoveFailsChangesNothing) {
    auto made = launcher();
    (*made)->state.update((*made)->paths(), [](LauncherState& all) { all = kKnown; });
    (*made)->bundleStage = true;
    // Kept in a variable so that the runtimes can be compared whole after the failed move.
    const Runtimes runtimes{"/bun", "1.4.6", *(*made)->git()};
    (*made)->setRuntimes(runtimes);
    // Every name the move could take is already there, if only as an empty folder.
    const long long now = nowSeconds();
    // Takes 32 names, from one second ago to 30 seconds ahead, so a slow run still meets a taken
    // one. A POSIX rename may replace an empty folder, so the move has to refuse a name that
    // exists and not count on the rename to fail.
    for (long long seconds = now - 1; seconds <= now + 30; ++seconds)
        fs::create_directory(root / ("app.previous-" + std::to_string(seconds)));

    const auto error = caught<PlatformError>([&] { (*made)->reinstall(); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->description().starts_with("Could not move " + app.string() + " to ")) << error->description();
    EXPECT_EQ(readFile(app / "a.txt"), "a\n");
    // The move has to come before the forgetting. The other way round, a failed move would leave a
    // checkout the launcher no longer knows anything about.
    EXPECT_EQ((*made)->state.current(), kKnown);
    EXPECT_EQ(LauncherState::load((*made)->paths()), kKnown);
    EXPECT_TRUE((*made)->bundleStage);
    EXPECT_EQ((*made)->runtimes(), runtimes);
    EXPECT_TRUE(log.messages("recovery: ").empty());
}

TEST_F(RecoveryTest, ASelfHostedServersCheckoutGoesAsideAtTheRoot) {
    // With this file at the root the launcher works on servers/acme, for the checkout as well as
    // for the state file, while the folder moved aside still lands at the root.
    writeFile(root / "server.json", R"({"origin":"https://kestro.example.invalid","serverId":"acme","name":"Acme"})");
    Checkout server{root / "servers" / "acme"};
    server.commit({{"b.txt", "b\n"}}, "server's");
    auto made = launcher();
    (*made)->state.update((*made)->paths(), [](LauncherState& all) { all = kKnown; });

    (*made)->reinstall();

    const std::vector<fs::path> moved = previous(root);
    ASSERT_EQ(moved.size(), 1u);
    // The two checkouts hold different files, b.txt here and a.txt for the default server, so the
    // test can tell which one was moved.
    EXPECT_EQ(readFile(moved[0] / "b.txt"), "b\n");
    EXPECT_FALSE(fs::exists(root / "servers" / "acme" / "app"));
    EXPECT_EQ(readFile(app / "a.txt"), "a\n");  // the default server's is not touched
    EXPECT_EQ(LauncherState::decode(readFile(root / "servers" / "acme" / "launcher-state.json")), LauncherState{});
}

TEST_F(RecoveryTest, AReinstallWaitsForARunningHydrationAndAsksOneWaitingForTheNetworkToStop) {
    auto made = launcher();
    (*made)->hydration([](Launcher::Hydration& hydration) {
        // Sets the state a hydration would have, with no real one running. The thread below plays
        // its part.
        hydration.hydrating = true;
        hydration.wait = RetryKind::network;
    });
    // A plain bool will do because the thread writes it and the test reads it only after the join.
    bool checkoutThereAtTheEnd = false;
    std::thread hydrating([&] {
        // Ends once it was asked to stop, as a hydration does.
        while (!(*made)->hydration([](const Launcher::Hydration& hydration) { return hydration.abandon; }))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Gives a reinstall that doesn't wait time to move the checkout, in which case the check
        // on the next line would find it gone.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        checkoutThereAtTheEnd = fs::exists(app);
        (*made)->hydration([](Launcher::Hydration& hydration) {
            hydration.wait.reset();
            hydration.finished = true;
        });
    });

    (*made)->reinstall();
    hydrating.join();

    EXPECT_TRUE(checkoutThereAtTheEnd);
    EXPECT_FALSE(fs::exists(app));
    EXPECT_EQ(log.messages("launcher: setup is waiting for the connection; it carries on after this").size(), 1u);
    EXPECT_EQ(log.messages("launcher: ").size(), 1u);
    // The thread sets only the wait and finished, so it is the reinstall that cleared this.
    EXPECT_FALSE((*made)->hydration([](const Launcher::Hydration& hydration) { return hydration.hydrating; }));
}

TEST_F(RecoveryTest, ReturningGoesBackToTheLastWorkingVersionOrInstallsAfresh) {
    auto made = launcher();
    // No last working version: the same as a reinstall.
    EXPECT_TRUE((*made)->returnToKnownGood(false));
    EXPECT_FALSE(fs::exists(app));
    ASSERT_EQ(previous(root).size(), 1u);
    EXPECT_EQ(log.messages("recovery: installing again from the start").size(), 1u);
}

TEST_F(RecoveryTest, ReturningMovesHeadBackOrLeavesItWhenTheSourceKeeperDeclines) {
    auto made = launcher();
    const std::string good = sign(**made);
    // The ref names the signed commit, since a last working version without a signature is
    // declined, as the second half shows.
    checkout.run({"update-ref", "refs/kestro/known-good", good});
    checkout.commit({{"a.txt", "broken\n"}}, "second");
    const std::string broken = sign(**made);

    EXPECT_TRUE((*made)->returnToKnownGood(false));
    EXPECT_EQ(head(), good);
    EXPECT_EQ(readFile(app / "a.txt"), "a\n");
    // The version left behind stays reachable under its own ref after HEAD has moved off it.
    EXPECT_EQ(checkout.run({"rev-parse", "refs/kestro/returned-from"}), broken);
    EXPECT_TRUE(previous(root).empty());

    // A last working version this install never signed is not gone back to.
    const std::string unsigned_ = checkout.commit({{"a.txt", "c\n"}}, "unsigned");
    // The commit above moved HEAD to the unsigned version. HEAD goes back to the signed one, so
    // that the unsigned one is only the version to return to.
    checkout.run({"reset", "-q", "--hard", broken});
    checkout.run({"update-ref", "refs/kestro/known-good", unsigned_});
    // Declining returns false and, unlike having no last working version at all, doesn't fall back
    // to a reinstall.
    EXPECT_FALSE((*made)->returnToKnownGood(false));
    EXPECT_EQ(head(), broken);
    EXPECT_EQ(log.messages("recovery: the last working version " + unsigned_.substr(0, 12) + " isn't signed here")
                  .size(),
              1u);
}

TEST_F(RecoveryTest, AcceptingTakesTheFoundChangesIntoASignedCommitOnce) {
    auto nothing = launcher(false);
    (*nothing)->acceptOutsideChanges();  // nothing found: no tools are made for it
    EXPECT_FALSE((*nothing)->git());
    EXPECT_FALSE((*nothing)->signer());

    auto made = launcher();
    // HEAD is signed before the edit, so what is found afterwards is the edit and not an unsigned
    // commit.
    sign(**made);
    writeFile(app / "a.txt", "edited by hand\n");
    (*made)->outsideChanges = (*made)->signer()->outsideChanges(checkout.git, app);
    ASSERT_TRUE((*made)->outsideChanges);

    (*made)->acceptOutsideChanges();

    // Accepting clears what was found, so calling it again would be the case with nothing found at
    // the top of this test.
    EXPECT_FALSE((*made)->outsideChanges);
    EXPECT_EQ(checkout.run({"log", "-1", "--format=%s"}), "Changes made outside Kestro");
    EXPECT_EQ(readFile(app / "a.txt"), "edited by hand\n");
    EXPECT_FALSE((*made)->signer()->outsideChanges(checkout.git, app));
}

}  // namespace
}  // namespace kestro::test
