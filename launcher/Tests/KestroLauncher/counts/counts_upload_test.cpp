/*
 * Drives SetupReport's sending from queue file to HTTP request. A test writes event lines, calls
 * round() itself, and compares what round() returned, what the local server received and what the
 * queue still holds. round() gives no value when there is nothing to send, 0 when the next round
 * may follow at once, and otherwise the milliseconds to wait. The back-off runs on a clock that
 * moves only when a test moves it, so a round meant to send after a failure needs afterBackOff()
 * first. Where sent events must fail to leave the queue, the round runs in a forked child that has
 * given up its user rights.
 */
#include "counts_fixture.h"

#include "support/fifo_guard.h"
#include "support/forked.h"
#include "support/log_capture.h"
#include "support/test_server.h"
#include "update/launcher_updater.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Shaped like a version 4 UUID with the number as its last twelve digits: id(7) ends in
// 000000000007.
std::string id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// Built through SetupEvent rather than by hand, so a queued line has the form the recorder itself
// writes. The defaults make an install's start.
std::string event(int n, const std::string& stage = "install", const std::string& outcome = "started",
                  int64_t at = 1700000000000) {
    SetupEvent made;
    made.eventId = id(n);
    made.occurredAtMs = at;
    made.stage = stage;
    made.outcome = outcome;
    // The parts the outcome carries.
    if (outcome == "failed") made.cause = "other";
    // A start carries no step here, even when it failed.
    if (stage != "start" && (outcome == "failed" || outcome == "abandoned")) made.step = "bun";
    if (stage == "install" && outcome == "failed") made.startup = SetupEvent::Startup{"none", "none", "none", "not-started"};
    return made.line();
}

// A recorder whose counts go to the test server's /v1/counts, with the
// back-off's clock in the test's hands.
struct Upload {
    explicit Upload(Variables extra = {}) : at(withEndpoint(server, std::move(extra))) {
        // The same instant event() stamps by default, so queued events have no age.
        at.now = 1700000000000;
        at.report->seams.steadyMs = [this] { return steady.load(); };
    }

    // Past any back-off the last round asked for.
    void afterBackOff() { steady += 3600001; }

    // The root and the counts' files readable by another user (a child that
    // becomes uid 65534), who may write none of them.
    void readOnlyForOthers() const {
        for (const fs::path& folder : {at.root(), at.data(), at.telemetry()}) fs::permissions(folder, fs::perms(0755));
        // fs::permissions throws on a missing file, so these must exist by now: tests queue
        // something and call installId() before coming here.
        for (const char* file : {"setup-counts.jsonl", "kestro-home/telemetry/install-id",
                                 "kestro-home/telemetry/anonymous-counts.json"})
            fs::permissions(at.root() / file, fs::perms(0644));
    }

    static Variables withEndpoint(TestServer& server, Variables extra) {
        Variables env = newYork();
        env["KESTRO_ANONYMOUS_COUNTS_ENDPOINT"] = server.url("/v1/counts");
        // Applied last, so a test's own values win over the New York defaults and over the
        // endpoint.
        for (auto& [name, value] : extra) env[name] = value;
        return env;
    }

    // Rewrites the file behind the recorder's back, as another launcher process might.
    void queue(const std::vector<std::string>& lines) const {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        writeFile(at.root() / "setup-counts.jsonl", text);
    }

    // Requests to other paths are dropped here; a test that must notice those reads
    // server.requests() itself.
    std::vector<LoggedRequest> posts() {
        std::vector<LoggedRequest> found;
        for (LoggedRequest& request : server.requests())
            if (request.path == "/v1/counts") found.push_back(std::move(request));
        return found;
    }

    // A body that is not JSON makes parse throw, which fails the test rather than passing for an
    // empty batch.
    static std::vector<std::string> sentIds(const LoggedRequest& request) {
        std::vector<std::string> ids;
        const nlohmann::json body = nlohmann::json::parse(request.body);
        for (const auto& sent : body["events"]) ids.push_back(sent["eventId"]);
        return ids;
    }

    // The order matters: `at` is built from the server's address and its recorder reads `steady`,
    // so both are made before it and destroyed after it.
    TestServer server;
    std::atomic<int64_t> steady = 0;
    CountsRoot at;
};

// Both ends are included: ids(21, 25) gives five.
std::vector<std::string> ids(int from, int to) {
    std::vector<std::string> out;
    for (int n = from; n <= to; ++n) out.push_back(id(n));
    return out;
}

}  // namespace

TEST(CountsUpload, WithCountsOffTheQueueIsDeletedAndNothingSent) {
    LogCapture logs;
    Upload up;
    up.server.route("/v1/counts", {{"kind", "counts"}});
    // The file's presence is what turns counts off; it holds nothing.
    writeFile(up.at.telemetry() / "counts-off", "");
    EXPECT_EQ(up.at.report->round(), std::nullopt);  // no queue: nothing to say
    EXPECT_TRUE(logs.messages("counts:").empty());
    up.queue({event(1), event(2)});
    EXPECT_EQ(up.at.report->round(), std::nullopt);
    // The queue went in the round before, so this one finds none and logs nothing: the message is
    // expected once, not twice.
    EXPECT_EQ(up.at.report->round(), std::nullopt);
    EXPECT_FALSE(fs::exists(up.at.root() / "setup-counts.jsonl"));
    EXPECT_EQ(logs.messages("counts:"),
              std::vector<std::string>{"counts: anonymous counts are off; removed the waiting setup events"});
    EXPECT_TRUE(up.posts().empty());
}

TEST(CountsUpload, BatchesHoldTwentyEventsOfOneKind) {
    LogCapture logs;
    Upload up;
    up.server.route("/v1/counts", {{"kind", "counts"}});
    std::vector<std::string> lines;
    for (int n = 1; n <= 25; ++n) lines.push_back(event(n));
    up.queue(lines);
    // 25 events take two rounds, 20 and then 5; the third has nothing left to send.
    EXPECT_EQ(up.at.report->round(), 0);
    EXPECT_EQ(up.at.report->round(), 0);
    EXPECT_EQ(up.at.report->round(), std::nullopt);
    auto posts = up.posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(Upload::sentIds(posts[0]), ids(1, 20));
    EXPECT_EQ(Upload::sentIds(posts[1]), ids(21, 25));
    EXPECT_FALSE(fs::exists(up.at.root() / "setup-counts.jsonl"));
    EXPECT_EQ(logs.messages("counts: 20")[0],
              "counts: 20 setup event(s) to " + up.server.url("/v1/counts") + ": HTTP 200; 20 done, next try now");

    // Start-kind events (an install's start, any start) never share a batch with the others.
    up.server.clearLog();
    up.queue({event(30, "start", "failed"), event(31, "install", "failed"), event(32, "install", "started"),
              event(33, "hydrate", "done")});
    // This round takes 30 and 32 and steps over 31; the next takes 31 and 33. Within each batch
    // the queue's order is kept.
    EXPECT_EQ(up.at.report->round(), 0);
    EXPECT_EQ(up.at.report->round(), 0);
    posts = up.posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(Upload::sentIds(posts[0]), (std::vector<std::string>{id(30), id(32)}));
    EXPECT_EQ(Upload::sentIds(posts[1]), (std::vector<std::string>{id(31), id(33)}));
}

TEST(CountsUpload, ALineTooLongToGoAloneIsNeverSent) {
    // The padding alone is longer than the 7872 bytes a batch's events may take, so no batch could
    // hold this line.
    const std::string huge = R"({"eventId":")" + id(1) + R"(","occurredAtMs":1,"pad":")" + std::string(8000, 'x') + "\"}";
    Upload up;
    // Asked directly, without a queue file. The huge line is passed over rather than blocking
    // those behind it, and the line tagged with another consent period is left out, so event 2
    // goes alone.
    const SetupReport::Batch batch = up.at.report->pick({huge, event(2), event(3) + "\tgen=old"}, "");
    EXPECT_EQ(batch.ids, std::vector<std::string>{id(2)});
    EXPECT_EQ(batch.lines, std::vector<std::string>{event(2)});

    // In the queue it is not an event of ours at all, and goes without being sent.
    up.server.route("/v1/counts", {{"kind", "counts"}});
    up.queue({huge});
    EXPECT_EQ(up.at.report->round(), std::nullopt);
    EXPECT_TRUE(up.posts().empty());
    EXPECT_FALSE(fs::exists(up.at.root() / "setup-counts.jsonl"));

    // The byte limit fills a batch with whole lines only.
    std::vector<std::string> lines;
    for (int n = 1; n <= 20; ++n) {
        // A parsed event is given a startup and a step to lengthen its line, so that fewer lines
        // are needed to reach the byte limit.
        SetupEvent made = *SetupEvent::parse(event(n, "start", "failed"));
        made.startup = SetupEvent::Startup{"0123456789ab", "0123456789ab", "reported-failure", "host-connected"};
        made.step = "after_update";
        lines.push_back(made.line());
    }
    const SetupReport::Batch full = up.at.report->pick(lines, "");
    // Starts with the commas that join the lines: two lines of 300 bytes count as 601. An empty
    // batch would wrap round to a huge number and fail the check below.
    size_t bytes = full.lines.size() - 1;
    for (const std::string& line : full.lines) bytes += line.size();
    EXPECT_LE(bytes, 7872u);
    // The first line left out, with its comma, must not have fitted. This needs at least one such
    // line, so the bytes have to run out before the twenty lines do.
    EXPECT_GT(bytes + lines[full.lines.size()].size() + 1, 7872u);
}

TEST(CountsUpload, AnswersDecideWhatLeavesTheQueue) {
    LogCapture logs;
    Upload up;
    up.queue({event(1), event(2)});
    // The server keeps one of the two events and asks for the other again later, so only the
    // deferred one may stay queued.
    up.server.route("/v1/counts", {{"kind", "counts"}, {"stored", 1}, {"deferred", 1}, {"times", 1}});
    const auto first = up.at.report->round();
    ASSERT_TRUE(first);
    // The first back-off is 5000 ms, give or take a quarter: 5000 - 1250 to 5000 + 1250.
    EXPECT_GE(*first, 3750);
    EXPECT_LE(*first, 6250);
    EXPECT_EQ(up.at.queue(), std::vector<std::string>{event(2)});
    // The log rounds the wait to the nearest second: 3750 ms shows as 4s and 6250 ms as 6s.
    EXPECT_EQ(logs.messages("counts: 2 setup").back(),
              "counts: 2 setup event(s) to " + up.server.url("/v1/counts") + ": HTTP 200; 1 done, some deferred, next "
              "try in " + std::to_string((*first + 500) / 1000) + "s");

    // A 2xx without the answer's shape takes every event sent, and resets the back-off.
    up.server.route("/v1/counts", {{"kind", "counts"}, {"raw", ""}, {"times", 1}});
    up.afterBackOff();
    EXPECT_EQ(up.at.report->round(), 0);
    EXPECT_TRUE(up.at.queue().empty());

    // Feeds answer() without a server, as if events 1 to 3 had been sent. A null body stands for
    // none at all.
    const auto answered = [](long status, const char* body) {
        return SetupReport::answer(status, body ? std::optional<std::string>(body) : std::nullopt, {id(1), id(2), id(3)});
    };
    // Stored and rejected events both leave the queue, the deferred one stays. The expected list
    // is 1, 3, the order they were sent in, not the answer's; the stray 7 among the rejected is
    // ignored.
    const std::string listed = R"({"stored":[")" + id(3) + R"("],"rejected":[{"eventId":")" + id(1) +
                               R"("},7],"deferred":[")" + id(2) + R"("]})";
    auto result = answered(200, listed.c_str());
    EXPECT_EQ(result.verdict, SetupReport::Verdict::accepted);
    EXPECT_EQ(result.removed, (std::vector<std::string>{id(1), id(3)}));
    EXPECT_EQ(result.deferred, 1);
    // The status outweighs the body: the same lists under a 503 remove nothing.
    result = answered(503, listed.c_str());
    EXPECT_EQ(result.verdict, SetupReport::Verdict::retry);
    EXPECT_TRUE(result.removed.empty());
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // compile. None of these bodies names events in the expected form, so the 2xx status alone
    // decides and all three events go.
    for (const char* body : {static_cast<const char*>(nullptr), "", "not json", "[]", R"({"stored":{}})"}) {
        result = answered(204, body);
        EXPECT_EQ(result.verdict, SetupReport::Verdict::accepted);
        EXPECT_EQ(result.removed.size(), 3u);
    }
    // Status 0 means that no HTTP answer came, so the events must be kept for another try.
    result = answered(0, nullptr);
    EXPECT_EQ(result.verdict, SetupReport::Verdict::retry);
}

TEST(CountsUpload, EventsTakenThatCantLeaveTheQueueWaitForTheBackOff) {
    Upload up;
    up.server.route("/v1/counts", {{"kind", "counts"}});
    up.queue({event(1)});
    // Makes the install id while this process may still write it; the child can only read it.
    ASSERT_TRUE(up.at.report->installId());
    up.readOnlyForOthers();
    const ForkedResult child = runForked([&] {
        // The group goes first, because after giving up the user id the process may no longer
        // change it. Where the test lacks the rights for this, exit status 98 fails the assertion
        // below instead of letting the test pass for nothing.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(98);
        const auto next = up.at.report->round();
        // Standard output carries the result back, since the child's memory is its own; -1 stands
        // for no value.
        std::printf("%lld", static_cast<long long>(next.value_or(-1)));
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(up.posts().size(), 1u);
    // Not sent again at once, and again.
    EXPECT_GE(std::stoll(child.out), 3750);
    // The server has the event, yet it still waits in the file, which is why the recorder must
    // hold off by itself.
    EXPECT_EQ(up.at.queue(), std::vector<std::string>{event(1)});
}

TEST(CountsUpload, AFailedRoundWaitsItsBackOffWhateverAsksForAFlush) {
    LogCapture logs;
    Upload up;
    up.server.route("/v1/counts", {{"kind", "counts"}});
    up.queue({event(1), event(2)});
    ASSERT_TRUE(up.at.report->installId());
    // The answered events can't leave the queue.
    up.readOnlyForOthers();
    const ForkedResult child = runForked([&] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(98);
        SetupReport& report = *up.at.report;
        // Without a sending thread, flushLater() starts no round beside those counted here.
        report.seams.sender = false;
        // Gathers five answers: [0] sends and fails to remove, [1] and [2] ask again within the
        // back-off, [3] and [4] come after it and retry just the removal.
        std::vector<int64_t> next;
        next.push_back(report.round().value_or(-1));
        // Asked again at once, as kicks and an exiting launcher ask.
        report.flushLater();
        next.push_back(report.round().value_or(-1));
        report.flushBeforeExit(std::chrono::seconds(5), 8);
        next.push_back(report.round().value_or(-1));
        // Past the back-off the removal is tried again; the events, taken already, don't go again.
        up.afterBackOff();
        next.push_back(report.round().value_or(-1));
        up.afterBackOff();
        next.push_back(report.round().value_or(-1));
        for (const int64_t each : next) std::printf("%lld ", static_cast<long long>(each));
    });
    ASSERT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(up.posts().size(), 1u);
    std::istringstream said(child.out);
    std::vector<int64_t> next;
    for (int64_t each; said >> each;) next.push_back(each);
    ASSERT_EQ(next.size(), 5u) << child.out;
    EXPECT_GE(next[0], 3750);
    // The clock stands still between these rounds, so they must report what is left of the first
    // wait. A larger number would mean that asking again had started a new one.
    for (const size_t i : {1, 2}) {
        EXPECT_GT(next[i], 0) << i;
        EXPECT_LE(next[i], next[0]) << i;
    }
    // The second back-off is 10000 ms, at least 7500 with jitter; the third is 20000 ms, at least
    // 15000.
    EXPECT_GE(next[3], 7500);  // the back-off grows
    EXPECT_GE(next[4], 15000);
    // The child's log is looked for in its standard error, because what it captures in memory ends
    // with it.
    EXPECT_NE(child.err.find("counts: could not remove 2 sent setup event(s) from the queue; they are not sent again"),
              std::string::npos)
        << child.err;
    EXPECT_EQ(up.at.queue(), (std::vector<std::string>{event(1), event(2)}));
}

TEST(CountsUpload, ARoundFindingTheQueueLockHeldElsewhereSendsNothingAndBacksOff) {
    LogCapture logs;
    Upload up;
    up.server.route("/v1/counts", {{"kind", "counts"}});
    up.queue({event(1)});
    {
        // Holds the lock for this block only. The check that it is held keeps a failed lock from
        // looking like a recorder that ignored it.
        LockHolder other(up.at.root() / "setup-counts.lock");
        ASSERT_TRUE(other.held());
        const auto next = up.at.report->round();
        ASSERT_TRUE(next);
        EXPECT_GE(*next, 3750);
        EXPECT_LE(*next, 6250);
        EXPECT_TRUE(up.posts().empty());
        EXPECT_EQ(logs.messages("counts: another process"),
                  std::vector<std::string>{"counts: another process holds setup-counts.lock; setup events wait"});
    }
    // The lock is free again, but that does not cut the wait short; only the clock does.
    EXPECT_GT(*up.at.report->round(), 0);  // still within its back-off
    EXPECT_TRUE(up.posts().empty());
    up.afterBackOff();
    EXPECT_EQ(up.at.report->round(), 0);
    ASSERT_EQ(up.posts().size(), 1u);
    EXPECT_EQ(Upload::sentIds(up.posts()[0]), ids(1, 1));
}

namespace {

// Bytes this process has read so far, by any read call.
uint64_t bytesRead() {
    // The file has lines of a name and a number, such as "rchar: 1234". That counter includes
    // reads served from the page cache, so reading a cached queue again still shows.
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        uint64_t value = 0;
        io >> value;
        if (key == "rchar:") return value;
    }
    return 0;
}

}  // namespace

TEST(CountsUpload, AQueueNearItsBoundIsReadWholeOnceNotEveryRound) {
    Upload up;
    up.server.route("/v1/counts", {{"kind", "counts"}});
    std::vector<std::string> lines;
    for (size_t n = 1, size = 0;; ++n) {
        const std::string line = event(static_cast<int>(n));
        // Stops 4096 bytes short of the largest queue the recorder accepts, 2097152 bytes; the 1
        // is the newline queue() adds. This is the loop's only way out.
        if (size + line.size() + 1 > 2097152 - 4096) break;
        lines.push_back(line);
        size += line.size() + 1;
    }
    up.queue(lines);
    // This round may read the whole file, so it is left out of the measuring below.
    EXPECT_EQ(up.at.report->round(), 0);
    for (int round = 0; round < 3; ++round) {
        const uint64_t before = bytesRead();
        EXPECT_EQ(up.at.report->round(), 0);
        // 262144 bytes, an eighth of the largest queue: a single full read of this one would go
        // well over it.
        EXPECT_LT(bytesRead() - before, 256u << 10) << round;
    }
    auto posts = up.posts();
    ASSERT_EQ(posts.size(), 4u);
    // Round 0 must have sent 1 to 20, round 3 61 to 80: following rounds neither skip nor repeat
    // an event.
    for (int round = 0; round < 4; ++round) EXPECT_EQ(Upload::sentIds(posts[round]), ids(round * 20 + 1, round * 20 + 20));
    EXPECT_EQ(up.at.queue().size(), lines.size() - 80);

    // A queue another launcher wrote since is read afresh.
    up.server.clearLog();
    // These numbers lie far above those of the first queue, so an event sent from a remembered
    // copy would be noticed.
    up.queue({event(99001), event(99002)});
    EXPECT_EQ(up.at.report->round(), 0);
    posts = up.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(Upload::sentIds(posts[0]), ids(99001, 99002));
    EXPECT_FALSE(fs::exists(up.at.root() / "setup-counts.jsonl"));
}

TEST(CountsUpload, AQueueThatIsNoRegularFileOrTooLargeIsNeitherWaitedOnNorSent) {
    LogCapture logs;
    Upload up;
    up.server.route("/v1/counts", {{"kind", "counts"}});
    up.at.report->seams.sender = false;
    const fs::path queue = up.at.root() / "setup-counts.jsonl";
    // Opening a named pipe for reading normally blocks until someone opens it for writing. That
    // would hang the round, and `waited` tells whether it happened.
    ASSERT_EQ(::mkfifo(queue.c_str(), 0600), 0);
    bool waited = false;
    EXPECT_EQ(withoutWaitingOn({queue}, waited, [&] { return up.at.report->round(); }), std::nullopt);
    EXPECT_FALSE(waited);
    EXPECT_TRUE(up.posts().empty());
    EXPECT_EQ(logs.messages("counts: ignoring"),
              std::vector<std::string>{"counts: ignoring " + queue.string() + ": not a regular file"});
    // As a queue that can't be read: the next event replaces it.
    withoutWaitingOn({queue}, waited, [&] { up.at.report->begin(SetupReport::Stage::install, "bootstrap"); });
    EXPECT_FALSE(waited);
    // Recording the event put an ordinary file in the pipe's place, holding that one event.
    EXPECT_TRUE(fs::is_regular_file(queue));
    EXPECT_EQ(up.at.queue().size(), 1u);

    // Valid events, more of them than the queue is ever written with: not ours, so none of it goes.
    std::vector<std::string> lines;
    // Runs until the text is past 2097152 bytes, so the queue is too large by no more than one
    // line.
    for (size_t n = 1, size = 0; size <= 2097152; ++n) {
        lines.push_back(event(static_cast<int>(n)));
        size += lines.back().size() + 1;
    }
    up.queue(lines);
    EXPECT_EQ(up.at.report->round(), std::nullopt);
    EXPECT_TRUE(up.posts().empty());
    EXPECT_EQ(logs.messages("counts: ignoring").back(),
              "counts: ignoring " + queue.string() + ": larger than 2097152 bytes");
}

TEST(CountsUpload, RetryAfterIsHonouredUpToAnHour) {
    struct Case {
        std::string retryAfter;
        int64_t low, high;
    };
    // Plain seconds are taken exactly, without jitter: 120 gives 120000 ms. 7200 is trimmed of its
    // white space and cut to 3600 s. A date or a negative number counts as no header, leaving the
    // usual 5000 ms give or take a quarter. The twenty-digit number fits no 64-bit integer and
    // must still end at the hour.
    const Case cases[] = {
        {"120", 120000, 120000},
        {" 7200\t", 3600000, 3600000},
        {"Wed, 21 Oct 2026 07:28:00 GMT", 3750, 6250},
        {"-5", 3750, 6250},
        {"99999999999999999999", 3600000, 3600000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retryAfter);
        // A fresh recorder for each case, so that each starts from the first back-off.
        Upload up;
        up.queue({event(1)});
        up.server.route("/v1/counts", {{"status", 503}, {"headers", {{"Retry-After", c.retryAfter}}}});
        const auto next = up.at.report->round();
        ASSERT_TRUE(next);
        EXPECT_GE(*next, c.low);
        EXPECT_LE(*next, c.high);
        EXPECT_EQ(up.at.queue(), std::vector<std::string>{event(1)});
    }
}

TEST(CountsUpload, BackOffDoublesToFifteenMinutesWithJitter) {
    // 5000 doubled seven times is 640000; the next doubling would be 1280000, so the cap of 900000
    // holds from there on.
    const int64_t bases[] = {5000, 10000, 20000, 40000, 80000, 160000, 320000, 640000, 900000, 900000, 900000};
    for (int64_t k = 0; k < 11; ++k) EXPECT_EQ(SetupReport::backoffBase(k), bases[k]) << k;
    // Even this count must give the cap, so the doubling may not overflow on the way.
    EXPECT_EQ(SetupReport::backoffBase(INT64_MAX), 900000);
    // A quarter of 3 is 0 in whole numbers, so there is nothing to vary.
    EXPECT_EQ(SetupReport::jitter(3), 3);
    EXPECT_EQ(SetupReport::jitter(0), 0);
    std::set<int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
        const int64_t x = SetupReport::jitter(100);
        EXPECT_GE(x, 75);
        EXPECT_LE(x, 125);
        seen.insert(x);
    }
    // 75 to 125 are 51 possible values. 2000 even draws give nearly all of them, so 30 leaves
    // ample room for chance.
    EXPECT_GT(seen.size(), 30u);

    CountsRoot at;
    for (int64_t k = 0; k < 10; ++k) {
        // Each call counts one more failure: call k must land within a quarter of bases[k].
        const int64_t delay = at.report->backoff(0);
        EXPECT_GE(delay, bases[k] - bases[k] / 4) << k;
        EXPECT_LE(delay, bases[k] + bases[k] / 4) << k;
    }
}

TEST(CountsUpload, ASilentEndpointEndsTheRoundWithinTwelveSeconds) {
    LogCapture logs;
    Upload up;
    up.server.route("/v1/counts", {{"fault", "silent"}});
    up.queue({event(1)});
    const auto started = Clock::now();
    const auto next = up.at.report->round();
    // Measured in real time, since the test's clock governs the back-off and not the HTTP request.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(12));
    ASSERT_TRUE(next);
    EXPECT_GT(*next, 0);
    EXPECT_EQ(up.at.queue(), std::vector<std::string>{event(1)});
    // Without an answer the log shows status 0 and no event done.
    EXPECT_NE(logs.messages("counts: 1 setup").back().find(": HTTP 0; 0 done"), std::string::npos);
}

TEST(CountsUpload, TheFlushAtExitKeepsToItsBudget) {
    Upload up;
    std::vector<std::string> lines;
    for (int n = 1; n <= 100; ++n) lines.push_back(event(n));
    up.queue(lines);
    // Each answer takes a while but takes everything: rounds would follow one another.
    up.server.route("/v1/counts", {{"kind", "counts"}, {"delay", 1.5}});
    const auto started = Clock::now();
    // 100 events need five batches, 7.5 s at 1.5 s each. With 2.5 s to spend, the first ends at
    // about 1.5 s and a second could not end before 3 s, hence at most two posts.
    up.at.report->flushBeforeExit(std::chrono::milliseconds(2500), 8);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(4000));
    EXPECT_LE(up.posts().size(), 2u);
    // Two batches take 40 events at most, so at least 60 must still wait.
    EXPECT_FALSE(up.at.queue().empty());
}

TEST(CountsUpload, ConsentWithdrawnAfterThePickStopsThePost) {
    Upload up;
    up.server.route("/v1/counts", {{"kind", "counts"}});
    up.at.consentGen("g1");
    // The tab and tag after the event name the consent period it was recorded in.
    up.queue({event(1) + "\tgen=g1"});
    // Runs once the batch is chosen and before it is posted, the moment at which a user's change
    // of mind could be missed.
    up.at.report->seams.afterPick = [&] { writeFile(up.at.telemetry() / "counts-off", ""); };
    const auto next = up.at.report->round();
    ASSERT_TRUE(next);
    EXPECT_GT(*next, 0);
    EXPECT_TRUE(up.posts().empty());

    // A new consent period between pick and post: nothing of the old one goes either.
    fs::remove(up.at.telemetry() / "counts-off");
    up.at.report->seams.afterPick = [&] { up.at.consentGen("g2"); };
    up.afterBackOff();
    // The event is still tagged g1 while g2 is now in force, so the batch already picked must be
    // dropped.
    EXPECT_GT(*up.at.report->round(), 0);
    EXPECT_TRUE(up.posts().empty());
}

TEST(CountsUpload, OnlyAnOnStateSendsAndTheOthersWait) {
    LogCapture logs;
    // Paris lies in an opt-in region, and no choice has been stored there yet.
    Upload paris(Variables{{"TZ", "Europe/Paris"}});
    paris.server.route("/v1/counts", {{"kind", "counts"}});
    paris.queue({event(1)});
    EXPECT_GT(*paris.at.report->round(), 0);
    EXPECT_TRUE(paris.posts().empty());
    EXPECT_EQ(logs.messages("counts: can't").back(), "counts: can't read whether anonymous counts are on; setup events wait");
    // Unlike with counts turned off, an unknown state keeps the queue: the answer may still be
    // yes.
    EXPECT_EQ(paris.at.queue().size(), 1u);

    // Broken JSON: consent is granted in the preferences, but the period it began with can't be
    // read. Sending now could include events from before it, so the round waits again.
    writeFile(paris.at.telemetry() / "anonymous-counts-consent", "{");
    paris.at.preferences(R"({"telemetryOptIn":"granted"})");
    paris.afterBackOff();
    EXPECT_GT(*paris.at.report->round(), 0);
    EXPECT_EQ(logs.messages("counts: can't").back(),
              "counts: can't read whether anonymous counts are on (or since when); setup events wait");
    EXPECT_TRUE(paris.posts().empty());
    paris.at.consentGen("g1");
    paris.afterBackOff();
    // Recorded before this consent period: left out, never sent.
    EXPECT_EQ(paris.at.report->round(), std::nullopt);
    EXPECT_TRUE(paris.posts().empty());
    // The untagged event belongs to no known consent period, so it is dropped rather than kept for
    // later.
    EXPECT_TRUE(paris.at.queue().empty());
}

TEST(CountsUpload, TheEnvironmentAndEndpointFollowTheBuild) {
    Upload up;
    EXPECT_FALSE(up.at.report->isPublishedLauncher());  // an isolated root
    EXPECT_FALSE(up.at.report->production());
    EXPECT_EQ(up.at.report->endpoint(), up.server.url("/v1/counts"));

    // A blank variable is no endpoint; a development build has none built in, and sends nothing.
    CountsRoot blank({{"TZ", "America/New_York"}, {"KESTRO_ANONYMOUS_COUNTS_ENDPOINT", " \t "}});
    EXPECT_EQ(blank.report->endpoint(), "");
    writeFile(blank.root() / "setup-counts.jsonl", event(1) + "\n");
    EXPECT_EQ(blank.report->round(), std::nullopt);
    // The event stays: having no endpoint is no refusal by the user.
    EXPECT_EQ(blank.queue().size(), 1u);

    CountsRoot internal({{"TZ", "America/New_York"}, {"KESTRO_COUNTS_INTERNAL", "1"}});
    EXPECT_FALSE(internal.report->production());
}

TEST(CountsUpload, TheBodyHoldsOnlyTheKeysOfTheCountsInTheirOrder) {
    Upload up;
    up.server.route("/v1/counts", {{"kind", "counts"}});
    // Two kinds of event, so the first round posts just event 1, and the body below holds only
    // that.
    up.queue({event(1), event(2, "install", "failed")});
    EXPECT_EQ(up.at.report->round(), 0);
    const auto posts = up.posts();
    ASSERT_EQ(posts.size(), 1u);
    const auto installId = up.at.report->installId();
    ASSERT_TRUE(installId);
    EXPECT_EQ(posts[0].method, "POST");
    // Compared as text, not as parsed JSON, so the order of the keys is held too and the event
    // must go out exactly as it was queued.
    EXPECT_EQ(posts[0].body, R"({"schemaVersion":1,"environment":"development","installId":")" + *installId +
                                 R"(","release":"0.0.0+l)" + std::to_string(LauncherUpdater::ownVersion()) +
                                 R"(","platform":"linux","events":[)" + event(1) + "]}");
    EXPECT_EQ(posts[0].header("content-type"), "application/json");
    EXPECT_EQ(posts[0].header("user-agent"), "KestroLauncher");
    // A list of what is allowed, so that a header added by the HTTP library fails here until
    // someone has looked at it.
    for (const auto& [name, value] : posts[0].headers)
        EXPECT_TRUE(std::set<std::string>({"host", "accept", "accept-encoding", "content-type", "user-agent",
                                           "content-length"})
                        .count(name))
            << name << ": " << value;
}

TEST(CountsPrivacy, NothingOfTheUserOrTheMachineLeavesWithTheCounts) {
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    // The word CANARY is planted wherever outside text comes in: variables, error text, step name
    // and termination. One search then finds a leak from any of them. The time zone is in no
    // opt-in region, so counts are on.
    Upload up(Variables{{"HOME", "/tmp/CANARYHOME"}, {"TZ", "America/CANARY_Falls"}, {"LANG", "en_US.UTF-8"}});
    up.server.route("/v1/counts", {{"kind", "counts"}});
    const std::string failure = "could not write /home/CANARYUSER/app: permission denied; "
                                "https://CANARYHOST/x?token=CANARYTOK answered 500 for " + commit;
    SetupReport& report = *up.at.report;  // its sender sends meanwhile
    SetupStartup startup(commit, std::nullopt);
    startup.head = commit;
    startup.spawned();
    startup.termination = "CANARY-termination";

    report.noteAbandoned();
    report.begin(SetupReport::Stage::install, "bootstrap");
    report.step("CANARY step");
    up.at.now += 1500;
    report.end(SetupReport::Stage::install, "failed", failure, startup);
    report.begin(SetupReport::Stage::install, "bootstrap");
    report.step("bundle");
    // Hydrate begins and ends while the install is still open; each stage must keep its own
    // outcome.
    report.begin(SetupReport::Stage::hydrate, "git");
    up.at.now += 1234;
    report.end(SetupReport::Stage::hydrate, "failed", failure, startup);
    report.end(SetupReport::Stage::install, "done", failure, startup);
    const std::string version = SetupReport::startVersion(commit, std::nullopt);
    // The file names another version, so the start that follows counts as the first after an
    // update. The second beginStart finds its own version there, and only its failure is counted.
    writeFile(up.at.root() / "start-ready", "an older version\n");
    report.beginStart(version, up.at.root() / "start-ready");
    report.startReady(version, up.at.root() / "start-ready");
    report.beginStart(version, up.at.root() / "start-ready");
    report.end(SetupReport::Stage::start, "failed", failure, startup);
    report.begin(SetupReport::Stage::start, "ordinary");  // left open: counted at the next start
    // Ends the first recorder with a start still open, as an exiting launcher would. The new one
    // finds that start on disk, and noteAbandoned() turns it into an event.
    up.at.report.reset();
    const auto later = up.at.make();
    later->noteAbandoned();

    // What waits on disk must be as clean as what is sent. The sender may have taken some lines
    // already; those are checked in the requests below.
    for (const std::string& line : up.at.queue()) {
        EXPECT_EQ(line.find("CANARY"), std::string::npos) << line;
        EXPECT_EQ(line.find(commit), std::string::npos) << line;
    }
    later->flushBeforeExit(std::chrono::seconds(15), 8);
    EXPECT_TRUE(up.at.queue().empty());

    const std::vector<LoggedRequest> posts = up.posts();
    ASSERT_FALSE(posts.empty());
    // Added up over all posts, because the sender's timing decides how the events are split among
    // them.
    size_t events = 0;
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // Goes through all requests rather than posts(), so one to any other path fails too.
    for (const LoggedRequest& post : up.server.requests()) {
        EXPECT_EQ(post.path, "/v1/counts");
        EXPECT_EQ(post.body.find("CANARY"), std::string::npos) << post.body;
        EXPECT_EQ(post.body.find(commit), std::string::npos) << post.body;
        // The consent tag is for the local queue and must be cut off before sending.
        EXPECT_EQ(post.body.find("\tgen="), std::string::npos);
        for (const auto& [name, value] : post.headers) {
            EXPECT_EQ(value.find("CANARY"), std::string::npos) << name;
            EXPECT_EQ(name.find("cookie"), std::string::npos) << name;
        }
        // Keeps the keys in the order they were sent; the plain json type would sort them and hide
        // a change.
        const nlohmann::ordered_json body = nlohmann::ordered_json::parse(post.body);
        std::vector<std::string> keys;
        for (const auto& [key, value] : body.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "environment", "installId", "release", "platform",
                                                  "events"}));
        EXPECT_EQ(body["schemaVersion"], 1);
        EXPECT_EQ(body["platform"], "linux");
        EXPECT_TRUE(std::regex_match(body["installId"].get<std::string>(), uuid));
        EXPECT_TRUE(std::regex_match(body["release"].get<std::string>(), std::regex(R"(0\.0\.0\+l\d+)")));
        for (const auto& sent : body["events"]) {
            // Each event sent must also be one the recorder's own parser accepts.
            ++events;
            EXPECT_TRUE(SetupEvent::parse(sent.dump())) << sent.dump();
        }
    }
    // install started twice, install failed and done, hydrate failed, start done (after an update) and
    // failed, and the start left open.
    EXPECT_EQ(events, 8u);
}
