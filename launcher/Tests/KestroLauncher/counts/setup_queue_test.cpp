/*
 * Checks how setup events are kept on disk: splitting and reading queue text, compacting it,
 * rewriting the queue under its lock, and the durable write that replaces a file. The first tests
 * hand strings to static functions of SetupReport, where compact takes the queue text, an optional
 * line to add with its generation, the time and the current generation. The later ones work on
 * real files, mostly under a CountsRoot, and there a QueueHold has to be taken before addLocked or
 * removeAnswered, which both ask for it. A changed inode serves as the sign that a file was
 * replaced.
 */
#include "counts_fixture.h"

#include "support/file_mode.h"
#include "support/forked.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kNow = 1700000000000;
constexpr int64_t kDay = 86400000;

// Builds the line through SetupEvent itself, so the tests feed in the form the code writes. The
// default time is one second before kNow, well inside the age limit, so a caller that passes just
// an id gets a line compaction accepts.
std::string event(const std::string& id, int64_t at = kNow - 1000, const std::string& outcome = "started") {
    SetupEvent made;
    made.eventId = id;
    made.occurredAtMs = at;
    made.stage = "install";
    made.outcome = outcome;
    return made.line();
}

// Zero-padding to 12 digits gives ids of 36 characters, such as 000000000007 at the end for 7.
// Lines that differ only in their id are then equally long, which the size test below relies on.
std::string id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

std::vector<std::string> kept(const SetupReport::Compacted& compacted) { return compacted.lines; }

}  // namespace

TEST(CountsQueue, LinesSplitAtEveryLineEndAndAreTrimmed) {
    EXPECT_EQ(SetupReport::lines(std::nullopt), std::vector<std::string>{});
    // A carriage return with a line feed, a lone carriage return and a lone line feed each end one
    // line. Entries left empty after trimming disappear, so the blank line and the one made of
    // spaces add nothing to the four results.
    EXPECT_EQ(SetupReport::lines(std::string("a\r\nb\rc\n\n \t d \t\n  \n")),
              (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(CountsQueue, IdsAndTimesAreFoundByTheirKeys) {
    const std::string line = event(id(1), 1234) + "\tgen=g1";
    EXPECT_EQ(SetupReport::lineId(line), id(1));
    EXPECT_EQ(SetupReport::lineTime(line), 1234);
    EXPECT_EQ(SetupReport::lineGen(line), "g1");
    EXPECT_EQ(SetupReport::lineGen(event(id(1))), "");
    // The id is found by matching text, not by parsing JSON: the last case is no JSON at all and
    // still yields its id. The match is strict, though. A missing closing quote, 37 or 35
    // characters, a space after the colon and uppercase hex digits each give no id.
    const std::pair<std::string, std::optional<std::string>> ids[] = {
        {R"({"eventId":")" + id(1), std::nullopt},  // ends right after the id
        {R"({"eventId":")" + id(1) + "x\"", std::nullopt},
        {R"({"eventId":")" + id(1).substr(1) + "\"", std::nullopt},
        {R"({"eventId": ")" + id(1) + "\"", std::nullopt},
        {R"({"eventId":"0F8C2A1E-6B7D-4C3E-9A21-5D4E3F2A1B0C"})", std::nullopt},
        {R"(x"eventId":")" + id(7) + "\"", id(7)},
    };
    for (const auto& [text, expected] : ids) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SetupReport::lineId(text), expected);
    }
    // Twenty digits don't fit an int64_t, and the result is 0, not a wrapped or clamped number. A
    // quoted number and a missing key give 0 as well, so lineTime alone can't tell these from an
    // event whose time really is 0.
    EXPECT_EQ(SetupReport::lineTime(R"({"occurredAtMs":99999999999999999999})"), 0);
    EXPECT_EQ(SetupReport::lineTime(R"({"occurredAtMs":"5"})"), 0);
    EXPECT_EQ(SetupReport::lineTime("{}"), 0);
}

TEST(CountsQueue, CompactionKeepsOnlyFreshUniqueEventsOfTheCurrentGeneration) {
    const std::string old = event(id(1), kNow - 31 * kDay);
    const std::string recent = event(id(2), kNow - 29 * kDay);
    // A written time of 0 is exempt from the age limit, which lies between the 29 and 31 days used
    // above; measured from kNow it would be far too old. Leaving the time out altogether, as
    // noTime does, gets the line dropped.
    const std::string timeless = event(id(3), 0);
    // Newer than the line it repeats and with another outcome, yet it loses: the first line with
    // an id wins.
    const std::string duplicate = event(id(2), kNow - 5, "done");
    const std::string otherGen = event(id(4)) + "\tgen=A";
    const std::string noTime = R"({"eventId":")" + id(5) + R"(","event":{"type":"setup_outcome","stage":"install","outcome":"started","seconds":0}})";
    const std::string foreign = R"({"eventId":")" + id(6) + R"(","occurredAtMs":5,"event":{"type":"setup_outcome","stage":"install","outcome":"started","seconds":0,"path":"/home/someone"}})";
    const std::string notJson = R"(nothing "eventId":")" + id(7) + R"(" here)";
    const std::string text = old + "\n" + recent + "\n" + timeless + "\n" + duplicate + "\n" + otherGen + "\n" +
                             noTime + "\n" + foreign + "\n" + notJson + "\n";

    // The current generation is the empty one: a line recorded under A is stale.
    SetupReport::Compacted compacted = SetupReport::compact(text, std::nullopt, "", kNow, "");
    EXPECT_EQ(kept(compacted), (std::vector<std::string>{recent, timeless}));
    EXPECT_EQ(compacted.stale, 1);
    EXPECT_EQ(compacted.dropped, 6);  // old, duplicate, no time, foreign, not JSON, and the stale one

    // The generation can't be read: nothing is stale.
    compacted = SetupReport::compact(text, std::nullopt, "", kNow, std::nullopt);
    EXPECT_EQ(kept(compacted), (std::vector<std::string>{recent, timeless, otherGen}));
    EXPECT_EQ(compacted.stale, 0);
    // Eight lines go in and three stay. The line of generation A has moved from dropped to kept,
    // so the count falls from 6 to 5.
    EXPECT_EQ(compacted.dropped, 5);

    // Under A, the unsuffixed lines are the stale ones.
    compacted = SetupReport::compact(text, event(id(8)), "A", kNow, "A");
    EXPECT_EQ(kept(compacted), (std::vector<std::string>{otherGen, event(id(8)) + "\tgen=A"}));
    // Just recent and timeless count as stale. The duplicate has no suffix either, but it is left
    // out as a repeat of recent, so an id is remembered even when its own line turns out stale.
    EXPECT_EQ(compacted.stale, 2);
}

TEST(CountsQueue, ALineToAddIsTakenOnlyWhenNewValidAndOfTheCurrentGeneration) {
    const std::string queued = event(id(1));
    struct Case {
        std::string adding;
        std::string addGen;
        std::optional<std::string> gen;
        std::vector<std::string> lines;
        int64_t stale;
    };
    // Two generations are at play: addGen is the one the new line was recorded under, gen the one
    // in force now. In the fourth case the queued line has none and the new one has g1, so under
    // g2 both are stale and nothing remains. A duplicate or malformed addition is refused without
    // counting as stale.
    const Case cases[] = {
        {"  " + event(id(2)) + "\n", "", "", {queued, event(id(2))}, 0},
        {event(id(2)), "g1", "g1", {event(id(2)) + "\tgen=g1"}, 1},  // the queued line is stale under g1
        {event(id(2)), "g1", std::nullopt, {queued, event(id(2)) + "\tgen=g1"}, 0},
        {event(id(2)), "g1", "g2", {}, 2},
        {event(id(1), kNow, "done"), "", "", {queued}, 0},  // already queued
        {R"({"eventId":")" + id(3) + R"("})", "", "", {queued}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.adding + " gen=" + c.addGen);
        const auto compacted = SetupReport::compact(queued + "\n", c.adding, c.addGen, kNow, c.gen);
        EXPECT_EQ(kept(compacted), c.lines);
        EXPECT_EQ(compacted.stale, c.stale);
    }
}

TEST(CountsQueue, ABigQueueLosesItsOldestLinesToStayUnderTwoMebibytes) {
    std::string text;
    size_t size = 0;
    int n = 0;
    // 2100 KiB is 2150400 bytes, some 53000 above the limit of 2097152, so several hundred lines
    // at most have to go. Each line is counted with its line feed, as it is in the file.
    while (size <= 2100 * 1024) {
        const std::string line = event(id(++n));
        text += line + "\n";
        size += line.size() + 1;
    }
    const std::string added = event(id(++n));
    const auto compacted = SetupReport::compact(text, added, "", kNow, "");
    size_t keptSize = 0;
    for (const std::string& line : compacted.lines) keptSize += line.size() + 1;
    EXPECT_LE(keptSize, 2097152u);
    // Lines are equally long here, so one more of them would pass the limit: compaction drops no
    // more than it must.
    EXPECT_GT(keptSize + added.size() + 1, 2097152u);
    EXPECT_EQ(compacted.lines.back(), added);
    // Ids run from 1 to n, with n being the added line. If k lines are kept they must be the last
    // k, which puts n - k + 1 in front; with n = 10 and k = 4 that is 7.
    EXPECT_EQ(SetupReport::lineId(compacted.lines.front()), id(n - static_cast<int>(compacted.lines.size()) + 1));
    EXPECT_EQ(compacted.dropped, static_cast<int64_t>(n - compacted.lines.size()));
}

TEST(CountsQueue, AddingRewritesOnlyOnChangeAndLogsWhatWasLeftOut) {
    LogCapture logs;
    CountsRoot at;
    at.now = kNow;
    {
        const SetupReport::QueueHold hold(*at.report);
        at.report->addLocked(hold, event(id(1)), "");
    }
    EXPECT_EQ(at.queue(), std::vector<std::string>{event(id(1))});
    EXPECT_EQ(modeOf(at.root() / "setup-counts.jsonl"), 0600u);
    EXPECT_EQ(modeOf(at.root() / "setup-counts.lock"), 0600u);
    const ino_t before = inodeOf(at.root() / "setup-counts.jsonl");
    {
        const SetupReport::QueueHold hold(*at.report);
        at.report->addLocked(hold, event(id(1), kNow, "done"), "");  // the same id
        at.report->addLocked(hold, event(id(2)), "A");               // another generation than ""
    }
    EXPECT_EQ(inodeOf(at.root() / "setup-counts.jsonl"), before);
    // Two lines were refused, but one is logged. The repeated id goes without a word, while the
    // line from generation A is reported.
    EXPECT_EQ(logs.messages("counts:"),
              std::vector<std::string>{"counts: left out 1 setup event(s) counted before anonymous counts were last turned off"});

    // Carriage returns and a foreign line are gone after the next rewrite.
    writeFile(at.root() / "setup-counts.jsonl", event(id(1)) + "\r\nforeign text\r\n");
    {
        const SetupReport::QueueHold hold(*at.report);
        at.report->addLocked(hold, event(id(3)), "");
    }
    EXPECT_EQ(readFile(at.root() / "setup-counts.jsonl"), event(id(1)) + "\n" + event(id(3)) + "\n");
    EXPECT_EQ(logs.messages("counts:").back(),
              "counts: left out 1 queued setup event(s) the worker would not take (too old, unreadable, or past the "
              "queue's size)");

    // A queue that isn't UTF-8 counts as empty.
    writeFile(at.root() / "setup-counts.jsonl", event(id(1)) + "\n\xff\n");
    {
        const SetupReport::QueueHold hold(*at.report);
        at.report->addLocked(hold, event(id(4)), "");
    }
    // One bad byte costs the whole text: the valid line before it is gone too, and the new event
    // stands alone.
    EXPECT_EQ(at.queue(), std::vector<std::string>{event(id(4))});
}

TEST(CountsQueue, RemovingAnsweredEventsAlwaysRewritesAndKeepsLinesWithoutIds) {
    CountsRoot at;
    const fs::path file = at.root() / "setup-counts.jsonl";
    writeFile(file, event(id(1)) + "\nno id here\n" + event(id(2)) + "\n");
    ino_t before = inodeOf(file);
    {
        const SetupReport::QueueHold hold(*at.report);
        // The second id isn't in the queue and is ignored. Removal doesn't validate what it keeps,
        // so the text without an id, which compaction would drop, stays in place.
        at.report->removeAnswered(hold, {id(1), id(9)});
    }
    EXPECT_EQ(readFile(file), "no id here\n" + event(id(2)) + "\n");
    EXPECT_NE(inodeOf(file), before);
    before = inodeOf(file);
    {
        const SetupReport::QueueHold hold(*at.report);
        at.report->removeAnswered(hold, {id(1)});  // gone already
    }
    EXPECT_EQ(readFile(file), "no id here\n" + event(id(2)) + "\n");
    EXPECT_NE(inodeOf(file), before);
    writeFile(file, event(id(2)) + "\n");
    {
        const SetupReport::QueueHold hold(*at.report);
        at.report->removeAnswered(hold, {id(2)});
    }
    EXPECT_FALSE(fs::exists(file));  // an empty queue is no file
}

TEST(CountsQueue, DurableWritesReplaceWholeOrLeaveTheOldFile) {
    TempDir dir;
    const fs::path file = dir / "setup-install.json";
    EXPECT_TRUE(SetupReport::writeDurable(file, "one\n"));
    EXPECT_EQ(readFile(file), "one\n");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_TRUE(SetupReport::writeDurable(file, "two\n"));
    EXPECT_EQ(readFile(file), "two\n");
    EXPECT_TRUE(SetupReport::writeDurable(file, ""));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(SetupReport::writeDurable(file, ""));  // nothing to remove
    EXPECT_FALSE(SetupReport::writeDurable(dir / "missing" / "x", "text"));

    // A folder this user may not write to.
    fs::permissions(dir.path(), fs::perms(0755));
    EXPECT_TRUE(SetupReport::writeDurable(file, "old\n"));
    // Root may write whatever the folder's mode says, so the attempt runs in a child that gives up
    // its rights first. The child exits with 0 when the write reports failure, and with 98 when it
    // couldn't change its user.
    const ForkedResult result = runForked([&] {
        // The group goes first: once the user id is no longer root, the process may not change its
        // group ids.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(98);
        ::_exit(SetupReport::writeDurable(file, "new\n") ? 1 : 0);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(readFile(file), "old\n");
    // One entry means the failed write left no temporary file beside the old one.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(CountsQueue, TwoProcessesAddingAtOnceLoseNothing) {
    // In memory where there is such a folder: this is about the lock, and 800 synced writes are slow.
    const ScopedEnv memory("TMPDIR", fs::is_directory("/dev/shm") ? std::optional<std::string>("/dev/shm")
                                                                   : std::nullopt);
    // Made after TMPDIR is set, so that its folder can land there.
    CountsRoot at;
    at.now = kNow;
    const std::vector<std::string> said = inChildrenAtOnce(2, [&](int child) {
        for (int i = 0; i < 200; ++i) {
            // The lock is only ever tried: each waits its turn here.
            const SetupReport::QueueHold hold(*at.report, std::chrono::steady_clock::now() + std::chrono::minutes(1));
            if (!hold) return std::string("lost");
            // Adding reads the queue and writes it back whole, so without the lock one child could
            // overwrite what the other just added. The ids are 0 to 199 and 1000 to 1199, which
            // keeps a missing line from passing as a duplicate.
            at.report->addLocked(hold, event(id(child * 1000 + i)), "");
        }
        return std::string("done");
    });
    EXPECT_EQ(said, (std::vector<std::string>{"done", "done"}));
    const std::vector<std::string> lines = at.queue();
    EXPECT_EQ(lines.size(), 400u);
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), 400u);
}
