/*
 * Checks which app commits and manifests count as validly signed, using real git repositories and
 * notes signed for the run. The fixture commits to a work repository, pushes to a bare one and can
 * clone that as the checkout of a launcher root; its check reads the bare repository, so commits
 * and notes must be published first. The pinned keys and the last handed remote belong to the
 * process, so cases that need other values are DISABLED_ tests that a parent test starts in a
 * process of their own. The last tests add the record on disk, which decides whether an older or
 * unsigned release may still be taken.
 */
#include "trust/app_release.h"

#include "base/errors.h"
#include "foundation/pins.h"
#include "support/bundled_self.h"
#include "support/forked.h"
#include "support/log_capture.h"
#include "support/release_signer.h"
#include "support/run_keys.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

// Registered during static initialisation, before the tests run, and owned by GoogleTest from then
// on; the pointer is kept just so that the call has a variable to initialise.
[[maybe_unused]] const auto* const pinnedRunKey = ::testing::AddGlobalTestEnvironment(new PinnedRunKey);

// HOME is the test's own folder, so git looks for .gitconfig there and not in the home of whoever
// runs the tests.
GitTool systemGit(const fs::path& home) { return GitTool{"/usr/bin/git", std::nullopt, {{"HOME", home.string()}}, std::nullopt}; }

// An upstream repository published to a bare one at <dir>/kestro/app-source.git,
// whose namespace is "kestro", and a launcher root with its checkout.
class Upstream {
public:
    // "-b main" fixes the branch name whatever git's default is; publish() and the notes signed
    // for "main" rely on it. The checkout isn't created here, so a test can look at a root that
    // has none yet.
    Upstream() : git(systemGit(dir.path())) {
        paths.root = dir / "root";
        fs::create_directories(paths.root);
        git.run({"init", "-q", "-b", "main", work.string()});
        git.run({"init", "-q", "--bare", "-b", "main", bare.string()});
    }

    // Returns the full commit hash. The commits change no file, so those made here share one empty
    // tree and differ by hash, not by content.
    std::string commit(const std::string& message) {
        git.run({"commit", "-q", "--allow-empty", "-m", message}, work, GitTool::identityEnv());
        return git.run({"rev-parse", "HEAD"}, work);
    }
    std::string treeOf(const std::string& commit) { return git.run({"rev-parse", commit + "^{tree}"}, work); }

    // The text goes through a file that each call overwrites. "-f" replaces a note the commit
    // already has, where a plain add would fail. A note is itself stored as a commit, hence the
    // identity.
    void note(const std::string& commit, const std::string& text) {
        writeFile(dir / "note.txt", text);
        git.run({"notes", "--ref=" + std::string(AppRelease::notesRef), "add", "-f", "-F", (dir / "note.txt").string(), commit},
                work, GitTool::identityEnv());
    }

    // A source release note for the commit, signed for the branch at this generation.
    std::string signedNote(const std::string& commit, int64_t generation, const std::string& branch = "main",
                           const ReleaseKey* key = nullptr) {
        // The generation goes into issuedAt and comes back as the statement's generation. The
        // commit argument is what gets signed, whichever commit the note is attached to later.
        Release release;
        release.branch = branch;
        release.commit = commit;
        release.tree = treeOf(commit);
        release.issuedAt = generation;
        // The key id stays "release-key" even when another key signs, so such a note names the
        // pinned key and fails at the signature, not at finding the key.
        return sourceReleaseNote(key ? *key : runKeys().key, "release-key", release);
    }

    void publish() {
        std::vector<std::string> push{"push", "-q", "-f", bare.string(), "main"};
        // Pushing a ref that doesn't exist is an error, so the notes are added to the push once
        // there are some. The "+" lets them replace what the bare repository holds.
        if (git.raw({"show-ref", "--verify", "--quiet", std::string(AppRelease::notesRef)}, work).code == 0)
            push.push_back("+" + std::string(AppRelease::notesRef));
        git.run(push, work);
    }

    // The checkout at <root>/app with the bare repository as its kestro-upstream remote.
    void checkout() {
        // A clone fetches branches and tags but not notes, so these need a fetch of their own. Its
        // exit code is ignored because the fetch fails when no note was published. The clone's
        // remote is the bare path, from which the namespace "kestro" is read.
        git.run({"clone", "-q", "-o", "kestro-upstream", bare.string(), paths.app().string()});
        // the notes, when there are any
        git.raw({"fetch", "-q", "kestro-upstream", "+" + std::string(AppRelease::notesRef) + ":" + std::string(AppRelease::notesRef)},
                paths.app());
    }

    AppRelease::Verdict check(const std::string& commit, const std::string& branch = "main") {
        return AppRelease::checkCommit(git, bare, commit, branch, paths, bare);
    }

    // Must stay the first member: git, work and bare are initialised from it, and members are
    // initialised in the order they are declared.
    TempDir dir;
    GitTool git;
    LauncherPaths paths;
    fs::path work = dir / "work";
    fs::path bare = dir / "kestro" / "app-source.git";
};

// The DISABLED_ prefix keeps the child tests out of a plain run, where they would meet the state
// and environment of the shared process.
void runChild(const std::string& test, const ChildEnv& env) { runChildTest("AppReleaseChild.DISABLED_" + test, env); }

}  // namespace

// The arguments are the bundle's pins, whether the build is published, and the variable's value.
TEST(AppRelease, PinsAddTheVariableOnlyInABuildThatIsNotPublished) {
    const std::string a = pinEntry("a", runKeys().key), b = pinEntry("b", runKeys().other);
    EXPECT_EQ(AppRelease::pinsFrom(a, true, b), a);
    // White space around the variable is cut and one space joins the two. That space is added even
    // when the bundle has no pins, as the next case shows; a blank variable counts as unset.
    EXPECT_EQ(AppRelease::pinsFrom(a, false, "\n " + b + " \r\n"), a + " " + b);
    EXPECT_EQ(AppRelease::pinsFrom("", false, b), " " + b);
    EXPECT_EQ(AppRelease::pinsFrom(a, false, " \t\n"), a);
    EXPECT_EQ(AppRelease::pinsFrom(a, false, std::nullopt), a);
    EXPECT_EQ(AppRelease::pinsFrom("", true, b), "");

    LogCapture log;
    // A malformed entry doesn't drop out of the list, so the mistake shows up as refused releases
    // and a log line, not as a build that seems to have no pin.
    EXPECT_EQ(AppRelease::pinsFrom(a, false, "b:short"), a + " b:short");  // kept as it is
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"release: the pinned app release key is malformed; every signed app release is refused"});
}

// The brackets make leading and trailing spaces visible, so the parent can compare the exact
// string.
TEST(AppReleaseChild, DISABLED_PrintPins) { std::printf("pins=[%s]\n", AppRelease::pins().c_str()); }

TEST(AppRelease, PinsComeFromTheBundleAndTheVariableOfAnUnpublishedBuild) {
    const std::string a = pinEntry("a", runKeys().key), b = pinEntry("b", runKeys().other);
    for (const bool published : {true, false}) {
        SCOPED_TRACE(published ? "published" : "not published");
        TempDir dir;
        // The test program is placed in a bundle and run from there, since pins() takes the
        // bundle's pins from around the running program. The variable is set in both rounds; a
        // published build must print "a" alone, the other "a b".
        const fs::path program = placeSelfInBundle(
            dir / "Kestro.app", "KestroLauncher",
            "{\"KestroLauncherPublished\": \"" + std::string(published ? "1" : "0") +
                "\", \"KestroAppReleasePublicKey\": \"" + a + "\"}");
        ScopedEnv child("KESTRO_TEST_CHILD", "1");
        ScopedEnv variable("KESTRO_APP_RELEASE_PUBLIC_KEY", b);
        const auto result = runOneTest(program, "AppReleaseChild.DISABLED_PrintPins");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find("pins=[" + (published ? a : a + " " + b) + "]\n"), std::string::npos) << result.out;
    }
}

TEST(AppRelease, CheckCommitReadsTheNoteOfTheCommitForTheBranch) {
    Upstream up;
    const std::string signedMain = up.commit("signed for main");
    up.note(signedMain, up.signedNote(signedMain, 1700000001000));
    const std::string signedVark = up.commit("signed for vark only");
    up.note(signedVark, up.signedNote(signedVark, 1700000002000, "vark"));
    const std::string bare = up.commit("no note");
    const std::string copied = up.commit("carries the note of another commit");
    // The signature itself is good, and the two commits have the same tree; the commit hash is
    // what gives the copy away.
    up.note(copied, up.signedNote(signedMain, 1700000001000));
    const std::string foreign = up.commit("signed with a key not pinned");
    up.note(foreign, up.signedNote(foreign, 1700000004000, "main", &runKeys().other));
    up.publish();
    up.checkout();

    const AppRelease::Verdict valid = up.check(signedMain);
    ASSERT_EQ(valid.kind, AppRelease::Verdict::Kind::valid) << valid.reason;
    // The three kinds map to numbers for kar_admit: valid is 1, absent 0 and invalid -1.
    EXPECT_EQ(valid.karVerdict(), 1);
    const AppRelease::Statement& s = *valid.statement;
    EXPECT_EQ(s.keyId, "release-key");
    EXPECT_EQ(s.branch, "main");
    EXPECT_EQ(s.commit, signedMain);
    EXPECT_EQ(s.tree, up.treeOf(signedMain));
    EXPECT_EQ(s.generation, 1700000001000);
    EXPECT_EQ(s.raw.ns, "kestro");
    // raw() points into the verdict's statement and is no copy, so the verdict must outlive its
    // use.
    EXPECT_EQ(valid.raw(), &s.raw);
    // A source note describes a commit; the archive and engine fields are filled from a manifest.
    EXPECT_EQ(s.archiveSha256, "");
    EXPECT_FALSE(s.engine);

    // A note signed for another branch counts as no release for this one, not as a bad one: the
    // verdict is absent, and the same commit is valid when asked for "vark".
    EXPECT_EQ(up.check(signedVark).kind, AppRelease::Verdict::Kind::absent);
    EXPECT_EQ(up.check(signedVark, "vark").kind, AppRelease::Verdict::Kind::valid);
    EXPECT_EQ(up.check(bare).kind, AppRelease::Verdict::Kind::absent);
    EXPECT_EQ(up.check(bare).karVerdict(), 0);

    const AppRelease::Verdict copiedVerdict = up.check(copied);
    EXPECT_EQ(copiedVerdict.kind, AppRelease::Verdict::Kind::invalid);
    EXPECT_EQ(copiedVerdict.karVerdict(), -1);
    EXPECT_EQ(copiedVerdict.reason,
              "the release note is signed for " + signedMain.substr(0, 12) + ", not " + copied.substr(0, 12));
    EXPECT_EQ(up.check(foreign).reason,
              "the release signature does not verify against the pinned key release-key");

    // The checkout's own git folder works the same.
    EXPECT_EQ(AppRelease::checkCommit(up.git, up.paths.app() / ".git", signedMain, "main", up.paths, up.paths.app()).kind,
              AppRelease::Verdict::Kind::valid);
    // With a key pinned, a commit that can't be found is an error, not an unsigned release.
    EXPECT_THROW(up.check(std::string(40, 'f')), LauncherError);
}

TEST(AppRelease, TheNamespaceComesFromTheCheckoutsRemoteElseFromTheLastHandedRemote) {
    Upstream up;
    const std::string commit = up.commit("one");
    up.publish();
    EXPECT_FALSE(fs::exists(up.paths.app()));

    // The handed remote is remembered for the rest of the process, so later tests here still see
    // "handed" unless they have a checkout, whose remote comes first.
    AppRelease::noteRemote("https://git.example.invalid/handed/app-source.git");
    EXPECT_EQ(AppRelease::installNamespace(&up.git, up.paths), "handed");
    AppRelease::noteRemote("git@git.example.invalid:unusable/app-source.git");  // changes nothing
    EXPECT_EQ(AppRelease::installNamespace(&up.git, up.paths), "handed");
    // Without a git tool the checkout's remote can't be read, so the handed namespace is the
    // answer even once a checkout exists.
    EXPECT_EQ(AppRelease::installNamespace(nullptr, up.paths), "handed");

    up.checkout();
    EXPECT_EQ(AppRelease::installNamespace(&up.git, up.paths), "kestro");
    EXPECT_EQ(AppRelease::installNamespace(nullptr, up.paths), "handed");
    up.git.run({"remote", "remove", "kestro-upstream"}, up.paths.app());
    EXPECT_EQ(AppRelease::installNamespace(&up.git, up.paths), "handed");

    // The release of the handed namespace is refused for this install.
    up.note(commit, up.signedNote(commit, 1700000001000));
    // Published again because the note was added after the first push and check() reads the bare
    // repository.
    up.publish();
    EXPECT_EQ(up.check(commit).reason, "the release is signed for kestro, not this install's handed");
}

// Neither checkout() nor noteRemote() is called, so both sources of the namespace are empty. The
// release is well signed and is still refused.
TEST(AppReleaseChild, DISABLED_WithoutAHandedNamespaceReleasesCannotBeMatched) {
    Upstream up;
    const std::string commit = up.commit("one");
    up.note(commit, up.signedNote(commit, 1700000001000));
    up.publish();
    EXPECT_EQ(AppRelease::installNamespace(&up.git, up.paths), std::nullopt);
    EXPECT_EQ(up.check(commit).reason,
              "this install's app source namespace is unknown, so a release signed for kestro can't be matched");
}

TEST(AppRelease, BeforeAnyHandOverTheNamespaceIsUnknown) {
    runChild("WithoutAHandedNamespaceReleasesCannotBeMatched", {});
}

TEST(AppReleaseChild, DISABLED_WithNoKeyPinned) {
    Upstream up;
    const std::string commit = up.commit("one");
    up.note(commit, up.signedNote(commit, 1700000001000));
    up.publish();
    up.checkout();
    EXPECT_EQ(AppRelease::pins(), "");
    // No git runs: a missing git and a missing commit change nothing.
    const GitTool missing{(up.dir / "no-git").string(), std::nullopt, {}, std::nullopt};
    EXPECT_EQ(AppRelease::checkCommit(missing, up.bare, std::string(40, 'f'), "main", up.paths, up.bare).kind,
              AppRelease::Verdict::Kind::absent);
    EXPECT_EQ(up.check(commit).kind, AppRelease::Verdict::Kind::absent);
    EXPECT_EQ(AppRelease::checkManifest(signedManifest(runKeys().key, "release-key", Release{}).dump(),
                                        Pins::platformKey, "kestro", "main")
                  .kind,
              AppRelease::Verdict::Kind::absent);

    // Any known-good version while nothing is recorded; none once something is.
    EXPECT_TRUE(AppRelease::knownGoodAllowed(up.git, commit, "main", up.paths));
    // Written by hand in the format kar_admit leaves: a header line, then namespace, branch, key
    // id and generation. With a release on record but no pinned key, the commit's signed note
    // can't be verified, so the commit is no longer allowed.
    writeFile(up.paths.root / "app-release-state", "kestro-app-release-state 1\nkestro main release-key 1\n");
    EXPECT_FALSE(AppRelease::knownGoodAllowed(up.git, commit, "main", up.paths));
}

TEST(AppRelease, WithNoKeyPinnedNothingIsSignedAndNoGitRuns) {
    runChild("WithNoKeyPinned", {{"KESTRO_APP_RELEASE_PUBLIC_KEY", std::nullopt}});
}

TEST(AppRelease, CheckManifestForThisPlatform) {
    Release release;
    release.commit = std::string(40, '1');
    release.tree = std::string(40, '2');
    release.sourceIssuedAt = 1700000000500;
    release.platforms[std::string(Pins::platformKey)] =
        BundlePlatform{std::string(64, 'a'), "https://d.invalid/a.tar.gz", "a.tar.gz",
                       EngineAsset{"2.0.1", std::string(64, 'e'), std::nullopt, "https://d.invalid/e.zip", {}}};
    const std::string manifest = signedManifest(runKeys().key, "release-key", release).dump();

    const auto valid = AppRelease::checkManifest(manifest, Pins::platformKey, "kestro", "main");
    ASSERT_EQ(valid.kind, AppRelease::Verdict::Kind::valid) << valid.reason;
    // For a manifest the generation comes from sourceIssuedAt, not from issuedAt as in a source
    // note.
    EXPECT_EQ(valid.statement->generation, 1700000000500);
    EXPECT_EQ(valid.statement->archiveSha256, std::string(64, 'a'));
    EXPECT_EQ(valid.statement->historySha256, "");
    EXPECT_EQ(valid.statement->engine, (AppRelease::Engine{"2.0.1", std::string(64, 'e'), std::nullopt}));

    // The release must be signed again after the change; the earlier manifest string stays as it
    // was and is used again below.
    release.platforms.begin()->second.engine->member = "bin/kestro-engine";
    const auto withMember = AppRelease::checkManifest(signedManifest(runKeys().key, "release-key", release).dump(),
                                                      Pins::platformKey, "kestro", "main");
    ASSERT_EQ(withMember.kind, AppRelease::Verdict::Kind::valid) << withMember.reason;
    EXPECT_EQ(withMember.statement->engine->member, "bin/kestro-engine");

    // Nothing offered for another platform: valid, with no archive to take.
    const auto elsewhere = AppRelease::checkManifest(manifest, "darwin-x64", "kestro", "main");
    ASSERT_EQ(elsewhere.kind, AppRelease::Verdict::Kind::valid) << elsewhere.reason;
    EXPECT_EQ(elsewhere.statement->archiveSha256, "");
    EXPECT_FALSE(elsewhere.statement->engine);
    auto stripped = signedManifest(runKeys().key, "release-key", release);
    // Erased after signing, so the signature still covers a bundle that the manifest no longer
    // lists. That is refused, unlike darwin-x64, which was never part of the signed release.
    stripped["platforms"].erase(std::string(Pins::platformKey));
    EXPECT_EQ(AppRelease::checkManifest(stripped.dump(), Pins::platformKey, "kestro", "main").reason,
              "the signed linux-x64 bundle is missing from the manifest");
    EXPECT_EQ(AppRelease::checkManifest(manifest, Pins::platformKey, std::nullopt, "main").reason,
              "this install's app source namespace is unknown, so a release signed for kestro can't be matched");
    EXPECT_EQ(AppRelease::checkManifest(unsignedManifest(release).dump(), Pins::platformKey, "kestro", "main").kind,
              AppRelease::Verdict::Kind::absent);
}

TEST(AppRelease, KnownGoodNeedsASignedCommitWithinThreeHundredFirstParents) {
    Upstream up;
    const std::string root = up.commit("signed root");
    up.note(root, up.signedNote(root, 1700000001000));
    // 300 more commits in one fast-import stream.
    std::string stream;
    // Just the first commit names its parent; the later ones follow on from the branch's tip in
    // the stream. The time grows by a second each, from 1700000001 to 1700000300.
    for (int i = 1; i <= 300; ++i) {
        stream += "commit refs/heads/main\ncommitter K <k@kestro.invalid> " + std::to_string(1700000000 + i) +
                  " +0000\ndata 1\nx\n" + (i == 1 ? "from " + root + "\n" : "") + "\n";
    }
    writeFile(up.dir / "stream", stream);
    ASSERT_EQ(std::system(("cd '" + up.work.string() + "' && git fast-import --quiet --force < '" +
                           (up.dir / "stream").string() + "'")
                              .c_str()),
              0);
    up.publish();
    up.checkout();
    const std::string head = up.git.run({"rev-parse", "HEAD"}, up.paths.app());
    const std::string parent = up.git.run({"rev-parse", "HEAD~1"}, up.paths.app());
    // Counting the starting commit as the first, the root is number 300 from HEAD~1 and number 301
    // from HEAD, so the two lie on either side of the limit.
    ASSERT_EQ(up.git.run({"rev-parse", "HEAD~300"}, up.paths.app()), root);

    // Nothing recorded: any commit may be returned to.
    EXPECT_TRUE(AppRelease::knownGoodAllowed(up.git, head, "main", up.paths));
    EXPECT_TRUE(AppRelease::knownGoodAllowed(up.git, "no-such-commit", "main", up.paths));

    // A made-up statement is enough to put a release on record, which is what turns the
    // signed-ancestor rule on. Its generation of 1 is below that of the root's note.
    const KarStatement taken = [&] {
        KarStatement s;
        s.key_id = "release-key";
        s.ns = "kestro";
        s.branch = "main";
        s.generation = 1;
        return s;
    }();
    std::string why;
    ASSERT_EQ(kar_admit(up.paths.root.string(), AppRelease::pins(), "kestro", "main", 1, &taken, 1, why), 0) << why;

    EXPECT_TRUE(AppRelease::knownGoodAllowed(up.git, root, "main", up.paths));
    EXPECT_TRUE(AppRelease::knownGoodAllowed(up.git, parent, "main", up.paths));  // the root is the 300th
    EXPECT_FALSE(AppRelease::knownGoodAllowed(up.git, head, "main", up.paths));   // the root is the 301st
    // The record is for main, yet vark is refused too: no commit in the chain is signed for it.
    EXPECT_FALSE(AppRelease::knownGoodAllowed(up.git, root, "vark", up.paths));
    EXPECT_FALSE(AppRelease::knownGoodAllowed(up.git, "no-such-commit", "main", up.paths));
}

TEST(AppRelease, ASignedReleaseIsAdmittedOnceAndItsOlderSiblingRefusedAfterARestart) {
    Upstream up;
    const std::string older = up.commit("older");
    up.note(older, up.signedNote(older, 1700000001000));
    const std::string newer = up.commit("newer");
    up.note(newer, up.signedNote(newer, 1700000002000));
    up.publish();
    up.checkout();

    // Each launcher run is a process of its own; only the record on disk connects them.
    const auto take = [&](const std::string& commit, int record) {
        // Prints the verdict, kar_admit's result and the reason, so "1 0 " with nothing after it
        // means valid and admitted. The namespace is dereferenced unchecked, which relies on
        // checkout() having run.
        return runForked([&] {
            const AppRelease::Verdict verdict = up.check(commit);
            std::string why = verdict.reason;
            const auto ns = AppRelease::installNamespace(&up.git, up.paths);
            const int admitted = kar_admit(up.paths.root.string(), AppRelease::pins(), *ns, "main",
                                           verdict.karVerdict(), verdict.raw(), record, why);
            std::printf("%d %d %s\n", verdict.karVerdict(), admitted, why.c_str());
        }).out;
    };
    // With record 0 the release is judged but not written down, so this call leaves no trace for
    // the next.
    EXPECT_EQ(take(older, 0), "1 0 \n");  // nothing recorded yet: the older one would do
    EXPECT_EQ(take(newer, 1), "1 0 \n");
    const std::string refused = "1 -1 it was signed before the last release taken here; refusing to go back to it\n";
    // 1700000001000 is below the recorded 1700000002000, so the older release is refused whether
    // or not it would be recorded. An equal generation passes, as the repeat of the newer one
    // shows.
    EXPECT_EQ(take(older, 0), refused);
    EXPECT_EQ(take(older, 1), refused);
    EXPECT_EQ(take(newer, 1), "1 0 \n");  // the same release again
    EXPECT_EQ(readFile(up.paths.root / "app-release-state"),
              "kestro-app-release-state 1\nkestro main release-key 1700000002000\n");

    // Unsigned releases are refused from now on.
    const std::string unsignedCommit = up.commit("unsigned");
    up.publish();
    // The verdict is 0, absent and not invalid. It would have passed on a root with no record;
    // here the record makes a signature compulsory.
    EXPECT_EQ(take(unsignedCommit, 1),
              "0 -1 it has no valid post-quantum release signature, which every release needs here now\n");
}
