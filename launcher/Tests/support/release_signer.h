#pragma once

// Test release signer: makes, with keys of its own, what the maker's release
// tooling publishes, so that tests and the local deployment can feed the
// launcher signed releases. It is test support, never linked into the launcher.
//
//   Keys       makeReleaseKey() for a fresh "ed25519+mldsa65" key (per run),
//              releaseKeyFromSeeds() for a fixed one; publicKeyBase64(), and
//              releaseKeyFileText()/parseReleaseKeyFile() for the tool's key file.
//   Pins       pinEntry("keyId", key) = "keyId:<base64 of the 1984-byte key>";
//              pinsText() joins entries with "\n" (the app release pins text).
//   Statements statementJson(release, form): the signed release statement
//              ({"v":1,"kind",…}) as JSON that a test may still edit; dump() it
//              and sign the bytes.
//   Envelopes  envelope(key, keyId, form, statementBytes):
//              {"alg":"ed25519+mldsa65","keyId","statement" (base64url),
//               "signature" (base64)}; signs any bytes, malformed ones included.
//   Manifests  signedManifest(key, keyId, release): the app bundle manifest
//              (commit, platforms with url/file/sha256/engine, history) with its
//              "release" envelope; unsignedManifest(release) without it.
//   Notes      sourceReleaseNote(key, keyId, release): the text of a source
//              release note (one envelope); releaseNote(envelopes) for one
//              envelope or a list of them.
//   Updates    sha256SumsLine(), updateMessage(), updateSignatureText(): the
//              SHA256SUMS lines and the SHA256SUMS.hybrid.sig text of a
//              launcher build (digests from foundation/sha256.h).
// Failures (bad input, a failed library call) throw std::runtime_error.
// The command-line tool kestro-release-signer (support/tools/) wraps the same calls.

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::test {

using Bytes = std::vector<uint8_t>;
using Seed = std::array<uint8_t, 32>;

// A release-scheme key pair, kept as its two seeds.
struct ReleaseKey {
    Seed ed25519Seed{};  // the RFC 8032 private key
    Seed mldsaSeed{};    // the FIPS 204 key-generation seed of the ML-DSA-65 half
    Bytes publicKey;     // 1984 bytes: Ed25519 (32) followed by ML-DSA-65 (1952)
};

// A key from fresh random seeds.
ReleaseKey makeReleaseKey();

// The key of two given seeds (the same seeds always give the same key).
ReleaseKey releaseKeyFromSeeds(const Seed& ed25519Seed, const Seed& mldsaSeed);

// The public key in standard base64, as pins and the launcher's settings hold it.
std::string publicKeyBase64(const ReleaseKey& key);

// Key file text: "kestro-test-release-key 1\n<Ed25519 seed hex>\n<ML-DSA-65 seed hex>\n".
std::string releaseKeyFileText(const ReleaseKey& key);
std::optional<ReleaseKey> parseReleaseKeyFile(std::string_view text);

// The RFC 8032 Ed25519 public key of a seed, and its signature of a message.
Bytes ed25519PublicKey(const Seed& seed);
Bytes ed25519Sign(const Seed& seed, std::string_view message);

// The 3373-byte release-scheme signature of `message` in `context`: Ed25519
// and ML-DSA-65 over the framed bytes. `random` is the ML-DSA signing
// randomness; all zero (the default) gives the deterministic variant.
Bytes signRelease(const ReleaseKey& key, std::string_view context, std::string_view message,
                  const Seed& random = {});

// One pins entry "keyId:<base64 public key>", and entries joined by line feeds.
std::string pinEntry(std::string_view keyId, const ReleaseKey& key);
std::string pinsText(const std::vector<std::pair<std::string, ReleaseKey>>& pins);

// The two release forms: a bundle manifest's statement and a source release note's.
enum class ReleaseForm { bundle, source };
std::string_view releaseContext(ReleaseForm form);  // "kestro-app-bundle-manifest-v1" / "kestro-app-source-release-v1"
std::string_view releaseKind(ReleaseForm form);     // "kestro-app-bundle" / "kestro-app-source"

struct EngineAsset {
    std::string version;
    std::string sha256;
    std::optional<std::string> member;  // path inside the engine archive
    std::string url;                    // manifest only; left out when empty
    std::optional<std::string> app;     // manifest only
};

struct BundlePlatform {
    std::string sha256;  // the archive's SHA-256 (64 lower-case hex)
    std::string url;     // manifest only; left out when empty
    std::string file;    // manifest only; left out when empty
    std::optional<EngineAsset> engine;
};

struct HistoryPack {
    std::string sha256;
    std::string url;   // manifest only; left out when empty
    std::string file;  // manifest only; left out when empty
};

// The facts of one release. The bundle form also signs the source time, the
// platforms and the history pack.
struct Release {
    std::string ns = "kestro";
    std::string branch = "main";
    std::string commit;
    std::string tree;
    int64_t issuedAt = 1700000000000;
    int64_t sourceIssuedAt = 1700000000000;
    std::map<std::string, BundlePlatform> platforms;
    std::optional<HistoryPack> history;
};

// A Release from the JSON the tool reads: {"namespace","branch","commit",
// "tree","issuedAt","sourceIssuedAt","platforms":{p:{"sha256","url","file",
// "engine":{"version","sha256","member","url","app"}}},"history":{…}}.
Release releaseFromJson(const nlohmann::json& description);

// The signed statement: v, kind, namespace, branch, commit, tree, issuedAt,
// and for a bundle source.issuedAt, platforms (sha256, engine) and history.
nlohmann::ordered_json statementJson(const Release& release, ReleaseForm form);

// base64url without padding.
std::string base64url(std::string_view bytes);

// A signature envelope over the given statement bytes, signed in the form's context.
nlohmann::ordered_json envelope(const ReleaseKey& key, std::string_view keyId, ReleaseForm form,
                                std::string_view statementBytes, const Seed& random = {});

// The app bundle manifest without and with its "release" envelope.
nlohmann::ordered_json unsignedManifest(const Release& release);
nlohmann::ordered_json signedManifest(const ReleaseKey& key, std::string_view keyId, const Release& release);

// Release note text: one envelope as an object, several as an array.
std::string releaseNote(const std::vector<nlohmann::ordered_json>& envelopes);
std::string sourceReleaseNote(const ReleaseKey& key, std::string_view keyId, const Release& release);

// One SHA256SUMS line: "<sha256>  <name>\n".
std::string sha256SumsLine(std::string_view sha256, std::string_view name);

// The message a launcher update signature covers: "kestro-launcher-update\n<version>\n" + sums.
std::string updateMessage(uint64_t version, std::string_view sums);

// The SHA256SUMS.hybrid.sig text for build `version`: the base64 signature and a line feed.
std::string updateSignatureText(const ReleaseKey& key, uint64_t version, std::string_view sums,
                                const Seed& random = {});

}  // namespace kestro::test
