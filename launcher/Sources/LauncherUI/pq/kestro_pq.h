#pragma once

// The two hybrid signature schemes and their byte utilities. A signature is a
// classical half followed by an ML-DSA half, both over the framed bytes
//   "kestro-hybrid-sig-v1" 0x00 <scheme> 0x00 <context> 0x00 <message>
// and it counts only when both halves verify.
//   "ed25519+mldsa65" (releases): verify only.
//   "p256+mldsa44" (trees): the P-256 half is the host's; the ML-DSA-44 half is
//   made here from a 32-byte seed.
// Results: 1 valid or done, 0 not. No state; any thread. Exhausted memory ends
// the process.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view KPQ_TAG = "kestro-hybrid-sig-v1";
inline constexpr std::string_view KPQ_RELEASE_ALG = "ed25519+mldsa65";
inline constexpr std::string_view KPQ_TREE_ALG = "p256+mldsa44";
inline constexpr std::string_view KPQ_CONTEXT_LAUNCHER_RELEASE = "kestro-launcher-release";
inline constexpr std::string_view KPQ_CONTEXT_APP_BUNDLE = "kestro-app-bundle-manifest-v1";
inline constexpr std::string_view KPQ_CONTEXT_APP_SOURCE = "kestro-app-source-release-v1";
inline constexpr std::string_view KPQ_CONTEXT_TREE = "kestro-launcher-tree";

inline constexpr size_t KPQ_SEED_BYTES = 32;
inline constexpr size_t KPQ_RANDOM_BYTES = 32;
inline constexpr size_t KPQ_ED25519_PUBLIC_BYTES = 32;
inline constexpr size_t KPQ_ED25519_SIGNATURE_BYTES = 64;
inline constexpr size_t KPQ_MLDSA65_PUBLIC_BYTES = 1952;
inline constexpr size_t KPQ_MLDSA65_SIGNATURE_BYTES = 3309;
inline constexpr size_t KPQ_RELEASE_PUBLIC_BYTES = 1984;     // Ed25519 ‖ ML-DSA-65
inline constexpr size_t KPQ_RELEASE_SIGNATURE_BYTES = 3373;  // Ed25519 ‖ ML-DSA-65
inline constexpr size_t KPQ_P256_PUBLIC_BYTES = 65;          // X9.63 uncompressed
inline constexpr size_t KPQ_P256_SIGNATURE_BYTES = 64;       // r ‖ s, big-endian
inline constexpr size_t KPQ_MLDSA44_PUBLIC_BYTES = 1312;
inline constexpr size_t KPQ_MLDSA44_SECRET_BYTES = 2560;
inline constexpr size_t KPQ_MLDSA44_SIGNATURE_BYTES = 2420;
inline constexpr size_t KPQ_TREE_PUBLIC_BYTES = 1377;        // P-256 ‖ ML-DSA-44
inline constexpr size_t KPQ_TREE_SIGNATURE_BYTES = 2484;     // P-256 ‖ ML-DSA-44

// FIPS 204 pure mode with an empty context puts these two bytes (domain 0,
// context length 0) before the message. PQClean adds them itself, so they are
// never prepended here; kept for reference and for tests.
extern const uint8_t KPQ_PURE_EMPTY_CONTEXT[2];
extern const uint8_t KPQ_P256_ORDER[32];       // n, big-endian
extern const uint8_t KPQ_P256_HALF_ORDER[32];  // ⌊n/2⌋, big-endian
extern const char KPQ_B64[65];                 // the standard base64 alphabet

// Bytes of text, for the byte arguments below.
inline std::span<const uint8_t> kpq_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The framed bytes of scheme `alg` for this context and message; none when the
// context is empty.
std::optional<std::vector<uint8_t>> kpq_signed_bytes(std::string_view alg, std::string_view context,
                                                     std::span<const uint8_t> message) noexcept;

// Zeroes the buffer so that the compiler cannot drop it.
void kpq_wipe(void* buffer, size_t count) noexcept;

// 1 when `signature` (3373 bytes) is a valid "ed25519+mldsa65" signature by
// `key` (1984 bytes) over this context and message, else 0. Both halves are
// always checked once the lengths, the context and the Ed25519 key screen pass.
int kpq_hybrid65_verify(std::span<const uint8_t> key, std::string_view context, std::span<const uint8_t> message,
                        std::span<const uint8_t> signature) noexcept;

// 1 when `signature` signs the launcher update list `list` of build `version`:
// the message "kestro-launcher-update\n<version>\n" + list in the context
// "kestro-launcher-release". Else 0.
int kpq_release_verify(std::span<const uint8_t> key, uint64_t version, std::span<const uint8_t> list,
                       std::span<const uint8_t> signature) noexcept;

// The framed tree-scheme bytes for a tree id: "kestro-tree-v1\n<tree>\n" in
// the context "kestro-launcher-tree".
std::vector<uint8_t> kpq_tree_signed_bytes(std::string_view tree) noexcept;

// The ML-DSA-44 public key of the key pair derived from `seed`. Always 1.
int kpq_tree_mldsa_public(std::span<const uint8_t, KPQ_SEED_BYTES> seed,
                          std::span<uint8_t, KPQ_MLDSA44_PUBLIC_BYTES> out) noexcept;

// Hedged ML-DSA-44 signature of `message` with the key pair derived from
// `seed` and the caller's 32 random bytes. 1 when signed; 0 with `out` zeroed.
int kpq_tree_mldsa_sign(std::span<const uint8_t, KPQ_SEED_BYTES> seed,
                        std::span<const uint8_t, KPQ_RANDOM_BYTES> random, std::span<const uint8_t> message,
                        std::span<uint8_t, KPQ_MLDSA44_SIGNATURE_BYTES> out) noexcept;

// 1 when `signature` is a valid ML-DSA-44 signature of `message` by `key`, else 0.
int kpq_tree_mldsa_verify(std::span<const uint8_t, KPQ_MLDSA44_PUBLIC_BYTES> key, std::span<const uint8_t> message,
                          std::span<const uint8_t, KPQ_MLDSA44_SIGNATURE_BYTES> signature) noexcept;

// 1 when s of the P-256 signature r ‖ s is at most ⌊n/2⌋, else 0.
int kpq_p256_low_s(std::span<const uint8_t, KPQ_P256_SIGNATURE_BYTES> signature) noexcept;

// Replaces a high s by n − s, in place; a low s stays.
void kpq_p256_make_low_s(std::span<uint8_t, KPQ_P256_SIGNATURE_BYTES> signature) noexcept;

// Standard base64 with "=" padding; the empty text for no bytes.
std::string kpq_base64(std::span<const uint8_t> bytes) noexcept;

// Decodes standard padded base64, allowing TAB, LF, CR and space around it.
// None for empty text, a length that is no multiple of 4, "=" anywhere but at
// the end of the last group, or any other character outside the alphabet.
std::optional<std::vector<uint8_t>> kpq_unbase64(std::string_view text) noexcept;
