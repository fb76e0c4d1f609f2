/*
 * Decides whether a release is signed by a pinned key and says what was signed. kar_check_manifest
 * and kar_check_note find the envelope and pass it to kar_open, which verifies the signature over
 * the decoded statement and then reads the facts from those same bytes. The two callers compare
 * what surrounds the envelope, or what they were given, with these facts. Facts gather in a local
 * record that is moved to `out` only on success, so a refusal leaves `out` empty and its reason in
 * `why`.
 */
#include "LauncherUI/app_release_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace {

bool isSeparator(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ','; }
bool isBlank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; }

// True for an empty text: kar_key_id_ok rules that out first, while kar_branch_name relies on it
// to accept a single letter.
bool allOf(std::string_view text, bool (*accept)(char)) {
    for (const char c : text) {
        if (!accept(c)) return false;
    }
    return true;
}

// A JSON null counts as absent here, the same as a member that isn't there.
bool present(const MjValue* value) { return value != nullptr && value->kind != MJ_NULL; }

const std::string* stringOf(const MjValue* value) {
    return value != nullptr && value->kind == MJ_STRING ? &value->string : nullptr;
}

// The view points into the parsed value's own string, so it must not be used after the document is
// freed.
KarText textOf(const MjValue* value) {
    if (const std::string* text = stringOf(value)) return std::string_view(*text);
    return std::nullopt;
}

// With a repeated key, two readers of one text could take different values, so such an object is
// refused. Only this level is looked at; nested objects need a call of their own.
bool uniqueObject(const MjValue* value) {
    return value != nullptr && value->kind == MJ_OBJECT && kar_unique_keys(value) == 1;
}

// The %s of a format needs a terminated string, which a view does not promise.
std::string cString(KarText text) { return text ? std::string(*text) : std::string(); }

int b64urlValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// The envelope's statement decoded and parsed as an object without repeated keys.
std::unique_ptr<MjValue> decodedStatement(const MjValue* envelope) {
    // No signature is checked here. kar_check_note uses the result only to pick an envelope by its
    // branch; kar_open decodes the chosen one again and verifies it.
    const std::string* text = stringOf(mj_get(envelope, "statement"));
    if (text == nullptr) return nullptr;
    const auto bytes = kar_unbase64url(*text);
    if (!bytes) return nullptr;
    auto statement = mj_parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!uniqueObject(statement.get())) return nullptr;
    return statement;
}

}  // namespace

// Text taken from a release must be passed as an argument, never as the format, where a "%" in it
// would be read as a directive.
void kar_why(std::string& why, const char* format, ...) {
    char buffer[KAR_REASON_BYTES];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    why = buffer;
}

// ---- pins ----

int kar_key_id_ok(KarText text) {
    // Strictly less, since the width counts the NUL: 95 characters at most. A colon is not a name
    // character, so an id can't run past the first colon of its entry.
    return text && !text->empty() && text->size() < KAR_KEY_ID_BYTES && allOf(*text, isNameChar) ? 1 : 0;
}

// Gives 0 with the pins in their order, or -1 with none: one bad entry spoils the whole list, so a
// mistyped key is not quietly skipped. No text, or separators alone, gives 0 and an empty list.
// Repeated ids are all kept.
int kar_pins_parse(KarText pins, std::vector<KarPin>& out) {
    out.clear();
    const std::string_view text = pins.value_or(std::string_view());
    size_t at = 0;
    for (;;) {
        while (at < text.size() && isSeparator(text[at])) ++at;
        if (at == text.size()) return 0;
        // In "k1:AAAA, k2:BBBB" (keys shortened) the first entry covers 0 to 6, so `end` is 7; the
        // comma and the space are then skipped and the next entry starts at 9.
        size_t end = at;
        while (end < text.size() && !isSeparator(text[end])) ++end;
        const std::string_view entry = text.substr(at, end - at);
        at = end;

        const size_t colon = entry.find(':');
        // The colon is tested before the key is cut out: npos + 1 wraps to 0, which would take the
        // whole entry as the key.
        const auto key = colon == std::string_view::npos ? std::nullopt : kpq_unbase64(entry.substr(colon + 1));
        if (colon == std::string_view::npos || !kar_key_id_ok(entry.substr(0, colon)) || !key ||
            key->size() != KPQ_RELEASE_PUBLIC_BYTES) {
            out.clear();
            return -1;
        }
        KarPin pin;
        pin.key_id = std::string(entry.substr(0, colon));
        // The copy has no bound of its own; it relies on the length check above.
        std::copy(key->begin(), key->end(), pin.key.begin());
        out.push_back(std::move(pin));
    }
}

int kar_pins_valid(KarText pins) {
    std::vector<KarPin> parsed;
    return kar_pins_parse(pins, parsed) == 0 ? 1 : 0;
}

// Malformed text counts as present too. The checks then go on and refuse it in kar_open, where an
// empty setting would have made them answer "absent".
int kar_pins_present(KarText pins) {
    if (!pins) return 0;
    for (const char c : *pins) {
        if (!isSeparator(c)) return 1;
    }
    return 0;
}

// ---- name rules ----

int kar_ns_valid(KarText text) {
    return kar_key_id_ok(text) && *text != "." && *text != ".." ? 1 : 0;
}

int kar_branch_name(KarText text) {
    if (!text || text->empty() || text->size() >= KAR_BRANCH_BYTES) return 0;
    if ((*text)[0] < 'a' || (*text)[0] > 'z') return 0;
    return allOf(text->substr(1), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; })
               ? 1
               : 0;
}

int kar_lower_hex(KarText text, size_t length) {
    return text && text->size() == length && allOf(*text, isLowerHex) ? 1 : 0;
}

int kar_object_id(KarText text) { return kar_lower_hex(text, 40) || kar_lower_hex(text, 64) ? 1 : 0; }

int kar_engine_version_ok(KarText text) {
    if (!text || text->empty() || text->size() >= KAR_ENGINE_VERSION_BYTES) return 0;
    // Two dots in a row are refused anywhere, not just as a whole name: "1.2" passes, "1..2" does
    // not.
    if ((*text)[0] == '.' || text->find("..") != std::string_view::npos) return 0;
    return allOf(*text, [](char c) { return isNameChar(c) || c == '+'; }) ? 1 : 0;
}

int kar_member_ok(KarText text) {
    if (!text || text->empty() || text->size() >= KAR_MEMBER_BYTES || (*text)[0] == '/') return 0;
    for (const char ch : *text) {
        // Where char is signed, bytes above 0x7F would be negative and fail the test for control
        // characters; with the cast, UTF-8 names pass.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == ':' || c == '\\') return 0;
    }
    // Takes the path segment by segment: "bin/tool" gives "bin", then "tool" with no slash after
    // it, and returns 1. "bin/" ends in an empty segment and "a//b" has one in the middle, so both
    // are refused, as is "a/../b".
    for (size_t at = 0;;) {
        const size_t slash = text->find('/', at);
        const std::string_view segment = text->substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (segment.empty() || segment == "." || segment == "..") return 0;
        if (slash == std::string_view::npos) return 1;
        at = slash + 1;
    }
}

// Compares without asking whether the texts are hex at all, and two empty ones are equal. The
// callers here therefore check the form of the signed side first.
int kar_same_hex(KarText a, KarText b) {
    if (!a || !b || a->size() != b->size()) return 0;
    const auto lower = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a->size(); ++i) {
        if (lower((*a)[i]) != lower((*b)[i])) return 0;
    }
    return 1;
}

int kar_integer_ms(const MjValue* object, int64_t& ms) {
    const MjValue* value = mj_get(object, "issuedAt");
    if (value == nullptr || value->kind != MJ_NUMBER) return 0;
    const double n = value->number;
    // The limit is 2^53 - 1, up to which a double holds each integer exactly; beyond it two
    // different times could read as one. The test must come before the cast, which is undefined
    // for a double outside the target's range. On 0, `ms` is left as it was.
    if (!std::isfinite(n) || n != std::floor(n) || n < 0 || n > 9007199254740991.0) return 0;
    ms = static_cast<int64_t>(n);
    return 1;
}

int kar_namespace_from_url(std::string_view url, std::string& out) {
    out.clear();
    // In "host/owner/app.git/?x" the query and the last slash go first. The final segment
    // "app.git" then starts at 11, `end` steps back to 10, the slash before that is at 4, and 5 to
    // 9 give "owner".
    if (const size_t cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);

    const size_t lastSlash = url.find_last_of("/\\");
    const size_t segmentStart = lastSlash == std::string_view::npos ? 0 : lastSlash + 1;
    const std::string_view segment = url.substr(segmentStart);
    // A bare ".git" has no repository name, and a segment that starts at 0 has no owner before it.
    if (segment.size() <= 4 || !segment.ends_with(".git") || segmentStart == 0) return 0;

    // Steps over a run of separators, so "owner//app.git" still gives "owner" and not an empty
    // name.
    size_t end = segmentStart;
    while (end > 0 && (url[end - 1] == '/' || url[end - 1] == '\\')) --end;
    const size_t previous = url.substr(0, end).find_last_of("/\\");
    const size_t start = previous == std::string_view::npos ? 0 : previous + 1;
    const std::string_view ns = url.substr(start, end - start);
    if (ns.empty() || ns.size() >= KAR_NS_BYTES || !kar_ns_valid(ns)) return 0;
    out = std::string(ns);
    return 1;
}

// ---- envelopes ----

std::optional<std::vector<uint8_t>> kar_unbase64url(std::string_view text) {
    // A remainder of 1 can't be right: a single last character carries 6 bits, less than a byte.
    // Padding is not accepted either, as "=" has no value in this alphabet.
    if (text.empty() || text.size() % 4 == 1) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3 + 3);
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int value = b64urlValue(c);
        if (value < 0) return std::nullopt;
        // For "QUI" the values are 16, 20 and 8. After two, `bits` is 1044 with 12 bits: byte 65
        // goes out and 4 stays. The third makes 264 with 10 bits: byte 66 goes out and 0 stays.
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<uint8_t>(bits >> count));
            bits &= (1u << count) - 1;
        }
    }
    // Ignoring them would give the same bytes several spellings: "QUI" is accepted, while "QUJ"
    // leaves a 1 and is refused.
    if (bits != 0) return std::nullopt;  // leftover bits after the last whole byte
    return bytes;
}

int kar_unique_keys(const MjValue* value) {
    // A value that is not an object passes, so uniqueObject asks for the kind itself.
    if (value == nullptr || value->kind != MJ_OBJECT) return 1;
    // Sorted, not compared pair by pair: a hostile manifest may hold any number of keys.
    std::vector<std::string_view> keys(value->keys.begin(), value->keys.end());
    std::sort(keys.begin(), keys.end());
    // Sorting puts equal keys side by side, so comparing neighbours finds a repeat wherever it
    // stood.
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end() ? 1 : 0;
}

// Missing and null match each other, but neither matches a string. Two values of another type
// never match, even when they are equal.
int kar_same_optional(const MjValue* a, const MjValue* b) {
    if (!present(a) && !present(b)) return 1;
    const std::string* x = stringOf(a);
    const std::string* y = stringOf(b);
    return x != nullptr && y != nullptr && *x == *y ? 1 : 0;
}

std::unique_ptr<MjValue> kar_open(const MjValue* envelope, KarText pins, std::string_view context,
                                  std::string_view kind, KarText ns, KarStatement& out, std::string& why) {
    // Returns the parsed statement for the caller's own checks, or null with a reason. `out` is
    // filled only after the last check. `context` and `kind` tie the envelope to one use, so a
    // bundle's statement is refused where a source statement is asked for.
    out = KarStatement{};
    if (!uniqueObject(envelope)) {
        kar_why(why, "the release signature is not an object");
        return nullptr;
    }
    const std::string* alg = stringOf(mj_get(envelope, "alg"));
    // The algorithm's name stands outside the signed bytes, so it is held to one fixed value and
    // never used to choose how to verify.
    if (alg == nullptr || *alg != KPQ_RELEASE_ALG) {
        kar_why(why, "the release signature's algorithm is %s, not ed25519+mldsa65", alg ? alg->c_str() : "missing");
        return nullptr;
    }
    std::vector<KarPin> pinned;
    if (kar_pins_parse(pins, pinned) != 0) {
        kar_why(why, "the pinned app release key is malformed");
        return nullptr;
    }
    const std::string* keyId = stringOf(mj_get(envelope, "keyId"));
    // Points into `pinned`, which must stay unchanged until the key's id has been copied at the
    // end. The envelope's keyId can only select a pinned key, not supply one.
    const KarPin* pin = nullptr;
    for (const KarPin& candidate : pinned) {
        if (keyId != nullptr && candidate.key_id == *keyId) pin = &candidate;  // the last one counts
    }
    if (pin == nullptr) {
        kar_why(why, "the release is signed with %s, which is not a pinned app release key",
                keyId ? keyId->c_str() : "no key");
        return nullptr;
    }
    const std::string* statementText = stringOf(mj_get(envelope, "statement"));
    const std::string* signatureText = stringOf(mj_get(envelope, "signature"));
    const auto statementBytes = statementText ? kar_unbase64url(*statementText) : std::nullopt;
    const auto signature = signatureText ? kpq_unbase64(*signatureText) : std::nullopt;
    if (!statementBytes || !signature) {
        kar_why(why, "the release signature is not well formed");
        return nullptr;
    }
    // Just 1 counts as verified. The facts are read only after this, from the very bytes that were
    // verified, so nothing unsigned can slip in between.
    if (kpq_hybrid65_verify(pin->key, context, *statementBytes, *signature) != 1) {
        kar_why(why, "the release signature does not verify against the pinned key %s", pin->key_id.c_str());
        return nullptr;
    }
    auto statement =
        mj_parse(std::string_view(reinterpret_cast<const char*>(statementBytes->data()), statementBytes->size()));
    if (!uniqueObject(statement.get())) {
        kar_why(why, "the signed release statement is not a JSON object");
        return nullptr;
    }
    const MjValue* v = mj_get(statement.get(), "v");
    const std::string* signedKind = stringOf(mj_get(statement.get(), "kind"));
    if (v == nullptr || v->kind != MJ_NUMBER || v->number != 1 || signedKind == nullptr || *signedKind != kind) {
        kar_why(why, "the signed release statement is not a version 1 %s statement", std::string(kind).c_str());
        return nullptr;
    }
    const KarText signedNs = textOf(mj_get(statement.get(), "namespace"));
    const KarText branch = textOf(mj_get(statement.get(), "branch"));
    const KarText commit = textOf(mj_get(statement.get(), "commit"));
    const KarText tree = textOf(mj_get(statement.get(), "tree"));
    int64_t issuedAt = 0;
    // The commit is checked before its length is used, and the tree is tested for presence before
    // it is read. Equal lengths are required, so a 40-digit commit with a 64-digit tree is refused
    // although each is valid alone.
    if (!kar_ns_valid(signedNs) || !kar_branch_name(branch) || !kar_object_id(commit) || !tree ||
        tree->size() != commit->size() || !kar_object_id(tree) || !kar_integer_ms(statement.get(), issuedAt)) {
        kar_why(why, "the signed release statement's namespace, branch, commit, tree or issuedAt is malformed");
        return nullptr;
    }
    // An unknown namespace refuses rather than matches: otherwise a release signed for any other
    // namespace would pass here.
    if (!ns || ns->empty()) {
        kar_why(why, "this install's app source namespace is unknown, so a release signed for %s can't be matched",
                std::string(*signedNs).c_str());
        return nullptr;
    }
    if (*ns != *signedNs) {
        kar_why(why, "the release is signed for %s, not this install's %s", std::string(*signedNs).c_str(),
                std::string(*ns).c_str());
        return nullptr;
    }
    out.key_id = pin->key_id;
    out.ns = *signedNs;
    out.branch = *branch;
    out.commit = *commit;
    out.tree = *tree;
    out.issued_at = issuedAt;
    // Right for a source note; kar_check_manifest replaces it with the time of the bundle's
    // source.
    out.generation = issuedAt;
    return statement;
}

// ---- app bundle manifests ----

int kar_check_engine(const MjValue* m, const MjValue* s, std::string_view platform, KarStatement& out,
                     std::string& why) {
    // `m` is the manifest's engine and `s` the signed one. Here 1 means they agree, or that there
    // is none, and 0 means refused; the caller turns that 0 into -1, since its own 0 stands for
    // "absent".
    const std::string p(platform);
    if (!present(m) && !present(s)) return 1;  // no engine on either side
    if (s == nullptr || !uniqueObject(s)) {
        kar_why(why, "the manifest's %s engine is not signed", p.c_str());
        return 0;
    }
    if (m == nullptr || m->kind != MJ_OBJECT) {
        kar_why(why, "the signed %s engine is missing from the manifest", p.c_str());
        return 0;
    }
    const MjValue* sMember = mj_get(s, "member");
    const KarText sVersion = textOf(mj_get(s, "version"));
    const KarText sSha = textOf(mj_get(s, "sha256"));
    // The member may be left out, but one that is there has to be a path: a number has no text,
    // and kar_member_ok refuses that.
    if (!kar_engine_version_ok(sVersion) || !kar_lower_hex(sSha, 64) ||
        (present(sMember) && !kar_member_ok(textOf(sMember)))) {
        kar_why(why, "the signed %s engine's version, sha256 or member is malformed", p.c_str());
        return 0;
    }
    const KarText mVersion = textOf(mj_get(m, "version"));
    // The version must match to the letter, while the digest may differ in case. What is kept
    // below is the signed, lower-case spelling.
    if (!mVersion || *mVersion != *sVersion || !kar_same_hex(textOf(mj_get(m, "sha256")), sSha) ||
        !kar_same_optional(mj_get(m, "member"), sMember)) {
        kar_why(why, "the manifest's %s engine is not the signed one", p.c_str());
        return 0;
    }
    out.engine = 1;
    out.engine_version = *sVersion;
    out.engine_sha256 = *sSha;
    if (const std::string* member = stringOf(sMember)) out.engine_member = *member;
    return 1;
}

int kar_check_manifest(std::string_view manifest, KarText pins, KarText platform, KarText ns, KarText branch,
                       KarStatement& out, std::string& why) {
    out = KarStatement{};
    why.clear();
    // Comes before parsing, so without a pinned key even a broken manifest is "absent" and not
    // invalid.
    if (!kar_pins_present(pins)) return 0;
    const auto document = mj_parse(manifest);
    if (!uniqueObject(document.get())) {
        kar_why(why, "the manifest is not a JSON object");
        return -1;
    }
    const MjValue* release = mj_get(document.get(), "release");
    // Only a manifest without this member is unsigned. A null one goes on to kar_open, which
    // refuses it as not an object.
    if (release == nullptr) return 0;

    KarStatement st;
    const auto statement = kar_open(release, pins, KPQ_CONTEXT_APP_BUNDLE, KAR_BUNDLE_KIND, ns, st, why);
    if (!statement) return -1;

    const MjValue* source = mj_get(statement.get(), "source");
    // Overwrites the generation kar_open set: with a source issued at 1000 and its bundle at 5000,
    // `generation` is 1000 while `issued_at` stays 5000.
    if (!uniqueObject(source) || !kar_integer_ms(source, st.generation)) {
        kar_why(why, "the signed release statement has no source issuedAt");
        return -1;
    }
    const KarText manifestCommit = textOf(mj_get(document.get(), "commit"));
    if (!kar_same_hex(manifestCommit, st.commit)) {
        kar_why(why, "the manifest's commit %.12s is not the signed %.12s",
                manifestCommit ? std::string(*manifestCommit).c_str() : "(none)", st.commit.c_str());
        return -1;
    }
    if (!branch || *branch != st.branch) {
        kar_why(why, "the manifest is signed for the %s branch, not %s", st.branch.c_str(),
                branch ? std::string(*branch).c_str() : "?");
        return -1;
    }
    const MjValue* mPlatforms = mj_get(document.get(), "platforms");
    const MjValue* sPlatforms = mj_get(statement.get(), "platforms");
    if (!uniqueObject(mPlatforms) || !uniqueObject(sPlatforms)) {
        kar_why(why, "the manifest or its signed release statement has no platforms");
        return -1;
    }
    // An entry on one side only is refused. With one on neither side, or no platform asked for,
    // the check goes on and archive_sha256 stays empty, so a caller that needs the digest has to
    // look at the field as well as at the 1.
    if (platform) {
        const std::string p(*platform);
        const MjValue* m = mj_get(mPlatforms, p);
        const MjValue* s = mj_get(sPlatforms, p);
        if (present(m) && !present(s)) {
            kar_why(why, "the signed release statement does not cover the %s bundle", p.c_str());
            return -1;
        }
        if (!present(m) && present(s)) {
            kar_why(why, "the signed %s bundle is missing from the manifest", p.c_str());
            return -1;
        }
        if (present(m)) {
            if (m->kind != MJ_OBJECT || !uniqueObject(s)) {
                kar_why(why, "the manifest's %s entry is malformed", p.c_str());
                return -1;
            }
            const KarText sSha = textOf(mj_get(s, "sha256"));
            if (!kar_lower_hex(sSha, 64) || !kar_same_hex(textOf(mj_get(m, "sha256")), sSha)) {
                kar_why(why, "the manifest's %s sha256 is not the signed one", p.c_str());
                return -1;
            }
            st.archive_sha256 = *sSha;
            if (!kar_check_engine(mj_get(m, "engine"), mj_get(s, "engine"), p, st, why)) return -1;
        }
    }
    const MjValue* mh = mj_get(document.get(), "history");
    const MjValue* sh = mj_get(statement.get(), "history");
    // A pack that is offered but not signed is refused. One that is signed but not offered is no
    // error: its digest is still checked for form, but history_sha256 stays empty.
    if (!present(sh)) {
        if (present(mh)) {
            kar_why(why, "the manifest offers a history pack the release statement doesn't sign");
            return -1;
        }
    } else {
        const KarText sSha = textOf(mj_get(sh, "sha256"));
        if (!kar_lower_hex(sSha, 64)) {
            kar_why(why, "the signed release statement's history is malformed");
            return -1;
        }
        if (present(mh)) {
            if (!kar_same_hex(textOf(mj_get(mh, "sha256")), sSha)) {
                kar_why(why, "the manifest's history pack is not the signed one");
                return -1;
            }
            st.history_sha256 = *sSha;
        }
    }
    out = std::move(st);
    return 1;
}

// ---- source release notes ----

int kar_check_note(KarText note, KarText pins, KarText ns, KarText commit, KarText tree, KarText branch,
                   KarStatement& out, std::string& why) {
    out = KarStatement{};
    why.clear();
    // No note at all is "absent", while a note of nothing but blanks is invalid once a key is
    // pinned.
    if (!kar_pins_present(pins) || !note) return 0;
    std::string_view text = *note;
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    if (text.empty()) {
        kar_why(why, "the release note is empty");
        return -1;
    }
    const auto document = mj_parse(text);
    if (!document || !(document->kind == MJ_OBJECT || (document->kind == MJ_ARRAY && !document->items.empty()))) {
        kar_why(why, "the release note is not an envelope or a list of envelopes");
        return -1;
    }
    // These point into `document`, which has to live until kar_open has read the chosen one.
    std::vector<const MjValue*> envelopes;
    if (document->kind == MJ_OBJECT) {
        envelopes.push_back(document.get());
    } else {
        for (const MjValue& item : document->items) envelopes.push_back(&item);
    }
    const MjValue* chosen = nullptr;
    int matching = 0;
    for (const MjValue* envelope : envelopes) {
        const auto statement = envelope->kind == MJ_OBJECT ? decodedStatement(envelope) : nullptr;
        const std::string* signedBranch = statement ? stringOf(mj_get(statement.get(), "branch")) : nullptr;
        // Envelopes for other branches have to be readable too: one whose branch can't be told
        // refuses the whole note.
        if (signedBranch == nullptr) {
            kar_why(why, "the release note holds an envelope that is not well formed");
            return -1;
        }
        // When the caller gives no branch, nothing matches and the answer is 0.
        if (branch && *signedBranch == *branch) {
            ++matching;
            chosen = envelope;
        }
    }
    // With one envelope for "main" and one for "beta", a check for "main" goes on with the first,
    // and a check for "dev" ends here as absent. A second one for "main" would leave the choice
    // open, so that is refused.
    if (matching == 0) return 0;
    if (matching > 1) {
        kar_why(why, "the release note holds more than one envelope for the %s branch", cString(branch).c_str());
        return -1;
    }
    KarStatement st;
    // The branch was read from text not yet verified. The same envelope is decoded again here, so
    // the branch put in `st` is the one matched above, now under a verified signature.
    if (!kar_open(chosen, pins, KPQ_CONTEXT_APP_SOURCE, KAR_SOURCE_KIND, ns, st, why)) return -1;
    // Compared exactly, unlike a manifest's commit, so the caller has to give the commit and the
    // tree in lower case.
    if (!commit || *commit != st.commit) {
        kar_why(why, "the release note is signed for %.12s, not %.12s", st.commit.c_str(),
                commit ? cString(commit).c_str() : "?");
        return -1;
    }
    if (!tree || *tree != st.tree) {
        kar_why(why, "%.12s's tree %.12s is not the signed %.12s", cString(commit).c_str(),
                tree ? cString(tree).c_str() : "?", st.tree.c_str());
        return -1;
    }
    out = std::move(st);
    return 1;
}
