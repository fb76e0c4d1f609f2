// The plain decisions of returns, recovery, early crashes and healing.

#include "LauncherUI/source_keeper.h"

#include <gtest/gtest.h>

namespace {

// All different, so that swapped arguments or results show up as a wrong id.
const std::string T(40, 'a'), KT(40, 'b'), R(40, 'c'), F(40, 'd'), P(40, 'e');

}  // namespace

TEST(EarlyCrashes, CountsCrashesOfOneVersionAndEngineInARow) {
    SkEarlyCrashes record;
    // The last two arguments are how long the run lasted and the stable period. Runs of 10, 20 and
    // 30 against 60 count up; a run of exactly 60 already counts as stable.
    EXPECT_EQ(sk_early_crash(record, T, "", 10, 60), 1);
    // Without an engine version the key ends in "|electron", otherwise in "|vark:" and the
    // version, so a crash on one engine never adds to the row of the other.
    EXPECT_EQ(record.key, T + "|electron");
    EXPECT_EQ(sk_early_crash(record, T, "", 20, 60), 2);
    EXPECT_EQ(sk_early_crash(record, T, "", 30, 60), 3);
    // A run that reached the stable period ends the row; the key stays.
    EXPECT_EQ(sk_early_crash(record, T, "", 60, 60), 0);
    EXPECT_EQ(record.key, T + "|electron");
    EXPECT_EQ(sk_early_crash(record, T, "", 5, 60), 1);
    // Another version, or the same on the engine, is another key.
    EXPECT_EQ(sk_early_crash(record, KT, "", 5, 60), 1);
    EXPECT_EQ(sk_early_crash(record, KT, "1.2.3", 5, 60), 1);
    EXPECT_EQ(record.key, KT + "|vark:1.2.3");
    EXPECT_EQ(sk_early_crash(record, KT, "1.2.3", 5, 60), 2);
    EXPECT_EQ(sk_early_crash(record, "", "", 5, 60), 1);
    EXPECT_EQ(record.key, "|electron");

    sk_early_crashes_reset(record);
    // A reset key has no value at all, which differs from "|electron", the key of an empty
    // version. The next crash therefore starts at 1.
    EXPECT_EQ(record.key, std::nullopt);
    EXPECT_EQ(record.count, 0);
    EXPECT_EQ(sk_early_crash(record, "", "", 5, 60), 1);
}

TEST(Recovery, NextStep) {
    // The second argument leads: 0 gives 3 and -1 gives 0 whatever the first is. Only when it is 1
    // does the first choose between 2 and 0.
    EXPECT_EQ(sk_recover_next(1, 0), 3);
    EXPECT_EQ(sk_recover_next(0, 0), 3);
    EXPECT_EQ(sk_recover_next(1, 1), 2);
    EXPECT_EQ(sk_recover_next(0, 1), 0);
    EXPECT_EQ(sk_recover_next(1, -1), 0);
    EXPECT_EQ(sk_recover_next(0, -1), 0);
}

TEST(Recovery, AppliesOnlyToANewFailedTreeWithAKnownGoodOne) {
    struct Row {
        int hasKnownGood;
        std::string failed, known;
        std::optional<std::string> record;
        int applies;
    };
    // Recovery needs a known good tree, two non-empty ids that differ, and a record that doesn't
    // mention the failed tree yet, so the same tree is not recovered from twice. A missing record
    // and an empty one both count as no mention.
    const Row rows[] = {
        {1, T, KT, std::nullopt, 1},
        {1, T, KT, KT + " electron\n", 1},
        {1, T, KT, "", 1},
        {0, T, KT, std::nullopt, 0},
        {1, "", KT, std::nullopt, 0},
        {1, T, "", std::nullopt, 0},
        {1, T, T, std::nullopt, 0},
        {1, T, KT, KT + " electron\n" + T + " 1.2.3\n", 0},
        {1, T, KT, "x" + T + "y", 0},  // anywhere in the record
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.record.value_or("(none)"));
        // The optional string is turned into an optional view by hand; the view points into the
        // row, which outlives the call.
        EXPECT_EQ(sk_recover_first(row.hasKnownGood, row.failed, row.known,
                                   row.record ? std::optional<std::string_view>(*row.record) : std::nullopt),
                  row.applies);
    }
}

TEST(Recovery, FallbackLines) {
    EXPECT_EQ(sk_fallback_line(T, ""), T + " electron\n");
    EXPECT_EQ(sk_fallback_line(T, "0123456789ab"), T + " 0123456789ab\n");
    // An engine text can't add lines or fields of its own.
    EXPECT_EQ(sk_fallback_line(T, "1 2\n" + KT + " x\t\x7f"), T + " 1_2_" + KT + "_x__\n");
}

TEST(Heal, FindsTheNewestReturnOfThisLauncher) {
    const std::string mine(SK_IDENTITY_EMAIL);
    // The ids are the commit and then its parents, parted by single blanks; tabs part the three
    // fields.
    const auto line = [](const std::string& ids, const std::string& email, const std::string& subject) {
        return ids + "\t" + email + "\t" + subject + "\n";
    };
    struct Row {
        std::string what, log;
        int found;
        std::string commit, parent;
    };
    // The first matching line wins: in "newest first" the line of P is passed over for its
    // subject, R is taken, and T is never returned. A match needs exactly one parent, this
    // launcher's email and the whole subject, give or take blanks before it and white space after.
    const Row rows[] = {
        {"none", "", 0, "", ""},
        {"newest first",
         line(P + " " + R, mine, "later") + line(R + " " + F, mine, "Return to the last working version") +
             line(T + " " + KT, mine, "Return to the last working version"),
         1, R, F},
        {"blanks before, white space after", line(R + " " + F, mine, "  Return to the last working version \t "), 1, R,
         F},
        {"another committer", line(R + " " + F, "maker@example.invalid", "Return to the last working version"), 0, "",
         ""},
        {"another subject", line(R + " " + F, mine, "Return to the last working versions"), 0, "", ""},
        {"a tab before the subject is no blank", line(R + " " + F, mine, "\tReturn to the last working version"), 0, "", ""},
        {"a merge", line(R + " " + F + " " + P, mine, "Return to the last working version"), 0, "", ""},
        {"no parent", line(R, mine, "Return to the last working version"), 0, "", ""},
        {"two blanks", line(R + "  " + F, mine, "Return to the last working version"), 0, "", ""},
        {"upper case", line(R + " " + std::string(40, 'D'), mine, "Return to the last working version"), 0, "", ""},
        {"no newline at the end", R + " " + F + "\t" + mine + "\tReturn to the last working version", 1, R, F},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Filled beforehand, because a miss has to empty both results.
        std::string commit = "x", parent = "y";
        EXPECT_EQ(sk_find_return(row.log, commit, parent), row.found);
        EXPECT_EQ(commit, row.commit);
        EXPECT_EQ(parent, row.parent);
    }
}

TEST(Replay, LineIds) {
    EXPECT_EQ(sk_line_ids(R + " " + F + " " + P), (SkList{R, F, P}));
    EXPECT_EQ(sk_line_ids(R), SkList{R});
    EXPECT_EQ(sk_line_ids(""), SkList{});
    // 70 ids go in and 64 come out; the rest are dropped without an error.
    std::string many;
    for (int i = 0; i < 70; ++i) many += T + " ";
    EXPECT_EQ(sk_line_ids(many).size(), 64u);
}
