#include "trust/tree_signer.h"

#include "LauncherUI/pq/kestro_pq.h"
#include "Platform/key_store.h"
#include "base/errors.h"
#include "support/log_capture.h"
#include "support/caught.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

using namespace kestro;
using kestro::test::LogCapture;
using kestro::test::ScopedEnv;
using kestro::test::modeOf;
using kestro::test::ScopedUmask;
using kestro::test::TempDir;
using ::testing::Contains;
namespace fs = std::filesystem;

extern char** environ;

namespace {

std::vector<uint8_t> publicOf(const TreeSigner& signer) {
    const auto point = signer.key().publicX963();
    return {point.begin(), point.end()};
}

std::optional<std::array<uint8_t, 32>> seedOf(const TreeSigner& signer) {
    std::array<uint8_t, 32> seed{};
    if (!signer.copySeed(seed)) return std::nullopt;
    return seed;
}

// The text of what making a signer throws; none when it is made.
template <typename E = Error, typename... Arguments>
std::optional<std::string> refusal(Arguments&... arguments) {
    const auto error = test::caught<E>([&] { TreeSigner signer(arguments...); });
    return error ? std::optional<std::string>(error->what()) : std::nullopt;
}

std::string seedFileText(size_t bytes) { return kpq_base64(std::vector<uint8_t>(bytes, 0x5a)) + "\n"; }

// A keychain whose answers the test chooses; an added item reads back.
struct FakeKeyStore : KeyStore {
    std::map<std::string, std::pair<int, std::vector<uint8_t>>, std::less<>> items;
    std::map<std::string, int, std::less<>> addStatus;

    int copy(std::string_view, std::string_view account, std::vector<uint8_t>& out) override {
        const auto found = items.find(account);
        if (found == items.end()) return kNotFound;
        out = found->second.second;
        return found->second.first;
    }
    int add(std::string_view, std::string_view account, std::string_view, std::span<const uint8_t> secret) override {
        const auto status = addStatus.find(account);
        if (status != addStatus.end() && status->second != 0) return status->second;
        items[std::string(account)] = {kSuccess, {secret.begin(), secret.end()}};
        return kSuccess;
    }
};

// Every test runs with its own home and data folder, so no real key store is touched.
class TreeSignerTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv keyFileUnset{"KESTRO_LAUNCHER_KEY_FILE", std::nullopt};
    LauncherPaths paths{dir / "root", false, std::nullopt};
    fs::path items = dir / "data" / "kestro-keychain" / "app.kestro.launcher.tree-signing";
    fs::path keyFile = dir / "keys" / "deep" / "tree.pem";
    fs::path seedFile = dir / "keys" / "deep" / "tree.pem.mldsa44";

    void SetUp() override {
        fs::create_directories(paths.root);
        fs::create_directories(dir / "home");
    }

    std::string signingPub() const { return test::readFile(paths.root / "signing.pub"); }
};

}  // namespace

TEST_F(TreeSignerTest, KeychainKeysAreMadeOnceAndSharedByEveryRoot) {
    std::vector<uint8_t> key, seed;
    {
        LogCapture log;
        const TreeSigner signer(paths);
        EXPECT_THAT(log.messages(), Contains("signing: generated a keychain key"));
        EXPECT_THAT(log.messages(), Contains("signing: generated a post-quantum keychain key"));
        ASSERT_TRUE(signer.hasSeed());
        key = publicOf(signer);
        const auto copied = *seedOf(signer);
        seed.assign(copied.begin(), copied.end());
        EXPECT_EQ(signingPub(), signer.key().publicPem());
        EXPECT_EQ(signer.root(), paths.root);
    }
    EXPECT_EQ(fs::file_size(items / "p256"), 32u);
    EXPECT_EQ(test::readFile(items / "mldsa44-seed"), std::string(seed.begin(), seed.end()));
    EXPECT_FALSE(fs::exists(keyFile));

    // A later launcher, of this root or an isolated one, loads the same keys.
    LauncherPaths isolated{dir / "other-root", true, std::nullopt};
    fs::create_directories(isolated.root);
    for (const auto& where : {paths, isolated}) {
        LogCapture log;
        const TreeSigner again(where);
        EXPECT_EQ(publicOf(again), key);
        const auto copied = *seedOf(again);
        EXPECT_EQ(std::vector<uint8_t>(copied.begin(), copied.end()), seed);
        EXPECT_TRUE(log.messages().empty()) << log.messages().front();
        EXPECT_EQ(test::readFile(where.root / "signing.pub"), again.key().publicPem());
    }
}

TEST_F(TreeSignerTest, ABlankKeyFileVariableMeansTheKeychain) {
    ScopedEnv blank{"KESTRO_LAUNCHER_KEY_FILE", " \t\n "};
    const TreeSigner signer(paths);
    EXPECT_TRUE(fs::exists(items / "p256"));
    EXPECT_TRUE(fs::exists(items / "mldsa44-seed"));
}

TEST_F(TreeSignerTest, AKeyFileIsMadeOwnerOnlyInFoldersMadeForIt) {
    ScopedEnv named{"KESTRO_LAUNCHER_KEY_FILE", "  " + keyFile.string() + "\n"};
    std::vector<uint8_t> key;
    {
        LogCapture log;
        ScopedUmask mask(0277);
        const TreeSigner signer(paths);
        EXPECT_THAT(log.messages(), Contains("signing: generated a key file at " + keyFile.string()));
        EXPECT_THAT(log.messages(), Contains("signing: generated a post-quantum key file at " + seedFile.string()));
        key = publicOf(signer);
        ASSERT_TRUE(signer.hasSeed());
        EXPECT_EQ(test::readFile(seedFile), kpq_base64(*seedOf(signer)) + "\n");
    }
    // Tests run as root, so readability proves nothing: the modes are what counts.
    EXPECT_EQ(modeOf(keyFile), 0600u);
    EXPECT_EQ(modeOf(seedFile), 0600u);
    EXPECT_FALSE(fs::exists(dir / "data" / "kestro-keychain"));

    // The key file is the PEM the openssl tool reads, and signing.pub is its public key.
    const fs::path pub = dir / "openssl.pub";
    ASSERT_EQ(std::system(("openssl pkey -in " + keyFile.string() + " -pubout -out " + pub.string()).c_str()), 0);
    EXPECT_EQ(test::readFile(pub), signingPub());
    EXPECT_TRUE(test::readFile(keyFile).starts_with("-----BEGIN PRIVATE KEY-----\n"));

    const TreeSigner again(paths);
    EXPECT_EQ(publicOf(again), key);
    EXPECT_EQ(test::readFile(seedFile), kpq_base64(*seedOf(again)) + "\n");
}

TEST_F(TreeSignerTest, AKeyFileUnderTheHomeFolder) {
    ScopedEnv named{"KESTRO_LAUNCHER_KEY_FILE", "~/tree.pem"};
    const TreeSigner signer(paths);
    EXPECT_TRUE(fs::exists(dir / "home" / "tree.pem"));
    EXPECT_TRUE(fs::exists(dir / "home" / "tree.pem.mldsa44"));
}

TEST_F(TreeSignerTest, AKeyFileOpenToOthersIsRefused) {
    ScopedEnv named{"KESTRO_LAUNCHER_KEY_FILE", keyFile.string()};
    const std::vector<uint8_t> key = publicOf(TreeSigner(paths));
    for (const mode_t mode : {0640, 0604, 0660, 0644}) {
        fs::permissions(keyFile, fs::perms(mode));
        EXPECT_EQ(refusal<LauncherError>(paths), keyFile.string() + " must not be readable by other users (chmod 600).")
            << std::oct << mode;
    }
    for (const mode_t mode : {0600, 0700, 0400}) {
        fs::permissions(keyFile, fs::perms(mode));
        EXPECT_EQ(publicOf(TreeSigner(paths)), key) << std::oct << mode;
    }
    // A link is judged by its own mode, and refused alike.
    fs::rename(keyFile, dir / "real.pem");
    fs::create_symlink(dir / "real.pem", keyFile);
    EXPECT_THROW(TreeSigner{paths}, LauncherError);
}

TEST_F(TreeSignerTest, AKeyFileThatIsNoKeyFailsTheSigner) {
    ScopedEnv named{"KESTRO_LAUNCHER_KEY_FILE", keyFile.string()};
    const auto fails = [&](const std::string& contents) {
        fs::remove_all(keyFile);
        test::writeFile(keyFile, contents);
        fs::permissions(keyFile, fs::perms(0600));
        EXPECT_EQ(refusal<PlatformError>(paths), "Could not read the signing key in " + keyFile.string() +
                                                     ": it is not a P-256 private key in PEM form.")
            << contents;
    };
    fails("");
    fails("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    fails(P256Key::generate().publicPem());
    // A folder where the key file should be cannot be read.
    fs::remove_all(keyFile);
    fs::create_directories(keyFile);
    fs::permissions(keyFile, fs::perms(0700));
    EXPECT_THROW(TreeSigner{paths}, PlatformError);
    // A file where its folder should be: the key can't be made.
    ScopedEnv under{"KESTRO_LAUNCHER_KEY_FILE", (dir / "keys" / "deep" / "tree.pem" / "x" / "k.pem").string()};
    fs::remove_all(keyFile);
    test::writeFile(keyFile, "file");
    EXPECT_THROW(TreeSigner{paths}, PlatformError);
    EXPECT_FALSE(fs::exists(paths.root / "signing.pub"));
}

TEST_F(TreeSignerTest, SeedFileProblemsLeaveTheClassicalKey) {
    ScopedEnv named{"KESTRO_LAUNCHER_KEY_FILE", keyFile.string()};
    const std::vector<uint8_t> key = publicOf(TreeSigner(paths));
    const std::string notASeed = "signing: " + seedFile.string() + " is not an ML-DSA-44 seed";
    const std::string tooOpen = "signing: " + seedFile.string() + " must not be readable by other users (chmod 600)";
    struct Case {
        const char* what;
        std::string contents;
        mode_t mode;
        std::optional<std::string> logged;  // none: the seed loads
    };
    const std::vector<Case> cases{
        {"31 bytes", seedFileText(31), 0600, notASeed},
        {"33 bytes", seedFileText(33), 0600, notASeed},
        {"not base64", "not a seed!\n", 0600, notASeed},
        {"open to others", seedFileText(32), 0644, tooOpen},
        {"open to the group", seedFileText(32), 0640, tooOpen},
        {"blank lines after it", seedFileText(32) + "\n\n  \n", 0600, std::nullopt},
        {"no line end", kpq_base64(std::vector<uint8_t>(32, 0x5a)), 0600, std::nullopt},
    };
    for (const auto& c : cases) {
        test::writeFile(seedFile, c.contents);
        fs::permissions(seedFile, fs::perms(c.mode));
        LogCapture log;
        const TreeSigner signer(paths);
        EXPECT_EQ(publicOf(signer), key) << c.what;
        if (c.logged) {
            EXPECT_FALSE(signer.hasSeed()) << c.what;
            EXPECT_EQ(log.messages(), std::vector<std::string>{*c.logged}) << c.what;
        } else {
            ASSERT_TRUE(signer.hasSeed()) << c.what;
            std::array<uint8_t, 32> written{};
            written.fill(0x5a);
            EXPECT_EQ(*seedOf(signer), written) << c.what;
            EXPECT_TRUE(log.messages().empty()) << c.what;
        }
        // A seed that can't be read is never replaced.
        EXPECT_EQ(test::readFile(seedFile), c.contents) << c.what;
    }
}

TEST_F(TreeSignerTest, KeychainSeedOfTheWrongLengthIsNotUsed) {
    auto store = makeFileKeyStore(dir / "data" / "kestro-keychain");
    ASSERT_EQ(store->add(TreeSigner::keychainService, "mldsa44-seed", "label", std::vector<uint8_t>(16, 1)), 0);
    LogCapture log;
    const TreeSigner signer(paths);
    EXPECT_FALSE(signer.hasSeed());
    EXPECT_THAT(log.messages(), Contains("signing: the post-quantum key isn't readable from the keychain (0); "
                                         "signing with the classical key only"));
}

TEST_F(TreeSignerTest, KeychainStatusesReachTheMessages) {
    const auto throwsText = [&](FakeKeyStore& store, const std::string& text) {
        EXPECT_EQ(refusal(paths, store), text);
    };
    FakeKeyStore unreadable;
    unreadable.items["p256"] = {KeyStore::kRefused, {}};
    throwsText(unreadable, "Could not read the signing key from the key store (-25293).");
    FakeKeyStore full;
    full.addStatus["p256"] = KeyStore::kDuplicate;
    throwsText(full, "Could not store the signing key in the key store (-25299).");
    for (const auto& bad : {std::vector<uint8_t>(31, 1), std::vector<uint8_t>(32, 0), std::vector<uint8_t>(32, 0xff)}) {
        FakeKeyStore wrong;
        wrong.items["p256"] = {KeyStore::kSuccess, bad};
        throwsText(wrong, "The signing key in the key store is not a P-256 private key.");
    }

    // Seed failures only log.
    FakeKeyStore noSeedRoom;
    noSeedRoom.addStatus["mldsa44-seed"] = KeyStore::kIO;
    {
        LogCapture log;
        const TreeSigner signer(paths, noSeedRoom);
        EXPECT_FALSE(signer.hasSeed());
        EXPECT_THAT(log.messages(), Contains("signing: could not store the post-quantum key in the keychain (-36); "
                                             "signing with the classical key only"));
        EXPECT_THAT(log.messages(), Contains("signing: generated a keychain key"));
    }
    FakeKeyStore lockedSeed;
    lockedSeed.items["mldsa44-seed"] = {KeyStore::kRefused, {}};
    LogCapture log;
    EXPECT_FALSE(TreeSigner(paths, lockedSeed).hasSeed());
    EXPECT_THAT(log.messages(), Contains("signing: the post-quantum key isn't readable from the keychain (-25293); "
                                         "signing with the classical key only"));
}

TEST_F(TreeSignerTest, AKeychainFolderOpenToOthersIsRefused) {
    const TreeSigner first(paths);
    fs::permissions(items.parent_path(), fs::perms(0755));
    EXPECT_EQ(refusal<LauncherError>(paths), "Could not read the signing key from the key store (-25293).");
}

TEST_F(TreeSignerTest, SigningPubIsWrittenOnlyWhenItDiffers) {
    const fs::path pub = paths.root / "signing.pub";
    std::string text;
    {
        const TreeSigner signer(paths);
        text = signer.key().publicPem();
    }
    ASSERT_EQ(test::readFile(pub), text);
    ASSERT_TRUE(text.ends_with("-----END PUBLIC KEY-----\n"));
    ASSERT_FALSE(text.ends_with("\n\n"));

    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(pub, past);
    const auto inode = [&] {
        struct stat info {};
        ::stat(pub.c_str(), &info);
        return info.st_ino;
    };
    const auto before = inode();
    { const TreeSigner unchanged(paths); }
    EXPECT_EQ(fs::last_write_time(pub), past);
    EXPECT_EQ(inode(), before);

    for (const std::string& stale : {text.substr(0, text.size() - 1), std::string("other\n"), text + "\n"}) {
        test::writeFile(pub, stale);
        const TreeSigner rewrites(paths);
        EXPECT_EQ(test::readFile(pub), text);
    }

    // signing.pub that can't be written fails the signer.
    fs::remove(pub);
    fs::create_directories(pub / "inside");
    EXPECT_THROW(TreeSigner{paths}, PlatformError);
}

TEST_F(TreeSignerTest, VerifiesOnlyItsOwnSignatures) {
    ScopedEnv named{"KESTRO_LAUNCHER_KEY_FILE", keyFile.string()};
    const TreeSigner signer(paths);
    ScopedEnv other{"KESTRO_LAUNCHER_KEY_FILE", (dir / "other.pem").string()};
    const TreeSigner stranger(paths);
    const std::string tree(40, 'a');

    const std::string note = kpq_base64(kpq_bytes(signer.key().signDer(kpq_bytes(TreeSigner::treeMessage(tree)))));
    EXPECT_EQ(TreeSigner::treeMessage(tree), "kestro-tree-v1\n" + tree + "\n");
    EXPECT_TRUE(signer.verify(tree, note));
    EXPECT_TRUE(signer.verify(tree, " \n" + note + "\n\n"));  // git keeps a line end
    EXPECT_FALSE(signer.verify(std::string(40, 'b'), note));
    EXPECT_FALSE(stranger.verify(tree, note));
    EXPECT_FALSE(signer.verify(tree, note.substr(1)));
    EXPECT_FALSE(signer.verify(tree, ""));
    EXPECT_FALSE(signer.verify(tree, "not base64!"));

    const auto message = kpq_tree_signed_bytes(tree);
    const auto raw = signer.key().signRaw(message);
    EXPECT_TRUE(signer.p256Verify(message, raw));
    EXPECT_FALSE(stranger.p256Verify(message, raw));
    EXPECT_FALSE(signer.p256Verify(message, std::span<const uint8_t>(raw).first(63)));
}

TEST_F(TreeSignerTest, NoKeyByteLeavesTheStore) {
    ScopedEnv named{"KESTRO_LAUNCHER_KEY_FILE", keyFile.string()};
    LogCapture log;
    std::vector<std::string> texts;
    { const TreeSigner made(paths); }
    fs::permissions(keyFile, fs::perms(0644));
    texts.push_back(refusal(paths).value_or("no error"));
    fs::permissions(keyFile, fs::perms(0600));
    test::writeFile(seedFile, test::readFile(seedFile) + "x");
    { const TreeSigner loaded(paths); }
    for (const auto& line : log.messages()) texts.push_back(line);
    for (char** entry = environ; *entry; ++entry) texts.emplace_back(*entry);

    // The base64 body of the key and of the seed, line by line.
    std::vector<std::string> secrets;
    for (const auto& file : {keyFile, seedFile}) {
        const std::string text = test::readFile(file);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            if (line.size() > 16 && !line.starts_with("-----")) secrets.push_back(line.substr(0, 16));
            at = end + 1;
        }
    }
    ASSERT_GE(secrets.size(), 3u);
    for (const auto& secret : secrets)
        for (const auto& text : texts) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(texts.front(), keyFile.string() + " must not be readable by other users (chmod 600).");
}
