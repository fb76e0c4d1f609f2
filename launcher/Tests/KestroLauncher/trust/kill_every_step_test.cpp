// A published move, a return and a heal, each killed just before its first
// host call, then before its second, and so on until it runs to its end; and
// these and an accept of outside changes with git killed while it writes
// (after its first, second or third lock file), together with the launcher.
// After each kill a fresh process, a minute later, settles the checkout, and
// then: HEAD is one end of the operation, the files and index are HEAD's, the
// user's own files are kept, no journal or temporary index of a settle is
// left, HEAD is signed, and the next move (or accept) works. The kill points are split into shards, each its own
// test, so that they run side by side; the shards of an operation share its
// scenario and what a whole run of it found, made once per build.

#include "LauncherUI/source_keeper.h"
#include "foundation/shell.h"
#include "support/checkout.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

constexpr int kKilled = 9;  // Shell's code for a process SIGKILL ended

const std::string kUserFile = "node_modules/user.txt";
const std::string kUserBytes = "the user's own\n";

using Edits = std::map<std::string, std::optional<std::string>>;

// A scenario being made: an install and its checkout side by side in one
// folder (app, root, keys, home), and the published repository beside them.
struct Making {
    explicit Making(const fs::path& dir) : mine(Install::make(dir)), checkout(dir), published(dir / "published.git") {}

    Install mine;
    Checkout checkout;
    fs::path published;

    std::string run(const std::vector<std::string>& arguments, const EnvMap& env = {}) {
        return checkout.run(arguments, env);
    }
    std::string commit(const Edits& files, const std::string& message) { return checkout.commit(files, message); }
    void at(const std::string& commit) { run({"checkout", "-q", "-f", "-B", "main", commit}); }
    void sign(const std::string& revision) {
        SharedHost host = checkout.host(mine);
        if (!sk_sign_commit(host.raw(), revision)) throw std::runtime_error(host.error());
    }
};

// A published move after a failed start: this install's own commit on top
// of A, merged with the published B, which changes, adds, removes and makes
// files executable. Gives where the next move goes from the start.
std::string makeMove(Making& s) {
    s.run({"init", "-q", "--bare", "-b", "main", s.published.string()});
    const std::string a = s.commit(
        {{".gitignore", "node_modules/\n"}, {"s1", "1a\n"}, {"s2", "2a\n"}, {"gone", "gone\n"}, {"tool.sh", "#!/bin/sh\n"}},
        "A");
    s.commit({{"s1", "1b\n"}, {"gone", std::nullopt}, {"add/inner.txt", "inner\n"}, {"added", "added\n"}}, "B");
    fs::permissions(s.checkout.app / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
    s.run({"commit", "-q", "--amend", "-a", "--no-edit"}, s.checkout.maker());
    s.run({"push", "-q", s.published.string(), "HEAD:refs/heads/main"});
    s.at(a);
    const std::string own = s.commit({{"mine.txt", "mine\n"}}, "own");
    s.sign(a);
    s.sign(own);
    return a;
}

// An automatic return from a failed published version with two commits of
// this install's own on top, and an untracked file to stash.
std::string makeReturn(Making& s) {
    const std::string k = s.commit({{".gitignore", "node_modules/\n"}, {"app.js", "k\n"}, {"lib.js", "lib\n"}}, "K");
    const std::string p = s.commit({{"app.js", "p\n"}}, "P");
    s.commit({{"mine1.txt", "one\n"}}, "own one");
    const std::string o2 = s.commit({{"mine2.txt", "two\n"}}, "own two");
    for (const auto& c : {k, p, o2}) s.sign(c);
    s.run({"update-ref", std::string(SK_KNOWN_GOOD_REF), k});
    s.run({"update-ref", std::string(SK_PUBLISHED_REF), p});
    return k;
}

// A heal of a return commit with a commit of this install's own after it,
// once a fix of the failed version is published.
std::string makeHeal(Making& s) {
    s.run({"init", "-q", "--bare", "-b", "main", s.published.string()});
    const std::string root =
        s.commit({{".gitignore", "node_modules/\n"}, {"app.js", "root\n"}, {"settings", "a\n"}}, "root");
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
    return f;
}

// Changes made outside the launcher, taken in (the shape's edits): a file
// changed, one added, one removed, none of them committed.
std::string makeAccept(Making& s) {
    const std::string a =
        s.commit({{".gitignore", "node_modules/\n"}, {"app.js", "a\n"}, {"lib.js", "lib\n"}, {"old.js", "old\n"}}, "A");
    s.sign(a);
    return "";
}

// An operation's scenario as written here.
struct Shape {
    std::string name;                 // the shards'
    std::string operation;            // the driver's
    int result;                       // what the operation gives when it went through
    bool fromPublished;               // the driver fetches from the published repository
    bool untrackedUserFile;           // the user has an untracked file in the checkout
    Edits edits;                      // the user's, uncommitted, for an accept
    std::string (*make)(Making&);     // the history; gives where the next move goes from the start
};

const Shape kShapes[] = {
    {"move", "pull-forward", 1, true, false, {}, makeMove},
    {"return", "return", 0, false, true, {}, makeReturn},
    {"heal", "heal", 0, true, false, {}, makeHeal},
    {"accept", "accept", 1, false, false,
     {{"app.js", "changed outside\n"}, {"new.js", "added outside\n"}, {"old.js", std::nullopt}}, makeAccept},
};

// A scenario as made: its folder, and what was found when it was made.
struct Scenario {
    const Shape* shape = nullptr;
    fs::path dir;           // app, root, keys, home and published.git
    std::string start;      // HEAD before the operation
    std::string otherWay;   // where the next move goes from the start
    std::string endTree;    // the tree HEAD has when the operation went through
    long calls = 0;         // the host calls of a whole run
    long writing = 0;       // the writing git calls of a whole run

    std::string argument() const { return shape->fromPublished ? (dir / "published.git").string() : ""; }

    // One line each, as some may be empty.
    void save() const {
        writeFile(dir / "found", start + "\n" + otherWay + "\n" + endTree + "\n" + std::to_string(calls) + "\n" +
                                     std::to_string(writing) + "\n");
    }
    // False when the scenario is not (all) made.
    bool load() {
        std::ifstream in(dir / "found");
        std::string counts[2];
        if (!std::getline(in, start) || !std::getline(in, otherWay) || !std::getline(in, endTree) ||
            !std::getline(in, counts[0]) || !std::getline(in, counts[1]))
            return false;
        calls = std::stol(counts[0]);
        writing = std::stol(counts[1]);
        return true;
    }
};

// The scenarios are made once per build, by the first shard that needs one,
// in the build tree; this names the build: every file this program runs from
// (itself and its libraries), the driver and git.
std::string buildIdentity() {
    std::set<std::string> files{KESTRO_SK_KILL_DRIVER, "/usr/bin/git"};
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const size_t path = line.find(" /");
        if (path != std::string::npos) files.insert(line.substr(path + 1));
    }
    std::string text;
    for (const std::string& file : files) {
        struct stat about {};
        if (::stat(file.c_str(), &about) != 0) continue;  // gone since it was mapped
        text += file + ":" + std::to_string(about.st_ino) + ":" + std::to_string(about.st_size) + ":" +
                std::to_string(about.st_mtim.tv_sec) + "." + std::to_string(about.st_mtim.tv_nsec) + ";";
    }
    return std::to_string(std::hash<std::string>{}(text));
}

// An exclusive flock on a file, held for the scope.
class FileLock {
public:
    explicit FileLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0) throw std::runtime_error("can't open " + file.string());
        while (::flock(fd_, LOCK_EX) != 0)
            if (errno != EINTR) throw std::runtime_error("can't lock " + file.string());
    }
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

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
    GitTool plain = plainGit(dir / "home");
    Scenario s;
    std::unique_ptr<TreeSigner> signer;  // the install's, for the checks

    // The operation's scenario: made here under a lock unless a shard of this build made it already.
    void prepare(const Shape& shape) {
        const fs::path all = KESTRO_KILL_SCENARIOS;
        fs::create_directories(all);
        const FileLock lock(all / (shape.name + ".lock"));
        s.shape = &shape;
        s.dir = all / (shape.name + "-" + buildIdentity());
        if (!s.load()) {
            // An earlier build's, or one cut short.
            for (const auto& entry : fs::directory_iterator(all))
                if (entry.is_directory() && entry.path().filename().string().starts_with(shape.name + "-"))
                    fs::remove_all(entry.path());
            make();
            if (HasFailure()) return;
            s.save();
        }
        signer = std::move(Install::make(s.dir).signer);
    }

    void make() {
        {
            Making making(s.dir);
            s.otherWay = s.shape->make(making);
            s.start = making.run({"rev-parse", "HEAD"});
        }
        const fs::path made = s.dir / "app";
        writeFile(made / kUserFile, kUserBytes);
        if (s.shape->untrackedUserFile) writeFile(made / "notes.txt", "uncommitted\n");
        for (const auto& [path, bytes] : s.shape->edits) {
            if (bytes)
                writeFile(made / path, *bytes);
            else
                fs::remove(made / path);
        }
        wholeRun();
    }

    // A fresh copy of the scenario's checkout and launcher root.
    void copy() {
        fs::remove_all(app);
        fs::remove_all(root);
        const ShellResult copied = Shell::run(
            "/bin/cp", {"-a", (s.dir / "app").string(), (s.dir / "root").string(), dir.path().string()}, {}, {});
        ASSERT_EQ(copied.code, 0) << copied.stderr;
    }
    // The driver on the copy: its exit code, and the output when it ran to the end.
    ShellResult drive(const std::string& operation, long killAt, const std::string& killGit = "") {
        EnvMap env{{"PATH", "/usr/bin:/bin"},
                   {"HOME", (dir / "home").string()},
                   {"KESTRO_LAUNCHER_KEY_FILE", (s.dir / "keys" / "tree.pem").string()}};
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env[name] = value;
        if (!killGit.empty()) env["KESTRO_KILL_GIT"] = killGit;
        return Shell::run(KESTRO_SK_KILL_DRIVER,
                          {operation, app.string(), root.string(), std::to_string(killAt),
                           operation == s.shape->operation ? s.argument() : ""},
                          dir.path(), env);
    }
    std::string git(const std::vector<std::string>& arguments) { return plain.run(arguments, app); }
    std::optional<std::string> ref(std::string_view name) {
        const ShellResult found = plain.raw({"rev-parse", "--verify", "--quiet", std::string(name) + "^{commit}"}, app);
        if (found.code != 0) return std::nullopt;
        return git({"rev-parse", std::string(name) + "^{commit}"});
    }

    // HEAD went all the way: to the operation's end, with its ref written first.
    bool wentThrough(const std::string& head) {
        if (git({"rev-parse", head + "^{tree}"}) != s.endTree) return false;
        const std::string& operation = s.shape->operation;
        if (operation == "return") return ref(SK_RETURNED_FROM_REF) == s.start;
        if (operation == "heal" && !ref(SK_HEALED_RETURN_REF)) return false;
        return git({"rev-parse", head + "^"}) == s.start;
    }

    // The next start comes a minute later: what a killed git left is stale by then.
    void aMinuteLater() {
        const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(61);
        for (const auto& entry : fs::recursive_directory_iterator(app / ".git"))
            if (entry.path().extension() == ".lock" && entry.is_regular_file()) fs::last_write_time(entry.path(), old);
    }

    void checkSettled() {
        const std::string head = git({"rev-parse", "HEAD"});
        EXPECT_TRUE(head == s.start || wentThrough(head)) << head;
        EXPECT_FALSE(fs::exists(app / ".git" / std::string(SK_JOURNAL_FILE)));
        for (const auto& entry : fs::directory_iterator(app / ".git"))
            EXPECT_THAT(entry.path().filename().string(), ::testing::Not(::testing::HasSubstr(".kestro-settle-")));
        EXPECT_EQ(readFile(app / kUserFile), kUserBytes);
        if (s.shape->operation == "accept") return checkAccepted();
        std::string status = git({"status", "--porcelain=v1", "--untracked-files=all"});
        if (s.shape->untrackedUserFile) {
            // Still here, or stashed by the return.
            if (fs::exists(app / "notes.txt")) {
                EXPECT_EQ(status, "?? notes.txt");
                fs::remove(app / "notes.txt");
            } else {
                EXPECT_EQ(git({"show", "stash@{0}^3:notes.txt"}), "uncommitted");
            }
            status = git({"status", "--porcelain=v1", "--untracked-files=all"});
        }
        EXPECT_EQ(status, "");
        SharedHost next(plain, *signer, app);
        next.setRoot(root);
        EXPECT_EQ(sk_commit_is_signed(next.raw(), head), 1);

        const std::string other = head == s.start ? s.otherWay : s.start;
        EXPECT_EQ(sk_move_head(next.raw(), other, 0, 0), 0) << next.error();
        EXPECT_EQ(git({"rev-parse", "HEAD"}), other);
        EXPECT_EQ(git({"status", "--porcelain=v1", "--untracked-files=all"}), "");
    }

    // The user's files are as they left them, whatever HEAD is; the next
    // start's accept takes them in.
    void checkAccepted() {
        for (const auto& [path, bytes] : s.shape->edits) {
            if (bytes)
                EXPECT_EQ(readFile(app / path), *bytes) << path;
            else
                EXPECT_FALSE(fs::exists(app / path)) << path;
        }
        const ShellResult again = drive("accept", 0);
        ASSERT_EQ(again.code, 0) << again.stderr;
        EXPECT_THAT(again.stdout, ::testing::MatchesRegex("calls [0-9]+ result 1\n")) << again.stderr;
        const std::string accepted = git({"rev-parse", "HEAD"});
        EXPECT_EQ(git({"rev-parse", "HEAD^{tree}"}), s.endTree);
        EXPECT_EQ(git({"rev-parse", "HEAD^"}), s.start);
        EXPECT_EQ(git({"status", "--porcelain=v1", "--untracked-files=all"}), "");
        SharedHost next(plain, *signer, app);
        next.setRoot(root);
        EXPECT_EQ(sk_commit_is_signed(next.raw(), accepted), 1);
    }

    // Once through, for where it ends: the counts of host calls and of writing git calls.
    void wholeRun() {
        copy();
        const ShellResult whole = drive(s.shape->operation, 0, "0:0:0");
        ASSERT_EQ(whole.code, 0) << whole.stderr;
        ASSERT_THAT(whole.stdout, ::testing::MatchesRegex("calls [0-9]+ result " + std::to_string(s.shape->result) +
                                                          " git [0-9]+\n"))
            << whole.stderr;
        ASSERT_EQ(std::sscanf(whole.stdout.c_str(), "calls %ld result %*d git %ld", &s.calls, &s.writing), 2);
        s.endTree = git({"rev-parse", "HEAD^{tree}"});
        EXPECT_TRUE(wentThrough(git({"rev-parse", "HEAD"})));
    }

    // Kills the operation as told, then settles it as the next start does and checks the checkout.
    void cutAndSettle(long killAt, const std::string& killGit) {
        copy();
        const ShellResult cut = drive(s.shape->operation, killAt, killGit);
        ASSERT_EQ(cut.code, kKilled) << cut.stdout << cut.stderr;
        aMinuteLater();
        const ShellResult settled = drive("settle", 0);
        ASSERT_EQ(settled.code, 0) << settled.stderr;
        checkSettled();
    }

    void run(const Shard& shard) {
        const auto shape = std::find_if(std::begin(kShapes), std::end(kShapes),
                                        [&](const Shape& known) { return known.name == shard.operation; });
        ASSERT_NE(shape, std::end(kShapes));
        prepare(*shape);
        if (HasFailure()) return;
        long points = 0;
        if (!shard.git) {
            ASSERT_GT(s.calls, 0);
            for (long killAt = 1 + shard.index; killAt <= s.calls; killAt += shard.of, ++points) {
                SCOPED_TRACE("killed before host call " + std::to_string(killAt) + " of " + std::to_string(s.calls));
                cutAndSettle(killAt, "");
                if (HasFailure()) return;
            }
            std::cout << shard.operation << ": killed before " << points << " of " << s.calls << " host calls\n";
            return;
        }
        ASSERT_GT(s.writing, 0);
        const long cuts = static_cast<long>(std::size(kGitCuts));
        for (long point = shard.index; point < s.writing * cuts; point += shard.of, ++points) {
            const long call = point / cuts + 1;
            const auto [lock, micros] = kGitCuts[static_cast<size_t>(point % cuts)];
            const std::string killGit =
                std::to_string(call) + ":" + std::to_string(lock) + ":" + std::to_string(micros);
            SCOPED_TRACE("git's writing call " + std::to_string(call) + " of " + std::to_string(s.writing) +
                         " killed after lock " + std::to_string(lock) + " and " + std::to_string(micros) + " us");
            cutAndSettle(0, killGit);
            if (HasFailure()) return;
        }
        std::cout << shard.operation << ": git killed at " << points << " of " << s.writing * cuts << " points\n";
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
