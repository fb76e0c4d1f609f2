/*
 * Wraps an OpenSSL P-256 key pair: makes or loads it, exports its private and public forms, and
 * signs and verifies with ECDSA over SHA-256. The generate, fromRaw and fromPem functions each end
 * in a P256Key that owns its EVP_PKEY, and generate goes through fromRaw when it has to swap the
 * key for its negative. The raw r and s forms are built on the DER ones, so hashing and curve work
 * happen in signDer and verifyDer alone. Failed construction, export or signing throws through
 * fail, while a signature that does not verify is a plain false.
 */
#include "trust/p256_key.h"

#include "base/errors.h"

#include <cstring>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kestro {

namespace {

// One overload per OpenSSL type lets Owned pick the matching release function by itself. Numbers
// go through BN_clear_free, which wipes them, because some of them hold the private scalar.
struct Freers {
    void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
    void operator()(EC_GROUP* p) const noexcept { EC_GROUP_free(p); }
    void operator()(EC_POINT* p) const noexcept { EC_POINT_free(p); }
    void operator()(BIO* p) const noexcept { BIO_free(p); }
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
    void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
    void operator()(ECDSA_SIG* p) const noexcept { ECDSA_SIG_free(p); }
    void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freers>;

// Takes the reason code of the newest queued OpenSSL error, then empties the thread's queue so
// that no later failure reports a stale one. With nothing queued, as after a plain length check,
// the code is 0.
[[noreturn]] void fail(const std::string& what) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    throw PlatformError("crypto", static_cast<int>(ERR_GET_REASON(code)), what);
}

const char* const kNotP256 = "The signing key is not a P-256 private key.";

Owned<EC_GROUP> p256Group() {
    Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group) fail("Could not set up the P-256 curve.");
    return group;
}

// Starting from null makes OpenSSL allocate the number, which the caller then owns.
Owned<BIGNUM> bnParam(const EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) fail("Could not read the P-256 key.");
    return Owned<BIGNUM>(value);
}

// Writes exactly 32 big-endian bytes, zeros in front: the value 1 becomes 31 zero bytes and then
// 0x01. A plain conversion would drop leading zeros and shift the fixed layouts built from it.
void putPadded(const BIGNUM* value, uint8_t* out) {
    if (BN_bn2binpad(value, out, 32) != 32) fail("Could not encode a P-256 value.");
}

// OpenSSL prompts on the terminal without a callback; this one refuses.
int refusePassword(char*, int, int, void*) { return -1; }

}  // namespace

void P256Key::Free::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

P256Key::P256Key(EVP_PKEY* key) : key_(key) {}
P256Key::P256Key(P256Key&&) noexcept = default;
P256Key& P256Key::operator=(P256Key&&) noexcept = default;
P256Key::~P256Key() = default;

P256Key P256Key::generate() {
    EVP_PKEY* made = EVP_EC_gen("P-256");
    if (made == nullptr) fail("Could not generate a P-256 key.");
    // Owned from here on, so every throw below frees the key; made stays usable as a plain pointer
    // into it.
    P256Key key(made);

    // A compact public key needs y ≤ p − y; the key of n − d has the point (x, p − y).
    Owned<EC_GROUP> group = p256Group();
    Owned<BIGNUM> p(BN_new()), other(BN_new());
    if (!p || !other || EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, nullptr) != 1)
        fail("Could not set up the P-256 curve.");
    Owned<BIGNUM> y = bnParam(made, OSSL_PKEY_PARAM_EC_PUB_Y);
    if (BN_sub(other.get(), p.get(), y.get()) != 1) fail("Could not generate a P-256 key.");
    // p is odd, so y and p − y never tie. Scaled down to p = 23, y = 8 compares with 15 and the
    // key is kept; y = 15 compares with 8 and the key is replaced by its negative.
    if (BN_cmp(y.get(), other.get()) <= 0) return key;

    Owned<BIGNUM> d = bnParam(made, OSSL_PKEY_PARAM_PRIV_KEY);
    Owned<BIGNUM> negated(BN_secure_new());
    std::array<uint8_t, 32> scalar{};
    // d lies between 1 and n − 1, so n − d does too and passes the range check in fromRaw.
    if (!negated || BN_sub(negated.get(), EC_GROUP_get0_order(group.get()), d.get()) != 1)
        fail("Could not generate a P-256 key.");
    putPadded(negated.get(), scalar.data());
    // The scalar is the private key in plain bytes on the stack: it is wiped whether fromRaw
    // returns or throws.
    try {
        P256Key compact = fromRaw(scalar);
        OPENSSL_cleanse(scalar.data(), scalar.size());
        return compact;
    } catch (...) {
        OPENSSL_cleanse(scalar.data(), scalar.size());
        throw;
    }
}

P256Key P256Key::fromRaw(std::span<const uint8_t> scalar) {
    if (scalar.size() != 32) fail(kNotP256);
    Owned<EC_GROUP> group = p256Group();
    Owned<BIGNUM> d(BN_secure_new());
    if (!d || BN_bin2bn(scalar.data(), 32, d.get()) == nullptr) fail(kNotP256);
    // Only 1 to n − 1 are private keys. Zero has no usable public point, and values from n up
    // would repeat smaller scalars.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) fail(kNotP256);

    // OpenSSL takes a private scalar without its point and then can't use the key: compute Q = d·G.
    Owned<EC_POINT> point(EC_POINT_new(group.get()));
    // One format byte, then 32 bytes each for x and y.
    uint8_t encoded[65];
    if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof encoded,
                           nullptr) != sizeof encoded)
        fail(kNotP256);

    // The builder keeps pointers to what is pushed, so d and encoded must stay alive until
    // OSSL_PARAM_BLD_to_param has copied them.
    Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
    if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded) != 1)
        fail(kNotP256);
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
    Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1)
        fail(kNotP256);
    return P256Key(made);
}

P256Key P256Key::fromPem(std::string_view pem) {
    // The BIO reads the caller's text in place without copying it, so it must not outlive this
    // call.
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) fail(kNotP256);
    EVP_PKEY* read = PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassword, nullptr);
    if (read == nullptr) fail(kNotP256);
    P256Key key(read);
    char group[32] = {};
    size_t length = 0;
    // The PEM reader takes other key types and curves as well, such as RSA or P-384. The key is
    // refused here unless it is EC on this very curve.
    if (EVP_PKEY_is_a(read, "EC") != 1 ||
        EVP_PKEY_get_utf8_string_param(read, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1 ||
        std::string_view(group, length) != "prime256v1")
        fail(kNotP256);
    return key;
}

std::string P256Key::pem() const {
    // Secure memory is cleared when it is freed.
    Owned<BIO> bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail("Could not encode the P-256 key.");
    // The data still belongs to the BIO, so it is copied out before the BIO goes. The copy is an
    // ordinary string that nothing here wipes.
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

std::array<uint8_t, 32> P256Key::raw() const {
    std::array<uint8_t, 32> out{};
    // The temporary number lives until the end of this statement and is then cleared as it is
    // freed.
    putPadded(bnParam(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY).get(), out.data());
    return out;
}

std::string P256Key::publicPem() const {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) fail("Could not encode the P-256 public key.");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string P256Key::publicDer() const {
    // A null pointer makes i2d_PUBKEY allocate the buffer, which has to go back through
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key_.get(), &der);
    if (length <= 0 || der == nullptr) fail("Could not encode the P-256 public key.");
    std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return out;
}

std::array<uint8_t, 65> P256Key::publicX963() const {
    std::array<uint8_t, 65> out{};
    out[0] = 0x04;
    // x fills bytes 1 to 32 and y bytes 33 to 64, after the format byte.
    putPadded(bnParam(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X).get(), out.data() + 1);
    putPadded(bnParam(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y).get(), out.data() + 33);
    return out;
}

// Signs in two calls: the first, without a buffer, gives the largest size the signature may need,
// the second writes it. DER drops leading zeros, so the result may be shorter: with room for 72
// bytes and 70 written, the string is cut to 70.
std::string P256Key::signDer(std::span<const uint8_t> message) const {
    Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1)
        fail("Could not sign with the P-256 key.");
    std::string der(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(der.data()), &length, message.data(),
                       message.size()) != 1)
        fail("Could not sign with the P-256 key.");
    der.resize(length);
    return der;
}

// Takes the DER signature apart, since its two numbers vary in length. An r that needs only 31
// bytes gets one zero in front, which keeps s at offset 32.
std::array<uint8_t, 64> P256Key::signRaw(std::span<const uint8_t> message) const {
    const std::string der = signDer(message);
    const auto* at = reinterpret_cast<const unsigned char*>(der.data());
    Owned<ECDSA_SIG> signature(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der.size())));
    if (!signature) fail("Could not sign with the P-256 key.");
    std::array<uint8_t, 64> out{};
    putPadded(ECDSA_SIG_get0_r(signature.get()), out.data());
    putPadded(ECDSA_SIG_get0_s(signature.get()), out.data() + 32);
    return out;
}

bool P256Key::verifyDer(std::span<const uint8_t> message, std::span<const uint8_t> der) const {
    if (der.empty()) return false;
    Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    const bool valid = context &&
                       EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
                       EVP_DigestVerify(context.get(), der.data(), der.size(), message.data(), message.size()) == 1;
    // A refused or malformed signature leaves errors queued; dropped here, they can't be mistaken
    // for the cause of a later failure.
    ERR_clear_error();
    return valid;
}

// Encodes r and s as DER and leaves the check to verifyDer. Wrong lengths and values that can't be
// encoded answer false, like a wrong signature.
bool P256Key::verifyRaw(std::span<const uint8_t> message, std::span<const uint8_t> signature) const {
    if (signature.size() != 64) return false;
    Owned<ECDSA_SIG> parsed(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds. Before that they are freed by hand,
    // and BN_free accepts null for one that was never made.
    if (!parsed || !r || !s || ECDSA_SIG_set0(parsed.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ERR_clear_error();
        return false;
    }
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(parsed.get(), &der);
    if (length <= 0) {
        ERR_clear_error();
        return false;
    }
    const bool valid = verifyDer(message, std::span<const uint8_t>(der, static_cast<size_t>(length)));
    OPENSSL_free(der);
    return valid;
}

}  // namespace kestro
