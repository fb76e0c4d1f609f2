/*
 * Runs a key store that keeps secrets in files, checking the status of its calls and what they
 * leave on disk. The tests share a fixture with a fresh temporary folder; several add an item,
 * change the files directly and then see what copy makes of them. They reach an item through its
 * path of folder, service and account, so a change of that layout breaks them. The last test calls
 * createPrivateFile by itself for two of the same rules: owner-only modes and no replacing.
 */
#include "Platform/key_store.h"

#include "support/file_mode.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestro;
using kestro::test::modeOf;
using kestro::test::ScopedUmask;
using kestro::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kService = "app.kestro.launcher.tree-signing";

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Members are initialised in the order declared, folder from dir and store from folder, so they
// can't be reordered. Neither "data" nor the folder in it exists at first; the first add has to
// make both.
struct Store {
    TempDir dir;
    fs::path folder = dir / "data" / "kestro-keychain";
    std::unique_ptr<KeyStore> store = makeFileKeyStore(folder);
    fs::path item(std::string_view account) const { return folder / kService / account; }
};

}  // namespace

TEST(KeyStore, AddsAnItemOnceAndReadsItBack) {
    Store s;
    // Filled beforehand, so the empty result below shows that a miss clears the caller's buffer.
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_EQ(s.store->copy(kService, "p256", out), KeyStore::kNotFound);
    EXPECT_TRUE(out.empty());

    // 34 bytes ending in a NUL and a newline, which text handling could cut off. Without the
    // length 2 the literal would end at its NUL.
    const auto secret = bytesOf(std::string(32, '\x7f') + std::string("\0\n", 2));
    ASSERT_EQ(s.store->add(kService, "p256", "Kestro app signing key", secret), KeyStore::kSuccess);
    ASSERT_EQ(s.store->copy(kService, "p256", out), KeyStore::kSuccess);
    EXPECT_EQ(out, secret);
    EXPECT_EQ(test::readFile(s.item("p256")), std::string(secret.begin(), secret.end()));

    // An item is never replaced.
    EXPECT_EQ(s.store->add(kService, "p256", "Kestro app signing key", bytesOf("other")), KeyStore::kDuplicate);
    ASSERT_EQ(s.store->copy(kService, "p256", out), KeyStore::kSuccess);
    EXPECT_EQ(out, secret);
    // Other accounts of the service are still missing; no temporary file is left over.
    EXPECT_EQ(s.store->copy(kService, "mldsa44-seed", out), KeyStore::kNotFound);
    EXPECT_EQ(std::distance(fs::directory_iterator(s.folder / kService), fs::directory_iterator()), 1);
}

TEST(KeyStore, OwnerOnlyWhateverTheUmask) {
    Store s;
    {
        // This mask takes the owner's write bit too: a file created with 0600 would come out as
        // 0400 and a folder created with 0700 as 0500, where a user other than root could not add
        // the item. The modes below can't come from the creation mode alone.
        ScopedUmask mask(0277);
        ASSERT_EQ(s.store->add(kService, "p256", "label", bytesOf("secret")), KeyStore::kSuccess);
    }
    // Root passes every permission check, so the modes themselves are what counts.
    EXPECT_EQ(modeOf(s.folder), 0700u);
    EXPECT_EQ(modeOf(s.folder / kService), 0700u);
    EXPECT_EQ(modeOf(s.item("p256")), 0600u);
    std::vector<uint8_t> out;
    EXPECT_EQ(s.store->copy(kService, "p256", out), KeyStore::kSuccess);
}

TEST(KeyStore, NamesThatCannotBeFileNamesAreRefused) {
    Store s;
    std::vector<uint8_t> out;
    // Tried as an account in add and as a service in copy, so both parts of the path are covered.
    // Joined unchecked, "../p256" would climb out of the service's folder.
    for (const std::string_view bad : {"", ".", "..", ".hidden", "a/b", "../p256", "p 256", "p256\n"}) {
        EXPECT_EQ(s.store->add(kService, bad, "label", bytesOf("x")), KeyStore::kParam) << bad;
        EXPECT_EQ(s.store->copy(bad, "p256", out), KeyStore::kParam) << bad;
    }
    // A refused name leaves nothing on disk, not even the store's folder.
    EXPECT_FALSE(fs::exists(s.folder));
}

TEST(KeyStore, WithoutAnAbsoluteFolderNothingIsAvailable) {
    auto store = makeFileKeyStore("relative/kestro-keychain");
    std::vector<uint8_t> out;
    EXPECT_EQ(store->copy(kService, "p256", out), KeyStore::kNotAvailable);
    EXPECT_EQ(store->add(kService, "p256", "label", bytesOf("x")), KeyStore::kNotAvailable);
    EXPECT_EQ(makeFileKeyStore({})->copy(kService, "p256", out), KeyStore::kNotAvailable);
}

TEST(KeyStore, RefusesWhatIsNotThisUsersAlone) {
    struct Case {
        const char* what;
        std::function<void(const Store&)> spoil;
    };
    const std::vector<Case> cases{
        {"item readable by the group", [](const Store& s) { fs::permissions(s.item("p256"), fs::perms(0640)); }},
        {"item readable by others", [](const Store& s) { fs::permissions(s.item("p256"), fs::perms(0604)); }},
        {"item is a symbolic link",
         [](const Store& s) {
             // A rename keeps the mode and owner, so the link is the one thing left to refuse.
             fs::rename(s.item("p256"), s.dir / "elsewhere");
             fs::create_symlink(s.dir / "elsewhere", s.item("p256"));
         }},
        {"item is a folder",
         [](const Store& s) {
             fs::remove(s.item("p256"));
             fs::create_directory(s.item("p256"));
             // Without bits for group or others, the folder can be refused just for its type.
             fs::permissions(s.item("p256"), fs::perms(0700));
         }},
        {"item is a FIFO",
         [](const Store& s) {
             fs::remove(s.item("p256"));
             // Opening a FIFO for reading normally waits for a writer, and none comes here: a copy
             // that waited would hang the test.
             ASSERT_EQ(::mkfifo(s.item("p256").c_str(), 0600), 0);
         }},
        {"item is too large", [](const Store& s) { test::writeFile(s.item("p256"), std::string(5000, 'x')); }},
        {"service folder open to others",
         [](const Store& s) { fs::permissions(s.folder / kService, fs::perms(0755)); }},
        {"store folder open to others", [](const Store& s) { fs::permissions(s.folder, fs::perms(0711)); }},
        {"store folder is a symbolic link",
         [](const Store& s) {
             fs::rename(s.folder, s.dir / "moved");
             fs::create_directory_symlink(s.dir / "moved", s.folder);
         }},
    };
    for (const auto& c : cases) {
        // A new store for each case, so one case's damage can't cause another's refusal.
        Store s;
        ASSERT_EQ(s.store->add(kService, "p256", "label", bytesOf("secret")), KeyStore::kSuccess);
        c.spoil(s);
        std::vector<uint8_t> out;
        EXPECT_EQ(s.store->copy(kService, "p256", out), KeyStore::kRefused) << c.what;
        EXPECT_TRUE(out.empty()) << c.what;
    }
}

TEST(KeyStore, RefusesAnItemOfAnotherOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    Store s;
    ASSERT_EQ(s.store->add(kService, "p256", "label", bytesOf("secret")), KeyStore::kSuccess);
    ASSERT_EQ(::chown(s.item("p256").c_str(), 12345, 12345), 0);
    std::vector<uint8_t> out;
    EXPECT_EQ(s.store->copy(kService, "p256", out), KeyStore::kRefused);
    // Given back to root, so that the next refusal comes from the service folder's owner.
    ASSERT_EQ(::chown(s.item("p256").c_str(), 0, 0), 0);
    ASSERT_EQ(::chown((s.folder / kService).c_str(), 12345, 12345), 0);
    EXPECT_EQ(s.store->copy(kService, "p256", out), KeyStore::kRefused);
}

TEST(KeyStore, AFolderThatCannotBeMadeIsAnError) {
    Store s;
    // A file at the store's own path is refused by add and copy alike. One level up, as for t
    // below, the folder can't be made, and add reports kIO.
    test::writeFile(s.folder, "a file where the store should be");
    std::vector<uint8_t> out;
    EXPECT_EQ(s.store->add(kService, "p256", "label", bytesOf("x")), KeyStore::kRefused);
    EXPECT_EQ(s.store->copy(kService, "p256", out), KeyStore::kRefused);

    Store t;
    test::writeFile(t.folder.parent_path(), "a file where the store's parent should be");
    EXPECT_EQ(t.store->add(kService, "p256", "label", bytesOf("x")), KeyStore::kIO);
}

TEST(CreatePrivateFile, WritesOwnerOnlyAndNeverReplaces) {
    TempDir dir;
    const fs::path file = dir / "key";
    {
        ScopedUmask mask(0277);
        // The result is 0 or an errno value, not a KeyStore status.
        ASSERT_EQ(createPrivateFile(file, "first\n"), 0);
    }
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(test::readFile(file), "first\n");

    EXPECT_EQ(createPrivateFile(file, "second\n"), EEXIST);
    EXPECT_EQ(test::readFile(file), "first\n");
    // A missing parent is not made, unlike in the store's add.
    EXPECT_EQ(createPrivateFile(dir / "missing" / "key", "x"), ENOENT);
    // Nothing but the one file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}
