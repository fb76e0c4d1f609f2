/*
 * Checks the code that decides whether a signed app release may be believed, both as a bundle
 * manifest and as a source note. The helpers build a release, sign its statement with keys made
 * during the run and wrap it in an envelope; a test then changes one thing and compares the result
 * code, the reason and the statement handed back. A result of 1 means verified, 0 means there is
 * nothing to verify and -1 means refused. The name, pin, time and base64url rules that these
 * checks rest on are tested first, on their own.
 */
#include "LauncherUI/app_release_internal.h"

#include "support/release_signer.h"

#include <functional>
#include <gtest/gtest.h>

using namespace kestro::test;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kPlatform = "linux-x64";
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kTree = "89abcdef0123456789abcdef0123456789abcdef";
// The parentheses matter: they give 64 copies of one character, where braces would give a string
// of two characters. Each digest uses a letter of its own, so a mix-up of archive, engine and
// history shows as a mismatch.
const std::string kArchive(64, 'a');
const std::string kEngineSha(64, 'e');
const std::string kHistory(64, 'b');

// Two keys made for this run; only "release-key" is pinned.
struct Keys {
    ReleaseKey pinned = makeReleaseKey();
    ReleaseKey other = makeReleaseKey();
    // Must stay below pinned, since members are initialised in the order of their declaration and
    // this one reads that key.
    std::string pins = pinEntry("release-key", pinned);
};
// The keys are made on the first call and shared by later ones, so pins and signatures taken at
// different moments still belong together. The object is never destroyed, which keeps references
// to it usable until the process ends.
const Keys& keys() {
    static const Keys& made = *new Keys;
    return made;
}

// The release that the manifest and the statement are both built from. Branch and namespace are
// not set here; the expected statement shows that they come out as main and kestro.
Release bundleRelease() {
    Release release;
    release.commit = kCommit;
    release.tree = kTree;
    // The two times differ on purpose: the bundle's own ends up in issued_at and the source's in
    // generation, so swapping them would fail the comparison.
    release.issuedAt = 1700000005000;
    release.sourceIssuedAt = 1700000001000;
    release.platforms[std::string(kPlatform)] =
        BundlePlatform{kArchive, "https://downloads.kestro.invalid/a.tar.gz", "a.tar.gz",
                       EngineAsset{"1.2.3+build_4-x", kEngineSha, "bin/kestro-engine", "https://e.invalid/e.zip", {}}};
    release.history = HistoryPack{kHistory, "https://downloads.kestro.invalid/h.pack", "h.pack"};
    return release;
}

// A manifest and the statement its release envelope signs, each open to edits before signing.
struct ManifestCase {
    // Built separately from equal releases, so the manifest and the statement agree until a test
    // edits one of them. An edit to just one side is what provokes the mismatch reasons.
    Json manifest = unsignedManifest(bundleRelease());
    Json statement = statementJson(bundleRelease(), ReleaseForm::bundle);
    // The name written into the envelope is independent of the key that signs, so a case can claim
    // release-key while signing with the other one.
    std::string keyId = "release-key";
    const ReleaseKey* key = &keys().pinned;
    ReleaseForm form = ReleaseForm::bundle;
    // Runs after signing, so what it changes in the envelope is not covered by a fresh signature.
    std::function<void(Json& envelope)> editEnvelope;
    std::optional<std::string> rawStatement;  // signed instead of the statement's JSON
    std::optional<std::string> rawManifest;   // checked instead of the manifest

    // Builds the text anew on each call. A raw manifest wins over everything else and is returned
    // untouched; otherwise the statement is signed, the envelope edited and the result stored
    // under "release". A case that derives its raw manifest from this text must therefore call it
    // before setting rawManifest.
    std::string text() const {
        if (rawManifest) return *rawManifest;
        // Raw text is signed byte for byte, which allows statements that a Json object can't hold,
        // such as one with a repeated key.
        Json envelopeJson = envelope(*key, keyId, form, rawStatement ? *rawStatement : statement.dump());
        if (editEnvelope) editEnvelope(envelopeJson);
        // The envelope goes into a copy, so the manifest member itself stays unsigned and can be
        // edited further.
        Json out = manifest;
        out["release"] = envelopeJson;
        return out.dump();
    }
};

// What the install brings to the check. The defaults match bundleRelease(), so a case sets just
// the argument it wants to disagree.
struct Args {
    KarText pins = keys().pins;
    KarText platform = kPlatform;
    KarText ns = "kestro";
    KarText branch = "main";
};

// Fills the output with leftovers, so a check that returns without resetting it fails the
// comparison with an empty statement.
KarStatement garbage() {
    KarStatement out;
    out.key_id = "stale";
    out.generation = 7;
    out.engine = 1;
    return out;
}

// What a fully valid manifest must yield. Accepted variants start from this and take away or
// replace the facts that their change affects.
KarStatement expectedBundleStatement() {
    KarStatement s;
    s.key_id = "release-key";
    s.ns = "kestro";
    s.branch = "main";
    s.commit = kCommit;
    s.tree = kTree;
    s.issued_at = 1700000005000;
    // Taken from the source's issuedAt inside the statement, not from the bundle's own time one
    // line up.
    s.generation = 1700000001000;
    s.archive_sha256 = kArchive;
    s.history_sha256 = kHistory;
    // A flag, not a count: 1 when a signed engine was matched, 0 when neither side has one.
    s.engine = 1;
    s.engine_version = "1.2.3+build_4-x";
    s.engine_sha256 = kEngineSha;
    s.engine_member = "bin/kestro-engine";
    return s;
}

// Doubles as the expectation of several accepted variants, where it is passed as the function that
// edits the expected statement.
void withoutEngine(KarStatement& s) {
    s.engine = 0;
    s.engine_version.clear();
    s.engine_sha256.clear();
    s.engine_member.clear();
}

// Runs one manifest check with output and reason both dirty beforehand. Since success and absence
// must leave the reason empty, the stale text also proves that it is cleared.
int checkManifest(const ManifestCase& c, const Args& args, KarStatement& out, std::string& why) {
    out = garbage();
    why = "stale reason";
    return kar_check_manifest(c.text(), args.pins, args.platform, args.ns, args.branch, out, why);
}

// Works on the manifest and on the statement alike, as both list their platforms under the same
// key. It returns a reference, so a caller can replace the whole entry, for example with null, or
// edit inside it. Indexing creates a missing entry, so erasing a platform has to be done on the
// parent.
Json& platformEntry(Json& document) { return document["platforms"][std::string(kPlatform)]; }

}  // namespace

// The two answers are independent. Blank text is valid but holds no pin, while malformed text
// counts as present, so a typing mistake isn't taken for an install without pins.
TEST(AppReleasePins, ValidAndPresentTexts) {
    const std::string key = publicKeyBase64(keys().pinned);
    // One byte short yet cleanly encoded, so the length is the only thing wrong with it.
    const std::string shortKey = kpq_base64(std::vector<uint8_t>(KPQ_RELEASE_PUBLIC_BYTES - 1, 7));
    struct Case {
        std::optional<std::string> text;
        int valid;
        int present;
    };
    // Entries are separated by commas, spaces, tabs or line breaks, and runs of these count as one
    // gap. A key id may hold letters, digits, dots, underscores and hyphens, and 95 characters is
    // its limit.
    const Case cases[] = {
        {std::nullopt, 1, 0},
        {"", 1, 0},
        {" ,\t\r\n,, ", 1, 0},
        {"k:" + key, 1, 1},
        {",\n a.B_c-9:" + key + " ,, other:" + key + "\t", 1, 1},
        {std::string(95, 'k') + ":" + key, 1, 1},
        {std::string(96, 'k') + ":" + key, 0, 1},
        {key, 0, 1},                      // no ":"
        {":" + key, 0, 1},                // empty key id
        {"a/b:" + key, 0, 1},             // "/" in the key id
        {"k:" + shortKey, 0, 1},          // 1983 bytes
        {"k:" + key + "x", 0, 1},         // not base64
        {"k:" + key + " j:", 0, 1},       // one bad entry spoils the text
        {"k:" + key + ":", 0, 1},
    };
    for (const Case& c : cases) {
        // An encoded key runs to thousands of characters, so the trace shows just the start of the
        // text.
        SCOPED_TRACE(c.text ? c.text->substr(0, 40) : "(none)");
        const KarText text = c.text ? KarText(*c.text) : std::nullopt;
        EXPECT_EQ(kar_pins_valid(text), c.valid);
        EXPECT_EQ(kar_pins_present(text), c.present);
    }
    std::vector<KarPin> parsed;
    // Checks that entries come back in the order of the text, by looking at the second one.
    ASSERT_EQ(kar_pins_parse("a:" + key + ",b:" + publicKeyBase64(keys().other), parsed), 0);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[1].key_id, "b");
    EXPECT_TRUE(std::equal(parsed[1].key.begin(), parsed[1].key.end(), keys().other.publicKey.begin()));
    // The vector still holds two pins from the call before. A single bad entry has to empty it, so
    // that neither the old pins nor the good first entry can be used by mistake.
    EXPECT_EQ(kar_pins_parse("a:" + key + " bad", parsed), -1);
    EXPECT_TRUE(parsed.empty());
}

// Repeated key ids are allowed, and the later entry replaces the earlier one rather than being
// tried as an alternative. The manifest is the same in both halves; swapping the two entries alone
// turns 1 into -1.
TEST(AppReleasePins, TheLastEntryOfAKeyIdDecides) {
    const ManifestCase valid;
    const std::string pinned = pinEntry("release-key", keys().pinned);
    const std::string other = pinEntry("release-key", keys().other);
    KarStatement out;
    std::string why;
    Args args;
    const std::string laterRight = other + "\n" + pinned;
    args.pins = laterRight;
    EXPECT_EQ(checkManifest(valid, args, out, why), 1) << why;
    // The right key is still in the text but comes first, so it is not tried once the later one
    // fails.
    const std::string laterWrong = pinned + "\n" + other;
    args.pins = laterWrong;
    EXPECT_EQ(checkManifest(valid, args, out, why), -1);
    EXPECT_EQ(why, "the release signature does not verify against the pinned key release-key");
}

// Puts the text rules in one table, each with names just inside and just outside its limits. These
// rules decide which signed names are believed, so loosening one changes what the manifest and
// note checks accept.
TEST(AppReleaseNames, RulesAcceptAndRefuse) {
    struct Case {
        int (*rule)(KarText);
        const char* name;
        std::vector<std::string> accepted;
        std::vector<std::string> refused;
    };
    // Namespaces allow 95 characters and branches 63, and an object id has exactly 40 or 64
    // lower-case hex digits. A namespace or member of "..." passes because only "." and ".." have
    // a meaning in a path. Members are relative paths of up to 255 bytes, without empty segments,
    // colons, backslashes or control characters, while bytes above ASCII are allowed.
    const Case cases[] = {
        {kar_ns_valid, "namespace", {"kestro", "a", "A.b_c-9", "...", std::string(95, 'n')},
         {"", ".", "..", "a/b", "a b", "ü", std::string(96, 'n')}},
        {kar_branch_name, "branch", {"main", "vark", "a", "release-2-x", std::string(63, 'b')},
         {"", "Main", "1main", "-main", "ma_in", "ma.in", "main/x", std::string(64, 'b')}},
        {kar_object_id, "object id", {std::string(40, 'a'), std::string(64, '0'), kCommit},
         {"", std::string(39, 'a'), std::string(41, 'a'), std::string(63, 'a'), std::string(40, 'A'),
          std::string(40, 'g')}},
        {kar_engine_version_ok, "engine version",
         {"1", "1.2.3", "1.2.3+build.4", "v1_2-rc", std::string(63, '1'), "a."},
         {"", ".1", "1..2", "1,2", "1 2", "1/2", std::string(64, '1')}},
        {kar_member_ok, "member",
         {"kestro-engine", "bin/kestro-engine", "a/b/c", "caf\xc3\xa9/x", "...", "a..b", std::string(255, 'm')},
         {"", "/bin/x", "bin/", "a//b", "./a", "a/./b", "a/../b", "..", "a:b", "a\\b", "a\tb", "a\x7f", "a\nb",
          std::string(256, 'm')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing text is refused by each of these rules, the same as an empty one.
        EXPECT_EQ(c.rule(std::nullopt), 0);
        for (const auto& text : c.accepted) EXPECT_EQ(c.rule(text), 1) << text;
        for (const auto& text : c.refused) EXPECT_EQ(c.rule(text), 0) << text;
    }
    // The number is an exact length, not a maximum: four digits pass for 4 and fail for 3.
    EXPECT_EQ(kar_lower_hex("00ff", 4), 1);
    EXPECT_EQ(kar_lower_hex("00fF", 4), 0);
    EXPECT_EQ(kar_lower_hex("00ff", 3), 0);

    // Compares without regard to the case of A to F, which lets a manifest spell a digest in
    // capitals. Two missing values don't match but two empty ones do, so a match says nothing
    // about the text being a digest.
    EXPECT_EQ(kar_same_hex("ABCdef", "abcDEF"), 1);
    EXPECT_EQ(kar_same_hex("xyz", "xyz"), 1);  // need not be hex
    EXPECT_EQ(kar_same_hex("XYZ", "xyz"), 0);  // only A-F fold
    EXPECT_EQ(kar_same_hex("abc", "abcd"), 0);
    EXPECT_EQ(kar_same_hex(std::nullopt, std::nullopt), 0);
    EXPECT_EQ(kar_same_hex("", ""), 1);
}

TEST(AppReleaseNames, IssuedAtIsAnIntegralNumberOfMilliseconds) {
    // The value counts, not the spelling: 1.0 and 1e3 are whole numbers and pass. The upper limit
    // is 2^53 - 1, the last point up to which a double holds every integer exactly;
    // 9007199254740992 is one more and is refused.
    const std::pair<const char*, int> cases[] = {
        {"0", 1}, {"1700000000000", 1}, {"9007199254740991", 1}, {"1.0", 1}, {"1e3", 1},
        {"9007199254740992", 0}, {"-1", 0}, {"1.5", 0}, {"\"1\"", 0}, {"null", 0}, {"1e400", 0},
    };
    for (const auto& [text, expected] : cases) {
        const auto value = mj_parse(std::string("{\"issuedAt\":") + text + "}");
        // Each text has to parse as JSON first, 1e400 included, so a refusal below comes from the
        // number rule and not from the parser.
        ASSERT_TRUE(value) << text;
        // No accepted case gives -5, so an output that was never written can't pass for a result.
        int64_t ms = -5;
        EXPECT_EQ(kar_integer_ms(value.get(), ms), expected) << text;
        if (expected) {
            EXPECT_EQ(ms, static_cast<int64_t>(std::stod(text)));
        }
    }
    int64_t ms = 0;
    // A missing member is refused in the same way as null.
    EXPECT_EQ(kar_integer_ms(mj_parse("{}").get(), ms), 0);
}

TEST(AppReleaseNames, NamespaceFromARemoteUrl) {
    // The namespace is the path segment before the one ending in ".git". A query or fragment is
    // cut off first, so "#a/b.git" does not shift the answer, and doubled or trailing slashes are
    // skipped. Backslashes separate segments too. With a single path segment the host itself takes
    // the place, which is why one case yields git.example.invalid.
    const std::pair<const char*, const char*> cases[] = {
        {"https://git.example.invalid/kestro/app-source.git", "kestro"},
        {"https://git.example.invalid/kestro//app-source.git", "kestro"},
        {"https://git.example.invalid/kestro/app-source.git/", "kestro"},
        {"https://git.example.invalid/kestro/app-source.git?x=1#frag", "kestro"},
        {"https://git.example.invalid/kestro/app-source.git#a/b.git", "kestro"},
        {"/srv/repos/kestro/app-source.git", "kestro"},
        {"C:\\repos\\kestro\\app-source.git", "kestro"},
        {"https://git.example.invalid/app-source.git", "git.example.invalid"},
        {"https://git.example.invalid/a/b/x.git", "b"},
        {"git@git.example.invalid:kestro/app-source.git", ""},  // scp style: "git@host:kestro" is no namespace
        {"git@git.example.invalid:app-source.git", ""},
        {"https://git.example.invalid/kestro/.git", ""},  // the segment must be longer than ".git"
        {"https://git.example.invalid/kestro/app-source", ""},
        {"app-source.git", ""},
        {"/app-source.git", ""},
        {"https://git.example.invalid/../app-source.git", ""},
        {"", ""},
    };
    for (const auto& [url, expected] : cases) {
        std::string out = "stale";
        // An empty expectation stands for a refusal, so its first character alone tells which
        // result code is due.
        EXPECT_EQ(kar_namespace_from_url(url, out), *expected ? 1 : 0) << url;
        // On a refusal the output must be emptied, not left at its earlier value.
        EXPECT_EQ(out, expected) << url;
    }
    std::string out;
    // The segment found must also pass the namespace rule, so the limit of 95 characters applies
    // here as well.
    EXPECT_EQ(kar_namespace_from_url("https://h.invalid/" + std::string(96, 'n') + "/r.git", out), 0);
    EXPECT_EQ(kar_namespace_from_url("https://h.invalid/" + std::string(95, 'n') + "/r.git", out), 1);
}

TEST(AppReleaseNames, Base64UrlDecoding) {
    // Each value has a single accepted spelling. "Zg" carries 12 bits, 01100110 for "f" and four
    // zero bits left over; "Zh" has 0001 there and is refused, although a lenient decoder would
    // read "f" from both. Empty text is refused as well.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", std::nullopt},
        {"Zg", "f"},
        {"Zm8", "fo"},
        {"Zm9v", "foo"},
        {"-_-_", "\xfb\xff\xbf"},
        {"Zg==", std::nullopt},   // padding
        {"Zh", std::nullopt},     // leftover bits
        {"Zm9", std::nullopt},    // leftover bits
        {"Z", std::nullopt},      // one character over
        {"Zm9vY", std::nullopt},
        {"Zm+v", std::nullopt},   // the standard alphabet's "+"
        {"Zm/v", std::nullopt},
        {"Zm9v ", std::nullopt},  // whitespace
    };
    for (const auto& [text, expected] : cases) {
        const auto decoded = kar_unbase64url(text);
        // Stops the test on a mismatch, because the comparison below dereferences the result.
        ASSERT_EQ(decoded.has_value(), expected.has_value()) << text;
        if (expected) {
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *expected) << text;
        }
    }
}

// The baseline for the tests below: with nothing changed the check must pass, so a refusal there
// can be put down to the change made.
TEST(AppReleaseManifest, AValidManifestGivesEverySignedFact) {
    KarStatement out;
    std::string why;
    EXPECT_EQ(checkManifest(ManifestCase{}, Args{}, out, why), 1) << why;
    EXPECT_EQ(why, "");
    EXPECT_EQ(out, expectedBundleStatement());
}

TEST(AppReleaseManifest, NoKeyPinnedOrNoReleaseIsAbsent) {
    KarStatement out;
    std::string why;
    // Empty text and bare separators both mean that nothing is pinned, and the check then answers
    // 0 before it looks at the manifest.
    for (const char* pins : {"", " ,\n"}) {
        Args args;
        args.pins = pins;
        ManifestCase notEvenJson;
        notEvenJson.rawManifest = "not json";
        EXPECT_EQ(checkManifest(notEvenJson, args, out, why), 0);  // not even read
        EXPECT_EQ(out, KarStatement{});
        EXPECT_EQ(why, "");
    }
    Args noPins;
    noPins.pins = std::nullopt;
    EXPECT_EQ(checkManifest(ManifestCase{}, noPins, out, why), 0);
    ManifestCase unsignedCase;
    // Valid JSON without a "release" member: absent, not refused, even though a key is pinned.
    unsignedCase.rawManifest = unsignedManifest(bundleRelease()).dump();
    EXPECT_EQ(checkManifest(unsignedCase, Args{}, out, why), 0);
    EXPECT_EQ(why, "");
}

// Each row spoils a valid case in one respect and names the exact reason, so the table also fixes
// the order of the checks. Statement rows are signed after the edit, which means their signature
// is good and the refusal has to come from a later step. Changing a message or moving a check
// shows up here.
TEST(AppReleaseManifest, OneReasonPerChangedField) {
    // Longer than the reason may be, so the message has to be cut at KAR_REASON_BYTES - 1
    // characters. The row's lambdas hold this string by reference, so it must outlive the loop
    // over the rows.
    const std::string longKeyId(600, 'k');
    struct Row {
        const char* name;
        std::function<void(ManifestCase&, Args&)> change;
        std::string reason;
    };
    // Shortened ids in the reasons are the first 12 characters, and a missing value shows as
    // "(none)" or "?". Reasons quote the input as it is, line break included, as the first alg row
    // shows. The tree of 64 digits is a valid id by itself; it is refused because the commit has
    // 40, and the two must be of equal length.
    const std::vector<Row> rows = {
        {"manifest not JSON", [](ManifestCase& c, Args&) { c.rawManifest = "{"; }, "the manifest is not a JSON object"},
        {"manifest an array", [](ManifestCase& c, Args&) { c.rawManifest = "[]"; }, "the manifest is not a JSON object"},
        {"manifest repeats a key",
         [](ManifestCase& c, Args&) {
             // Starts from the complete signed text, drops the closing brace and appends a second
             // commit. A Json object would keep just one of the two, so the repeat has to be made
             // in the text.
             const std::string text = c.text();
             c.rawManifest = text.substr(0, text.size() - 1) + ",\"commit\":\"x\"}";
         },
         "the manifest is not a JSON object"},
        {"release an array", [](ManifestCase& c, Args&) { c.rawManifest = R"({"release":[]})"; },
         "the release signature is not an object"},
        {"release repeats a key",
         [](ManifestCase& c, Args&) { c.rawManifest = R"({"release":{"alg":"a","alg":"a"}})"; },
         "the release signature is not an object"},
        {"alg other", [](ManifestCase& c, Args&) { c.editEnvelope = [](Json& e) { e["alg"] = "rsa\nx"; }; },
         "the release signature's algorithm is rsa\nx, not ed25519+mldsa65"},
        {"alg missing", [](ManifestCase& c, Args&) { c.editEnvelope = [](Json& e) { e.erase("alg"); }; },
         "the release signature's algorithm is missing, not ed25519+mldsa65"},
        {"alg a number", [](ManifestCase& c, Args&) { c.editEnvelope = [](Json& e) { e["alg"] = 1; }; },
         "the release signature's algorithm is missing, not ed25519+mldsa65"},
        {"pins malformed", [](ManifestCase&, Args& a) { a.pins = "release-key:AAAA"; },
         "the pinned app release key is malformed"},
        {"key id not pinned", [](ManifestCase& c, Args&) { c.keyId = "nobody"; },
         "the release is signed with nobody, which is not a pinned app release key"},
        {"key id missing", [](ManifestCase& c, Args&) { c.editEnvelope = [](Json& e) { e.erase("keyId"); }; },
         "the release is signed with no key, which is not a pinned app release key"},
        {"key id long",
         [&](ManifestCase& c, Args&) { c.editEnvelope = [&](Json& e) { e["keyId"] = longKeyId; }; },
         ("the release is signed with " + longKeyId).substr(0, KAR_REASON_BYTES - 1)},
        {"statement padded",
         [](ManifestCase& c, Args&) { c.editEnvelope = [](Json& e) { e["statement"] = e["statement"].get<std::string>() + "="; }; },
         "the release signature is not well formed"},
        {"statement missing", [](ManifestCase& c, Args&) { c.editEnvelope = [](Json& e) { e.erase("statement"); }; },
         "the release signature is not well formed"},
        {"signature not base64",
         [](ManifestCase& c, Args&) { c.editEnvelope = [](Json& e) { e["signature"] = "@@@@"; }; },
         "the release signature is not well formed"},
        {"signed by another key", [](ManifestCase& c, Args&) { c.key = &keys().other; },
         "the release signature does not verify against the pinned key release-key"},
        {"signed as a source note", [](ManifestCase& c, Args&) { c.form = ReleaseForm::source; },
         "the release signature does not verify against the pinned key release-key"},
        {"statement changed after signing",
         [](ManifestCase& c, Args&) {
             c.editEnvelope = [](Json& e) {
                 // A well-formed statement that differs in its time alone, put under the signature
                 // of the original. Nothing but the signature can tell that it was changed.
                 Json other = statementJson(bundleRelease(), ReleaseForm::bundle);
                 other["issuedAt"] = 1;
                 e["statement"] = base64url(other.dump());
             };
         },
         "the release signature does not verify against the pinned key release-key"},
        {"signature cut short",
         [](ManifestCase& c, Args&) {
             c.editEnvelope = [](Json& e) {
                 // Correct base64 of one byte too few. The reason shows that a wrong length is
                 // treated as a failed verification, whereas text that can't be decoded is
                 // reported as not well formed.
                 e["signature"] = kpq_base64(std::vector<uint8_t>(KPQ_RELEASE_SIGNATURE_BYTES - 1, 1));
             };
         },
         "the release signature does not verify against the pinned key release-key"},
        {"statement an array", [](ManifestCase& c, Args&) { c.rawStatement = "[1]"; },
         "the signed release statement is not a JSON object"},
        {"statement repeats a key",
         [](ManifestCase& c, Args&) {
             // The repeat is signed along with the rest, so a good signature doesn't excuse an
             // ambiguous statement. Both values of v are 1, and it is refused all the same.
             const std::string text = c.statement.dump();
             c.rawStatement = text.substr(0, text.size() - 1) + ",\"v\":1}";
         },
         "the signed release statement is not a JSON object"},
        {"v 2", [](ManifestCase& c, Args&) { c.statement["v"] = 2; },
         "the signed release statement is not a version 1 kestro-app-bundle statement"},
        {"v a string", [](ManifestCase& c, Args&) { c.statement["v"] = "1"; },
         "the signed release statement is not a version 1 kestro-app-bundle statement"},
        {"kind source", [](ManifestCase& c, Args&) { c.statement["kind"] = "kestro-app-source"; },
         "the signed release statement is not a version 1 kestro-app-bundle statement"},
        {"namespace malformed", [](ManifestCase& c, Args&) { c.statement["namespace"] = "a/b"; },
         "the signed release statement's namespace, branch, commit, tree or issuedAt is malformed"},
        {"branch upper case", [](ManifestCase& c, Args&) { c.statement["branch"] = "Main"; },
         "the signed release statement's namespace, branch, commit, tree or issuedAt is malformed"},
        {"commit upper case",
         [](ManifestCase& c, Args&) { c.statement["commit"] = "0123456789ABCDEF0123456789abcdef01234567"; },
         "the signed release statement's namespace, branch, commit, tree or issuedAt is malformed"},
        {"tree longer than commit", [](ManifestCase& c, Args&) { c.statement["tree"] = std::string(64, 'c'); },
         "the signed release statement's namespace, branch, commit, tree or issuedAt is malformed"},
        {"issuedAt past 2^53", [](ManifestCase& c, Args&) { c.statement["issuedAt"] = 9007199254740992LL; },
         "the signed release statement's namespace, branch, commit, tree or issuedAt is malformed"},
        {"issuedAt fractional", [](ManifestCase& c, Args&) { c.statement["issuedAt"] = 1.5; },
         "the signed release statement's namespace, branch, commit, tree or issuedAt is malformed"},
        {"issuedAt negative", [](ManifestCase& c, Args&) { c.statement["issuedAt"] = -1; },
         "the signed release statement's namespace, branch, commit, tree or issuedAt is malformed"},
        {"no install namespace", [](ManifestCase&, Args& a) { a.ns = std::nullopt; },
         "this install's app source namespace is unknown, so a release signed for kestro can't be matched"},
        {"empty install namespace", [](ManifestCase&, Args& a) { a.ns = ""; },
         "this install's app source namespace is unknown, so a release signed for kestro can't be matched"},
        {"other install namespace", [](ManifestCase&, Args& a) { a.ns = "other"; },
         "the release is signed for kestro, not this install's other"},
        {"no source", [](ManifestCase& c, Args&) { c.statement.erase("source"); },
         "the signed release statement has no source issuedAt"},
        {"source issuedAt a string",
         [](ManifestCase& c, Args&) { c.statement["source"]["issuedAt"] = "1700000001000"; },
         "the signed release statement has no source issuedAt"},
        {"source repeats a key",
         [](ManifestCase& c, Args&) {
             const std::string text = c.statement.dump();
             const std::string from = "\"source\":{";
             std::string changed = text;
             // Inserts a member right behind the opening brace of "source", which then holds
             // issuedAt twice, as 1 and as 1700000001000. The check must refuse rather than pick
             // one, since generation is read from here.
             changed.insert(changed.find(from) + from.size(), "\"issuedAt\":1,");
             c.rawStatement = changed;
         },
         "the signed release statement has no source issuedAt"},
        {"manifest commit other",
         [](ManifestCase& c, Args&) { c.manifest["commit"] = "fedcba9876543210fedcba9876543210fedcba98"; },
         "the manifest's commit fedcba987654 is not the signed 0123456789ab"},
        {"manifest commit missing", [](ManifestCase& c, Args&) { c.manifest.erase("commit"); },
         "the manifest's commit (none) is not the signed 0123456789ab"},
        {"other branch", [](ManifestCase&, Args& a) { a.branch = "vark"; },
         "the manifest is signed for the main branch, not vark"},
        {"no branch", [](ManifestCase&, Args& a) { a.branch = std::nullopt; },
         "the manifest is signed for the main branch, not ?"},
        {"manifest platforms missing", [](ManifestCase& c, Args&) { c.manifest.erase("platforms"); },
         "the manifest or its signed release statement has no platforms"},
        {"signed platforms an array", [](ManifestCase& c, Args&) { c.statement["platforms"] = Json::array(); },
         "the manifest or its signed release statement has no platforms"},
        {"signed platform not covered",
         [](ManifestCase& c, Args&) { c.statement["platforms"] = Json::object(); },
         "the signed release statement does not cover the linux-x64 bundle"},
        {"signed platform null", [](ManifestCase& c, Args&) { platformEntry(c.statement) = nullptr; },
         "the signed release statement does not cover the linux-x64 bundle"},
        {"manifest platform missing",
         [](ManifestCase& c, Args&) { c.manifest["platforms"] = Json::object(); },
         "the signed linux-x64 bundle is missing from the manifest"},
        {"manifest platform null", [](ManifestCase& c, Args&) { platformEntry(c.manifest) = nullptr; },
         "the signed linux-x64 bundle is missing from the manifest"},
        {"manifest entry a string", [](ManifestCase& c, Args&) { platformEntry(c.manifest) = "x"; },
         "the manifest's linux-x64 entry is malformed"},
        {"signed entry an array", [](ManifestCase& c, Args&) { platformEntry(c.statement) = Json::array({1}); },
         "the manifest's linux-x64 entry is malformed"},
        {"manifest sha256 other", [](ManifestCase& c, Args&) { platformEntry(c.manifest)["sha256"] = std::string(64, 'f'); },
         "the manifest's linux-x64 sha256 is not the signed one"},
        {"signed sha256 upper case",
         [](ManifestCase& c, Args&) { platformEntry(c.statement)["sha256"] = std::string(64, 'A'); },
         "the manifest's linux-x64 sha256 is not the signed one"},
        {"manifest engine unsigned", [](ManifestCase& c, Args&) { platformEntry(c.statement).erase("engine"); },
         "the manifest's linux-x64 engine is not signed"},
        {"signed engine null", [](ManifestCase& c, Args&) { platformEntry(c.statement)["engine"] = nullptr; },
         "the manifest's linux-x64 engine is not signed"},
        {"signed engine a string", [](ManifestCase& c, Args&) { platformEntry(c.statement)["engine"] = "1.2.3"; },
         "the manifest's linux-x64 engine is not signed"},
        {"manifest engine missing", [](ManifestCase& c, Args&) { platformEntry(c.manifest).erase("engine"); },
         "the signed linux-x64 engine is missing from the manifest"},
        {"manifest engine null", [](ManifestCase& c, Args&) { platformEntry(c.manifest)["engine"] = nullptr; },
         "the signed linux-x64 engine is missing from the manifest"},
        {"engine version dotted",
         [](ManifestCase& c, Args&) {
             // Both sides get the same bad version. If just one were changed, a mismatch between
             // them would be a second thing wrong with the case.
             platformEntry(c.statement)["engine"]["version"] = "1..2";
             platformEntry(c.manifest)["engine"]["version"] = "1..2";
         },
         "the signed linux-x64 engine's version, sha256 or member is malformed"},
        {"engine sha256 short",
         [](ManifestCase& c, Args&) { platformEntry(c.statement)["engine"]["sha256"] = std::string(63, 'e'); },
         "the signed linux-x64 engine's version, sha256 or member is malformed"},
        {"engine member climbs out",
         [](ManifestCase& c, Args&) {
             // Again the same on both sides, so the refusal is about the path itself:
             // "bin/../../x" goes up twice after one step down and ends outside its starting
             // directory.
             platformEntry(c.statement)["engine"]["member"] = "bin/../../x";
             platformEntry(c.manifest)["engine"]["member"] = "bin/../../x";
         },
         "the signed linux-x64 engine's version, sha256 or member is malformed"},
        {"engine member a number", [](ManifestCase& c, Args&) { platformEntry(c.statement)["engine"]["member"] = 1; },
         "the signed linux-x64 engine's version, sha256 or member is malformed"},
        {"manifest engine version other",
         [](ManifestCase& c, Args&) { platformEntry(c.manifest)["engine"]["version"] = "1.2.4"; },
         "the manifest's linux-x64 engine is not the signed one"},
        {"manifest engine sha256 other",
         [](ManifestCase& c, Args&) { platformEntry(c.manifest)["engine"]["sha256"] = std::string(64, 'f'); },
         "the manifest's linux-x64 engine is not the signed one"},
        {"manifest engine member other",
         [](ManifestCase& c, Args&) { platformEntry(c.manifest)["engine"]["member"] = "bin/other"; },
         "the manifest's linux-x64 engine is not the signed one"},
        {"manifest engine member missing",
         [](ManifestCase& c, Args&) { platformEntry(c.manifest)["engine"].erase("member"); },
         "the manifest's linux-x64 engine is not the signed one"},
        {"manifest history unsigned", [](ManifestCase& c, Args&) { c.statement.erase("history"); },
         "the manifest offers a history pack the release statement doesn't sign"},
        {"signed history malformed",
         [](ManifestCase& c, Args&) { c.statement["history"]["sha256"] = std::string(64, 'B'); },
         "the signed release statement's history is malformed"},
        {"signed history a string", [](ManifestCase& c, Args&) { c.statement["history"] = "x"; },
         "the signed release statement's history is malformed"},
        {"manifest history other",
         [](ManifestCase& c, Args&) { c.manifest["history"]["sha256"] = std::string(64, 'c'); },
         "the manifest's history pack is not the signed one"},
        {"manifest history without sha256", [](ManifestCase& c, Args&) { c.manifest["history"].erase("sha256"); },
         "the manifest's history pack is not the signed one"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new case and new arguments for each row, so that no change carries over to the next.
        ManifestCase c;
        Args args;
        row.change(c, args);
        KarStatement out;
        std::string why;
        EXPECT_EQ(checkManifest(c, args, out, why), -1);
        EXPECT_EQ(why, row.reason);
        // A refusal hands back nothing, not even when the signature was good and a later step
        // failed. A caller can't pick up facts from a release that was turned down.
        EXPECT_EQ(out, KarStatement{});
    }
}

// A manifest comes from the network before anything is verified: a huge
// object is read once, never with every key compared to every other.
TEST(AppReleaseManifest, AManifestOfManyKeysIsCheckedForRepeatsInOnePass) {
    // Comparing every key with every other would take about 5 billion comparisons for this many,
    // against one lookup for each key in a single pass.
    constexpr int kKeys = 100000;
    std::string many = "{";
    // Each member ends in a comma, so the text is left open for the closing member that the two
    // cases below add.
    for (int i = 0; i < kKeys; ++i) many += "\"k" + std::to_string(i) + "\":0,";
    KarStatement out;
    std::string why;
    ManifestCase distinct;
    distinct.rawManifest = many + "\"last\":0}";
    EXPECT_EQ(checkManifest(distinct, Args{}, out, why), 0);  // no release in it
    EXPECT_EQ(why, "");
    ManifestCase repeated;
    // Repeats the very first key at the very end, so it is found only if all the keys in between
    // are remembered.
    repeated.rawManifest = many + "\"k0\":1}";
    EXPECT_EQ(checkManifest(repeated, Args{}, out, why), -1);
    EXPECT_EQ(why, "the manifest is not a JSON object");
}

// The counterpart of the reasons above: differences that must not cause a refusal. Each row pairs
// a change with what it does to the expected statement, and an empty function there means that the
// facts stay the same.
TEST(AppReleaseManifest, AcceptedVariants) {
    struct Row {
        const char* name;
        std::function<void(ManifestCase&, Args&)> change;
        std::function<void(KarStatement&)> expect;
    };
    const std::vector<Row> rows = {
        {"v 1.0", [](ManifestCase& c, Args&) { c.rawStatement = [&] {
             std::string text = c.statement.dump();
             // Done in the text because the statement's own JSON writes the whole number as 1. The
             // five characters of "v":1 become "v":1.0, and the result is what gets signed.
             text.replace(text.find("\"v\":1"), 5, "\"v\":1.0");
             return text;
         }(); }, [](KarStatement&) {}},
        {"issuedAt at 2^53 - 1", [](ManifestCase& c, Args&) { c.statement["issuedAt"] = 9007199254740991LL; },
         [](KarStatement& s) { s.issued_at = 9007199254740991LL; }},
        {"manifest commit upper case",
         [](ManifestCase& c, Args&) { c.manifest["commit"] = "0123456789ABCDEF0123456789ABCDEF01234567"; },
         [](KarStatement&) {}},
        {"manifest sha256 upper case",
         [](ManifestCase& c, Args&) { platformEntry(c.manifest)["sha256"] = std::string(64, 'A'); },
         [](KarStatement&) {}},
        {"no platform asked for", [](ManifestCase&, Args& a) { a.platform = std::nullopt; },
         [](KarStatement& s) {
             // Without a platform there is no bundle to compare, so the archive and engine facts
             // stay empty. The commit, tree, times and history are still checked and returned.
             s.archive_sha256.clear();
             withoutEngine(s);
         }},
        {"platform null on both sides",
         [](ManifestCase& c, Args&) {
             // Null on both sides counts as absent on both, so the two agree. Null on one side
             // alone is refused in the table of reasons.
             platformEntry(c.manifest) = nullptr;
             platformEntry(c.statement) = nullptr;
         },
         [](KarStatement& s) {
             s.archive_sha256.clear();
             withoutEngine(s);
         }},
        {"repeated keys inside the manifest's entry",
         [](ManifestCase& c, Args&) {
             const std::string text = c.text();
             const std::string from = "\"linux-x64\":{";
             std::string changed = text;
             // Repeats are refused in the manifest's outermost object but tolerated inside this
             // entry. The search finds the manifest's own entry, because the signed statement is
             // in the text only in encoded form.
             changed.insert(changed.find(from) + from.size(), "\"url\":\"x\",");
             c.rawManifest = changed;
         },
         [](KarStatement&) {}},
        {"no engine on either side",
         [](ManifestCase& c, Args&) {
             platformEntry(c.manifest).erase("engine");
             platformEntry(c.statement).erase("engine");
         },
         withoutEngine},
        {"manifest engine null, none signed",
         [](ManifestCase& c, Args&) {
             // In the engine's place null means the same as no member at all, so it agrees with a
             // statement that signs no engine.
             platformEntry(c.manifest)["engine"] = nullptr;
             platformEntry(c.statement).erase("engine");
         },
         withoutEngine},
        {"engine null on both sides",
         [](ManifestCase& c, Args&) {
             platformEntry(c.manifest)["engine"] = nullptr;
             platformEntry(c.statement)["engine"] = nullptr;
         },
         withoutEngine},
        {"engine without member",
         [](ManifestCase& c, Args&) {
             // The member is optional as long as both sides leave it out. The engine still counts
             // as present, with its version and digest.
             platformEntry(c.manifest)["engine"].erase("member");
             platformEntry(c.statement)["engine"].erase("member");
         },
         [](KarStatement& s) { s.engine_member.clear(); }},
        {"engine member null on one side",
         [](ManifestCase& c, Args&) {
             // Null and missing agree with each other across the two sides, not just when both use
             // the same form.
             platformEntry(c.manifest)["engine"]["member"] = nullptr;
             platformEntry(c.statement)["engine"].erase("member");
         },
         [](KarStatement& s) { s.engine_member.clear(); }},
        {"signed history, none offered", [](ManifestCase& c, Args&) { c.manifest.erase("history"); },
         [](KarStatement& s) { s.history_sha256.clear(); }},
        {"no history at all",
         [](ManifestCase& c, Args&) {
             // History is optional too. The row before this one shows that a signed history may go
             // unoffered, and the digest is then left empty; the reverse, an offered but unsigned
             // one, is refused.
             c.manifest.erase("history");
             c.statement.erase("history");
         },
         [](KarStatement& s) { s.history_sha256.clear(); }},
        {"history null on both sides",
         [](ManifestCase& c, Args&) {
             c.manifest["history"] = nullptr;
             c.statement["history"] = nullptr;
         },
         [](KarStatement& s) { s.history_sha256.clear(); }},
        {"unknown members ignored",
         [](ManifestCase& c, Args&) {
             c.statement["note"] = "x";
             // Added after signing and still accepted, since the signature covers the statement
             // and not the other members of the envelope.
             c.editEnvelope = [](Json& e) { e["comment"] = 1; };
         },
         [](KarStatement&) {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ManifestCase c;
        Args args;
        row.change(c, args);
        KarStatement out;
        std::string why;
        EXPECT_EQ(checkManifest(c, args, out, why), 1) << why;
        EXPECT_EQ(why, "");
        // Starts from the full statement each time, so a variant's function lists just the
        // differences.
        KarStatement expected = expectedBundleStatement();
        row.expect(expected);
        EXPECT_EQ(out, expected);
    }
}

namespace {

// A release for a source note has no platforms, history or separate source time. The branch can be
// chosen because a note may hold envelopes for several branches.
Release sourceRelease(std::string branch = "main") {
    Release release;
    release.branch = std::move(branch);
    release.commit = kCommit;
    release.tree = kTree;
    release.issuedAt = 1700000009000;
    return release;
}

// Statement and signature both use the source form here; the refusal cases call envelope()
// directly to mix the two.
Json sourceEnvelope(const Release& release, const ReleaseKey& key = keys().pinned) {
    return envelope(key, "release-key", ReleaseForm::source, statementJson(release, ReleaseForm::source).dump());
}

// The commit and tree stand for what the install is about to use, and the note has to be signed
// for exactly these.
struct NoteArgs {
    KarText pins = keys().pins;
    KarText ns = "kestro";
    KarText commit = kCommit;
    KarText tree = kTree;
    KarText branch = "main";
};

// The counterpart of checkManifest(), with the same result codes and the same dirty output and
// reason.
int checkNote(KarText note, const NoteArgs& a, KarStatement& out, std::string& why) {
    out = garbage();
    why = "stale reason";
    return kar_check_note(note, a.pins, a.ns, a.commit, a.tree, a.branch, out, why);
}

}  // namespace

TEST(AppReleaseNote, AValidNoteAmongOtherBranches) {
    KarStatement expected;
    expected.key_id = "release-key";
    expected.ns = "kestro";
    expected.branch = "main";
    expected.commit = kCommit;
    expected.tree = kTree;
    // A source statement has a single time, which fills both fields, unlike a bundle's.
    expected.issued_at = expected.generation = 1700000009000;

    // White space around the JSON is allowed, including the line breaks that tools tend to add.
    const std::string single = " \n\t" + releaseNote({sourceEnvelope(sourceRelease())}) + "\r\n ";
    // The envelope for vark comes first, so this passes only if the choice goes by branch and not
    // by position.
    const std::string list = releaseNote({sourceEnvelope(sourceRelease("vark")), sourceEnvelope(sourceRelease())});
    for (const std::string& note : {single, list}) {
        KarStatement out;
        std::string why;
        EXPECT_EQ(checkNote(note, NoteArgs{}, out, why), 1) << why;
        EXPECT_EQ(why, "");
        EXPECT_EQ(out, expected);
    }
}

TEST(AppReleaseNote, AbsentCases) {
    const std::string note = releaseNote({sourceEnvelope(sourceRelease())});
    // Well-signed envelopes, but none for main: that is absence and gives 0, not a refusal.
    const std::string others = releaseNote({sourceEnvelope(sourceRelease("vark")), sourceEnvelope(sourceRelease("beta"))});
    struct Row {
        const char* name;
        KarText note;
        std::function<void(NoteArgs&)> change;
    };
    // A missing note is absent, whereas the next test refuses an empty one. Without pins the note
    // isn't read, so even text that is no JSON gives 0.
    const std::vector<Row> rows = {
        {"no note", std::nullopt, [](NoteArgs&) {}},
        {"no key pinned", note, [](NoteArgs& a) { a.pins = " ,"; }},
        {"no pins text", "not even json", [](NoteArgs& a) { a.pins = std::nullopt; }},
        {"only other branches", others, [](NoteArgs&) {}},
        {"no branch given", note, [](NoteArgs& a) { a.branch = std::nullopt; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NoteArgs args;
        // Applied to fresh arguments for each row, like the manifest cases.
        row.change(args);
        KarStatement out;
        std::string why;
        EXPECT_EQ(checkNote(row.note, args, out, why), 0);
        EXPECT_EQ(why, "");
        EXPECT_EQ(out, KarStatement{});
    }
}

TEST(AppReleaseNote, OneReasonPerChangedField) {
    const Json valid = sourceEnvelope(sourceRelease());
    // Without a branch it can't be told whom an envelope is meant for, so it spoils the whole note
    // even next to a valid one.
    Json noBranch = statementJson(sourceRelease(), ReleaseForm::source);
    noBranch.erase("branch");
    // Used by two rows that cross the forms. One signs a source statement as a bundle and fails at
    // the signature; the other signs a bundle statement as a source and passes the signature, then
    // fails at its kind.
    Release bundleForm = sourceRelease();
    struct Row {
        const char* name;
        std::string note;
        std::function<void(NoteArgs&)> change;
        std::string reason;
    };
    // An envelope that can't be read is refused wherever it stands in the list, though a good one
    // for main comes before it. Two envelopes for the same branch are refused even when their
    // statements are equal, as there is no rule for preferring one.
    const std::vector<Row> rows = {
        {"empty", "", {}, "the release note is empty"},
        {"blank", " \t\r\n", {}, "the release note is empty"},
        {"a number", "5", {}, "the release note is not an envelope or a list of envelopes"},
        {"an empty list", "[]", {}, "the release note is not an envelope or a list of envelopes"},
        {"not JSON", "{\"alg\":", {}, "the release note is not an envelope or a list of envelopes"},
        {"a list holding a string", releaseNote({valid, Json("x")}), {},
         "the release note holds an envelope that is not well formed"},
        {"statement not base64url",
         releaseNote({valid, Json{{"statement", "Zg=="}}}), {},
         "the release note holds an envelope that is not well formed"},
        {"statement without branch",
         releaseNote({valid, envelope(keys().pinned, "release-key", ReleaseForm::source, noBranch.dump())}), {},
         "the release note holds an envelope that is not well formed"},
        {"two for the branch", releaseNote({valid, sourceEnvelope(sourceRelease())}), {},
         "the release note holds more than one envelope for the main branch"},
        {"signed as a bundle",
         releaseNote({envelope(keys().pinned, "release-key", ReleaseForm::bundle,
                               statementJson(bundleForm, ReleaseForm::source).dump())}),
         {}, "the release signature does not verify against the pinned key release-key"},
        {"bundle kind",
         releaseNote({envelope(keys().pinned, "release-key", ReleaseForm::source,
                               statementJson(bundleForm, ReleaseForm::bundle).dump())}),
         {}, "the signed release statement is not a version 1 kestro-app-source statement"},
        {"other namespace", releaseNote({valid}), [](NoteArgs& a) { a.ns = "fork"; },
         "the release is signed for kestro, not this install's fork"},
        {"other commit", releaseNote({valid}),
         [](NoteArgs& a) { a.commit = "fedcba9876543210fedcba9876543210fedcba98"; },
         "the release note is signed for 0123456789ab, not fedcba987654"},
        {"no commit", releaseNote({valid}), [](NoteArgs& a) { a.commit = std::nullopt; },
         "the release note is signed for 0123456789ab, not ?"},
        {"other tree", releaseNote({valid}),
         [](NoteArgs& a) { a.tree = "fedcba9876543210fedcba9876543210fedcba98"; },
         "0123456789ab's tree fedcba987654 is not the signed 89abcdef0123"},
        {"no tree", releaseNote({valid}), [](NoteArgs& a) { a.tree = std::nullopt; },
         "0123456789ab's tree ? is not the signed 89abcdef0123"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NoteArgs args;
        // Rows that change nothing hold an empty function, and calling one of those would throw.
        if (row.change) row.change(args);
        KarStatement out;
        std::string why;
        EXPECT_EQ(checkNote(row.note, args, out, why), -1);
        EXPECT_EQ(why, row.reason);
        EXPECT_EQ(out, KarStatement{});
    }
}
