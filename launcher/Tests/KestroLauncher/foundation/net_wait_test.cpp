/*
 * Checks NetWait, which after a retryable error pauses and then tells its caller to try again
 * (true) or give up (false). Bundle errors get a fixed number of growing pauses without a probe;
 * network errors pause and probe in turn until the server answers or the time budget is spent.
 * FakeWorld stands in for clock, sleep and probe, so minutes of waiting take no real time and the
 * pauses can be compared exactly. The last two tests use the real sleep and the real probe
 * instead.
 */
#include "foundation/net_wait.h"

#include "support/log_capture.h"
#include "support/test_server.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

using namespace kestro;
using kestro::test::LogCapture;

namespace {

// A clock that moves only when the wait sleeps, a scripted probe, and a record of both.
struct FakeWorld {
    NetWait::Clock::time_point now{};
    // The last entry is the pause still running: sleeps add to it and a probe opens a new one at
    // 0. The list is therefore one longer than probed.
    std::vector<double> pauses{0};  // time slept between probes (and at the end)
    double longestSleep = 0;
    std::vector<bool> answers;      // the probe's answers in turn; false after they run out
    std::vector<std::optional<std::string>> probed;
    std::vector<std::optional<RetryKind>> told;
    std::string fingerprint = "a";
    std::function<bool()> stop = [] { return false; };

    void advance(double seconds) { now += std::chrono::duration_cast<NetWait::Clock::duration>(std::chrono::duration<double>(seconds)); }
    double seconds() const { return std::chrono::duration<double>(now.time_since_epoch()).count(); }

    // The hooks hold this, so the FakeWorld must outlive the NetWait made from it and must not be
    // moved or copied in its place. Tests may change answers, fingerprint or stop later, as the
    // lambdas read them at each call.
    NetWait make(double budget) {
        NetWait::Hooks hooks;
        hooks.now = [this] { return now; };
        hooks.sleep = [this](double s) {
            longestSleep = std::max(longestSleep, s);
            pauses.back() += s;
            advance(s);
        };
        hooks.reachable = [this](const std::optional<std::string>& url) {
            probed.push_back(url);
            pauses.push_back(0);
            const size_t i = probed.size() - 1;
            // A probe beyond the scripted answers fails, so an empty list plays a network that
            // never comes back.
            return i < answers.size() && answers[i];
        };
        return NetWait(
            budget, [this] { return fingerprint; }, [this] { return stop(); },
            [this](std::optional<RetryKind> kind) { told.push_back(kind); }, hooks);
    }
    // The pauses before each probe, without the empty tail.
    std::vector<double> pausesBeforeProbes() const { return {pauses.begin(), pauses.begin() + static_cast<long>(probed.size())}; }
};

const RetryableError networkError(RetryKind::network, "host: offline", std::string("https://backend.invalid/x"));
const RetryableError bundleError(RetryKind::bundle, "Checksum mismatch for a.zip");

}  // namespace

TEST(NetWait, SixBundleErrorsPauseLongerEachTimeAndTheSeventhGivesUp) {
    FakeWorld world;
    NetWait wait = world.make(600);
    LogCapture log;
    std::vector<double> slept;
    // The seventh error returns false without a pause, and no probe is made throughout. The window
    // is told the kind at the start of a pause and nullopt at its end, which makes 12 entries for
    // six pauses.
    for (int i = 0; i < 6; ++i) {
        const double before = world.seconds();
        EXPECT_TRUE(wait.wait(bundleError));
        slept.push_back(world.seconds() - before);
    }
    EXPECT_EQ(slept, (std::vector<double>{2, 5, 10, 20, 40, 60}));
    const double before = world.seconds();
    EXPECT_FALSE(wait.wait(bundleError));
    EXPECT_EQ(world.seconds(), before);
    EXPECT_TRUE(world.probed.empty());

    const auto lines = log.messages("net: ");
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "net: Checksum mismatch for a.zip; fetching it again in 2s (try 1 of 6)");
    EXPECT_EQ(lines[5], "net: Checksum mismatch for a.zip; fetching it again in 60s (try 6 of 6)");
    EXPECT_EQ(lines[6], "net: still missing or damaged after 6 tries; giving up: Checksum mismatch for a.zip");
    ASSERT_EQ(world.told.size(), 12u);
    for (size_t i = 0; i < world.told.size(); i += 2) {
        EXPECT_EQ(world.told[i], RetryKind::bundle);
        EXPECT_EQ(world.told[i + 1], std::nullopt);
    }
}

TEST(NetWait, WithoutAnAnswerPausesGrowToAMinuteUntilTheBudgetIsSpent) {
    FakeWorld world;
    NetWait wait = world.make(600);
    LogCapture log;
    EXPECT_FALSE(wait.wait(networkError));
    // The first thirteen pauses add up to 2 + 5 + 10 + 20 + 40 + 8 * 60 = 557 s, so the last is
    // cut to the remaining 43 s to end on the budget of 600. The window is told once for the whole
    // wait, not once per probe.
    EXPECT_EQ(world.pausesBeforeProbes(),
              (std::vector<double>{2, 5, 10, 20, 40, 60, 60, 60, 60, 60, 60, 60, 60, 43}));
    EXPECT_EQ(world.seconds(), 600);
    EXPECT_LE(world.longestSleep, 0.25);
    for (const auto& url : world.probed) EXPECT_EQ(url, "https://backend.invalid/x");
    EXPECT_EQ(world.told, (std::vector<std::optional<RetryKind>>{RetryKind::network, std::nullopt}));

    const auto lines = log.messages("net: ");
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[0], "net: host: offline; waiting 2s for the connection (try 1)");
    EXPECT_EQ(lines[13], "net: host: offline; waiting 60s for the connection (try 14)");
    EXPECT_EQ(lines[14], "net: no connection for 600s; giving up: host: offline");
}

TEST(NetWait, TheLastPauseIsNeverShorterThanASecond) {
    FakeWorld world;
    NetWait wait = world.make(2.5);
    LogCapture log;
    EXPECT_FALSE(wait.wait(networkError));
    // After the first 2 s only 0.5 s of the budget is left. The pause is raised to 1 s, so the
    // wait overruns to 3 s, and the log gives that figure.
    EXPECT_EQ(world.pausesBeforeProbes(), (std::vector<double>{2, 1}));
    EXPECT_EQ(log.messages("net: no connection").at(0), "net: no connection for 3s; giving up: host: offline");
}

TEST(NetWait, AnAnswerRetriesAndTheSamePeriodGoesOnUntilProgressStartsItOver) {
    FakeWorld world;
    // The first wait uses up three answers, ending on the first true; the two later waits take one
    // each.
    world.answers = {false, false, true, true, true};
    NetWait wait = world.make(600);
    LogCapture log;
    EXPECT_TRUE(wait.wait(networkError));
    EXPECT_EQ(world.pausesBeforeProbes(), (std::vector<double>{2, 5, 10}));
    EXPECT_EQ(log.messages("net: the network answers again; trying again").size(), 1u);

    // No progress: the period and its growing pauses go on.
    EXPECT_TRUE(wait.wait(networkError));
    EXPECT_EQ(world.pausesBeforeProbes().back(), 20);

    // Progress: a full budget and the shortest pause again.
    world.fingerprint = "b";
    // 1000 s is more than the whole budget, so without the changed fingerprint this wait would
    // give up at once.
    world.advance(1000);
    EXPECT_TRUE(wait.wait(networkError));
    EXPECT_EQ(world.pausesBeforeProbes().back(), 2);
    EXPECT_EQ(log.messages("net: progress since the last try; waiting starts over").size(), 1u);
    EXPECT_EQ(log.messages("net: host: offline; waiting 2s for the connection (try 1)").size(), 2u);
}

TEST(NetWait, ABudgetAlreadySpentGivesUpWithoutPausingOrTellingTheWindow) {
    FakeWorld world;
    world.answers = {true};
    NetWait wait = world.make(600);
    ASSERT_TRUE(wait.wait(networkError));
    world.told.clear();
    // The period began with the first wait, which paused 2 s before its answer. With these 700 s
    // it is 702 s old, past the budget of 600, and the fingerprint has not changed.
    world.advance(700);
    LogCapture log;
    const double before = world.seconds();
    EXPECT_FALSE(wait.wait(networkError));
    EXPECT_EQ(world.seconds(), before);
    EXPECT_TRUE(world.told.empty());
    EXPECT_EQ(log.messages("net: "), std::vector<std::string>{"net: no progress for 702s; giving up: host: offline"});
}

TEST(NetWait, StoppingEndsAPauseWithinAQuarterSecond) {
    for (const auto* error : {&networkError, &bundleError}) {
        FakeWorld world;
        // Pauses are slept in slices of at most 0.25 s with stop asked in between, so a stop due
        // at 1.1 s is noticed before 1.35 s. The window is told nullopt in this case too, or it
        // would go on showing a wait that has ended.
        world.stop = [&world] { return world.seconds() >= 1.1; };
        NetWait wait = world.make(600);
        LogCapture log;
        EXPECT_FALSE(wait.wait(*error));
        EXPECT_LT(world.seconds(), 1.1 + 0.25 + 1e-9);
        EXPECT_TRUE(world.probed.empty());
        EXPECT_EQ(world.told.back(), std::nullopt);
        EXPECT_EQ(log.messages("net: stopped waiting for the connection").size(), error == &networkError ? 1u : 0u);
    }
}

TEST(NetWait, AnErrorWithoutAUrlProbesTheDefault) {
    FakeWorld world;
    world.answers = {true};
    NetWait wait = world.make(600);
    EXPECT_TRUE(wait.wait(RetryableError(RetryKind::network, "no url")));
    ASSERT_EQ(world.probed.size(), 1u);
    // The missing URL reaches the probe as nullopt, which Net::reachable takes as the default
    // backend.
    EXPECT_EQ(world.probed[0], std::nullopt);
}

TEST(NetWait, RealPausesStopWhenAskedOnAnotherThread) {
    std::atomic<bool> stopped{false};
    // Without hooks the real clock and sleep are used. The flag is atomic because the other thread
    // sets it while wait reads it.
    NetWait wait(
        600, [] { return std::string(); }, [&] { return stopped.load(); }, [](std::optional<RetryKind>) {});
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopped = true;
    });
    // EXPECT and not ASSERT: returning here would destroy a thread that has not been joined, which
    // terminates the program.
    EXPECT_FALSE(wait.wait(bundleError));  // would pause 2 s
    stopper.join();
}

TEST(NetWait, TheRealProbeAsksTheErrorsServer) {
    test::TestServer server;
    server.route("/", {{"status", 503}});
    NetWait::Clock::time_point now{};
    // reachable is left unset so that the real probe runs, while the faked clock makes the pause
    // before it cost nothing. The 503 counts as an answer.
    NetWait::Hooks hooks;
    hooks.now = [&] { return now; };
    hooks.sleep = [&](double s) { now += std::chrono::duration_cast<NetWait::Clock::duration>(std::chrono::duration<double>(s)); };
    NetWait wait(
        600, [] { return std::string(); }, [] { return false; }, [](std::optional<RetryKind>) {}, hooks);
    EXPECT_TRUE(wait.wait(RetryableError(RetryKind::network, "down", server.url("/api/bootstrap"))));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].path, "/");
}
