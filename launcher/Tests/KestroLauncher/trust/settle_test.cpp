// Settling a move of HEAD cut short, on real checkouts in the states a killed
// git or launcher leaves, through the launcher's own host table.

#include "LauncherUI/source_keeper.h"
#include "foundation/shell.h"
#include "support/checkout.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace kestro;
using namespace kestro::test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

std::string lines(char tag, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += tag + std::string("-line ") + std::to_string(i) + "\n";
    return text;
}

// Two signed versions, A and B, made once per test program. In git's order
// of writing: add/inner.txt and added exist in B only, big (about 400 KB)
// differs, gone exists in A only, s1 to s3 differ, and tool.sh only changes
// its mode.
struct Versions {
    TempDir dir;
    Install mine = Install::make(dir / "mine");
    Checkout checkout{dir.path()};
    std::string A, B;
    const std::string bigA = lines('A', 25000), bigB = lines('B', 25000);

    static Versions& get() {
        static Versions versions;
        return versions;
    }

    Versions() {
        A = checkout.commit({{"big", bigA}, {"gone", "gone\n"}, {"s1", "1a\n"}, {"s2", "2a\n"}, {"s3", "3a\n"},
                             {"tool.sh", "#!/bin/sh\n"}, {"keep.txt", "keep\n"}},
                            "A");
        sign();
        B = checkout.commit({{"add/inner.txt", "inner\n"}, {"added", "added\n"}, {"big", bigB}, {"gone", std::nullopt},
                             {"s1", "1b\n"}, {"s2", "2b\n"}, {"s3", "3b\n"}},
                            "B");
        fs::permissions(checkout.app / "tool.sh", fs::perms::owner_exec, fs::perm_options::add);
        checkout.run({"commit", "-q", "--amend", "-a", "--no-edit"}, checkout.maker());
        B = checkout.run({"rev-parse", "HEAD"});
        sign();
        checkout.run({"reset", "-q", "--hard", A});
    }

    void sign() {
        SharedHost host = checkout.host(mine);
        if (!sk_sign_head(host.raw())) throw std::runtime_error(host.error());
    }
};

class SettleTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv home{"HOME", (dir / "home").string()};
    Versions& v = Versions::get();
    fs::path app = dir / "app";
    GitTool git = v.checkout.git;
    fs::path journal = app / ".git" / "kestro-apply-journal.json";

    void SetUp() override {
        const ShellResult copied = Shell::run("/bin/cp", {"-a", v.checkout.app.string(), app.string()}, {}, {});
        ASSERT_EQ(copied.code, 0) << copied.stderr;
    }

    std::string run(const std::vector<std::string>& arguments, const EnvMap& env = {}) const {
        return git.run(arguments, app, env);
    }
    SharedHost host() const { return SharedHost(git, *v.mine.signer, app); }
    std::vector<std::string> settle() const {
        LogCapture log;
        SharedHost shared = host();
        sk_settle_interrupted_move(shared.raw());
        return log.messages("settle: ");
    }
    void writeJournal(const std::string& from, const std::string& to, const std::string& extra = "",
                      const std::string& phase = "moving") const {
        writeFile(journal, "{\"from\":\"" + from + "\",\"to\":\"" + to + "\",\"phase\":\"" + phase + "\"" + extra + "}");
    }
    // git moving the files to the revision, killed by a file-size limit while
    // writing big: a partial file, a stale index.lock, HEAD unmoved.
    void killedMove(const std::string& to) const {
        const ShellResult killed = Shell::run(
            "/bin/sh", {"-c", "ulimit -f 100; exec \"$0\" reset --hard --quiet \"$1\"", git.bin, to}, app, git.baseEnv);
        ASSERT_NE(killed.code, 0);
    }
    std::string status() const { return run({"status", "--porcelain=v1", "--untracked-files=all"}); }
    std::string head() const { return run({"rev-parse", "HEAD"}); }
    std::string file(const std::string& path) const { return readFile(app / path); }
    bool exists(const std::string& path) const { return fs::symlink_status(app / path).type() != fs::file_type::not_found; }
    std::string summary(const std::string& end, int putBack, int there, int kept, const std::string& phase = "moving") const {
        const std::string target = end == "from" ? v.A : v.B;
        return "settle: Kestro's move " + v.A.substr(0, 12) + " -> " + v.B.substr(0, 12) + " (" + phase +
               ") was cut short; settled on " + end + " " + target.substr(0, 12) + ": " + std::to_string(putBack) +
               " file(s) put back, " + std::to_string(there) + " already there, " + std::to_string(kept) +
               " with other edits kept";
    }
    // Settled on the version: HEAD, index and files are its, nothing else is there.
    void expectAt(const std::string& version) const {
        EXPECT_EQ(head(), version);
        EXPECT_EQ(status(), "");
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_EQ(settle(), std::vector<std::string>{});  // and a second settle has nothing to do
    }
};

}  // namespace

TEST_F(SettleTest, NoJournalNoWord) {
    EXPECT_THAT(settle(), IsEmpty());
    EXPECT_EQ(head(), v.A);
}

TEST_F(SettleTest, JournalWrittenGitNotStarted) {
    SharedHost shared = host();
    ASSERT_EQ(sk_write_journal(shared.raw(), v.A, v.B), 0) << shared.error();
    const std::string text = readFile(journal);
    EXPECT_THAT(text, ::testing::MatchesRegex("\\{\"from\":\"" + v.A + "\",\"to\":\"" + v.B +
                                              "\",\"phase\":\"moving\",\"dirty\":\\[\\],\"at\":[0-9]{13}\\}"));
    EXPECT_THAT(settle(), ElementsAre(summary("from", 0, 8, 0)));
    expectAt(v.A);
}

TEST_F(SettleTest, GitKilledWhileWritingSettlesBackOnFrom) {
    killedMove(v.B);
    ASSERT_EQ(head(), v.A);
    ASSERT_TRUE(fs::exists(app / ".git" / "index.lock"));
    ASSERT_EQ(file("added"), "added\n");
    ASSERT_LT(fs::file_size(app / "big"), v.bigB.size());
    ASSERT_EQ(v.bigB.substr(0, fs::file_size(app / "big")), file("big"));
    ASSERT_FALSE(exists("gone"));
    writeFile(app / "notes.txt", "the user's own\n");
    writeJournal(v.A, v.B);

    EXPECT_THAT(settle(), ElementsAre("settle: removed " + (app / ".git" / "index.lock").string() +
                                          " left by the interrupted move",
                                      summary("from", 4, 4, 0)));
    EXPECT_EQ(file("big"), v.bigA);
    EXPECT_EQ(file("gone"), "gone\n");
    EXPECT_FALSE(exists("added"));
    EXPECT_FALSE(exists("add"));  // the folder the added file left empty
    EXPECT_EQ(file("notes.txt"), "the user's own\n");
    fs::remove(app / "notes.txt");
    expectAt(v.A);
}

TEST_F(SettleTest, APartialWriteGitCantJudgeIsNotTakenForAnEdit) {
    killedMove(v.B);
    writeJournal(v.A, v.B);
    SharedHost shared = host();
    SkHost* t = shared.raw();
    auto real = t->git;
    t->git = [&](SkHost* h, const SkArgs& argv, const SkArgs& env, SkRun& r) {
        // cat-file fails, as git does on a damaged object store
        if (argv[0] == "cat-file") return real(h, {"cat-file", "-t", std::string(40, '0')}, env, r);
        return real(h, argv, env, r);
    };
    LogCapture log;
    sk_settle_interrupted_move(t);
    EXPECT_THAT(log.messages("settle: "),
                ElementsAre(HasSubstr("index.lock"),
                            ::testing::StartsWith("settle: could not settle the move " + v.A.substr(0, 12) + " -> " +
                                                  v.B.substr(0, 12) + ": git cat-file failed: fatal: ")));
    EXPECT_TRUE(fs::exists(journal));
    EXPECT_THAT(settle(), ElementsAre(summary("from", 4, 4, 0)));
    expectAt(v.A);
}

// git killed in a reset after writing some files and before its index: the
// files hold the new content at the same size and modification second as
// the old, so git's stat data takes them for the old. One settle puts the old back.
TEST_F(SettleTest, FilesGitsStatDataTakesForTheOldOnesAreSettledByTheirContent) {
    run({"config", "core.checkStat", "minimal"});  // a stat cache that sees the second and the size only
    const std::vector<std::pair<std::string, std::string>> rewritten = {{"s1", "1b\n"}, {"s2", "2b\n"}, {"s3", "3b\n"}};
    const timespec second[2] = {{1600000000, 0}, {1600000000, 0}};
    for (const auto& [path, bytes] : rewritten)
        ASSERT_EQ(::utimensat(AT_FDCWD, (app / path).c_str(), second, 0), 0);
    run({"update-index", "--refresh"});
    for (const auto& [path, bytes] : rewritten) {
        writeFile(app / path, bytes);
        ASSERT_EQ(::utimensat(AT_FDCWD, (app / path).c_str(), second, 0), 0);
    }
    ASSERT_EQ(status(), "");  // git sees nothing
    writeJournal(v.A, v.B);

    EXPECT_THAT(settle(), ElementsAre(summary("from", 3, 5, 0)));
    EXPECT_EQ(file("s1"), "1a\n");
    EXPECT_EQ(file("s2"), "2a\n");
    EXPECT_EQ(file("s3"), "3a\n");
    expectAt(v.A);
}

TEST_F(SettleTest, HeadMovedButFilesHalfWaySettlesOnTo) {
    killedMove(v.B);
    run({"update-ref", "HEAD", v.B});
    writeJournal(v.A, v.B);
    EXPECT_THAT(settle(), ElementsAre(HasSubstr("left by the interrupted move"), summary("to", 8, 0, 0)));
    EXPECT_EQ(file("big"), v.bigB);
    EXPECT_EQ(file("s1"), "1b\n");
    EXPECT_FALSE(exists("gone"));
    EXPECT_NE(fs::status(app / "tool.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
    expectAt(v.B);
}

// States where git moved everything it was going to, each settled on its end.
TEST_F(SettleTest, WholeStatesSettleOnTheirEnd) {
    struct Row {
        std::string what;
        std::vector<std::string> move;  // git arguments making the state from A
        std::string phase, end;
        int putBack, there;
    };
    const std::vector<Row> rows{
        // Added paths count as there through their index entries; restoring takes them out.
        {"index and files moved, not the ref", {"read-tree", "-u", "--reset", v.B}, "moving", "from", 8, 0},
        {"taken back after the move", {"reset", "-q", "--hard", v.B}, "taking-back", "from", 8, 0},
        {"moved, not signed yet", {"reset", "-q", "--hard", v.B}, "moving", "to", 0, 8},
        {"moved, phase moved", {"reset", "-q", "--hard", v.B}, "moved", "to", 0, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        run({"reset", "-q", "--hard", v.A});
        run(row.move);
        writeJournal(v.A, v.B, "", row.phase);
        EXPECT_THAT(settle(), ElementsAre(summary(row.end, row.putBack, row.there, 0, row.phase)));
        EXPECT_EQ(exists("add"), row.end == "to");
        expectAt(row.end == "from" ? v.A : v.B);
    }
}

TEST_F(SettleTest, EditsOfOthersAreKept) {
    killedMove(v.B);
    writeFile(app / "s2", "edited by another program during the move\n");
    writeFile(app / "added", "also edited\n");
    writeJournal(v.A, v.B);
    EXPECT_THAT(settle(), ElementsAre(HasSubstr("index.lock"), summary("from", 3, 3, 2),
                                      "settle: kept edits in added and more"));
    EXPECT_EQ(file("s2"), "edited by another program during the move\n");
    EXPECT_EQ(file("added"), "also edited\n");
    EXPECT_EQ(file("big"), v.bigA);
    EXPECT_EQ(head(), v.A);
    EXPECT_EQ(status(), "M s2\n?? added");  // only the edits are left
    EXPECT_FALSE(fs::exists(journal));
}

TEST_F(SettleTest, DirtyPathsAreLeftAlone) {
    killedMove(v.B);
    run({"update-ref", "HEAD", v.B});
    writeJournal(v.A, v.B, ",\"dirty\":[\"s3\",\"big\"]");
    EXPECT_THAT(settle(), ElementsAre(HasSubstr("index.lock"), summary("to", 6, 0, 0)));
    EXPECT_EQ(file("s3"), "3a\n");
    EXPECT_LT(fs::file_size(app / "big"), v.bigB.size());
    EXPECT_EQ(file("s2"), "2b\n");
    EXPECT_FALSE(fs::exists(journal));
}

TEST_F(SettleTest, ReceiptKeepsTheJournalOnlyWhenSettledOnTo) {
    run({"reset", "-q", "--hard", v.B});
    writeJournal(v.A, v.B, ",\"receipt\":{\"id\":1}", "moved");
    EXPECT_THAT(settle(), ElementsAre(summary("to", 0, 8, 0, "moved")));
    EXPECT_TRUE(fs::exists(journal));

    writeJournal(v.A, v.B, ",\"receipt\":{\"id\":1}", "taking-back");
    EXPECT_THAT(settle(), ElementsAre(summary("from", 8, 0, 0, "taking-back")));
    expectAt(v.A);
}

TEST_F(SettleTest, JournalsThatLeaveEverythingAsItIs) {
    const std::string C = [&] {
        writeFile(app / "s1", "unsigned\n");
        run({"commit", "-q", "-am", "C"}, v.checkout.maker());
        const std::string made = head();
        run({"reset", "-q", "--hard", v.A});
        return made;
    }();
    writeFile(app / ".git" / "index.lock", "");
    const std::string other(40, 'e');
    struct Case {
        std::string text, line;
    };
    const std::string a = v.A.substr(0, 12), b = v.B.substr(0, 12);
    const std::vector<Case> cases{
        {"{\"from\":\"" + v.A + "\",\"to\":\"" + v.B + "\",\"phase\":\"done\"}",
         "settle: the apply journal can't be read; leaving it to Kestro"},
        {"{\"from\":\"" + run({"rev-parse", "--verify", v.A}).substr(0, 39) + "F\",\"to\":\"" + v.B +
             "\",\"phase\":\"moving\"}",
         "settle: the apply journal can't be read; leaving it to Kestro"},
        {"not json", "settle: the apply journal can't be read; leaving it to Kestro"},
        {"{\"from\":\"" + v.A + "\",\"to\":\"" + v.B + "\",\"phase\":\"kept\"}",
         "settle: Kestro's move " + a + " -> " + b + " went in; Kestro finishes it"},
        {"{\"from\":\"" + other + "\",\"to\":\"" + v.B + "\",\"phase\":\"moving\"}",
         "settle: HEAD " + a + " is neither end of the move " + other.substr(0, 12) + " -> " + b +
             "; nothing of it to settle"},
        {"{\"from\":\"" + v.A + "\",\"to\":\"" + C + "\",\"phase\":\"moving\"}",
         "settle: the move " + a + " -> " + C.substr(0, 12) +
             " isn't between two signed versions; leaving it to the check"},
    };
    for (const Case& c : cases) {
        writeFile(journal, c.text);
        EXPECT_THAT(settle(), ElementsAre(c.line)) << c.text;
        EXPECT_EQ(readFile(journal), c.text);
        EXPECT_TRUE(fs::exists(app / ".git" / "index.lock"));  // locks are only looked at when settling on an end
        EXPECT_EQ(head(), v.A);
    }
}

TEST_F(SettleTest, StaleLocksOfTheMoveAreRemovedOnlyForTheRefHeadIsOn) {
    const fs::path git_ = app / ".git";
    for (const bool detached : {false, true}) {
        SCOPED_TRACE(detached);
        if (detached) run({"checkout", "-q", "--detach", v.A});
        for (const char* name : {"index.lock", "HEAD.lock", "refs/heads/main.lock"}) writeFile(git_ / name, "");
        writeJournal(v.A, v.B);
        std::vector<std::string> expected{"settle: removed " + (git_ / "index.lock").string() + " left by the interrupted move",
                                          "settle: removed " + (git_ / "HEAD.lock").string() + " left by the interrupted move"};
        if (!detached)
            expected.push_back("settle: removed " + (git_ / "refs/heads/main.lock").string() +
                               " left by the interrupted move");
        expected.push_back(summary("from", 0, 8, 0));
        EXPECT_EQ(settle(), expected);
        EXPECT_EQ(fs::exists(git_ / "refs/heads/main.lock"), detached);
        fs::remove(git_ / "refs/heads/main.lock");
    }
}

TEST_F(SettleTest, AFolderAtTheLocksPlaceIsNotRemoved) {
    fs::create_directories(app / ".git" / "index.lock" / "inside");
    writeJournal(v.A, v.B);
    EXPECT_THAT(settle(), ElementsAre(summary("from", 0, 8, 0)));
    EXPECT_TRUE(fs::exists(app / ".git" / "index.lock" / "inside"));
}

TEST_F(SettleTest, NothingIsRemovedThroughALinkedFolder) {
    // The user made add/ a link to a folder of their own that holds inner.txt.
    const fs::path outside = dir / "outside";
    writeFile(outside / "inner.txt", "inner\n");
    writeFile(dir / "elsewhere.txt", "added\n");
    fs::create_directory_symlink(outside, app / "add");
    fs::create_symlink(dir / "elsewhere.txt", app / "added");
    writeJournal(v.A, v.B);
    EXPECT_THAT(settle(), ElementsAre(summary("from", 0, 7, 1), "settle: kept edits in added"));
    EXPECT_EQ(readFile(outside / "inner.txt"), "inner\n");
    EXPECT_EQ(readFile(dir / "elsewhere.txt"), "added\n");
    EXPECT_TRUE(fs::is_symlink(app / "add"));
    EXPECT_FALSE(fs::exists(journal));
}

TEST_F(SettleTest, SettlingCutShortAtAnyStepSettlesAtTheNextStart) {
    // The killed-git state, copied fresh for each try.
    killedMove(v.B);
    writeJournal(v.A, v.B);
    const fs::path state = dir / "state";
    ASSERT_EQ(Shell::run("/bin/cp", {"-a", app.string(), state.string()}, {}, {}).code, 0);
    for (int failAt = 1;; ++failAt) {
        SCOPED_TRACE(failAt);
        fs::remove_all(app);
        ASSERT_EQ(Shell::run("/bin/cp", {"-a", state.string(), app.string()}, {}, {}).code, 0);
        SharedHost cut = host();
        SkHost* t = cut.raw();
        int calls = 0;
        auto real = t->git;
        t->git = [&](SkHost* h, const SkArgs& argv, const SkArgs& env, SkRun& r) {
            if (++calls >= failAt) {  // dead from here on, as a killed launcher
                h->fail(h, "killed");
                return -1;
            }
            return real(h, argv, env, r);
        };
        LogCapture log;
        sk_settle_interrupted_move(t);
        if (calls < failAt) {
            EXPECT_THAT(log.messages("settle: "), Contains(summary("from", 4, 4, 0)));
            break;
        }
        settle();
        EXPECT_EQ(head(), v.A);
        EXPECT_EQ(status(), "");
        EXPECT_FALSE(fs::exists(journal));
        ASSERT_LT(failAt, 100);
    }
}

// A move that turned a file into a folder, or back, can be settled.
TEST_F(SettleTest, FileBecomingAFolder) {
    Checkout& c = v.checkout;
    run({"reset", "-q", "--hard", v.A});
    writeFile(app / "big", "small now\n");
    run({"commit", "-q", "-am", "F"}, c.maker());
    const std::string F = head();
    fs::remove(app / "s1");
    writeFile(app / "s1" / "inside", "a folder now\n");
    run({"add", "-A"});
    run({"commit", "-q", "-m", "G"}, c.maker());
    const std::string G = head();
    for (const auto& commit : {F, G}) {
        SharedHost shared = host();
        ASSERT_TRUE(sk_sign_commit(shared.raw(), commit)) << shared.error();
    }
    const std::string f = F.substr(0, 12), g = G.substr(0, 12);

    // Git finished; the launcher died before signing: settled on to as it is.
    writeFile(journal, "{\"from\":\"" + F + "\",\"to\":\"" + G + "\",\"phase\":\"moving\"}");
    EXPECT_THAT(settle(), ElementsAre("settle: Kestro's move " + f + " -> " + g +
                                      " (moving) was cut short; settled on to " + g +
                                      ": 0 file(s) put back, 2 already there, 0 with other edits kept"));
    EXPECT_EQ(status(), "");
    EXPECT_FALSE(fs::exists(journal));

    // Taken back: the folder becomes the file again.
    writeFile(journal, "{\"from\":\"" + F + "\",\"to\":\"" + G + "\",\"phase\":\"taking-back\"}");
    EXPECT_THAT(settle(), ElementsAre("settle: Kestro's move " + f + " -> " + g +
                                      " (taking-back) was cut short; settled on from " + f +
                                      ": 2 file(s) put back, 0 already there, 0 with other edits kept"));
    EXPECT_EQ(head(), F);
    EXPECT_EQ(file("s1"), "1a\n");
    EXPECT_EQ(status(), "");

    // Back in the folder state with a file of the user's inside: the folder stays.
    run({"reset", "-q", "--hard", G});
    writeFile(app / "s1" / "mine.txt", "the user's\n");
    writeFile(journal, "{\"from\":\"" + F + "\",\"to\":\"" + G + "\",\"phase\":\"taking-back\"}");
    EXPECT_THAT(settle(), ElementsAre("settle: Kestro's move " + f + " -> " + g +
                                          " (taking-back) was cut short; settled on from " + f +
                                          ": 1 file(s) put back, 0 already there, 1 with other edits kept",
                                      "settle: kept edits in s1"));
    EXPECT_EQ(file("s1/mine.txt"), "the user's\n");
    EXPECT_EQ(head(), F);
    EXPECT_EQ(run({"ls-files", "-s", "s1"}).substr(0, 7), "100644 ");
}

// A move that only changes a file's mode is settled too.
TEST_F(SettleTest, ModeOnlyMove) {
    // HEAD on B, and every file but tool.sh too, in the index and the working tree.
    run({"update-ref", "HEAD", v.B});
    run({"restore", "--source=" + v.B, "--staged", "--worktree", "--", ".", ":!tool.sh"});
    ASSERT_EQ(status(), "M  tool.sh");
    writeJournal(v.A, v.B);
    EXPECT_THAT(settle(), ElementsAre(summary("to", 1, 7, 0)));
    expectAt(v.B);
}

// A mode changed by another program during the move is an edit: kept, not
// taken for the end whose content the file has (which no settle could ever
// bring the mode to).
TEST_F(SettleTest, ModeChangedDuringTheMoveIsKept) {
    killedMove(v.B);
    fs::permissions(app / "s1", fs::perms::owner_exec, fs::perm_options::add);
    writeJournal(v.A, v.B);
    EXPECT_THAT(settle(), ElementsAre(HasSubstr("index.lock"), summary("from", 4, 3, 1), "settle: kept edits in s1"));
    EXPECT_EQ(file("s1"), "1a\n");
    EXPECT_NE(fs::status(app / "s1").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(status(), "M s1");
    EXPECT_FALSE(fs::exists(journal));
}

// A `git notes add` killed midway leaves its ref's lock; the next start removes it once it is stale.
TEST_F(SettleTest, StaleSigningLocksGoAtTheNextStart) {
    const fs::path notes = app / ".git" / "refs" / "notes";
    writeFile(notes / "kestro-signed.lock", "");
    writeFile(notes / "kestro-signed-hybrid.lock", "");
    fs::create_directories(app / ".git" / "refs" / "notes" / "other.lock");
    SharedHost shared = host();
    run({"reset", "-q", "--hard", v.B});
    EXPECT_EQ(sk_sign_head(shared.raw()), std::nullopt);
    EXPECT_THAT(shared.error(), HasSubstr("kestro-signed.lock"));

    // Fresh ones may belong to a signing under way.
    EXPECT_THAT(settle(), IsEmpty());
    EXPECT_TRUE(fs::exists(notes / "kestro-signed.lock"));

    const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(61);
    fs::last_write_time(notes / "kestro-signed.lock", old);
    EXPECT_THAT(settle(), ElementsAre("settle: removed " + (notes / "kestro-signed.lock").string() +
                                      " left by an interrupted signing"));
    EXPECT_TRUE(fs::exists(notes / "kestro-signed-hybrid.lock"));
    fs::last_write_time(notes / "kestro-signed-hybrid.lock", old);
    EXPECT_THAT(settle(), ElementsAre(HasSubstr("kestro-signed-hybrid.lock left by an interrupted signing")));
    EXPECT_TRUE(fs::exists(notes / "other.lock"));
    EXPECT_TRUE(sk_sign_head(shared.raw())) << shared.error();

    // Only files are removed.
    fs::create_directories(notes / "kestro-signed.lock");
    fs::last_write_time(notes / "kestro-signed.lock", old);
    EXPECT_THAT(settle(), IsEmpty());
    EXPECT_TRUE(fs::is_directory(notes / "kestro-signed.lock"));
}

// A git killed while it holds the index, HEAD or its branch leaves the lock,
// and every later reset, stash or accept fails on it: the next start removes
// it once it is stale, with or without a journal.
TEST_F(SettleTest, StaleGitLocksGoAtTheNextStart) {
    const fs::path git_ = app / ".git";
    const std::vector<fs::path> locks{git_ / "index.lock", git_ / "HEAD.lock", git_ / "refs/heads/main.lock"};
    const fs::path otherBranch = git_ / "refs/heads/other.lock";
    for (const auto& lock : locks) writeFile(lock, "");
    writeFile(otherBranch, "");
    const auto stuck = Shell::run(git.bin, {"reset", "-q"}, app, git.baseEnv);
    EXPECT_NE(stuck.code, 0);
    EXPECT_THAT(stuck.stderr, HasSubstr("index.lock"));

    // Fresh ones may belong to a git at work.
    EXPECT_THAT(settle(), IsEmpty());
    for (const auto& lock : locks) EXPECT_TRUE(fs::exists(lock)) << lock;

    const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(61);
    for (const auto& lock : locks) fs::last_write_time(lock, old);
    fs::last_write_time(otherBranch, old);
    std::vector<std::string> expected;
    for (const auto& lock : locks) expected.push_back("settle: removed " + lock.string() + " left by an interrupted git");
    EXPECT_EQ(settle(), expected);
    for (const auto& lock : locks) EXPECT_FALSE(fs::exists(lock)) << lock;
    EXPECT_TRUE(fs::exists(otherBranch));  // not the branch HEAD is on
    run({"reset", "-q"});
    run({"update-ref", "HEAD", v.B, v.A});
    EXPECT_EQ(head(), v.B);
}

// A settle killed midway leaves its temporary index and git's lock of it: the
// next settle removes those of processes that no longer run, and nothing of a
// settle that still may.
TEST_F(SettleTest, TemporaryIndexesOfKilledSettlesGo) {
    const fs::path git_ = app / ".git";
    const auto temporary = [&](long pid, const std::string& end = "") {
        return git_ / ("index.kestro-settle-" + std::to_string(pid) + end);
    };
    ChildProcess ended("/bin/true", {}, {}), alsoEnded("/bin/true", {}, {});
    ASSERT_EQ(ended.wait(std::chrono::seconds(20)), 0);
    ASSERT_EQ(alsoEnded.wait(std::chrono::seconds(20)), 0);
    ChildProcess running("/bin/sleep", {"60"}, {});
    const std::vector<fs::path> left{temporary(ended.pid()), temporary(ended.pid(), ".lock")};
    const std::vector<fs::path> kept{temporary(running.pid()), temporary(running.pid(), ".lock"),
                                     git_ / "index.kestro-settle-x1", git_ / "index.kestro-settle-01",
                                     git_ / "index.kestro-settle--5"};
    for (const auto& path : left) fs::copy_file(git_ / "index", path);
    for (const auto& path : kept) fs::copy_file(git_ / "index", path);
    fs::create_directories(temporary(alsoEnded.pid(), ".lock"));

    // Journal or not.
    std::vector<std::string> removed;
    for (const auto& path : left) removed.push_back("settle: removed " + path.string() + " left by an interrupted settle");
    EXPECT_EQ(settle(), removed);
    for (const auto& path : left) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_directory(temporary(alsoEnded.pid(), ".lock")));  // only files go

    // A lock an earlier process of this one's id left would stop the next settle's own temporary index.
    fs::copy_file(git_ / "index", temporary(::getpid(), ".lock"));
    killedMove(v.B);
    writeJournal(v.A, v.B);
    EXPECT_THAT(settle(), Contains(summary("from", 4, 4, 0)));
    expectAt(v.A);
    EXPECT_FALSE(fs::exists(temporary(::getpid(), ".lock")));
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}
