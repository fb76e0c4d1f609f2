#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace kestro {

// A P-256 signing key held by OpenSSL. Signatures are ECDSA over the SHA-256
// of the message. Failures throw PlatformError (domain "crypto"), whose text
// never holds key material. Immutable once made: use from any thread.
class P256Key {
public:
    // A new key whose public point has a compact form (y is the smaller of y and p − y).
    static P256Key generate();
    // The key of a 32-byte big-endian scalar; its public point is computed.
    static P256Key fromRaw(std::span<const uint8_t> scalar);
    // The key of a PEM private key (PKCS#8 or SEC 1). Never asks for a password:
    // an encrypted key is refused.
    static P256Key fromPem(std::string_view pem);

    P256Key(P256Key&&) noexcept;
    P256Key& operator=(P256Key&&) noexcept;
    ~P256Key();

    // The PKCS#8 PEM text, ending in one LF. Secret: wipe it after use.
    std::string pem() const;
    // The 32-byte scalar. Secret: wipe it after use.
    std::array<uint8_t, 32> raw() const;
    // The public key's PEM text (SubjectPublicKeyInfo), ending in one LF.
    std::string publicPem() const;
    // The public key's DER encoding (SubjectPublicKeyInfo).
    std::string publicDer() const;
    // The public point in X9.63 uncompressed form: 0x04 ‖ x ‖ y.
    std::array<uint8_t, 65> publicX963() const;

    // A DER-encoded signature.
    std::string signDer(std::span<const uint8_t> message) const;
    // A signature as r ‖ s, 32 big-endian bytes each.
    std::array<uint8_t, 64> signRaw(std::span<const uint8_t> message) const;
    // Whether a DER signature (strict encoding) is this key's over the message.
    bool verifyDer(std::span<const uint8_t> message, std::span<const uint8_t> der) const;
    // Whether r ‖ s (exactly 64 bytes) is this key's signature over the message.
    bool verifyRaw(std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

private:
    explicit P256Key(EVP_PKEY* key);
    struct Free {
        void operator()(EVP_PKEY* key) const noexcept;
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace kestro
