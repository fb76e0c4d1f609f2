// Tree signatures and the hybrid ratchet on real checkouts, through the
// launcher's own host table.

#include "LauncherUI/source_keeper.h"
#include "base/text.h"
#include "support/checkout.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestro;
using namespace kestro::test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

// Fixture for tests that sign commits in a real checkout and then ask, as one of two installs,
// whether they count. A signature goes over a tree id but is kept as a git note on the commit, in
// one ref for the classical form and another for the hybrid. The record file decides which of the
// two counts: with no record the classical note is enough, and once sk_tree_ratchet has written
// one, the hybrid note must verify under the key it names. Tests usually commit, sign, ratchet and
// then call isSigned.
class TreeSignatures : public CheckoutTest {
protected:
    // A second install with its own keys under the same temporary folder. It shares the checkout
    // with mine, so a note by one is a well-formed note that the other must not accept.
    Install theirs = Install::make(dir / "theirs");
    // Tests read, overwrite and delete this file directly to put the checkout into states that the
    // signing calls wouldn't leave behind.
    fs::path record = checkout.app / ".git" / "tree-signing-hybrid";

    // Gives one line for each note that git lists under the ref, so the size of the result is the
    // number of noted commits.
    std::vector<std::string> notes(std::string_view ref) {
        SkList lines;
        sk_split_lines(checkout.run({"notes", "--ref", std::string(ref), "list"}), lines);
        return lines;
    }
    std::string note(std::string_view ref, const std::string& commit) {
        return checkout.run({"notes", "--ref", std::string(ref), "show", commit});
    }
    // Peels a commit to its tree id, the text that gets signed. Commits with the same files share
    // a tree, so tests that need separate signatures must change the content.
    std::string treeOf(const std::string& commit) { return checkout.run({"rev-parse", commit + "^{tree}"}); }

    // Only the classical note, as an install signed before it had a hybrid key.
    void signClassically(const Install& install, const std::string& commit) {
        // The ASSERT macros below return from the enclosing function, so this helper has to be
        // void. A failure ends the helper and marks the test failed, but the calling test runs on.
        SharedHost shared = checkout.host(install);
        const auto text = shared.raw()->sign(shared.raw(), treeOf(commit));
        ASSERT_TRUE(text);
        ASSERT_EQ(sk_add_note(shared.raw(), commit, *text), 0) << shared.error();
    }

    // The answer depends on whose keys are asked, so the install is a parameter: the same commit
    // can give 1 for mine and 0 for theirs.
    int isSigned(const Install& install, const std::string& commit) {
        SharedHost shared = checkout.host(install);
        return sk_commit_is_signed(shared.raw(), commit);
    }

    // Commits made by the maker with fast-import, each with its classical
    // note by this install, in two git runs.
    std::vector<std::string> classicallySignedHistory(const Install& install, int count) {
        // No commit in the stream has a "from" line. The first one therefore becomes a root, and
        // each later one takes the branch tip left by the one before it as its parent.
        std::string stream;
        for (int i = 1; i <= count; ++i) {
            // The number makes each version's blob and tree differ, so a signature for one commit
            // can't pass for its neighbour. The data header needs the exact byte count: "version
            // 9" with its newline is 10 bytes, "version 10" is 11.
            const std::string content = "version " + std::to_string(i) + "\n";
            stream += "commit refs/heads/main\nmark :" + std::to_string(i) +
                      "\ncommitter Maker <maker@example.invalid> " + std::to_string(1700000000 + i) +
                      " +0000\ndata 1\nv\nM 644 inline file\ndata " + std::to_string(content.size()) + "\n" +
                      content + "\n";
        }
        checkout.fastImport(stream);
        SkList lines;
        // The log runs newest first, and the result keeps that order. With a count of 120,
        // commits[0] is version 120, commits[7] is version 113 and commits[119] is the root,
        // version 1.
        sk_split_lines(checkout.run({"log", "--format=%H %T", "main"}), lines);
        // A note is keyed by the commit's id, which is known only after the first import, hence
        // the second stream. This notes commit has no parent either, so tests add single notes
        // with signClassically after this helper, not before.
        std::string notesStream =
            "commit refs/notes/kestro-signed\ncommitter Maker <maker@example.invalid> 1700000000 +0000\ndata 5\nnotes\n";
        std::vector<std::string> commits;
        for (const auto& line : lines) {
            // Each line is a 40-digit commit id, a space at index 40 and the tree id from index
            // 41. The offsets hold for SHA-1 object names.
            const std::string commit = line.substr(0, 40), tree = line.substr(41);
            commits.push_back(commit);
            // Signs in this process with the install's key and stores base64 of the DER signature.
            // Going through the host's notes call instead would cost git runs for every commit.
            const std::string text =
                kpq_base64(kpq_bytes(install.signer->key().signDer(kpq_bytes(TreeSigner::treeMessage(tree)))));
            notesStream += "N inline " + commit + "\ndata " + std::to_string(text.size()) + "\n" + text + "\n";
        }
        checkout.fastImport(notesStream);
        // fast-import moves the branch but leaves the index and the working files alone. Without
        // this reset the checkout would look full of uncommitted changes.
        checkout.run({"reset", "-q", "--hard", "main"});
        return commits;
    }
};
}  // namespace

TEST_F(TreeSignatures, SignHeadAddsNotesThatOnlyThisInstallAccepts) {
    const std::string head = checkout.commit({{"a.txt", "one\n"}});
    LogCapture log;
    SharedHost shared = checkout.host(mine);
    const auto signedHead = sk_sign_head(shared.raw());
    ASSERT_EQ(signedHead, head) << shared.error();
    const std::string tree = treeOf(head);
    EXPECT_THAT(log.messages("signing: "),
                ElementsAre("signing: signed " + head.substr(0, 12) + " tree " + tree.substr(0, 12)));

    // The classical note is this install's DER signature; the hybrid one is
    // r ‖ s with a low s, then ML-DSA-44, both over the framed tree bytes.
    EXPECT_TRUE(mine.signer->verify(tree, note("kestro-signed", head)));
    const auto hybrid = kpq_unbase64(note("kestro-signed-hybrid", head));
    ASSERT_TRUE(hybrid);
    // The size must be settled before the spans below are cut, since a fixed-extent span doesn't
    // check the length behind its pointer. The layout is 64 bytes of r and s, then 2420 bytes of
    // ML-DSA-44 from offset 64.
    ASSERT_EQ(hybrid->size(), KPQ_TREE_SIGNATURE_BYTES);
    const auto framed = kpq_tree_signed_bytes(tree);
    const auto p256 = std::span<const uint8_t, 64>(hybrid->data(), 64);
    EXPECT_EQ(kpq_p256_low_s(p256), 1);
    EXPECT_TRUE(mine.signer->p256Verify(framed, p256));
    const auto publicKey = sk_tree_public_key(shared.raw());
    ASSERT_TRUE(publicKey);
    const auto publicRecord = kpq_unbase64(*publicKey);
    ASSERT_TRUE(publicRecord);
    // The public record starts with a 65-byte P-256 point, so the 1312-byte ML-DSA-44 key begins
    // at offset 65, for 1377 bytes in all.
    EXPECT_EQ(kpq_tree_mldsa_verify(std::span<const uint8_t, 1312>(publicRecord->data() + 65, 1312), framed,
                                    std::span<const uint8_t, 2420>(hybrid->data() + 64, 2420)),
              1);
    // Both notes carry the launcher's identity.
    EXPECT_EQ(checkout.run({"log", "-1", "--format=%an <%ae>", "refs/notes/kestro-signed-hybrid"}),
              "Kestro <launcher@kestro.invalid>");

    EXPECT_EQ(isSigned(mine, head), 1);
    EXPECT_EQ(isSigned(theirs, head), 0);
    EXPECT_EQ(isSigned(mine, "no-such-commit"), 0);
    // A name shaped like an option gives 0 just as an unknown commit does. The caller gets "not
    // signed" in both cases and no separate error value.
    EXPECT_EQ(isSigned(mine, "-h"), 0);
    EXPECT_EQ(sk_tree_ratcheted(shared.raw()), 0);  // signing alone never writes the record
}

TEST_F(TreeSignatures, SignHeadRefusesAnotherHeadOrUncommittedChanges) {
    const std::string first = checkout.commit({{"a.txt", "one\n"}});
    const std::string head = checkout.commit({{"a.txt", "two\n"}});
    SharedHost shared = checkout.host(mine);

    // The optional second argument is the commit the caller believes is checked out. Signing is
    // refused when HEAD is another one, so a caller can't end up signing a version it didn't mean.
    EXPECT_EQ(sk_sign_head(shared.raw(), first), std::nullopt);
    EXPECT_EQ(shared.error(), "HEAD is " + head.substr(0, 12) + ", not " + first.substr(0, 12) + ".");
    // What could read as HEAD's id at 12 characters is shown as it was given, beside HEAD whole.
    const std::string upper = asciiUpper(head);
    // Pairs of the text given and the way the message must show it: in quotes, with control
    // characters escaped, and cut at 80 characters. The last entry has 40 + 60 = 100 characters,
    // so the id and 40 of the f's remain, and the ellipsis stands outside the closing quote.
    const std::vector<std::pair<std::string, std::string>> hidden{
        {head.substr(0, 12), "\"" + head.substr(0, 12) + "\""},
        {" " + head, "\" " + head + "\""},
        {upper, "\"" + upper + "\""},
        {first.substr(0, 12) + " ", "\"" + first.substr(0, 12) + " \""},
        {head + "\n", "\"" + head + "\\n\""},
        {"", "\"\""},
        {first.substr(0, 8) + "\t", "\"" + first.substr(0, 8) + "\\t\""},
        {head + std::string(60, 'f'), "\"" + head + std::string(40, 'f') + "\"…"},
    };
    for (const auto& [given, shown] : hidden) {
        EXPECT_EQ(sk_sign_head(shared.raw(), given), std::nullopt);
        EXPECT_EQ(shared.error(), "HEAD is " + head + ", not " + shown + ".");
    }

    // Six untracked files, one more than the message lists, so new-6 must be missing from it.
    for (int i = 1; i <= 6; ++i) checkout.write("new-" + std::to_string(i), "x");
    // The right head is passed here, so the refusal can come only from the uncommitted files and
    // not from a mismatch.
    EXPECT_EQ(sk_sign_head(shared.raw(), head), std::nullopt);
    EXPECT_EQ(shared.error(),
              "The checkout has uncommitted changes: ?? new-1, ?? new-2, ?? new-3, ?? new-4, ?? new-5.");
    // None of the refusals above may leave a note behind, in either ref.
    EXPECT_THAT(notes("kestro-signed"), IsEmpty());
    EXPECT_THAT(notes("kestro-signed-hybrid"), IsEmpty());
}

TEST_F(TreeSignatures, SignCommitSignsAheadAndOnlyOnce) {
    const std::string target = checkout.commit({{"a.txt", "one\n"}});
    // Moves HEAD past the target, so that the target has to be signed as a commit that isn't
    // checked out.
    checkout.commit({{"a.txt", "two\n"}});
    SharedHost shared = checkout.host(mine);
    SkHost* t = shared.raw();

    const std::string tree = treeOf(target);
    struct Refusal {
        std::string revision, error;
    };
    // The first five are turned down for their text: empty, a leading dash, or a control character
    // such as a newline or 0x7f. The last two are looked up and fail there. A tree id names a real
    // object but doesn't peel to a commit. The message keeps 12 characters of the name, and
    // "nothing-here" is exactly 12 long, so it appears whole.
    for (const Refusal& refusal : std::vector<Refusal>{{"", "No commit to sign."},
                                                       {"-x", "No commit to sign."},
                                                       {"--all", "No commit to sign."},
                                                       {"main\n--all", "No commit to sign."},
                                                       {"main\x7f", "No commit to sign."},
                                                       {tree, tree.substr(0, 12) + " is not a commit here."},
                                                       {"nothing-here", "nothing-here is not a commit here."}}) {
        EXPECT_EQ(sk_sign_commit(t, refusal.revision), std::nullopt) << refusal.revision;
        EXPECT_EQ(shared.error(), refusal.error);
    }

    LogCapture log;
    EXPECT_EQ(sk_sign_commit(t, "main~1"), target);
    EXPECT_THAT(log.messages("signing: "), ElementsAre("signing: signed " + target.substr(0, 12) + " tree " +
                                                       tree.substr(0, 12) + " ahead of the move onto it"));
    EXPECT_EQ(isSigned(mine, target), 1);

    // Signed already, before the record: the hybrid note is made again, the
    // classical one stays.
    const auto classicalBefore = checkout.run({"rev-parse", "refs/notes/kestro-signed"});
    EXPECT_EQ(sk_sign_commit(t, target), target);
    // Writing a note moves its ref to a new commit, so an unchanged id shows that the classical
    // note wasn't written again.
    EXPECT_EQ(checkout.run({"rev-parse", "refs/notes/kestro-signed"}), classicalBefore);
    EXPECT_EQ(isSigned(mine, target), 1);

    // After the record nothing is added.
    ASSERT_EQ(sk_tree_ratchet(t), 1);
    std::vector<SkArgs> runs;
    // The original function is kept before the slot is replaced. The wrapper records the arguments
    // and passes the call on, so git still does the real work.
    auto real = t->git;
    t->git = [&](SkHost* h, const SkArgs& argv, const SkArgs& env, SkRun& run) {
        runs.push_back(argv);
        return real(h, argv, env, run);
    };
    const auto notesBefore = checkout.run({"rev-parse", "refs/notes/kestro-signed", "refs/notes/kestro-signed-hybrid"});
    EXPECT_EQ(sk_sign_commit(t, target), target);
    EXPECT_EQ(checkout.run({"rev-parse", "refs/notes/kestro-signed", "refs/notes/kestro-signed-hybrid"}), notesBefore);
    for (const auto& argv : runs) EXPECT_THAT(argv, ::testing::Not(Contains("add"))) << argv[0];
    // The revision, which may come from the application, reaches git only after its options.
    EXPECT_THAT(runs, Contains(SkArgs{"rev-parse", "--verify", "--quiet", "--end-of-options", target + "^{commit}"}));
}

// Takes one checkout through the record's states in order: absent, written by the ratchet, damaged
// in several ways, replaced by a folder, removed, and repaired by signing. Each part starts from
// what the one before left on disk.
TEST_F(TreeSignatures, WhatCountsFollowsTheRecord) {
    const std::string old = checkout.commit({{"a.txt", "one\n"}});
    signClassically(mine, old);
    SharedHost shared = checkout.host(mine);
    SkHost* t = shared.raw();

    // No record: the classical note counts, for this install only.
    EXPECT_EQ(isSigned(mine, old), 1);
    EXPECT_EQ(isSigned(theirs, old), 0);

    // The ratchet gives it a hybrid note first; afterwards only that counts.
    LogCapture log;
    ASSERT_EQ(sk_tree_ratchet(t), 1);
    EXPECT_THAT(log.messages("signing: "),
                ElementsAre("signing: every signed version here has a hybrid note (1 added); classical-only notes no "
                            "longer count"));
    // The scheme line is 12 characters and a newline, which is where the 13 here and in the key's
    // offset below comes from.
    EXPECT_EQ(readFile(record).substr(0, 13), "p256+mldsa44\n");
    EXPECT_EQ(readFile(record), "p256+mldsa44\n" + *sk_tree_public_key(t) + "\n");
    EXPECT_EQ(isSigned(mine, old), 1);
    EXPECT_EQ(sk_tree_ratchet(t), 1);  // already taken: nothing more

    // A commit with only a classical note no longer counts.
    const std::string later = checkout.commit({{"a.txt", "two\n"}});
    signClassically(mine, later);
    // The classical signature is valid and by this install, yet it was made after the ratchet and
    // has no hybrid note beside it, so it no longer counts.
    EXPECT_EQ(isSigned(mine, later), 0);
    // Nor does the hybrid note alone once the record is gone and the classical note too.

    // A record that can't be read: nothing counts, and the line says why.
    struct Broken {
        std::string name, text;
    };
    const std::string good = readFile(record);
    // Drops the 13 characters of the first line and the final newline, 14 in all, leaving the bare
    // base64 key for building the variants below.
    const std::string key = good.substr(13, good.size() - 14);
    // Each text breaks one rule of the format. The short key decodes to 1376 bytes, one fewer than
    // the 65 + 1312 = 1377 of a full key record.
    for (const Broken& broken : std::vector<Broken>{
             {"trailing blank on line 1", "p256+mldsa44 \n" + key + "\n"},
             {"another scheme", "p384+mldsa44\n" + key + "\n"},
             {"short key", "p256+mldsa44\n" + kpq_base64(std::vector<uint8_t>(1376, 1)) + "\n"},
             {"no second line", "p256+mldsa44"},
             {"empty", ""}}) {
        writeFile(record, broken.text);
        LogCapture capture;
        EXPECT_EQ(isSigned(mine, old), 0) << broken.name;
        EXPECT_THAT(capture.messages("signing: "),
                    ElementsAre("signing: this checkout's post-quantum record (tree-signing-hybrid) can't be read; "
                                "nothing counts as signed until it can"))
            << broken.name;
        // A damaged record still means ratcheted. Were it treated as absent, spoiling the file
        // would be enough to make classical notes count again.
        EXPECT_EQ(sk_tree_ratcheted(t), 1);
    }
    // Blanks around the key and text after it are allowed.
    writeFile(record, "p256+mldsa44\n  " + key + " \nmore\n");
    EXPECT_EQ(isSigned(mine, old), 1);

    // A folder where the record should be can't be read either.
    fs::remove(record);
    fs::create_directory(record);
    EXPECT_EQ(isSigned(mine, old), 0);
    fs::remove(record);
    // With nothing left at the path the checkout is back in its state from before the ratchet.
    EXPECT_EQ(sk_tree_ratcheted(t), 0);

    // Signing HEAD rewrites an unreadable record with this install's key.
    writeFile(record, "p256+mldsa44 \n" + key + "\n");
    checkout.run({"reset", "-q", "--hard", later});
    LogCapture signing;
    ASSERT_TRUE(sk_sign_head(t)) << shared.error();
    EXPECT_THAT(signing.messages("signing: "),
                Contains("signing: this checkout's post-quantum record now names this install's key"));
    // The rewritten file equals the first one byte for byte, because the same install's key goes
    // into it.
    EXPECT_EQ(readFile(record), good);
    EXPECT_EQ(isSigned(mine, later), 1);
}

TEST_F(TreeSignatures, RecordOfAnotherInstallCountsNothingHereUntilThisInstallSigns) {
    const std::string head = checkout.commit({{"a.txt", "one\n"}});
    SharedHost ours = checkout.host(mine);
    ASSERT_TRUE(sk_sign_head(ours.raw()));
    // The other install takes the ratchet: our notes don't verify for it, so
    // it adds none and names its own key.
    SharedHost other = checkout.host(theirs);
    LogCapture log;
    ASSERT_EQ(sk_tree_ratchet(other.raw()), 1);
    EXPECT_THAT(log.messages("signing: "), ElementsAre(::testing::HasSubstr("(0 added)")));
    // The hybrid note by mine is still there and intact, but the record names the other install's
    // key. The other install has no note of its own, so the commit counts for neither.
    EXPECT_EQ(isSigned(mine, head), 0);
    EXPECT_EQ(isSigned(theirs, head), 0);

    ASSERT_EQ(sk_sign_head(ours.raw(), head), head);
    // The capture has been running since before the ratchet and holds its line too, hence Contains
    // and not an exact list.
    EXPECT_THAT(log.messages("signing: "),
                Contains("signing: this checkout's post-quantum record now names this install's key"));
    EXPECT_EQ(isSigned(mine, head), 1);
    EXPECT_EQ(isSigned(theirs, head), 0);
}

TEST_F(TreeSignatures, HybridNoteWithAHighSIsRefused) {
    const std::string head = checkout.commit({{"a.txt", "one\n"}});
    SharedHost shared = checkout.host(mine);
    ASSERT_TRUE(sk_sign_head(shared.raw()));
    ASSERT_EQ(sk_tree_ratchet(shared.raw()), 1);
    ASSERT_EQ(isSigned(mine, head), 1);

    // s becomes n − s: still a valid ECDSA signature, but not the low form.
    auto hybrid = *kpq_unbase64(note("kestro-signed-hybrid", head));
    // Subtracts s from the group order byte by byte, from the last byte to the first, since both
    // numbers are big-endian and s fills bytes 32 to 63. If the order's byte is 5 and that of s is
    // 9, the difference is -4: 252 is stored and 1 is borrowed from the next byte.
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        const int difference = KPQ_P256_ORDER[i] - hybrid[32 + i] - borrow;
        hybrid[32 + i] = static_cast<uint8_t>(difference & 0xff);
        borrow = difference < 0 ? 1 : 0;
    }
    const auto p256 = std::span<const uint8_t, 64>(hybrid.data(), 64);
    // These two checks show that the altered signature is high and that its P-256 half still
    // verifies. The final 0 then comes from the low-s rule and not from a damaged signature.
    ASSERT_EQ(kpq_p256_low_s(p256), 0);
    ASSERT_TRUE(mine.signer->p256Verify(kpq_tree_signed_bytes(treeOf(head)), p256));
    // The commit already has a hybrid note, so -f is needed to replace it.
    checkout.run({"notes", "--ref", "kestro-signed-hybrid", "add", "-f", "-m", kpq_base64(hybrid), head},
                 checkout.maker());
    EXPECT_EQ(isSigned(mine, head), 0);
}

// With no signed commits there is nothing to upgrade, so the ratchet may take effect at once and
// reports 0 added.
TEST_F(TreeSignatures, RatchetWritesTheRecordAtOnceWithoutNotes) {
    checkout.commit({{"a.txt", "one\n"}});
    SharedHost shared = checkout.host(mine);
    LogCapture log;
    EXPECT_EQ(sk_tree_ratchet(shared.raw()), 1);
    EXPECT_THAT(log.messages("signing: "),
                ElementsAre("signing: every signed version here has a hybrid note (0 added); classical-only notes no "
                            "longer count"));
    EXPECT_EQ(sk_tree_ratcheted(shared.raw()), 1);
}

TEST_F(TreeSignatures, RatchetAddsHybridNotesInBatchesAndResumesAfterAFailure) {
    const auto commits = classicallySignedHistory(mine, 120);
    // One of them signed by the other install doesn't count here and gets nothing.
    signClassically(theirs, commits[7]);
    SharedHost shared = checkout.host(mine);
    SkHost* t = shared.raw();
    int logRuns = 0, randomCalls = 0;
    auto realGit = t->git;
    t->git = [&](SkHost* h, const SkArgs& argv, const SkArgs& env, SkRun& run) {
        if (argv[0] == "log") {
            ++logRuns;
            EXPECT_LE(argv.size(), 106u);
        }
        return realGit(h, argv, env, run);
    };
    auto realInput = t->git_input;
    t->git_input = [&](SkHost* h, const SkArgs& argv, std::string_view input, SkRun& run) {
        if (argv[0] == "log") ++logRuns;
        return realInput(h, argv, input, run);
    };
    auto realRandom = t->random;
    // Fails on the 60th call alone. The counter runs on through the second ratchet, whose first
    // call is number 61, so nothing fails there.
    t->random = [&](SkHost* h, std::span<uint8_t> buffer) { return ++randomCalls == 60 ? 0 : realRandom(h, buffer); };

    // Without a way to give git input, the commits go on the command line in batches.
    auto withInput = t->git_input;
    t->git_input = nullptr;
    LogCapture log;
    EXPECT_EQ(sk_tree_ratchet(t), 0);
    EXPECT_EQ(logRuns, 2);
    EXPECT_EQ(notes("kestro-signed-hybrid").size(), 59u);  // the 60th failed: no note, no record
    // The record is written after the last note has succeeded. A run that stops halfway leaves no
    // record, so the commits still without a hybrid note go on counting through their classical
    // one.
    EXPECT_FALSE(fs::exists(record));
    const auto lines = log.messages("signing: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                              "signing: [0-9a-f]{12} has no hybrid note yet; classical notes still count here"));
    EXPECT_EQ(isSigned(mine, commits[0]), 1);

    // The next start finishes the job, reading both kinds of notes in one run each.
    t->git_input = withInput;
    logRuns = 0;
    LogCapture again;
    EXPECT_EQ(sk_tree_ratchet(t), 1);
    EXPECT_EQ(logRuns, 2);
    // The 59 notes from the failed run are kept and not made again: 119 - 59 = 60.
    EXPECT_THAT(again.messages("signing: "), ElementsAre(::testing::HasSubstr("(60 added)")));
    EXPECT_EQ(notes("kestro-signed-hybrid").size(), 119u);
    // Samples indexes 0, 17, 34 and so on up to 119, the root. Index 7, the other install's
    // commit, isn't among them and is checked on its own.
    for (size_t i = 0; i < commits.size(); i += 17) EXPECT_EQ(isSigned(mine, commits[i]), 1) << i;
    EXPECT_EQ(isSigned(mine, commits[7]), 0);
}

TEST_F(TreeSignatures, NewestSignedAncestorReadsTheHistoryInAFixedNumberOfGitRuns) {
    // A root restored onto a new machine: every note is another install's, but one.
    const auto commits = classicallySignedHistory(theirs, 120);
    signClassically(mine, commits[90]);
    SharedHost shared = checkout.host(mine);
    SkHost* t = shared.raw();
    int runs = 0;
    auto realGit = t->git;
    t->git = [&](SkHost* h, const SkArgs& argv, const SkArgs& env, SkRun& run) {
        ++runs;
        return realGit(h, argv, env, run);
    };
    // The limit of 500 is larger than the history of 120, so the search may reach the root. It has
    // to pass over 90 newer commits whose notes belong to the other install.
    EXPECT_EQ(sk_newest_signed(t, commits[0], 500), commits[90]);
    EXPECT_LE(runs, 3);
    // Beyond the limit nothing is found; a head that is not an object name finds nothing.
    EXPECT_EQ(sk_newest_signed(t, commits[0], 90), std::nullopt);
    EXPECT_EQ(sk_newest_signed(t, "HEAD", 500), std::nullopt);

    // Once ratcheted, only the hybrid note counts, found the same way.
    ASSERT_EQ(sk_tree_ratchet(t), 1);
    // The ratchet above went through the same counting wrapper, so the count must start again.
    runs = 0;
    EXPECT_EQ(sk_newest_signed(t, commits[0], 500), commits[90]);
    EXPECT_LE(runs, 3);
    // Removing a note writes a new commit on the notes ref, which needs an identity. The classical
    // note stays, and the search below must ignore it.
    checkout.run({"notes", "--ref", "kestro-signed-hybrid", "remove", commits[90]}, GitTool::identityEnv());
    EXPECT_EQ(sk_newest_signed(t, commits[0], 500), std::nullopt);
}

// An install without the seed for the hybrid key can sign classically for as long as the checkout
// has no record. It can't take the ratchet itself, and once another install has, its signing is
// refused.
TEST_F(TreeSignatures, ClassicalKeyOnly) {
    Install classical = Install::make(dir / "classical", false);
    ASSERT_FALSE(classical.signer->hasSeed());
    const std::string head = checkout.commit({{"a.txt", "one\n"}});
    SharedHost shared = checkout.host(classical);
    SkHost* t = shared.raw();

    LogCapture log;
    ASSERT_EQ(sk_sign_head(t), head) << shared.error();
    EXPECT_THAT(log.messages("signing: "),
                ElementsAre("signing: no hybrid key here; " + head.substr(0, 12) + " keeps its classical note only",
                            ::testing::StartsWith("signing: signed ")));
    EXPECT_THAT(notes("kestro-signed-hybrid"), IsEmpty());
    EXPECT_EQ(isSigned(classical, head), 1);
    EXPECT_EQ(sk_tree_public_key(t), std::nullopt);
    EXPECT_EQ(sk_tree_ratchet(t), 0);

    // A host without key slots logs nothing about them.
    t->tree_key = nullptr;
    LogCapture quiet;
    ASSERT_TRUE(sk_sign_head(t));
    EXPECT_THAT(quiet.messages("signing: "), ElementsAre(::testing::StartsWith("signing: signed ")));

    // Once a record exists, an install without the hybrid key can't sign.
    SharedHost ours = checkout.host(mine);
    ASSERT_EQ(sk_tree_ratchet(ours.raw()), 1);
    SharedHost again = checkout.host(classical);
    // Under a record a classical note alone wouldn't count, so signing fails with a message and
    // doesn't report a success that isSigned would deny.
    EXPECT_EQ(sk_sign_head(again.raw()), std::nullopt);
    EXPECT_EQ(again.error(),
              "Kestro's post-quantum signing key isn't available on this computer, so it can't sign this version.");
}

TEST_F(TreeSignatures, HybridNoteThatFailsOnlyMattersOnceARecordExists) {
    const std::string head = checkout.commit({{"a.txt", "one\n"}});
    SharedHost shared = checkout.host(mine);
    SkHost* t = shared.raw();
    // Returning 0 reports that no random bytes were had. The hybrid signature needs them from this
    // slot, while the classical note is still written.
    t->random = [](SkHost*, std::span<uint8_t>) { return 0; };

    LogCapture log;
    ASSERT_EQ(sk_sign_head(t), head) << shared.error();
    EXPECT_THAT(log.messages("signing: "),
                Contains("signing: the hybrid note for " + head.substr(0, 12) +
                         " wasn't written: No random bytes could be had to sign the tree."));
    EXPECT_THAT(notes("kestro-signed-hybrid"), IsEmpty());
    EXPECT_EQ(isSigned(mine, head), 1);

    // The record is written by hand because the ratchet would first try to make the missing hybrid
    // note, fail for the same lack of random bytes and write nothing.
    writeFile(record, "p256+mldsa44\n" + *sk_tree_public_key(t) + "\n");
    EXPECT_EQ(sk_sign_head(t), std::nullopt);
    EXPECT_EQ(shared.error(), "No random bytes could be had to sign the tree.");
}

TEST_F(TreeSignatures, PublicKeyTextIsThisInstallsTreeRecord) {
    checkout.commit({{"a.txt", "one\n"}});
    SharedHost shared = checkout.host(mine);
    const auto text = sk_tree_public_key(shared.raw());
    ASSERT_TRUE(text);
    const auto bytes = kpq_unbase64(*text);
    ASSERT_TRUE(bytes);
    // Checked before the comparisons below, which read from the start and from offset 65 without
    // looking at the length.
    ASSERT_EQ(bytes->size(), KPQ_TREE_PUBLIC_BYTES);
    const auto point = mine.signer->key().publicX963();
    EXPECT_TRUE(std::equal(point.begin(), point.end(), bytes->begin()));
    std::array<uint8_t, 32> seed{};
    ASSERT_TRUE(mine.signer->copySeed(seed));
    std::array<uint8_t, KPQ_MLDSA44_PUBLIC_BYTES> mldsa{};
    // Derives the ML-DSA public key again from the install's seed, so the second part of the
    // record is compared with a value that didn't come from the text under test.
    kpq_tree_mldsa_public(seed, mldsa);
    EXPECT_TRUE(std::equal(mldsa.begin(), mldsa.end(), bytes->begin() + 65));

    SharedHost other = checkout.host(theirs);
    EXPECT_NE(sk_tree_public_key(other.raw()), text);
}
