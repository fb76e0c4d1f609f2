/*
 * Drives UpstreamChannel's choice between the branches vark and main with a fake clock, backend
 * address and preference. The operations handed to withFallback note the branch they were asked
 * for in `asked` and then answer or throw, which shows both the order of attempts and the error
 * that comes out. followed() is then asked for the current branch, to see whether vark's absence
 * was remembered. The channel is reached through static calls, so the fixture sets its hooks
 * before a test and clears them afterwards.
 */
#include "foundation/upstream_channel.h"

#include "base/errors.h"
#include "support/caught.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

using namespace kestro;
using kestro::test::caught;
using kestro::test::LogCapture;

namespace {

const LauncherError missingVark("git fetch failed: fatal: couldn't find remote ref vark");

class UpstreamChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hooks read the fixture's fields when they are called, so a test can change one
        // midway and the next call sees it. They hold `this`, so TearDown has to clear them before
        // the fixture is destroyed.
        UpstreamChannel::setHooks({[this] { return wantVark; }, [this] { return backend; }, [this] { return now; }});
    }
    void TearDown() override { UpstreamChannel::setHooks({}); }
    void advance(int seconds) { now += std::chrono::seconds(seconds); }

    bool wantVark = true;
    std::string backend = "https://a.invalid";
    std::chrono::steady_clock::time_point now{};
    std::vector<std::string> asked;

    // An operation that fails on "vark" with the given error and answers on "main".
    template <typename E>
    std::function<std::string(const std::string&)> failingVark(const E& error) {
        // The error is copied into the operation and thrown as its own type E, so a RetryableError
        // still arrives as one.
        return [this, error](const std::string& branch) -> std::string {
            asked.push_back(branch);
            if (branch == "vark") throw error;
            return "on " + branch;
        };
    }
};

}  // namespace

TEST_F(UpstreamChannelTest, WithoutVarkWantedMainIsFollowedAndItsErrorsPassUnchanged) {
    wantVark = false;
    LogCapture log;
    EXPECT_EQ(UpstreamChannel::followed(), "main");
    auto error = caught<LauncherError>([&] {
        UpstreamChannel::withFallback([&](const std::string& branch) -> std::string {
            asked.push_back(branch);
            throw LauncherError("git fetch failed: fatal: couldn't find remote ref main");
        });
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "git fetch failed: fatal: couldn't find remote ref main");
    EXPECT_EQ(asked, std::vector<std::string>{"main"});
    EXPECT_EQ(log.messages("upstream: "), std::vector<std::string>{"upstream: following main"});
}

TEST_F(UpstreamChannelTest, AMissingVarkFallsBackToMainForTenMinutes) {
    LogCapture log;
    EXPECT_EQ(UpstreamChannel::withFallback(failingVark(missingVark)), "on main");
    EXPECT_EQ(asked, (std::vector<std::string>{"vark", "main"}));
    // Main is followed at 0, 199 and 398 s. The loop leaves the clock at 597 s, and 3 more reach
    // exactly 600, where vark is due again: asking in between does not extend the wait.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(UpstreamChannel::followed(), "main");
        advance(199);
    }
    advance(3);  // 600 s since the fallback
    EXPECT_EQ(UpstreamChannel::followed(), "vark");
    EXPECT_EQ(UpstreamChannel::followed(), "vark");
    // Only changes are logged: three answers of main give one line, and so do the two of vark.
    EXPECT_EQ(log.messages("upstream: "),
              (std::vector<std::string>{
                  "upstream: following vark",
                  "upstream: no vark branch yet at https://a.invalid; fetching main (asks again in 10 min)",
                  "upstream: following main",
                  "upstream: following vark",
              }));
}

TEST_F(UpstreamChannelTest, OtherFailuresOnVarkAreThrownWithoutAFallback) {
    const RetryableError offline(RetryKind::network, "git fetch failed: Could not resolve host: a.invalid");
    auto error = caught<RetryableError>([&] { UpstreamChannel::withFallback(failingVark(offline)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), offline.description());
    EXPECT_EQ(asked, std::vector<std::string>{"vark"});
    // No absence was noted, so the next operation would try vark first again.
    EXPECT_EQ(UpstreamChannel::followed(), "vark");
}

TEST_F(UpstreamChannelTest, WhenMainFailsTooItsErrorIsThrownAndTheAbsenceStays) {
    auto error = caught<LauncherError>([&] {
        UpstreamChannel::withFallback([&](const std::string& branch) -> std::string {
            asked.push_back(branch);
            throw branch == "vark" ? missingVark : LauncherError("git fetch failed: main is broken too");
        });
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "git fetch failed: main is broken too");
    EXPECT_EQ(asked, (std::vector<std::string>{"vark", "main"}));
    EXPECT_EQ(UpstreamChannel::followed(), "main");
}

TEST_F(UpstreamChannelTest, AskingAboutAnotherBackendForgetsTheAbsence) {
    UpstreamChannel::withFallback(failingVark(missingVark));
    EXPECT_EQ(UpstreamChannel::followed(), "main");
    backend = "https://b.invalid";
    EXPECT_EQ(UpstreamChannel::followed(), "vark");
    backend = "https://a.invalid";
    // The clock has not moved since the fallback, so the absence was dropped by the change of
    // backend and not by the ten minutes running out.
    EXPECT_EQ(UpstreamChannel::followed(), "vark");
}

TEST(UpstreamChannelMissingBranch, RecognisesTheTextsOfAMissingBranch) {
    struct Case {
        const char* text;
        bool missing;
    } cases[] = {
        {"fatal: couldn't find remote ref vark", true},
        {"error: pathspec: not found in upstream origin", true},
        {"warning: Could not find remote branch vark to clone.", true},
        {"fatal: no such ref was fetched", true},
        {"fatal: Couldn't find remote ref vark", false},
        {"fatal: unable to access: Could not resolve host", false},
    };
    // The match is case-sensitive: "couldn't find remote ref" counts, the same words with a
    // capital C do not.
    for (const auto& c : cases) EXPECT_EQ(UpstreamChannel::isMissingBranch(LauncherError(c.text)), c.missing) << c.text;
}
