/*
 * Frames messages for two hybrid signature schemes, verifies the release scheme in full, and makes
 * and checks the ML-DSA half of the tree scheme. For a release, kpq_release_verify builds the
 * message and kpq_hybrid65_verify screens the key, frames the message and runs both checks over
 * the same bytes. The tree signing and verifying calls take their message as it comes, so the
 * caller passes them what kpq_tree_signed_bytes returns. Tree secret keys are derived again from
 * the seed on each call and wiped before it returns. The rest normalises P-256 signatures and
 * converts base64.
 */
#include "LauncherUI/pq/kestro_pq.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>

#include "LauncherUI/pq/primitives.h"

const uint8_t KPQ_PURE_EMPTY_CONTEXT[2] = {0x00, 0x00};

const uint8_t KPQ_P256_ORDER[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Big-endian like s in the signature, so memcmp orders the two as numbers.
const uint8_t KPQ_P256_HALF_ORDER[32] = {
    0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xDE, 0x73, 0x7D, 0x56, 0xD3, 0x8B, 0xCF, 0x42, 0x79, 0xDC, 0xE5, 0x61, 0x7E, 0x31, 0x92, 0xA8};

// The index is the six-bit value. decodeB64 is the inverse and has to change along with it.
const char KPQ_B64[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// PQClean reads and writes buffers sized by the KPQ constants, so a mismatch would run past their
// ends; these checks stop the build instead.
static_assert(PQCLEAN_MLDSA65_CLEAN_CRYPTO_PUBLICKEYBYTES == KPQ_MLDSA65_PUBLIC_BYTES);
static_assert(PQCLEAN_MLDSA65_CLEAN_CRYPTO_BYTES == KPQ_MLDSA65_SIGNATURE_BYTES);
static_assert(PQCLEAN_MLDSA44_CLEAN_CRYPTO_PUBLICKEYBYTES == KPQ_MLDSA44_PUBLIC_BYTES);
static_assert(PQCLEAN_MLDSA44_CLEAN_CRYPTO_SECRETKEYBYTES == KPQ_MLDSA44_SECRET_BYTES);
static_assert(PQCLEAN_MLDSA44_CLEAN_CRYPTO_BYTES == KPQ_MLDSA44_SIGNATURE_BYTES);

namespace {

bool isBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Refuses the Ed25519 key encodings that OpenSSL would take but the scheme
// does not: y (bit 255 cleared) of p = 2^255 − 19 or more, and the two points
// with x = 0 (y = 1 and y = p − 1) when the sign bit is set.
bool ed25519KeyPassesScreen(const uint8_t* key) {
    // p little-endian: ED FF … FF 7F.
    bool atLeastP = (key[31] & 0x7F) == 0x7F;
    for (int i = 30; atLeastP && i >= 1; --i) atLeastP = key[i] == 0xFF;
    // With the upper bytes all at their maximum, the lowest decides: EC is p − 1 and goes on, ED
    // is p and is refused.
    atLeastP = atLeastP && key[0] >= 0xED;
    if (atLeastP) return false;
    // With the sign bit clear, y = 1 and y = p − 1 are proper encodings. Only their signed forms,
    // 01 00 … 00 80 and EC FF … FF FF, are refused below.
    if ((key[31] & 0x80) == 0) return true;
    bool middleZero = true, middleOnes = true;
    for (int i = 1; i <= 30; ++i) {
        middleZero = middleZero && key[i] == 0x00;
        middleOnes = middleOnes && key[i] == 0xFF;
    }
    const bool yIsOne = key[0] == 0x01 && middleZero && (key[31] & 0x7F) == 0x00;
    const bool yIsMinusOne = key[0] == 0xEC && middleOnes && (key[31] & 0x7F) == 0x7F;
    return !yIsOne && !yIsMinusOne;
}

// Derives the ML-DSA-44 key pair from the seed (FIPS 204 KeyGen_internal).
void mldsa44KeyPair(const uint8_t* seed, uint8_t* publicKey, uint8_t* secretKey) {
    // The key pair call has no seed parameter, so the seed reaches it through the armed random
    // source. The same seed thus gives the same pair.
    kpq_random_arm(seed);
    PQCLEAN_MLDSA44_CLEAN_crypto_sign_keypair(publicKey, secretKey);
    kpq_random_disarm();
}

// Gives -1 for "=" too, which is how kpq_unbase64 refuses padding in the wrong place.
int decodeB64(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::vector<uint8_t>> kpq_signed_bytes(std::string_view alg, std::string_view context,
                                                     std::span<const uint8_t> message) noexcept {
    if (context.empty()) return std::nullopt;
    std::vector<uint8_t> framed;
    // The 3 is for the zero bytes. A release frame has 20 + 15 + 23 + 3 = 61 bytes before the
    // message.
    framed.reserve(KPQ_TAG.size() + alg.size() + context.size() + message.size() + 3);
    framed.insert(framed.end(), KPQ_TAG.begin(), KPQ_TAG.end());
    // The zero bytes mark where tag, scheme and context end. Without them, context "ab" with
    // message "c" would frame like context "a" with message "bc".
    framed.push_back(0x00);
    framed.insert(framed.end(), alg.begin(), alg.end());
    framed.push_back(0x00);
    framed.insert(framed.end(), context.begin(), context.end());
    framed.push_back(0x00);
    if (!message.empty()) framed.insert(framed.end(), message.begin(), message.end());
    return framed;
}

void kpq_wipe(void* buffer, size_t count) noexcept {
    if (buffer != nullptr && count > 0) OPENSSL_cleanse(buffer, count);
}

int kpq_hybrid65_verify(std::span<const uint8_t> key, std::string_view context, std::span<const uint8_t> message,
                        std::span<const uint8_t> signature) noexcept {
    // The exact lengths make the fixed offsets below valid: the key splits as 32 + 1952 and the
    // signature as 64 + 3309. An empty context that is not null gets past this test and is refused
    // by kpq_signed_bytes.
    if (signature.size() != KPQ_RELEASE_SIGNATURE_BYTES || key.size() != KPQ_RELEASE_PUBLIC_BYTES ||
        context.data() == nullptr || key.data() == nullptr || signature.data() == nullptr) {
        return 0;
    }
    if (!ed25519KeyPassesScreen(key.data())) return 0;
    const auto framed = kpq_signed_bytes(KPQ_RELEASE_ALG, context, message);
    if (!framed) return 0;

    // Both halves run whatever the first one says.
    const bool classical = kpq_ed25519_check(signature.data(), key.data(), *framed) == 1;
    // PQClean reports success as 0, the Ed25519 check as 1. The null context is ML-DSA's own; the
    // scheme's context is already inside the framed bytes.
    const bool postQuantum =
        PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(signature.data() + KPQ_ED25519_SIGNATURE_BYTES,
                                                     KPQ_MLDSA65_SIGNATURE_BYTES, framed->data(), framed->size(),
                                                     nullptr, 0, key.data() + KPQ_ED25519_PUBLIC_BYTES) == 0;
    kpq_burn_stack();
    return classical && postQuantum ? 1 : 0;
}

int kpq_release_verify(std::span<const uint8_t> key, uint64_t version, std::span<const uint8_t> list,
                       std::span<const uint8_t> signature) noexcept {
    // Room enough for any version: 23 bytes of text, at most 20 digits, a newline and the NUL make
    // 45.
    char prefix[64];
    const int length = std::snprintf(prefix, sizeof prefix, "kestro-launcher-update\n%" PRIu64 "\n", version);
    // snprintf returns the length it wanted to write, so a result of 64 or more would mean a cut
    // prefix.
    if (length <= 0 || length >= static_cast<int>(sizeof prefix)) return 0;
    // Leaves out the NUL. As the version is part of the signed message, a list signed for build 7
    // does not verify as build 8.
    std::vector<uint8_t> message(prefix, prefix + length);
    if (!list.empty()) message.insert(message.end(), list.begin(), list.end());
    return kpq_hybrid65_verify(key, KPQ_CONTEXT_LAUNCHER_RELEASE, message, signature);
}

std::vector<uint8_t> kpq_tree_signed_bytes(std::string_view tree) noexcept {
    std::string message;
    message.reserve(tree.size() + 17);
    message.append("kestro-tree-v1\n").append(tree).push_back('\n');
    // The dereference relies on KPQ_CONTEXT_TREE not being empty, the one case in which
    // kpq_signed_bytes returns none.
    return *kpq_signed_bytes(KPQ_TREE_ALG, KPQ_CONTEXT_TREE, kpq_bytes(message));
}

int kpq_tree_mldsa_public(std::span<const uint8_t, KPQ_SEED_BYTES> seed,
                          std::span<uint8_t, KPQ_MLDSA44_PUBLIC_BYTES> out) noexcept {
    uint8_t secretKey[KPQ_MLDSA44_SECRET_BYTES];
    mldsa44KeyPair(seed.data(), out.data(), secretKey);
    // The key pair call always produces both keys; only the public one leaves this function.
    kpq_wipe(secretKey, sizeof secretKey);
    kpq_burn_stack();
    return 1;
}

int kpq_tree_mldsa_sign(std::span<const uint8_t, KPQ_SEED_BYTES> seed,
                        std::span<const uint8_t, KPQ_RANDOM_BYTES> random, std::span<const uint8_t> message,
                        std::span<uint8_t, KPQ_MLDSA44_SIGNATURE_BYTES> out) noexcept {
    // Needed only because the key pair call writes it; signing uses the secret key alone.
    uint8_t publicKey[KPQ_MLDSA44_PUBLIC_BYTES];
    uint8_t secretKey[KPQ_MLDSA44_SECRET_BYTES];
    mldsa44KeyPair(seed.data(), publicKey, secretKey);

    // Hedged signing: PQClean draws rnd once, and the pure-mode prefix is its own.
    size_t length = 0;
    // Armed anew with the caller's bytes, after mldsa44KeyPair has disarmed the seed, so key
    // derivation and signing each draw from their own input.
    kpq_random_arm(random.data());
    const int status = PQCLEAN_MLDSA44_CLEAN_crypto_sign_signature_ctx(out.data(), &length, message.data(),
                                                                       message.size(), nullptr, 0, secretKey);
    kpq_random_disarm();
    // Comes before the status test so that the failing path wipes the key as well.
    kpq_wipe(secretKey, sizeof secretKey);
    kpq_burn_stack();
    if (status != 0 || length != KPQ_MLDSA44_SIGNATURE_BYTES) {
        // A failed call may have written part of a signature; zeroing keeps it from being taken
        // for a result.
        kpq_wipe(out.data(), out.size());
        return 0;
    }
    return 1;
}

int kpq_tree_mldsa_verify(std::span<const uint8_t, KPQ_MLDSA44_PUBLIC_BYTES> key, std::span<const uint8_t> message,
                          std::span<const uint8_t, KPQ_MLDSA44_SIGNATURE_BYTES> signature) noexcept {
    // Nothing is framed here: the message must be byte for byte the one given to
    // kpq_tree_mldsa_sign.
    const int status = PQCLEAN_MLDSA44_CLEAN_crypto_sign_verify_ctx(signature.data(), signature.size(), message.data(),
                                                                    message.size(), nullptr, 0, key.data());
    kpq_burn_stack();
    return status == 0 ? 1 : 0;
}

int kpq_p256_low_s(std::span<const uint8_t, KPQ_P256_SIGNATURE_BYTES> signature) noexcept {
    // s is the second half of the signature. A value equal to ⌊n/2⌋ counts as low.
    return std::memcmp(signature.data() + 32, KPQ_P256_HALF_ORDER, 32) <= 0 ? 1 : 0;
}

// In ECDSA, s and n − s both verify for the same r, so choosing the lower leaves one form per
// signature. Expects s below n, as a borrow out of the top byte is dropped.
void kpq_p256_make_low_s(std::span<uint8_t, KPQ_P256_SIGNATURE_BYTES> signature) noexcept {
    if (kpq_p256_low_s(signature)) return;
    uint8_t* s = signature.data() + 32;
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        // Subtracts byte by byte from the least significant end. If the last byte of s is 0x60,
        // 0x51 − 0x60 = −15, which stores 241 and borrows 1 from the next byte.
        int digit = KPQ_P256_ORDER[i] - s[i] - borrow;
        borrow = digit < 0 ? 1 : 0;
        s[i] = static_cast<uint8_t>(digit + (borrow << 8));
    }
}

std::string kpq_base64(std::span<const uint8_t> bytes) noexcept {
    std::string text;
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, read out as four six-bit indexes: "Man" becomes "TWFu".
        const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text.push_back(KPQ_B64[(group >> 18) & 63]);
        text.push_back(KPQ_B64[(group >> 12) & 63]);
        text.push_back(KPQ_B64[(group >> 6) & 63]);
        text.push_back(KPQ_B64[group & 63]);
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing bytes count as zero bits: the single byte "M" becomes "TQ==", two bytes
        // would give three characters and one "=".
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
        text.push_back(KPQ_B64[(group >> 18) & 63]);
        text.push_back(KPQ_B64[(group >> 12) & 63]);
        text.push_back(rest == 2 ? KPQ_B64[(group >> 6) & 63] : '=');
        text.push_back('=');
    }
    return text;
}

std::optional<std::vector<uint8_t>> kpq_unbase64(std::string_view text) noexcept {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    // Tested after trimming. It also guarantees at least four characters, which the two reads from
    // the end below rely on.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    const size_t padding = (text[text.size() - 1] == '=' ? 1 : 0) + (text[text.size() - 2] == '=' ? 1 : 0);
    const size_t groups = text.size() / 4;

    std::vector<uint8_t> bytes;
    bytes.reserve(groups * 3);
    for (size_t g = 0; g < groups; ++g) {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[g * 4 + k];
            int value;
            // Only the counted places at the very end may hold "=". In "ab=c" padding is 1, so the
            // "=" at index 2 goes to decodeB64 and fails.
            if (c == '=' && g == groups - 1 && k >= 4 - padding) {
                value = 0;
            } else {
                value = decodeB64(c);
                if (value < 0) return std::nullopt;
            }
            group = (group << 6) | static_cast<uint32_t>(value);
        }
        bytes.push_back(static_cast<uint8_t>(group >> 16));
        bytes.push_back(static_cast<uint8_t>(group >> 8));
        bytes.push_back(static_cast<uint8_t>(group));
    }
    // Drops the bytes that stood for padding: "TQ==" decodes to three bytes and keeps 3 − 2 = 1.
    bytes.resize(groups * 3 - padding);
    return bytes;
}
