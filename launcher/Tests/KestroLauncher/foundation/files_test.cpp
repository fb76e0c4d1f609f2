#include "foundation/files.h"

#include "foundation/errors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestro;
using kestro::test::TempDir;
namespace fs = std::filesystem;

TEST(Files, AtomicWriteReplacesTheWholeFileAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path file = dir / "launcher-state.json";
    writeFileAtomic(file, "first, a longer text");
    writeFileAtomic(file, "second", {.mode = 0600, .sync = true});
    EXPECT_EQ(readFile(file), "second");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, FailedAtomicWriteThrowsAndKeepsTheOldFile) {
    TempDir dir;
    // A folder in the way: the rename cannot replace it.
    fs::create_directories(dir / "state" / "inner");
    EXPECT_THROW(writeFileAtomic(dir / "state", "x"), PlatformError);
    EXPECT_TRUE(fs::is_directory(dir / "state" / "inner"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // No folder to write into.
    EXPECT_THROW(writeFileAtomic(dir / "missing" / "file", "x"), PlatformError);
}

TEST(Files, ReadFileTellsMissingFromUnreadable) {
    TempDir dir;
    EXPECT_EQ(readFileIfExists(dir / "missing"), std::nullopt);
    fs::create_directories(dir / "folder");
    EXPECT_THROW(readFileIfExists(dir / "folder"), PlatformError);
    try {
        readFile(dir / "missing");
        FAIL();
    } catch (const PlatformError& error) {
        EXPECT_NE(std::string(error.what()).find("missing"), std::string::npos);
    }
}
