/*
 * Runs a setup report against real files to check whether counts may be recorded, which consent
 * generation a run is stamped with, and how the install id and attempt numbers are made. The
 * preferences, the counts-off marker and the region settle the state; the generation and the id
 * are read from files beside that marker. Files that are damaged, locked or of the wrong kind must
 * lead to a cautious answer and never to a wait. Tests that need other users or real races fork
 * child processes which share one data folder, so agreement between them has to come from the file
 * system.
 */
#include "counts_fixture.h"

#include "support/fifo_guard.h"
#include "support/file_mode.h"
#include "support/forked.h"
#include "support/log_capture.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestro;
using namespace kestro::test;
using State = SetupReport::CountsState;
namespace fs = std::filesystem;

namespace {

// Lets a failed comparison print a word instead of a number. The switch has no default, and a
// value outside the four cases gives "?".
const char* name(State state) {
    switch (state) {
    case State::on:
        return "on";
    case State::off:
        return "off";
    case State::unknown:
        return "unknown";
    case State::optInPending:
        return "optInPending";
    }
    return "?";
}

// Sets the file's modification time to `seconds` ago.
void ageBy(const fs::path& file, int seconds) {
    timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // The access time is set to the same moment, as utimensat takes both. A failed assertion here
    // returns from this helper only, so the calling test goes on.
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Drops to an unprivileged user in a forked child (tests run as root, who reads everything).
void becomeNobody() {
    // The group ids go first, because a process that has given up root may no longer change them.
    // If either call fails the child exits with 98, so the check that follows never runs with
    // root's rights.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(98);
}

// A well-formed id that the tests plant in files, to see whether it is taken over or replaced.
const std::string kGood = "0f8c2a1e-6b7d-4c3e-9a21-5d4e3f2a1b0c";

}  // namespace

TEST(CountsConsent, TheStateFollowsPreferencesCountsOffAndTheRegion) {
    // What the preferences say: a fixed state, or none when the region decides.
    struct Preferences {
        // No text means that no preferences file is written at all, which is not the same as an
        // empty or broken one.
        std::optional<std::string> json;
        std::optional<State> state;
    };
    // A telemetryOptIn of "granted" or "denied" outweighs the two older switches. Without it, a
    // false anonymousCountsEnabled turns counts off, while a true one leaves the choice to the
    // region and hides a false telemetryEnabled. Values of the wrong type, such as true for
    // telemetryOptIn or the string "false", are treated as absent; text that isn't a JSON object
    // makes the state unknown.
    const Preferences preferences[] = {
        {std::nullopt, std::nullopt},
        {R"({"telemetryOptIn":"granted","anonymousCountsEnabled":true})", State::on},
        {R"({"telemetryOptIn":"granted"})", State::on},
        {R"({"telemetryOptIn":"denied","anonymousCountsEnabled":true,"telemetryEnabled":true})", State::off},
        {R"({"telemetryOptIn":true})", std::nullopt},
        {R"([])", State::unknown},
        {R"(not json)", State::unknown},
        {R"({"telemetryEnabled":false})", State::off},
        {R"({"anonymousCountsEnabled":true,"telemetryEnabled":false})", std::nullopt},
        {R"({"anonymousCountsEnabled":false,"telemetryEnabled":true})", State::off},
        {R"({"anonymousCountsEnabled":"false"})", std::nullopt},
    };
    struct Place {
        Variables env;
        bool optIn;
    };
    // The two Vancouver rows differ only in LANG, so the language alone must tip the result.
    const Place places[] = {
        {paris(), true},
        {newYork(), false},
        {{{"TZ", "America/Vancouver"}, {"LANG", "fr_CA.UTF-8"}}, true},
        {{{"TZ", "America/Vancouver"}, {"LANG", "en_CA.UTF-8"}}, false},
    };
    for (const Preferences& prefs : preferences) {
        for (const Place& place : places) {
            for (const bool countsOff : {false, true}) {
                SCOPED_TRACE(prefs.json.value_or("(no preferences)") + " " + place.env.at("TZ") + " " +
                             place.env.at("LANG") + (countsOff ? " counts-off" : ""));
                // A new root for each of the 11 x 4 x 2 = 88 combinations keeps one combination's
                // files out of the next.
                CountsRoot at(place.env);
                if (prefs.json) at.preferences(*prefs.json);
                if (countsOff) writeFile(at.telemetry() / "counts-off", "");
                // The order of these tests is the precedence being checked. The marker beats even
                // broken preferences: "not json" with counts-off is off, not unknown. With no
                // preferences and no marker, Paris gives optInPending and New York gives on.
                const State expected = countsOff       ? State::off
                                       : prefs.state   ? *prefs.state
                                       : place.optIn   ? State::optInPending
                                                       : State::on;
                EXPECT_STREQ(name(at.report->countsState()), name(expected));
            }
        }
    }
}

TEST(CountsConsent, ASelfHostedServerTurnsCountsOff) {
    CountsRoot at(newYork(), true);
    // Granted preferences in a region that isn't opt-in would give on, so off can only come from
    // the constructor's second argument.
    at.preferences(R"({"telemetryOptIn":"granted","anonymousCountsEnabled":true})");
    EXPECT_STREQ(name(at.report->countsState()), "off");
}

TEST(CountsConsent, TelemetryFilesThatCantBeExaminedMakeTheStateUnknown) {
    CountsRoot at;
    // The child that gives up root must still get through the outer folders and read the
    // preferences, so that the telemetry folder is the only obstacle.
    fs::permissions(at.root(), fs::perms(0755));
    fs::create_directories(at.telemetry());
    fs::permissions(at.data(), fs::perms(0755));
    at.preferences(R"({"anonymousCountsEnabled":true})");
    fs::permissions(at.data() / "preferences.json", fs::perms(0644));
    // In a folder with no permissions nobody can tell whether counts-off exists, so the enabled
    // preferences above may not be taken as a yes.
    fs::permissions(at.telemetry(), fs::perms(0));
    // Only the forked child loses root, so this process can go on changing permissions. The state
    // travels back as the child's exit status.
    const ForkedResult locked = runForked([&] {
        becomeNobody();
        ::_exit(static_cast<int>(at.report->countsState()));
    });
    EXPECT_EQ(locked.status, static_cast<int>(State::unknown));

    // A preferences file that can't be read: unknown too.
    fs::permissions(at.telemetry(), fs::perms(0755));
    fs::permissions(at.data() / "preferences.json", fs::perms(0));
    const ForkedResult unreadable = runForked([&] {
        becomeNobody();
        ::_exit(static_cast<int>(at.report->countsState()));
    });
    EXPECT_EQ(unreadable.status, static_cast<int>(State::unknown));

    // A data folder that is a file: nothing there, so counts are on.
    CountsRoot file;
    // Paths below a regular file can't exist, so this counts as absence and not as a failed read,
    // unlike the two cases above.
    writeFile(file.data(), "");
    EXPECT_STREQ(name(file.report->countsState()), "on");
}

TEST(CountsConsent, ConsentFilesThatAreNoRegularFilesOrTooLargeAreNeitherWaitedOnNorBelieved) {
    LogCapture logs;
    CountsRoot at;
    fs::create_directories(at.telemetry());
    const fs::path preferences = at.data() / "preferences.json";
    const fs::path consent = at.telemetry() / "anonymous-counts-consent";
    const fs::path id = at.telemetry() / "install-id";
    const fs::path legacy = at.telemetry() / "anonymous-counts.json";
    const std::vector<fs::path> files = {preferences, consent, id, legacy};
    // Opening a FIFO for reading normally blocks until a writer comes, so a plain open of one of
    // these would hang the setup.
    for (const fs::path& file : files) ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    struct Read {
        State state;
        std::optional<std::string> gen, installId;
        SetupReport::IdRead::Kind legacy;
    };
    bool waited = false;
    // The four reads run in one go under the guard, and their results are kept for the checks
    // after it.
    const Read fifos = withoutWaitingOn(files, waited, [&] {
        return Read{at.report->countsState(), at.report->countsGen(), at.report->installId(),
                    SetupReport::readLegacyId(legacy).kind};
    });
    EXPECT_FALSE(waited);
    // As files that can't be read.
    EXPECT_STREQ(name(fifos.state), "unknown");
    // No value, rather than the "" that stands for a missing consent file.
    EXPECT_EQ(fifos.gen, std::nullopt);
    EXPECT_EQ(fifos.installId, std::nullopt);
    // A file made a moment ago may still be in the making, so it is unsettled and not yet damaged.
    // For the same reason the FIFOs must still be in place below, neither removed nor replaced by
    // a new id.
    EXPECT_EQ(fifos.legacy, SetupReport::IdRead::unsettled);
    for (const fs::path& file : files) EXPECT_TRUE(fs::is_fifo(file)) << file;
    for (const std::string& line : logs.messages("counts: ignoring"))
        EXPECT_NE(line.find(": not a regular file"), std::string::npos) << line;
    EXPECT_EQ(logs.messages("counts: ignoring").size(), 4u);

    // Past any size they are written with, they are damaged, whatever they begin with.
    for (const fs::path& file : files) fs::remove(file);
    // Each file begins with valid content and is padded past its limit with blanks or newlines. A
    // reader that stopped at the limit and used what it had would answer off, g1 and kGood, so the
    // checks below catch it.
    writeFile(preferences, R"({"anonymousCountsEnabled":false})" + std::string(8 << 20, ' '));
    writeFile(consent, R"({"gen":"g1"})" + std::string(64 << 10, ' '));
    writeFile(id, kGood + std::string(64 << 10, '\n'));
    writeFile(legacy, R"({"installId":")" + kGood + R"("})" + std::string(1 << 20, ' '));
    EXPECT_STREQ(name(at.report->countsState()), "unknown");
    EXPECT_EQ(at.report->countsGen(), std::nullopt);
    EXPECT_EQ(SetupReport::readInstallId(id).kind, SetupReport::IdRead::unsettled);  // still young
    EXPECT_EQ(SetupReport::readLegacyId(legacy).kind, SetupReport::IdRead::unsettled);
    // Only age turns an unsettled file into a damaged one; 40 seconds is old enough.
    ageBy(id, 40);
    ageBy(legacy, 40);
    EXPECT_EQ(SetupReport::readInstallId(id).kind, SetupReport::IdRead::damaged);
    EXPECT_EQ(SetupReport::readLegacyId(legacy).kind, SetupReport::IdRead::damaged);
    // Both files are damaged by now, so there is no older id to carry over and a new one has to be
    // made.
    const auto made = at.report->installId();
    ASSERT_TRUE(made);
    EXPECT_NE(*made, kGood);
    EXPECT_EQ(readFile(id), *made + "\n");
    // The FIFOs logged messages for these same paths earlier, so the newest message is the one
    // compared.
    EXPECT_EQ(logs.messages("counts: ignoring " + preferences.string()).back(),
              "counts: ignoring " + preferences.string() + ": larger than 8388608 bytes");
    EXPECT_EQ(logs.messages("counts: ignoring " + consent.string()).back(),
              "counts: ignoring " + consent.string() + ": larger than 65536 bytes");
    EXPECT_EQ(logs.messages("counts: ignoring " + legacy.string()).back(),
              "counts: ignoring " + legacy.string() + ": larger than 1048576 bytes");
}

TEST(CountsConsent, GenerationsAreShortPrintableWordsOrNone) {
    CountsRoot at;
    EXPECT_EQ(at.report->countsGen(), "");  // no consent file yet
    const std::string longest(64, 'g');
    // The limit is 64 characters: the longest passes and one more g is refused. Blanks, quotes,
    // backslashes and letters outside ASCII are refused after JSON escapes are resolved. Refusing
    // "?" keeps it free for stageGen(), and an empty gen gives none because "" already means that
    // there is no consent file.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"gen":"2026-12-17T08:55:32Z"})", "2026-12-17T08:55:32Z"},
        {R"({"gen":")" + longest + R"("})", longest},
        {R"({"gen":")" + longest + R"(g"})", std::nullopt},
        {R"({"gen":"a?b"})", std::nullopt},
        {R"({"gen":"a b"})", std::nullopt},
        {R"({"gen":"a\\b"})", std::nullopt},
        {R"({"gen":"a\"b"})", std::nullopt},
        {R"({"gen":"\u00e9t\u00e9"})", std::nullopt},
        {R"({"gen":""})", std::nullopt},
        {R"({"gen":7})", std::nullopt},
        {R"({"other":"x"})", std::nullopt},
        {R"(["gen"])", std::nullopt},
        {R"({"gen":"half)", std::nullopt},
    };
    for (const auto& [text, gen] : cases) {
        SCOPED_TRACE(text);
        // The same report reads a rewritten file on each round, so a generation kept in memory
        // would fail here.
        writeFile(at.telemetry() / "anonymous-counts-consent", text);
        EXPECT_EQ(at.report->countsGen(), gen);
    }
    // Not a file that can be read: none, never "".
    fs::remove(at.telemetry() / "anonymous-counts-consent");
    // A directory of that name exists but can't be read as a file, so it mustn't pass for a
    // missing one.
    fs::create_directory(at.telemetry() / "anonymous-counts-consent");
    EXPECT_EQ(at.report->countsGen(), std::nullopt);
}

TEST(CountsConsent, RunsAreStampedWithTheGenerationOrAQuestionMark) {
    CountsRoot at;
    at.consentGen("g1");
    EXPECT_EQ(at.report->stageGen(), "g1");
    // A half-written file has no usable generation, but the run still needs a stamp.
    writeFile(at.telemetry() / "anonymous-counts-consent", "{");
    EXPECT_EQ(at.report->stageGen(), "?");
    // The good file is put back so that counts-off is the only reason left for the question mark.
    at.consentGen("g1");
    writeFile(at.telemetry() / "counts-off", "");
    EXPECT_EQ(at.report->stageGen(), "?");  // not recording: never read
}

TEST(CountsConsent, AnInstallIdIsMadeOncePrivatelyWithTheOlderRecordBeside) {
    LogCapture logs;
    CountsRoot at;
    const auto id = at.report->installId();
    ASSERT_TRUE(id);
    EXPECT_TRUE(SetupReport::isInstallId(*id));
    EXPECT_EQ(readFile(at.telemetry() / "install-id"), *id + "\n");
    // The older record is compared byte for byte and must hold the same id as the new file.
    EXPECT_EQ(readFile(at.telemetry() / "anonymous-counts.json"),
              R"({"installId":")" + *id + R"(","recorded":{},"lastActiveDay":null,"queue":[]})");
    EXPECT_EQ(modeOf(at.telemetry()), 0700u);
    EXPECT_EQ(modeOf(at.telemetry() / "install-id"), 0600u);
    EXPECT_EQ(modeOf(at.telemetry() / "anonymous-counts.json"), 0600u);
    // The second call finds the id on disk, so the log below holds a single "made" message.
    EXPECT_EQ(at.report->installId(), id);
    EXPECT_EQ(logs.messages("counts: install id"), std::vector<std::string>{"counts: install id made"});
    // Nothing is left of the temporary files.
    for (const auto& entry : fs::directory_iterator(at.telemetry()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();

    // Another data folder has another id; a deleted data folder gets a new one.
    CountsRoot other;
    EXPECT_NE(other.report->installId(), id);
    // The report object stays the same while its folder goes, which shows that the id isn't
    // remembered in memory and that the folders are made again when needed.
    fs::remove_all(at.data());
    const auto again = at.report->installId();
    ASSERT_TRUE(again);
    EXPECT_NE(again, id);
}

TEST(CountsConsent, AnIdFileWithoutAnIdWaitsUntilItIsOldThenIsReplaced) {
    LogCapture logs;
    CountsRoot at;
    const fs::path file = at.telemetry() / "install-id";
    // A UUID in upper case isn't an install id, so this file holds text but no id.
    writeFile(file, "0F8C2A1E-6B7D-4C3E-9A21-5D4E3F2A1B0C\n");
    ageBy(file, 10);
    EXPECT_EQ(at.report->installId(), std::nullopt);  // perhaps still being written
    EXPECT_TRUE(fs::exists(file));
    // Somewhere between 10 and 40 seconds the file stops being taken for one that another process
    // is still writing.
    ageBy(file, 40);
    const auto id = at.report->installId();
    ASSERT_TRUE(id);
    EXPECT_EQ(readFile(file), *id + "\n");
    // The old text must survive unchanged under a new name, and exactly once.
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(at.telemetry()))
        if (entry.path().filename().string().starts_with("install-id.damaged-")) {
            ++aside;
            EXPECT_EQ(readFile(entry.path()), "0F8C2A1E-6B7D-4C3E-9A21-5D4E3F2A1B0C\n");
        }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(logs.messages("counts: install id"),
              (std::vector<std::string>{"counts: install id file held no id; moved aside", "counts: install id replaced"}));
}

TEST(CountsConsent, TheOlderRecordsIdIsCarriedOverWhenValid) {
    LogCapture logs;
    CountsRoot at;
    // The filled-in fields would be lost if the record were written afresh, so comparing the whole
    // text shows that it was left alone.
    const std::string record = R"({"installId":")" + kGood + R"(","recorded":{"x":1},"lastActiveDay":"2026-01-01","queue":[]})";
    writeFile(at.telemetry() / "anonymous-counts.json", record);
    EXPECT_EQ(at.report->installId(), kGood);
    EXPECT_EQ(readFile(at.telemetry() / "install-id"), kGood + "\n");
    EXPECT_EQ(readFile(at.telemetry() / "anonymous-counts.json"), record);  // never rewritten
    EXPECT_EQ(logs.messages("counts: install id"), std::vector<std::string>{"counts: install id carried over"});

    // An id that fails the form check is ignored and a new one made. The log capture still holds
    // the messages of the first root, hence the look at the last one.
    CountsRoot invalid;
    writeFile(invalid.telemetry() / "anonymous-counts.json", R"({"installId":"not-an-id"})");
    const auto made = invalid.report->installId();
    ASSERT_TRUE(made);
    EXPECT_NE(*made, "not-an-id");
    EXPECT_EQ(logs.messages("counts: install id").back(), "counts: install id made");
}

TEST(CountsConsent, TheFirstPublisherWins) {
    TempDir dir;
    const fs::path file = dir / "install-id";
    // The result is 1 when this call put the file in place, 0 when one was already there and stays
    // as it is, and -1 when it couldn't be written, here for want of the folder.
    EXPECT_EQ(SetupReport::publish(file, "first\n"), 1);
    EXPECT_EQ(SetupReport::publish(file, "second\n"), 0);
    EXPECT_EQ(readFile(file), "first\n");
    EXPECT_EQ(SetupReport::publish(dir / "missing" / "install-id", "x"), -1);
    // One entry means that the losing and the failed call left no temporary file and that the
    // missing folder wasn't created.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(CountsConsent, SixteenProcessesAskingAtOnceAgreeOnOneId) {
    CountsRoot at;
    // A process that gets no id reports "none", which would show up as a second value or fail the
    // form check below.
    const std::vector<std::string> ids =
        inChildrenAtOnce(16, [&](int) { return at.report->installId().value_or("none"); });
    ASSERT_EQ(ids.size(), 16u);
    const std::set<std::string> distinct(ids.begin(), ids.end());
    ASSERT_EQ(distinct.size(), 1u) << *distinct.begin();
    EXPECT_TRUE(SetupReport::isInstallId(*distinct.begin()));
    // The id they agree on must also be the one on disk, or a later process would get another.
    EXPECT_EQ(readFile(at.telemetry() / "install-id"), *distinct.begin() + "\n");
}

TEST(CountsConsent, AttemptsAreNumberedAcrossProcessesAndStopAt99) {
    CountsRoot at;
    const auto id = at.report->installId();
    ASSERT_TRUE(id);
    // Twenty processes claim under the same id at once, so two that looked for the next free
    // number before taking it could end up with the same one.
    const std::vector<std::string> claimed = inChildrenAtOnce(20, [&](int) {
        const auto n = at.report->claimAttempt(id);
        return n ? std::to_string(*n) : std::string("none");
    });
    std::set<int> numbers;
    // A claim of "none" makes stoi throw and so fails the test.
    for (const std::string& n : claimed) numbers.insert(std::stoi(n));
    // Twenty different numbers with 1 as the lowest and 20 as the highest leave room for neither a
    // gap nor a duplicate.
    EXPECT_EQ(numbers.size(), 20u);
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), 20);
    EXPECT_EQ(modeOf(at.telemetry() / "setup-attempts" / *id), 0700u);
    EXPECT_EQ(modeOf(at.telemetry() / "setup-attempts" / *id / "1"), 0600u);

    for (int n = 21; n <= 99; ++n) EXPECT_EQ(at.report->claimAttempt(id), n);
    // Once 99 is taken, further claims get 99 again instead of failing or counting on.
    EXPECT_EQ(at.report->claimAttempt(id), 99);  // the 100th
    EXPECT_EQ(at.report->claimAttempt(std::nullopt), std::nullopt);
    // The id becomes a folder name under setup-attempts, so text that isn't an install id must get
    // no number and never reach a path.
    EXPECT_EQ(at.report->claimAttempt(std::string("../../escape")), std::nullopt);
}
