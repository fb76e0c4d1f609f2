// Package preparation with a stand-in Bun that can fail on demand, on real
// checkouts and a real state store.

#include "install/prepare.h"

#include "base/errors.h"
#include "base/sha256.h"
#include "base/text.h"
#include "foundation/scope_exit.h"
#include "support/caught.h"
#include "support/child_process.h"
#include "support/checkout.h"
#include "support/fake_bun.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <chrono>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <thread>

using namespace kestro;
using namespace kestro::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

const std::string kInstalling = "Installing Kestro's dependencies\u2026";
const std::string kPreparing = "Preparing Kestro\u2026";
const std::string kChanged = "Kestro's files changed while it was setting up. Start it again to finish.";

// "line <from>\n" up to "line <to>\n".
std::string numberedLines(int from, int to) {
    std::string text;
    for (int n = from; n <= to; ++n) text += "line " + std::to_string(n) + "\n";
    return text;
}

// Fixture with a real git checkout at <root>/app, a real state store and a fake Bun that records
// its calls. Its members are public because case tables hold lambdas taking a PrepareTest&: a
// test's class derives from this one and couldn't reach protected members through a reference to
// the base.
class PrepareTest : public ::testing::Test {
public:
    // The root is set first, as paths.logs() and paths.app() come from it. The commit holds "lock
    // 1\n" as bun.lock, so tests that record the hash of "lock 0\n" have another lock file's
    // install on record.
    void SetUp() override {
        paths.root = dir / "root";
        fs::create_directories(paths.logs());
        writeFakeBun(bun);
        head = checkout.commit({{"package.json", "{}\n"}, {"bun.lock", "lock 1\n"}});
        // Bun gets this environment from the launcher, which is how the fake learns where to log
        // its calls and find its hook. HOME names a folder that isn't made here.
        env = {{"PATH", "/usr/bin:/bin"},
               {"HOME", (dir / "home").string()},
               {"KESTRO_SKIP_BROWSER_HYDRATE", "0"},  // the install's own value wins
               {"FAKE_BUN_CALLS", calls.string()},
               {"FAKE_BUN_HOOK", hook.string()}};
    }

    fs::path app() const { return paths.app(); }
    fs::path record() const { return app() / ".git" / "kestro-deps-repair.json"; }
    fs::path stateFile() const { return LauncherState::file(paths); }
    std::string digest() const { return sha256File(app() / "bun.lock"); }
    Runtimes runtimes() const { return {bun, "1.4.6", checkout.git}; }
    std::vector<FakeBunCall> bunCalls() const { return fakeBunCalls(calls); }
    Install::Progress reporter() {
        return [this](const std::string& step) { steps.push_back(step); };
    }

    // The state on disk and in the store.
    void remember(const LauncherState& recorded) {
        // The whole state is replaced, not merged: a field left out of `recorded` is cleared, and
        // remember({}) puts back a launcher that has recorded nothing.
        state.update(paths, [&](LauncherState& current) { current = recorded; });
    }
    // Nothing to install: the lock file's install recorded, Electron's package there.
    void installed() {
        // An Electron start installs when either the hash or the package is missing, so both are
        // set up; preparedHead also keeps the prepare script from running.
        writeFile(app() / "node_modules/electron/package.json", "{}");
        remember({.bunLockHash = digest(), .preparedHead = head});
    }
    // The fake runs the script during an install, in the app folder, and the script's exit status
    // becomes the install's: "exit 3" shows up as "bun install failed (exit 3)".
    void onInstall(const std::string& script) { writeFile(hook, script); }

    void packages(bool vark = false, const std::optional<fs::path>& hydration = std::nullopt,
                  const std::optional<GitTool>& git = std::nullopt) {
        Prepare::packages(paths, bun, env, vark, state, hydration, git, reporter());
    }
    void ownedPackages() { packages(false, std::nullopt, checkout.git); }

    ElectronIdentity::Resolved run(bool vark = false, const std::optional<fs::path>& hydration = std::nullopt) {
        // The whole preparation, with an identity step that checks what it was given, reports one
        // step and answers at once, so no Electron is fetched. A vark start and a hydration don't
        // reach it: both resolve to the app folder with no version.
        return Prepare::run(paths, runtimes(), env, vark, state, hydration, reporter(),
                            [this](const LauncherPaths& given, const EnvMap& givenEnv, const Install::Progress& progress) {
                                EXPECT_EQ(given.app(), paths.app());
                                EXPECT_EQ(givenEnv, env);
                                progress("Setting up Kestro.app\u2026");
                                ++identities;
                                return ElectronIdentity::Resolved{dir / "Kestro.app", "30.10.1"};
                            });
    }

    TempDir dir;
    LauncherPaths paths;
    Checkout checkout{dir / "root"};  // its app is <root>/app
    fs::path bun = dir / "bin" / "bun";
    fs::path calls = dir / "calls";
    fs::path hook = dir / "install-hook.sh";
    std::string head;
    EnvMap env;
    StateStore state;
    std::vector<std::string> steps;
    int identities = 0;
};

}  // namespace

// Both engines start with their lock hash and HEAD on record. The prepare script is there on
// purpose: it is skipped because preparedHead equals HEAD, not because there is none.
TEST_F(PrepareTest, AStartWithNothingToDoRunsNothingLogsNothingAndLeavesTheStateFileAlone) {
    for (const bool vark : {false, true}) {
        SCOPED_TRACE(vark ? "vark" : "electron");
        installed();
        if (vark) fs::remove_all(app() / "node_modules");  // the engine needs no Electron
        writeFile(checkout.app / "packages/desktop/scripts/prepare-install.mjs", "echo prepared\n");
        // A state file rewritten with the same bytes would pass a comparison of contents. Its time
        // is put back an hour so that a rewrite shows there, however coarse the file system's
        // clock.
        const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
        fs::last_write_time(stateFile(), old);
        const std::string bytes = test::readFile(stateFile());

        LogCapture log;
        steps.clear();
        run(vark);
        EXPECT_THAT(bunCalls(), IsEmpty());
        EXPECT_THAT(log.messages(), IsEmpty());
        EXPECT_EQ(steps, vark ? std::vector<std::string>{} : std::vector<std::string>{"Setting up Kestro.app\u2026"});
        EXPECT_EQ(test::readFile(stateFile()), bytes);
        EXPECT_EQ(fs::last_write_time(stateFile()), old);
    }
}

// Each case leaves one reason for an install. The second relies on the first: the fake's install
// has brought Electron's package by then, so only the recorded hash is out of step.
TEST_F(PrepareTest, ALockFileOrElectronPackageNotInstalledYetBringsOneInstall) {
    const struct {
        std::string what;
        std::function<void(PrepareTest&)> arrange;
    } cases[] = {
        {"never installed", [](PrepareTest&) {}},
        {"another lock file", [](PrepareTest& t) { t.remember({.bunLockHash = Sha256::hex("lock 0\n")}); }},
        {"Electron's package gone",
         [](PrepareTest& t) {
             t.installed();
             fs::remove_all(t.app() / "node_modules");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Calls and state carry over between cases: without this reset the count below would
        // include earlier installs, and the hash they recorded could make this one needless.
        fs::remove_all(calls);
        remember({});
        c.arrange(*this);
        steps.clear();
        LogCapture log;
        packages();

        const auto made = bunCalls();
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0].args, (std::vector<std::string>{"install", "--frozen-lockfile"}));
        EXPECT_EQ(made[0].cwd, app());
        EXPECT_EQ(steps, std::vector<std::string>{kInstalling});
        EXPECT_THAT(log.messages(), ElementsAre("prepare: bun install --frozen-lockfile (lock " + digest().substr(0, 12) + ")",
                                                "prepare: bun install finished in 0s"));
        // Only the lock's hash is on record afterwards. The last case began with preparedHead set,
        // so this also shows that an install forgets the prepared HEAD.
        EXPECT_EQ(LauncherState::load(paths), (LauncherState{.bunLockHash = digest()}));
        EXPECT_EQ(state.current(), LauncherState::load(paths));
        EXPECT_THAT(test::readFile(paths.installLog()),
                    HasSubstr("\n$ " + bun.string() + " install --frozen-lockfile\nfake bun: installed\n"));
    }
}

// The case without .git has to stay last, since it deletes the checkout's .git for good. The `git`
// flag says whether that folder is kept; packages() is given no GitTool in any case.
TEST_F(PrepareTest, TheInstallGetsTheEnvironmentOfItsCase) {
    const fs::path hydration = paths.root / "hydration.json";
    const struct {
        std::string what;
        bool vark;
        std::optional<fs::path> hydration;
        bool git;
        EnvMap added;
    } cases[] = {
        {"electron in a checkout", false, std::nullopt, true, {}},
        {"vark", true, std::nullopt, true, {{"KESTRO_LAUNCHER_ENGINE", "vark"}}},
        {"a hydration without .git", false, hydration, false,
         {{"KESTRO_APP_HYDRATION", hydration.string()}, {"GIT_CEILING_DIRECTORIES", paths.root.string()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(calls);
        if (!c.git) fs::remove_all(app() / ".git");
        remember({});
        packages(c.vark, c.hydration);

        // What Bun should see: the given environment with both skip settings forced to "1", plus
        // the case's own. The fixture gives KESTRO_SKIP_BROWSER_HYDRATE as "0", so an install that
        // only filled in absent values would fail here.
        EnvMap expected = env;
        expected["KESTRO_SKIP_BROWSER_HYDRATE"] = "1";
        expected["KESTRO_SKIP_OFFICE_HYDRATE"] = "1";
        // The ceiling in the last case is the folder above the app: without a .git of its own, git
        // run by the install could otherwise climb out and take an outer repository for the app's.
        expected.insert(c.added.begin(), c.added.end());
        const auto made = bunCalls();
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0].env, expected);
    }
}

// The .mjs files here hold shell commands, which the fake runs. With an installer of its own in
// the checkout, Bun is given that path as its one argument; the closing log line and the recorded
// hash stay as for a plain install.
TEST_F(PrepareTest, TheApplicationsOwnInstallerRunsInsteadOfBunInstall) {
    const fs::path installer = app() / "packages/desktop/scripts/install-deps.mjs";
    writeFile(installer, "echo own installer; touch own-installer-ran\n");
    LogCapture log;
    packages();
    const auto made = bunCalls();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].args, std::vector<std::string>{installer.string()});
    EXPECT_TRUE(fs::exists(app() / "own-installer-ran"));
    EXPECT_THAT(log.messages(), ElementsAre("prepare: install-deps.mjs (lock " + digest().substr(0, 12) + ")",
                                            "prepare: bun install finished in 0s"));
    EXPECT_EQ(state.current().bunLockHash, digest());
}

TEST_F(PrepareTest, BothFactsAreClearedOnDiskBeforeTheInstallRuns) {
    remember({.bunLockHash = Sha256::hex("lock 0\n"), .preparedHead = head, .installedAt = "2026-01-01T00:00:00Z"});
    // The hook runs while Bun is at work, so the copy is the state that a launcher killed
    // mid-install would leave behind: with no hash in it, the next start installs again.
    onInstall("cp \"$KESTRO_STATE\" \"$KESTRO_STATE.during\"\n");
    env["KESTRO_STATE"] = stateFile().string();
    packages();
    EXPECT_EQ(LauncherState::load(paths).bunLockHash, digest());
    const auto during = LauncherState::decode(test::readFile(stateFile().string() + ".during"));
    EXPECT_EQ(during, (LauncherState{.installedAt = "2026-01-01T00:00:00Z"}));
}

TEST_F(PrepareTest, AFailedInstallShowsTheLastTwentyLinesAndCountsForNothing) {
    remember({.bunLockHash = Sha256::hex("lock 0\n"), .preparedHead = head});
    onInstall("i=1; while [ $i -le 25 ]; do echo \"line $i\" >&2; i=$((i + 1)); done; exit 3\n");
    const auto error = caught<LauncherError>([&] { packages(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "bun install failed (exit 3):\n" + numberedLines(7, 25));
    // The facts cleared before the install stay cleared: a failed install may have left
    // node_modules half changed, so neither old value can be relied on.
    EXPECT_EQ(LauncherState::load(paths), LauncherState{});
    EXPECT_EQ(state.current(), LauncherState{});
}

// A reset connection is worth a retry only when this run printed it near the end of its output. In
// the third case 70001 bytes follow the reset line, which puts it too far back to count; in the
// fourth the full disk wins, as waiting doesn't free space.
TEST_F(PrepareTest, OnlyThisRunsOwnOutputCanMakeAFailureWorthWaitingFor) {
    const std::string reset = "error: ECONNRESET fetching a tarball\n";
    const struct {
        std::string what;
        std::string earlier;  // install.log before this run
        std::string output;   // this run's output
        bool retryable;
    } cases[] = {
        {"an earlier run's reset", reset, "error: something else\n", false},
        {"this run's reset", "", reset, true},
        {"this run's reset, long before its end", "", reset + std::string(70000, '.') + "\n", false},
        {"a reset and a full disk", "", reset + "ENOSPC: no space left\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(paths.installLog(), c.earlier);
        writeFile(dir / "output.txt", c.output);
        onInstall("cat \"" + (dir / "output.txt").string() + "\" >&2; exit 1\n");
        // Handlers are tried in order, so the one for the retryable error has to stand before the
        // one for LauncherError.
        try {
            packages();
            ADD_FAILURE() << "the install did not fail";
        } catch (const RetryableError& error) {
            EXPECT_TRUE(c.retryable);
            EXPECT_EQ(error.kind(), RetryKind::network);
            EXPECT_EQ(error.url(), std::nullopt);
            EXPECT_THAT(error.description(), HasSubstr("bun install failed (exit 1):\n"));
        } catch (const LauncherError& error) {
            EXPECT_FALSE(c.retryable);
            // The message's tail still shows the earlier run's output.
            EXPECT_THAT(error.description(), HasSubstr(c.earlier));
        }
    }
}

TEST_F(PrepareTest, ALockFileOrBunThatCantBeUsedIsAnError) {
    remember({.bunLockHash = Sha256::hex("lock 0\n"), .preparedHead = head});
    fs::remove(app() / "bun.lock");
    // A folder of that name exists but can't be hashed. The failure comes before the state is
    // touched, so preparedHead is still there and Bun wasn't called.
    fs::create_directories(app() / "bun.lock");
    EXPECT_TRUE(caught<PlatformError>([&] { packages(); }));
    EXPECT_THAT(bunCalls(), IsEmpty());
    EXPECT_EQ(LauncherState::load(paths).preparedHead, head);

    fs::remove(app() / "bun.lock");
    writeFile(app() / "bun.lock", "lock 1\n");
    // Here the lock can be read, so the facts are cleared before Bun is started, and they stay
    // cleared when the start fails, unlike in the first half.
    fs::remove(bun);
    const auto error = caught<PlatformError>([&] { packages(); });
    ASSERT_TRUE(error);
    EXPECT_THAT(error->description(), HasSubstr("Could not start " + bun.string()));
    EXPECT_EQ(LauncherState::load(paths), LauncherState{});
}

TEST_F(PrepareTest, PackagesOwedForceAnInstallAndArePaidByIt) {
    installed();
    writeFile(record(), R"({"why":"electron was repaired"})");
    LogCapture log;
    ownedPackages();
    EXPECT_EQ(bunCalls().size(), 1u);
    EXPECT_THAT(log.messages(),
                ElementsAre("prepare: packages are owed (electron was repaired); installing them before Kestro starts",
                            "prepare: bun install --frozen-lockfile (lock " + digest().substr(0, 12) + ")",
                            "prepare: bun install finished in 0s",
                            "prepare: the packages owed (electron was repaired) are in at " + head.substr(0, 12)));
    // The record is deleted once its install has counted, or the next start would install again.
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(LauncherState::load(paths), (LauncherState{.bunLockHash = digest()}));
}

// The debt is paid only if HEAD and the record are the same after the install as before it.
// Otherwise the packages may belong to another commit, or a new debt would be wiped out with the
// old: nothing is recorded and the record stays, so it is still owed at the next start.
TEST_F(PrepareTest, AnInstallDuringWhichTheCheckoutOrTheRecordChangedDoesNotCount) {
    const struct {
        std::string what;
        std::string hook;
        std::string recordAfter;
    } cases[] = {
        {"HEAD moved",
         "git -c user.name=App -c user.email=app@example.invalid commit -q --allow-empty -m moved\n",
         R"({"why":"repair"})"},
        {"the record written again", "printf '{\"why\":\"again\"}' >.git/kestro-deps-repair.json\n",
         R"({"why":"again"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installed();
        writeFile(record(), R"({"why":"repair"})");
        // The commit in the first hook carries its own name and email, as the HOME it runs with
        // has no git settings.
        onInstall(c.hook);
        const auto error = caught<LauncherError>([&] { ownedPackages(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), kChanged);
        EXPECT_EQ(LauncherState::load(paths), LauncherState{});
        EXPECT_EQ(state.current(), LauncherState{});
        EXPECT_EQ(test::readFile(record()), c.recordAfter);
        // The first case moved HEAD for good, and the next case's installed() records `head`, so
        // it is read again.
        head = checkout.run({"rev-parse", "HEAD"});
    }
}

TEST_F(PrepareTest, AGitFileThatPointsElsewhereLeadsToTheRecordAndSetsNoCeiling) {
    // The checkout's git folder lives beside it, named by a .git file.
    fs::remove_all(app());
    const fs::path separate = dir / "elsewhere.git";
    checkout.git.run({"init", "-q", "-b", "main", "--separate-git-dir=" + separate.string(), app().string()});
    head = checkout.commit({{"bun.lock", "lock 1\n"}});
    ASSERT_TRUE(fs::is_regular_file(app() / ".git"));
    // Lock and package are on record as in place, so the single install below shows that the
    // record was found by following the .git file.
    installed();
    writeFile(separate / "kestro-deps-repair.json", R"({"why":"separate"})");

    run();
    const auto made = bunCalls();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_FALSE(made[0].env.contains("GIT_CEILING_DIRECTORIES"));
    EXPECT_FALSE(fs::exists(separate / "kestro-deps-repair.json"));
    EXPECT_EQ(state.current().bunLockHash, digest());
}

// With a hydration given, the debt isn't acted on and stays for a later start; the result is the
// app folder without an Electron version.
TEST_F(PrepareTest, AHydrationLeavesTheRecordAndTheIdentityAlone) {
    installed();
    writeFile(record(), R"({"why":"repair"})");
    const fs::path hydration = paths.root / "hydration.json";
    EXPECT_EQ(run(false, hydration), (ElectronIdentity::Resolved{app(), std::nullopt}));
    EXPECT_THAT(bunCalls(), IsEmpty());
    EXPECT_EQ(identities, 0);
    EXPECT_EQ(test::readFile(record()), R"({"why":"repair"})");
}

TEST_F(PrepareTest, ThePrepareScriptRunsOnceForEachHead) {
    remember({.bunLockHash = digest()});
    writeFile(app() / "node_modules/electron/package.json", "{}");
    const fs::path script = app() / "packages/desktop/scripts/prepare-install.mjs";
    writeFile(script, "echo ran >>\"$HOME/prepared\"\n");
    fs::create_directories(dir / "home");

    LogCapture log;
    EXPECT_EQ(run(), (ElectronIdentity::Resolved{dir / "Kestro.app", "30.10.1"}));
    EXPECT_EQ(steps, (std::vector<std::string>{kPreparing, "Setting up Kestro.app\u2026"}));
    EXPECT_THAT(log.messages(), ElementsAre("prepare: prepare-install.mjs for " + head.substr(0, 12)));
    EXPECT_EQ(LauncherState::load(paths).preparedHead, head);
    const auto made = bunCalls();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].args, std::vector<std::string>{script.string()});
    EXPECT_EQ(made[0].cwd, app());
    EXPECT_EQ(made[0].env, env);  // the environment as given

    steps.clear();
    run();
    EXPECT_EQ(steps, std::vector<std::string>{"Setting up Kestro.app\u2026"});
    EXPECT_EQ(test::readFile(dir / "home/prepared"), "ran\n");

    // A new HEAD whose bun.lock is the same: prepared again, nothing installed.
    head = checkout.commit({{"other.txt", "x\n"}});
    run(true);
    EXPECT_EQ(test::readFile(dir / "home/prepared"), "ran\nran\n");
    EXPECT_EQ(bunCalls().size(), 2u);
    EXPECT_EQ(state.current().preparedHead, head);
}

TEST_F(PrepareTest, WithoutAPrepareScriptNothingIsPrepared) {
    remember({.bunLockHash = digest()});
    run(true);
    EXPECT_THAT(steps, IsEmpty());
    // preparedHead stands for a script that ran through, so without a script it stays unset.
    EXPECT_EQ(state.current().preparedHead, std::nullopt);
    EXPECT_THAT(bunCalls(), IsEmpty());
}

TEST_F(PrepareTest, AFailedPrepareScriptIsLoggedWithItsLastTenLinesAndTheStartGoesOn) {
    remember({.bunLockHash = digest()});
    writeFile(app() / "packages/desktop/scripts/prepare-install.mjs",
              "i=1; while [ $i -le 25 ]; do echo \"line $i\" >&2; i=$((i + 1)); done; exit 4\n");
    // Two starts in a row: since a failure leaves preparedHead unset, the script is tried again,
    // and the count of calls equals the attempt.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        LogCapture log;
        EXPECT_EQ(run(true), (ElectronIdentity::Resolved{app(), std::nullopt}));
        EXPECT_THAT(log.messages(),
                    ElementsAre("prepare: prepare-install.mjs for " + head.substr(0, 12),
                                escapeControl("prepare: prepare-install.mjs incomplete (exit 4):\n" + numberedLines(17, 25))));
        EXPECT_EQ(state.current().preparedHead, std::nullopt);
        EXPECT_EQ(bunCalls().size(), static_cast<size_t>(attempt));
    }
}

TEST_F(PrepareTest, APrepareScriptThatTimesOutIsKilledWithEverythingItStarted) {
    ScopedEnv timeout("KESTRO_LAUNCHER_PREPARE_TIMEOUT_SECONDS", "1");
    remember({.bunLockHash = digest()});
    const fs::path pidFile = dir / "background.pid";
    // The script starts a sleep in the background, notes its process id, then sleeps itself.
    // Killing just the shell would leave the background sleep alive, which is what the test looks
    // for.
    writeFile(app() / "packages/desktop/scripts/prepare-install.mjs",
              "sleep 30 & echo $! >\"" + pidFile.string() + "\"; sleep 30; wait\n");
    LogCapture log;
    EXPECT_EQ(run(true), (ElectronIdentity::Resolved{app(), std::nullopt}));
    EXPECT_THAT(log.messages("prepare: "),
                ElementsAre("prepare: prepare-install.mjs for " + head.substr(0, 12),
                            escapeControl("prepare: prepare-install.mjs incomplete (timed out after 1s):\n")));
    EXPECT_EQ(state.current().preparedHead, std::nullopt);

    // The background sleep went with the script: killed, it ends as soon as the kernel gets to it.
    const pid_t background = std::stoi(test::readFile(pidFile));
    // Polls for at most 250 × 20 ms = 5 s, well under the 30 s after which the sleep would end by
    // itself, so a pass means that it was killed.
    for (int wait = 0; wait < 250 && !test::processGone(background); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(!test::processGone(background));
}

TEST_F(PrepareTest, AnEndlessPrepareTimeOutMeansNone) {
    remember({.bunLockHash = digest()});
    writeFile(app() / "packages/desktop/scripts/prepare-install.mjs", "echo fine\n");
    // With Bun deleted, the logged reason shows which limit was in force. "inf" and "1e400", which
    // is too large for a double, mean no limit; an empty setting gives 600 s and "2.9" is cut to 2
    // s.
    const struct {
        std::string setting;
        std::string reason;  // when Bun can't even start
    } cases[] = {
        {"inf", "Could not start " + bun.string() + ": No such file or directory"},
        {"1e400", "Could not start " + bun.string() + ": No such file or directory"},
        {"", "timed out after 600s"},
        {"2.9", "timed out after 2s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        ScopedEnv timeout("KESTRO_LAUNCHER_PREPARE_TIMEOUT_SECONDS", c.setting);
        remember({.bunLockHash = digest()});
        writeFakeBun(bun);
        run(true);
        EXPECT_EQ(state.current().preparedHead, head);

        // Forgets the HEAD just prepared, or the second run would skip the script and log nothing.
        remember({.bunLockHash = digest()});
        fs::remove(bun);
        LogCapture log;
        run(true);
        EXPECT_THAT(log.messages("prepare: "),
                    ElementsAre("prepare: prepare-install.mjs for " + head.substr(0, 12),
                                "prepare: prepare-install.mjs incomplete (" + c.reason + "):\\n"));
    }
}

TEST_F(PrepareTest, AHeadThatCantBeReadIsAnError) {
    remember({.bunLockHash = digest()});
    fs::remove_all(app() / ".git");
    Runtimes tools = runtimes();
    // The ceiling keeps git from climbing above the root, where a repository around the temp
    // folder could answer instead and hide the missing .git.
    tools.git.ceiling = paths.root.string();
    const auto error = caught<LauncherError>(
        [&] { Prepare::run(paths, tools, env, true, state, std::nullopt, reporter()); });
    ASSERT_TRUE(error);
    EXPECT_THAT(error->description(), HasSubstr("git rev-parse failed: "));
}

TEST_F(PrepareTest, TheIdentityStepFollowsThePackagesAndThePrepareScriptAndItsErrorsGoOn) {
    writeFile(app() / "packages/desktop/scripts/prepare-install.mjs", "echo fine\n");
    EXPECT_EQ(run(), (ElectronIdentity::Resolved{dir / "Kestro.app", "30.10.1"}));
    EXPECT_EQ(steps, (std::vector<std::string>{kInstalling, kPreparing, "Setting up Kestro.app\u2026"}));
    EXPECT_EQ(identities, 1);

    // A failing identity step ends the start with its own error, unlike a failing prepare script,
    // which is only logged.
    const auto error = caught<LauncherError>([&] {
        Prepare::run(paths, runtimes(), env, false, state, std::nullopt, reporter(),
                     [](const LauncherPaths&, const EnvMap&, const Install::Progress&) -> ElectronIdentity::Resolved {
                         throw LauncherError("no wrapper");
                     });
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "no wrapper");
}

TEST_F(PrepareTest, AnElectronStartGetsItsWrapperFromElectronIdentity) {
    const ClosedPort closed;
    const ScopedEnv nowhere("KESTRO_LAUNCHER_ELECTRON_IDENTITY_URL", closed.url("/ei"));
    const ScopedEnv signedOnly("KESTRO_LAUNCHER_UNSIGNED_ELECTRON", std::nullopt);
    // No identity step is passed below, so the built-in one runs, against a closed port.
    // netConfig() is shared by the process: its sleep is emptied so that retries don't pause, and
    // the ScopeExit puts it back even when an assertion returns early.
    netConfig().sleep = [](double) {};
    const ScopeExit pausesBack([] { netConfig().sleep = nullptr; });

    // The fake's install brings Electron 30.10.1, whose signed copy can't be had from nowhere.
    const auto failure = caught<ElectronIdentity::DownloadFailure>(
        [&] { Prepare::run(paths, runtimes(), env, false, state, std::nullopt, reporter()); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->version(), "30.10.1");
    EXPECT_EQ(steps.front(), kInstalling);
    // The install counts although the start failed later, so the next start needn't repeat it.
    EXPECT_EQ(state.current().bunLockHash, digest());
}
