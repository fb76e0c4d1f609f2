// The test release signer: what it makes must be what the launcher checks.
#include "support/release_signer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include "LauncherUI/pq/kestro_pq.h"
#include "base/sha256.h"
#include "support/temp_dir.h"
#include "support/vectors.h"

namespace {

using namespace kestro::test;

// Both ids are repeated as literals in the JSON that the bundle manifest test expects, so a change
// here must be made there too.
const std::string kCommit = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
const std::string kTree = "9bfd2a6b1f3c7e1f2b1d4d0c4c3a2e1f0a9b8c7d";
const std::string kSha = std::string(64, 'a');

// The key is made on first use and then kept until the process ends, so signing and verifying in
// different calls see the same pair. Its bytes differ from run to run, because makeReleaseKey
// gives a new key per call; compare against this key and never against stored output.
const ReleaseKey& sharedKey() {
    static const ReleaseKey key = makeReleaseKey();
    return key;
}

// The platform is given a url and no file, and the history a file and no url, so one manifest
// exercises both forms. The two times differ by 123, which shows up a mix-up between them. The
// branch and namespace keep their defaults, which the expected statement spells as "main" and
// "kestro".
Release bundleRelease() {
    Release release;
    release.commit = kCommit;
    release.tree = kTree;
    release.issuedAt = 1700000000123;
    release.sourceIssuedAt = 1700000000000;
    EngineAsset engine{"1.2.3", std::string(64, 'b'), "bin/kestro-engine", "https://example.invalid/e.zip", std::nullopt};
    release.platforms["linux-x64"] = BundlePlatform{kSha, "app.tar.gz", "", engine};
    release.history = HistoryPack{std::string(64, 'c'), "", "history.pack"};
    return release;
}

// base64url back to bytes, for checking what the signer wrote.
std::string unbase64url(std::string text) {
    // kpq_unbase64 is fed the standard alphabet, so "-" and "_" are mapped back to "+" and "/".
    // The padding loop then restores a length divisible by four: "-_8" becomes "+/8" and then
    // "+/8=".
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4 != 0) text.push_back('=');
    const auto bytes = kpq_unbase64(text);
    // A failed decode gives a readable marker in place of an exception, so a string comparison in
    // a test fails with the reason in its output.
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<bad base64>");
}

// The signature is checked over the decoded statement bytes, not over their base64url text, and it
// holds for just the one context passed in. The two members use different encodings: the statement
// is base64url and the signature standard base64. A signature that cannot be decoded counts as not
// verifying. Both members must be present, since the lookup on a const object does not handle a
// missing name.
bool envelopeVerifies(const nlohmann::ordered_json& envelope, const ReleaseKey& key, std::string_view context) {
    const std::string statement = unbase64url(envelope["statement"].get<std::string>());
    const auto signature = kpq_unbase64(envelope["signature"].get<std::string>());
    return signature && kpq_hybrid65_verify(key.publicKey, context, kpq_bytes(statement), *signature) == 1;
}

TEST(ReleaseSigner, KeysFromSeedsAreStableAndKeyFilesRoundTrip) {
    Seed ed{}, pq{};
    ed.fill(1);
    pq.fill(2);
    const auto a = releaseKeyFromSeeds(ed, pq), b = releaseKeyFromSeeds(ed, pq);
    EXPECT_EQ(a.publicKey, b.publicKey);
    EXPECT_EQ(a.publicKey.size(), KPQ_RELEASE_PUBLIC_BYTES);
    // Two fresh keys must differ, which rules out a fixed seed behind makeReleaseKey.
    EXPECT_NE(makeReleaseKey().publicKey, makeReleaseKey().publicKey);

    const std::string text = releaseKeyFileText(a);
    const auto parsed = parseReleaseKeyFile(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->publicKey, a.publicKey);
    // The parser has to match the whole text exactly: empty input, a lost first or last character
    // and one extra newline are all refused. In the last case the "g" characters are not hex
    // digits.
    for (const std::string& bad : {std::string(), text.substr(1), text.substr(0, text.size() - 1), text + "\n",
                                   "kestro-test-release-key 1\n" + std::string(64, 'g') + "\n" + std::string(64, '0') + "\n"}) {
        EXPECT_FALSE(parseReleaseKeyFile(bad)) << bad;
    }
}

TEST(ReleaseSigner, PinsTextHoldsEachKeyAsStandardBase64) {
    const auto other = makeReleaseKey();
    const std::string pins = pinsText({{"main", sharedKey()}, {"next.2025_a-b", other}});
    const auto newline = pins.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(pins.substr(0, newline), "main:" + publicKeyBase64(sharedKey()));
    const std::string second = pins.substr(newline + 1);
    // Calling rfind with position 0 is a starts-with test. The key name mixes a dot, digits, an
    // underscore and a hyphen, and the first colon still ends it, because none of those characters
    // is a colon.
    ASSERT_EQ(second.rfind("next.2025_a-b:", 0), 0u);
    const auto decoded = kpq_unbase64(second.substr(second.find(':') + 1));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, other.publicKey);
}

TEST(ReleaseSigner, BundleManifestCarriesAVerifyingStatementOfItsFacts) {
    const auto release = bundleRelease();
    const auto manifest = signedManifest(sharedKey(), "main", release);
    EXPECT_EQ(manifest["commit"], kCommit);
    EXPECT_EQ(manifest["platforms"]["linux-x64"]["url"], "app.tar.gz");
    // An empty location is left out of the manifest rather than written as an empty string.
    EXPECT_FALSE(manifest["platforms"]["linux-x64"].contains("file"));
    EXPECT_EQ(manifest["platforms"]["linux-x64"]["engine"]["url"], "https://example.invalid/e.zip");
    EXPECT_EQ(manifest["history"]["file"], "history.pack");

    const auto& envelope = manifest["release"];
    EXPECT_EQ(envelope["alg"], "ed25519+mldsa65");
    EXPECT_EQ(envelope["keyId"], "main");
    EXPECT_EQ(envelope["statement"].get<std::string>().find('='), std::string::npos);
    EXPECT_TRUE(envelopeVerifies(envelope, sharedKey(), KPQ_CONTEXT_APP_BUNDLE));
    // The same key, bytes and signature must fail under the source context, so a bundle envelope
    // cannot pass as a source one.
    EXPECT_FALSE(envelopeVerifies(envelope, sharedKey(), KPQ_CONTEXT_APP_SOURCE));

    const auto statement = nlohmann::json::parse(unbase64url(envelope["statement"].get<std::string>()));
    // Both sides are parsed into nlohmann::json, which makes member order and spacing irrelevant,
    // yet an extra or absent member still fails. The url and file values do not appear: the
    // statement binds hashes, the engine version and its member path, but not where things are
    // downloaded from.
    EXPECT_EQ(statement, nlohmann::json::parse(R"({
        "v": 1, "kind": "kestro-app-bundle", "namespace": "kestro", "branch": "main",
        "commit": "4b825dc642cb6eb9a060e54bf8d69288fbee4904", "tree": "9bfd2a6b1f3c7e1f2b1d4d0c4c3a2e1f0a9b8c7d",
        "issuedAt": 1700000000123, "source": {"issuedAt": 1700000000000},
        "platforms": {"linux-x64": {"sha256": ")" + kSha + R"(",
            "engine": {"version": "1.2.3", "sha256": ")" + std::string(64, 'b') + R"(", "member": "bin/kestro-engine"}}},
        "history": {"sha256": ")" + std::string(64, 'c') + R"("}})"));
}

TEST(ReleaseSigner, SourceNotesAreOneEnvelopeOrAList) {
    Release release = bundleRelease();
    const std::string note = sourceReleaseNote(sharedKey(), "main", release);
    const auto single = nlohmann::ordered_json::parse(note);
    ASSERT_TRUE(single.is_object());
    EXPECT_TRUE(envelopeVerifies(single, sharedKey(), KPQ_CONTEXT_APP_SOURCE));
    const auto statement = nlohmann::json::parse(unbase64url(single["statement"].get<std::string>()));
    EXPECT_EQ(statement["kind"], "kestro-app-source");
    EXPECT_FALSE(statement.contains("platforms"));
    EXPECT_FALSE(statement.contains("source"));

    release.branch = "vark";
    // The key id stays "main" while the branch inside the statement becomes "vark"; the two are
    // independent. This envelope is built from its parts because releaseNote takes envelope
    // values, whereas sourceReleaseNote returns finished text.
    const auto other = envelope(sharedKey(), "main", ReleaseForm::source, statementJson(release, ReleaseForm::source).dump());
    const auto list = nlohmann::ordered_json::parse(releaseNote({single, other}));
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list.size(), 2u);
    EXPECT_TRUE(envelopeVerifies(list[1], sharedKey(), KPQ_CONTEXT_APP_SOURCE));
}

TEST(ReleaseSigner, EnvelopesSignStatementBytesAsGiven) {
    // Repeated keys cannot be built as JSON values; the signer signs raw bytes as they are.
    const std::string raw = R"({"v":1,"v":1})";
    const auto made = envelope(sharedKey(), "k", ReleaseForm::bundle, raw);
    EXPECT_EQ(unbase64url(made["statement"].get<std::string>()), raw);
    EXPECT_TRUE(envelopeVerifies(made, sharedKey(), KPQ_CONTEXT_APP_BUNDLE));
    // The bits 11111011 11111111 split into 111110, 111111 and 1111 filled up with 00, which are
    // 62, 63 and 60, or "-", "_" and "8". This covers both characters that differ from standard
    // base64, and the dropped padding.
    EXPECT_EQ(base64url("\xfb\xff"), "-_8");
}

TEST(ReleaseSigner, UpdateSumsAndSignature) {
    TempDir dir;
    writeFile(dir / "Kestro-linux-x64.zip", "archive bytes");
    // The line is the hash, two spaces, the file name and a newline. The signature below covers
    // that newline as well, so the text must be verified exactly as written.
    const std::string line = sha256SumsLine(kestro::sha256File(dir / "Kestro-linux-x64.zip"), "Kestro-linux-x64.zip");
    EXPECT_EQ(line, kestro::Sha256::hex("archive bytes") + "  Kestro-linux-x64.zip\n");
    const std::string text = updateSignatureText(sharedKey(), 9, line);
    EXPECT_EQ(text.back(), '\n');
    const auto signature = kpq_unbase64(text);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), KPQ_RELEASE_SIGNATURE_BYTES);
    // The number 9 goes into both signing and verifying, and the two calls must agree on it.
    EXPECT_EQ(kpq_release_verify(sharedKey().publicKey, 9, kpq_bytes(line), *signature), 1);
}

TEST(ReleaseSigner, ReleaseDescriptionsAreReadStrictly) {
    const auto release = releaseFromJson(nlohmann::json::parse(R"({"commit":"c","tree":"t","issuedAt":5,
        "platforms":{"p":{"file":"a.tgz","sha256":"s","engine":{"version":"1","sha256":"e","member":"m"}}},
        "history":{"url":"h","sha256":"hs"}})"));
    EXPECT_EQ(release.ns, "kestro");
    // The input gives no separate source time, so sourceIssuedAt takes the value of issuedAt, here
    // 5.
    EXPECT_EQ(release.sourceIssuedAt, 5);
    EXPECT_EQ(release.platforms.at("p").engine->member, "m");
    EXPECT_EQ(release.history->url, "h");
    // All of these are well-formed JSON with a wrong type somewhere, so the parse succeeds and
    // releaseFromJson has to refuse them. The exception type matters: nlohmann's own exceptions do
    // not derive from std::runtime_error, so one leaking through would fail the test.
    for (const char* bad : {R"([])", R"({"commit":1})", R"({"issuedAt":1.5})", R"({"platforms":[]})",
                            R"({"platforms":{"p":{"engine":"x"}}})", R"({"history":"x"})"}) {
        EXPECT_THROW(releaseFromJson(nlohmann::json::parse(bad)), std::runtime_error) << bad;
    }
}

// --- the command-line tool -----------------------------------------------------------

struct Run {
    // The tool's exit code, or -1 when it did not exit normally, for example when a signal ended
    // it.
    int status;
    std::string out;
};

// Runs the tool through the shell and returns its standard output and status. Arguments are
// wrapped in single quotes against splitting and expansion, so they must not contain a single
// quote themselves. Error output goes to a file named "stderr" in dir, replaced by the next run
// there, which keeps it out of the text that tests parse.
Run runTool(const std::vector<std::string>& args, const std::filesystem::path& dir) {
    std::string command = "'" KESTRO_RELEASE_SIGNER "'";
    for (const auto& a : args) command += " '" + a + "'";
    command += " 2>'" + (dir / "stderr").string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    // Output is drained to its end before pclose waits for the tool; otherwise a tool blocked on a
    // full pipe could not finish.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(ReleaseSignerTool, MakesKeysPinsManifestsNotesAndUpdateSignatures) {
    TempDir dir;
    const auto keyFile = (dir / "release.key").string();
    ASSERT_EQ(runTool({"keygen", keyFile}, dir.path()).status, 0);
    struct stat info {};
    ASSERT_EQ(stat(keyFile.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may read and write,
    // and nobody else has access.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(runTool({"keygen", keyFile}, dir.path()).status, 1);  // never overwritten

    const auto key = parseReleaseKeyFile(readFile(keyFile));
    ASSERT_TRUE(key);
    EXPECT_EQ(runTool({"public", keyFile}, dir.path()).out, publicKeyBase64(*key) + "\n");
    EXPECT_EQ(runTool({"pins", "main=" + keyFile}, dir.path()).out, pinEntry("main", *key) + "\n");

    writeFile(dir / "Kestro-linux-x64.zip", "zip");
    // The tool is given a full path, but the sums line must carry just the file name.
    const auto sums = runTool({"sums", (dir / "Kestro-linux-x64.zip").string()}, dir.path()).out;
    EXPECT_EQ(sums, kestro::Sha256::hex("zip") + "  Kestro-linux-x64.zip\n");
    writeFile(dir / "SHA256SUMS", sums);
    const auto signature = kpq_unbase64(runTool({"sign-update", keyFile, "77", (dir / "SHA256SUMS").string()}, dir.path()).out);
    ASSERT_TRUE(signature);
    EXPECT_EQ(kpq_release_verify(key->publicKey, 77, kpq_bytes(sums), *signature), 1);

    // This description has no engine, history or issuedAt, so the tool must accept a release
    // without them.
    writeFile(dir / "release.json", R"({"commit":")" + kCommit + R"(","tree":")" + kTree +
                                        R"(","platforms":{"linux-x64":{"url":"a.tgz","sha256":")" + kSha + R"("}}})");
    const auto manifest = nlohmann::ordered_json::parse(runTool({"manifest", keyFile, "main", (dir / "release.json").string()}, dir.path()).out);
    EXPECT_TRUE(envelopeVerifies(manifest["release"], *key, KPQ_CONTEXT_APP_BUNDLE));
    const auto note = nlohmann::ordered_json::parse(runTool({"note", keyFile, "main", (dir / "release.json").string()}, dir.path()).out);
    EXPECT_TRUE(envelopeVerifies(note, *key, KPQ_CONTEXT_APP_SOURCE));
    // One commit released on two branches: a list of envelopes, in the order given.
    writeFile(dir / "vark.json", R"({"branch":"vark","commit":")" + kCommit + R"(","tree":")" + kTree + R"("})");
    const auto both = nlohmann::ordered_json::parse(runTool(
        {"note", keyFile, "main", (dir / "release.json").string(), (dir / "vark.json").string()}, dir.path()).out);
    ASSERT_TRUE(both.is_array());
    ASSERT_EQ(both.size(), 2u);
    // The index is paired with its branch to pin the order of the list, not just its contents.
    for (const auto& [at, branch] : {std::pair{0, "main"}, std::pair{1, "vark"}}) {
        EXPECT_TRUE(envelopeVerifies(both[at], *key, KPQ_CONTEXT_APP_SOURCE));
        EXPECT_EQ(nlohmann::json::parse(unbase64url(both[at]["statement"].get<std::string>()))["branch"], branch);
    }

    // The envelope command signs the file's bytes as they stand, so even text that is not JSON
    // must come back unchanged and verify.
    writeFile(dir / "statement", "not even JSON");
    const auto raw = nlohmann::ordered_json::parse(
        runTool({"envelope", keyFile, "k", "source", (dir / "statement").string()}, dir.path()).out);
    EXPECT_EQ(unbase64url(raw["statement"].get<std::string>()), "not even JSON");
    EXPECT_TRUE(envelopeVerifies(raw, *key, KPQ_CONTEXT_APP_SOURCE));

    // Status 64 marks a wrongly formed command, such as a negative number or an unknown name.
    // Status 1 marks a well-formed one that fails, here because a sums file is not a key file.
    EXPECT_EQ(runTool({"sign-update", keyFile, "-1", (dir / "SHA256SUMS").string()}, dir.path()).status, 64);
    EXPECT_EQ(runTool({"nonsense"}, dir.path()).status, 64);
    EXPECT_EQ(runTool({"public", (dir / "SHA256SUMS").string()}, dir.path()).status, 1);
}

}  // namespace
