#include "trust/p256_key.h"

#include "LauncherUI/pq/kestro_pq.h"
#include "base/errors.h"
#include "support/temp_dir.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

using namespace kestro;
using kestro::test::fromHex;
using kestro::test::TempDir;
namespace fs = std::filesystem;

namespace {

// p of P-256, big-endian.
const std::vector<uint8_t> kPrime = fromHex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
const std::vector<uint8_t> kOrder = fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

std::vector<uint8_t> minus(const std::vector<uint8_t>& a, std::span<const uint8_t> b) {
    std::vector<uint8_t> out(32);
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        const int d = a[i] - b[i] - borrow;
        out[i] = static_cast<uint8_t>(d & 0xff);
        borrow = d < 0 ? 1 : 0;
    }
    return out;
}

int shellStatus(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(P256Key, PublicPointOfAScalarMatchesNistVectors) {
    int seen = 0;
    for (auto& v : test::readVectorFile(test::cryptographyVectors() / "asymmetric/ECDSA/FIPS_186-3/SigGen.txt")) {
        if (v["section"] != "P-256,SHA-256") continue;
        const P256Key key = P256Key::fromRaw(fromHex(v["d"]));
        std::vector<uint8_t> expected{0x04};
        for (const auto& part : {fromHex(v["Qx"]), fromHex(v["Qy"])})
            expected.insert(expected.end(), part.begin(), part.end());
        const auto point = key.publicX963();
        EXPECT_EQ(std::vector<uint8_t>(point.begin(), point.end()), expected);
        const auto raw = key.raw();
        EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.end()), fromHex(v["d"]));

        // The vector's own signature verifies as r ‖ s, and no longer with one bit changed.
        std::vector<uint8_t> signature = fromHex(v["R"]);
        const auto s = fromHex(v["S"]);
        signature.insert(signature.end(), s.begin(), s.end());
        const auto message = fromHex(v["Msg"]);
        EXPECT_TRUE(key.verifyRaw(message, signature));
        signature[63] ^= 1;
        EXPECT_FALSE(key.verifyRaw(message, signature));
        ++seen;
    }
    EXPECT_EQ(seen, 15);
}

TEST(P256Key, ScalarsOutsideTheGroupAreRefused) {
    std::vector<uint8_t> nMinus1 = kOrder;
    nMinus1[31] -= 1;
    EXPECT_NO_THROW(P256Key::fromRaw(nMinus1));
    EXPECT_NO_THROW(P256Key::fromRaw(fromHex(std::string(62, '0') + "01")));
    for (const auto& bad : {std::vector<uint8_t>(32, 0), kOrder, std::vector<uint8_t>(32, 0xff),
                            std::vector<uint8_t>(31, 1), std::vector<uint8_t>(33, 1)})
        EXPECT_THROW(P256Key::fromRaw(bad), PlatformError);
}

TEST(P256Key, NewKeysHaveACompactPublicKey) {
    for (int i = 0; i < 24; ++i) {
        const auto point = P256Key::generate().publicX963();
        const std::span<const uint8_t> y(point.data() + 33, 32);
        const auto other = minus(kPrime, y);
        EXPECT_LE(std::vector<uint8_t>(y.begin(), y.end()), other) << "key " << i;
    }
}

TEST(P256Key, SignaturesInBothFormsVerify) {
    const P256Key key = P256Key::generate();
    const P256Key stranger = P256Key::generate();
    const auto message = kpq_bytes("kestro-tree-v1\nabc\n");
    for (int i = 0; i < 8; ++i) {
        const std::string der = key.signDer(message);
        EXPECT_TRUE(key.verifyDer(message, kpq_bytes(der)));
        EXPECT_FALSE(stranger.verifyDer(message, kpq_bytes(der)));
        EXPECT_FALSE(key.verifyDer(kpq_bytes("kestro-tree-v1\nabd\n"), kpq_bytes(der)));
        // Trailing bytes make it no longer DER.
        EXPECT_FALSE(key.verifyDer(message, kpq_bytes(der + std::string(1, '\0'))));

        const auto raw = key.signRaw(message);
        EXPECT_TRUE(key.verifyRaw(message, raw));
        EXPECT_FALSE(stranger.verifyRaw(message, raw));
        EXPECT_FALSE(key.verifyRaw(message, std::span<const uint8_t>(raw).first(63)));
    }
    EXPECT_FALSE(key.verifyDer(message, {}));
    EXPECT_FALSE(key.verifyRaw(message, std::vector<uint8_t>(64, 0)));
}

TEST(P256Key, PemFormsAreWhatOpensslReads) {
    TempDir dir;
    const P256Key key = P256Key::generate();
    const std::string pem = key.pem();
    EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(pem.ends_with("-----END PRIVATE KEY-----\n"));
    EXPECT_FALSE(pem.ends_with("\n\n"));
    test::writeFile(dir / "key.pem", pem);
    ASSERT_EQ(shellStatus("openssl pkey -in " + (dir / "key.pem").string() + " -pubout -out " +
                          (dir / "pub.pem").string()),
              0);
    EXPECT_EQ(test::readFile(dir / "pub.pem"), key.publicPem());

    // A DER signature checks with the openssl tool against that public key.
    test::writeFile(dir / "message", "kestro-tree-v1\nabc\n");
    test::writeFile(dir / "signature", key.signDer(kpq_bytes("kestro-tree-v1\nabc\n")));
    EXPECT_EQ(shellStatus("openssl dgst -sha256 -verify " + (dir / "pub.pem").string() + " -signature " +
                          (dir / "signature").string() + " " + (dir / "message").string() + " >/dev/null"),
              0);

    const P256Key again = P256Key::fromPem(pem);
    EXPECT_EQ(again.publicX963(), key.publicX963());
    EXPECT_EQ(again.raw(), key.raw());
}

TEST(P256Key, PemThatIsNotAPlainP256KeyIsRefused) {
    TempDir dir;
    const auto made = [&](const std::string& arguments) {
        const fs::path file = dir / "made.pem";
        fs::remove(file);
        EXPECT_EQ(shellStatus("openssl genpkey " + arguments + " -out " + file.string() + " 2>/dev/null"), 0);
        return test::readFile(file);
    };
    // Encrypted: refused without asking for a password.
    EXPECT_THROW(P256Key::fromPem(made("-algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:x")),
                 PlatformError);
    EXPECT_THROW(P256Key::fromPem(made("-algorithm EC -pkeyopt ec_paramgen_curve:P-384")), PlatformError);
    EXPECT_THROW(P256Key::fromPem(made("-algorithm ED25519")), PlatformError);
    EXPECT_THROW(P256Key::fromPem(P256Key::generate().publicPem()), PlatformError);
    EXPECT_THROW(P256Key::fromPem("not a key"), PlatformError);
    EXPECT_NO_THROW(P256Key::fromPem(made("-algorithm EC -pkeyopt ec_paramgen_curve:P-256")));
}
