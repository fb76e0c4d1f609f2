/*
 * Checks how the launcher notes the kestro.invalid addresses it was downloaded from, in a file
 * called download-source under a root folder. Tests of handOver feed it counted, made-up sources
 * and then look at the note, the log and the count. Others call the address filter and the two
 * readers directly, using user attributes on temporary folders and a small sqlite3 database laid
 * out under a temporary home. The last test joins the real readers to handOver, so a break between
 * the two halves shows there. Tests that need user attributes skip themselves where setting one
 * fails.
 */
#include "foundation/download_source.h"

#include "foundation/shell.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/xattr.h>

using namespace kestro;
using kestro::test::LogCapture;
using kestro::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Thirty-six characters in upper case, as the database rows store it. Tests set other forms
// against it: lower case, one character short and one character long.
const std::string kId = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// Sources that count how often they were asked.
struct CountingSources {
    std::vector<std::string> whereFroms, quarantine;
    int asked = 0;
    // Both lambdas hold a pointer to this object, so it must outlive the Sources it hands out.
    // They share one counter, so a handOver that consults each source once ends at 2.
    DownloadSource::Sources make() {
        return {[this] {
                    ++asked;
                    return whereFroms;
                },
                [this] {
                    ++asked;
                    return quarantine;
                }};
    }
};

std::string address(int i) { return "https://dl.kestro.invalid/launcher-" + std::to_string(i) + ".zip"; }

// Sets a user attribute; false where the file system has none.
bool setAttribute(const fs::path& file, const char* name, const std::string& value) {
    // Flags of 0 create the attribute or replace an existing one, which the identifier loop below
    // needs when it writes the same name again and again.
    return ::setxattr(file.c_str(), name, value.data(), value.size(), 0) == 0;
}

// Each row is identifier, data address, origin address. The values are pasted between single
// quotes, so none may contain one. A failed ASSERT in here leaves only this helper; the calling
// test still runs on.
void makeQuarantineDatabase(const fs::path& home, const std::vector<std::array<std::string, 3>>& rows) {
    const fs::path folder = home / "Library/Preferences";
    fs::create_directories(folder);
    std::string sql =
        "CREATE TABLE LSQuarantineEvent (LSQuarantineEventIdentifier TEXT, LSQuarantineDataURLString TEXT, "
        "LSQuarantineOriginURLString TEXT);";
    for (const auto& row : rows) sql += "INSERT INTO LSQuarantineEvent VALUES ('" + row[0] + "','" + row[1] + "','" + row[2] + "');";
    const auto result = Shell::run("/usr/bin/sqlite3", {(folder / "com.apple.LaunchServices.QuarantineEventsV2").string(), sql},
                                   std::nullopt, {{"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(result.code, 0) << result.stderr;
}

}  // namespace

TEST(DownloadSource, AnExistingNoteIsLeftAsItIsAndNothingIsRead) {
    TempDir root;
    // The note is empty on purpose: its presence, not its content, stops handOver, even though the
    // first source holds an acceptable address.
    test::writeFile(root / "download-source", "");
    CountingSources sources{{address(1)}, {}};
    LogCapture log;
    DownloadSource::handOver(root.path(), sources.make());
    EXPECT_EQ(sources.asked, 0);
    EXPECT_EQ(test::readFile(root / "download-source"), "");
    EXPECT_TRUE(log.messages().empty());
}

TEST(DownloadSource, KeepsTheFirstEightAcceptedAddressesOnceEachInOrder) {
    TempDir root;
    CountingSources sources;
    // The foreign address and the second address(1) drop out, leaving 0, 1 and 2. In the next list
    // address(2) is a repeat, 3 to 7 bring the total to eight, and 8 and 9 no longer fit.
    sources.whereFroms = {address(0), "https://evil.invalid/x", address(1), address(2), address(1)};
    sources.quarantine = {address(2), address(3), address(4), address(5), address(6), address(7), address(8), address(9)};
    LogCapture log;
    // Neither of these two folders exists yet, so handOver has to create the whole path before it
    // can write.
    DownloadSource::handOver(root / "deeper" / "root", sources.make());
    std::string expected;
    for (int i = 0; i < 8; ++i) expected += address(i) + "\n";
    EXPECT_EQ(test::readFile(root / "deeper" / "root" / "download-source"), expected);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"install: noted the kestro.invalid address this launcher was downloaded from"});
}

TEST(DownloadSource, NoAcceptedAddressWritesNothingAndSaysNothing) {
    TempDir root;
    CountingSources sources{{"https://elsewhere.invalid/a"}, {"not a url"}};
    LogCapture log;
    DownloadSource::handOver(root.path(), sources.make());
    EXPECT_EQ(sources.asked, 2);
    EXPECT_FALSE(fs::exists(root / "download-source"));
    EXPECT_TRUE(log.messages().empty());
}

TEST(DownloadSource, ARootThatCannotBeMadeIsLoggedNotThrown) {
    TempDir folder;
    test::writeFile(folder / "file", "x");  // a file where the root's parent should be
    CountingSources sources{{address(1)}, {}};
    LogCapture log;
    // Creating a folder beneath a regular file fails even for root, so the outcome does not hang
    // on who runs the test.
    DownloadSource::handOver(folder / "file" / "root", sources.make());
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("install: could not note the download address: ")) << lines[0];
}

TEST(DownloadSource, RecognisesOnlyAddressesOnTheDownloadDomain) {
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {"https://kestro.invalid/get", true},
        {"http://dl.kestro.invalid/a.zip", true},
        {"https://Sub.Kestro.Invalid:8443/a", true},
        {"https://evilkestro.invalid/a", false},
        {"https://kestro.invalid.evil.invalid/a", false},
        {"https://user@kestro.invalid/a", false},
        {"https://user:pw@kestro.invalid/a", false},
        {"ftp://kestro.invalid/a", false},
        {"https://kestro.invalid/a b", false},
        {"https://kestro.invalid/a\tb", false},
        {"https://kestro.invalid/a\x7f", false},
        {"kestro.invalid/a", false},
        {"https:///a", false},
        {"https://kestro.invalid/" + std::string(2048 - 23, 'a'), true},
        {"https://kestro.invalid/" + std::string(2049 - 23, 'a'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DownloadSource::isKestroAddress(c.text), c.accepted) << c.text.substr(0, 60) << " (" << c.text.size() << ")";
}

TEST(DownloadSource, ReadsTheFreedesktopOriginAndReferrer) {
    TempDir folder;
    if (!setAttribute(folder.path(), "user.xdg.origin.url", address(1)))
        GTEST_SKIP() << "no user attributes on this file system (" << std::strerror(errno) << ")";
    setAttribute(folder.path(), "user.xdg.referrer.url", "https://kestro.invalid/download");
    // The origin comes before the referrer, and the note keeps that order.
    EXPECT_EQ(DownloadSource::whereFroms(folder.path()),
              (std::vector<std::string>{address(1), "https://kestro.invalid/download"}));
    EXPECT_FALSE(DownloadSource::xattr(folder.path(), "user.missing"));
}

TEST(DownloadSource, LooksTheQuarantineEventUpInTheDatabase) {
    TempDir home, item;
    // The identifier is the fourth field. Here it is in lower case with blanks before it and a
    // newline after, and it still has to find the upper-case rows.
    if (!setAttribute(item.path(), "user.com.apple.quarantine", "0083;65a1b2c3;Browser;" + std::string("  0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9\n")))
        GTEST_SKIP() << "no user attributes on this file system";
    // Two rows share kId. Each gives its data address and then its origin, stripped of surrounding
    // blanks, so four addresses come back in row order.
    makeQuarantineDatabase(home.path(), {{kId, address(1), "https://kestro.invalid/"},
                                         {"OTHER", "https://kestro.invalid/other", ""},
                                         {kId, " https://kestro.invalid/b\t", "https://kestro.invalid/c"}});
    EXPECT_EQ(DownloadSource::quarantineURLs(item.path(), home.path()),
              (std::vector<std::string>{address(1), "https://kestro.invalid/", "https://kestro.invalid/b",
                                        "https://kestro.invalid/c"}));
}

TEST(DownloadSource, AMalformedEventIdentifierIsNeverLookedUp) {
    TempDir home, item;
    // Pasted into a query, the quotes would make the condition true for every row. The length
    // equals a real identifier's, so a length check alone would let it pass.
    const std::string injected = "X' OR '1'='1' OR 'X'='XXXXXXXXXXXXXX";  // 36 characters
    ASSERT_EQ(injected.size(), 36u);
    const std::string shortId = kId.substr(1), longId = kId + "0";
    if (!setAttribute(item.path(), "user.probe", "x")) GTEST_SKIP() << "no user attributes on this file system";
    // Every row would match some query built from these identifiers.
    makeQuarantineDatabase(home.path(), {{shortId, address(1), ""}, {longId, address(2), ""}, {kId, address(3), ""}});
    for (const auto& id : {shortId, longId, injected, std::string("")}) {
        SCOPED_TRACE(id);
        setAttribute(item.path(), "user.com.apple.quarantine", "0083;65a1b2c3;Browser;" + id);
        EXPECT_TRUE(DownloadSource::quarantineURLs(item.path(), home.path()).empty());
    }
    // The identifier is well formed and has a row, but it stands third instead of fourth.
    setAttribute(item.path(), "user.com.apple.quarantine", "0083;65a1b2c3;" + kId);  // three fields
    EXPECT_TRUE(DownloadSource::quarantineURLs(item.path(), home.path()).empty());
    // Empty fields keep their places, so the identifier is still the fourth, and a fifth field is
    // ignored.
    setAttribute(item.path(), "user.com.apple.quarantine", "0083;;;" + kId + ";more");
    EXPECT_EQ(DownloadSource::quarantineURLs(item.path(), home.path()), std::vector<std::string>{address(3)});
    EXPECT_TRUE(DownloadSource::quarantineURLs(item.path(), home / "nobody").empty());  // no database
}

TEST(DownloadSource, TheRealSourcesFeedTheNote) {
    TempDir home, item, root;
    if (!setAttribute(item.path(), "user.xdg.origin.url", address(1))) GTEST_SKIP() << "no user attributes";
    setAttribute(item.path(), "user.com.apple.quarantine", "0083;65a1b2c3;Browser;" + kId);
    makeQuarantineDatabase(home.path(), {{kId, address(2), address(1)}});
    // sourcesOf is given only the item, so the database has to be found through HOME.
    test::ScopedEnv fakeHome("HOME", home.path().string());
    DownloadSource::handOver(root.path(), DownloadSource::sourcesOf(item.path()));
    // The attribute supplies address(1) first; the row then adds address(2) and repeats
    // address(1), which is dropped.
    EXPECT_EQ(test::readFile(root / "download-source"), address(1) + "\n" + address(2) + "\n");
}
