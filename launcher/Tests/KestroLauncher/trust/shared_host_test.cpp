/*
 * Checks the table of function slots that a SharedHost fills and hands out through raw(), against
 * a real git checkout, real key files and real folders. Tests call the slots directly or through
 * the sk_ helpers that take the table, then compare return values, output parameters and the text
 * in shared.error(). The table belongs to the host, so a pointer taken once also shows later
 * changes to the host, such as a new root or a hook assigned afterwards. Failures, including
 * exceptions thrown by hooks, must come back as return values, and several slots also leave an
 * error text.
 */
#include "trust/shared_host.h"

#include "base/errors.h"
#include "foundation/repo_facts.h"
#include "foundation/scope_exit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "trust/tree_signer.h"

#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestro;
using kestro::test::LogCapture;
using kestro::test::ScopedEnv;
using kestro::test::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// A checkout made with the system git, a tree signer with its own key file,
// and git run with an empty home and no system configuration, so that nothing
// of this machine's git setup helps.
class SharedHostTest : public ::testing::Test {
protected:
    // Declared first because the members below build their paths from it. Members are destroyed in
    // reverse order, so the folder also outlives the signer and everything else that uses it.
    TempDir dir;
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv keyFile{"KESTRO_LAUNCHER_KEY_FILE", (dir / "keys" / "tree.pem").string()};
    LauncherPaths paths{dir / "root", false, std::nullopt};
    fs::path app = dir / "app";
    GitTool git{"/usr/bin/git",
                std::nullopt,
                {{"PATH", "/usr/bin:/bin"}, {"HOME", (dir / "home").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}},
                std::nullopt};
    // A pointer, so that the signer can be built in SetUp, after the root folder exists and with
    // KESTRO_LAUNCHER_KEY_FILE already set.
    std::unique_ptr<TreeSigner> signer;

    void SetUp() override {
        fs::create_directories(paths.root);
        fs::create_directories(dir / "home");
        signer = std::make_unique<TreeSigner>(paths);
        // git init creates the app folder itself. The repository starts with an empty index and no
        // commits, and a test that needs more has to add it.
        git.run({"init", "-q", app.string()});
    }

    // Returned as a temporary, which C++17 builds directly in the caller's variable. That matters
    // because the table's ctx holds the host's own address.
    SharedHost host() { return SharedHost(git, *signer, app); }
};

// Goes through the iterator constructor because a string_view does not convert to a string
// implicitly.
std::vector<std::string> pieces(std::initializer_list<std::string_view> items) { return {items.begin(), items.end()}; }

}  // namespace

TEST_F(SharedHostTest, TableDescribesTheCheckout) {
    SharedHost shared(git, *signer, app);
    SkHost* t = shared.raw();
    EXPECT_EQ(t->ctx, &shared);
    EXPECT_EQ(t->kind, SK_HOST_KIND_2);
    EXPECT_EQ(t->app, app.string());
    EXPECT_EQ(t->sep, '/');
    EXPECT_EQ(t->pid, static_cast<long>(::getpid()));
    EXPECT_EQ(t->published_ref, "refs/remotes/kestro-upstream/main");
    EXPECT_EQ(t->root, paths.root.string());
    EXPECT_EQ(shared.error(), "");

    // The pointer t was taken before this call, so the new root has to appear in the same table
    // rather than in a fresh one.
    shared.setRoot(dir / "elsewhere");
    EXPECT_EQ(t->root, (dir / "elsewhere").string());
    EXPECT_EQ(shared.root(), dir / "elsewhere");
    shared.setRoot(std::nullopt);
    EXPECT_EQ(t->root, std::nullopt);

    // Three optional slots stay empty; every other one is filled.
    EXPECT_FALSE(t->common_dir);
    EXPECT_FALSE(t->ref_fast);
    EXPECT_FALSE(t->append_file);
    // Nothing ties this list to the struct: a new slot must be added here by hand and the total of
    // 29 raised with it.
    const std::vector<bool> filled{
        bool(t->git),        bool(t->sign),          bool(t->verify),          bool(t->log),
        bool(t->progress),   bool(t->fail),          bool(t->error),           bool(t->read_file),
        bool(t->write_file), bool(t->remove_file),   bool(t->remove_dir),      bool(t->file_kind),
        bool(t->copy_file),  bool(t->now_ms),        bool(t->fetch_published), bool(t->note_returned_from),
        bool(t->forget_deps), bool(t->iso_now),      bool(t->has_known_good),  bool(t->go_back),
        bool(t->restoring),  bool(t->tree_key),      bool(t->p256_sign),       bool(t->p256_verify),
        bool(t->random),     bool(t->take_published), bool(t->known_good_allowed), bool(t->item),
        bool(t->unlink_file)};
    EXPECT_EQ(std::count(filled.begin(), filled.end(), true), 29);
}

TEST_F(SharedHostTest, GitSlotTakesEntriesWithAName) {
    SharedHost shared = host();
    SkHost* t = shared.raw();
    SkRun run;
    // An alias that starts with "!" is run by git as a shell command, so printenv reports the
    // environment that really reached the child process. It prints one value per line, in the
    // order of its arguments.
    const SkArgs show{"-c", "alias.kestroenv=!printenv A B", "kestroenv"};
    // "NOEQUALS" and "=x" have no usable name and are skipped. A=2 comes after A=1 and wins, and
    // B=x=y is split at its first "=", which leaves the value x=y.
    ASSERT_EQ(sk_git_raw(t, show, {"NOEQUALS", "A=1", "=x", "A=2", "B=x=y"}, run), 0);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "2\nx=y\n");

    // The entry without "=" set nothing.
    ASSERT_EQ(sk_git_raw(t, {"-c", "alias.kestroenv=!printenv NOEQUALS", "kestroenv"}, {"NOEQUALS"}, run), 0);
    // printenv exits with 1 for an unset variable. The helper still returned 0, because git did
    // run: the return value tells whether git could be started, and run.code holds its exit
    // status.
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
}

TEST_F(SharedHostTest, GitOutputKeepsEveryByte) {
    SharedHost shared = host();
    SkHost* t = shared.raw();
    SkRun run;
    // An empty listing gives empty texts.
    ASSERT_EQ(sk_git_raw(t, {"ls-files", "-z"}, {}, run), 0);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");

    // Space, tab and newline are all legal in file names. Only the NUL separators of -z keep them
    // apart without quoting.
    for (const char* name : {"a", "b c", "d\te", "f\nline"}) test::writeFile(app / name, "x");
    git.run({"add", "-A"}, app);
    ASSERT_EQ(sk_git_raw(t, {"ls-files", "-z"}, {}, run), 0);
    // The length is given because a plain literal would end at its first NUL. The names with their
    // NULs take 2 + 4 + 4 + 7 = 17 bytes.
    EXPECT_EQ(run.out, std::string("a\0b c\0d\te\0f\nline\0", 17));
    EXPECT_EQ(run.out.size(), 17u);

    SkList list;
    ASSERT_EQ(sk_git_nul_list(t, {"ls-files", "-z"}, {}, list), 0);
    // The NUL after the last name ends that name and does not start another, so the list has four
    // entries and no empty fifth.
    EXPECT_EQ(list, pieces({"a", "b c", "d\te", "f\nline"}));
}

TEST_F(SharedHostTest, GitFailuresAreNamed) {
    SharedHost shared = host();
    SkHost* t = shared.raw();
    // With --quiet, git prints nothing for a missing ref and just exits with 1. The error text
    // then falls back to the exit code, while the next case has output on stderr and quotes that
    // instead.
    EXPECT_EQ(sk_git(t, {"rev-parse", "--verify", "--quiet", "refs/nothing"}), std::nullopt);
    EXPECT_EQ(shared.error(), "git rev-parse failed: exit 1");
    EXPECT_EQ(sk_git(t, {"frobnicate"}), std::nullopt);
    EXPECT_THAT(shared.error(), ::testing::StartsWith("git frobnicate failed: git: 'frobnicate' is not a git command"));
    SkList list;
    EXPECT_EQ(sk_git_nul_list(t, {"cat-file", "-p", "nothing"}, {}, list), -1);
    // The text from stderr is passed on unchanged, with its final newline. The name in front is
    // the first git argument.
    EXPECT_EQ(shared.error(), "git cat-file failed: fatal: Not a valid object name nothing\n");

    // A git that can't be started.
    GitTool missing = git;
    missing.bin = (dir / "no-git").string();
    SharedHost broken(missing, *signer, app);
    // Old values are planted to show that the result is reset even when no process starts;
    // otherwise a caller could read the previous run's output as this one's.
    SkRun run;
    run.code = 7;
    run.out = "stale";
    EXPECT_EQ(sk_git_raw(broken.raw(), {"status"}, {}, run), -1);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(broken.error(), HasSubstr((dir / "no-git").string()));
    EXPECT_EQ(sk_git(broken.raw(), {"status"}), std::nullopt);
    // The list is emptied on failure too, so the stale entry must not survive.
    SkList changes{"stale"};
    EXPECT_EQ(sk_changed_files(broken.raw(), changes), -1);
    EXPECT_TRUE(changes.empty());
}

TEST_F(SharedHostTest, PathsGoToGitInRunsOf200) {
    SharedHost shared = host();
    SkHost* t = shared.raw();
    SkList paths;
    // 401 names are two full runs of 200 and one left over, which tests both the limit and the
    // short last run.
    for (int i = 0; i < 401; ++i) {
        const std::string name = "file-" + std::to_string(i);
        test::writeFile(app / name, std::to_string(i));
        paths.push_back(name);
    }
    // Counting the runs the way the module calls the slot.
    std::vector<SkArgs> runs;
    // The original slot is copied out before it is replaced. Calling t->git inside the replacement
    // would call the replacement again without end.
    auto real = t->git;
    t->git = [&](SkHost* h, const SkArgs& argv, const SkArgs& env, SkRun& run) {
        runs.push_back(argv);
        return real(h, argv, env, run);
    };
    ASSERT_EQ(sk_git_paths(t, SK_GIT_UPDATE_INDEX, paths, SK_ENV_LITERAL_PATHSPECS), 0);
    ASSERT_EQ(runs.size(), 3u);
    // The fixed arguments plus one for the "--" that separates them from the names. So "--" sits
    // at base - 1, and the names start at base.
    const size_t base = SK_GIT_UPDATE_INDEX.size() + 1;
    EXPECT_EQ(runs[0].size(), base + 200);
    EXPECT_EQ(runs[1].size(), base + 200);
    EXPECT_EQ(runs[2].size(), base + 1);
    for (const auto& argv : runs) EXPECT_EQ(argv[base - 1], "--");
    EXPECT_EQ(runs[2].back(), "file-400");

    SkList staged;
    ASSERT_EQ(sk_git_nul_list(t, {"ls-files", "-z"}, {}, staged), 0);
    EXPECT_EQ(staged.size(), 401u);
    // The list still holds the 401 plain names from ls-files. A helper that appended would leave a
    // bare name in front, so the next check also proves that the contents are replaced.
    EXPECT_EQ(sk_changed_files(t, staged), 401);
    // The status letters of a newly staged file: "A" for the index, a blank for the unchanged
    // working tree, then the space before the name.
    EXPECT_EQ(staged.front().substr(0, 3), "A  ");
}

TEST_F(SharedHostTest, CommitsCarryTheLaunchersIdentity) {
    EXPECT_EQ(SK_IDENTITY_EMAIL, kGitIdentityEmail);
    EnvMap identity;
    // Each entry is split at its first "=" to give the same map form as identityEnv(). The
    // module's list and the launcher's map are kept separately and must stay equal.
    for (const auto& entry : SK_IDENTITY_ENV)
        identity[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    EXPECT_EQ(identity, GitTool::identityEnv());

    SharedHost shared = host();
    SkHost* t = shared.raw();
    // The index is empty, so this writes the empty tree and the test needs no files.
    const auto tree = sk_git(t, {"write-tree"});
    ASSERT_TRUE(tree);
    // commit-tree needs an author and a committer, and the empty home offers neither, so the
    // identity can come only from SK_IDENTITY_ENV. The name returned has no trailing newline and
    // can be passed on as an argument.
    const auto commit = sk_git(t, {"commit-tree", *tree, "-m", "made by the module"}, SK_IDENTITY_ENV);
    ASSERT_TRUE(commit) << shared.error();
    EXPECT_EQ(sk_object_name(*commit), 1);
    EXPECT_EQ(sk_git(t, {"log", "-1", "--format=%an <%ae> %cn <%ce>", *commit}),
              "Kestro <launcher@kestro.invalid> Kestro <launcher@kestro.invalid>");
}

TEST_F(SharedHostTest, KeySlotsUseTheTreeSigner) {
    SharedHost shared = host();
    SkHost* t = shared.raw();
    // Forty hex digits, the shape of a SHA-1 object name. No such tree is in the repository:
    // signing works on the name alone.
    const std::string tree(40, 'c');
    const auto note = t->sign(t, tree);
    ASSERT_TRUE(note);
    EXPECT_TRUE(signer->verify(tree, *note));
    EXPECT_EQ(t->verify(t, tree, *note), 1);
    // A note with a newline at its end still verifies. A different tree and a malformed note both
    // give 0 rather than an error.
    EXPECT_EQ(t->verify(t, tree, *note + "\n"), 1);
    EXPECT_EQ(t->verify(t, std::string(40, 'd'), *note), 0);
    EXPECT_EQ(t->verify(t, tree, "garbage"), 0);

    std::array<uint8_t, KPQ_P256_PUBLIC_BYTES> point{};
    std::array<uint8_t, KPQ_SEED_BYTES> seed{}, expectedSeed{};
    // The result counts what was filled in: 2 for the public point and the seed, 1 further down
    // for the point alone.
    EXPECT_EQ(t->tree_key(t, point, seed), 2);
    EXPECT_EQ(point, signer->key().publicX963());
    ASSERT_TRUE(signer->copySeed(expectedSeed));
    EXPECT_EQ(seed, expectedSeed);

    // The two p256 slots take bytes that are already framed, so the caller frames the tree name
    // first, when signing as well as when verifying.
    const auto framed = kpq_tree_signed_bytes(tree);
    std::array<uint8_t, KPQ_P256_SIGNATURE_BYTES> signature{};
    EXPECT_EQ(t->p256_sign(t, framed, signature), 1);
    EXPECT_EQ(t->p256_verify(t, framed, signature), 1);
    EXPECT_TRUE(signer->key().verifyRaw(framed, signature));
    EXPECT_EQ(t->p256_verify(t, kpq_tree_signed_bytes(std::string(40, 'd')), signature), 0);

    std::array<uint8_t, 32> first{}, second{};
    EXPECT_EQ(t->random(t, first), 1);
    EXPECT_EQ(t->random(t, second), 1);
    // Two draws of 32 random bytes match with a chance of 1 in 2^256, so this does not fail by
    // accident.
    EXPECT_NE(first, second);

    // Without a seed the host has the classical key only.
    fs::permissions(dir / "keys" / "tree.pem.mldsa44", fs::perms(0644));
    const TreeSigner classical(paths);
    SharedHost plain(git, classical, app);
    // Filled with a known pattern, so that any write to the seed would show. A caller must look at
    // the return value before using the buffer.
    seed.fill(0x11);
    const auto untouched = seed;
    EXPECT_EQ(plain.raw()->tree_key(plain.raw(), point, seed), 1);
    EXPECT_EQ(point, classical.key().publicX963());
    EXPECT_EQ(seed, untouched);
}

TEST_F(SharedHostTest, FileSlots) {
    SharedHost shared = host();
    SkHost* t = shared.raw();
    const std::string file = (dir / "f").string();
    const std::string bytes("one\0two", 7);

    EXPECT_EQ(t->write_file(t, file, bytes), 0);
    EXPECT_EQ(t->read_file(t, file), bytes);
    EXPECT_EQ(t->write_file(t, file, "replaced"), 0);
    EXPECT_EQ(t->read_file(t, file), "replaced");
    EXPECT_EQ(t->read_file(t, (dir / "missing").string()), std::nullopt);
    EXPECT_EQ(t->read_file(t, dir.path().string()), std::nullopt);
    EXPECT_EQ(t->write_file(t, (dir / "no" / "folder").string(), "x"), -1);
    EXPECT_THAT(shared.error(), HasSubstr((dir / "no" / "folder").string()));

    // A missing item is nothing to remove, and the failure text stays as it was.
    t->fail(t, "earlier failure");
    EXPECT_EQ(t->remove_file(t, (dir / "missing").string()), 1);
    // A path below a plain file cannot exist, so it counts as missing (1) and not as a failure
    // (-1).
    EXPECT_EQ(t->remove_file(t, (dir / "f" / "below-a-file").string()), 1);
    EXPECT_EQ(shared.error(), "earlier failure");
    test::writeFile(dir / "tree" / "a" / "b", "x");
    // Despite its name, this slot also removes a folder with everything in it, unlike remove_dir
    // and unlink_file.
    EXPECT_EQ(t->remove_file(t, (dir / "tree").string()), 0);
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(t->remove_file(t, file), 0);
    EXPECT_FALSE(fs::exists(file));

    fs::create_directories(dir / "full" / "inner");
    // remove_dir takes only an empty folder, so the inner one has to go first. A full folder, a
    // missing one and a plain file all give -1, and none of them sets an error text.
    EXPECT_EQ(t->remove_dir(t, (dir / "full").string()), -1);
    EXPECT_EQ(t->remove_dir(t, (dir / "full" / "inner").string()), 0);
    EXPECT_EQ(t->remove_dir(t, (dir / "full").string()), 0);
    EXPECT_EQ(t->remove_dir(t, (dir / "full").string()), -1);
    test::writeFile(dir / "plain", "x");
    EXPECT_EQ(t->remove_dir(t, (dir / "plain").string()), -1);
    EXPECT_EQ(shared.error(), "earlier failure");

    fs::create_symlink(dir / "plain", dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    EXPECT_EQ(t->file_kind(t, (dir / "plain").string()), 1);
    // Links are not followed: a link to a plain file gives 2, the answer for anything that exists
    // but is not a plain file, and a dangling link is 2 rather than 0.
    EXPECT_EQ(t->file_kind(t, (dir / "link").string()), 2);
    EXPECT_EQ(t->file_kind(t, (dir / "dangling").string()), 2);
    EXPECT_EQ(t->file_kind(t, dir.path().string()), 2);
    EXPECT_EQ(t->file_kind(t, (dir / "missing").string()), 0);

    // The item itself, links not followed, with its modification time.
    fs::create_directories(dir / "folder");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    struct Kind {
        std::string name;
        int kind;
    };
    // item tells apart what file_kind lumps together: 1 file, 2 folder, 3 link, 4 anything else,
    // and 0 when nothing is there.
    for (const Kind& expected : std::vector<Kind>{
             {"plain", 1}, {"folder", 2}, {"link", 3}, {"dangling", 3}, {"fifo", 4}, {"missing", 0}, {"plain/below", 0}})
        EXPECT_EQ(t->item(t, (dir / expected.name).string()).kind, expected.kind) << expected.name;
    // The file is dated 90 seconds back, so its age should be about 90000 ms. The bounds allow a
    // second for rounding below and 30 seconds for a slow machine above. This holds only if
    // modified_ms and now_ms count from the same epoch.
    fs::last_write_time(dir / "plain", fs::file_time_type::clock::now() - std::chrono::seconds(90));
    const double age = t->now_ms(t) - t->item(t, (dir / "plain").string()).modified_ms;
    EXPECT_GT(age, 89000);
    EXPECT_LT(age, 120000);

    // Unlinking removes a file or a link itself, never a folder.
    EXPECT_EQ(t->unlink_file(t, (dir / "link").string()), 0);
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_TRUE(fs::exists(dir / "plain"));
    EXPECT_EQ(t->unlink_file(t, (dir / "fifo").string()), 0);
    EXPECT_EQ(t->unlink_file(t, (dir / "missing").string()), 1);
    EXPECT_EQ(t->unlink_file(t, (dir / "plain" / "below").string()), 1);
    EXPECT_EQ(shared.error(), "earlier failure");
    test::writeFile(dir / "folder" / "inside", "x");
    EXPECT_EQ(t->unlink_file(t, (dir / "folder").string()), -1);
    EXPECT_THAT(shared.error(), HasSubstr("Could not remove " + (dir / "folder").string()));
    EXPECT_TRUE(fs::exists(dir / "folder" / "inside"));

    EXPECT_EQ(t->copy_file(t, (dir / "plain").string(), (dir / "copy").string()), 0);
    EXPECT_EQ(test::readFile(dir / "copy"), "x");
    // The target exists from the copy just made, so the second copy fails instead of overwriting
    // it.
    EXPECT_EQ(t->copy_file(t, (dir / "plain").string(), (dir / "copy").string()), -1);
    EXPECT_THAT(shared.error(), HasSubstr("Could not copy " + (dir / "plain").string()));
    EXPECT_EQ(t->copy_file(t, (dir / "missing").string(), (dir / "other").string()), -1);
}

TEST_F(SharedHostTest, UnsetHooksBehaveAsDocumented) {
    SharedHost shared = host();
    SkHost* t = shared.raw();
    // With no hook set, the slots that need a real answer fail with a text of their own. The two
    // checks let the commit pass (0 from take_published, 1 from known_good_allowed), and the host
    // reports no known good version.
    EXPECT_EQ(t->fetch_published(t), std::nullopt);
    EXPECT_EQ(shared.error(), "nothing to fetch the published version with");
    EXPECT_EQ(t->go_back(t, 1), -1);
    EXPECT_EQ(shared.error(), "nothing to go back with");
    EXPECT_EQ(t->take_published(t, "abc"), 0);
    EXPECT_EQ(t->known_good_allowed(t, "abc"), 1);
    EXPECT_EQ(t->has_known_good(t), 0);
    // These four return nothing; the test is that they can be called with no hook behind them.
    t->progress(t, "step", 0.1, 0.2);
    t->restoring(t, "step", 0.1, 0.2);
    t->note_returned_from(t, "abc");
    t->forget_deps(t);
}

TEST_F(SharedHostTest, HooksAnswerThroughTheirSlots) {
    SharedHost shared = host();
    SkHost* t = shared.raw();
    std::vector<std::string> calls;
    // The hooks are assigned after the table was taken, so each slot has to look up its hook at
    // the time of the call.
    shared.progress = [&](std::string_view text, double done, double target) {
        calls.push_back("progress " + std::string(text) + " " + std::to_string(done) + " " + std::to_string(target));
    };
    shared.restoring = [&](std::string_view text, double done, double target) {
        calls.push_back("restoring " + std::string(text) + " " + std::to_string(done) + " " + std::to_string(target));
    };
    shared.noteReturnedFrom = [&](std::string_view commit) { calls.push_back("returned " + std::string(commit)); };
    shared.forgetDeps = [&] { calls.push_back("forget"); };
    shared.fetchPublished = [] { return std::string(40, 'e'); };
    shared.hasKnownGood = [] { return true; };
    shared.knownGoodAllowed = [](std::string_view commit) { return commit == "good"; };
    shared.takePublished = [](std::string_view commit) {
        // The hook has no return value and refuses by throwing. The slot turns that into -1 and
        // keeps the message as the error text.
        if (commit != "fine") throw LauncherError("The app release " + std::string(commit) + " is refused: no.");
    };
    bool wentBack = true;
    shared.goBack = [&](bool own) {
        calls.push_back(own ? "back with own changes" : "back without");
        return wentBack;
    };

    t->progress(t, "Updating Kestro…", 0.3, 0.4);
    t->restoring(t, "Restoring the last working version…", 0, 0.3);
    t->note_returned_from(t, "abc");
    t->forget_deps(t);
    // True from the hook becomes 0 and false becomes 1, the reverse of the usual conversion. That
    // leaves -1 for a hook that throws or is not set.
    EXPECT_EQ(t->go_back(t, 1), 0);
    wentBack = false;
    EXPECT_EQ(t->go_back(t, 0), 1);
    // std::to_string writes six decimals, so 0.3 appears as 0.300000. ElementsAre also checks the
    // order of the calls.
    EXPECT_THAT(calls, ElementsAre("progress Updating Kestro… 0.300000 0.400000",
                                   "restoring Restoring the last working version… 0.000000 0.300000", "returned abc",
                                   "forget", "back with own changes", "back without"));

    EXPECT_EQ(t->fetch_published(t), std::string(40, 'e'));
    EXPECT_EQ(t->has_known_good(t), 1);
    EXPECT_EQ(t->known_good_allowed(t, "good"), 1);
    EXPECT_EQ(t->known_good_allowed(t, "bad"), 0);
    EXPECT_EQ(t->take_published(t, "fine"), 0);
    EXPECT_EQ(t->take_published(t, "tip"), -1);
    EXPECT_EQ(shared.error(), "The app release tip is refused: no.");
}

TEST_F(SharedHostTest, AHookThatThrowsNeverLeavesItsSlot) {
    SharedHost shared = host();
    SkHost* t = shared.raw();
    shared.fetchPublished = []() -> std::string { throw RetryableError(RetryKind::network, "Check your connection."); };
    shared.goBack = [](bool) -> bool { throw LauncherError("Could not go back."); };
    shared.takePublished = [](std::string_view) { throw std::runtime_error("vetoed"); };
    shared.hasKnownGood = []() -> bool { throw std::runtime_error("x"); };
    shared.knownGoodAllowed = [](std::string_view) -> bool { throw std::runtime_error("x"); };
    shared.progress = [](std::string_view, double, double) { throw std::runtime_error("x"); };
    // An int is not a std::exception, so catching that type alone would let this one out of the
    // slot.
    shared.restoring = [](std::string_view, double, double) { throw 42; };
    shared.noteReturnedFrom = [](std::string_view) { throw std::runtime_error("x"); };
    shared.forgetDeps = [] { throw std::runtime_error("x"); };

    EXPECT_EQ(t->fetch_published(t), std::nullopt);
    EXPECT_EQ(shared.error(), "Check your connection.");
    EXPECT_EQ(t->go_back(t, 1), -1);
    EXPECT_EQ(shared.error(), "Could not go back.");
    EXPECT_EQ(t->take_published(t, "abc"), -1);
    EXPECT_EQ(shared.error(), "vetoed");
    EXPECT_EQ(t->has_known_good(t), 0);
    // A hook that throws counts as a refusal, although a hook that is not set allows the commit.
    EXPECT_EQ(t->known_good_allowed(t, "abc"), 0);
    t->progress(t, "x", 0, 0);
    t->restoring(t, "x", 0, 0);
    t->note_returned_from(t, "abc");
    t->forget_deps(t);
    // The slots called since take_published swallow their exceptions without recording them, so
    // the last text stays.
    EXPECT_EQ(shared.error(), "vetoed");
}

TEST_F(SharedHostTest, ErrorLogAndTime) {
    SharedHost shared = host();
    SkHost* t = shared.raw();
    // "%.12s" prints at most 12 characters, which shortens each 40-character name.
    sk_failf(t, "HEAD is %.12s, not %.12s.", std::string(40, 'a').c_str(), std::string(40, 'b').c_str());
    // Copied into a string of its own, so that the next fail() cannot change it.
    const std::string first = t->error(t);
    EXPECT_EQ(first, "HEAD is aaaaaaaaaaaa, not bbbbbbbbbbbb.");
    t->fail(t, "");
    EXPECT_EQ(t->error(t), "");
    EXPECT_EQ(first, "HEAD is aaaaaaaaaaaa, not bbbbbbbbbbbb.");

    LogCapture log;
    sk_logf(t, "signing: signed %.12s tree %.12s", std::string(40, '1').c_str(), std::string(40, '2').c_str());
    EXPECT_THAT(log.messages(), Contains("signing: signed 111111111111 tree 222222222222"));

    // Reads the same clock before and after the slot, in milliseconds with their fraction, so
    // now_ms must lie between the two without any tolerance.
    const double before =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double now = t->now_ms(t);
    const double after =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    // UTC in whole seconds, for example 2024-01-31T08:05:09Z.
    EXPECT_TRUE(std::regex_match(t->iso_now(t), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << t->iso_now(t);
}

TEST_F(SharedHostTest, FilesChangedInPlaceAreSeenByTheNextGitStatus) {
    git.run({"commit", "-q", "--allow-empty", "-m", "one"}, app, GitTool::identityEnv());
    const fs::path checkout = fs::canonical(app);
    const std::vector<std::string> status{"status", "--porcelain=v1", "--untracked-files=all"};
    // The kept facts are reached through static functions and would outlast this test. The guard
    // stops them on every way out, including a failed assertion or an exception.
    const ScopeExit stopped(RepoFacts::stop);
    SharedHost shared(git, *signer, checkout);
    SkHost* t = shared.raw();
    test::writeFile(checkout / "kept", "x");

    using Slot = std::function<void()>;
    // Each entry pairs a change with the status expected after it. The order matters, as the steps
    // build on each other: "added" is written, "kept" is copied to "copy", "copy" is removed, then
    // "added" is unlinked, which leaves only "kept".
    const std::vector<std::pair<std::string, Slot>> slots{
        {"?? added\n?? kept\n", [&] { t->write_file(t, (checkout / "added").string(), "x"); }},
        {"?? added\n?? copy\n?? kept\n", [&] { t->copy_file(t, (checkout / "kept").string(), (checkout / "copy").string()); }},
        {"?? added\n?? kept\n", [&] { t->remove_file(t, (checkout / "copy").string()); }},
        {"?? kept\n", [&] { t->unlink_file(t, (checkout / "added").string()); }},
    };
    // Each round first gets a status answer kept, then changes the folder through a slot and asks
    // again. If the slot did not cause the kept answer to be dropped, the second call would return
    // the listing from before the change.
    for (const auto& [expected, change] : slots) {
        RepoFacts::keep(checkout);
        git.readAhead(checkout, {status}, {});
        git.raw(status, checkout);  // read ahead, now kept
        change();
        EXPECT_EQ(git.raw(status, checkout).stdout, expected);
    }
}
