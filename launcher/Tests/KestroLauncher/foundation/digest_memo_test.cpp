/*
 * Checks a memo file that spares hashing an unchanged file again. DigestMemo::sha256() returns the
 * file's digest and reports through a flag whether it had to hash; a digest that matches the
 * expected one is stored, a mismatch is not. A stored entry counts only while the file is
 * unchanged and others cannot write the memo. The tests look at digest and flag together through
 * check(), and some fill the memo directly with remember().
 */
#include "foundation/digest_memo.h"

#include "base/errors.h"
#include "base/sha256.h"
#include "base/text.h"
#include "support/caught.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestro;
namespace fs = std::filesystem;

namespace {

// The order of the members matters: memo and file are built from dir, so dir must come first.
// SetUp() then writes the file before each test.
struct DigestMemoTest : ::testing::Test {
    test::TempDir dir;
    fs::path memo = DigestMemo::at(dir.path());
    fs::path file = dir / "runtimes" / "bun";
    std::string bytes = std::string(300000, 'b');

    void SetUp() override { test::writeFile(file, bytes); }

    // The digest and whether it took a hash.
    std::pair<std::string, bool> check(std::string_view expected) const {
        bool hashed = false;
        std::string digest = DigestMemo::sha256(memo, file, expected, &hashed);
        return {digest, hashed};
    }

    // The change time is set by the system and cannot be put back with futimens, unlike the
    // modification time.
    struct timespec changeTime() const {
        struct stat st{};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return st.st_ctim;
    }
};

// The C struct has no comparison of its own, and the rewrite loop below needs one.
bool operator==(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

TEST_F(DigestMemoTest, AMatchIsHashedOnceThenRememberedInAnOwnerOnlyFile) {
    const std::string digest = Sha256::hex(bytes);
    // The expected digest may be in capitals; the one returned is lowercase, and the entry stored
    // here answers the lowercase request that follows.
    EXPECT_EQ(check(asciiUpper(digest)), std::make_pair(digest, true));
    EXPECT_EQ(test::modeOf(memo), 0600u);
    EXPECT_EQ(check(digest), std::make_pair(digest, false));
    // Another expectation is not what was remembered: hashed again.
    EXPECT_EQ(check(Sha256::hex("other")), std::make_pair(digest, true));
}

TEST_F(DigestMemoTest, AMismatchIsNeverRemembered) {
    const std::string digest = Sha256::hex(bytes);
    // The caller gets the file's real digest, not the expected one, and so can see the mismatch.
    EXPECT_EQ(check(Sha256::hex("other")), std::make_pair(digest, true));
    EXPECT_FALSE(fs::exists(memo));
    EXPECT_EQ(check(Sha256::hex("other")), std::make_pair(digest, true));
}

TEST_F(DigestMemoTest, AnyChangeOfTheFileHashesItAgain) {
    struct Case {
        const char* what;
        std::function<void(DigestMemoTest&)> change;
        std::string after;  // the file's bytes afterwards
    };
    // As long as the original, so the size cannot give the change away.
    const std::string same(300000, 'c');
    const std::vector<Case> cases{
        {"rewritten in place, same size, modification time put back",
         [&](DigestMemoTest& t) {
             struct stat st{};
             ASSERT_EQ(::stat(t.file.c_str(), &st), 0);
             const struct timespec recorded = st.st_ctim;
             // Written until the clock moved on, so the change time shows it.
             do {
                 // Opened without truncating, so it stays the same file with the same size.
                 const int fd = ::open(t.file.c_str(), O_WRONLY | O_CLOEXEC);
                 // A failed assertion here leaves only the lambda, and the loop over the cases
                 // goes on.
                 ASSERT_GE(fd, 0);
                 ASSERT_EQ(::pwrite(fd, same.data(), same.size(), 0), static_cast<ssize_t>(same.size()));
                 const struct timespec times[2] = {st.st_atim, st.st_mtim};
                 ASSERT_EQ(::futimens(fd, times), 0);
                 ::close(fd);
             } while (t.changeTime() == recorded);
         },
         same},
        {"replaced by a rename", [&](DigestMemoTest& t) {
             test::writeFile(t.dir / "new", same);
             fs::rename(t.dir / "new", t.file);
         },
         same},
        {"grown", [&](DigestMemoTest& t) { test::writeFile(t.file, t.bytes + "x"); }, std::string(300000, 'b') + "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the original bytes again, whatever the one before it left.
        test::writeFile(file, bytes);
        const std::string digest = Sha256::hex(bytes);
        ASSERT_EQ(check(digest).first, digest);
        // The memo must be answering before the change, or a hash after it would prove nothing.
        ASSERT_FALSE(check(digest).second);
        c.change(*this);
        EXPECT_EQ(check(digest), std::make_pair(Sha256::hex(c.after), true));
    }
}

TEST_F(DigestMemoTest, AMemoOthersCouldWriteCountsForNothing) {
    const std::string digest = Sha256::hex(bytes);
    DigestMemo::remember(memo, file, digest);
    EXPECT_EQ(check(digest), std::make_pair(digest, false));
    // Group write is enough to discount the memo, although the entry in it is still right.
    fs::permissions(memo, fs::perms(0620));
    EXPECT_EQ(check(digest), std::make_pair(digest, true));
    // The hash that matched writes it anew, owner-only.
    EXPECT_EQ(test::modeOf(memo), 0600u);
    EXPECT_EQ(check(digest), std::make_pair(digest, false));
}

TEST_F(DigestMemoTest, EntriesOfOtherFilesAreKeptAndDamagedLinesSkipped) {
    const fs::path other = dir / "runtimes" / "engine";
    test::writeFile(other, "engine");
    DigestMemo::remember(memo, other, Sha256::hex("engine"));
    DigestMemo::remember(memo, file, Sha256::hex(bytes));
    // A damaged line and a cut one do not spoil the others.
    const std::string text = test::readFile(memo);
    // The last line has no line end, like a write that was cut short.
    test::writeFile(memo, "not a record\n" + text + "0123 4");
    // The mode is set explicitly: a memo that others could write would be ignored as a whole, and
    // this test is about single lines.
    fs::permissions(memo, fs::perms(0600));
    EXPECT_FALSE(check(Sha256::hex(bytes)).second);
    // Starts as true, so the false below must have been set by the call.
    bool hashed = true;
    EXPECT_EQ(DigestMemo::sha256(memo, other, Sha256::hex("engine"), &hashed), Sha256::hex("engine"));
    EXPECT_FALSE(hashed);
}

TEST_F(DigestMemoTest, AnUnreadableFileThrows) {
    // A missing file raises an error instead of giving a digest, and the flag argument may be left
    // out.
    EXPECT_TRUE(test::caught<PlatformError>([&] { DigestMemo::sha256(memo, dir / "missing", Sha256::hex("")); }));
    // Remembering a file that is not there does nothing.
    DigestMemo::remember(memo, dir / "missing", Sha256::hex(""));
    EXPECT_FALSE(fs::exists(memo));
}
