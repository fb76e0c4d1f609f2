/*
 * Signs git commits by attaching notes that cover their tree ids, and decides which commits count
 * as signed. A commit can carry a classical note, made by the host's sign callback, and a hybrid
 * note, which joins a P-256 and an ML-DSA-44 signature. A record file holding both public keys
 * steers the checks through sk_tree_state: with no record either note counts, with a readable one
 * only hybrid notes by this install's key do, and with an unreadable one nothing does.
 * sk_tree_ratchet moves a checkout to hybrid only, and writes the record last, after each commit
 * with a valid classical note has a hybrid one. Git, files and the P-256 key are reached through
 * the host, and ML-DSA seeds live in Secret buffers that are wiped at scope end.
 */
#include "LauncherUI/mini_json.h"
#include "LauncherUI/source_keeper.h"

#include <algorithm>
#include <map>

namespace {

// Bounds the command line of one git run when the host can't feed commit ids through standard
// input.
constexpr size_t kRatchetBatch = 100;

// A seed or random bytes, wiped when they go.
struct Secret {
    std::array<uint8_t, KPQ_SEED_BYTES> bytes{};
    ~Secret() { kpq_wipe(bytes.data(), bytes.size()); }
};

// The hybrid scheme needs all four callbacks. With one missing, sk_tree_signing_key reports no key
// and hybrid notes don't verify, while classical notes work on.
bool hasKeySlots(SkHost* host) {
    return host->tree_key && host->p256_sign && host->p256_verify && host->random;
}

// Trimmed output of a git run that is only asked, never judged as a failure:
// none when it can't run or exits non-zero; the host's failure text stays.
std::optional<std::string> gitAnswer(SkHost* host, const SkArgs& argv) {
    SkRun run;
    // The return value tells whether git ran at all, run.code how it exited; both must be zero
    // before the output means anything.
    if (sk_git_raw(host, argv, {}, run) != 0 || run.code != 0) return std::nullopt;
    return sk_trimmed(run.out);
}

// A missing note and a failed verification both give 0. The record isn't consulted here, so a
// caller must first have made sure that classical notes still count.
int classicalSigned(SkHost* host, std::string_view commit, std::string_view tree) {
    const auto note = gitAnswer(host, {"notes", "--ref", std::string(SK_NOTES_SIGNED), "show", std::string(commit)});
    if (!note) return 0;
    return host->verify(host, tree, *note) == 1 ? 1 : 0;
}

// A classical note made by the host and added to the commit, then its hybrid note.
int signBothNotes(SkHost* host, std::string_view commit, std::string_view tree) {
    // The classical note goes in first. If the hybrid step then fails the result is -1 with the
    // classical note already stored; a retry replaces it, since notes are added with -f.
    const std::optional<std::string> note = host->sign(host, tree);
    if (!note) return -1;
    if (sk_add_note(host, commit, *note) != 0) return -1;
    return sk_add_hybrid_note(host, commit, tree);
}

// The text after the first blank of each line of a note listing.
SkList annotated(std::string_view listing) {
    // Git lists notes as "<note object> <annotated object>", so a line "ab12 cd34" yields "cd34".
    // A line without a blank is dropped.
    SkList lines, commits;
    sk_split_lines(listing, lines);
    for (const auto& line : lines) {
        const size_t blank = line.find(' ');
        if (blank != std::string::npos) sl_add(commits, std::string_view(line).substr(blank + 1));
    }
    return commits;
}

// One commit of a `git log --format=%H%x01%T%x01%N%x02` listing.
struct NotedCommit {
    std::string commit, tree, note;
};

// Git expands these to commit id, tree id and note text. Notes can span lines, so control bytes
// rather than line ends separate the fields and records.
constexpr std::string_view kNotedFormat = "--format=%H%x01%T%x01%N%x02";

// The records of such a listing: split at byte 2, leading LF bytes skipped,
// then commit, tree and note at the first two bytes 1.
void readNoted(std::string_view output, std::vector<NotedCommit>& out) {
    // Worked through: "C1\x01T1\x01note\n\x02\n" gives commit "C1", tree "T1" and note "note\n".
    // The LF left over forms an empty record without a byte 1, which is skipped. A commit without
    // a note still yields a record, with an empty note.
    while (!output.empty()) {
        const size_t cut = output.find('\x02');
        std::string_view record = output.substr(0, cut);
        output = cut == std::string_view::npos ? std::string_view() : output.substr(cut + 1);
        while (record.starts_with('\n')) record.remove_prefix(1);
        const size_t first = record.find('\x01');
        if (first == std::string_view::npos) continue;
        const size_t second = record.find('\x01', first + 1);
        if (second == std::string_view::npos) continue;
        out.push_back({std::string(record.substr(0, first)), std::string(record.substr(first + 1, second - first - 1)),
                       std::string(record.substr(second + 1))});
    }
}

// One `git log` of the notes of `ref`; the host's failure text on -1.
int notedLog(SkHost* host, std::string_view ref, SkArgs argv, std::string_view input, std::vector<NotedCommit>& out) {
    // --no-notes clears the default notes refs before --notes names one, so the note field holds
    // text from that ref alone.
    const SkArgs head{"log", "--no-notes", "--notes=" + std::string(ref), std::string(kNotedFormat)};
    // The fixed options go in front because a caller's arguments may hold --end-of-options, after
    // which git would take them for revisions.
    argv.insert(argv.begin(), head.begin(), head.end());
    SkRun run;
    // Empty input means a plain run. The git_input callback is optional, so a caller passes input
    // only after checking that it is there.
    const int ran = input.empty() ? sk_git_raw(host, argv, {}, run) : host->git_input(host, argv, input, run);
    if (ran != 0) return -1;
    if (run.code != 0) {
        sk_git_failed(host, "log", run);
        return -1;
    }
    readNoted(run.out, out);
    return 0;
}

// Commit, tree and note of `ref` of each listed commit that is here, in list
// order: 0, or -1 with a failure text. One git run when the host can give git
// input, else one per batch of kRatchetBatch commits on the command line.
int notesOf(SkHost* host, std::string_view ref, const SkList& commits, std::vector<NotedCommit>& out) {
    // An empty list has to stop here, because notedLog takes empty input as a request to run git
    // without any.
    if (commits.empty()) return 0;
    // --no-walk shows the named commits without their ancestors, and "unsorted" keeps their order.
    // --ignore-missing lets a note outlive its commit without failing the whole run.
    const SkArgs walk{"--no-walk=unsorted", "--ignore-missing"};
    if (host->git_input) {
        std::string input;
        for (const auto& commit : commits) input += commit + "\n";
        SkArgs argv = walk;
        argv.push_back("--stdin");
        return notedLog(host, ref, argv, input, out);
    }
    // With 250 commits the runs cover 0 to 99, 100 to 199 and 200 to 249. A failing batch ends the
    // loop, and records of earlier batches stay in out.
    for (size_t next = 0; next < commits.size(); next += kRatchetBatch) {
        SkArgs argv = walk;
        const size_t end = std::min(commits.size(), next + kRatchetBatch);
        argv.insert(argv.end(), commits.begin() + static_cast<std::ptrdiff_t>(next),
                    commits.begin() + static_cast<std::ptrdiff_t>(end));
        if (notedLog(host, ref, argv, {}, out) != 0) return -1;
    }
    return 0;
}

// 1 when the host's P-256 key is the one the record names, else 0.
int recordIsOwn(SkHost* host, const SkTreeRecord& record) {
    // Compares the P-256 point alone, which fills the first KPQ_P256_PUBLIC_BYTES of a record. A
    // key state of 1 is enough because the seed isn't used; sk_tree_signing_key, which needs the
    // seed, insists on 2.
    if (!hasKeySlots(host)) return 0;
    std::array<uint8_t, KPQ_P256_PUBLIC_BYTES> own{};
    int keyState;
    {
        // tree_key takes a seed buffer even though only the point is wanted, so this block wipes
        // it before the comparison.
        Secret seed;
        keyState = host->tree_key(host, own, seed.bytes);
    }
    return keyState >= 1 && std::equal(own.begin(), own.end(), record.begin()) ? 1 : 0;
}

// 1 when the hybrid note (white space around allowed) verifies for the tree
// against the record, else 0. The record must be this install's.
int hybridNoteVerifies(SkHost* host, const SkTreeRecord& record, std::string_view note, std::string_view tree) {
    // The decoded note is the P-256 signature followed directly by the ML-DSA-44 one. The exact
    // size check has to come before the spans below, which point into it at fixed offsets.
    const auto signature = kpq_unbase64(sk_trimmed(note));
    if (!signature || signature->size() != KPQ_TREE_SIGNATURE_BYTES) return 0;
    const auto p256 = std::span<const uint8_t, KPQ_P256_SIGNATURE_BYTES>(signature->data(), KPQ_P256_SIGNATURE_BYTES);
    // An ECDSA signature with s has a second valid form with the group order minus s. Accepting
    // only the low one leaves a single form; sk_write_hybrid_note lowers s before storing.
    if (kpq_p256_low_s(p256) != 1) return 0;
    const std::vector<uint8_t> framed = kpq_tree_signed_bytes(tree);
    // Both signatures must verify over the same framed bytes; one alone is never enough.
    if (host->p256_verify(host, framed, p256) != 1) return 0;
    const auto key = std::span<const uint8_t, KPQ_MLDSA44_PUBLIC_BYTES>(record.data() + KPQ_P256_PUBLIC_BYTES,
                                                                        KPQ_MLDSA44_PUBLIC_BYTES);
    const auto mldsa = std::span<const uint8_t, KPQ_MLDSA44_SIGNATURE_BYTES>(
        signature->data() + KPQ_P256_SIGNATURE_BYTES, KPQ_MLDSA44_SIGNATURE_BYTES);
    return kpq_tree_mldsa_verify(key, framed, mldsa) == 1 ? 1 : 0;
}

void logUnreadableRecord(SkHost* host) {
    sk_logf(host, "signing: this checkout's post-quantum record (%s) can't be read; nothing counts as signed until it can",
            std::string(SK_TREE_RECORD_FILE).c_str());
}

}  // namespace

// Callers treat a missing path as an unreadable record or a failed write, so a place that can't be
// determined never passes for "no record".
std::optional<std::string> sk_tree_marker_path(SkHost* host) noexcept {
    const std::optional<std::string> common = sk_git(host, SK_GIT_COMMON_DIR_ABSOLUTE);
    if (!common || common->empty()) return std::nullopt;
    return *common + host->sep + std::string(SK_TREE_RECORD_FILE);
}

// Returns 0 when there is no record file, 1 when it was read into out, and 2 when it can't be
// located, read or parsed. Failures must not become 0, since 0 lets classical notes count. Unless
// the result is 1, out is all zero.
int sk_tree_state(SkHost* host, SkTreeRecord& out) noexcept {
    out.fill(0);
    const std::optional<std::string> path = sk_tree_marker_path(host);
    if (!path) return 2;
    if (host->file_kind(host, *path) == 0) return 0;
    const std::optional<std::string> text = host->read_file(host, *path);
    if (!text) return 2;
    const std::string_view alg = KPQ_TREE_ALG;
    // The first LF must sit exactly at the length of the algorithm name. This rejects a shorter or
    // longer first line and a file without a line end, and guarantees that the substr below starts
    // within the text.
    if (text->find('\n') != alg.size() || std::string_view(*text).substr(0, alg.size()) != alg) return 2;
    std::string_view second = std::string_view(*text).substr(alg.size() + 1);
    // The second line may lack its line end: find then gives npos and substr keeps the rest.
    // Anything after that line is ignored.
    second = second.substr(0, second.find('\n'));
    const auto record = kpq_unbase64(second);
    if (!record || record->size() != out.size()) return 2;
    std::copy(record->begin(), record->end(), out.begin());
    return 1;
}

// On 1, record holds the P-256 point followed by the ML-DSA-44 public key derived from the seed,
// and the caller must wipe the seed. On 0 the record is all zero.
int sk_tree_signing_key(SkHost* host, SkTreeRecord& record, std::span<uint8_t, KPQ_SEED_BYTES> seed) noexcept {
    record.fill(0);
    if (!hasKeySlots(host)) return 0;
    const auto point = std::span<uint8_t, KPQ_P256_PUBLIC_BYTES>(record.data(), KPQ_P256_PUBLIC_BYTES);
    // The callback may have filled either buffer before reporting something other than 2, so both
    // are cleared.
    if (host->tree_key(host, point, seed) != 2) {
        record.fill(0);
        kpq_wipe(seed.data(), seed.size());
        return 0;
    }
    kpq_tree_mldsa_public(seed, std::span<uint8_t, KPQ_MLDSA44_PUBLIC_BYTES>(record.data() + KPQ_P256_PUBLIC_BYTES,
                                                                             KPQ_MLDSA44_PUBLIC_BYTES));
    return 1;
}

// Writes the two lines sk_tree_state reads back: algorithm name, then both public keys in base64.
// Once this file exists classical notes stop counting, so callers write it only after the hybrid
// notes are in place.
int sk_tree_write_marker(SkHost* host, const SkTreeRecord& record) noexcept {
    const std::optional<std::string> path = sk_tree_marker_path(host);
    if (!path) return -1;
    const std::string text = std::string(KPQ_TREE_ALG) + "\n" + kpq_base64(record) + "\n";
    return host->write_file(host, *path, text);
}

// -f replaces an existing note, which makes signing the same commit again possible. Git stores
// notes as commits on the notes ref, so the run needs an identity from the environment.
int sk_add_note(SkHost* host, std::string_view commit, std::string_view note) noexcept {
    const SkArgs argv{"notes", "--ref", std::string(SK_NOTES_SIGNED), "add", "-f", "-m", std::string(note),
                      std::string(commit)};
    return sk_git(host, argv, SK_IDENTITY_ENV) ? 0 : -1;
}

// Signs the framed tree with both keys and stores one joined note. Git is reached only after both
// signatures succeeded, so a failure leaves an earlier note untouched.
int sk_write_hybrid_note(SkHost* host, std::span<const uint8_t, KPQ_SEED_BYTES> seed, std::string_view commit,
                         std::string_view tree) noexcept {
    const std::vector<uint8_t> framed = kpq_tree_signed_bytes(tree);
    std::array<uint8_t, KPQ_TREE_SIGNATURE_BYTES> signature{};
    const auto p256 = std::span<uint8_t, KPQ_P256_SIGNATURE_BYTES>(signature.data(), KPQ_P256_SIGNATURE_BYTES);
    if (host->p256_sign(host, framed, p256) != 1) {
        sk_failf(host, "The tree couldn't be signed with this install's P-256 key.");
        return -1;
    }
    Secret random;
    if (host->random(host, random.bytes) != 1) {
        sk_failf(host, "No random bytes could be had to sign the tree.");
        return -1;
    }
    // The host's signature may have a high s, which hybridNoteVerifies refuses.
    kpq_p256_make_low_s(p256);
    const auto mldsa = std::span<uint8_t, KPQ_MLDSA44_SIGNATURE_BYTES>(signature.data() + KPQ_P256_SIGNATURE_BYTES,
                                                                       KPQ_MLDSA44_SIGNATURE_BYTES);
    if (kpq_tree_mldsa_sign(seed, random.bytes, framed, mldsa) != 1) {
        sk_failf(host, "The tree couldn't be signed with this install's ML-DSA-44 key.");
        return -1;
    }
    const SkArgs argv{"notes", "--ref", std::string(SK_NOTES_HYBRID), "add", "-f", "-m", kpq_base64(signature),
                      std::string(commit)};
    return sk_git(host, argv, SK_IDENTITY_ENV) ? 0 : -1;
}

int sk_commit_hybrid_signed(SkHost* host, const SkTreeRecord& record, std::string_view commit,
                            std::string_view tree) noexcept {
    const auto note = gitAnswer(host, {"notes", "--ref", std::string(SK_NOTES_HYBRID), "show", std::string(commit)});
    if (!note || !hasKeySlots(host)) return 0;
    // p256_verify is given no public key, so the record's P-256 half only has effect through this
    // comparison with the host's own key.
    if (recordIsOwn(host, record) != 1) return 0;
    return hybridNoteVerifies(host, record, *note, tree);
}

// How strict this is depends on the record. Without one, a missing key or failed write is at most
// logged and returns 0, because the classical note still counts. With a record, readable or not,
// the same failures return -1, since the commit would not count as signed.
int sk_add_hybrid_note(SkHost* host, std::string_view commit, std::string_view tree) noexcept {
    SkTreeRecord recorded;
    const int state = sk_tree_state(host, recorded);
    SkTreeRecord own;
    Secret seed;
    const std::string name(commit);
    if (sk_tree_signing_key(host, own, seed.bytes) != 1) {
        if (state != 0) {
            sk_failf(host, "Kestro's post-quantum signing key isn't available on this computer, so it can't sign "
                           "this version.");
            return -1;
        }
        if (host->tree_key) sk_logf(host, "signing: no hybrid key here; %.12s keeps its classical note only", name.c_str());
        return 0;
    }
    if (sk_write_hybrid_note(host, seed.bytes, commit, tree) != 0) {
        if (state != 0) return -1;
        const std::string why = host->error ? host->error(host) : "?";
        sk_logf(host, "signing: the hybrid note for %.12s wasn't written: %s", name.c_str(), why.c_str());
        return 0;
    }
    // Repairs an unreadable record or one naming another key, after the new note is stored. With
    // no record none is created: older commits may have classical notes only, and sk_tree_ratchet
    // must convert them first.
    if (state == 2 || (state == 1 && recorded != own)) {
        if (sk_tree_write_marker(host, own) != 0) return -1;
        sk_logf(host, "signing: this checkout's post-quantum record now names this install's key");
    }
    return 0;
}

// Returns 1 for signed, 0 for not signed and -1 when the host check fails. Callers must keep -1
// apart from 0, as sk_sign_commit does.
int sk_commit_signed(SkHost* host, std::string_view commit, std::string_view tree) noexcept {
    if (sk_host_check(host) != 0) return -1;
    SkTreeRecord recorded;
    switch (sk_tree_state(host, recorded)) {
    case 1:
        return sk_commit_hybrid_signed(host, recorded, commit, tree);
    case 2:
        logUnreadableRecord(host);
        return 0;
    default:
        break;
    }
    // Without a record, a hybrid note by the key held here is tried first, and the classical note
    // decides if that fails or there is no key.
    SkTreeRecord own;
    int hybrid = 0;
    {
        Secret seed;
        if (sk_tree_signing_key(host, own, seed.bytes) == 1) hybrid = 1;
    }
    if (hybrid && sk_commit_hybrid_signed(host, own, commit, tree) == 1) return 1;
    return classicalSigned(host, commit, tree);
}

int sk_commit_is_signed(SkHost* host, std::string_view commit) noexcept {
    if (sk_host_check(host) != 0) return -1;
    // A leading '-' would make git read the commit as an option.
    if (commit.empty() || commit.front() == '-') return 0;
    const auto tree = gitAnswer(host, {"rev-parse", "--verify", "--quiet", std::string(commit) + "^{tree}"});
    if (!tree || tree->empty()) return 0;
    return sk_commit_signed(host, commit, *tree);
}

namespace {

// HEAD and the commit expected at 12 characters when what was given is a
// commit id (lower-case hexadecimal) that differs from HEAD's within them;
// anything else (nothing, HEAD's first characters, a blank, upper case, a
// line end) could read as HEAD's at that width: then HEAD whole, and the text
// given quoted.
void failOtherHead(SkHost* host, const std::string& head, std::string_view expected) {
    const bool id = !expected.empty() && std::all_of(expected.begin(), expected.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    // If HEAD and the given id both begin with 0123456789ab and differ later, the short message
    // would show the same text twice, so that case falls through to the long form.
    if (id && expected.substr(0, 12) != std::string_view(head).substr(0, 12)) {
        sk_failf(host, "HEAD is %.12s, not %.12s.", head.c_str(), std::string(expected).c_str());
        return;
    }
    // Bounds how much foreign text reaches the message: 81 bytes show as the first 80 and an
    // ellipsis. Text that can't be quoted shows as "?".
    constexpr size_t kShown = 80;
    const std::string given =
        mj_quote(expected.substr(0, kShown)).value_or("?") + (expected.size() > kShown ? "…" : "");
    sk_failf(host, "HEAD is %s, not %s.", head.c_str(), given.c_str());
}

}  // namespace

// Signs HEAD and returns its id. An expected id must match in full; an abbreviated one is refused
// even if it names the same commit.
std::optional<std::string> sk_sign_head(SkHost* host, std::optional<std::string_view> expected) noexcept {
    if (sk_host_check(host) != 0) return std::nullopt;
    const std::optional<std::string> head = sk_git(host, SK_GIT_HEAD);
    if (!head) return std::nullopt;
    if (expected && *expected != *head) {
        failOtherHead(host, *head, *expected);
        return std::nullopt;
    }
    // The signature covers the tree committed at HEAD, so uncommitted changes would not be part of
    // what is signed.
    SkList changes;
    const long count = sk_changed_files(host, changes);
    if (count < 0) return std::nullopt;
    if (count > 0) {
        sk_fail_uncommitted(host, changes);
        return std::nullopt;
    }
    const std::optional<std::string> tree = sk_git(host, SK_GIT_HEAD_TREE);
    if (!tree) return std::nullopt;
    if (signBothNotes(host, *head, *tree) != 0) return std::nullopt;
    sk_logf(host, "signing: signed %.12s tree %.12s", head->c_str(), tree->c_str());
    return head;
}

std::optional<std::string> sk_sign_commit(SkHost* host, std::string_view revision) noexcept {
    if (sk_host_check(host) != 0) return std::nullopt;
    // The revision may come from the application: never an option, never a
    // control character, and only after the end of git's options.
    const bool control = std::any_of(revision.begin(), revision.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (revision.empty() || revision.front() == '-' || control) {
        sk_failf(host, "No commit to sign.");
        return std::nullopt;
    }
    const std::string named(revision);
    SkRun run;
    // ^{commit} resolves a tag to its commit and fails for an object that leads to none. The raw
    // run leaves a non-zero exit to the check below, which sets its own failure text.
    if (sk_git_raw(host, {"rev-parse", "--verify", "--quiet", "--end-of-options", named + "^{commit}"}, {}, run) != 0)
        return std::nullopt;
    // From here on the resolved id is used, so tree, check and notes concern one commit even if a
    // branch name moves meanwhile.
    const std::string commit = sk_trimmed(run.out);
    if (run.code != 0 || commit.empty()) {
        sk_failf(host, "%.12s is not a commit here.", named.c_str());
        return std::nullopt;
    }
    const std::optional<std::string> tree = sk_git(host, {"rev-parse", commit + "^{tree}"});
    if (!tree) return std::nullopt;
    const int isSigned = sk_commit_signed(host, commit, *tree);
    if (isSigned < 0) return std::nullopt;
    if (isSigned == 0) {
        if (signBothNotes(host, commit, *tree) != 0) return std::nullopt;
        sk_logf(host, "signing: signed %.12s tree %.12s ahead of the move onto it", commit.c_str(), tree->c_str());
        return commit;
    }
    // With a record, "signed" already meant a valid hybrid note. Without one it may rest on the
    // classical note alone, so a hybrid note is still added.
    if (sk_tree_ratcheted(host) == 1) return commit;
    if (sk_add_hybrid_note(host, commit, *tree) != 0) return std::nullopt;
    return commit;
}

// An unreadable record also gives 1, because classical notes don't count then either.
int sk_tree_ratcheted(SkHost* host) noexcept {
    SkTreeRecord recorded;
    return sk_tree_state(host, recorded) != 0 ? 1 : 0;
}

// Gives the same base64 text as the second line of a record written for this key, or none when the
// signing key isn't available.
std::optional<std::string> sk_tree_public_key(SkHost* host) noexcept {
    SkTreeRecord own;
    {
        Secret seed;
        if (sk_tree_signing_key(host, own, seed.bytes) != 1) return std::nullopt;
    }
    return kpq_base64(own);
}

// Returns 1 once a readable record exists, otherwise 0. Stopping halfway is harmless to a later
// run: hybrid notes already added are found valid then and not written again. An unreadable record
// doesn't stop it and is replaced at the end.
int sk_tree_ratchet(SkHost* host) noexcept {
    if (sk_host_check(host) != 0) return 0;
    SkTreeRecord recorded;
    if (sk_tree_state(host, recorded) == 1) return 1;
    SkTreeRecord own;
    Secret seed;
    if (sk_tree_signing_key(host, own, seed.bytes) != 1) return 0;

    const std::optional<std::string> classicalList = sk_git(host, SK_GIT_NOTES_SIGNED);
    if (!classicalList) return 0;
    const std::optional<std::string> hybridList = sk_git(host, SK_GIT_NOTES_HYBRID);
    if (!hybridList) return 0;
    SkList hybrid = annotated(*hybridList);
    // sl_sorted_has below needs the list in order.
    std::sort(hybrid.begin(), hybrid.end(), [](const std::string& a, const std::string& b) { return sk_str_cmp(a, b) < 0; });
    SkList classical;
    for (const auto& commit : annotated(*classicalList))
        if (sk_object_name(commit)) sl_add(classical, commit);

    // Commits whose classical note verifies but whose hybrid note is missing or not ours.
    std::vector<NotedCommit> noted;
    if (notesOf(host, SK_NOTES_SIGNED, classical, noted) != 0) return 0;
    std::vector<NotedCommit> verified;
    SkList withHybrid;
    for (auto& record : noted) {
        // A commit whose classical note fails must not get a hybrid one, or the conversion would
        // turn it into a signed commit. It is skipped and doesn't stop the rest.
        if (!sk_object_name(record.commit) || host->verify(host, record.tree, record.note) != 1) continue;
        // This has to precede the push_back, which moves the record's strings away.
        if (!hybrid.empty() && sl_sorted_has(hybrid, record.commit)) sl_add(withHybrid, record.commit);
        verified.push_back(std::move(record));
    }
    std::vector<NotedCommit> hybridNotes;
    if (notesOf(host, SK_NOTES_HYBRID, withHybrid, hybridNotes) != 0) return 0;
    std::map<std::string, std::string> hybridNote;
    for (auto& record : hybridNotes) hybridNote.emplace(record.commit, std::move(record.note));
    // Take three commits with classical notes: the first also has a valid hybrid note, the second
    // has none, and the third's classical note fails. Then verified holds the first two,
    // withHybrid the first, and lacking only the second.
    SkList lacking, lackingTrees;
    for (const auto& record : verified) {
        const auto found = hybridNote.find(record.commit);
        if (found != hybridNote.end() && hybridNoteVerifies(host, own, found->second, record.tree) == 1) continue;
        sl_add(lacking, record.commit);
        sl_add(lackingTrees, record.tree);
    }

    for (size_t i = 0; i < lacking.size(); ++i) {
        // Each new note is read back and verified against the own key, since a note that didn't
        // verify would leave its commit unsigned once the record exists.
        if (sk_write_hybrid_note(host, seed.bytes, lacking[i], lackingTrees[i]) != 0 ||
            sk_commit_hybrid_signed(host, own, lacking[i], lackingTrees[i]) != 1) {
            sk_logf(host, "signing: %.12s has no hybrid note yet; classical notes still count here", lacking[i].c_str());
            return 0;
        }
    }
    if (sk_tree_write_marker(host, own) != 0) return 0;
    sk_logf(host,
            "signing: every signed version here has a hybrid note (%lu added); classical-only notes no longer count",
            static_cast<unsigned long>(lacking.size()));
    return 1;
}

// Returns the first commit in git's log order from head that counts as signed, among at most limit
// commits. Notes come from one or two log runs instead of git runs per commit. Failure and "none
// found" both give nullopt.
std::optional<std::string> sk_newest_signed(SkHost* host, std::string_view head, long limit) noexcept {
    if (sk_host_check(host) != 0 || !sk_object_name(head) || limit < 1) return std::nullopt;
    SkTreeRecord recorded;
    const int state = sk_tree_state(host, recorded);
    if (state == 2) {
        logUnreadableRecord(host);
        return std::nullopt;
    }
    // The record hybrid notes must verify against, when they count.
    std::optional<SkTreeRecord> hybridKey;
    if (state == 1) {
        // Under a record naming another P-256 key no hybrid note can verify here, so the walk is
        // spared.
        if (recordIsOwn(host, recorded) != 1) return std::nullopt;
        hybridKey = recorded;
    } else {
        SkTreeRecord own;
        Secret seed;
        if (sk_tree_signing_key(host, own, seed.bytes) == 1) hybridKey = own;
    }
    // The walk as `git rev-list --max-count=<limit> <head>` gives it, with each commit's notes.
    const SkArgs walk{"--max-count=" + std::to_string(limit), "--end-of-options", std::string(head)};
    std::vector<NotedCommit> walked;
    if (notedLog(host, SK_NOTES_SIGNED, walk, {}, walked) != 0) return std::nullopt;
    // Only commits with a classical note are candidates, even when hybrid notes decide, so without
    // any the second log run is pointless.
    const bool anyNoted = std::any_of(walked.begin(), walked.end(), [](const NotedCommit& c) { return !c.note.empty(); });
    if (!anyNoted) return std::nullopt;
    std::map<std::string, std::string> hybridNote;
    if (hybridKey) {
        std::vector<NotedCommit> hybridWalk;
        if (notedLog(host, SK_NOTES_HYBRID, walk, {}, hybridWalk) != 0) return std::nullopt;
        for (auto& record : hybridWalk)
            if (!record.note.empty()) hybridNote.emplace(record.commit, std::move(record.note));
    }
    for (const auto& record : walked) {
        if (record.note.empty()) continue;
        const auto found = hybridNote.find(record.commit);
        // Suppose the newest commit has no notes, the next a valid classical note and the third
        // both. Without a record the second is returned; with one it is passed over and the third
        // is returned if its hybrid note verifies.
        if (hybridKey && found != hybridNote.end() && hybridNoteVerifies(host, *hybridKey, found->second, record.tree) == 1)
            return record.commit;
        if (state == 0 && host->verify(host, record.tree, record.note) == 1) return record.commit;
    }
    return std::nullopt;
}
