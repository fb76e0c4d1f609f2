/*
 * Tests the signature code of the launcher: the hybrid release scheme, which needs a valid Ed25519
 * half and a valid ML-DSA-65 half, and the tree scheme, which pairs ML-DSA-44 with low-s P-256
 * signatures. Both sign framed bytes that carry a scheme and a context beside the message, so the
 * framing is tested first. Results are compared with stored vectors, with OpenSSL and with a test
 * signer, and inputs are then changed in one place to see them refused. The mutation tests share
 * one key and signature, which they copy before changing. Base64 decoding, the source of
 * randomness and the wiping of buffers are covered as well.
 */
#include "LauncherUI/pq/kestro_pq.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <thread>

#include "LauncherUI/pq/primitives.h"
#include "support/release_signer.h"
#include "support/vectors.h"

namespace {

using kestro::test::Bytes;
using kestro::test::fromHex;
using kestro::test::hexOf;

std::filesystem::path fixtures() { return KESTRO_PQ_FIXTURES; }

// Reads the vector file and keeps the records of one kind, in file order. An unknown kind gives an
// empty list, which is why the signing and key tests first assert the number of cases: a loop over
// nothing would pass.
std::vector<kestro::test::VectorRecord> independentCases(const std::string& kind) {
    std::vector<kestro::test::VectorRecord> out;
    for (auto& record : kestro::test::readVectorFile(fixtures() / "independent.txt")) {
        if (record["case"] == kind) out.push_back(record);
    }
    return out;
}

// Removes the first and last character without looking at them, so the text must really be in
// quotes: "ab" with its quotes gives ab.
std::string unquote(const std::string& text) { return text.substr(1, text.size() - 2); }

// The hex must not describe more than 32 bytes, since the copy is not limited to the array. A
// shorter value would leave zeros at the end.
std::array<uint8_t, 32> seedOf(const std::string& hex) {
    const auto bytes = fromHex(hex);
    std::array<uint8_t, 32> seed{};
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    return seed;
}

std::array<uint8_t, 32> randomSeed() {
    std::array<uint8_t, 32> seed{};
    RAND_bytes(seed.data(), seed.size());
    return seed;
}

// One release key and a signature of (context, message) by it, shared by the mutation tests.
struct ReleaseCase {
    // The order of these members matters. They are initialised from top to bottom, and signature
    // is made from the key, context and message above it.
    kestro::test::ReleaseKey key = kestro::test::makeReleaseKey();
    std::string context = std::string(KPQ_CONTEXT_APP_BUNDLE);
    std::string message = R"({"v":1,"kind":"kestro-app-bundle"})";
    Bytes signature = kestro::test::signRelease(key, context, message);

    // Takes each part separately, so a test can replace one and leave the other three right.
    // Returns 1 for a valid signature and 0 for a refused one.
    int verify(const Bytes& k, std::string_view ctx, std::string_view m, const Bytes& s) const {
        return kpq_hybrid65_verify(k, ctx, kpq_bytes(m), s);
    }
};

const ReleaseCase& releaseCase() {
    // Built on the first call and kept for the whole run, so key generation and signing happen
    // once. It is const because the tests share it.
    static const ReleaseCase shared;
    return shared;
}

// --- framing -------------------------------------------------------------

TEST(KpqFraming, FramesTagSchemeContextAndMessageWithSeparators) {
    const std::string message = "0123456789";
    const auto framed = kpq_signed_bytes(KPQ_RELEASE_ALG, KPQ_CONTEXT_LAUNCHER_RELEASE, kpq_bytes(message));
    ASSERT_TRUE(framed);
    // The tag has 20 bytes, the scheme 15, the context 23 and the message 10; with three
    // separators that makes 71.
    EXPECT_EQ(framed->size(), 71u);
    // The NUL separators are added as single characters, because a string built from one literal
    // would end at the first of them.
    const std::string expected = std::string("kestro-hybrid-sig-v1") + '\0' + "ed25519+mldsa65" + '\0' +
                                 "kestro-launcher-release" + '\0' + "0123456789";
    EXPECT_EQ(std::string(framed->begin(), framed->end()), expected);
}

TEST(KpqFraming, EmptyMessageMayBeNullAndEmptyContextFramesNothing) {
    const auto framed = kpq_signed_bytes(KPQ_TREE_ALG, KPQ_CONTEXT_TREE, std::span<const uint8_t>());
    ASSERT_TRUE(framed);
    // With no message, only the 55 bytes of framing are left. The default span has a null pointer,
    // so the framing must accept null together with length 0.
    EXPECT_EQ(framed->size(), 23u + 12 + 20);
    EXPECT_FALSE(kpq_signed_bytes(KPQ_RELEASE_ALG, "", kpq_bytes("message")));
}

TEST(KpqFraming, TreeMessageMatchesTheIndependentFraming) {
    for (auto& c : independentCases("tree-sign")) {
        EXPECT_EQ(hexOf(kpq_tree_signed_bytes(unquote(c["tree"]))), c["framed"]) << c["tree"];
    }
    // An empty tree id: "kestro-tree-v1\n" and one more line feed.
    EXPECT_EQ(kpq_tree_signed_bytes("").size(), 23u + 12 + 20 + 16);
}

// --- release scheme --------------------------------------------------------

TEST(KpqRelease, IndependentSignaturesVerifyAndOursAreTheSameBytes) {
    const auto cases = independentCases("release-sign");
    ASSERT_EQ(cases.size(), 3u);
    for (auto c : cases) {
        const auto publicKey = fromHex(c["public"]), signature = fromHex(c["signature"]), message = fromHex(c["message"]);
        EXPECT_EQ(kpq_hybrid65_verify(publicKey, c["context"], message, signature), 1) << c["context"];

        // The key is rebuilt from both stored seeds and signs with the stored random value. ML-DSA
        // signatures depend on that value, so only with the same one can the signatures be
        // compared byte for byte.
        const auto key = kestro::test::releaseKeyFromSeeds(seedOf(c["ed25519-seed"]), seedOf(c["mldsa65-seed"]));
        EXPECT_EQ(hexOf(key.publicKey), c["public"]);
        const std::string text(message.begin(), message.end());
        EXPECT_EQ(hexOf(kestro::test::signRelease(key, c["context"], text, seedOf(c["random"]))), c["signature"]);
    }
}

TEST(KpqRelease, SignatureCountsOnlyInItsOwnContext) {
    const auto& rc = releaseCase();
    EXPECT_EQ(rc.verify(rc.key.publicKey, KPQ_CONTEXT_APP_BUNDLE, rc.message, rc.signature), 1);
    EXPECT_EQ(rc.verify(rc.key.publicKey, KPQ_CONTEXT_APP_SOURCE, rc.message, rc.signature), 0);
    EXPECT_EQ(rc.verify(rc.key.publicKey, "", rc.message, rc.signature), 0);
    // A default view has a null pointer as well as no length, unlike the empty literal above, and
    // must be refused in the same way.
    EXPECT_EQ(kpq_hybrid65_verify(rc.key.publicKey, std::string_view(), kpq_bytes(rc.message), rc.signature), 0);

    // The reverse direction, with the same key and message signed for the other context. Each
    // signature verifies under its own context and fails under the other.
    const auto source = kestro::test::signRelease(rc.key, KPQ_CONTEXT_APP_SOURCE, rc.message);
    EXPECT_EQ(rc.verify(rc.key.publicKey, KPQ_CONTEXT_APP_SOURCE, rc.message, source), 1);
    EXPECT_EQ(rc.verify(rc.key.publicKey, KPQ_CONTEXT_APP_BUNDLE, rc.message, source), 0);
}

TEST(KpqRelease, WrongLengthsAndMissingPartsAreRefused) {
    const auto& rc = releaseCase();
    for (const int delta : {-1, 1}) {
        Bytes key = rc.key.publicKey, signature = rc.signature;
        // Adding -1 to an unsigned size wraps round to one less, so both directions work. Growing
        // appends a zero byte; the rest of the bytes stay right, so only the length can be the
        // reason for refusal.
        key.resize(key.size() + delta);
        signature.resize(signature.size() + delta);
        EXPECT_EQ(rc.verify(key, rc.context, rc.message, rc.signature), 0) << delta;
        EXPECT_EQ(rc.verify(rc.key.publicKey, rc.context, rc.message, signature), 0) << delta;
    }
    EXPECT_EQ(rc.verify({}, rc.context, rc.message, rc.signature), 0);
    EXPECT_EQ(rc.verify(rc.key.publicKey, rc.context, rc.message, {}), 0);
    // One byte added or removed changes the signed message, while the lengths of key and signature
    // stay valid.
    EXPECT_EQ(rc.verify(rc.key.publicKey, rc.context, rc.message + " ", rc.signature), 0);
    EXPECT_EQ(rc.verify(rc.key.publicKey, rc.context, rc.message.substr(1), rc.signature), 0);
}

TEST(KpqRelease, AFlippedBitAnywhereInEitherHalfIsRefused) {
    const auto& rc = releaseCase();
    // Signature: Ed25519 R and S, then ML-DSA-65 (commitment hash, response, hints).
    for (const size_t at : {0, 31, 32, 63, 64, 100, 1000, 3000, 3300, 3372}) {
        Bytes signature = rc.signature;
        signature[at] ^= 0x01;
        EXPECT_EQ(rc.verify(rc.key.publicKey, rc.context, rc.message, signature), 0) << "signature byte " << at;
    }
    // Key: Ed25519 (bit 0 of byte 0 keeps it a candidate encoding), then ML-DSA-65 (ρ, t1).
    for (const size_t at : {0, 15, 32, 40, 1000, 1983}) {
        Bytes key = rc.key.publicKey;
        key[at] ^= 0x01;
        EXPECT_EQ(rc.verify(key, rc.context, rc.message, rc.signature), 0) << "key byte " << at;
    }
}

TEST(KpqRelease, EachHalfAloneIsNotEnough) {
    const auto& rc = releaseCase();
    const auto other = kestro::test::makeReleaseKey();
    const auto otherSignature = kestro::test::signRelease(other, rc.context, rc.message);
    // Both start as the valid signature and then get one half from another key. That half is a
    // real signature of the same context and message, so it fails only because it belongs to a
    // different key.
    Bytes goodEdBadPq = rc.signature, badEdGoodPq = rc.signature;
    std::copy(otherSignature.begin() + 64, otherSignature.end(), goodEdBadPq.begin() + 64);
    std::copy(otherSignature.begin(), otherSignature.begin() + 64, badEdGoodPq.begin());
    EXPECT_EQ(rc.verify(rc.key.publicKey, rc.context, rc.message, goodEdBadPq), 0);
    EXPECT_EQ(rc.verify(rc.key.publicKey, rc.context, rc.message, badEdGoodPq), 0);

    // The same with the keys mixed instead of the signatures.
    Bytes mixedKey = rc.key.publicKey;
    // Only the Ed25519 part of the key is exchanged. The ML-DSA half still matches its signature,
    // and the result must be 0 all the same.
    std::copy(other.publicKey.begin(), other.publicKey.begin() + 32, mixedKey.begin());
    EXPECT_EQ(rc.verify(mixedKey, rc.context, rc.message, rc.signature), 0);
}

// The base point B, and S = 1: with a key that is the neutral element, [S]B = R + [k]A holds
// for every message, so OpenSSL takes this "signature" for any key encoding of that point.
Bytes forgedEd25519Signature() {
    Bytes signature(64, 0x00);
    signature[0] = 0x58;
    std::fill(signature.begin() + 1, signature.begin() + 32, 0x66);
    // S is stored with its lowest byte first, so 1 is a single 01 at byte 32, the start of the
    // second half.
    signature[32] = 0x01;
    return signature;
}

// Builds a key from its lowest byte, the 30 bytes between, and its highest byte. The number y is
// stored lowest byte first, and the top bit of the last byte is the sign of x. So ED, FF, 7F is p
// = 2^255 - 19, and a last byte of FF is the same y with the sign bit set.
Bytes edKey(uint8_t first, uint8_t middle, uint8_t last) {
    Bytes key(32, middle);
    key[0] = first;
    key[31] = last;
    return key;
}

TEST(KpqRelease, KeyScreenRefusesNonCanonicalAndSignedZeroXKeysBeforeOpenSsl) {
    const auto& rc = releaseCase();
    const auto forged = forgedEd25519Signature();
    const auto framed = *kpq_signed_bytes(KPQ_RELEASE_ALG, rc.context, kpq_bytes(rc.message));

    // A hybrid key and signature whose ML-DSA halves are valid and whose Ed25519 half is the forgery.
    auto hybrid = [&](const Bytes& edPublic) {
        Bytes key = edPublic, signature = forged;
        // The ML-DSA parts start at byte 32 of the key and byte 64 of the signature. They are
        // valid for this context and message, so a refusal in the loop below has to come from the
        // Ed25519 side.
        key.insert(key.end(), rc.key.publicKey.begin() + 32, rc.key.publicKey.end());
        signature.insert(signature.end(), rc.signature.begin() + 64, rc.signature.end());
        return std::pair(key, signature);
    };

    struct Screened {
        const char* what;
        Bytes key;
    };
    const Screened screened[] = {
        {"y = p", edKey(0xED, 0xFF, 0x7F)},
        {"y = p, sign bit set", edKey(0xED, 0xFF, 0xFF)},
        {"y = 1, sign bit set", edKey(0x01, 0x00, 0x80)},
        {"y = p - 1, sign bit set", edKey(0xEC, 0xFF, 0xFF)},
        {"y = p + 1 (1 again)", edKey(0xEE, 0xFF, 0x7F)},
    };
    for (const auto& s : screened) {
        const auto [key, signature] = hybrid(s.key);
        EXPECT_EQ(kpq_hybrid65_verify(key, rc.context, kpq_bytes(rc.message), signature), 0) << s.what;
    }
    // Without the screen these would pass: OpenSSL takes the forgery for both encodings of 1.
    EXPECT_EQ(kpq_ed25519_check(forged.data(), edKey(0x01, 0x00, 0x80).data(), framed), 1);
    // The number here is p + 1, which is 1 again modulo p. The bytes differ from the usual
    // encoding of 1, but the curve arithmetic sees the same point.
    EXPECT_EQ(kpq_ed25519_check(forged.data(), edKey(0xEE, 0xFF, 0x7F).data(), framed), 1);

    // The neutral element with the sign bit clear passes the screen and is left to the halves.
    const auto [neutralKey, neutralSignature] = hybrid(edKey(0x01, 0x00, 0x00));
    EXPECT_EQ(kpq_hybrid65_verify(neutralKey, rc.context, kpq_bytes(rc.message), neutralSignature), 1);
}

TEST(KpqRelease, UpdateListSignatureBindsVersionAndList) {
    const auto& rc = releaseCase();
    const std::string sums = kestro::test::sha256SumsLine(std::string(64, 'a'), "Kestro-linux-x64.zip");
    struct Case {
        uint64_t version;
        size_t prefixLength;
    };
    // The text in front of the list is 24 bytes and the version in decimal: one digit makes 25,
    // three make 27, and the 20 digits of the largest version make 44.
    for (const Case c : {Case{0, 25}, Case{412, 27}, Case{UINT64_MAX, 44}}) {
        EXPECT_EQ(kestro::test::updateMessage(c.version, "").size(), c.prefixLength);
        const auto text = kestro::test::updateSignatureText(rc.key, c.version, sums);
        const auto signature = *kpq_unbase64(text);
        EXPECT_EQ(kpq_release_verify(rc.key.publicKey, c.version, kpq_bytes(sums), signature), 1) << c.version;
        // For the largest version the sum wraps round to 0, which is still another version, so the
        // signature must fail there too.
        EXPECT_EQ(kpq_release_verify(rc.key.publicKey, c.version + 1, kpq_bytes(sums), signature), 0) << c.version;
        EXPECT_EQ(kpq_release_verify(rc.key.publicKey, c.version, kpq_bytes(sums + "\n"), signature), 0) << c.version;
    }
    // An empty list is signed and checked as no bytes.
    const auto empty = *kpq_unbase64(kestro::test::updateSignatureText(rc.key, 7, ""));
    EXPECT_EQ(kpq_release_verify(rc.key.publicKey, 7, {}, empty), 1);
}

// --- Ed25519 under the release scheme ------------------------------------------

struct Rfc8032Case {
    // The 32-byte seed in hex, from which the signer derives the public key.
    const char* secret;
    const char* publicKey;
    // Hex of the message bytes; the first vector has an empty message.
    const char* message;
    const char* signature;
};

// RFC 8032, section 7.1: TEST 1, 2, 3 and SHA(abc).
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(KpqEd25519, Rfc8032VectorsVerifyAndTheSignerReproducesThem) {
    for (const auto& c : kRfc8032) {
        const auto key = fromHex(c.publicKey), message = fromHex(c.message), signature = fromHex(c.signature);
        EXPECT_EQ(kpq_ed25519_check(signature.data(), key.data(), message), 1) << c.publicKey;
        auto tampered = signature;
        // Byte 40 lies in S, the second half of the signature, so R stays as it was.
        tampered[40] ^= 0x10;
        EXPECT_EQ(kpq_ed25519_check(tampered.data(), key.data(), message), 0) << c.publicKey;

        const auto seed = seedOf(c.secret);
        EXPECT_EQ(hexOf(kestro::test::ed25519PublicKey(seed)), c.publicKey);
        // Ed25519 signing uses no randomness, so the same seed and message must give exactly the
        // bytes of the vector.
        EXPECT_EQ(hexOf(kestro::test::ed25519Sign(seed, std::string(message.begin(), message.end()))), c.signature);
    }
}

TEST(KpqEd25519, ReferenceSignInputVectorsVerify) {
    // Lines of secret‖public : public : message : signature‖message : (the reference implementation's file).
    std::ifstream in(kestro::test::cryptographyVectors() / "asymmetric/Ed25519/sign.input");
    ASSERT_TRUE(in);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        // Cuts the line at its colons and drops what follows the last one. The lines end in a
        // colon, so the fourth field is complete; without that colon the size check below would
        // fail.
        for (size_t start = 0, colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1) {
            fields.push_back(line.substr(start, colon - start));
        }
        ASSERT_GE(fields.size(), 4u);
        const auto key = fromHex(fields[1]), message = fromHex(fields[2]);
        // The fourth field is the signature followed by the message, so the first 128 hex digits
        // are the 64 signature bytes.
        const auto signature = fromHex(fields[3].substr(0, 128));
        ASSERT_EQ(kpq_ed25519_check(signature.data(), key.data(), message), 1) << "line " << count + 1;
        // The extra checks run on one line in 64, which is 16 of the 1024.
        if (count % 64 == 0) {
            // A changed message must fail; so must the signer reproduce the signature.
            auto changed = message;
            changed.push_back(0x00);
            EXPECT_EQ(kpq_ed25519_check(signature.data(), key.data(), changed), 0);
            EXPECT_EQ(hexOf(kestro::test::ed25519Sign(seedOf(fields[0].substr(0, 64)),
                                                      std::string(message.begin(), message.end()))),
                      fields[3].substr(0, 128));
        }
        ++count;
    }
    // Shows that the whole file was read, since a shortened file would otherwise pass.
    EXPECT_EQ(count, 1024);
}

// --- tree scheme: ML-DSA-44 ------------------------------------------------------

TEST(KpqTree, PublicKeyFromSeedMatchesTheIndependentImplementation) {
    const auto cases = independentCases("mldsa44-key");
    ASSERT_EQ(cases.size(), 3u);
    for (auto c : cases) {
        std::array<uint8_t, KPQ_MLDSA44_PUBLIC_BYTES> publicKey{};
        EXPECT_EQ(kpq_tree_mldsa_public(seedOf(c["seed"]), publicKey), 1);
        EXPECT_EQ(hexOf(publicKey), c["public"]) << c["seed"];
    }
}

TEST(KpqTree, HedgedSignatureMatchesTheIndependentImplementationAndVerifies) {
    const auto cases = independentCases("tree-sign");
    ASSERT_EQ(cases.size(), 3u);
    for (auto c : cases) {
        const auto framed = kpq_tree_signed_bytes(unquote(c["tree"]));
        std::array<uint8_t, KPQ_MLDSA44_SIGNATURE_BYTES> signature{};
        // The random value comes from the vector in place of fresh bytes, which makes the
        // signature repeatable and lets it be compared with the stored one.
        EXPECT_EQ(kpq_tree_mldsa_sign(seedOf(c["seed"]), seedOf(c["random"]), framed, signature), 1);
        EXPECT_EQ(hexOf(signature), c["signature"]) << c["tree"];

        const auto publicKey = fromHex(c["public"]), independent = fromHex(c["signature"]);
        // A span of fixed length takes the pointer on trust of the count, so the stored key must
        // really have that many bytes. The same holds for the signature below.
        const std::span<const uint8_t, KPQ_MLDSA44_PUBLIC_BYTES> key(publicKey.data(), KPQ_MLDSA44_PUBLIC_BYTES);
        const std::span<const uint8_t, KPQ_MLDSA44_SIGNATURE_BYTES> sig(independent.data(), KPQ_MLDSA44_SIGNATURE_BYTES);
        EXPECT_EQ(kpq_tree_mldsa_verify(key, framed, sig), 1);
        // One more character in the tree id changes the signed bytes, so the signature no longer
        // fits.
        EXPECT_EQ(kpq_tree_mldsa_verify(key, kpq_tree_signed_bytes(unquote(c["tree"]) + "0"), sig), 0);
    }
}

TEST(KpqTree, SignVerifyRoundTripRefusesEveryTamperedPart) {
    const auto seed = randomSeed(), random = randomSeed();
    std::array<uint8_t, KPQ_MLDSA44_PUBLIC_BYTES> publicKey{};
    kpq_tree_mldsa_public(seed, publicKey);
    const auto framed = kpq_tree_signed_bytes("0123456789abcdef0123456789abcdef01234567");
    std::array<uint8_t, KPQ_MLDSA44_SIGNATURE_BYTES> signature{};
    ASSERT_EQ(kpq_tree_mldsa_sign(seed, random, framed, signature), 1);
    EXPECT_EQ(kpq_tree_mldsa_verify(publicKey, framed, signature), 1);

    // The list takes in the first byte, the 31/32 border and the last byte: a signature has 2420
    // bytes and a public key 1312, so 2419 and 1311 are the ends.
    for (const size_t at : {0, 31, 32, 1000, 2339, 2419}) {
        auto tampered = signature;
        tampered[at] ^= 0x80;
        EXPECT_EQ(kpq_tree_mldsa_verify(publicKey, framed, tampered), 0) << "signature byte " << at;
    }
    for (const size_t at : {0, 31, 32, 1311}) {
        auto tampered = publicKey;
        tampered[at] ^= 0x01;
        EXPECT_EQ(kpq_tree_mldsa_verify(tampered, framed, signature), 0) << "key byte " << at;
    }
    // Other randomness gives another signature of the same key, which verifies too.
    std::array<uint8_t, KPQ_MLDSA44_SIGNATURE_BYTES> again{};
    ASSERT_EQ(kpq_tree_mldsa_sign(seed, randomSeed(), framed, again), 1);
    // The random value goes into the signature, so two signatures of the same bytes by the same
    // key differ. Callers cannot compare signatures to find out whether the same thing was signed.
    EXPECT_NE(again, signature);
    EXPECT_EQ(kpq_tree_mldsa_verify(publicKey, framed, again), 1);
}

TEST(KpqTree, ConcurrentCallsEachGetTheirOwnRandomness) {
    std::array<std::array<uint8_t, 32>, 4> seeds{};
    std::array<std::array<uint8_t, KPQ_MLDSA44_PUBLIC_BYTES>, 4> expected{};
    for (size_t i = 0; i < seeds.size(); ++i) {
        seeds[i] = randomSeed();
        // The expected keys are made one after another before a thread starts, so they cannot be
        // affected by what the threads do.
        kpq_tree_mldsa_public(seeds[i], expected[i]);
    }
    // One slot for each thread. In a std::array the bools are separate objects, so the threads may
    // write at the same time; a std::vector<bool> packs its bits together and would not allow
    // that.
    std::array<bool, 4> same{};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seeds.size(); ++i) {
        // The index is captured by value, because the loop changes its own i while the thread
        // runs. The arrays are captured by reference and outlive the threads, which are joined
        // below.
        threads.emplace_back([&, i] {
            bool all = true;
            for (int round = 0; round < 3; ++round) {
                std::array<uint8_t, KPQ_MLDSA44_PUBLIC_BYTES> publicKey{};
                kpq_tree_mldsa_public(seeds[i], publicKey);
                // A public key depends on its seed, so bytes armed by another thread would give a
                // different key here.
                all = all && publicKey == expected[i];
            }
            same[i] = all;
        });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < same.size(); ++i) EXPECT_TRUE(same[i]) << i;
}

// Draws `draws` times `length` bytes after arming the hook once with 32 bytes.
void drawAfterArming(size_t length, int draws) {
    const std::array<uint8_t, 32> bytes{};
    // Large enough for the longest draw in the tests, so length must not be above 64.
    uint8_t out[64];
    kpq_random_arm(bytes.data());
    for (int i = 0; i < draws; ++i) PQCLEAN_randombytes(out, length);
}

TEST(KpqRandomHookDeathTest, UnarmedOrWrongLengthDrawAborts) {
    // In this style the test program is started anew for each death test instead of only being
    // forked, which is the sturdier choice in a program that also creates threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t publicKey[KPQ_MLDSA44_PUBLIC_BYTES], secretKey[KPQ_MLDSA44_SECRET_BYTES];
    // Nothing has armed the hook in this process, so the first draw made by key generation must
    // end it. The empty pattern accepts whatever is printed.
    EXPECT_DEATH(PQCLEAN_MLDSA44_CLEAN_crypto_sign_keypair(publicKey, secretKey), "");
    EXPECT_DEATH(drawAfterArming(16, 1), "");
    EXPECT_DEATH(drawAfterArming(64, 1), "");
    // Armed once, drawn once: a second draw finds the hook unarmed.
    EXPECT_DEATH(drawAfterArming(32, 2), "");
    // The allowed use, one draw of exactly 32 bytes, runs in the test process itself: an abort
    // here would end the whole program.
    drawAfterArming(32, 1);
}

// --- low s ------------------------------------------------------------------

std::array<uint8_t, 64> rs(const std::string& r, const std::string& s) {
    std::array<uint8_t, 64> out{};
    const auto rb = fromHex(r), sb = fromHex(s);
    // Places each number at the right end of its 32 bytes, since they are stored highest byte
    // first and leading zeros may be absent from the hex. "01" for r lands in byte 31. Neither
    // number may be longer than 32 bytes.
    std::copy(rb.begin(), rb.end(), out.begin() + 32 - rb.size());
    std::copy(sb.begin(), sb.end(), out.begin() + 64 - sb.size());
    return out;
}

// n − s with OpenSSL's big numbers, as the independent answer.
std::string orderMinus(const uint8_t* s) {
    BIGNUM* n = BN_bin2bn(KPQ_P256_ORDER, 32, nullptr);
    BIGNUM* v = BN_bin2bn(s, 32, nullptr);
    BN_sub(v, n, v);
    uint8_t out[32];
    // The padded form is needed because a small result has fewer bytes. For s = n - 1 the answer
    // is 1, which must come out as 31 zero bytes and 01.
    BN_bn2binpad(v, out, 32);
    BN_free(n);
    BN_free(v);
    return hexOf(out);
}

// ECDSA P-256 with SHA-256 over the message, checked by OpenSSL with the key's X and Y.
bool p256Verify(const std::string& qx, const std::string& qy, const Bytes& message, const std::array<uint8_t, 64>& sig) {
    // The byte 04 marks an uncompressed point, where X and Y follow in full.
    Bytes point{0x04};
    const auto x = fromHex(qx), y = fromHex(qy);
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    // The builder keeps only the address of the point until the parameters are made, so the buffer
    // has to stay alive and unchanged up to that call.
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(fromData);
    EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params);

    ECDSA_SIG* ecdsa = ECDSA_SIG_new();
    // The signature object takes over both big numbers, so they are freed with it and must not be
    // freed separately.
    ECDSA_SIG_set0(ecdsa, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // OpenSSL expects the signature in DER form and not as r and s side by side. With der null,
    // the call allocates the buffer, which is why it is released below.
    const int derLength = i2d_ECDSA_SIG(ecdsa, &der);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // If the coordinates make no valid key, key stays null and the answer is false. The result is
    // stored first so that everything can be freed on one path.
    const bool valid = key != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                       EVP_DigestVerify(md, der, derLength, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    ECDSA_SIG_free(ecdsa);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(fromData);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return valid;
}

TEST(KpqLowS, HalfOrderIsLowAndOneAboveFoldsToIt) {
    const std::string half = hexOf(std::span<const uint8_t>(KPQ_P256_HALF_ORDER, 32));
    auto atHalf = rs("01", half);
    // The limit itself counts as low, so folding has to leave it alone.
    EXPECT_EQ(kpq_p256_low_s(atHalf), 1);
    kpq_p256_make_low_s(atHalf);
    EXPECT_EQ(hexOf(std::span<const uint8_t>(atHalf.data() + 32, 32)), half);

    auto aboveHalf = atHalf;
    // Raising the last byte is enough, because half the order ends in A8 and there is no carry.
    // The order n is 2 × half + 1, so n - (half + 1) is half again.
    aboveHalf[63] += 1;
    EXPECT_EQ(kpq_p256_low_s(aboveHalf), 0);
    kpq_p256_make_low_s(aboveHalf);
    EXPECT_EQ(hexOf(std::span<const uint8_t>(aboveHalf.data() + 32, 32)), half);

    // n − 1 becomes 1: the borrow runs through every byte.
    auto top = rs("01", hexOf(std::span<const uint8_t>(KPQ_P256_ORDER, 32)));
    // The order is odd, so its last byte is not zero and nothing has to be borrowed.
    top[63] -= 1;
    kpq_p256_make_low_s(top);
    EXPECT_EQ(hexOf(std::span<const uint8_t>(top.data() + 32, 32)), std::string(62, '0') + "01");
    EXPECT_EQ(hexOf(std::span<const uint8_t>(top.data(), 32)), std::string(62, '0') + "01");  // r untouched
}

TEST(KpqLowS, NistSignaturesStayValidInTheirLowForm) {
    int checked = 0, folded = 0;
    for (auto& v : kestro::test::readVectorFile(kestro::test::cryptographyVectors() / "asymmetric/ECDSA/FIPS_186-3/SigVer.rsp")) {
        // Keeps only the vectors for this curve and hash whose result starts with P for passed;
        // the others hold signatures that must not verify.
        if (v["section"] != "P-256,SHA-256" || v["Result"].rfind("P", 0) != 0) continue;
        const auto message = fromHex(v["Msg"]);
        auto sig = rs(v["R"], v["S"]);
        ASSERT_TRUE(p256Verify(v["Qx"], v["Qy"], message, sig));
        const auto before = sig;
        // The expected s is worked out before the fold overwrites it: unchanged when already low,
        // otherwise n - s from OpenSSL's arithmetic.
        const std::string expected = kpq_p256_low_s(sig) ? hexOf(std::span<const uint8_t>(sig.data() + 32, 32))
                                                          : orderMinus(sig.data() + 32);
        kpq_p256_make_low_s(sig);
        EXPECT_EQ(hexOf(std::span<const uint8_t>(sig.data() + 32, 32)), expected);
        EXPECT_EQ(kpq_p256_low_s(sig), 1);
        // In ECDSA, s and n - s are both valid for the same r, message and key, so folding must
        // not break a signature.
        EXPECT_TRUE(p256Verify(v["Qx"], v["Qy"], message, sig));
        folded += before != sig;
        ++checked;
    }
    EXPECT_GT(checked, 0);
    // At least one vector must have had a high s, or the folding branch would not have been
    // tested.
    EXPECT_GT(folded, 0);
}

TEST(KpqLowS, FreshOpenSslSignaturesStayValidInTheirLowForm) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    uint8_t x[32], y[32];
    BIGNUM *bx = nullptr, *by = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &bx);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &by);
    BN_bn2binpad(bx, x, 32);
    BN_bn2binpad(by, y, 32);
    int folded = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string text = "kestro-tree-v1\n" + std::to_string(i) + "\n";
        const Bytes message(text.begin(), text.end());
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // Two 32-byte numbers with their signs and headers take at most 72 bytes in DER. derLength
        // gives the room on the way in and the real length on the way out.
        unsigned char der[80];
        size_t derLength = sizeof der;
        ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
        ASSERT_EQ(EVP_DigestSign(md, der, &derLength, message.data(), message.size()), 1);
        EVP_MD_CTX_free(md);
        // Decoding moves the pointer forward, so it gets a copy and der itself stays at the start.
        const unsigned char* p = der;
        ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength));
        std::array<uint8_t, 64> sig{};
        // r and s still belong to the decoded signature, so they are copied out, padded to 32
        // bytes, before it is freed.
        BN_bn2binpad(ECDSA_SIG_get0_r(ecdsa), sig.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(ecdsa), sig.data() + 32, 32);
        ECDSA_SIG_free(ecdsa);
        folded += kpq_p256_low_s(sig) == 0;
        kpq_p256_make_low_s(sig);
        ASSERT_EQ(kpq_p256_low_s(sig), 1);
        ASSERT_TRUE(p256Verify(hexOf(x), hexOf(y), message, sig)) << i;
    }
    // About half of fresh signatures have a high s, so 200 of them without a single fold is
    // practically impossible.
    EXPECT_GT(folded, 0);
    BN_free(bx);
    BN_free(by);
    EVP_PKEY_free(key);
}

// --- base64 -------------------------------------------------------------------

TEST(KpqBase64, EncodesRfc4648Vectors) {
    // The last pair is there for the two symbols: its 24 bits split into 62, 63, 62 and 63, which
    // gives "+/+/".
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(kpq_base64(kpq_bytes(plain)), encoded);
        const auto decoded = kpq_unbase64(encoded);
        // The two directions differ here: no bytes encode to empty text, but empty text is refused
        // when decoded.
        if (*plain == '\0') {
            EXPECT_FALSE(decoded);  // empty text is not acceptable
        } else {
            ASSERT_TRUE(decoded) << encoded;
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
        }
    }
}

TEST(KpqBase64, DecodingRules) {
    struct Case {
        std::string_view text;
        const char* bytes;  // hex, or null when refused
    };
    // In "QR==" the letters stand for 16 and 17, the bits 010000 and 010001. The first eight make
    // 41 and the last four are dropped, so it decodes to the same byte as "QQ==".
    const Case cases[] = {
        {"  QUJD\n", "414243"},  // blanks and line ends around
        {"\t\r\nQUJD \t", "414243"},
        {"QUI=", "4142"},
        {"QQ==", "41"},
        {"QR==", "41"},  // leftover bits need not be zero
        {"QUJDRA==", "41424344"},
        {"QU=D", nullptr},  // "=" third, then a letter
        {"Q===", nullptr},
        {"====", nullptr},
        {"QUJ", nullptr},  // length 3
        {"QU JD", nullptr},
        {"QUJ D", nullptr},  // inner blank
        {"", nullptr},
        {"   ", nullptr},
        {std::string_view(), nullptr},
        {"QQ==QUJD", nullptr},  // padding before the last group
        {"QUJD-_==", nullptr},  // base64url letters
        {std::string_view("QU\0D", 4), nullptr},
    };
    for (const auto& c : cases) {
        const auto decoded = kpq_unbase64(c.text);
        if (c.bytes == nullptr) {
            EXPECT_FALSE(decoded) << "'" << c.text << "'";
        } else {
            ASSERT_TRUE(decoded) << "'" << c.text << "'";
            EXPECT_EQ(hexOf(*decoded), c.bytes) << "'" << c.text << "'";
        }
    }
}

TEST(KpqBase64, RoundTripsEveryLengthAndByte) {
    Bytes bytes;
    for (int length = 1; length <= 300; ++length) {
        // The buffer grows by one byte in each round, so all three padding cases come up in turn.
        // As 37 is odd, 256 rounds in a row produce every byte value, and 300 are enough for that.
        bytes.push_back(static_cast<uint8_t>(length * 37 + 11));
        const std::string text = kpq_base64(bytes);
        // Each group of three bytes, or part of one, gives four letters: 4 bytes make (4 + 2) / 3
        // = 2 groups and 8 letters.
        EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
        const auto decoded = kpq_unbase64(text);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, bytes) << length;
    }
}

TEST(KpqWipe, ZeroesTheBuffer) {
    std::array<uint8_t, 40> secret;
    // Filled with a non-zero value first, so the zeros checked below can only come from the wipe.
    secret.fill(0xA5);
    kpq_wipe(secret.data(), secret.size());
    EXPECT_EQ(secret, (std::array<uint8_t, 40>{}));
    kpq_wipe(nullptr, 10);  // nothing to do
}

}  // namespace
