/*
 * Calls hydrate directly on the test's thread and checks how an installed app bundle becomes a
 * signed git checkout with packages. The repository is built in .git-hydrate, from the bundle's
 * history pack or by fetching, compared with the files and tree, and then signed as .git before
 * the packages step. The recorded bundle facts tell hydrate what to build. They survive a refused
 * try and are cleared after signing, from where hydrationSigned lets a later call go straight to
 * the packages. A refusal removes the git folder, while a network failure keeps .git-hydrate for
 * the next try. Tests therefore set the server's answer and install the bundle before they call
 * hydrate.
 */
#include "launch/launcher.h"

#include "base/errors.h"
#include "base/sha256.h"
#include "base/text.h"
#include "hydration_fixture.h"

#include "support/caught.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <functional>
#include <gtest/gtest.h>

using namespace kestro;
using kestro::test::caught;
using kestro::test::LogCapture;
namespace fs = std::filesystem;

namespace {

// Set up during static initialisation, ahead of the tests; GoogleTest owns the object and deletes
// it. The variable exists just to make the call happen.
[[maybe_unused]] const auto* const pinnedRunKey = ::testing::AddGlobalTestEnvironment(new kestro::test::PinnedRunKey);

using HydrateTest = test::HydrationTest;

bool hasPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
}

// The history pack's files in a git folder.
std::vector<std::string> historyFiles(const fs::path& gitDir) {
    std::vector<std::string> found;
    // With an error code, a missing folder gives an empty iteration instead of an exception. No
    // pack folder and no history pack therefore both come back as an empty list.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(gitDir / "objects/pack", error))
        if (entry.path().filename().string().starts_with("pack-kestro-history"))
            found.push_back(entry.path().filename());
    return found;
}

}  // namespace

TEST_F(HydrateTest, TheHistoryPackHoldsTheCommitSoNothingButTheNotesIsFetched) {
    Bundle bundle = withHistory();
    bundle.historySha256 = asciiUpper(*bundle.historySha256);  // the same digest
    install(c2, bundle);
    LogCapture log;

    hydrator().hydrate(true);

    EXPECT_EQ(in({"rev-parse", "HEAD"}), c2);
    EXPECT_EQ(in({"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(in({"rev-parse", "refs/remotes/kestro-upstream/main"}), c2);
    EXPECT_EQ(in({"config", "--get", "remote.kestro-upstream.url"}), remote());
    EXPECT_EQ(in({"config", "--get", "branch.main.remote"}), "kestro-upstream");
    EXPECT_EQ(in({"config", "--get", "branch.main.merge"}), "refs/heads/main");
    // Reading a key that isn't set makes git exit with a nonzero code, which is what is wanted
    // here. A worktree path left over from building in the other folder would still steer git
    // later.
    EXPECT_NE(maker.raw({"config", "--get", "core.worktree"}, app()).code, 0);
    EXPECT_EQ(in({"status", "--porcelain"}), "");
    EXPECT_FALSE(fs::exists(app() / ".git-hydrate"));
    EXPECT_EQ(headSigned(), 1);
    EXPECT_TRUE(hydrator().hydrationSigned);

    // Only the release notes came over the network.
    for (const auto& call : gitCalls(" fetch "))
        EXPECT_NE(call.find("+refs/notes/kestro-release:refs/notes/kestro-release"), std::string::npos) << call;
    // The exact count rules out a retry or a fallback to fetching, as either would add a line. The
    // second line is compared by its start because it ends in a duration.
    EXPECT_EQ(log.messages("hydrate: ").size(), 4u);
    EXPECT_EQ(log.messages("hydrate: ").at(0), "hydrate: git");
    EXPECT_TRUE(log.messages("hydrate: ").at(1).starts_with("hydrate: history from the app bundle in "));
    EXPECT_EQ(log.messages("hydrate: ").at(2), "hydrate: sign");
    EXPECT_EQ(log.messages("hydrate: ").at(3), "hydrate: packages");
    EXPECT_EQ(log.messages("release: "),
              std::vector<std::string>{"release: " + shortCommit(c2) +
                                       " carries a valid post-quantum release signature (kestro-app-source, key "
                                       "release-key, generation 1700000002000)"});
    // The same key and generation as in the log line above, now stored for the main branch.
    EXPECT_EQ(test::readFile(root / "app-release-state"),
              "kestro-app-release-state 1\nkestro main release-key 1700000002000\n");

    // The bundle's facts are forgotten; the packages are installed for its lock file.
    const LauncherState facts = hydrator().state.current();
    // Each of these is optional, so a single one left set makes the whole expression true and
    // fails the test.
    EXPECT_FALSE(facts.bundleCommit || facts.bundleHistory || facts.bundleHistorySha256 || facts.bundleTree ||
                 facts.bundleBranch || facts.bundleReadyAt);
    EXPECT_EQ(facts.installedAt, "2025-01-01T00:00:00Z");
    EXPECT_EQ(facts.bunLockHash, sha256File(app() / "bun.lock"));
    // What is on disk must equal what is in memory, or a restarted launcher would take the bundle
    // for one still to be hydrated.
    EXPECT_EQ(LauncherState::load(hydrator().paths()), facts);
    const auto installs = test::fakeBunCalls(bunCalls);
    ASSERT_EQ(installs.size(), 1u);  // beside git; the packages step then finds them in place
    EXPECT_EQ(installs[0].args.at(0), "install");
    EXPECT_EQ(installs[0].env.at("KESTRO_APP_HYDRATION"), (root / "hydration.json").string());
    // hydrate leaves the status at running, even after it has succeeded. The step to done is taken
    // by the background run that startHydration begins.
    EXPECT_EQ(hydrationFile()["status"], "running");
    EXPECT_EQ(hydrationFile()["step"], "packages");

    // The token went to git only in its environment.
    EXPECT_EQ(test::readFile(app() / ".git/config").find(kToken), std::string::npos);
    for (const auto& call : gitCalls()) EXPECT_EQ(call.find(kToken), std::string::npos) << call;
    for (const auto& line : log.messages()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

TEST_F(HydrateTest, WithoutTheCommitInItsHistoryPackTheBranchIsFetchedAndThenTheCommitById) {
    // The digest given is the old pack's own, so the pack passes its checksum and is turned down
    // only because it lacks c3.
    install(c3, {oldPack.string(), sha256File(oldPack), std::nullopt, "main"});
    LogCapture log;

    hydrator().hydrate(true);

    EXPECT_EQ(in({"rev-parse", "HEAD"}), c3);
    EXPECT_EQ(headSigned(), 1);
    EXPECT_EQ(log.messages("hydrate: no history"),
              std::vector<std::string>{"hydrate: no history from the app bundle (The history pack has no " +
                                       shortCommit(c3) + ".); fetching it"});
    // The pack that was turned down must not stay in the repository, even though its contents were
    // valid.
    EXPECT_TRUE(historyFiles(app() / ".git").empty());
    // The followed branch, missing upstream, then main, then the commit main doesn't hold.
    const auto fetches = gitCalls(" fetch ");
    ASSERT_GE(fetches.size(), 3u);
    // The followed branch is stored under the name main on this side, so a later fetch of main
    // itself fills the same ref.
    EXPECT_NE(fetches[0].find("kestro-upstream +refs/heads/vark:refs/remotes/kestro-upstream/main"), std::string::npos);
    EXPECT_NE(fetches[1].find("kestro-upstream +refs/heads/main:refs/remotes/kestro-upstream/main"), std::string::npos);
    EXPECT_NE(fetches[2].find("--end-of-options kestro-upstream " + c3), std::string::npos);
    EXPECT_TRUE(hasPrefix(log.messages("hydrate: "), "hydrate: fetched main in "));
    // Fetching a commit by its id moves no branch: the upstream ref stays at c2 while HEAD is at
    // c3.
    EXPECT_EQ(in({"rev-parse", "refs/remotes/kestro-upstream/main"}), c2);
    // Its release note was checked and the release recorded.
    EXPECT_EQ(test::readFile(root / "app-release-state"),
              "kestro-app-release-state 1\nkestro main release-key 1700000003000\n");
}

TEST_F(HydrateTest, FilesThatDifferFromTheCommitFailAndTheNextTryStartsClean) {
    install(c2, withHistory());
    // Kept for comparison, because a refused hydration must leave the recorded bundle alone for
    // the next try to find.
    const LauncherState before = hydrator().state.current();
    const std::string lock = test::readFile(app() / "bun.lock");
    // One way for the installed files to differ: change makes the difference, undo takes it back,
    // and status is how git reports it in the refusal.
    struct Case {
        std::string name;
        std::function<void()> change;
        std::function<void()> undo;
        std::string status;
    };
    // Git tracks the executable bit along with the content. Turning run.sh from 0755 to 0644 is
    // therefore a difference although not a byte of it changes.
    const std::vector<Case> cases{
        {"content", [&] { test::writeFile(app() / "bun.lock", lock + "changed\n"); },
         [&] { test::writeFile(app() / "bun.lock", lock); }, "M bun.lock"},
        {"mode only", [&] { fs::permissions(app() / "scripts/run.sh", fs::perms(0644)); },
         [&] { fs::permissions(app() / "scripts/run.sh", fs::perms(0755)); }, "M scripts/run.sh"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        row.change();
        const auto refused = caught<LauncherError>([&] { hydrator().hydrate(true); });
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->description(), "The app bundle differs from " + shortCommit(c2) + ": " + row.status);
        EXPECT_FALSE(fs::exists(app() / ".git-hydrate"));
        EXPECT_FALSE(fs::exists(app() / ".git"));
        EXPECT_EQ(hydrator().state.current().bundleCommit, before.bundleCommit);
        // The rows share one install, so a change left in place would turn up in the next row's
        // message and in the final hydration.
        row.undo();
    }
    hydrator().hydrate(true);
    EXPECT_EQ(headSigned(), 1);
}

TEST_F(HydrateTest, AnUntrackedFileIsNoDifferenceButSigningRefusesItAndLeavesNoGitFolder) {
    install(c2, withHistory());
    const LauncherState before = hydrator().state.current();
    // A file git doesn't know passes the comparison with the commit, which looks at tracked files.
    // It is signing, which wants a checkout with nothing uncommitted, that stops at it.
    test::writeFile(app() / "notes.txt", "mine\n");
    LogCapture log;

    const auto refused = caught<LauncherError>([&] { hydrator().hydrate(true); });

    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->description(), "The checkout has uncommitted changes: ?? notes.txt.");
    EXPECT_EQ(log.messages("hydrate: ").back(), "hydrate: sign");  // past the check of the files
    EXPECT_FALSE(fs::exists(app() / ".git"));
    EXPECT_FALSE(fs::exists(app() / ".git-hydrate"));
    // Cleaning up takes away the git folder and leaves the application's own files, which are
    // still needed to run it.
    EXPECT_TRUE(fs::exists(app() / "bun.lock"));
    EXPECT_EQ(hydrator().state.current().bundleCommit, before.bundleCommit);
    EXPECT_EQ(hydrator().state.current().bundleTree, before.bundleTree);
    EXPECT_FALSE(hydrator().hydrationSigned);
}

TEST_F(HydrateTest, ATreeOtherThanTheSignedOneIsRefused) {
    Bundle bundle = withHistory();
    // The history pack holds c2, so finding the commit is no trouble; it is refused because its
    // tree is not the one recorded for the bundle.
    bundle.tree = treeOf(c1);
    install(c2, bundle);

    const auto refused = caught<LauncherError>([&] { hydrator().hydrate(true); });

    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->description(), "The app bundle's " + shortCommit(c2) + " has the tree " +
                                          shortCommit(treeOf(c2)) + ", not the signed " + shortCommit(treeOf(c1)) +
                                          ".");
    EXPECT_FALSE(fs::exists(app() / ".git-hydrate"));
    EXPECT_FALSE(fs::exists(app() / ".git"));
}

TEST_F(HydrateTest, ANetworkFailureKeepsWhatWasBuiltAndTheNextTryUsesIt) {
    test::ClosedPort closed;
    answer(closed.url("/git/kestro/app-source.git"));
    install(c2, {std::nullopt, std::nullopt, treeOf(c2), "main"});

    const auto failed = caught<RetryableError>([&] { hydrator().hydrate(true); });

    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->kind(), RetryKind::network);
    // Unlike a refusal, a retryable failure keeps the folder, since nothing in it has been found
    // wrong. It stays under its temporary name, so it can't be taken for a finished checkout.
    EXPECT_TRUE(fs::exists(app() / ".git-hydrate/HEAD"));
    EXPECT_FALSE(fs::exists(app() / ".git"));

    answer(remote());
    LogCapture log;
    hydrator().hydrate(true);
    EXPECT_EQ(log.messages("hydrate: using"), std::vector<std::string>{"hydrate: using what an earlier try fetched"});
    // The first try worked with the closed port's address. Reusing its folder must not bring that
    // address along.
    EXPECT_EQ(in({"config", "--get", "remote.kestro-upstream.url"}), remote());
    EXPECT_EQ(in({"rev-parse", "HEAD"}), c2);
    EXPECT_EQ(headSigned(), 1);
}

TEST_F(HydrateTest, AfterASignedHydrationWhosePackagesFailedOnlyThePackagesAreInstalled) {
    // The hook makes the fake bun print a reason and exit with 1, so git and signing succeed and
    // the packages alone fail.
    test::writeFile(bunHook, "echo 'the registry said no' >&2\nexit 1\n");
    install(c2, withHistory());
    LogCapture first;

    const auto failed = caught<LauncherError>([&] { hydrator().hydrate(true); });

    ASSERT_TRUE(failed.has_value());
    EXPECT_TRUE(failed->description().starts_with("bun install failed (exit 1)")) << failed->description();
    // Packages are first installed beside the git step, where a failure is merely logged. The
    // packages step then tries again, and its failure is the one that reaches the caller.
    EXPECT_TRUE(hasPrefix(first.messages(), "hydrate: packages beside git failed (bun install failed (exit 1)"));
    EXPECT_EQ(headSigned(), 1);
    EXPECT_TRUE(hydrator().hydrationSigned);
    // The bundle is forgotten once the checkout is signed, not once the packages are in, so the
    // next try can't depend on these facts.
    EXPECT_FALSE(hydrator().state.current().bundleCommit);

    fs::remove(bunHook);
    // Clears the record of the first try, so the empty lists below speak for the second one alone.
    forgetGitCalls();
    LogCapture second;
    hydrator().hydrate(true);
    // A single line: with hydrationSigned set, the git and sign steps are passed over, although no
    // bundle is recorded any more.
    EXPECT_EQ(second.messages("hydrate: "), std::vector<std::string>{"hydrate: packages"});
    EXPECT_TRUE(gitCalls("init").empty());
    EXPECT_TRUE(gitCalls("fetch").empty());
    EXPECT_EQ(hydrator().state.current().bunLockHash, sha256File(app() / "bun.lock"));

    // Not signed by this process, and no bundle recorded: nothing to hydrate.
    hydrator().hydrationSigned = false;
    const auto nothing = caught<LauncherError>([&] { hydrator().hydrate(true); });
    ASSERT_TRUE(nothing.has_value());
    EXPECT_EQ(nothing->description(), "No app bundle to hydrate.");
}

TEST_F(HydrateTest, HistoryPacksAreTakenOnlyWhenTheyHoldTheCommitWhateverTheCaseOfTheirDigest) {
    server.route("/packs/history.pack", {{"file", fullPack.string()}});
    server.route("/packs/old.pack", {{"file", oldPack.string()}});
    const std::string full = sha256File(fullPack);
    const std::string old = sha256File(oldPack);
    const fs::path gitDir = app() / ".git-hydrate";
    // One history pack as the bundle might record it, with the outcome expected from
    // hydrateHistory.
    struct Case {
        std::string name;
        std::string reference;
        std::optional<std::string> digest;
        bool holds;
        // An empty text asks for a log line but leaves its reason open, as for the missing pack,
        // since the line is compared only up to the end of this text.
        std::optional<std::string> why;  // in the log line; none: no line at all
    };
    const std::string c2short = shortCommit(c2);
    // A pack has to pass two tests: its digest must match and it must contain c2. The old pack
    // fails the first when given the full pack's digest and the second when given its own. With no
    // digest recorded the pack is passed over without a word.
    const std::vector<Case> cases{
        {"local, upper case", fullPack.string(), asciiUpper(full), true, std::nullopt},
        {"remote, upper case", server.url("/packs/history.pack"), asciiUpper(full), true, std::nullopt},
        {"remote, another pack", server.url("/packs/old.pack"), full, false, "Checksum mismatch for old.pack"},
        {"local, another pack", oldPack.string(), full, false, "Checksum mismatch for " + oldPack.string() + "."},
        {"without the commit", oldPack.string(), old, false, "The history pack has no " + c2short + "."},
        {"missing", (dir / "gone.pack").string(), full, false, ""},
        {"no URL", "http://", full, false, "Bad history pack URL http://."},
        {"no digest", fullPack.string(), std::nullopt, false, std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh bare repository for each row; a pack left from a row that succeeded would supply
        // the commit to the ones that should fail.
        fs::remove_all(gitDir);
        maker.run({"init", "-q", "--bare", gitDir.string()});
        hydrator().state.update(hydrator().paths(), [&](LauncherState& facts) {
            facts.bundleHistory = row.reference;
            facts.bundleHistorySha256 = row.digest;
        });
        LogCapture log;

        // False is an answer and not an error: each bad pack here is reported by return value and
        // log line, so the caller can go on and fetch.
        EXPECT_EQ(hydrator().hydrateHistory(maker, gitDir, c2), row.holds);

        const auto lines = log.messages("hydrate: ");
        if (row.holds) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with("hydrate: history from the app bundle in ")) << lines[0];
            // The suffix asks for an object that really is a commit, and cat-file -e exits with 0
            // only when it exists.
            EXPECT_EQ(maker.raw({"--git-dir", gitDir.string(), "cat-file", "-e", c2 + "^{commit}"}).code, 0);
            EXPECT_EQ(historyFiles(gitDir).size(), 2u);  // the pack and its index
        } else {
            if (row.why) {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_TRUE(lines[0].starts_with("hydrate: no history from the app bundle (" + *row.why)) << lines[0];
                EXPECT_TRUE(lines[0].ends_with("); fetching it")) << lines[0];
            } else {
                EXPECT_TRUE(lines.empty());
            }
            EXPECT_TRUE(historyFiles(gitDir).empty());
        }
        // Whether the pack was taken or not, no copy of it may stay behind in the runtimes folder.
        for (const auto& entry : fs::directory_iterator(root / "runtimes"))
            EXPECT_FALSE(entry.path().filename().string().starts_with("kestro-history-") &&
                         entry.path().extension() == ".pack")
                << entry.path();
    }
}

TEST_F(HydrateTest, ABranchGivenOnTheCommandLineIsFetchedUnderItsOwnName) {
    Options options;
    options.source = bare.string();  // the user's own source needs no token
    options.sourceRef = "side";
    relaunch({}, options);
    // The bundle names main, yet the ref from the command line wins. There is no history pack
    // either, so the commit has to come from that branch.
    install(c3, {std::nullopt, std::nullopt, treeOf(c3), "main"});

    hydrator().hydrate(true);

    EXPECT_EQ(in({"rev-parse", "HEAD"}), c3);
    EXPECT_EQ(in({"rev-parse", "refs/remotes/kestro-upstream/side"}), c3);
    EXPECT_EQ(in({"config", "--get", "remote.kestro-upstream.url"}), bare.string());
    const auto fetches = gitCalls(" fetch ");
    ASSERT_FALSE(fetches.empty());
    // The branch given by the user keeps its name in the tracking ref, where the followed branch
    // in the earlier test was stored as main.
    EXPECT_NE(fetches[0].find("kestro-upstream +refs/heads/side:refs/remotes/kestro-upstream/side"), std::string::npos);
    EXPECT_TRUE(gitCalls("kestro-upstream " + c3).empty());  // the branch held it
    // The bootstrap address is never asked, so a local source works without the backend.
    for (const auto& request : server.requests()) EXPECT_NE(request.path, kBootstrapPath);
}

TEST_F(HydrateTest, ARemoteFromTheBackendIsTakenOnlyOverHttpsOrOnThisMachineAndNeverAsAnOption) {
    install(c2, withHistory());
    const fs::path marker = dir / "marker";
    // Plain http to another machine, a git transport that runs a command, a text that looks like a
    // git option, and a file URL. The bundle's pack holds the commit, so the refusal doesn't
    // depend on having to fetch.
    for (const std::string& unsafe : std::vector<std::string>{
             {"http://example.invalid/kestro/app-source.git", "ext::sh -c touch% " + marker.string(),
              "--upload-pack=touch " + marker.string(), "file://" + bare.string()}}) {
        SCOPED_TRACE(unsafe);
        answer(unsafe);
        forgetGitCalls();
        const auto refused = caught<LauncherError>([&] { hydrator().hydrate(true); });
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->description(), "The app source at " + unsafe +
                                              " isn't reached over https, so Kestro won't send it the access token.");
        // Refused before git was given the address at all, and so before a folder was started.
        EXPECT_TRUE(gitCalls("remote").empty());
        EXPECT_FALSE(fs::exists(app() / ".git-hydrate"));
    }

    // A source the user gave may be anything, but it is never read as an option.
    Options options;
    options.source = "--upload-pack=touch " + marker.string();
    relaunch({}, options);
    install(c2, {std::nullopt, std::nullopt, treeOf(c2), "main"});  // to be fetched
    // It fails because there is no repository at that address. What matters is how it failed,
    // which the next two checks show.
    EXPECT_TRUE(caught<LauncherError>([&] { hydrator().hydrate(true); }).has_value());
    // Had git read the source as an option or run it as a command, touch would have created this
    // file.
    EXPECT_FALSE(fs::exists(marker));
    // The text was handed over after --end-of-options, which makes git take it as the remote's
    // address even though it begins with dashes.
    EXPECT_FALSE(gitCalls("remote add --end-of-options kestro-upstream --upload-pack=").empty());
}

TEST_F(HydrateTest, TheSetupProgressChangesWithEveryVisibleStepOfSetup) {
    std::vector<std::string> seen{hydrator().setupProgress()};
    // Compares the new text with all the earlier ones, not just the last, so falling back to a
    // former value fails as well. Each step below builds on those before it.
    const auto changes = [&](const std::string& what) {
        const std::string now = hydrator().setupProgress();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), now), 0) << what << ": " << now;
        seen.push_back(now);
    };
    test::writeFile(root / "runtimes/bun-1.4.6.tar.gz", "part");
    changes("a runtime download begins");
    // The same file name with 13 bytes in place of 4, so a download that grows counts as progress
    // without a new file appearing.
    test::writeFile(root / "runtimes/bun-1.4.6.tar.gz", "part and more");
    changes("it grows");
    install(c2, withHistory());
    changes("the bundle is in place and recorded");
    test::writeFile(app() / ".git-hydrate/objects/pack/pack-kestro-history.pack", "PACK");
    changes("a pack arrives");
    fs::create_directories(app() / "node_modules");
    changes("packages are installed");
    // The contents are the same under another name, so the move itself has to show in the text.
    fs::rename(app() / ".git-hydrate", app() / ".git");
    changes("the git folder is in place");
    // Nothing changed in between, so the text must not change either; otherwise a setup that
    // stands still would look like one that moves.
    EXPECT_EQ(hydrator().setupProgress(), seen.back());
    EXPECT_TRUE(seen.back().ends_with("|111|" + c2)) << seen.back();
}
