#pragma once

// The primitives under the hybrid schemes: Ed25519 checking through OpenSSL,
// and PQClean's ML-DSA-44 and ML-DSA-65 with the hook through which they draw
// randomness. PQClean returns 0 for success and for a valid signature, and it
// applies the pure-mode prefix (0x00, context length, context) itself.

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" {
#include "ml-dsa-44/clean/api.h"
#include "ml-dsa-65/clean/api.h"
}

// PQClean takes the key-generation seed and the signing randomness through
// randombytes(), exactly 32 bytes per call. Arms this thread's hook with the
// caller's 32 bytes for the next draw only; a draw while unarmed, or of any
// other length, aborts the process. The hook keeps a pointer to the bytes, no copy.
void kpq_random_arm(const uint8_t* bytes32);

// The hook itself, which PQClean calls as randombytes().
extern "C" int PQCLEAN_randombytes(uint8_t* output, size_t n);

// Drops an arming that no draw used.
void kpq_random_disarm();

// Zeroes the stack below the caller as deep as an ML-DSA operation reaches,
// since PQClean leaves its key material and working vectors there.
void kpq_burn_stack();

// 1 when the 64-byte `signature` is a valid RFC 8032 Ed25519 signature of
// `message` by the 32-byte `key` as OpenSSL reads it, else 0. OpenSSL takes
// some key encodings the release scheme refuses: screen keys before this.
int kpq_ed25519_check(const uint8_t* signature, const uint8_t* key, std::span<const uint8_t> message);
