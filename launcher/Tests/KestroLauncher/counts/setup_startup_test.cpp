/*
 * Checks how SetupStartup reduces a start of the app to a small set of words, with "other" for
 * values that do not fit. A startup is built from an app commit and an engine version, moved on by
 * spawned() and advance() or by setting its fields, and read back through note() as one JSON line
 * or through facts() as an event that SetupEvent::isStartup must accept. Exit codes and signals
 * are sorted into buckets separately.
 */
#include "counts/setup_startup.h"

#include <csignal>
#include <gtest/gtest.h>

using namespace kestro;

TEST(SetupStartup, RevisionsAreShortHexPrefixesOfTheLengthsGivenElseOther) {
    const std::string commit(40, 'a');
    const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        std::optional<std::string> value;
        std::initializer_list<size_t> lengths;
        std::string expected;
    };
    // A value must be lowercase hex of exactly a listed length, and its first 12 digits are kept.
    // With {12} a 12-digit value comes back whole, while 13 digits give "other" instead of being
    // cut.
    for (const Case& c : {Case{commit, {40, 64}, "aaaaaaaaaaaa"}, Case{digest, {40, 64}, "0123456789ab"},
                          Case{std::nullopt, {40, 64}, "other"}, Case{std::string(39, 'a'), {40, 64}, "other"},
                          Case{std::string(40, 'A'), {40, 64}, "other"}, Case{"0123456789ab", {12}, "0123456789ab"},
                          Case{"0123456789abc", {12}, "other"}, Case{"local", {12}, "other"}, Case{"", {12}, "other"}}) {
        SCOPED_TRACE(c.value.value_or("(none)"));
        EXPECT_EQ(SetupStartup::revision(c.value, c.lengths), c.expected);
    }
    const SetupStartup electron(commit, std::nullopt);
    EXPECT_EQ(electron.appRelease, "aaaaaaaaaaaa");
    EXPECT_EQ(electron.engineVersion, "electron");
    // Until an exit is recorded the termination reads "other"; "none" is what a note says when it
    // has no start to tell of.
    EXPECT_EQ(electron.termination, "other");
    EXPECT_EQ(electron.phase, "launching");
    EXPECT_FALSE(electron.ready);
    EXPECT_EQ(electron.head, "");
    // A missing engine version means "electron", but one that is given and is not a revision reads
    // "other".
    EXPECT_EQ(SetupStartup(std::nullopt, "local").engineVersion, "other");
}

TEST(SetupStartup, TheReturnFromRecordTellsTheStartOnlyOfItsOwnCommit) {
    const std::string head(40, 'c');
    SetupStartup startup(std::nullopt, "0123456789ab");
    EXPECT_EQ(SetupStartup::note(std::nullopt, head),
              R"({"commit":")" + head + R"(","termination":"none","phase":"not-started","engine":"none"})" "\n");
    // A start whose head is not known yet counts as another commit's.
    EXPECT_EQ(SetupStartup::note(startup, head), SetupStartup::note(std::nullopt, head));
    startup.head = head;
    startup.phase = "spawned";
    EXPECT_EQ(SetupStartup::note(startup, head),
              R"({"commit":")" + head + R"(","termination":"other","phase":"spawned","engine":"0123456789ab"})" "\n");
    // The ready flag outranks the phase: the phase field is still "spawned", yet the note says
    // "ready".
    startup.ready = true;
    startup.termination = "exit-1";
    EXPECT_EQ(SetupStartup::note(startup, head),
              R"({"commit":")" + head + R"(","termination":"exit-1","phase":"ready","engine":"0123456789ab"})" "\n");
    EXPECT_EQ(SetupStartup::note(startup, std::string(40, 'd')), SetupStartup::note(std::nullopt, std::string(40, 'd')));
    // Whatever the commit holds, the line stays one JSON line.
    EXPECT_EQ(SetupStartup::note(std::nullopt, "a\"b\n"),
              R"({"commit":"a\"b\n","termination":"none","phase":"not-started","engine":"none"})" "\n");
}

TEST(SetupStartup, PhasesMoveOnOnlyAsAStartDoes) {
    SetupStartup startup(std::nullopt, std::nullopt);
    startup.advance("host-connected");  // not spawned yet
    EXPECT_EQ(startup.phase, "launching");
    startup.spawned();
    startup.advance("other");
    startup.advance(std::nullopt);
    EXPECT_EQ(startup.phase, "spawned");
    startup.advance("host-connected");
    EXPECT_EQ(startup.phase, "host-connected");
    startup.advance("window-painted");
    // A phase that arrives late does not move the start back.
    startup.advance("host-connected");
    EXPECT_EQ(startup.phase, "window-painted");
    // A phase outside the counts' words goes out as the one every start begins with, which they accept.
    startup.phase = "other";
    EXPECT_EQ(SetupStartup::facts(startup).phase, "launching");
    EXPECT_TRUE(SetupEvent::isStartup(SetupStartup::facts(startup)));
}

TEST(SetupStartup, ExitBucketsByCodeOrBySignalName) {
    // A signal other than 0 decides before the code does, so {0, -3} is "signal-other" and not
    // "exit-0". Without a signal, 0, 1, 126 and 127 have their own buckets, 2 and 75 share
    // "exit-other", and -1 is "other".
    const struct {
        int32_t code, signal;
        std::string bucket;
    } cases[] = {
        {0, 0, "exit-0"},          {1, 0, "exit-1"},           {126, 0, "exit-126"},      {127, 0, "exit-127"},
        {2, 0, "exit-other"},      {75, 0, "exit-other"},      {-1, 0, "other"},          {-1, SIGILL, "signal-ill"},
        {-1, SIGTRAP, "signal-trap"}, {-1, SIGABRT, "signal-abort"}, {-1, SIGKILL, "signal-kill"},
        {-1, SIGBUS, "signal-bus"},   {-1, SIGSEGV, "signal-segv"},  {-1, SIGTERM, "signal-term"},
        {-1, SIGPIPE, "signal-other"}, {0, -3, "signal-other"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SetupStartup::exitBucket(c.code, c.signal), c.bucket) << c.code << " " << c.signal;
}
