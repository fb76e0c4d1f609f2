/*
 * Checks a process-wide store of answers about one git checkout, which spares starting git for
 * questions already answered. RepoFacts::keep names the checkout; GitTool calls are then answered
 * from facts read once, or from results that readAhead fetched, until a command that may change
 * them drops some or all. Calls with an extra environment variable go past the store and supply
 * git's own answer for comparison, while reads() and the run counters show who answered. As the
 * state is static, the tests that keep a checkout call stop() when they end.
 */
#include "foundation/repo_facts.h"

#include "foundation/git_tool.h"
#include "foundation/scope_exit.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace kestro;
namespace fs = std::filesystem;

namespace {

struct RepoFactsTest : ::testing::Test {
    test::TempDir dir;
    // git prints resolved paths, so the expected ones must be canonical too, in case the temporary
    // folder is reached through a symbolic link.
    fs::path app = fs::canonical(dir.path()) / "app";
    // HOME points at the temporary folder, which keeps the user's own git configuration out of the
    // results.
    GitTool git{.bin = "/usr/bin/git", .root = std::nullopt, .baseEnv = {{"HOME", dir.path().string()}}, .ceiling = {}};
    // Declared last and so destroyed first: the facts are stopped before git and the temporary
    // folder go away.
    ScopeExit<void (*)()> stopped{[] { RepoFacts::stop(); }};

    void SetUp() override {
        fs::create_directories(app);
        git.run({"init", "-q"}, app);
        commit("one");
    }

    // Returns the hash of the new HEAD. The rev-parse carries no extra environment, so with a kept
    // checkout the facts answer it, and it can itself cause a read that a test has to count.
    std::string commit(const std::string& message) {
        // The identity is passed along because the temporary HOME holds no git configuration to
        // supply one.
        git.run({"commit", "-q", "--allow-empty", "-m", message}, app, GitTool::identityEnv());
        return git.run({"rev-parse", "HEAD"}, app);
    }

    // What git itself says, asked with an environment the kept facts never answer.
    std::string fromGit(const std::vector<std::string>& arguments) {
        return git.run(arguments, app, {{"KESTRO_TEST_UNKEPT", "1"}});
    }
};

}  // namespace

TEST_F(RepoFactsTest, OneGitRunAnswersEveryPlaceAndHead) {
    const std::string gitDir = (app / ".git").string();
    // The expected answers are collected before keep, and fromGit would go past the facts in any
    // case.
    const std::vector<std::pair<std::vector<std::string>, std::string>> asked{
        {{"rev-parse", "HEAD"}, fromGit({"rev-parse", "HEAD"})},
        {{"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, fromGit({"rev-parse", "HEAD"})},
        {{"rev-parse", "HEAD^{tree}"}, fromGit({"rev-parse", "HEAD^{tree}"})},
        {{"rev-parse", "--git-common-dir"}, gitDir},
        {{"rev-parse", "--path-format=absolute", "--git-common-dir"}, gitDir},
        {{"rev-parse", "--absolute-git-dir"}, gitDir},
        {{"rev-parse", "--git-path", "info/exclude"}, gitDir + "/info/exclude"},
        {{"rev-parse", "--git-path", "index"}, gitDir + "/index"},
        {{"rev-parse", "--short=7", "HEAD"}, fromGit({"rev-parse", "--short=7", "HEAD"})},
    };
    RepoFacts::keep(app);
    // The counter belongs to the whole process and other tests raise it too, so only the
    // difference from here means anything.
    const int before = RepoFacts::reads();
    for (const auto& [arguments, expected] : asked) {
        const ShellResult result = git.raw(arguments, app);
        EXPECT_EQ(result.code, 0);
        // raw returns the output with git's final newline, which the kept answers must therefore
        // reproduce; run returns it without.
        EXPECT_EQ(result.stdout, expected + "\n") << arguments.back();
    }
    // Nine questions in different forms cost one read between them.
    EXPECT_EQ(RepoFacts::reads(), before + 1);
}

TEST_F(RepoFactsTest, WhatMayMoveHeadForgetsWhatWasKept) {
    RepoFacts::keep(app);
    const int before = RepoFacts::reads();
    EXPECT_EQ(git.run({"rev-parse", "HEAD"}, app), fromGit({"rev-parse", "HEAD"}));
    // Reading commands keep it.
    git.run({"status", "--porcelain=v1"}, app);
    git.run({"log", "-1"}, app);
    EXPECT_EQ(RepoFacts::reads(), before + 1);
    git.run({"rev-parse", "HEAD^{tree}"}, app);
    EXPECT_EQ(RepoFacts::reads(), before + 1);

    // A commit moves HEAD: asked again, it is the new one.
    const std::string second = commit("two");
    EXPECT_EQ(second, fromGit({"rev-parse", "HEAD"}));
    // The second read was caused by the rev-parse inside commit, after its commit had dropped the
    // facts. fromGit adds none.
    EXPECT_EQ(RepoFacts::reads(), before + 2);

    // So does any other program, which might run git itself.
    git.run({"update-ref", "HEAD", second + "~1"}, app);
    // The ref was moved back to the first commit, so an answer still naming the second would be
    // stale.
    EXPECT_NE(git.run({"rev-parse", "HEAD"}, app), second);
    // The commit happens inside a shell, where git's arguments can't be looked at, so running the
    // program at all has to drop the facts.
    Shell::run("/bin/sh", {"-c", "git -c user.name=x -c user.email=x@x commit -q --allow-empty -m three"}, app,
               {{"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(git.run({"rev-parse", "HEAD"}, app), fromGit({"rev-parse", "HEAD"}));
}

TEST_F(RepoFactsTest, OnlyTheKeptCheckoutWhileKeptAndWithoutExtraEnvironment) {
    const test::TempDir other;
    git.run({"init", "-q"}, other.path());
    const int before = RepoFacts::reads();
    // Not kept: git answers.
    EXPECT_EQ(git.run({"rev-parse", "HEAD"}, app), fromGit({"rev-parse", "HEAD"}));
    RepoFacts::keep(app);
    // Another folder, or another environment: git answers, as git would.
    EXPECT_EQ(git.raw({"rev-parse", "HEAD"}, other.path()).code, 128);
    EXPECT_EQ(git.run({"rev-parse", "--absolute-git-dir"}, app, {{"GIT_DIR", (app / ".git").string()}}),
              (app / ".git").string());
    // Keeping a checkout reads nothing by itself; the first question that the facts may answer
    // does. None of the calls so far was one.
    EXPECT_EQ(RepoFacts::reads(), before);
    RepoFacts::stop();
    git.run({"rev-parse", "HEAD"}, app);
    // The same question would have caused a read while app was kept. After stop it goes to git and
    // the count stays.
    EXPECT_EQ(RepoFacts::reads(), before);
}

TEST_F(RepoFactsTest, AnUnbornHeadIsLeftToGit) {
    const fs::path fresh = app.parent_path() / "fresh";
    fs::create_directories(fresh);
    git.run({"init", "-q"}, fresh);
    RepoFacts::keep(fresh);
    const int before = RepoFacts::reads();
    // Asked twice to show that a missing HEAD doesn't make the facts be read again for each
    // question.
    for (int i = 0; i < 2; ++i) {
        const ShellResult head = git.raw({"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, fresh);
        EXPECT_NE(head.code, 0);
        EXPECT_EQ(head.stdout, "");
        // The places are still answered correctly although there is no HEAD to know.
        EXPECT_EQ(git.run({"rev-parse", "--absolute-git-dir"}, fresh), (fresh / ".git").string());
    }
    EXPECT_EQ(RepoFacts::reads(), before + 1);  // tried once
}

namespace {

// rawWithInput leaves git's final newline in place, and the hashes it returns are pasted into
// further input lines, where a newline would break them.
std::string trimmedOf(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Runs git as the kept checkout's read-ahead would, counting the runs.
struct CountingRunner {
    const GitTool& git;
    fs::path app;
    // Shared and atomic because the runs may happen on another thread while the test polls the
    // count, and the runner holds its own reference to it.
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);

    // Copies everything it needs into the function, so the runner doesn't depend on this struct
    // staying alive.
    RepoFacts::InputRunner runner() const {
        return [git = git, app = app, runs = runs](const std::vector<std::string>& arguments, std::string_view input) {
            ++*runs;
            // The extra variable sends these runs past the kept facts. Without it, the read-ahead
            // would ask the very store it is meant to fill.
            return git.rawWithInput(arguments, app, {{"KESTRO_TEST_UNKEPT", "1"}}, input);
        };
    }
};

}  // namespace

TEST_F(RepoFactsTest, ReadAheadAnswersAreGitsOwnAndEachRunsOnce) {
    test::writeFile(app / "pins.json", "{\"engine\": \"1.0\"}\n\0binary\n");
    git.run({"add", "pins.json"}, app);
    commit("two");
    git.run({"notes", "--ref", "signed", "add", "-m", "signature", "HEAD"}, app, GitTool::identityEnv());
    // Mixes queries that succeed, queries that fail and one that the read-ahead leaves to git,
    // since a failure must be reproduced as exactly as a success.
    const std::vector<std::vector<std::string>> queries{
        {"ls-tree", "HEAD"},
        {"log", "--format=%H %s", "HEAD"},
        {"rev-parse", "--verify", "--quiet", "HEAD~1^{commit}"},
        {"rev-parse", "--verify", "--quiet", "refs/kestro/known-good^{commit}"},  // no such ref
        {"show", "HEAD:pins.json"},
        {"show", "HEAD:missing.json"},  // git's own failure
        {"show", "HEAD:"},              // a tree: shown by git
    };
    std::vector<std::vector<std::string>> asked = queries;
    // The notes aren't among the queries: readAhead gets their refs separately and looks up the
    // note of HEAD, which is then asked for by its full hash. The ref "other" doesn't exist, so
    // its answer is a failure.
    asked.push_back({"notes", "--ref", "signed", "show", fromGit({"rev-parse", "HEAD"})});
    asked.push_back({"notes", "--ref", "other", "show", fromGit({"rev-parse", "HEAD"})});
    std::vector<ShellResult> expected;
    for (const auto& arguments : asked) expected.push_back(git.raw(arguments, app, {{"KESTRO_TEST_UNKEPT", "1"}}));

    RepoFacts::keep(app);
    CountingRunner counting{git, app};
    RepoFacts::readAhead(counting.runner(), queries, {"signed", "other"});
    // The second round shows that an answer isn't used up by being asked for once.
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < asked.size(); ++i) {
            const ShellResult answered = git.raw(asked[i], app);
            EXPECT_EQ(answered.code, expected[i].code) << asked[i].back();
            EXPECT_EQ(answered.stdoutBytes, expected[i].stdoutBytes) << asked[i].back();
            EXPECT_EQ(answered.stdout, expected[i].stdout) << asked[i].back();
            EXPECT_EQ(answered.stderr, expected[i].stderr) << asked[i].back();
        }
    }
    // The facts, the two other queries, and one batch for every object and note.
    EXPECT_EQ(git.run({"rev-parse", "HEAD^{tree}"}, app), fromGit({"rev-parse", "HEAD^{tree}"}));
    // One run for the facts, one each for ls-tree and log, and one batch for the rest, four in
    // all. "HEAD:" is run by git itself and not through the counting runner, so it isn't included.
    EXPECT_EQ(counting.runs->load(), 1 + 2 + 1);
}

TEST(RepoFactsBatch, NotesAreFoundUnderTheirFanOut) {
    test::TempDir dir;
    const fs::path app = fs::canonical(dir.path());
    const GitTool git{.bin = "/usr/bin/git", .root = std::nullopt, .baseEnv = {{"HOME", app.string()}}, .ceiling = {}};
    const ScopeExit<void (*)()> stopped{[] { RepoFacts::stop(); }};
    git.run({"init", "-q"}, app);
    git.run({"commit", "-q", "--allow-empty", "-m", "one"}, app, GitTool::identityEnv());
    const std::string head = git.run({"rev-parse", "HEAD"}, app);
    // Notes trees fanned out by one and by two levels, as git makes them for many notes.
    const std::string note = trimmedOf(git.rawWithInput({"hash-object", "-w", "--stdin"}, app, {}, "fanned note\n").stdout);
    // Writes a tree object from one line in the format of ls-tree and returns its hash.
    const auto mktree = [&](const std::string& line) {
        return trimmedOf(git.rawWithInput({"mktree"}, app, {}, line + "\n").stdout);
    };
    // Built from the inside out. For a commit abcdef… the note is stored as ab/cdef…: the inner
    // tree names the blob by the rest of the hash, the outer one names that tree by the first two
    // digits.
    const std::string oneLevel = mktree("040000 tree " + mktree("100644 blob " + note + "\t" + head.substr(2)) +
                                        "\t" + head.substr(0, 2));
    // The same with one more level, so abcdef… is found at ab/cd/ef….
    const std::string twoLevels =
        mktree("040000 tree " +
               mktree("040000 tree " + mktree("100644 blob " + note + "\t" + head.substr(4)) + "\t" +
                      head.substr(2, 2)) +
               "\t" + head.substr(0, 2));
    for (const auto& [ref, tree] : {std::pair{"one", oneLevel}, std::pair{"two", twoLevels}}) {
        // A notes ref points to a commit, so the bare tree is wrapped in one first.
        const std::string notes = git.run({"commit-tree", "-m", "notes", tree}, app, GitTool::identityEnv());
        git.run({"update-ref", "refs/notes/" + std::string(ref), notes}, app);
    }
    RepoFacts::keep(app);
    std::atomic<int> runs = 0;
    RepoFacts::readAhead(
        [&](const std::vector<std::string>& arguments, std::string_view input) {
            ++runs;
            return git.rawWithInput(arguments, app, {{"KESTRO_TEST_UNKEPT", "1"}}, input);
        },
        {}, {"one", "notes/two"});
    // The notes are asked for once the facts have been read.
    for (int i = 0; i < 3000 && runs.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Answered by the batch: no git runs for them.
    GitTool absent = git;
    // With no program at this path, a correct answer can only have come from what was read ahead.
    absent.bin = (app / "no-git").string();
    EXPECT_EQ(absent.run({"notes", "--ref", "one", "show", head}, app), "fanned note");
    EXPECT_EQ(absent.run({"notes", "--ref", "notes/two", "show", head}, app), "fanned note");
    // Real git finds the note too, which confirms that the hand-made trees are valid.
    EXPECT_EQ(git.run({"notes", "--ref", "one", "show", head}, app, {{"KESTRO_TEST_UNKEPT", "1"}}), "fanned note");
    EXPECT_EQ(runs.load(), 2);  // the facts and the batch
}

TEST_F(RepoFactsTest, ReadAheadAnswersLastUntilAnythingMayHaveChanged) {
    const std::vector<std::string> notes{"notes", "--ref", "signed", "show", fromGit({"rev-parse", "HEAD"})};
    const std::vector<std::string> log{"log", "--format=%s", "HEAD"};
    RepoFacts::keep(app);
    CountingRunner counting{git, app};
    // Waits for the reads to start: the note's starts once the facts are read.
    const auto readAhead = [&](int runs) {
        RepoFacts::readAhead(counting.runner(), {log}, {"signed"});
        for (int i = 0; i < 3000 && counting.runs->load() < runs; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    // Three runs: the facts, the log and the batch for the note.
    readAhead(3);
    // No note has been written yet, so the kept answer is a failure. It too must be served again
    // without another run, as the unchanged count below shows.
    EXPECT_NE(git.raw(notes, app).code, 0);
    const int factsRead = RepoFacts::reads();

    // Reads keep everything.
    git.run({"status", "--porcelain=v1"}, app);
    git.run({"notes", "--ref", "signed", "list"}, app);
    EXPECT_NE(git.raw(notes, app).code, 0);
    EXPECT_EQ(counting.runs->load(), 3);

    // A note written keeps HEAD and the places, but not the answers.
    git.run({"notes", "--ref", "signed", "add", "-m", "signature", "HEAD"}, app, GitTool::identityEnv());
    // The failure kept earlier must be gone by now, or the new note would stay hidden.
    EXPECT_EQ(git.run(notes, app), "signature");
    git.run({"rev-parse", "--git-common-dir"}, app);
    EXPECT_EQ(RepoFacts::reads(), factsRead);

    // A commit forgets it all.
    counting.runs->store(0);
    readAhead(2);  // the facts are still kept
    EXPECT_EQ(git.run(log, app), "one");
    commit("two");
    // The log read ahead said "one", so the longer answer shows that the commit dropped it.
    EXPECT_EQ(git.run(log, app), "two\none");
    EXPECT_EQ(git.run({"rev-parse", "HEAD"}, app), fromGit({"rev-parse", "HEAD"}));

    // Nothing is read ahead without a kept checkout.
    RepoFacts::stop();
    counting.runs->store(0);
    RepoFacts::readAhead(counting.runner(), {log}, {"signed"});
    // A run that should not happen can't be waited for, so the test allows it some time to show
    // itself before counting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(counting.runs->load(), 0);
}

// A changed info/exclude changes only which untracked files a status lists.
TEST_F(RepoFactsTest, AChangedExcludeFileForgetsOnlyWhatTheStatusListed) {
    const std::vector<std::string> status{"status", "--porcelain=v1", "--untracked-files=all"};
    const std::vector<std::string> log{"log", "--format=%s", "HEAD"};
    // Written before the read-ahead, so the status fetched there lists it as untracked.
    test::writeFile(app / "scratch.tmp", "x");
    RepoFacts::keep(app);
    CountingRunner counting{git, app};
    RepoFacts::readAhead(counting.runner(), {status, log}, {});
    EXPECT_EQ(git.run(status, app), "?? scratch.tmp");
    EXPECT_EQ(git.run(log, app), "one");
    const std::string head = git.run({"rev-parse", "HEAD"}, app);
    const int factsRead = RepoFacts::reads();

    test::writeFile(app / ".git" / "info" / "exclude", "/scratch.tmp\n");
    // The exclude file was written directly and not through a git command, so the store has to be
    // told that its status is out of date.
    RepoFacts::forgetUntracked();
    GitTool absent = git;
    absent.bin = (app / "no-git").string();
    EXPECT_EQ(absent.run(log, app), "one");
    EXPECT_EQ(absent.run({"rev-parse", "HEAD"}, app), head);
    // The status has been dropped, so the call needs a git program that isn't there. The log and
    // HEAD above were still answered without one.
    EXPECT_THROW(absent.run(status, app), std::exception);
    // Real git now leaves the file out because the new exclude line matches it.
    EXPECT_EQ(git.run(status, app), "");
    EXPECT_EQ(RepoFacts::reads(), factsRead);
}

TEST(RepoFactsReach, EachCommandByWhatItMayChange) {
    using Reach = RepoFacts::Reach;
    // The subcommand decides, not a word that merely appears: in "--ref show add" the word show is
    // the name of a ref, and add is what counts. Writing notes, objects or the index leaves HEAD
    // where it is. Whatever isn't recognised counts as able to change anything, even a plain read
    // behind --git-dir, and so does an empty list; guessing too high costs only another read,
    // guessing too low would leave stale answers.
    const std::pair<std::vector<std::string>, Reach> cases[] = {
        {{"rev-parse", "HEAD"}, Reach::nothing},
        {{"status", "--porcelain=v1"}, Reach::nothing},
        {{"show", "HEAD:a"}, Reach::nothing},
        {{"notes", "--ref", "signed", "show", "HEAD"}, Reach::nothing},
        {{"notes", "--ref=signed", "list"}, Reach::nothing},
        {{"notes", "--ref", "show", "add", "-m", "x"}, Reach::notHead},
        {{"notes", "add", "-m", "x"}, Reach::notHead},
        {{"commit-tree", "-m", "x", "HEAD^{tree}"}, Reach::notHead},
        {{"update-index", "--add"}, Reach::notHead},
        {{"update-ref", "HEAD", "x"}, Reach::anything},
        {{"--git-dir", "/x", "rev-list", "HEAD"}, Reach::anything},
        {{"commit", "-m", "x"}, Reach::anything},
        {{}, Reach::anything},
    };
    for (const auto& [arguments, reach] : cases)
        EXPECT_EQ(RepoFacts::reachOf(arguments), reach) << (arguments.empty() ? "" : arguments.front());
}
