/*
 * Checks how the small JSON record of a launcher trial is written into a root folder, read back
 * and partly cleared. Every test builds its own temporary folder, so nothing carries over from one
 * to the next. The write tests compare exact bytes, the file mode and what else lies in the
 * folder, while the read tests plant damaged or unusual files and expect a default record instead
 * of an error. Log text is gathered by a LogCapture made just before the call it watches.
 */
#include "update/trial_record.h"

#include "support/fifo_guard.h"
#include "support/file_mode.h"
#include "support/log_capture.h"
#include "support/planted_file.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace kestro;
using kestro::test::LogCapture;
using kestro::test::TempDir;

TEST(TrialRecord, IsWrittenAsOneExactLineOnlyTheOwnerCanRead) {
    TempDir root;
    TrialRecord{121, 1, 0}.write(root.path());
    const std::string text = kestro::test::readFile(TrialRecord::file(root.path()));
    EXPECT_EQ(text, "{\"candidate\":121,\"attempts\":1,\"refused\":0}\n");
    // The JSON text is 42 characters and the newline makes 43.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(kestro::test::modeOf(TrialRecord::file(root.path())), 0600u);
    EXPECT_EQ(TrialRecord::read(root.path()), (TrialRecord{121, 1, 0}));
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), 1);
}

TEST(TrialRecord, ReadsLeniently) {
    // A missing first value means no file at all. Fields are judged one by one: 121.9 is cut to
    // 121, an absent attempts counts as 0, and strings, negatives, booleans and numbers out of
    // range also give 0. Unknown fields such as "more" are ignored.
    const std::pair<std::optional<std::string>, TrialRecord> cases[] = {
        {std::nullopt, {}},
        {"", {}},
        {"not json", {}},
        {"[1,2,3]", {}},
        {"{\"candidate\":121", {}},
        {" { \"refused\" : 7 , \"candidate\" : 121.9 }\n", {121, 0, 7}},
        {"{\"candidate\":\"121\",\"attempts\":-2,\"refused\":0}", {}},
        {"{\"candidate\":true,\"attempts\":null,\"refused\":[3]}", {}},
        {"{\"candidate\":120,\"attempts\":2,\"refused\":118,\"more\":1}", {120, 2, 118}},
        {"{\"candidate\":1e300,\"attempts\":18446744073709551615,\"refused\":0.5}", {}},
    };
    for (const auto& [text, record] : cases) {
        TempDir root;
        if (text) kestro::test::writeFile(TrialRecord::file(root.path()), *text);
        EXPECT_EQ(TrialRecord::read(root.path()), record) << text.value_or("(missing)");
    }
    TempDir folderInstead;
    std::filesystem::create_directories(TrialRecord::file(folderInstead.path()));
    EXPECT_EQ(TrialRecord::read(folderInstead.path()), TrialRecord{});
}

TEST(TrialRecord, ACorruptFileIsOverwrittenByTheNextWrite) {
    TempDir root;
    kestro::test::writeFile(TrialRecord::file(root.path()), "{{{ garbage");
    TrialRecord{0, 0, 121}.write(root.path());
    EXPECT_EQ(kestro::test::readFile(TrialRecord::file(root.path())), "{\"candidate\":0,\"attempts\":0,\"refused\":121}\n");
}

TEST(TrialRecord, AFailedWriteIsLoggedAndLeavesNothingBehind) {
    TempDir root;
    // A folder where the record belongs: the rename over it fails.
    std::filesystem::create_directories(TrialRecord::file(root.path()) / "inside");
    LogCapture capture;
    TrialRecord{121, 1, 0}.write(root.path());
    const auto lines = capture.messages("update: could not write ");
    ASSERT_EQ(lines.size(), 1u);
    // The text after the last colon is left open, since it holds the reason for the failure.
    EXPECT_TRUE(lines[0].starts_with("update: could not write " + TrialRecord::file(root.path()).string() + ": "))
        << lines[0];
    // The one entry is the planted folder, so a leftover temporary file would make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.path()), {}), 1);

    LogCapture missing;
    // The write doesn't create a missing root; it logs the failure and returns.
    TrialRecord{121, 1, 0}.write(root / "no-such-folder");
    const auto opened = missing.messages("update: could not write ");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].starts_with("update: could not write " + TrialRecord::file(root / "no-such-folder").string() + ": "))
        << opened[0];
}

TEST(TrialRecord, RecoveryClearsOnlyTheRefusal) {
    TempDir root;
    TrialRecord{122, 2, 121}.write(root.path());
    LogCapture capture;
    TrialRecord::clearRefused(root.path());
    EXPECT_EQ(capture.messages("update: "), std::vector<std::string>{"update: --recovery: launcher 121 may be tried again"});
    EXPECT_EQ(TrialRecord::read(root.path()), (TrialRecord{122, 2, 0}));

    LogCapture again;
    // With refused already 0, or with no record, there is nothing to clear: no log line appears
    // and no file is created.
    TrialRecord::clearRefused(root.path());
    TrialRecord::clearRefused(root / "nothing-here");
    EXPECT_TRUE(again.messages("update: ").empty());
    EXPECT_FALSE(std::filesystem::exists(TrialRecord::file(root / "nothing-here")));
}

TEST(TrialRecord, ARecordThatIsNoFileOfItsOwnReadsAsNoneAndIsReplacedByTheNextWrite) {
    TempDir dir;
    const std::filesystem::path root = dir / "root";
    std::filesystem::create_directories(root);
    const std::filesystem::path outside = dir / "outside" / "user-file";
    // Refusing 7 sets this apart from the default record, so a read through the link can be told
    // from no read.
    const std::string outsideText = "{\"candidate\":0,\"attempts\":0,\"refused\":7}\n";
    kestro::test::writeFile(outside, outsideText);
    const std::filesystem::path file = TrialRecord::file(root);
    for (const test::Planted kind : test::kEveryPlanted) {
        SCOPED_TRACE(test::describe(kind));
        // From the second round on, the path already holds the record written by the round before,
        // and the planted item has to take its place.
        test::plant(file, kind, outside, dir / "outside" / "missing");
        const long before = test::ownPeakKilobytes();
        bool waited = false;
        const TrialRecord read = test::withoutWaitingOn({file}, waited, [&] { return TrialRecord::read(root); });
        EXPECT_FALSE(waited);
        // Peak memory is compared with its earlier value, so a read that loaded something huge
        // would show up here.
        EXPECT_LT(test::ownPeakKilobytes(), before + test::kMoreThanUsualKilobytes);
        // A link to a record is read through; anything else is no record.
        EXPECT_EQ(read, (kind == test::Planted::link ? TrialRecord{0, 0, 7} : TrialRecord{}));
        TrialRecord{122, 1, 0}.write(root);
        EXPECT_EQ(kestro::test::readFile(file), "{\"candidate\":122,\"attempts\":1,\"refused\":0}\n");
    }
    // A write that followed a link would have changed this file or created the missing one.
    EXPECT_EQ(kestro::test::readFile(outside), outsideText);
    EXPECT_FALSE(std::filesystem::exists(dir / "outside" / "missing"));
}
