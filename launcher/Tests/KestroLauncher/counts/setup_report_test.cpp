/*
 * Checks the life of a setup run: begin writes a stage file, step and touch update it, and end
 * deletes it and queues an outcome under the run's own id. What a stopped launcher left behind is
 * picked up by noteAbandoned, which turns open stage files into abandoned events and queues lines
 * still pending in them. Tests set the clock through at.now and read the results from the queue,
 * the stage files and the log. The last ones hold the queue's lock or end a child process midway
 * to show that events are neither lost nor counted twice.
 */
#include "counts_fixture.h"

#include "support/fifo_guard.h"
#include "support/file_mode.h"
#include "support/forked.h"
#include "support/log_capture.h"

#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

using namespace kestro;
using namespace kestro::test;
using Stage = SetupReport::Stage;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kStart = 1700000000000;

// The queue's event objects, in order, with their generation suffixes gone.
std::vector<nlohmann::json> events(const CountsRoot& at) {
    std::vector<nlohmann::json> out;
    for (const std::string& line : at.queue()) {
        // A line of the empty generation has no suffix; find then gives npos and substr returns
        // the whole line. Where there is one, it must go first, as it follows the JSON and would
        // make the parse fail.
        const std::string text = line.substr(0, line.find("\tgen="));
        EXPECT_TRUE(SetupEvent::parse(text)) << text;
        out.push_back(nlohmann::json::parse(text));
    }
    return out;
}

nlohmann::json stageFile(const CountsRoot& at, const std::string& stage) {
    return nlohmann::json::parse(readFile(at.root() / ("setup-" + stage + ".json")));
}

// A startup that got as far as spawned and then ended with exit-1. In the events below its commit
// shows up cut to 12 characters, and the missing second argument as the engine version electron.
SetupStartup startupOf(const std::string& commit) {
    SetupStartup startup(commit, std::nullopt);
    startup.spawned();
    startup.termination = "exit-1";
    return startup;
}

}  // namespace

TEST(SetupReport, AnInstallRunQueuesItsStartedEventAndKeepsAStageFile) {
    LogCapture logs;
    CountsRoot at;
    at.now = kStart;
    at.consentGen("g1");
    // "fetch" isn't a step the recorder knows, so the stage file below says "other".
    at.report->begin(Stage::install, "fetch");
    EXPECT_TRUE(at.report->active(Stage::install));

    const auto queued = events(at);
    ASSERT_EQ(queued.size(), 1u);
    const nlohmann::json& started = queued[0];
    EXPECT_EQ(started["occurredAtMs"], kStart);
    // The parsed object sorts its keys by name when dumped, so this order differs from the one in
    // the queue line, where type comes first.
    EXPECT_EQ(started["event"].dump(), R"({"attempt":1,"outcome":"started","seconds":0,"stage":"install","type":"setup_outcome"})");
    EXPECT_EQ(SetupReport::lineGen(at.queue()[0]), "g1");
    EXPECT_EQ(logs.messages("counts: setup"), std::vector<std::string>{"counts: setup install started after 0s (attempt 1)"});

    const std::string file = readFile(at.root() / "setup-install.json");
    const nlohmann::json stage = nlohmann::json::parse(file);
    // Compared as text, which pins the order of the keys and the final line feed as well. There is
    // no pending key: the started line has already reached the queue, so the stage file needn't
    // keep a copy.
    EXPECT_EQ(file, R"({"step":"other","startedAtMs":)" + std::to_string(kStart) + R"(,"atMs":)" +
                        std::to_string(kStart) + R"(,"pid":)" + std::to_string(::getpid()) + R"(,"eventId":")" +
                        stage["eventId"].get<std::string>() + R"(","gen":"g1"})" + "\n");
    EXPECT_NE(stage["eventId"], started["eventId"]);  // the run's own id waits for its outcome
    EXPECT_EQ(modeOf(at.root() / "setup-install.json"), 0600u);

    // A second begin of the open stage changes nothing.
    const ino_t before = inodeOf(at.root() / "setup-install.json");
    // The clock moves so that a rewrite would carry new times, and the other step name would show
    // too. The unchanged inode rules out even a rewrite with the same content.
    at.now += 5000;
    at.report->begin(Stage::install, "bun");
    EXPECT_EQ(inodeOf(at.root() / "setup-install.json"), before);
    EXPECT_EQ(at.queue().size(), 1u);
}

TEST(SetupReport, StepsGoToTheHydrateRunBeforeTheInstallRun) {
    CountsRoot at;
    at.report->step("bun");  // nothing open: nothing happens
    EXPECT_FALSE(fs::exists(at.root() / "setup-install.json"));
    at.report->begin(Stage::install, "bootstrap");
    at.report->begin(Stage::hydrate, "git");
    EXPECT_EQ(stageFile(at, "hydrate")["step"], "git");
    // With both runs open the step goes to hydrate alone; the install run keeps "bootstrap". Once
    // hydrate is closed, the next step reaches the install run.
    at.report->step("bun");
    EXPECT_EQ(stageFile(at, "hydrate")["step"], "bun");
    EXPECT_EQ(stageFile(at, "install")["step"], "bootstrap");
    at.report->end(Stage::hydrate, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(fs::exists(at.root() / "setup-hydrate.json"));
    // An unknown name isn't ignored: it replaces the step with "other".
    at.report->step("no such step");
    EXPECT_EQ(stageFile(at, "install")["step"], "other");

    at.now += 7000;
    // touch moves atMs but not startedAtMs. The gap between the two is what a later launcher
    // counts as the run's length if this one stops without an end.
    at.report->touch(Stage::install);
    EXPECT_EQ(stageFile(at, "install")["atMs"], at.now.load());
    EXPECT_EQ(stageFile(at, "install")["startedAtMs"], at.now.load() - 7000);
}

TEST(SetupReport, OutcomesCarryWholeSecondsAndTheirTableOfParts) {
    struct Case {
        Stage stage;
        std::string step;
        // Rounded to the nearest second: 400 gives 0 and 1500 gives 2. The result is capped at
        // 604800, seven days, which is what the ten days of 864000000 ms become.
        int64_t ms;
        std::string outcome;
        // Free text that is reduced to one word for the event: "timed out" becomes timeout and
        // "git fetch failed" becomes tool. The text itself, with its path, reaches neither the
        // event nor the log. A failure without text gets the cause "other".
        std::optional<std::string> failure;
        // Passing a startup doesn't mean it is written. In this table it appears for a failed or
        // abandoned start and for a failed install, but not for a hydrate run or an abandoned
        // install. A failed install without one still gets the object, filled with "none" and
        // "not-started".
        bool withStartup;
        std::string event;  // the event object as written
        std::string log;
    };
    const std::string commit(40, 'a');
    // The step is written for failed and abandoned runs, unless it is "other", as in the failed
    // start. The done rows here have no step, and only the failed ones have a cause.
    const Case cases[] = {
        {Stage::install, "bun", 400, "done", std::nullopt, false,
         R"({"type":"setup_outcome","stage":"install","outcome":"done","seconds":0})",
         "counts: setup install done after 0s"},
        {Stage::install, "bun", 1500, "done", std::nullopt, false,
         R"({"type":"setup_outcome","stage":"install","outcome":"done","seconds":2})",
         "counts: setup install done after 2s"},
        {Stage::install, "bun", 864000000, "done", std::nullopt, false,
         R"({"type":"setup_outcome","stage":"install","outcome":"done","seconds":604800})",
         "counts: setup install done after 604800s"},
        {Stage::start, "other", 3000, "failed", "the download from /home/x timed out", true,
         R"({"type":"setup_outcome","stage":"start","outcome":"failed","cause":"timeout","seconds":3,"startup":{"appRelease":"aaaaaaaaaaaa","engineVersion":"electron","termination":"exit-1","phase":"spawned"}})",
         "counts: setup start failed timeout after 3s"},
        {Stage::install, "packages", 2000, "failed", std::nullopt, false,
         R"({"type":"setup_outcome","stage":"install","outcome":"failed","step":"packages","cause":"other","seconds":2,"startup":{"appRelease":"none","engineVersion":"none","termination":"none","phase":"not-started"}})",
         "counts: setup install failed at packages other after 2s"},
        {Stage::hydrate, "git", 10000, "failed", "git fetch failed", true,
         R"({"type":"setup_outcome","stage":"hydrate","outcome":"failed","step":"git","cause":"tool","seconds":10})",
         "counts: setup hydrate failed at git tool after 10s"},
        {Stage::hydrate, "git", 10000, "done", std::nullopt, false,
         R"({"type":"setup_outcome","stage":"hydrate","outcome":"done","seconds":10})",
         "counts: setup hydrate done after 10s"},
        {Stage::start, "ordinary", 1000, "abandoned", std::nullopt, true,
         R"({"type":"setup_outcome","stage":"start","outcome":"abandoned","step":"ordinary","seconds":1,"startup":{"appRelease":"aaaaaaaaaaaa","engineVersion":"electron","termination":"exit-1","phase":"spawned"}})",
         "counts: setup start abandoned at ordinary after 1s"},
        {Stage::install, "bun", 1000, "abandoned", std::nullopt, true,
         R"({"type":"setup_outcome","stage":"install","outcome":"abandoned","step":"bun","seconds":1})",
         "counts: setup install abandoned at bun after 1s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        LogCapture logs;
        CountsRoot at;
        at.now = kStart;
        at.report->begin(c.stage, c.step);
        // Read before end, which deletes the file. The outcome must carry this id, since it is how
        // a later launcher recognises a run that was already counted.
        const std::string runId = stageFile(at, std::string(SetupReport::stageName(c.stage)))["eventId"];
        at.now += c.ms;
        at.report->end(c.stage, c.outcome, c.failure,
                       c.withStartup ? std::optional<SetupStartup>(startupOf(commit)) : std::nullopt);
        EXPECT_FALSE(at.report->active(c.stage));
        EXPECT_FALSE(fs::exists(at.report->stageFile(c.stage)));
        const auto queued = events(at);
        ASSERT_FALSE(queued.empty());
        // The last line is taken because an install run has its started event in the queue as
        // well.
        const std::string last = at.queue().back();
        EXPECT_EQ(last, R"({"eventId":")" + runId + R"(","occurredAtMs":)" + std::to_string(at.now.load()) +
                            R"(,"event":)" + c.event + "}");
        EXPECT_EQ(logs.messages("counts: setup").back(), c.log);
        // Only a failed install sets this; a failed start or hydrate run leaves it false.
        EXPECT_EQ(at.report->installFailed(), c.stage == Stage::install && c.outcome == "failed");
    }
}

TEST(SetupReport, RunsClosedWithoutOutcomeOrConsentQueueNothing) {
    CountsRoot at;
    at.report->begin(Stage::hydrate, "git");
    at.report->end(Stage::hydrate, std::nullopt, std::nullopt, std::nullopt);
    at.report->begin(Stage::hydrate, "git");
    // "started" is an outcome begin writes for itself. Given to end it queues nothing, but the run
    // is closed and its file removed all the same.
    at.report->end(Stage::hydrate, "started", std::nullopt, std::nullopt);  // not a caller's outcome
    EXPECT_FALSE(fs::exists(at.root() / "setup-hydrate.json"));
    EXPECT_FALSE(fs::exists(at.root() / "setup-counts.jsonl"));
    at.report->end(Stage::install, "failed", std::nullopt, std::nullopt);  // no run: nothing
    // A failure reported for a run that was never opened doesn't count as a failed install.
    EXPECT_FALSE(at.report->installFailed());

    LogCapture logs;
    CountsRoot off;
    off.report->seams.sender = false;  // with counts off it would remove the queue this must not have made
    writeFile(off.telemetry() / "counts-off", "");
    off.report->begin(Stage::install, "bootstrap");
    const nlohmann::json file = stageFile(off, "install");
    EXPECT_FALSE(file.contains("pending"));
    // The run is tracked with counts off, but its generation is recorded as "?" and no started
    // line is prepared.
    EXPECT_EQ(file["gen"], "?");
    off.report->end(Stage::install, "failed", "boom", std::nullopt);
    // The failure is remembered although nothing is counted, so installFailed doesn't depend on
    // consent.
    EXPECT_TRUE(off.report->installFailed());
    off.report->beginStart("v", off.root() / "start-ready");
    // Unlike an install run, a start isn't opened at all while counts are off.
    EXPECT_FALSE(off.report->active(Stage::start));
    EXPECT_FALSE(fs::exists(off.root() / "setup-counts.jsonl"));
    EXPECT_FALSE(fs::exists(off.telemetry() / "install-id"));
    EXPECT_TRUE(logs.messages("counts:").empty());
}

TEST(SetupReport, OptInPendingQueuesLocally) {
    CountsRoot at(paris());
    at.report->begin(Stage::install, "bootstrap");
    // One begin is enough both to queue the started line and to create the install-id file. With
    // counts off, in the test above, neither of them appears.
    EXPECT_EQ(at.queue().size(), 1u);
    EXPECT_TRUE(fs::exists(at.telemetry() / "install-id"));
}

TEST(SetupReport, TheReadyFileTellsOrdinaryStartsFromTheFirstAfterAnUpdate) {
    CountsRoot at;
    const fs::path ready = at.root() / "start-ready";
    const std::string version = std::string(40, 'b') + " electron";

    // No ready file: "other", closed uncounted, and the file is written.
    at.report->beginStart(version, ready);
    EXPECT_EQ(stageFile(at, "start")["step"], "other");
    // startReady closes the run and saves the version. Only a run whose step is "after_update" is
    // queued as done, so this first start leaves the queue empty.
    at.report->startReady(version, ready);
    EXPECT_FALSE(at.report->active(Stage::start));
    EXPECT_EQ(readFile(ready), version + "\n");
    EXPECT_TRUE(at.queue().empty());

    // The same version: ordinary, and the file is kept as it is.
    const ino_t kept = inodeOf(ready);
    at.report->beginStart(version, ready);
    EXPECT_EQ(stageFile(at, "start")["step"], "ordinary");
    at.report->startReady(version, ready);
    // The version is already in the file, so it isn't written again.
    EXPECT_EQ(inodeOf(ready), kept);
    EXPECT_TRUE(at.queue().empty());

    // Another version: the first start after an update is counted.
    const std::string updated = std::string(40, 'c') + " 0123456789ab";
    at.report->beginStart(updated, ready);
    EXPECT_EQ(stageFile(at, "start")["step"], "after_update");
    at.report->startReady(updated, ready);
    EXPECT_EQ(readFile(ready), updated + "\n");
    const auto queued = events(at);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["event"]["stage"], "start");
    EXPECT_EQ(queued[0]["event"]["outcome"], "done");
    // A finished start does carry its step, unlike the finished install and hydrate runs in the
    // table above.
    EXPECT_EQ(queued[0]["event"]["step"], "after_update");

    // A ready file that can't be written is logged and the run still closes.
    LogCapture logs;
    // The parent folder doesn't exist, so there is no version to read and none can be saved.
    at.report->beginStart(version, at.root() / "missing" / "start-ready");
    at.report->startReady(version, at.root() / "missing" / "start-ready");
    EXPECT_FALSE(at.report->active(Stage::start));
    EXPECT_EQ(logs.messages("counts: could not"),
              std::vector<std::string>{"counts: could not save which version reached ready"});
}

TEST(SetupReport, RunsLeftOpenAreCountedAtTheNextStart) {
    LogCapture logs;
    CountsRoot at;
    at.report->seams.sender = false;  // with counts off it would empty the queue looked at below
    at.now = kStart;
    const std::string bunId = "11111111-2222-4333-8444-555555555555";
    writeFile(at.root() / "setup-install.json",
              R"({"step":"bun","startedAtMs":30000,"atMs":90000,"pid":1,"eventId":")" + bunId + R"(","gen":""})" "\n");
    writeFile(at.root() / "setup-hydrate.json", "not json");
    // Three things are missing or wrong here, and the run is still counted: an unknown step is
    // left out, no atMs gives 0 seconds, and without an eventId the event gets an id of its own.
    writeFile(at.root() / "setup-start.json", R"({"step":"whatever","startedAtMs":1000})");
    at.report->noteAbandoned();
    for (const char* stage : {"install", "hydrate", "start"})
        EXPECT_FALSE(fs::exists(at.root() / ("setup-" + std::string(stage) + ".json"))) << stage;
    const auto queued = events(at);
    ASSERT_EQ(queued.size(), 2u);
    // The length comes from the file, (90000 - 30000) / 1000 = 60 seconds, while the time of the
    // event is the moment it was found. The id is the run's own.
    EXPECT_EQ(at.queue()[0], R"({"eventId":")" + bunId + R"(","occurredAtMs":)" + std::to_string(kStart) +
                                 R"(,"event":{"type":"setup_outcome","stage":"install","outcome":"abandoned","step":"bun","seconds":60}})");
    EXPECT_EQ(queued[1]["event"].dump(), R"({"outcome":"abandoned","seconds":0,"stage":"start","type":"setup_outcome"})");
    EXPECT_EQ(logs.messages("counts: setup"),
              (std::vector<std::string>{"counts: setup install abandoned at bun after 60s",
                                        "counts: setup start abandoned after 0s"}));

    // Its count waits when its outcome was queued already.
    writeFile(at.root() / "setup-install.json",
              R"({"step":"bun","startedAtMs":30000,"atMs":90000,"eventId":")" + bunId + R"(","gen":""})");
    at.report->noteAbandoned();
    // The file has the same eventId as the abandoned event queued above. Finding it there is taken
    // as proof that the run was counted, so no second event is made.
    EXPECT_EQ(at.queue().size(), 2u);
    EXPECT_EQ(logs.messages("counts: setup").back(),
              "counts: setup install had ended before the launcher stopped; its count waits");

    // Started under another consent: not counted.
    writeFile(at.root() / "setup-hydrate.json", R"({"step":"git","startedAtMs":1,"atMs":2,"gen":"old"})");
    at.report->noteAbandoned();
    EXPECT_EQ(at.queue().size(), 2u);
    EXPECT_FALSE(fs::exists(at.root() / "setup-hydrate.json"));
    EXPECT_EQ(logs.messages("counts: setup").back(),
              "counts: setup hydrate started before anonymous counts were last turned off; not counted");

    // Without consent the files go uncounted.
    writeFile(at.telemetry() / "counts-off", "");
    writeFile(at.root() / "setup-hydrate.json", R"({"step":"git","startedAtMs":1,"atMs":2,"gen":""})");
    at.report->noteAbandoned();
    EXPECT_FALSE(fs::exists(at.root() / "setup-hydrate.json"));
    EXPECT_EQ(at.queue().size(), 2u);
}

TEST(SetupReport, StageAndReadyFilesThatAreNoRegularFilesOrTooLargeHoldNothingUp) {
    LogCapture logs;
    CountsRoot at;
    at.report->seams.sender = false;
    at.now = kStart;
    // A crash left a FIFO for one stage file, and one past any size written here for another.
    const fs::path fifo = at.root() / "setup-install.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path large = at.root() / "setup-hydrate.json";
    // Line feeds after the object are valid JSON, so it is the size alone that gets this file
    // refused: 65536 of them plus the object pass the limit of 65536 bytes.
    writeFile(large, R"({"step":"git","startedAtMs":1000,"atMs":2000,"gen":""})" + std::string(64 << 10, '\n'));
    writeFile(at.root() / "setup-start.json", R"({"step":"other","startedAtMs":1000,"atMs":2000,"gen":""})");
    bool waited = false;
    // Opening a FIFO for reading normally blocks until someone writes to it, which here would stop
    // the launcher at its start.
    withoutWaitingOn({fifo}, waited, [&] { at.report->noteAbandoned(); });
    EXPECT_FALSE(waited);
    const auto queued = events(at);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["event"]["stage"], "start");
    EXPECT_TRUE(fs::is_fifo(fifo));  // unreadable: skipped
    EXPECT_FALSE(fs::exists(large));  // damaged: deleted uncounted
    EXPECT_EQ(logs.messages("counts: ignoring"),
              (std::vector<std::string>{"counts: ignoring " + fifo.string() + ": not a regular file",
                                        "counts: ignoring " + large.string() + ": larger than 65536 bytes"}));

    // The ready file: a FIFO tells nothing and is replaced by the version that reached ready.
    const fs::path ready = at.root() / "start-ready";
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    withoutWaitingOn({ready}, waited, [&] { at.report->beginStart("abc electron", ready); });
    EXPECT_FALSE(waited);
    EXPECT_EQ(stageFile(at, "start")["step"], "other");
    withoutWaitingOn({ready}, waited, [&] { at.report->startReady("abc electron", ready); });
    EXPECT_FALSE(waited);
    // Reading the path gives plain text again, so the FIFO itself was replaced and not written
    // into.
    EXPECT_EQ(readFile(ready), "abc electron\n");
    // The same version, padded past any ready file: no ordinary start.
    writeFile(ready, "abc electron" + std::string(64 << 10, '\n'));
    at.report->beginStart("abc electron", ready);
    // Trimmed, the content would equal the version and give "ordinary". The size is what turns it
    // into "other".
    EXPECT_EQ(stageFile(at, "start")["step"], "other");
}

TEST(SetupReport, TheQueuesLockFileIsNeverFollowedAndACrashsTemporaryQueueGoes) {
    CountsRoot at;
    at.report->seams.sender = false;
    const fs::path leftover = at.root() / "setup-counts.jsonl.tmp-1-0f8c2a1e-6b7d-4c3e-9a21-5d4e3f2a1b0c";
    writeFile(leftover, R"({"eventId":"0f8c2a1e-6b7d-4c3e-9a21-5d)");
    at.report->noteAbandoned();
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::is_regular_file(at.root() / "setup-counts.lock"));

    // A link at the lock file, to where nothing is yet: nothing is made there,
    // and the queue is kept all the same, guarded in this process alone.
    TempDir elsewhere;
    const fs::path lock = at.root() / "setup-counts.lock";
    fs::remove(lock);
    // The target doesn't exist, so an open that followed the link and was allowed to create would
    // make the file there, and the check below would find it.
    fs::create_symlink(elsewhere / "made", lock);
    writeFile(leftover, "half");
    at.report->noteAbandoned();
    at.report->begin(Stage::install, "bootstrap");
    EXPECT_FALSE(fs::exists(elsewhere / "made"));
    EXPECT_TRUE(fs::is_symlink(lock));
    EXPECT_EQ(at.queue().size(), 1u);
    // Without the file lock another launcher on this root may be writing it.
    EXPECT_TRUE(fs::exists(leftover));
}

TEST(SetupReport, APendingStartedLineIsQueuedOnceAndOnlyWhenItIsOurs) {
    CountsRoot at;
    at.now = kStart;
    SetupEvent started;
    started.eventId = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    started.occurredAtMs = kStart - 10;
    started.stage = "install";
    started.outcome = "started";
    started.attempt = 2;
    // Writes an install file as a launcher would leave it when stopped with text still pending.
    // The run's own id ends in 1 and differs from that of the started event, so the two can be
    // told apart in the queue.
    const auto stageWith = [&](const std::string& pending) {
        nlohmann::ordered_json file;
        file["step"] = "bootstrap";
        file["startedAtMs"] = kStart - 10;
        file["atMs"] = kStart - 10;
        file["eventId"] = "aaaaaaaa-bbbb-4ccc-8ddd-000000000001";
        file["gen"] = "";
        file["pending"] = pending;
        writeFile(at.root() / "setup-install.json", file.dump());
    };

    {
        // The hold is given up at the end of this block, before noteAbandoned needs the lock for
        // itself.
        const SetupReport::QueueHold hold(*at.report);
        at.report->addLocked(hold, started.line(), "");
    }
    stageWith(started.line());
    at.report->noteAbandoned();
    std::vector<std::string> lines = at.queue();
    ASSERT_EQ(lines.size(), 2u);  // the started line once, and the abandoned run
    // The line was both queued and pending. Its id is already in the queue, so the second copy is
    // refused.
    EXPECT_EQ(lines[0], started.line());
    EXPECT_EQ(SetupReport::lineId(lines[1]), "aaaaaaaa-bbbb-4ccc-8ddd-000000000001");

    // Text that is not exactly a started line of an install never reaches the queue.
    const std::string foreign[] = {
        "anything at all",
        started.line().substr(0, started.line().size() - 2) + R"(,"home":"/home/someone"}})",
        [&] {
            // A well-formed event this time, but a failed one whose id isn't that of the run in
            // the stage file.
            SetupEvent other = started;
            other.eventId = "aaaaaaaa-bbbb-4ccc-8ddd-000000000002";
            other.outcome = "failed";
            other.cause = "other";
            return other.line();
        }(),
    };
    for (const std::string& pending : foreign) {
        SCOPED_TRACE(pending);
        // The queue is emptied for each text, so the run's id isn't found there and its abandoned
        // event is queued anew.
        fs::remove(at.root() / "setup-counts.jsonl");
        stageWith(pending);
        at.report->noteAbandoned();
        lines = at.queue();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(SetupReport::lineId(lines[0]), "aaaaaaaa-bbbb-4ccc-8ddd-000000000001");
    }
}

TEST(SetupReport, AnInstallCutShortWhileQueueingItsStartIsCountedOnce) {
    CountsRoot at;
    const ForkedResult child = runForked([&] {
        const auto report = at.make();
        // The hook runs once the started line is in the stage file and before it is in the queue.
        // Leaving with _exit there runs no destructors, much like a process being killed.
        report->seams.afterPending = [] { ::_exit(7); };
        report->begin(Stage::install, "bootstrap");
    });
    ASSERT_EQ(child.status, 7);
    EXPECT_TRUE(at.queue().empty());
    EXPECT_TRUE(stageFile(at, "install").contains("pending"));

    at.report->noteAbandoned();
    const auto queued = events(at);
    // The pending line is queued first and the abandoned run after it, so the order is that of the
    // events. The attempt is still 1: being cut short doesn't make it a second one.
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0]["event"]["outcome"], "started");
    EXPECT_EQ(queued[0]["event"]["attempt"], 1);
    EXPECT_EQ(queued[1]["event"]["outcome"], "abandoned");
    EXPECT_EQ(queued[1]["event"]["step"], "bootstrap");
    EXPECT_FALSE(fs::exists(at.root() / "setup-install.json"));
}

TEST(SetupReport, AnotherProcessHoldingTheQueueLockHoldsUpNothingAndLosesNothing) {
    LogCapture logs;
    CountsRoot at;
    at.now = kStart;
    at.report->seams.sender = false;
    // An earlier launcher left a hydrate run open.
    const std::string leftOpen = R"({"step":"bun","startedAtMs":)" + std::to_string(kStart - 61000) + R"(,"atMs":)" +
                                 std::to_string(kStart - 1000) +
                                 R"(,"pid":1,"eventId":"aaaaaaaa-bbbb-4ccc-8ddd-000000000001","gen":""})";
    writeFile(at.root() / "setup-hydrate.json", leftOpen);

    LockHolder other(at.root() / "setup-counts.lock");
    ASSERT_TRUE(other.held());
    SetupReport& report = *at.report;
    // The holder never lets go by itself: a call that waited for it would never return.
    auto calls = std::async(std::launch::async, [&] {
        report.noteAbandoned();
        report.begin(Stage::install, "bootstrap");
        // This goes to the install run. The hydrate file on disk belongs to an earlier launcher
        // and isn't open in this process.
        report.step("bun");
        report.begin(Stage::hydrate, "git");  // over the file left open, which is already read
        report.end(Stage::hydrate, std::nullopt, std::nullopt, std::nullopt);
        at.now += 2000;
        report.end(Stage::install, "failed", "disk full", std::nullopt);
        return report.round();
    });
    if (calls.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // The lock has to be released before the test gives up: the future of std::async waits for
        // its thread when destroyed, and a thread stuck on the lock would never end.
        other.release();
        calls.wait();
        FAIL() << "the recorder waited for the lock";
    }
    // The round found the lock held too: it backs off.
    const std::optional<int64_t> next = calls.get();
    ASSERT_TRUE(next);
    EXPECT_GE(*next, 3750);
    // Several calls met the held lock, but each of the two messages appears once.
    EXPECT_EQ(logs.messages("counts: another process"),
              (std::vector<std::string>{
                  "counts: another process holds setup-counts.lock; setup events wait for the next round",
                  "counts: another process holds setup-counts.lock; setup events wait"}));
    EXPECT_FALSE(fs::exists(at.root() / "setup-counts.jsonl"));
    // The run left open by the earlier launcher was read before begin wrote over its file, so its
    // count now waits in memory for a round.
    EXPECT_FALSE(fs::exists(at.root() / "setup-hydrate.json"));
    // Meanwhile the install's lines wait in its stage file as well, should this process die.
    const std::vector<std::string> pending = SetupReport::lines(stageFile(at, "install")["pending"].get<std::string>());
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(SetupEvent::parse(pending[0])->outcome, "started");
    EXPECT_EQ(SetupEvent::parse(pending[1])->outcome, "failed");

    // The next round after the lock is let go queues all of it, in order.
    other.release();
    report.round();
    const auto queued = events(at);
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0]["eventId"], "aaaaaaaa-bbbb-4ccc-8ddd-000000000001");
    // 61000 ms minus 1000 ms before kStart makes 60 seconds, the times the earlier launcher wrote.
    // The wait for the lock adds nothing.
    EXPECT_EQ(queued[0]["event"].dump(),
              R"({"outcome":"abandoned","seconds":60,"stage":"hydrate","step":"bun","type":"setup_outcome"})");
    EXPECT_EQ(queued[1]["event"]["outcome"], "started");
    EXPECT_EQ(queued[1]["event"]["attempt"], 1);
    EXPECT_EQ(queued[2]["event"]["outcome"], "failed");
    EXPECT_EQ(queued[2]["event"]["step"], "bun");
    EXPECT_EQ(queued[2]["event"]["cause"], "disk");
    EXPECT_EQ(queued[2]["event"]["seconds"], 2);
    for (const char* stage : {"install", "hydrate", "start"})
        EXPECT_FALSE(fs::exists(at.root() / ("setup-" + std::string(stage) + ".json"))) << stage;
    // The outcome is known from the call to end, whether or not its event could be queued at that
    // moment.
    EXPECT_TRUE(report.installFailed());
}

TEST(SetupReport, EventsWaitingForTheLockOutliveTheProcessThatRecordedThem) {
    LogCapture logs;
    CountsRoot at;
    at.now = kStart;
    {
        // Held by the parent for as long as the child runs, so nothing the child records can reach
        // the queue. Its stage files are the only place the events survive.
        LockHolder other(at.root() / "setup-counts.lock");
        ASSERT_TRUE(other.held());
        const ForkedResult child = runForked([&] {
            const auto report = at.make();
            report->seams.sender = false;
            report->begin(Stage::install, "bootstrap");
            at.now += 3000;
            report->end(Stage::install, "failed", "checksum mismatch", std::nullopt);
            // A second stage ends while the install lines are still waiting; its event is kept in
            // its own stage file.
            report->begin(Stage::start, "ordinary");
            report->end(Stage::start, "abandoned", std::nullopt, std::nullopt);
            ::_exit(7);  // before any round
        });
        ASSERT_EQ(child.status, 7) << child.err;
    }
    EXPECT_FALSE(fs::exists(at.root() / "setup-counts.jsonl"));

    at.report->noteAbandoned();
    const auto queued = events(at);
    // Three and not four: the pending lines of the install run include its outcome under the run's
    // own id, so it isn't counted as abandoned on top of having failed.
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0]["event"]["outcome"], "started");
    EXPECT_EQ(queued[1]["event"]["outcome"], "failed");
    EXPECT_EQ(queued[1]["event"]["cause"], "checksum");
    EXPECT_EQ(queued[1]["event"]["seconds"], 3);
    // This run really was closed as abandoned by the child, so the event is the one it recorded
    // and not one made by noteAbandoned.
    EXPECT_EQ(queued[2]["event"].dump(), R"({"outcome":"abandoned","seconds":0,"stage":"start","step":"ordinary","type":"setup_outcome"})");
    EXPECT_EQ(logs.messages("counts: setup install had ended"),
              std::vector<std::string>{"counts: setup install had ended before the launcher stopped; its count waits"});
    EXPECT_TRUE(logs.messages("counts: setup install abandoned").empty());
}
