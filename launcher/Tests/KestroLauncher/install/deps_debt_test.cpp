// The owed-packages record on real checkouts.

#include "install/deps_debt.h"

#include "base/errors.h"
#include "support/checkout.h"
#include "support/file_mode.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kestro;
using namespace kestro::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

using Outcome = DepsDebt::Outcome;

// The names in a folder that begin with the record's name.
std::vector<std::string> recordNames(const fs::path& folder) {
    // Matching by prefix also finds claims such as kestro-deps-repair.json.launcher-123, so a
    // claim that was left behind shows up beside the record.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("kestro-deps-repair.json"))
            found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

// A checkout with one commit, and its record.
struct Repo {
    // The order of these members matters: the checkout is made inside dir, and head comes from a
    // commit in that checkout. They are destroyed in reverse, so the folder outlives the checkout.
    TempDir dir;
    Checkout checkout{dir.path()};
    std::string head = checkout.commit({{"bun.lock", "lock 1\n"}});

    fs::path gitDir() const { return checkout.app / ".git"; }
    fs::path record() const { return gitDir() / "kestro-deps-repair.json"; }
    DepsDebt read() const { return DepsDebt::read(checkout.git, checkout.app); }
    // The value before is the HEAD read ahead of the install, which discharge() compares with the
    // HEAD it finds afterwards.
    Outcome discharge(const DepsDebt& debt, const std::optional<std::string>& before) const {
        return debt.discharge(checkout.git, checkout.app, before);
    }
};

// Inheriting from Repo gives each test a checkout of its own and lets it call these helpers
// directly.
class DepsDebtTest : public ::testing::Test, protected Repo {};

}  // namespace

TEST_F(DepsDebtTest, ACheckoutWithoutGitOwesNothingAndNoGitRuns) {
    fs::remove_all(gitDir());
    // A git that can't start would make the git folder unknown, which counts as owed.
    const GitTool missing{(dir / "no-git").string(), std::nullopt, {}, std::nullopt};
    EXPECT_EQ(DepsDebt::read(missing, checkout.app), DepsDebt{});
    EXPECT_EQ(DepsDebt::read(checkout.git, dir / "nowhere"), DepsDebt{});
}

TEST_F(DepsDebtTest, TheReasonComesFromWhyAndIsUnknownOtherwise) {
    // The record's existence is what makes packages owed, so even an empty file or one that isn't
    // JSON counts. A why that is missing, empty or not a string affects the wording alone.
    const struct {
        std::string bytes;
        std::string why;
    } cases[] = {
        {R"({"why":"electron moved","other":[1,2]})", "electron moved"},
        {"{}", "unknown"},
        {R"({"why":""})", "unknown"},
        {R"({"why":3})", "unknown"},
        {R"(["why"])", "unknown"},
        {"packages, please\n", "unknown"},
        {"", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        writeFile(record(), c.bytes);
        // The bytes are kept exactly as read, because discharge() compares them later to tell
        // whether the record was written again.
        EXPECT_EQ(read(), (DepsDebt{true, record(), c.bytes, c.why}));
    }
}

TEST_F(DepsDebtTest, NoRecordOwesNothingButKnowsWhereItWouldBe) {
    // The location is filled in although nothing is owed, unlike in a checkout without git, where
    // the result is wholly empty.
    EXPECT_EQ(read(), (DepsDebt{.url = record()}));
    LogCapture log;
    EXPECT_EQ(discharge(read(), head), Outcome::settled);
    EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(DepsDebtTest, DoubtCountsAsOwedAndTheInstallThenLeavesTheRecordAlone) {
    // A folder where the record should be can't be read, even by root.
    fs::create_directories(record() / "inside");
    const DepsDebt unreadable = read();
    EXPECT_TRUE(unreadable.owed);
    EXPECT_EQ(unreadable.url, record());
    // Without the bytes there is nothing to compare after the install, so discharge() can't tell
    // whether the record is still the same and leaves it where it is.
    EXPECT_EQ(unreadable.record, std::nullopt);
    EXPECT_EQ(unreadable.why, "its record can't be read: Could not read " + record().string() + ": Is a directory");

    LogCapture log;
    EXPECT_EQ(discharge(unreadable, head), Outcome::settled);
    EXPECT_THAT(log.messages(), ElementsAre("prepare: installed, but the packages owed stay recorded for Kestro (" +
                                            unreadable.why + ")"));
    EXPECT_TRUE(fs::is_directory(record() / "inside"));

    // A .git file that names no repository: git can't tell the git folder.
    fs::remove_all(gitDir());
    writeFile(gitDir(), "gitdir: " + (dir / "gone").string() + "\n");
    // A .git that exists but leads nowhere is doubt and counts as owed, while a missing .git means
    // nothing is owed. No location can be given here.
    EXPECT_EQ(read(), (DepsDebt{.owed = true, .why = "its git dir can't be found"}));
}

// A claim is the record under another name while a discharge is at work. One left by a start that
// ended early has to return, or the debt would be forgotten, and this holds for a claim bearing
// this process's own id too.
TEST_F(DepsDebtTest, AClaimLeftAsideGoesBackBeforeTheRead) {
    const struct {
        std::string what;
        std::string claimName;
        std::optional<std::string> newer;  // a record written after the claim was taken
    } cases[] = {
        {"alone", "kestro-deps-repair.json.launcher-123", std::nullopt},
        {"this process's own", "kestro-deps-repair.json.launcher-" + std::to_string(::getpid()), std::nullopt},
        {"beside a newer record", "kestro-deps-repair.json.launcher-123", R"({"why":"newer"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before left its record in place, which would otherwise look like a newer one
        // here.
        fs::remove(record());
        writeFile(gitDir() / c.claimName, R"({"why":"claimed"})");
        // When both exist the newer record wins and the claim is dropped, since the newer one
        // already says that packages are owed.
        if (c.newer) writeFile(record(), *c.newer);

        LogCapture log;
        const DepsDebt debt = read();
        EXPECT_THAT(log.messages(), ElementsAre("prepare: put back the packages owed record an earlier start left aside"));
        EXPECT_EQ(debt, (DepsDebt{true, record(), c.newer.value_or(R"({"why":"claimed"})"), c.newer ? "newer" : "claimed"}));
        EXPECT_THAT(recordNames(gitDir()), ElementsAre("kestro-deps-repair.json"));
    }
}

TEST_F(DepsDebtTest, AnUnchangedRecordIsTakenAwayAfterTheInstall) {
    writeFile(record(), "not JSON, still the record\n");
    const DepsDebt debt = read();
    LogCapture log;
    EXPECT_EQ(discharge(debt, head), Outcome::settled);
    EXPECT_THAT(log.messages(), ElementsAre("prepare: the packages owed (unknown) are in at " + head.substr(0, 12)));
    EXPECT_THAT(recordNames(gitDir()), IsEmpty());
}

// Each case changes one thing between read() and discharge(), where the install would run. Settled
// doesn't mean that the record is gone: it stays when HEAD can't be read or the claim fails. Other
// bytes or a moved HEAD give changedDuringInstall.
TEST_F(DepsDebtTest, WhatHappenedDuringTheInstallDecidesTheDischarge) {
    const std::string before = R"({"why":"repair"})";
    const struct {
        std::string what;
        std::function<void(Repo&)> during;  // what the application did while the install ran
        Outcome outcome;
        std::optional<std::string> left;  // the record afterwards
        // Commit ids and paths differ from run to run, so the expected lines carry marks in braces
        // that the loop fills in.
        std::vector<std::string> lines;
    } cases[] = {
        {"written again with other bytes",
         [](Repo& t) { writeFile(t.record(), R"({"why":"again"})"); },
         Outcome::changedDuringInstall,
         R"({"why":"again"})",
         {"prepare: the packages owed were recorded again during the install"}},
        {"written again with the same bytes", [&](Repo& t) { writeFile(t.record(), before); },
         Outcome::settled, std::nullopt, {"prepare: the packages owed (repair) are in at {head12}"}},
        {"deleted", [](Repo& t) { fs::remove(t.record()); }, Outcome::settled, std::nullopt, {}},
        {"HEAD moved", [](Repo& t) { t.checkout.commit({{"bun.lock", "lock 2\n"}}); },
         Outcome::changedDuringInstall, before, {"prepare: HEAD moved from {head12} to {now12} during the install"}},
        {"HEAD unreadable", [](Repo& t) { writeFile(t.gitDir() / "HEAD", "garbage\n"); }, Outcome::settled,
         before, {"prepare: HEAD can't be read after the install; the packages owed stay recorded"}},
        {"a folder in the way of the claim",
         [](Repo& t) {
             // A folder with content at the claim's name for this process keeps the record from
             // being moved there, so discharge() has to give up and leave the record as it was.
             fs::create_directories(t.gitDir() / ("kestro-deps-repair.json.launcher-" + std::to_string(::getpid())) / "x");
         },
         Outcome::settled, before, {"prepare: could not take up {record}: Is a directory; Kestro installs again"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Some cases move or ruin HEAD, so each one needs a new repository.
        Repo t;
        writeFile(t.record(), before);
        const DepsDebt debt = t.read();
        // Noted before anything happens, to tell later whether a record that stayed is the same
        // file or a rewritten one.
        const ino_t inode = inodeOf(t.record());

        c.during(t);
        // The capture starts after the change, so it holds the lines of discharge() alone.
        LogCapture log;
        EXPECT_EQ(t.discharge(debt, t.head), c.outcome);
        std::vector<std::string> expected;
        for (std::string line : c.lines) {
            // The value is passed as a function so that it is worked out only for a line that has
            // the mark. Asking git for HEAD up front would fail in the case where HEAD is garbage.
            const auto fill = [&](const std::string& mark, const std::function<std::string()>& value) {
                if (const size_t at = line.find(mark); at != std::string::npos) line.replace(at, mark.size(), value());
            };
            fill("{head12}", [&] { return t.head.substr(0, 12); });
            fill("{now12}", [&] { return t.checkout.run({"rev-parse", "HEAD"}).substr(0, 12); });
            fill("{record}", [&] { return t.record().string(); });
            expected.push_back(line);
        }
        EXPECT_EQ(log.messages(), expected);
        if (c.left) {
            EXPECT_EQ(test::readFile(t.record()), *c.left);
            // Equal bytes aren't enough here: the same inode shows that the record was left or
            // moved back, not written anew.
            if (*c.left == before) {
                EXPECT_EQ(inodeOf(t.record()), inode);
            }
        } else {
            EXPECT_FALSE(fs::exists(t.record()));
        }
        // No claim file may remain in any case. Folders are passed over because one case puts a
        // folder at the claim's name itself.
        for (const std::string& name : recordNames(t.gitDir())) {
            if (!fs::is_directory(t.gitDir() / name)) {
                EXPECT_EQ(name, "kestro-deps-repair.json");
            }
        }
    }
}

// The record is unchanged here, yet without an earlier HEAD nobody can say which commit the
// install was for, so it isn't taken away.
TEST_F(DepsDebtTest, WithoutAHeadFromBeforeTheInstallTheRecordStays) {
    writeFile(record(), R"({"why":"repair"})");
    LogCapture log;
    EXPECT_EQ(discharge(read(), std::nullopt), Outcome::settled);
    EXPECT_THAT(log.messages(), ElementsAre("prepare: installed, but the packages owed stay recorded for Kestro (repair)"));
    EXPECT_EQ(test::readFile(record()), R"({"why":"repair"})");
}

TEST_F(DepsDebtTest, AGitFileLeadsToTheRecordInTheFolderItNames) {
    TempDir other;
    const fs::path app = other / "app";
    const fs::path separate = other / "elsewhere.git";
    // With a separate git dir, git writes .git as a small file that names the real folder, as the
    // assertion below confirms.
    checkout.git.run({"init", "-q", "-b", "main", "--separate-git-dir=" + separate.string(), app.string()});
    checkout.git.run({"commit", "-q", "--allow-empty", "-m", "one"}, app, checkout.maker());
    ASSERT_TRUE(fs::is_regular_file(app / ".git"));
    const std::string start = checkout.git.run({"rev-parse", "HEAD"}, app);
    // The record belongs in the folder that the .git file names, so both reading and discharging
    // have to resolve that file first.
    writeFile(separate / "kestro-deps-repair.json", R"({"why":"separate"})");

    const DepsDebt debt = DepsDebt::read(checkout.git, app);
    EXPECT_EQ(debt, (DepsDebt{true, separate / "kestro-deps-repair.json", R"({"why":"separate"})", "separate"}));
    EXPECT_EQ(debt.discharge(checkout.git, app, start), Outcome::settled);
    EXPECT_THAT(recordNames(separate), IsEmpty());
}
