/*
 * Checks the updater's rules for reading versions and settings, and how callers wait for its
 * checks. A Context stands in for the environment and the running bundle, and a Checker function
 * replaces the real check, so nothing is downloaded. HeldCheck stops a check between its two
 * progress reports, which lets a test look at waiters while the check is surely running. It has to
 * be released in the end, because its wait has no time limit.
 */
#include "update/launcher_updater.h"

#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

using namespace kestro;
using kestro::test::LogCapture;
using kestro::test::TempDir;

// Anything that isn't a whole number in the range of int64_t gives 0, the same as a missing text,
// so 0 means "no known version". One sign is accepted, and only spaces and tabs are trimmed.
TEST(LauncherUpdater, BuildNumberIsAWholeDecimalNumberBetweenSpacesAndTabs) {
    const std::pair<std::optional<std::string_view>, int64_t> cases[] = {
        {"1207", 1207},
        {" \t1207\t ", 1207},
        {"+1207", 1207},
        {"-3", -3},
        {"0042", 42},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", 0},  // overflow
        {"1207\n", 0},               // line breaks are not trimmed
        {"\n1207", 0},
        {"1207.5", 0},
        {"1207a", 0},
        {"12 07", 0},
        {"+-3", 0},
        {"++3", 0},
        {"+", 0},
        {"", 0},
        {" \t ", 0},
        {std::nullopt, 0},
    };
    for (const auto& [text, number] : cases)
        EXPECT_EQ(LauncherUpdater::buildNumber(text), number) << (text ? std::string(*text) : "none");
}

namespace {

using Outcome = LauncherUpdater::CheckOutcome;
using Env = std::map<std::string, std::string>;

// Settings that leave updates on unless a test changes them: a version other than 0, a release
// address and a pinned key.
LauncherUpdater::Context context(const Env& env, int64_t own = 120) {
    LauncherUpdater::Context made;
    made.runningBundle = "/opt/apps/Kestro.app";
    made.ownVersion = own;
    made.releasesURL = "https://releases.example";
    made.releasePublicKey = "AAAA";
    // Captures a copy of the map, so the lookup still works after the caller's map is gone.
    made.env = [env](const std::string& name) -> std::optional<std::string> {
        const auto found = env.find(name);
        if (found == env.end()) return std::nullopt;
        return found->second;
    };
    return made;
}

// An isolated root turns the updates off unless the address variable is set.
LauncherPaths rootAt(const std::filesystem::path& root, bool isolated = false) {
    LauncherPaths paths;
    paths.root = root;
    paths.isolated = isolated;
    return paths;
}

// A check the test drives: it reports its first step, then waits to be let go.
struct HeldCheck {
    std::mutex lock;
    // Serves both flags; each wait tests its own, so being woken for the other one does no harm.
    std::condition_variable changed;
    bool started = false;
    // Stays true once set, so later checks with the same object run through without stopping.
    bool released = false;
    int runs = 0;
    Outcome outcome = Outcome::current();

    // The returned function refers to this object, so the HeldCheck has to be declared before the
    // updater that uses it and outlive it.
    LauncherUpdater::Checker checker() {
        return [this](const LauncherUpdater::Progress& report) {
            {
                std::lock_guard guard(lock);
                started = true;
                ++runs;
            }
            changed.notify_all();
            // Reported without holding the lock, so a waiter's callback can take its time or call
            // release() without a deadlock.
            report("Downloading update…", 0.05, 0.6);
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return released; });
            guard.unlock();
            report("Setting things up…", 0.6, 0.85);
            return outcome;
        };
    }
    // Returning means the checker has been entered; the first step may not have been reported yet.
    void waitStarted() {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return started; });
    }
    void release() {
        {
            std::lock_guard guard(lock);
            released = true;
        }
        changed.notify_all();
    }
};

// Collects the steps a waiter is told. Reports can come from the checking thread while the test
// reads them, so both sides take the lock and taken() returns a copy.
struct Reports {
    std::mutex lock;
    std::vector<std::string> steps;
    LauncherUpdater::Progress callback() {
        return [this](const std::string& step, double, double) {
            std::lock_guard guard(lock);
            steps.push_back(step);
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard guard(lock);
        return steps;
    }
};

}  // namespace

// The address variable comes first and switches updates on even where the defaults would keep them
// off. Without it, build 0, a self-test or an isolated root means no channel.
TEST(LauncherUpdater, TheChannelComesFromTheEnvironmentOrTheDeployment) {
    TempDir root;
    struct Case {
        Env env;
        int64_t own;
        bool selfTest;
        bool isolated;
        // Empty when updates are off.
        std::optional<std::string> base;
        std::string requirement;
    };
    const std::string shipped = LauncherUpdater::defaultRequirement();
    // Surrounding blanks, here including line breaks, are trimmed and one trailing slash is
    // removed, so "feed//" keeps one. A blank address counts as unset, and the requirement
    // variable is then ignored too: it only applies together with an address.
    const Case cases[] = {
        {{{"KESTRO_LAUNCHER_UPDATE_URL", "  http://127.0.0.1:9/feed/ \n"}}, 120, false, false, "http://127.0.0.1:9/feed", shipped},
        {{{"KESTRO_LAUNCHER_UPDATE_URL", "http://h/feed//"}}, 120, false, false, "http://h/feed/", shipped},
        // The variable overrides build 0, a self-test and an isolated root.
        {{{"KESTRO_LAUNCHER_UPDATE_URL", "http://h/f"}, {"KESTRO_LAUNCHER_UPDATE_REQUIREMENT", " identifier \"x.y\" "}},
         0, true, true, "http://h/f", "identifier \"x.y\""},
        {{{"KESTRO_LAUNCHER_UPDATE_URL", " \t"}, {"KESTRO_LAUNCHER_UPDATE_REQUIREMENT", "identifier \"x.y\""}},
         120, false, false, "https://releases.example/launcher/stable", shipped},
        {{}, 0, false, false, std::nullopt, shipped},
        {{}, 120, true, false, std::nullopt, shipped},
        {{}, 120, false, true, std::nullopt, shipped},
    };
    for (const Case& c : cases) {
        LauncherUpdater updater(rootAt(root.path(), c.isolated), c.selfTest, context(c.env, c.own));
        EXPECT_EQ(updater.base(), c.base) << (c.base ? *c.base : "off");
        EXPECT_EQ(updater.requirement(), c.requirement);
        EXPECT_EQ(updater.installed(), "/opt/apps/Kestro.app");
    }
}

// Even an explicit address doesn't help without a key, since a download could not be verified.
TEST(LauncherUpdater, WithoutAPinnedReleaseKeyUpdatesAreOff) {
    TempDir root;
    for (const Env& env : {Env{}, Env{{"KESTRO_LAUNCHER_UPDATE_URL", "http://h/f"}}}) {
        auto unpinned = context(env);
        unpinned.releasePublicKey.clear();
        LauncherUpdater updater(rootAt(root.path()), false, unpinned, [](const auto&) { return Outcome::current(); });
        EXPECT_EQ(updater.base(), std::nullopt);
        LogCapture capture;
        updater.start();
        EXPECT_EQ(capture.messages("update: "),
                  (std::vector<std::string>{
                      "update: this launcher pins no release key, so no update it downloads could be verified",
                      "update: off (version 120)"}));
        // The 30 seconds are not waited out: with updates off there is nothing to wait for.
        EXPECT_EQ(updater.waitForFirstCheck(30, {}), Outcome::off());
        EXPECT_EQ(updater.checkNow(30, {}), Outcome::off());
    }
}

// Only a positive whole number without blanks is taken, and anything below 5 is raised to 5, so
// "2" gives 5. The rest, such as "0", "10s" or " 60", falls back to 21600 seconds.
TEST(LauncherUpdater, ThePeriodIsAtLeastFiveSeconds) {
    TempDir root;
    const std::pair<std::optional<std::string>, double> cases[] = {
        {std::nullopt, 21600}, {"2", 5}, {"600", 600}, {"0", 21600}, {"-1", 21600}, {"10s", 21600}, {" 60", 21600},
    };
    for (const auto& [value, period] : cases) {
        Env env;
        if (value) env["KESTRO_LAUNCHER_UPDATE_INTERVAL_SECONDS"] = *value;
        LauncherUpdater updater(rootAt(root.path()), false, context(env));
        EXPECT_EQ(updater.checkInterval(), period) << value.value_or("unset");
    }
}

// After a failure the delay is the smaller of the period and 3600 seconds: 21600 becomes 3600,
// while 600 stays 600. Other outcomes keep the full period.
TEST(LauncherUpdater, AFailedCheckIsTriedAgainWithinTheHour) {
    EXPECT_EQ(LauncherUpdater::nextCheckDelay(Outcome::failed("x"), 21600), 3600);
    EXPECT_EQ(LauncherUpdater::nextCheckDelay(Outcome::failed("x"), 600), 600);
    EXPECT_EQ(LauncherUpdater::nextCheckDelay(Outcome::current(), 21600), 21600);
    EXPECT_EQ(LauncherUpdater::nextCheckDelay(Outcome::staged(3), 21600), 21600);
}

TEST(LauncherUpdater, WithoutAChannelNothingIsCheckedAndEveryWaitAnswersOff) {
    TempDir root;
    int runs = 0;
    // Counts its runs to show that neither start() nor checkNow() reaches the checker when there
    // is no channel.
    LauncherUpdater updater(rootAt(root.path(), true), false, context({}, 0), [&](const auto&) {
        ++runs;
        return Outcome::current();
    });
    LogCapture capture;
    updater.start();
    EXPECT_EQ(capture.messages("update: "), std::vector<std::string>{"update: off (version 0)"});
    EXPECT_EQ(updater.waitForFirstCheck(30, {}), Outcome::off());
    EXPECT_EQ(updater.checkNow(30, {}), Outcome::off());
    EXPECT_EQ(runs, 0);
}

// No first check is coming before start(), so waiting would be pointless. A limit of 30 seconds
// against a wait of 60 tells an immediate answer from one that ran out.
TEST(LauncherUpdater, AWaitBeforeStartAnswersTimedOutAtOnce) {
    TempDir root;
    LauncherUpdater updater(rootAt(root.path()), false, context({{"KESTRO_LAUNCHER_UPDATE_URL", "http://h/f"}}),
                            [](const auto&) { return Outcome::current(); });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(updater.waitForFirstCheck(60, {}), Outcome::timedOut());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
}

TEST(LauncherUpdater, AWaiterSeesTheCurrentStepAtOnceAndLaterOnesUntilItGivesUp) {
    TempDir root;
    HeldCheck held;
    // Set before start(), because the checking thread reads it without the lock.
    held.outcome = Outcome::failed("no network");
    LauncherUpdater updater(rootAt(root.path()), false, context({{"KESTRO_LAUNCHER_UPDATE_URL", "http://h/f"}}),
                            held.checker());
    LogCapture capture;
    updater.start();
    EXPECT_EQ(capture.messages("update: "),
              std::vector<std::string>{"update: version 120; checking http://h/f in 0s, then every 21600s"});
    held.waitStarted();

    Reports late;
    // The step was reported before or during this short wait; a waiter that joins late is given
    // the latest one rather than having to wait for the next.
    EXPECT_EQ(updater.waitForFirstCheck(0.2, late.callback()), Outcome::timedOut());
    EXPECT_EQ(late.taken(), std::vector<std::string>{"Downloading update…"});

    Reports waiter;
    // A second thread has to let the check go, as this one is blocked in waitForFirstCheck().
    std::thread release([&] {
        // The waiter has had the current step by the time the check goes on.
        while (waiter.taken().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        held.release();
    });
    EXPECT_EQ(updater.waitForFirstCheck(60, waiter.callback()), Outcome::failed("no network"));
    release.join();
    EXPECT_EQ(waiter.taken(), (std::vector<std::string>{"Downloading update…", "Setting things up…"}));
    // The first outcome stays.
    EXPECT_EQ(updater.waitForFirstCheck(0, {}), Outcome::failed("no network"));
    // The second step was reported after this waiter had timed out, so its callback must have been
    // dropped. Calling it later could reach an object that no longer exists.
    EXPECT_EQ(late.taken(), std::vector<std::string>{"Downloading update…"});
}

// The result of the first check is kept, but a build staged since then matters more than an old
// "current", so the wait answers with the staged build.
TEST(LauncherUpdater, ABuildStagedOnDemandTurnsAnUpToDateFirstCheckIntoStaged) {
    TempDir root;
    HeldCheck held;
    LauncherUpdater updater(rootAt(root.path()), false,
                            context({{"KESTRO_LAUNCHER_UPDATE_URL", "http://h/f"},
                                     {"KESTRO_LAUNCHER_UPDATE_DELAY_SECONDS", "3600"}}),
                            held.checker());
    // Released in advance, so every check in this test runs straight through.
    held.release();
    held.outcome = Outcome::staged(412);
    {
        // The injected checker stages nothing itself, so the test sets the field directly, under
        // the updater's own lock.
        std::lock_guard guard(updater.lock);
        updater.staged = 412;
    }
    EXPECT_EQ(updater.checkNow(60, {}), Outcome::staged(412));
    // The on-demand check has returned by now, so no run is reading the outcome while it changes.
    held.outcome = Outcome::current();
    LauncherUpdater first(rootAt(root.path()), false, context({{"KESTRO_LAUNCHER_UPDATE_URL", "http://h/f"}}),
                          held.checker());
    first.start();
    EXPECT_EQ(first.waitForFirstCheck(60, {}), Outcome::current());
    {
        std::lock_guard guard(first.lock);
        first.staged = 412;
    }
    // Same updater and same first check as above; only the staged number differs.
    EXPECT_EQ(first.waitForFirstCheck(60, {}), Outcome::staged(412));
}

// Giving up on a wait doesn't stop the check. It goes on in the background, and its result is not
// passed to the next caller, who gets a check of their own.
TEST(LauncherUpdater, AnOnDemandCheckThatOutlivesItsWaitDropsItsOutcome) {
    TempDir root;
    HeldCheck held;
    held.outcome = Outcome::staged(121);
    {
        // The inner block destroys the updater before the HeldCheck that its checker refers to.
        LauncherUpdater updater(rootAt(root.path()), false, context({{"KESTRO_LAUNCHER_UPDATE_URL", "http://h/f"}}),
                                held.checker());
        Reports waiter;
        EXPECT_EQ(updater.checkNow(0.2, waiter.callback()), Outcome::timedOut());
        held.waitStarted();
        EXPECT_EQ(waiter.taken(), std::vector<std::string>{"Downloading update…"});
        // Without this the first check would stay blocked, and the second one waits for it to
        // finish.
        held.release();
        // A second on-demand check waits behind the first.
        EXPECT_EQ(updater.checkNow(60, waiter.callback()), Outcome::staged(121));
        // Both runs return the same outcome, so only the count shows that the second answer came
        // from a new check.
        EXPECT_EQ(held.runs, 2);
    }
}

// The version has to be a JSON string and then follows the rules of buildNumber(); a JSON number,
// broken JSON or a missing file gives 0. The texts are raw strings, so "\t" and "\n" are turned
// into characters by the JSON parser.
TEST(LauncherUpdater, BundleVersionReadsTheBundlesInformationList) {
    TempDir dir;
    const std::pair<std::optional<std::string>, int64_t> cases[] = {
        {R"({"CFBundleVersion":" 1207\t"})", 1207},
        {R"({"CFBundleVersion":"1207\n"})", 0},
        {R"({"CFBundleVersion":1207})", 0},
        {"not json", 0},
        {std::nullopt, 0},
    };
    // Gives each case a bundle of its own, so the case without a file can't find one left by an
    // earlier case.
    int n = 0;
    for (const auto& [info, version] : cases) {
        const auto bundle = dir / ("B" + std::to_string(n++) + ".app");
        std::filesystem::create_directories(bundle / "Contents");
        if (info) kestro::test::writeFile(bundle / "Contents" / "Info.json", *info);
        EXPECT_EQ(LauncherUpdater::bundleVersion(bundle), version) << info.value_or("missing");
    }
}

// Takes the raw status from waitpid(), not an exit code. The low seven bits hold the signal and
// the next byte the exit code, so 9 is signal 9 and 256 is exit code 1.
TEST(LauncherUpdater, AWaitStatusIsDescribedAsAnExitOrASignal) {
    EXPECT_EQ(LauncherUpdater::describe(9), "was stopped by signal 9");
    EXPECT_EQ(LauncherUpdater::describe(256), "exited 1");
    EXPECT_EQ(LauncherUpdater::describe(0), "exited 0");
}
