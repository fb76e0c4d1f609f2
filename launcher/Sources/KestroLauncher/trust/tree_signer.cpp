/*
 * Loads or makes the two secrets a TreeSigner holds, a P-256 key and an optional ML-DSA-44 seed,
 * then publishes the public key and checks P-256 signatures with it. The public constructors end
 * in the private one, which takes both secrets from the same source: a key file if one is named,
 * else a keychain. The key comes first and throws when it can't be had; the seed follows, and its
 * refusals are logged and leave hasSeed_ false. signing.pub is written last, once the key is
 * loaded or stored.
 */
#include "trust/tree_signer.h"

#include "LauncherUI/pq/kestro_pq.h"
#include "Platform/key_store.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace kestro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeyAccount = "p256";
constexpr std::string_view kSeedAccount = "mldsa44-seed";
// A PEM key or a base64 seed is a few hundred bytes.
constexpr off_t kMaxKeyFileBytes = 64 * 1024;

// Text that held a secret, wiped when it goes.
struct SecretText {
    // The destructor wipes only the buffer held at the end, so reserve or resize before secret
    // text goes in; growing later would leave the old contents in freed memory.
    std::string bytes;
    ~SecretText() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The same for raw key bytes. A vector moved in hands over its buffer, so no second copy is left
// behind.
struct SecretBytes {
    std::vector<uint8_t> bytes;
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string permissionMessage(const fs::path& path) {
    return path.string() + " must not be readable by other users (chmod 600).";
}

// The path KESTRO_LAUNCHER_KEY_FILE names, when it names one.
std::optional<fs::path> keyFilePath() {
    const char* given = std::getenv("KESTRO_LAUNCHER_KEY_FILE");
    // Unset and blank both count as no key file, which sends the constructor to the keychain.
    const std::string_view value = trimWhitespace(given ? given : "");
    if (value.empty()) return std::nullopt;
    const auto expanded = expandTilde(value);
    if (!expanded) throw LauncherError("KESTRO_LAUNCHER_KEY_FILE starts with ~, but this user has no home folder.");
    return fs::absolute(*expanded);
}

// Opens an existing key or seed file for reading without following a link
// or blocking on a FIFO; the descriptor must be a regular file of sane size.
// False with errno set when it can't be opened or isn't such a file.
bool openKeyFile(const fs::path& path, struct stat& info, UniqueFd& fd) {
    fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // From here on info describes the opened descriptor, not the path, so callers can judge the
    // mode of the very file they read.
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return false;
    if (!S_ISREG(info.st_mode) || info.st_size > kMaxKeyFileBytes) {
        // fstat succeeded, so errno holds no cause yet; the key loader builds its error from this
        // value.
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    return true;
}

// The whole opened file, read straight into the text.
bool readSecret(int fd, const struct stat& info, SecretText& text) {
    // Sized from fstat and filled in place, so the string never grows while it holds the secret.
    text.bytes.resize(static_cast<size_t>(info.st_size));
    return readExactly(fd, std::span(reinterpret_cast<uint8_t*>(text.bytes.data()), text.bytes.size()));
}

// RAND_bytes reports success only with 1; after anything else the bytes must not be used as a
// seed.
bool freshSeed(std::array<uint8_t, 32>& out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

// Only a path that doesn't exist leads to a new key. A file that is too open, unreadable or
// malformed throws instead, because a replacement key could not verify trees signed with the old
// one.
P256Key loadOrCreateFileKey(const fs::path& path) {
    struct stat info {};
    // lstat looks at a link itself, so a dangling link counts as present and is refused below
    // instead of passing for a missing file.
    if (::lstat(path.c_str(), &info) == 0) {
        // Any group or other bit refuses the file: 0600 & 077 is 0 and passes, 0640 & 077 is 040
        // and throws.
        if ((info.st_mode & 077) != 0) throw LauncherError(permissionMessage(path));
        UniqueFd fd;
        if (!openKeyFile(path, info, fd)) throw PlatformError::fromErrno(errno, "Could not read " + path.string());
        // Checked again on what was opened: the file may have been swapped since.
        if ((info.st_mode & 077) != 0) throw LauncherError(permissionMessage(path));
        SecretText text;
        if (!readSecret(fd.get(), info, text)) throw PlatformError::fromErrno(errno, "Could not read " + path.string());
        try {
            return P256Key::fromPem(text.bytes);
        } catch (const PlatformError& error) {
            // Domain and code stay those of the parse error; only the text changes, to name the
            // file.
            throw PlatformError(error.domain(), error.code(),
                                "Could not read the signing key in " + path.string() +
                                    ": it is not a P-256 private key in PEM form.");
        }
    }
    // The branch above returns or throws, so errno here is still the one lstat set.
    if (errno != ENOENT) throw PlatformError::fromErrno(errno, "Could not read the attributes of " + path.string());

    P256Key key = P256Key::generate();
    createFolders(path.parent_path());
    const SecretText pem{key.pem()};
    // The key is returned only once it is on disk; otherwise trees would be signed with a key that
    // the next start could not load.
    if (createPrivateFile(path, pem.bytes) != 0) throw LauncherError("Could not write " + path.string() + ".");
    log("signing: generated a key file at " + path.string());
    return key;
}

// True with seed filled, or false when signing has to do without it. A bad seed file is logged and
// left as it is, unlike a bad key file, which throws.
bool loadOrCreateFileSeed(const fs::path& path, std::array<uint8_t, 32>& seed) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        bool written = false;
        if (freshSeed(seed)) {
            const SecretText encoded{kpq_base64(seed)};
            SecretText text;
            text.bytes.reserve(encoded.bytes.size() + 1);  // no reallocation leaves a copy behind
            text.bytes.append(encoded.bytes).push_back('\n');
            written = createPrivateFile(path, text.bytes) == 0;
        }
        // Covers both a failed random draw and a failed write. A seed that was not stored is
        // wiped, since the next start could not load it again.
        if (!written) {
            OPENSSL_cleanse(seed.data(), seed.size());
            log("signing: could not write " + path.string() + "; signing with the classical key only");
            return false;
        }
        log("signing: generated a post-quantum key file at " + path.string());
        return true;
    }
    // Unreadable attributes are passed over here; reading then decides.
    const auto tooOpen = [&] {
        log("signing: " + path.string() + " must not be readable by other users (chmod 600)");
        return false;
    };
    const auto notASeed = [&] {
        log("signing: " + path.string() + " is not an ML-DSA-44 seed");
        return false;
    };
    // A failed lstat leaves st_mode at its initial 0. A file that exists has type bits in its
    // mode, so 0 can only mean that case.
    if (info.st_mode != 0 && (info.st_mode & 077) != 0) return tooOpen();
    UniqueFd fd;
    if (!openKeyFile(path, info, fd)) return notASeed();
    if ((info.st_mode & 077) != 0) return tooOpen();
    SecretText text;
    if (!readSecret(fd.get(), info, text)) return notASeed();
    // The trim drops the line feed that was added when the file was made.
    std::optional<std::vector<uint8_t>> decoded = kpq_unbase64(trimWhitespace(text.bytes));
    if (!decoded) return notASeed();
    const SecretBytes bytes{std::move(*decoded)};
    // Checked before the copy, which has room for exactly 32 bytes; text that decodes to 31 or 33
    // is refused.
    if (bytes.bytes.size() != seed.size()) return notASeed();
    std::copy(bytes.bytes.begin(), bytes.bytes.end(), seed.begin());
    return true;
}

// Only kNotFound makes a new key. Any other failure throws, so a store that can't be read for the
// moment is not taken for an empty one.
P256Key loadOrCreateKeychainKey(KeyStore& keychain) {
    SecretBytes raw;
    int status = keychain.copy(TreeSigner::keychainService, kKeyAccount, raw.bytes);
    if (status == KeyStore::kSuccess) {
        try {
            return P256Key::fromRaw(raw.bytes);
        } catch (const PlatformError& error) {
            throw PlatformError(error.domain(), error.code(),
                                "The signing key in the key store is not a P-256 private key.");
        }
    }
    if (status == KeyStore::kNotFound) {
        P256Key key = P256Key::generate();
        std::array<uint8_t, 32> scalar = key.raw();
        status = keychain.add(TreeSigner::keychainService, kKeyAccount, "Kestro app signing key", scalar);
        // Wiped before the status is looked at, so the return and the throw below are both
        // covered.
        OPENSSL_cleanse(scalar.data(), scalar.size());
        if (status == KeyStore::kSuccess) {
            log("signing: generated a keychain key");
            return key;
        }
        throw LauncherError("Could not store the signing key in the key store (" + std::to_string(status) + ").");
    }
    throw LauncherError("Could not read the signing key from the key store (" + std::to_string(status) + ").");
}

bool loadOrCreateKeychainSeed(KeyStore& keychain, std::array<uint8_t, 32>& seed) {
    SecretBytes data;
    int status = keychain.copy(TreeSigner::keychainService, kSeedAccount, data.bytes);
    // An entry of any other length matches neither condition and ends at the last log line; it is
    // not overwritten.
    if (status == KeyStore::kSuccess && data.bytes.size() == seed.size()) {
        std::copy(data.bytes.begin(), data.bytes.end(), seed.begin());
        return true;
    }
    if (status == KeyStore::kNotFound && freshSeed(seed)) {
        status = keychain.add(TreeSigner::keychainService, kSeedAccount, "Kestro app signing key (post-quantum)", seed);
        if (status == KeyStore::kSuccess) {
            log("signing: generated a post-quantum keychain key");
            return true;
        }
        OPENSSL_cleanse(seed.data(), seed.size());
        log("signing: could not store the post-quantum key in the keychain (" + std::to_string(status) +
            "); signing with the classical key only");
        return false;
    }
    // Also reached when the random draw failed, which may have left part of a seed behind.
    OPENSSL_cleanse(seed.data(), seed.size());
    log("signing: the post-quantum key isn't readable from the keychain (" + std::to_string(status) +
        "); signing with the classical key only");
    return false;
}

// The user's keychain: per user, outside every launcher root.
std::unique_ptr<KeyStore> userKeychain() {
    const auto data = userDataFolder();
    return makeFileKeyStore(data ? *data / "kestro-keychain" : fs::path());
}

// Runs at every construction, but a signing.pub that already matches is not rewritten. A missing,
// different or unreadable one is, and a failure to write it leaves the constructor as an
// exception.
void publish(const fs::path& root, const P256Key& key) {
    const std::string text = key.publicPem();  // OpenSSL ends it with the one LF
    const fs::path file = root / "signing.pub";
    try {
        if (readFileIfExists(file, 64 << 10) == text) return;
    } catch (const Error&) {
        // unreadable: written anew
    }
    writeFileAtomic(file, text);
}

}  // namespace

// The null keychain makes the private constructor open the user's own one, and only when no key
// file is named.
TreeSigner::TreeSigner(const LauncherPaths& paths) : TreeSigner(paths.root, keyFilePath(), nullptr) {}

TreeSigner::TreeSigner(const LauncherPaths& paths, KeyStore& keychain)
    : TreeSigner(paths.root, keyFilePath(), &keychain) {}

// The user's keychain is only a folder name: opening it twice costs nothing.
TreeSigner::TreeSigner(fs::path root, const std::optional<fs::path>& keyFile, KeyStore* keychain)
    : root_(std::move(root)),
      key_(keyFile ? loadOrCreateFileKey(*keyFile)
                   : loadOrCreateKeychainKey(keychain ? *keychain : *userKeychain())) {
    // The keychain that userKeychain() returns is a temporary that lives until its full expression
    // ends, which is long enough for the loader's call; no reference to it may be kept.
    if (keyFile)
        hasSeed_ = loadOrCreateFileSeed(keyFile->string() + ".mldsa44", seed_.bytes);
    else
        hasSeed_ = loadOrCreateKeychainSeed(keychain ? *keychain : *userKeychain(), seed_.bytes);
    publish(root_, key_);
}

TreeSigner::Seed::~Seed() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// The caller has to wipe its copy; ~Seed reaches only the signer's own bytes.
bool TreeSigner::copySeed(std::span<uint8_t, 32> out) const {
    if (!hasSeed_) return false;
    std::copy(seed_.bytes.begin(), seed_.bytes.end(), out.begin());
    return true;
}

// Signing and verifying need identical bytes, so any change here invalidates existing notes. Tree
// "abc" gives "kestro-tree-v1\nabc\n", 19 bytes.
std::string TreeSigner::treeMessage(std::string_view tree) {
    std::string message = "kestro-tree-v1\n";
    message += tree;
    message += '\n';
    return message;
}

// A note that isn't base64 counts as not signed rather than as an error.
bool TreeSigner::verify(std::string_view tree, std::string_view note) const {
    const auto der = kpq_unbase64(trimWhitespace(note));
    if (!der) return false;
    return key_.verifyDer(kpq_bytes(treeMessage(tree)), *der);
}

// Unlike verify(), this takes the message as given, without the treeMessage() framing, and the
// signature as raw bytes instead of base64 DER.
bool TreeSigner::p256Verify(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    return key_.verifyRaw(message, signature);
}

}  // namespace kestro
