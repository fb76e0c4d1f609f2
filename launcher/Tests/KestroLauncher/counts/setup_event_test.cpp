/*
 * Checks the one-line JSON form of a setup event and the small vocabularies its values come from.
 * An event is written by line(), and parse() accepts a text only if it is exactly what line()
 * would write and its parts suit the stage and outcome. The tests write an event, alter or
 * recombine its parts and read it back, so writer, parser and valid() are held to the same rules.
 * The helpers that sort error texts, round times, limit step names and make ids are checked on
 * their own.
 */
#include "counts/setup_event.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <vector>
#include <set>

using namespace kestro;

namespace {

// Serves as the event id in the samples and as the valid example in the id test.
const std::string kId = "0f8c2a1e-6b7d-4c3e-9a21-5d4e3f2a1b0c";

// A valid event with a cause and a startup part but no step or attempt. Its line is the text that
// the parse tests alter.
SetupEvent failedStart() {
    SetupEvent event;
    event.eventId = kId;
    event.occurredAtMs = 1700000000123;
    event.stage = "start";
    event.outcome = "failed";
    event.cause = "timeout";
    event.seconds = 12;
    // The order is app release, engine version, termination, phase, as the expected line below
    // shows.
    event.startup = SetupEvent::Startup{"0123456789ab", "electron", "exit-1", "spawned"};
    return event;
}

}  // namespace

TEST(SetupEvent, LinesHoldTheKeysInTheirOrderWithoutBlanks) {
    // Parts that aren't set are left out entirely, not written as null: there is no step or
    // attempt here.
    EXPECT_EQ(failedStart().line(),
              R"({"eventId":"0f8c2a1e-6b7d-4c3e-9a21-5d4e3f2a1b0c","occurredAtMs":1700000000123,)"
              R"("event":{"type":"setup_outcome","stage":"start","outcome":"failed","cause":"timeout","seconds":12,)"
              R"("startup":{"appRelease":"0123456789ab","engineVersion":"electron","termination":"exit-1",)"
              R"("phase":"spawned"}}})");
    SetupEvent started;
    started.eventId = kId;
    started.occurredAtMs = 5;
    started.stage = "install";
    started.outcome = "started";
    started.attempt = 3;
    // Seconds are written even when they are 0, and attempt comes after them.
    EXPECT_EQ(started.line(), R"({"eventId":")" + kId +
                                  R"(","occurredAtMs":5,"event":{"type":"setup_outcome","stage":"install",)"
                                  R"("outcome":"started","seconds":0,"attempt":3}})");
    // The copy still carries attempt 3, which has to be cleared for the line to end right after
    // the seconds.
    SetupEvent abandoned = started;
    abandoned.outcome = "abandoned";
    abandoned.attempt.reset();
    abandoned.step = "bun";
    abandoned.seconds = 60;
    EXPECT_NE(abandoned.line().find(R"("outcome":"abandoned","step":"bun","seconds":60}})"), std::string::npos);
}

TEST(SetupEvent, OnlyLinesExactlyAsWrittenParse) {
    const std::string line = failedStart().line();
    const auto parsed = SetupEvent::parse(line);
    ASSERT_TRUE(parsed);
    // Writing the parsed event again must give the same bytes, so nothing was lost or normalised
    // on the way.
    EXPECT_EQ(parsed->line(), line);
    EXPECT_EQ(parsed->startup->termination, "exit-1");

    const auto replaced = [&line](const std::string& from, const std::string& to) {
        std::string copy = line;
        const size_t at = copy.find(from);
        // Names the text that wasn't found before replace() throws on the npos position.
        EXPECT_NE(at, std::string::npos) << from;
        return copy.replace(at, from.size(), to);
    };
    const std::vector<std::string> refused = {
        "not json at all",
        "[]",
        line + " ",
        replaced(R"("seconds":12)", R"("seconds": 12)"),
        replaced(R"("seconds":12)", R"("seconds":12,"path":"/home/someone")"),
        replaced(R"("cause":"timeout")", R"("cause":"https://host/x?token=1")"),
        replaced(R"("stage":"start")", R"("stage":"st\u0061rt")"),
        replaced(R"("seconds":12)", R"("seconds":12.0)"),
        replaced(R"("seconds":12)", R"("seconds":604801)"),
        replaced(R"("seconds":12)", R"("seconds":-1)"),
        replaced("0f8c2a1e", "0F8C2A1E"),
        replaced(R"("termination":"exit-1")", R"("termination":"exit-2")"),
        replaced(R"("phase":"spawned")", R"("phase":"other")"),
        replaced(R"("phase":"spawned")", R"("phase":"ready")"),
        replaced(R"("appRelease":"0123456789ab")", R"("appRelease":"0123456789abcdef0123456789abcdef01234567")"),
        replaced(R"("type":"setup_outcome")", R"("type":"other")"),
        replaced(R"({"eventId")", R"({"x":1,"eventId")"),
        replaced(R"("cause":"timeout","seconds":12)", R"("seconds":12,"cause":"timeout")"),
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(SetupEvent::parse(text));
    }
}

TEST(SetupEvent, OnlyThePartsEachStageAndOutcomeCarryParse) {
    // Whether a part must be absent, must be present, or may be either.
    enum Need { no, yes, either };
    struct Row {
        std::string stage, outcome;
        Need step, cause, attempt, startup;
    };
    // Which parts each outcome carries, as the recorder writes them.
    const std::vector<Row> table = {
        {"install", "started", no, no, either, no},  {"install", "done", no, no, no, no},
        {"install", "failed", yes, yes, no, yes},    {"install", "abandoned", yes, no, no, no},
        {"hydrate", "done", no, no, no, no},         {"hydrate", "failed", yes, yes, no, no},
        {"hydrate", "abandoned", yes, no, no, no},   {"start", "done", yes, no, no, no},
        {"start", "failed", either, yes, no, either}, {"start", "abandoned", either, no, no, either},
    };
    // The second half compares two booleans: yes fits only a present part and no only an absent
    // one.
    const auto fits = [](Need need, bool present) { return need == either || (need == yes) == present; };
    int accepted = 0, refused = 0;
    // Tries 3 stages x 4 outcomes x 16 sets of parts, 192 events in all. The bits of parts stand
    // for step (1), cause (2), attempt (4) and startup (8), so 10 means a cause and a startup.
    for (const char* stage : {"install", "hydrate", "start"})
        for (const char* outcome : {"started", "done", "failed", "abandoned"})
            for (int parts = 0; parts < 16; ++parts) {
                SetupEvent event;
                event.eventId = kId;
                event.occurredAtMs = 1700000000123;
                event.stage = stage;
                event.outcome = outcome;
                // A started event with a time other than 0 is refused, which would hide whether
                // its parts were right.
                event.seconds = event.outcome == "started" ? 0 : 7;
                // A finished start takes only after_update as its step, so "bun" would be refused
                // for its value and not for its presence.
                if (parts & 1) event.step = event.stage == "start" && event.outcome == "done" ? "after_update" : "bun";
                if (parts & 2) event.cause = "network";
                if (parts & 4) event.attempt = 2;
                if (parts & 8) event.startup = SetupEvent::Startup{"0123456789ab", "electron", "exit-1", "spawned"};
                const auto row = std::find_if(table.begin(), table.end(), [&](const Row& r) {
                    return r.stage == event.stage && r.outcome == event.outcome;
                });
                const bool allowed = row != table.end() && fits(row->step, event.step.has_value()) &&
                                     fits(row->cause, event.cause.has_value()) &&
                                     fits(row->attempt, event.attempt.has_value()) &&
                                     fits(row->startup, event.startup.has_value());
                const std::string line = event.line();
                SCOPED_TRACE(line);
                // The parser and valid() must both agree with the table, so an event that is valid
                // can be written and read back.
                EXPECT_EQ(SetupEvent::parse(line).has_value(), allowed);
                EXPECT_EQ(event.valid(), allowed);
                ++(allowed ? accepted : refused);
            }
    // Each "either" doubles a row: install has 2 + 1 + 1 + 1 = 5 accepted sets, hydrate 3, and
    // start 1 + 4 + 4 = 9, which makes 17 of the 192. The fixed totals also catch a mistake in the
    // table itself.
    EXPECT_EQ(accepted, 17);
    EXPECT_EQ(refused, 175);

    // Within an allowed shape, the values the table names.
    const auto with = [](const std::string& stage, const std::string& outcome, std::optional<std::string> step,
                         int64_t seconds) {
        SetupEvent event;
        event.eventId = kId;
        event.stage = stage;
        event.outcome = outcome;
        event.step = std::move(step);
        // Fills in the parts that the outcome requires, so that only the step and the seconds can
        // decide the result.
        if (outcome == "failed") event.cause = "other";
        if (stage == "install" && outcome == "failed") event.startup = SetupEvent::Startup{"none", "none", "none", "not-started"};
        event.seconds = seconds;
        return SetupEvent::parse(event.line()).has_value();
    };
    EXPECT_FALSE(with("install", "started", std::nullopt, 3));  // a started install took no time
    EXPECT_FALSE(with("start", "done", "ordinary", 3));         // only the first start after an update counts
    EXPECT_FALSE(with("start", "failed", "other", 3));          // a start's "other" is left out
    EXPECT_FALSE(with("start", "abandoned", "other", 3));
    EXPECT_TRUE(with("start", "abandoned", "after_update", 3));
    EXPECT_TRUE(with("install", "failed", "other", 3));         // the other stages show it
    EXPECT_TRUE(with("hydrate", "abandoned", "other", 3));
}

TEST(SetupEvent, CausesAreTheFirstClassWithAPhraseInTheText) {
    // A text can hold phrases of more than one class, so the order of the classes matters. Text
    // without a known phrase, the empty one included, gives "other".
    const std::pair<std::string, std::string> cases[] = {
        {"", "other"},
        {"Something odd", "other"},
        {"SHA-256 checksum mismatch after download", "checksum"},
        {"write failed: No space left on device", "disk"},
        {"open /x: Permission denied", "access"},
        {"the download timed out", "timeout"},  // before the network class
        {"Kestro didn't report ready within 90s", "timeout"},
        {"could not connect to server", "network"},
        {"Kestro stopped before it was ready (signal 11)", "crash"},
        {"bun install exited with 1", "tool"},
        {"EACCES", "access"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SetupEvent::causeOf(text), expected);
    }
}

TEST(SetupEvent, SecondsRoundToWholeSecondsUpToAWeek) {
    // Halves round up: 1499 ms is 1 second and 1500 ms is 2. Negative times give 0, and 864000000
    // ms, ten days, is cut to the 604800 seconds of a week. At INT64_MAX, adding 500 before
    // dividing would overflow, so the extremes need care.
    const std::pair<int64_t, int64_t> cases[] = {
        {-5, 0},       {0, 0},          {499, 0},           {400, 0},
        {500, 1},      {1499, 1},       {1500, 2},          {90000 - 30000, 60},
        {864000000, 604800}, {INT64_MAX, 604800}, {INT64_MIN, 0},
    };
    for (const auto& [ms, seconds] : cases) {
        SCOPED_TRACE(ms);
        EXPECT_EQ(SetupEvent::wholeSeconds(ms), seconds);
    }
}

TEST(SetupEvent, StepsOutsideTheVocabularyBecomeOther) {
    for (const char* step : {"bootstrap", "bundle", "bun", "engine", "git", "source", "sign", "packages", "start",
                             "after_update", "ordinary"})
        EXPECT_EQ(SetupEvent::knownStep(step), step);
    // The match is exact, with no trimming or change of case: "bun " and "Bun" aren't "bun".
    for (const char* step : {"fetch", "", "Bun", "bun "}) EXPECT_EQ(SetupEvent::knownStep(step), "other");
}

TEST(SetupEvent, InstallIdsAreLowerCaseVersionFourUuids) {
    // The third group must start with 4, and the fourth passes with 8, 9 or b but not with c. The
    // entry with its first hyphen moved to the end still has 36 characters, so checking the length
    // alone wouldn't refuse it.
    const std::pair<std::string, bool> cases[] = {
        {kId, true},
        {"0f8c2a1e-6b7d-4c3e-8a21-5d4e3f2a1b0c", true},
        {"0f8c2a1e-6b7d-4c3e-ba21-5d4e3f2a1b0c", true},
        {"0f8c2a1e-6b7d-4c3e-ca21-5d4e3f2a1b0c", false},  // variant
        {"0f8c2a1e-6b7d-3c3e-9a21-5d4e3f2a1b0c", false},  // version
        {"0F8C2A1E-6B7D-4C3E-9A21-5D4E3F2A1B0C", false},
        {"0f8c2a1e6b7d-4c3e-9a21-5d4e3f2a1b0c-", false},
        {kId + "0", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(isInstallIdForm(text), valid);
    }
    std::set<std::string> made;
    // New ids must pass the same form check as stored ones, and 200 in a row must all differ.
    for (int i = 0; i < 200; ++i) {
        const std::string id = newUuid();
        EXPECT_TRUE(isInstallIdForm(id)) << id;
        made.insert(id);
    }
    EXPECT_EQ(made.size(), 200u);
}
