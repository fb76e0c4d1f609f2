/*
 * Feeds ML-DSA its randomness, wipes what it leaves on heap and stack, and checks Ed25519
 * signatures. Arming and drawing share one thread-local pointer, so both must happen on the same
 * thread while the caller's bytes are still alive.
 */
#include "LauncherUI/pq/primitives.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

thread_local const uint8_t* armedRandom = nullptr;

// The deepest ML-DSA call (ML-DSA-65 signing) uses about 80 KiB of stack.
constexpr size_t kBurnBytes = 128 * 1024;

}  // namespace

void kpq_random_arm(const uint8_t* bytes32) {
    if (bytes32 == nullptr) std::abort();
    armedRandom = bytes32;
}

void kpq_random_disarm() { armedRandom = nullptr; }

extern "C" int PQCLEAN_randombytes(uint8_t* output, size_t n) {
    const uint8_t* bytes = armedRandom;
    if (bytes == nullptr || n != 32) std::abort();
    // Disarmed on use, so a second draw without a new arming aborts instead of repeating the
    // bytes.
    armedRandom = nullptr;
    std::memcpy(output, bytes, 32);
    return 0;
}

extern "C" void kestro_pqclean_free(void* block) {
    if (block == nullptr) return;
    // free() passes no length, so the allocator's own block size bounds the wipe.
    OPENSSL_cleanse(block, malloc_usable_size(block));
    std::free(block);
}

// Inlined, the array would sit in the caller's frame instead of over the stack finished calls
// used.
__attribute__((noinline)) void kpq_burn_stack() {
    unsigned char area[kBurnBytes];
    OPENSSL_cleanse(area, sizeof area);
    // Keeps the area from being folded away with the call.
    __asm__ __volatile__("" : : "r"(area) : "memory");
}

int kpq_ed25519_check(const uint8_t* signature, const uint8_t* key, std::span<const uint8_t> message) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32);
    if (pkey == nullptr) return 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    int valid = 0;
    // Ed25519 does its own hashing, so the digest type must stay null.
    if (ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1) {
        // Negative error results also become 0.
        valid = EVP_DigestVerify(ctx, signature, 64, message.data(), message.size()) == 1 ? 1 : 0;
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return valid;
}
