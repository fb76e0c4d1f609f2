/*
 * Builds signed release artifacts from two 32-byte seeds and a plain Release value. A release
 * becomes statement bytes in statementJson, envelope signs those bytes through signRelease, and
 * the result goes into a bundle manifest or a source note. Launcher updates sign a message of
 * their own through the same signRelease. A key holds its seeds and public key, so the ML-DSA
 * secret key is derived again for each signature and wiped afterwards. ML-DSA key generation and
 * signing draw on randomness set by kpq_random_arm and ended by kpq_random_disarm, so those calls
 * must stay between the two.
 */
#include "support/release_signer.h"

#include <algorithm>
#include <memory>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>

#include "LauncherUI/pq/kestro_pq.h"
#include "LauncherUI/pq/primitives.h"
#include "base/text.h"
#include "support/vectors.h"

namespace kestro::test {

namespace {

constexpr std::string_view kKeyFileHeader = "kestro-test-release-key 1";
constexpr size_t kMldsa65SecretBytes = PQCLEAN_MLDSA65_CLEAN_CRYPTO_SECRETKEYBYTES;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The returned owner frees the OpenSSL key, so a raw pointer taken from it is good only while the
// owner lives. A temporary lasts to the end of its full expression, which is enough for
// ed25519PublicKey.
std::unique_ptr<EVP_PKEY, PkeyFree> ed25519Key(const Seed& seed) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) throw std::runtime_error("release signer: OpenSSL refused the Ed25519 seed");
    return key;
}

// The ML-DSA-65 key pair of the seed; the secret key is the caller's to wipe.
void mldsa65KeyPair(const Seed& seed, uint8_t* publicKey, uint8_t* secretKey) {
    // Key generation has no seed parameter and draws its own randomness. Arming makes it draw this
    // seed, which is why one seed gives the same pair each time.
    kpq_random_arm(seed.data());
    PQCLEAN_MLDSA65_CLEAN_crypto_sign_keypair(publicKey, secretKey);
    kpq_random_disarm();
}

// Takes exactly 64 lower-case hex digits; upper case, spaces and other lengths give nullopt. The
// check comes before decoding, so the copy is 32 bytes and fills the seed exactly.
std::optional<Seed> seedFromHex(std::string_view text) {
    if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    const auto bytes = fromHex(text);
    Seed seed{};
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    return seed;
}

std::string seedHex(const Seed& seed) {
    return hexLower(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
}

// With `manifest` false the result goes into the signed statement, and url and app are left out
// because the signature does not cover them. An engine's member is written in both forms when it
// is set, even if it is an empty string.
nlohmann::ordered_json engineJson(const EngineAsset& engine, bool manifest) {
    nlohmann::ordered_json out;
    if (manifest && !engine.url.empty()) out["url"] = engine.url;
    out["version"] = engine.version;
    out["sha256"] = engine.sha256;
    if (engine.member) out["member"] = *engine.member;
    if (manifest && engine.app) out["app"] = *engine.app;
    return out;
}

// Only an absent member gives the fallback. One that is present with another type, null included,
// throws.
std::string stringMember(const nlohmann::json& object, const char* name, std::string fallback = {}) {
    if (!object.contains(name)) return fallback;
    if (!object[name].is_string()) throw std::runtime_error(std::string("release description: ") + name + " is not a string");
    return object[name].get<std::string>();
}

// A number written with a fraction or exponent, such as 5.0, parses as floating point and throws
// here.
int64_t integerMember(const nlohmann::json& object, const char* name, int64_t fallback) {
    if (!object.contains(name)) return fallback;
    if (!object[name].is_number_integer()) throw std::runtime_error(std::string("release description: ") + name + " is not an integer");
    return object[name].get<int64_t>();
}

}  // namespace

Bytes ed25519PublicKey(const Seed& seed) {
    Bytes publicKey(KPQ_ED25519_PUBLIC_BYTES);
    size_t length = publicKey.size();
    // `length` goes in as the buffer's capacity and comes back as the bytes written, so it is
    // compared as well as the call's result.
    if (EVP_PKEY_get_raw_public_key(ed25519Key(seed).get(), publicKey.data(), &length) != 1 ||
        length != KPQ_ED25519_PUBLIC_BYTES) {
        throw std::runtime_error("release signer: no Ed25519 public key");
    }
    return publicKey;
}

Bytes ed25519Sign(const Seed& seed, std::string_view message) {
    auto key = ed25519Key(seed);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    Bytes signature(KPQ_ED25519_SIGNATURE_BYTES);
    size_t length = signature.size();
    // The digest argument is null because Ed25519 does its own hashing, and the message is passed
    // in one call because the scheme has no incremental form. The context is tested first, so a
    // failed allocation does not reach OpenSSL.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, reinterpret_cast<const uint8_t*>(message.data()),
                       message.size()) != 1 ||
        length != KPQ_ED25519_SIGNATURE_BYTES) {
        throw std::runtime_error("release signer: Ed25519 signing failed");
    }
    return signature;
}

ReleaseKey makeReleaseKey() {
    Seed ed25519Seed{}, mldsaSeed{};
    if (RAND_bytes(ed25519Seed.data(), ed25519Seed.size()) != 1 || RAND_bytes(mldsaSeed.data(), mldsaSeed.size()) != 1) {
        throw std::runtime_error("release signer: no random bytes");
    }
    return releaseKeyFromSeeds(ed25519Seed, mldsaSeed);
}

// The two halves sit back to back in the public key: Ed25519 in bytes 0 to 31, ML-DSA-65 from byte
// 32 to 1983. Pins carry this layout, so the order must not change.
ReleaseKey releaseKeyFromSeeds(const Seed& ed25519Seed, const Seed& mldsaSeed) {
    ReleaseKey key;
    key.ed25519Seed = ed25519Seed;
    key.mldsaSeed = mldsaSeed;
    key.publicKey.resize(KPQ_RELEASE_PUBLIC_BYTES);

    const Bytes classical = ed25519PublicKey(ed25519Seed);
    std::copy(classical.begin(), classical.end(), key.publicKey.begin());
    std::vector<uint8_t> secret(kMldsa65SecretBytes);
    mldsa65KeyPair(mldsaSeed, key.publicKey.data() + KPQ_ED25519_PUBLIC_BYTES, secret.data());
    // Only the public half is wanted here; signRelease derives the secret key again from the seed.
    kpq_wipe(secret.data(), secret.size());
    return key;
}

std::string publicKeyBase64(const ReleaseKey& key) { return kpq_base64(key.publicKey); }

std::string releaseKeyFileText(const ReleaseKey& key) {
    return std::string(kKeyFileHeader) + "\n" + seedHex(key.ed25519Seed) + "\n" + seedHex(key.mldsaSeed) + "\n";
}

std::optional<ReleaseKey> parseReleaseKeyFile(std::string_view text) {
    const std::string expectedStart = std::string(kKeyFileHeader) + "\n";
    if (text.substr(0, expectedStart.size()) != expectedStart) return std::nullopt;
    text.remove_prefix(expectedStart.size());
    // What follows the header must be two lines of 64 digits and a line feed, 130 bytes in all:
    // digits at 0 to 63, a line feed at 64, digits at 65 to 128, a line feed at 129. A missing
    // last line feed, CRLF endings or extra text are refused. The size is tested first so that the
    // indexing stays in range.
    if (text.size() != 2 * 65 || text[64] != '\n' || text[129] != '\n') return std::nullopt;
    const auto ed25519Seed = seedFromHex(text.substr(0, 64));
    const auto mldsaSeed = seedFromHex(text.substr(65, 64));
    if (!ed25519Seed || !mldsaSeed) return std::nullopt;
    return releaseKeyFromSeeds(*ed25519Seed, *mldsaSeed);
}

// Both halves sign the same framed bytes, which bind the algorithm name and context to the
// message. The result is the 64-byte Ed25519 signature followed by the 3309-byte ML-DSA-65 one,
// 3373 bytes together.
Bytes signRelease(const ReleaseKey& key, std::string_view context, std::string_view message, const Seed& random) {
    const auto framed = kpq_signed_bytes(KPQ_RELEASE_ALG, context, kpq_bytes(message));
    if (!framed) throw std::runtime_error("release signer: the context is empty");
    Bytes signature(KPQ_RELEASE_SIGNATURE_BYTES);

    const Bytes classical = ed25519Sign(key.ed25519Seed, std::string_view(reinterpret_cast<const char*>(framed->data()), framed->size()));
    std::copy(classical.begin(), classical.end(), signature.begin());

    std::vector<uint8_t> publicKey(KPQ_MLDSA65_PUBLIC_BYTES), secret(kMldsa65SecretBytes);
    mldsa65KeyPair(key.mldsaSeed, publicKey.data(), secret.data());
    size_t length = 0;
    // Must come after mldsa65KeyPair, which arms the source with the key seed and disarms it
    // before returning.
    kpq_random_arm(random.data());
    // The scheme's own context argument stays empty because the context is already part of the
    // framed bytes.
    const int status = PQCLEAN_MLDSA65_CLEAN_crypto_sign_signature_ctx(
        signature.data() + KPQ_ED25519_SIGNATURE_BYTES, &length, framed->data(), framed->size(), nullptr, 0,
        secret.data());
    kpq_random_disarm();
    // Wiped before the status is looked at, so the throw below does not skip it.
    kpq_wipe(secret.data(), secret.size());
    if (status != 0 || length != KPQ_MLDSA65_SIGNATURE_BYTES) throw std::runtime_error("release signer: ML-DSA-65 signing failed");
    return signature;
}

std::string pinEntry(std::string_view keyId, const ReleaseKey& key) {
    return std::string(keyId) + ":" + publicKeyBase64(key);
}

// The last entry ends in a line feed too, and no pins give an empty text.
std::string pinsText(const std::vector<std::pair<std::string, ReleaseKey>>& pins) {
    std::string text;
    for (const auto& [keyId, key] : pins) text += pinEntry(keyId, key) + "\n";
    return text;
}

// Each form has its own context, and the context is part of the signed bytes, so a signature made
// for one form does not verify as the other.
std::string_view releaseContext(ReleaseForm form) {
    return form == ReleaseForm::bundle ? KPQ_CONTEXT_APP_BUNDLE : KPQ_CONTEXT_APP_SOURCE;
}

std::string_view releaseKind(ReleaseForm form) {
    return form == ReleaseForm::bundle ? "kestro-app-bundle" : "kestro-app-source";
}

// Checks JSON types, not content: a missing commit or digest stays an empty string and a malformed
// one is carried through. Unknown members are ignored.
Release releaseFromJson(const nlohmann::json& description) {
    if (!description.is_object()) throw std::runtime_error("release description: not a JSON object");
    Release release;
    release.ns = stringMember(description, "namespace", release.ns);
    release.branch = stringMember(description, "branch", release.branch);
    release.commit = stringMember(description, "commit");
    release.tree = stringMember(description, "tree");
    release.issuedAt = integerMember(description, "issuedAt", release.issuedAt);
    // Falls back to the issuedAt just read, so the order of these two lines matters. A description
    // with only "issuedAt": 5 gets 5 for both times, not the struct's default.
    release.sourceIssuedAt = integerMember(description, "sourceIssuedAt", release.issuedAt);
    if (description.contains("platforms")) {
        if (!description["platforms"].is_object()) throw std::runtime_error("release description: platforms is not an object");
        for (const auto& [name, entry] : description["platforms"].items()) {
            if (!entry.is_object()) throw std::runtime_error("release description: platform " + name + " is not an object");
            BundlePlatform platform;
            platform.sha256 = stringMember(entry, "sha256");
            platform.url = stringMember(entry, "url");
            platform.file = stringMember(entry, "file");
            if (entry.contains("engine")) {
                const auto& e = entry["engine"];
                if (!e.is_object()) throw std::runtime_error("release description: engine of " + name + " is not an object");
                EngineAsset engine;
                engine.version = stringMember(e, "version");
                engine.sha256 = stringMember(e, "sha256");
                // The optional is set only when the member is present, so an absent one can be
                // told from an empty string when the engine is written out again.
                if (e.contains("member")) engine.member = stringMember(e, "member");
                engine.url = stringMember(e, "url");
                if (e.contains("app")) engine.app = stringMember(e, "app");
                platform.engine = engine;
            }
            release.platforms[name] = platform;
        }
    }
    if (description.contains("history")) {
        const auto& h = description["history"];
        if (!h.is_object()) throw std::runtime_error("release description: history is not an object");
        // An empty history object still makes a pack, with an empty digest, and so still appears
        // in the statement.
        release.history = HistoryPack{stringMember(h, "sha256"), stringMember(h, "url"), stringMember(h, "file")};
    }
    return release;
}

// The ordered JSON type keeps members in the order they are added here, and dump() writes them
// that way. Moving a line changes the bytes that get signed.
nlohmann::ordered_json statementJson(const Release& release, ReleaseForm form) {
    nlohmann::ordered_json statement;
    statement["v"] = 1;
    statement["kind"] = releaseKind(form);
    statement["namespace"] = release.ns;
    statement["branch"] = release.branch;
    statement["commit"] = release.commit;
    statement["tree"] = release.tree;
    statement["issuedAt"] = release.issuedAt;
    if (form == ReleaseForm::source) return statement;

    statement["source"] = {{"issuedAt", release.sourceIssuedAt}};
    // Starts as an object so that a release without platforms writes {} rather than null.
    nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
    for (const auto& [name, platform] : release.platforms) {
        nlohmann::ordered_json entry;
        entry["sha256"] = platform.sha256;
        if (platform.engine) entry["engine"] = engineJson(*platform.engine, false);
        platforms[name] = entry;
    }
    statement["platforms"] = platforms;
    if (release.history) statement["history"] = {{"sha256", release.history->sha256}};
    return statement;
}

// Rewrites standard base64: the bytes fb ff encode as "+/8=", which loses its padding and becomes
// "-_8".
std::string base64url(std::string_view bytes) {
    std::string text = kpq_base64(kpq_bytes(bytes));
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return text;
}

nlohmann::ordered_json envelope(const ReleaseKey& key, std::string_view keyId, ReleaseForm form,
                                std::string_view statementBytes, const Seed& random) {
    nlohmann::ordered_json out;
    out["alg"] = KPQ_RELEASE_ALG;
    out["keyId"] = keyId;
    out["statement"] = base64url(statementBytes);
    // The signature covers the raw statement bytes, not their base64url text, and is itself in
    // standard base64 with padding.
    out["signature"] = kpq_base64(signRelease(key, releaseContext(form), statementBytes, random));
    return out;
}

// Adds the url and file locations, which statementJson leaves out, so they can differ between
// manifests without changing what is signed.
nlohmann::ordered_json unsignedManifest(const Release& release) {
    nlohmann::ordered_json manifest;
    manifest["commit"] = release.commit;
    nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
    for (const auto& [name, platform] : release.platforms) {
        nlohmann::ordered_json entry;
        if (!platform.url.empty()) entry["url"] = platform.url;
        if (!platform.file.empty()) entry["file"] = platform.file;
        entry["sha256"] = platform.sha256;
        if (platform.engine) entry["engine"] = engineJson(*platform.engine, true);
        platforms[name] = entry;
    }
    manifest["platforms"] = platforms;
    if (release.history) {
        nlohmann::ordered_json history;
        if (!release.history->url.empty()) history["url"] = release.history->url;
        if (!release.history->file.empty()) history["file"] = release.history->file;
        history["sha256"] = release.history->sha256;
        manifest["history"] = history;
    }
    return manifest;
}

nlohmann::ordered_json signedManifest(const ReleaseKey& key, std::string_view keyId, const Release& release) {
    nlohmann::ordered_json manifest = unsignedManifest(release);
    // The statement is serialized once, and those same bytes are both carried and signed. Editing
    // the manifest's outer fields afterwards leaves the envelope as it was.
    manifest["release"] = envelope(key, keyId, ReleaseForm::bundle, statementJson(release, ReleaseForm::bundle).dump());
    return manifest;
}

// An empty list takes the array path and gives "[]" and a line feed.
std::string releaseNote(const std::vector<nlohmann::ordered_json>& envelopes) {
    if (envelopes.size() == 1) return envelopes.front().dump() + "\n";
    return nlohmann::ordered_json(envelopes).dump() + "\n";
}

std::string sourceReleaseNote(const ReleaseKey& key, std::string_view keyId, const Release& release) {
    return releaseNote({envelope(key, keyId, ReleaseForm::source, statementJson(release, ReleaseForm::source).dump())});
}

// Two spaces between digest and name is the form sha256sum writes for text mode.
std::string sha256SumsLine(std::string_view sha256, std::string_view name) {
    return std::string(sha256) + "  " + std::string(name) + "\n";
}

// The build number is inside the signed text, so a signature for version 7 does not cover the same
// sums under version 8. `sums` is appended as given and must bring its own line feeds.
std::string updateMessage(uint64_t version, std::string_view sums) {
    return "kestro-launcher-update\n" + std::to_string(version) + "\n" + std::string(sums);
}

// The 3373 signature bytes become 4500 base64 characters before the line feed.
std::string updateSignatureText(const ReleaseKey& key, uint64_t version, std::string_view sums, const Seed& random) {
    return kpq_base64(signRelease(key, KPQ_CONTEXT_LAUNCHER_RELEASE, updateMessage(version, sums), random)) + "\n";
}

}  // namespace kestro::test
