// A published move, a return and a heal, each killed just before its first
// host call, then before its second, and so on until it runs to its end; and
// these and an accept of outside changes with git killed while it writes
// (after its first, second or third lock file), together with the launcher.
// After each kill a fresh process, a minute later, settles the checkout, and
// then: HEAD is one end of the operation, the files and index are HEAD's, the
// user's own files are kept, no journal is left, HEAD is signed, and the next
// move (or accept) works. The kill points are split into shards, each its own
// test, so that they run side by side.

#include "LauncherUI/source_keeper.h"
#include "foundation/shell.h"
#include "support/checkout.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

constexpr int kKilled = 9;  // Shell's code for a process SIGKILL ended
constexpr int kMostSteps = 1000;

const std::string kUserFile = "node_modules/user.txt";
const std::string kUserBytes = "the user's own\n";

// One prepared checkout, its launcher root and published repository, made
// once per test program; every step runs on a fresh copy.
struct Scenario {
    TempDir dir;
    Install mine = Install::make(dir / "mine");
    Checkout checkout{dir / "template"};
    fs::path published = dir / "published.git";
    std::string operation, argument;
    std::string start;      // HEAD before the operation
    std::string otherWay;   // where the next move goes from the start
    std::string endTree;    // the tree HEAD has when the operation went through
    int result = 0;         // what the operation gives when it went through
    bool untrackedUserFile = false;
    std::map<std::string, std::optional<std::string>> edits;  // the user's, uncommitted, for an accept

    std::string run(const std::vector<std::string>& arguments, const EnvMap& env = {}) {
        return checkout.run(arguments, env);
    }
    std::string commit(const std::map<std::string, std::optional<std::string>>& files, const std::string& message) {
        return checkout.commit(files, message);
    }
    void at(const std::string& commit) { run({"checkout", "-q", "-f", "-B", "main", commit}); }
    void sign(const std::string& revision) {
        SharedHost host = checkout.host(mine);
        if (!sk_sign_commit(host.raw(), revision)) throw std::runtime_error(host.error());
    }
    void finish() {
        start = run({"rev-parse", "HEAD"});
        writeFile(checkout.app / kUserFile, kUserBytes);
        if (untrackedUserFile) writeFile(checkout.app / "notes.txt", "uncommitted\n");
        for (const auto& [path, bytes] : edits) {
            if (bytes)
                writeFile(checkout.app / path, *bytes);
            else
                fs::remove(checkout.app / path);
        }
    }
};

// A published move after a failed start: this install's own commit on top
// of A, merged with the published B, which changes, adds, removes and makes
// files executable.
Scenario& moveScenario() {
    static const std::unique_ptr<Scenario> made = [] {
        auto made = std::make_unique<Scenario>();
        Scenario& s = *made;
        s.checkout.run({"init", "-q", "--bare", "-b", "main", s.published.string()});
        const std::string a = s.commit({{".gitignore", "node_modules/\n"}, {"s1", "1a\n"}, {"s2", "2a\n"},
                                        {"gone", "gone\n"}, {"tool.sh", "#!/bin/sh\n"}},
                                       "A");
        s.commit({{"s1", "1b\n"}, {"gone", std::nullopt}, {"add/inner.txt", "inner\n"}, {"added", "added\n"}}, "B");
        fs::permissions(s.checkout.app / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
        s.run({"commit", "-q", "--amend", "-a", "--no-edit"}, s.checkout.maker());
        s.run({"push", "-q", s.published.string(), "HEAD:refs/heads/main"});
        s.at(a);
        const std::string own = s.commit({{"mine.txt", "mine\n"}}, "own");
        s.sign(a);
        s.sign(own);
        s.operation = "pull-forward";
        s.argument = s.published.string();
        s.result = 1;
        s.otherWay = a;
        s.finish();
        return made;
    }();
    return *made;
}

// An automatic return from a failed published version with two commits of
// this install's own on top, and an untracked file to stash.
Scenario& returnScenario() {
    static const std::unique_ptr<Scenario> made = [] {
        auto made = std::make_unique<Scenario>();
        Scenario& s = *made;
        s.checkout.run({"init", "-q", "--bare", "-b", "main", s.published.string()});
        const std::string k = s.commit({{".gitignore", "node_modules/\n"}, {"app.js", "k\n"}, {"lib.js", "lib\n"}}, "K");
        const std::string p = s.commit({{"app.js", "p\n"}}, "P");
        s.commit({{"mine1.txt", "one\n"}}, "own one");
        const std::string o2 = s.commit({{"mine2.txt", "two\n"}}, "own two");
        for (const auto& c : {k, p, o2}) s.sign(c);
        s.run({"update-ref", std::string(SK_KNOWN_GOOD_REF), k});
        s.run({"update-ref", std::string(SK_PUBLISHED_REF), p});
        s.operation = "return";
        s.otherWay = k;
        s.untrackedUserFile = true;
        s.finish();
        return made;
    }();
    return *made;
}

// A heal of a return commit with a commit of this install's own after it,
// once a fix of the failed version is published.
Scenario& healScenario() {
    static const std::unique_ptr<Scenario> made = [] {
        auto made = std::make_unique<Scenario>();
        Scenario& s = *made;
        s.checkout.run({"init", "-q", "--bare", "-b", "main", s.published.string()});
        const std::string root = s.commit({{".gitignore", "node_modules/\n"}, {"app.js", "root\n"}, {"settings", "a\n"}},
                                          "root");
        const std::string k = s.commit({{"app.js", "k\n"}}, "K");
        s.at(root);
        const std::string f = s.commit({{"app.js", "f\n"}, {"feature.js", "feature\n"}}, "F");
        const std::string fix = s.commit({{"fix.js", "fix\n"}}, "S");
        s.run({"push", "-q", s.published.string(), fix + ":refs/heads/main"});
        s.at(f);
        s.sign(k);
        s.sign(f);
        s.run({"update-ref", std::string(SK_KNOWN_GOOD_REF), k});
        {
            SharedHost host = s.checkout.host(s.mine);
            if (sk_return_to_known_good(host.raw(), 0) != 0) throw std::runtime_error(host.error());
        }
        const std::string mine = s.commit({{"settings", "mine\n"}}, "mine");
        s.sign(mine);
        s.operation = "heal";
        s.argument = s.published.string();
        s.otherWay = f;
        s.finish();
        return made;
    }();
    return *made;
}

// Changes made outside the launcher, taken in: a file changed, one added, one
// removed, none of them committed.
Scenario& acceptScenario() {
    static const std::unique_ptr<Scenario> made = [] {
        auto made = std::make_unique<Scenario>();
        Scenario& s = *made;
        const std::string a = s.commit(
            {{".gitignore", "node_modules/\n"}, {"app.js", "a\n"}, {"lib.js", "lib\n"}, {"old.js", "old\n"}}, "A");
        s.sign(a);
        s.operation = "accept";
        s.result = 1;
        s.edits = {{"app.js", "changed outside\n"}, {"new.js", "added outside\n"}, {"old.js", std::nullopt}};
        s.finish();
        return made;
    }();
    return *made;
}

Scenario& scenario(const std::string& operation) {
    if (operation == "move") return moveScenario();
    if (operation == "return") return returnScenario();
    if (operation == "heal") return healScenario();
    return acceptScenario();
}

// One test's share of an operation's kill points: those whose number, from
// 0, leaves `index` when divided by `of`.
struct Shard {
    std::string operation;
    bool git;  // kills inside git's writes, else before host calls
    int index, of;
};

void PrintTo(const Shard& shard, std::ostream* out) {
    *out << shard.operation << (shard.git ? " git " : " host ") << shard.index + 1 << " of " << shard.of;
}

// Ways to cut a writing git call short: after its n-th lock file, and that many microseconds.
constexpr std::pair<int, int> kGitCuts[] = {{1, 0}, {1, 2000}, {2, 0}, {3, 0}};

class KillEveryStepTest : public ::testing::TestWithParam<Shard> {
protected:
    TempDir dir;
    fs::path app = dir / "app";
    fs::path root = dir / "root";

    void copy(const Scenario& s) {
        fs::remove_all(app);
        fs::remove_all(root);
        for (const auto& [from, to] : {std::pair{s.checkout.app, app}, std::pair{s.mine.root, root}}) {
            const ShellResult copied = Shell::run("/bin/cp", {"-a", from.string(), to.string()}, {}, {});
            ASSERT_EQ(copied.code, 0) << copied.stderr;
        }
    }
    // The driver on the copy: its exit code, and the output when it ran to the end.
    ShellResult drive(const Scenario& s, const std::string& operation, long killAt, const std::string& killGit = "") {
        EnvMap env{{"PATH", "/usr/bin:/bin"},
                   {"HOME", (dir / "home").string()},
                   {"KESTRO_LAUNCHER_KEY_FILE", (s.dir / "mine" / "keys" / "tree.pem").string()}};
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env[name] = value;
        if (!killGit.empty()) env["KESTRO_KILL_GIT"] = killGit;
        return Shell::run(KESTRO_SK_KILL_DRIVER,
                          {operation, app.string(), root.string(), std::to_string(killAt),
                           operation == s.operation ? s.argument : ""},
                          dir.path(), env);
    }
    std::string git(const Scenario& s, const std::vector<std::string>& arguments) {
        return s.checkout.git.run(arguments, app);
    }
    std::optional<std::string> ref(const Scenario& s, std::string_view name) {
        const ShellResult found =
            s.checkout.git.raw({"rev-parse", "--verify", "--quiet", std::string(name) + "^{commit}"}, app);
        if (found.code != 0) return std::nullopt;
        return git(s, {"rev-parse", std::string(name) + "^{commit}"});
    }

    // HEAD went all the way: to the operation's end, with its ref written first.
    bool wentThrough(const Scenario& s, const std::string& head) {
        if (git(s, {"rev-parse", head + "^{tree}"}) != s.endTree) return false;
        if (s.operation == "return") return ref(s, SK_RETURNED_FROM_REF) == s.start;
        if (s.operation == "heal" && !ref(s, SK_HEALED_RETURN_REF)) return false;
        return git(s, {"rev-parse", head + "^"}) == s.start;
    }

    // The next start comes a minute later: what a killed git left is stale by then.
    void aMinuteLater() {
        const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(61);
        for (const auto& entry : fs::recursive_directory_iterator(app / ".git"))
            if (entry.path().extension() == ".lock" && entry.is_regular_file()) fs::last_write_time(entry.path(), old);
    }

    void checkSettled(Scenario& s) {
        const std::string head = git(s, {"rev-parse", "HEAD"});
        EXPECT_TRUE(head == s.start || wentThrough(s, head)) << head;
        EXPECT_FALSE(fs::exists(app / ".git" / std::string(SK_JOURNAL_FILE)));
        EXPECT_EQ(readFile(app / kUserFile), kUserBytes);
        if (s.operation == "accept") return checkAccepted(s);
        std::string status = git(s, {"status", "--porcelain=v1", "--untracked-files=all"});
        if (s.untrackedUserFile) {
            // Still here, or stashed by the return.
            if (fs::exists(app / "notes.txt")) {
                EXPECT_EQ(status, "?? notes.txt");
                fs::remove(app / "notes.txt");
            } else {
                EXPECT_EQ(git(s, {"show", "stash@{0}^3:notes.txt"}), "uncommitted");
            }
            status = git(s, {"status", "--porcelain=v1", "--untracked-files=all"});
        }
        EXPECT_EQ(status, "");
        SharedHost host(s.checkout.git, *s.mine.signer, app);
        EXPECT_EQ(sk_commit_is_signed(host.raw(), head), 1);

        const std::string next = head == s.start ? s.otherWay : s.start;
        EXPECT_EQ(sk_move_head(host.raw(), next, 0, 0), 0) << host.error();
        EXPECT_EQ(git(s, {"rev-parse", "HEAD"}), next);
        EXPECT_EQ(git(s, {"status", "--porcelain=v1", "--untracked-files=all"}), "");
    }

    // The user's files are as they left them, whatever HEAD is; the next
    // start's accept takes them in.
    void checkAccepted(Scenario& s) {
        for (const auto& [path, bytes] : s.edits) {
            if (bytes)
                EXPECT_EQ(readFile(app / path), *bytes) << path;
            else
                EXPECT_FALSE(fs::exists(app / path)) << path;
        }
        const ShellResult again = drive(s, "accept", 0);
        ASSERT_EQ(again.code, 0) << again.stderr;
        EXPECT_THAT(again.stdout, ::testing::MatchesRegex("calls [0-9]+ result 1\n")) << again.stderr;
        const std::string accepted = git(s, {"rev-parse", "HEAD"});
        EXPECT_EQ(git(s, {"rev-parse", "HEAD^{tree}"}), s.endTree);
        EXPECT_EQ(git(s, {"rev-parse", "HEAD^"}), s.start);
        EXPECT_EQ(git(s, {"status", "--porcelain=v1", "--untracked-files=all"}), "");
        SharedHost host(s.checkout.git, *s.mine.signer, app);
        EXPECT_EQ(sk_commit_is_signed(host.raw(), accepted), 1);
    }

    // Once through, for where it ends: the counts of host calls and of writing git calls.
    std::pair<long, long> wholeRun(Scenario& s) {
        copy(s);
        const ShellResult whole = drive(s, s.operation, 0, "0:0:0");
        EXPECT_EQ(whole.code, 0) << whole.stderr;
        EXPECT_THAT(whole.stdout,
                    ::testing::MatchesRegex("calls [0-9]+ result " + std::to_string(s.result) + " git [0-9]+\n"))
            << whole.stderr;
        long calls = 0, writing = 0;
        if (std::sscanf(whole.stdout.c_str(), "calls %ld result %*d git %ld", &calls, &writing) != 2) return {0, 0};
        s.endTree = git(s, {"rev-parse", "HEAD^{tree}"});
        EXPECT_TRUE(wentThrough(s, git(s, {"rev-parse", "HEAD"})));
        return {calls, writing};
    }

    // Kills the operation as told, then settles it as the next start does and checks the checkout.
    void cutAndSettle(Scenario& s, long killAt, const std::string& killGit) {
        copy(s);
        const ShellResult cut = drive(s, s.operation, killAt, killGit);
        ASSERT_EQ(cut.code, kKilled) << cut.stdout << cut.stderr;
        aMinuteLater();
        const ShellResult settled = drive(s, "settle", 0);
        ASSERT_EQ(settled.code, 0) << settled.stderr;
        checkSettled(s);
    }

    void run(const Shard& shard) {
        Scenario& s = scenario(shard.operation);
        const auto [calls, writing] = wholeRun(s);
        if (HasFailure()) return;
        long points = 0;
        if (!shard.git) {
            ASSERT_GT(calls, 0);
            for (long killAt = 1 + shard.index; killAt <= calls; killAt += shard.of, ++points) {
                SCOPED_TRACE("killed before host call " + std::to_string(killAt) + " of " + std::to_string(calls));
                cutAndSettle(s, killAt, "");
                if (HasFailure()) return;
            }
            std::cout << s.operation << ": killed before " << points << " of " << calls << " host calls\n";
            return;
        }
        ASSERT_GT(writing, 0);
        const long cuts = static_cast<long>(std::size(kGitCuts));
        for (long point = shard.index; point < writing * cuts; point += shard.of, ++points) {
            const long call = point / cuts + 1;
            const auto [lock, micros] = kGitCuts[static_cast<size_t>(point % cuts)];
            const std::string killGit =
                std::to_string(call) + ":" + std::to_string(lock) + ":" + std::to_string(micros);
            SCOPED_TRACE("git's writing call " + std::to_string(call) + " of " + std::to_string(writing) +
                         " killed after lock " + std::to_string(lock) + " and " + std::to_string(micros) + " us");
            cutAndSettle(s, 0, killGit);
            if (HasFailure()) return;
        }
        std::cout << s.operation << ": git killed at " << points << " of " << writing * cuts << " points\n";
    }
};

TEST_P(KillEveryStepTest, SettlesAndGoesOn) { run(GetParam()); }

std::vector<Shard> shards() {
    std::vector<Shard> all;
    const auto add = [&](const std::string& operation, bool git, int of) {
        for (int index = 0; index < of; ++index) all.push_back({operation, git, index, of});
    };
    // A few kill points each, so that every shard stays short on a busy machine.
    for (const char* operation : {"move", "return", "heal"}) add(operation, false, 16);
    for (const char* operation : {"move", "return", "heal", "accept"}) add(operation, true, 8);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Shards, KillEveryStepTest, ::testing::ValuesIn(shards()),
                         [](const ::testing::TestParamInfo<Shard>& info) {
                             const Shard& shard = info.param;
                             return shard.operation + (shard.git ? "_git_" : "_host_") + std::to_string(shard.index + 1) +
                                    "_of_" + std::to_string(shard.of);
                         });

}  // namespace
