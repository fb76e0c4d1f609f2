/*
 * Drives a launcher against a git server on this machine and checks how it fetches a published
 * version, judges its release signature and takes it. The fixture commits in a working copy,
 * pushes to a bare repository and serves that over HTTP, while the launcher's checkout is a clone
 * of the same repository. Fetching moves a candidate ref first and, if the release passes, the
 * published ref and a check kept in memory; taking needs that check and writes app-release-state.
 * A test therefore commits, publishes, fetches and takes in that order. Some tests reach the same
 * steps through the host's table of hooks.
 */
#include "launch/launcher.h"

#include "LauncherUI/source_keeper.h"
#include "base/errors.h"
#include "launcher_fixture.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

#include "support/caught.h"
#include "support/checkout.h"
#include "support/log_capture.h"
#include "support/release_signer.h"
#include "support/release_notes.h"
#include "support/run_keys.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace kestro;
using kestro::test::caught;
using kestro::test::LogCapture;
using kestro::test::Release;
using kestro::test::runKeys;
using kestro::test::ScopedEnv;
using kestro::test::TempDir;
using kestro::test::TestLauncher;
using kestro::test::TestServer;
using Phase = LauncherViewState::Phase;
namespace fs = std::filesystem;

namespace {

// Registered while statics are initialized, so it is in place before the first test is set up.
// GoogleTest owns the environment and deletes it; the pointer is only there to hold the call.
[[maybe_unused]] const auto* const pinnedRunKey = ::testing::AddGlobalTestEnvironment(new kestro::test::PinnedRunKey);

const std::string kBootstrapPath = "/api/app-source/bootstrap";
// The git route asks for this token and the bootstrap answer hands it out, so a fetch works only
// when the launcher carries it from the one to the other.
const std::string kToken = "tok-published-3f9a";

// The application's source as a backend publishes it: a maker's working copy
// whose main branch and release notes are pushed to a bare repository, served
// through git's smart HTTP behind a bearer token; the launcher's checkout,
// cloned from it; and the launcher, on a root of its own, asking that backend.
// git runs through a wrapper that notes each command.
class PublishedTest : public ::testing::Test {
protected:
    PublishedTest() {
        maker.run({"init", "-q", "-b", "main", work.string()});
        maker.run({"init", "-q", "--bare", "-b", "main", bare.string()});
        fs::create_directories(dir / "bin");
        // Each call appends its arguments, joined by spaces, as one line. The exec then turns the
        // script into the real git, so output and exit code reach the caller unchanged.
        test::writeFile(recorder, "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + calls.string() +
                                      "'\nexec /usr/bin/git \"$@\"\n");
        // Without the execute bit the wrapper could not be started as git.
        fs::permissions(recorder, fs::perms::owner_all);
        git = test::plainGit(dir / "home");
        git.bin = recorder.string();
        server.route("/git", {{"kind", "git"}, {"prefix", true}, {"root", (dir / "served").string()}, {"token", kToken}});
        answer(remote());

        // The first version has to be committed and pushed before the clone, which puts the
        // checkout's HEAD on it. Its generation is lower than those the tests add later, so it
        // counts as the older release.
        first = commit("a.txt", 1700000001000);
        publish();
        maker.run({"clone", "-q", "--origin", "kestro-upstream", bare.string(), (root / "app").string()});
    }

    std::string remote() const { return server.url("/git/kestro/app-source.git"); }
    void answer(const std::string& remoteUrl) {
        // The old route goes first, so a test can call this again to change the remote while the
        // server runs.
        server.unroute(kBootstrapPath);
        server.route(kBootstrapPath,
                     {{"kind", "bootstrap"}, {"answer", {{"upstream", {{"remote", remoteUrl}, {"token", kToken}}}}}});
    }

    // One more file on main with a release note for it, signed by the key given
    // (the pinned one by default), or no note.
    std::string commit(const std::string& file, int64_t generation, const test::ReleaseKey* key = nullptr,
                       bool noted = true, const std::string& bytes = "") {
        // Without bytes the file holds its own name, "b.txt" giving "b.txt\n", so a new file name
        // is enough to have something to commit.
        test::writeFile(work / file, bytes.empty() ? file + "\n" : bytes);
        maker.run({"add", "-A"}, work);
        maker.run({"commit", "-q", "-m", file}, work, GitTool::identityEnv());
        // Read after the commit, because the release note is made for this very id.
        const std::string head = maker.run({"rev-parse", "HEAD"}, work);
        if (noted) test::addSourceReleaseNote(maker, work, dir.path(), head, "main", generation, key);
        return head;
    }
    void publish() {
        // Forced, since a test may reset main to an older commit and publish that. --all covers
        // branches only, so the notes ref needs a push of its own.
        maker.run({"push", "-q", "-f", bare.string(), "--all"}, work);
        // A working copy without any release note has no notes ref, and pushing a ref that doesn't
        // exist would fail. Here a nonzero exit code is an answer, not an error.
        if (maker.raw({"show-ref", "--verify", "--quiet", std::string(AppRelease::notesRef)}, work).code == 0)
            maker.run({"push", "-q", "-f", bare.string(), "+" + std::string(AppRelease::notesRef)}, work);
    }

    Options backendOptions() const {
        Options options;
        options.backend = server.base();
        return options;
    }
    // Gives the full id, or an empty string when the ref doesn't resolve. It runs through the
    // recording git and adds a line to the calls, so don't use it between clearing that file and
    // expecting no calls.
    std::string ref(const std::string& name) const {
        const ShellResult found = git.raw({"rev-parse", "--verify", "-q", name}, root / "app");
        return found.code == 0 ? trimmed(found.stdout) : "";
    }
    // git ends the id with a newline, which would break the comparison with a plain id.
    static std::string trimmed(std::string text) {
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // A file that isn't there reads as no lines, so tests delete it to start counting afresh.
    std::vector<std::string> gitCalls() const {
        std::vector<std::string> lines;
        std::ifstream in(calls);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // A tree signer of this install, from a key file of its own.
    const TreeSigner& signer() {
        // Made on first use and then kept, so a test that asks twice signs and checks with the
        // same signer. The key file variable is set for this block only.
        if (!signer_) {
            ScopedEnv key("KESTRO_LAUNCHER_KEY_FILE", (dir / "keys/tree.pem").string());
            signer_ = std::make_unique<TreeSigner>(test::pathsAt(root));
        }
        return *signer_;
    }

    // Members are initialized in this order, and the order matters: the directory comes before the
    // paths derived from it, and HOME is set before the tools that run git. The signer is declared
    // last and so is destroyed first.
    TempDir dir;
    ScopedEnv home{"HOME", (dir / "home").string()};
    TestServer server;
    // Runs git directly, not through the recorder, so what the fixture does itself never shows up
    // in gitCalls.
    GitTool maker = test::plainGit(dir / "home");
    const fs::path work = dir / "work";
    // The path below "served" must match the one remote() has after "/git":
    // /git/kestro/app-source.git is served from served/kestro/app-source.git.
    const fs::path bare = dir / "served/kestro/app-source.git";
    const fs::path root = dir / "root";
    const fs::path recorder = dir / "bin/git";
    const fs::path calls = dir / "git-calls.txt";
    GitTool git;
    std::string first;
    std::unique_ptr<TreeSigner> signer_;
};

}  // namespace

TEST_F(PublishedTest, ANewerPublishedVersionIsCheckedThenTakenWithItsRecord) {
    TestLauncher launcher(root, backendOptions());
    const std::string newer = commit("b.txt", 1700000002000);
    publish();
    LogCapture log;

    EXPECT_EQ(launcher->fetchPublished(git), newer);
    // The candidate and the published ref agree only because the release passed; after a refusal
    // they can differ.
    EXPECT_EQ(ref("refs/kestro/published-candidate"), newer);
    EXPECT_EQ(ref(std::string(SK_PUBLISHED_REF)), newer);
    ASSERT_TRUE(launcher->publishedChecked.has_value());
    EXPECT_EQ(launcher->publishedChecked->tip, newer);
    EXPECT_EQ(launcher->publishedChecked->branch, "main");
    EXPECT_EQ(launcher->publishedChecked->verdict.kind, AppRelease::Verdict::Kind::valid);
    // Checked, not yet recorded.
    EXPECT_FALSE(fs::exists(root / "app-release-state"));
    EXPECT_TRUE(log.messages("release: ").empty());

    // Only the tip checked last may be taken.
    const auto stale = caught<LauncherError>([&] { launcher->takePublished(git, first); });
    ASSERT_TRUE(stale.has_value());
    EXPECT_EQ(stale->description(), "The published " + first.substr(0, 12) + " was not checked.");

    launcher->takePublished(git, newer);
    // The last line is built from the branch, the key's name and the generation given to commit
    // above, 1700000002000.
    EXPECT_EQ(test::readFile(root / "app-release-state"),
              "kestro-app-release-state 1\nkestro main release-key 1700000002000\n");
    EXPECT_EQ(log.messages("release: "),
              std::vector<std::string>{"release: " + newer.substr(0, 12) +
                                       " carries a valid post-quantum release signature (kestro-app-source, key "
                                       "release-key, generation 1700000002000)"});

    // The token reached git only in its environment.
    for (const auto& line : gitCalls()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    for (const auto& line : log.messages()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    const auto requests = server.requests();
    // The searches above would also pass if the token had never been used, so the server must have
    // seen it arrive in a header.
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const test::LoggedRequest& request) {
        return request.header("authorization") == "Bearer " + kToken;
    }));
}

TEST_F(PublishedTest, ARefusedVersionLeavesThePublishedRefAndTheLastCheckAsTheyWere) {
    TestLauncher launcher(root, backendOptions());
    const std::string good = commit("b.txt", 1700000002000);
    publish();
    // A good check has to come first, or there would be nothing for the refusal below to leave in
    // place.
    ASSERT_EQ(launcher->fetchPublished(git), good);

    // Signed with the run's other key, which isn't the pinned one. The generation is higher than
    // that of the good version, so age is no ground for refusing it.
    const std::string forged = commit("c.txt", 1700000003000, &runKeys().other);
    publish();
    LogCapture log;
    const auto refused = caught<LauncherError>([&] { launcher->fetchPublished(git); });
    ASSERT_TRUE(refused.has_value());
    const std::string prefix = "The app release " + forged.substr(0, 12) + " is refused: ";
    EXPECT_TRUE(refused->description().starts_with(prefix)) << refused->description();
    EXPECT_EQ(log.messages("release: "),
              std::vector<std::string>{"release: not taking the published " + forged.substr(0, 12) + ": " +
                                       refused->description()});
    EXPECT_EQ(ref(std::string(SK_PUBLISHED_REF)), good);
    EXPECT_EQ(launcher->publishedChecked->tip, good);
    // The last check still names the good version, so the forged one doesn't match it and can't be
    // taken. Nothing is recorded either.
    EXPECT_TRUE(caught<LauncherError>([&] { launcher->takePublished(git, forged); }).has_value());
    EXPECT_FALSE(fs::exists(root / "app-release-state"));

    // An older release than one taken here is refused by the record, asked only.
    launcher->takePublished(git, good);
    const std::string before = test::readFile(root / "app-release-state");
    // This release is properly signed, but its generation 1700000001000 is below the recorded
    // 1700000002000. The record alone makes the difference, which is why the good version is taken
    // first.
    maker.run({"reset", "-q", "--hard", first}, work);
    publish();
    const auto older = caught<LauncherError>([&] { launcher->fetchPublished(git); });
    ASSERT_TRUE(older.has_value());
    EXPECT_TRUE(older->description().starts_with("The app release " + first.substr(0, 12) + " is refused: "));
    EXPECT_EQ(test::readFile(root / "app-release-state"), before);
}

TEST_F(PublishedTest, ARemoteThatIsNotHttpsOrThisMachineIsRefusedAndNeverAnOption) {
    // Would be created if the text in the remote were ever run as a command.
    const fs::path marker = dir / "ran";
    // Three forms: plain http to another host, a text git would read as an option, and git's ext
    // transport, which runs a command.
    for (const std::string& unsafe : {std::string("http://example.invalid/kestro/app-source.git"),
                                      "--upload-pack=touch " + marker.string(), std::string("ext::sh -c touch% /tmp/x")}) {
        SCOPED_TRACE(unsafe);
        answer(unsafe);
        TestLauncher launcher(root, backendOptions());
        // Cleared after the launcher is made, so only what the fetch runs is counted.
        fs::remove(calls);
        const auto refused = caught<LauncherError>([&] { launcher->fetchPublished(git); });
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->description(),
                  "The app source at " + unsafe + " isn't reached over https, so Kestro won't send it the access token.");
        // The refusal comes before git is started at all, not from a git that failed.
        EXPECT_TRUE(gitCalls().empty());
    }

    // A source given on the command line is a repository, never an option.
    Options options;
    options.source = "--upload-pack=touch " + marker.string();
    TestLauncher launcher(root, options);
    EXPECT_TRUE(caught<LauncherError>([&] { launcher->fetchPublished(git); }).has_value());
    EXPECT_FALSE(fs::exists(marker));
    const auto lines = gitCalls();
    ASSERT_FALSE(lines.empty());
    // Here git does run, unlike for the remotes above. After --end-of-options it reads the text as
    // a repository name, so the fetch fails and the marker isn't made.
    EXPECT_TRUE(lines.back().starts_with("fetch --quiet --no-tags --end-of-options --upload-pack=")) << lines.back();
}

TEST_F(PublishedTest, AGivenSourceIsFetchedAtItsHeadOrAtTheRefGiven) {
    const std::string newer = commit("b.txt", 1700000002000);
    publish();
    // The bare repository's HEAD stays on main at the newer commit while stable names the first
    // one, so the id that comes back tells which of the two was fetched.
    maker.run({"branch", "stable", first}, work);
    publish();

    Options options;
    options.source = bare.string();
    TestLauncher head(root, options);
    EXPECT_EQ(head->fetchPublished(git), newer);
    EXPECT_EQ(head->publishedChecked->branch, "main");  // the followed branch: the checkout has no engine
    head->takePublished(git, newer);
    EXPECT_EQ(test::readFile(root / "app-release-state"),
              "kestro-app-release-state 1\nkestro main release-key 1700000002000\n");

    options.sourceRef = "stable";
    // On the same root as the launcher before it, so it meets the record that one has just
    // written. Without that record the missing signature would not be refused for this reason.
    TestLauncher stable(root, options);
    // Signed for main, not for this branch: no release note applies, which
    // the record refuses once it has taken a signed release.
    const auto refused = caught<LauncherError>([&] { stable->fetchPublished(git); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->description(), "The app release " + first.substr(0, 12) +
                                            " is refused: it has no valid post-quantum release signature, which every "
                                            "release needs here now");
    // The candidate ref moves before the release is judged and stays there after a refusal. The
    // published ref moves only once the release has passed.
    EXPECT_EQ(ref("refs/kestro/published-candidate"), first);
    EXPECT_EQ(ref(std::string(SK_PUBLISHED_REF)), newer);
    EXPECT_FALSE(stable->publishedChecked.has_value());
}

TEST_F(PublishedTest, HooksReachTheLauncherAndAThrowingOneReachesTheKeeperWithItsText) {
    TestLauncher launcher(root, backendOptions());
    // All three fields are filled so that forget_deps can be seen to clear the first two and to
    // keep installedAt.
    launcher->state.update(launcher->paths(), [](LauncherState& s) {
        s.bunLockHash = "abc";
        s.preparedHead = "def";
        s.installedAt = "2025-01-02T03:04:05Z";
    });
    const auto host = launcher->sharedHost(git, signer());
    SkHost* table = host->raw();
    EXPECT_EQ(table->root, root.string());

    // The hook doesn't let the exception through: it returns -1 and leaves the text, with the
    // commit cut to 12 digits, in the host's error.
    EXPECT_EQ(table->take_published(table, "0123456789abcdef"), -1);
    EXPECT_EQ(host->error(), "The published 0123456789ab was not checked.");

    server.unroute(kBootstrapPath);  // the backend answers 404 now
    EXPECT_EQ(table->fetch_published(table), std::nullopt);
    EXPECT_FALSE(host->error().empty());
    // A later failure replaces the earlier text, so error() speaks of the latest failed hook.
    EXPECT_NE(host->error(), "The published 0123456789ab was not checked.");

    answer(remote());
    const std::string newer = commit("b.txt", 1700000002000);
    publish();
    EXPECT_EQ(table->fetch_published(table), newer);
    EXPECT_EQ(table->take_published(table, newer), 0);

    table->forget_deps(table);
    EXPECT_EQ(launcher->state.current(), LauncherState{.installedAt = "2025-01-02T03:04:05Z"});
    // The change has to be in the file as well as in memory, or the next launcher would read the
    // old hashes again.
    EXPECT_EQ(LauncherState::load(launcher->paths()), launcher->state.current());

    // Nothing recorded against going back yet; and no git made by the launcher, so no known-good version.
    EXPECT_EQ(table->known_good_allowed(table, first), 1);
    EXPECT_EQ(table->has_known_good(table), 0);

    table->progress(table, "Downloading Kestro…", 0.5, 0.6);
    EXPECT_EQ(launcher.view().status, "Downloading Kestro…");
    // progress doesn't show its numbers as given: 0.5 comes out as 0.1. restoring below shows its
    // 0.25 and 0.5 unchanged.
    EXPECT_EQ(launcher.view().progress, 0.1);
    table->restoring(table, "Going back…", 0.25, 0.5);
    const LauncherViewState& view = launcher.view();
    EXPECT_EQ(view.phase, Phase::starting);
    EXPECT_EQ(view.status, "Going back…");
    EXPECT_EQ(view.progress, 0.25);
    EXPECT_EQ(view.progressTo, 0.5);
}

TEST_F(PublishedTest, TheReturnedFromRecordCarriesTheStartsFactsOnlyForItsOwnCommit) {
    TestLauncher launcher(root, backendOptions());
    const fs::path file = root / "app/.git/kestro-returned-from.json";

    // No start has been noted on this launcher, so each fact gets its placeholder: "none",
    // "not-started" and "none".
    launcher->noteReturnedFrom(git, first);
    EXPECT_EQ(test::readFile(file),
              R"({"commit":")" + first + R"(","termination":"none","phase":"not-started","engine":"none"})" "\n");

    SetupStartup startup(std::nullopt, "0123456789ab");
    startup.head = first;
    startup.phase = "host-connected";
    // ready wins over the phase text: the record says "ready", not "host-connected".
    startup.ready = true;
    startup.termination = "signal-segv";
    launcher->setupStartup = startup;
    const auto host = launcher->sharedHost(git, signer());
    host->raw()->note_returned_from(host->raw(), first);
    EXPECT_EQ(test::readFile(file),
              R"({"commit":")" + first + R"(","termination":"signal-segv","phase":"ready","engine":"0123456789ab"})" "\n");

    // With ready off, facts that leaked into the record would show as "host-connected". The commit
    // differs from the startup's head, so the placeholders are written instead.
    launcher->setupStartup->ready = false;
    launcher->noteReturnedFrom(git, "0000000000000000000000000000000000000000");
    EXPECT_EQ(test::readFile(file), R"({"commit":"0000000000000000000000000000000000000000","termination":"none",)"
                                    R"("phase":"not-started","engine":"none"})" "\n");

    LogCapture log;
    fs::remove(file);
    // A directory with something in it now stands where the record belongs, so the file can't be
    // written there. The failure is logged once and not thrown.
    fs::create_directories(file / "x");
    launcher->noteReturnedFrom(git, first);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_TRUE(log.messages()[0].starts_with("recovery: could not write " + file.string() + ": "));
    // Without a git dir there is no place for the record; this too is only logged, so the caller
    // carries on.
    fs::remove_all(root / "app/.git");
    launcher->noteReturnedFrom(git, first);
    EXPECT_EQ(log.messages().back(), "recovery: could not find the git dir for kestro-returned-from.json");
}

TEST_F(PublishedTest, AVersionWithoutAnEngineMovesToThePublishedOneThatPinsOne) {
    // Only this version has the file that pins an engine; the first one, which the checkout is on,
    // has none. That difference is what starts the move.
    const std::string pinning = commit("packages/desktop/launcher.json", 1700000002000, nullptr, true,
                                       R"({"kestroEngine": {"version": "0123456789ab"}})");
    publish();
    // HEAD must be this install's signed version for the keeper to move it.
    SharedHost signing(git, signer(), root / "app");
    ASSERT_TRUE(sk_sign_head(signing.raw()).has_value());

    // Not when the engine was chosen, nor without a checkout: nothing is asked of git.
    for (const auto& [engine, engineBin] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {"vark", std::nullopt}, {std::nullopt, "/opt/kestro-engine"}}) {
        Options options = backendOptions();
        options.engine = engine;
        options.engineBin = engineBin;
        // Signing HEAD above went through the recording git, so its calls must be cleared before
        // none are expected.
        fs::remove(calls);
        TestLauncher(root, options)->takePublishedEngineVersion(git, signer());
        EXPECT_TRUE(gitCalls().empty());
    }
    fs::rename(root / "app", root / "elsewhere");
    TestLauncher(root, backendOptions())->takePublishedEngineVersion(git, signer());
    EXPECT_TRUE(gitCalls().empty());
    fs::rename(root / "elsewhere", root / "app");

    TestLauncher launcher(root, backendOptions());
    LogCapture log;
    launcher->takePublishedEngineVersion(git, signer());
    // The checkout itself has moved, not just the published ref.
    EXPECT_EQ(ref("HEAD"), pinning);
    EXPECT_EQ(log.messages("engine-version: "),
              std::vector<std::string>{"engine-version: this version pins no engine and the published " +
                                       pinning.substr(0, 12) + " pins 0123456789ab; moved " + first.substr(0, 12) +
                                       " to " + pinning.substr(0, 12)});
    EXPECT_EQ(test::readFile(root / "app-release-state"),
              "kestro-app-release-state 1\nkestro main release-key 1700000002000\n");
    // Pinned now: nothing more to take.
    launcher->takePublishedEngineVersion(git, signer());
    // Still the one message from the first call; a second move would have made it two.
    EXPECT_EQ(log.messages("engine-version: ").size(), 1u);
}

TEST_F(PublishedTest, WithoutPinnedKeysNoNotesAreFetchedAndTheReleaseIsTakenUnsigned) {
    // The DISABLED_ prefix keeps the other test out of a normal run. It is run from here in a
    // process of its own, whose environment lacks the public key, because this process has one
    // pinned for all its tests.
    test::runChildTest("PublishedTest.DISABLED_WithoutPinnedKeys", {{"KESTRO_APP_RELEASE_PUBLIC_KEY", std::nullopt}});
}

TEST_F(PublishedTest, DISABLED_WithoutPinnedKeys) {
    TestLauncher launcher(root, backendOptions());
    // No note is made for this commit, so the generation 0 is never used.
    const std::string newer = commit("b.txt", 0, nullptr, false);
    publish();
    LogCapture log;
    EXPECT_EQ(launcher->fetchPublished(git), newer);
    // An absent signature is accepted here, since there is no key to check one against and no
    // earlier signed release on record.
    EXPECT_EQ(launcher->publishedChecked->verdict.kind, AppRelease::Verdict::Kind::absent);
    // No call asks the remote which refs it has, and below no notes ref exists in the checkout:
    // the notes are neither looked for nor fetched.
    for (const auto& line : gitCalls()) EXPECT_EQ(line.find("ls-remote"), std::string::npos) << line;
    EXPECT_EQ(ref(std::string(AppRelease::notesRef)), "");
    launcher->takePublished(git, newer);
    EXPECT_TRUE(log.messages("release: ").empty());
}
