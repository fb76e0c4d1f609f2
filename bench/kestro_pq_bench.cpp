// Hybrid release verification (Ed25519 + ML-DSA-65) and tree signing
// (P-256 + ML-DSA-44) through kpq_, each against OpenSSL and PQClean called
// directly on the same inputs: the framing must cost nothing measurable.

#include <array>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "LauncherUI/pq/kestro_pq.h"
#include "LauncherUI/pq/primitives.h"
#include "ratio.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A release key, a statement-sized message and its signature, made once.
struct ReleaseFixture {
    // Both halves share one buffer: the first 32 bytes are the Ed25519 key, the ML-DSA-65 key
    // follows. The signature is laid out likewise, 64 bytes and then 3309, and every offset below
    // relies on this order.
    Bytes publicKey = Bytes(KPQ_RELEASE_PUBLIC_BYTES);
    Bytes signature = Bytes(KPQ_RELEASE_SIGNATURE_BYTES);
    std::string message;
    Bytes framed;

    ReleaseFixture() {
        for (int i = 0; i < 8; ++i) {
            message += R"({"v":1,"kind":"kestro-app-bundle","namespace":"kestro","branch":"main",)"
                       R"("commit":"4b825dc642cb6eb9a060e54bf8d69288fbee4904"})";
        }
        // The kpq_ side is given the bare message and the context on each call; these framed bytes
        // are kept for the direct side, which has to verify exactly what was signed.
        framed = *kpq_signed_bytes(KPQ_RELEASE_ALG, KPQ_CONTEXT_APP_BUNDLE, kpq_bytes(message));

        // Fixed seeds give the same release key on every run.
        std::array<uint8_t, 32> edSeed{}, pqSeed{}, random{};
        edSeed.fill(7);
        pqSeed.fill(9);
        EVP_PKEY* ed = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, edSeed.data(), edSeed.size());
        size_t length = KPQ_ED25519_PUBLIC_BYTES;
        EVP_PKEY_get_raw_public_key(ed, publicKey.data(), &length);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // OpenSSL reads the length as the room in the buffer and then writes back the size used.
        // It still holds 32 from the public key, too little for a 64-byte signature, so it is set
        // again.
        length = KPQ_ED25519_SIGNATURE_BYTES;
        // Ed25519 does its own hashing, so no digest is named, and the message has to go through
        // the one-shot EVP_DigestSign.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, ed);
        EVP_DigestSign(ctx, signature.data(), &length, framed.data(), framed.size());
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(ed);

        Bytes secret(PQCLEAN_MLDSA65_CLEAN_CRYPTO_SECRETKEYBYTES);
        // Armed once before the key pair and again before signing, so each PQClean call is
        // preceded by its own 32 bytes.
        kpq_random_arm(pqSeed.data());
        PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(publicKey.data() + 32, secret.data());
        kpq_random_arm(random.data());
        PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(signature.data() + 64, &length, framed.data(), framed.size(),
                                                        nullptr, 0, secret.data());
        // The fixture is signed with direct calls but checked through kpq_, so a mismatch in
        // framing or layout stops the run here instead of letting the benchmarks time rejected
        // signatures.
        if (kpq_hybrid65_verify(publicKey, KPQ_CONTEXT_APP_BUNDLE, kpq_bytes(message), signature) != 1) {
            throw std::runtime_error("bench: the release fixture does not verify");
        }
    }
};

const ReleaseFixture& release() {
    static const ReleaseFixture fixture;
    return fixture;
}

void releaseVerifyKpq() {
    const auto& f = release();
    benchmark::DoNotOptimize(kpq_hybrid65_verify(f.publicKey, KPQ_CONTEXT_APP_BUNDLE, kpq_bytes(f.message), f.signature));
}

// The key object and context are built and freed on each call, because the kpq_ side also starts
// from raw key bytes every time.
void releaseVerifyDirect() {
    const auto& f = release();
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.publicKey.data(), 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
    // Only 1 means a valid signature; errors may be negative, so a plain truth test would accept
    // them.
    const bool classical = EVP_DigestVerify(ctx, f.signature.data(), 64, f.framed.data(), f.framed.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    // PQClean reports success as 0, the opposite of OpenSSL. It runs whatever the Ed25519 result
    // was, so a call pays for both halves.
    const bool postQuantum = PQCLEAN_MLDSA65_CLEAN_crypto_sign_verify_ctx(f.signature.data() + 64, 3309, f.framed.data(),
                                                                          f.framed.size(), nullptr, 0,
                                                                          f.publicKey.data() + 32) == 0;
    benchmark::DoNotOptimize(classical && postQuantum);
}

void BM_ReleaseVerifyKpq(benchmark::State& state) {
    for (auto _ : state) releaseVerifyKpq();
}

void BM_ReleaseVerifyDirect(benchmark::State& state) {
    for (auto _ : state) releaseVerifyDirect();
}

// The host's P-256 half, the same on both sides: sign, then DER to r ‖ s.
struct P256 {
    EVP_PKEY* key = EVP_EC_gen("P-256");

    void sign(const Bytes& message, uint8_t* rs) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // A P-256 signature takes at most 72 bytes in DER: a 2-byte header and two integers of up
        // to 35 bytes each.
        unsigned char der[80];
        size_t length = sizeof der;
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
        EVP_DigestSign(ctx, der, &length, message.data(), message.size());
        EVP_MD_CTX_free(ctx);
        // d2i_ECDSA_SIG moves the pointer it is given past what it read, so it gets a copy.
        const unsigned char* p = der;
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
        // Pads with leading zeros to exactly 32 bytes; a value that fits in 31 would otherwise
        // shift within its half. r and s still belong to sig, which is freed only after both are
        // copied.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32);
        ECDSA_SIG_free(sig);
    }
};

const P256& p256() {
    static const P256 key;
    return key;
}

const std::string kTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

void treeSignKpq() {
    std::array<uint8_t, 32> seed{}, random{};
    seed.fill(3);
    random.fill(5);
    // Framing is part of the work timed on this side.
    const Bytes framed = kpq_tree_signed_bytes(kTree);
    std::array<uint8_t, KPQ_TREE_SIGNATURE_BYTES> signature{};
    p256().sign(framed, signature.data());
    // Rewrites the P-256 half in place, so it has to come after sign and before the encoding.
    kpq_p256_make_low_s(std::span<uint8_t, 64>(signature.data(), 64));
    kpq_tree_mldsa_sign(seed, random, framed, std::span<uint8_t, KPQ_MLDSA44_SIGNATURE_BYTES>(signature.data() + 64, 2420));
    // The encoding covers both halves: 64 + 2420 = 2484 bytes become 3312 characters.
    benchmark::DoNotOptimize(kpq_base64(signature));
}

void treeSignDirect() {
    std::array<uint8_t, 32> seed{}, random{};
    seed.fill(3);
    random.fill(5);
    static const Bytes framed = kpq_tree_signed_bytes(kTree);  // made once, as outside a timed loop
    std::array<uint8_t, KPQ_TREE_SIGNATURE_BYTES> signature{};
    p256().sign(framed, signature.data());
    uint8_t publicKey[1312], secretKey[2560];
    size_t length = 0;
    kpq_random_arm(seed.data());
    // The key pair is derived anew on every call, since kpq_tree_mldsa_sign is also handed a seed
    // rather than a finished secret key.
    PQCLEAN_MLDSA44_CLEAN_crypto_sign_keypair(publicKey, secretKey);
    kpq_random_arm(random.data());
    PQCLEAN_MLDSA44_CLEAN_crypto_sign_signature_ctx(signature.data() + 64, &length, framed.data(), framed.size(),
                                                    nullptr, 0, secretKey);
    benchmark::DoNotOptimize(signature);
}

void BM_TreeSignKpq(benchmark::State& state) {
    for (auto _ : state) treeSignKpq();
}

void BM_TreeSignDirect(benchmark::State& state) {
    for (auto _ : state) treeSignDirect();
}

BENCHMARK(BM_ReleaseVerifyKpq)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReleaseVerifyDirect)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TreeSignKpq)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TreeSignDirect)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    using namespace kestro::bench;
    runBenchmarks(argc, argv);
    // Operations per second through kpq_ over those of the direct calls.
    // About 100 ms a side, many time slices of a busy machine, so one lost
    // to another program moves a round's ratio little.
    compareAndPrint("hybrid release verification, kpq / direct OpenSSL + PQClean, 250 a round", 21,
                    warmedRepeated(releaseVerifyKpq, 250), warmedRepeated(releaseVerifyDirect, 250), Ratio::speed,
                    Target{0.95}, "kpq", "direct");
    // With the two default warm-up rounds, each side runs 23 times 151 signings, one of each 151
    // untimed. The ratio is direct time over kpq time: 100 ms against 105 ms gives 0.952 and meets
    // the target, 106 ms gives 0.943 and misses it.
    compareAndPrint("tree signing, kpq / direct OpenSSL + PQClean, 150 a round", 21, warmedRepeated(treeSignKpq, 150),
                    warmedRepeated(treeSignDirect, 150), Ratio::speed, Target{0.95}, "kpq", "direct");
    // A missed target shows only in the printed line; the exit status stays 0.
    return 0;
}
