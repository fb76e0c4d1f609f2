// The apply journal and the settle decisions, as plain functions.

#include "LauncherUI/source_keeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;

namespace {

// A and B have 40 digits and C has 64, the two lengths an object name can have, so both forms pass
// through the parser.
const std::string A(40, 'a');
const std::string B(40, 'b');
const std::string C(64, 'c');

std::string journal(const std::string& members) { return "{" + members + "}"; }
// The three members a journal can't do without. Tests add further members behind these, so a
// repeated key there is always the second one.
std::string ends(const std::string& phase) {
    return "\"from\":\"" + A + "\",\"to\":\"" + B + "\",\"phase\":\"" + phase + "\"";
}

}  // namespace

TEST(ApplyJournal, LaunchersTextIsExact) {
    EXPECT_EQ(sk_journal_text(A, B, 1733000000123.0),
              "{\"from\":\"" + A + "\",\"to\":\"" + B + "\",\"phase\":\"moving\",\"dirty\":[],\"at\":1733000000123}");
    SkJournal read;
    // A time with a fraction must still give text that the parser accepts, here with ends of
    // different lengths.
    ASSERT_EQ(sk_journal_parse(sk_journal_text(A, C, 5.4), read), 1);
    EXPECT_EQ(read.from, A);
    EXPECT_EQ(read.to, C);
    EXPECT_EQ(read.phase, "moving");
    EXPECT_TRUE(read.dirty.empty());
    EXPECT_EQ(read.receipt, 0);
}

TEST(ApplyJournal, ReadsTheApplicationsMembers) {
    SkJournal read;
    ASSERT_EQ(sk_journal_parse(journal(ends("taking-back") +
                                       ",\"dirty\":[\"a/b.txt\",7,null,\"c d\",[\"x\"]],\"receipt\":{\"by\":\"app\"},"
                                       "\"at\":12,\"more\":true"),
                               read),
              1);
    EXPECT_EQ(read.phase, "taking-back");
    // Entries that are not strings are skipped one by one, without refusing the journal: of the
    // five here, two remain. Members the parser doesn't know are passed over too.
    EXPECT_THAT(read.dirty, ElementsAre("a/b.txt", "c d"));
    EXPECT_EQ(read.receipt, 1);
    // Paths match whole and by exact case; a prefix is not enough.
    EXPECT_EQ(sk_journal_dirty(read, "a/b.txt"), 1);
    EXPECT_EQ(sk_journal_dirty(read, "a/b.tx"), 0);
    EXPECT_EQ(sk_journal_dirty(read, "A/b.txt"), 0);

    // The first of repeated keys counts.
    ASSERT_EQ(sk_journal_parse(journal(ends("moved") + ",\"phase\":\"done\",\"from\":\"" + C + "\""), read), 1);
    // "done" is no valid phase, so if the last key counted, this journal would be refused instead
    // of read as "moved".
    EXPECT_EQ(read.phase, "moved");
    EXPECT_EQ(read.from, A);

    // A receipt counts only as an object; a dirty list only as an array.
    for (const char* receipt : {"true", "[]", "\"yes\"", "null"}) {
        ASSERT_EQ(sk_journal_parse(journal(ends("moved") + ",\"receipt\":" + receipt), read), 1);
        EXPECT_EQ(read.receipt, 0) << receipt;
    }
    // A dirty member of the wrong type just counts as empty, whereas a wrong type in from, to or
    // phase refuses the whole journal.
    ASSERT_EQ(sk_journal_parse(journal(ends("kept") + ",\"dirty\":\"a\""), read), 1);
    EXPECT_TRUE(read.dirty.empty());
}

TEST(ApplyJournal, RefusesWhatIsNoJournal) {
    // Besides the texts that are no object, each entry breaks one rule: nothing may follow the
    // closing brace, the phase must be a known one in exact case, from, to and phase must all be
    // there, and both ends must be lower-case object names given as strings.
    const std::vector<std::string> texts{
        "",
        "[]",
        "\"text\"",
        journal(ends("moving")) + "x",
        journal(ends("done")),
        journal(ends("Moving")),
        journal("\"from\":\"" + A + "\",\"to\":\"" + B + "\""),
        journal("\"to\":\"" + B + "\",\"phase\":\"moving\""),
        journal("\"from\":\"" + std::string(40, 'A') + "\",\"to\":\"" + B + "\",\"phase\":\"moving\""),
        journal("\"from\":\"" + A + "\",\"to\":\"" + B.substr(1) + "\",\"phase\":\"moving\""),
        journal("\"from\":\"" + A + "\",\"to\":\"-" + B.substr(1) + "\",\"phase\":\"moving\""),
        journal("\"from\":\"" + A + "\",\"to\":1,\"phase\":\"moving\""),
        journal("\"from\":\"" + A + "\",\"to\":\"" + B + "\",\"phase\":null"),
    };
    for (const auto& text : texts) {
        SkJournal read;
        // Filled beforehand to show that a refusal also clears the record, so a caller that
        // ignores the 0 finds no old ends in it.
        read.from = "stale";
        read.dirty = {"stale"};
        EXPECT_EQ(sk_journal_parse(text, read), 0) << text;
        EXPECT_EQ(read.from, "");
        EXPECT_TRUE(read.dirty.empty());
    }
}

TEST(ApplyJournal, SettleStepTable) {
    SkJournal moving{A, B, "moving", {}, 0};
    SkJournal back{A, B, "taking-back", {}, 0};
    SkJournal kept{A, B, "kept", {}, 0};
    const std::string other(40, 'e');
    struct Case {
        const SkJournal* journal;
        std::string head;
        // The flags are 1 for signed, 0 for not signed and -1 for not known yet. Result 0 means a
        // flag is still needed, 1 that the journal says kept, 2 that HEAD is at neither end, 3
        // that an end is unsigned. With both signed, 5 comes only for "moving" with HEAD at the to
        // end; otherwise it is 4.
        int fromSigned, toSigned, result;
    };
    const std::vector<Case> cases{
        {&kept, other, -1, -1, 1},   // kept wins over everything
        {&moving, other, -1, -1, 2}, // neither end
        {&moving, A, -1, -1, 0},     {&moving, B, 1, -1, 0},  {&moving, A, 0, 1, 3},
        {&moving, B, 1, 0, 3},       {&moving, A, 1, 1, 4},   {&moving, B, 1, 1, 5},
        {&back, B, 1, 1, 4},         {&back, A, 1, 1, 4},     {&back, B, 0, 1, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sk_settle_step(*c.journal, c.head, c.fromSigned, c.toSigned), c.result)
            << c.journal->phase << " " << c.head.substr(0, 1) << " " << c.fromSigned << c.toSigned;

    // Step 4 drops the journal whatever the second argument is; step 5 drops it only when that is
    // 0.
    EXPECT_EQ(sk_settle_drops_journal(4, 1), 1);
    EXPECT_EQ(sk_settle_drops_journal(4, 0), 1);
    EXPECT_EQ(sk_settle_drops_journal(5, 0), 1);
    EXPECT_EQ(sk_settle_drops_journal(5, 1), 0);
}

TEST(ApplyJournal, SettlePathTable) {
    // Keys are mode and id together, so X has the same content as T but counts as different. An
    // empty key stands for an absent file, and an empty optional for a missing index entry.
    const std::string T = "100644 t", O = "100644 o", E = "100644 edit", X = "100755 t";
    const std::optional<std::string_view> none;
    struct Case {
        std::string working, target, other;
        std::optional<std::string_view> index;
        // Partial is -1 until the test for a partial write has been made, then 0 or 1. Only a
        // working file that matches neither end needs it.
        int partial, result;
        const char* what;
    };
    // An edited file gives 0 while partial is -1. Once that is known, 0 keeps the edit (4, or 5
    // when the target is absent and has no index entry) and 1 gives it up (2 to put back, 3 to
    // remove). Result 1 needs the working file and the index both at the target.
    const std::vector<Case> cases{
        {E, T, O, T, -1, 0, "neither end: test for a partial write first"},
        {E, T, O, O, 0, 4, "kept, index put back from the target"},
        {E, "", O, none, 0, 5, "kept, target absent"},
        {E, "", O, O, 0, 4, "kept, an index entry makes the target present"},
        {E, T, O, O, 1, 2, "partial write: put back"},
        {E, "", O, none, 1, 3, "partial write of an added file: removed"},
        {"", T, O, O, -1, 2, "missing: put back"},
        {O, T, O, O, -1, 2, "the other end: put back"},
        {O, "", O, none, -1, 3, "the other end, target absent: removed"},
        {O, "", O, O, -1, 2, "the other end, index entry left: put back (restore removes both)"},
        {"", "", O, none, -1, 1, "missing and absent: already there"},
        {T, T, O, T, -1, 1, "already there"},
        {T, T, O, O, -1, 2, "index still at the other end"},
        {T, T, O, none, -1, 2, "index entry missing"},
        {X, T, "", T, -1, 0, "mode differs: neither end"},
        {T, X, T, T, -1, 2, "only the mode moved: the working file is the other end"},
        {X, X, T, T, -1, 2, "mode-only move, index not yet"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sk_settle_path(c.working, c.target, c.other, c.index, c.partial), c.result) << c.what;
}

TEST(ApplyJournal, ListingEntries) {
    SkBlob from, to;
    const std::string id1(40, '1'), id2(64, '2'), zero(40, '0');
    ASSERT_EQ(sk_raw_diff_blobs(":100644 100755 " + id1 + " " + id2 + " M", from, to), 1);
    EXPECT_EQ(from, (SkBlob{id1, "100644"}));
    EXPECT_EQ(to, (SkBlob{id2, "100755"}));
    EXPECT_EQ(sk_blob_key(to), "100755 " + id2);
    ASSERT_EQ(sk_raw_diff_blobs(":000000 100644 " + zero + " " + id1 + " A", from, to), 1);
    // Git's raw diff writes an all-zero id for a side that doesn't exist. It becomes an empty id,
    // whose key is the empty string that sk_settle_path takes as absent.
    EXPECT_EQ(from.id, "");
    EXPECT_EQ(sk_blob_key(from), "");
    EXPECT_EQ(to.id, id1);
    // In turn: no leading colon, only one id, an id of 65 digits, and modes and an id that are too
    // short.
    for (const std::string& bad : std::vector<std::string>{"100644 100644 " + id1 + " " + id1 + " M", ":100644 100644 " + id1,
                                   ":100644 100644 " + id1 + " " + std::string(65, '1'), ":1 2 xyz " + id1})
        EXPECT_EQ(sk_raw_diff_blobs(bad, from, to), 0) << bad;

    SkBlob blob;
    std::string path = "stale";
    // The path is everything after the first tab, so blanks and further tabs belong to it.
    ASSERT_EQ(sk_index_entry("100755 " + id1 + " 0\tbin/run me\tnow", blob, path), 1);
    EXPECT_EQ(blob, (SkBlob{id1, "100755"}));
    EXPECT_EQ(path, "bin/run me\tnow");
    EXPECT_EQ(sk_index_entry("100644 " + id1 + " 0 no-tab", blob, path), 0);
    EXPECT_EQ(path, "");
    EXPECT_EQ(sk_index_entry("100644\tpath", blob, path), 0);
}

TEST(ApplyJournal, PathsThatMayReachFiles) {
    // Dots are judged by whole path components: "..a", ".gitignore" and ".github" are ordinary
    // names, while "." and ".." are not allowed.
    for (const char* good : {"a", "a/b.txt", "..a", "a..", ".gitignore", "x/.github/y", "sp ace/\t"})
        EXPECT_EQ(sk_tree_path_ok(good), 1) << good;
    // ".git" is refused at any depth and in any letter case, since a file system that ignores case
    // would open git's own folder for ".GIT". The explicit length keeps the NUL, at which C file
    // calls would end the path.
    for (const std::string& bad : std::vector<std::string>{"", "/etc/passwd", "a//b", "a/", "./a", "a/./b", "..", "a/../../b", ".git/config",
                                  "x/.GIT/hooks", "x/.Git", std::string("a\0b", 3)})
        EXPECT_EQ(sk_tree_path_ok(bad), 0) << bad;
}
