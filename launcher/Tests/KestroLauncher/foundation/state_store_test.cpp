/*
 * Checks how LauncherState goes to and from launcher-state.json, and how StateStore keeps a
 * current copy in memory in step with that file. LauncherPaths decides which file is used, so a
 * server home and the root don't share one. Loading falls back to an empty state when the file
 * can't be used, and decoding never keeps part of a bad one. The last tests cover
 * forgetDepsIfLockMoved, which compares the recorded hash with app/bun.lock and clears the package
 * facts when they no longer agree.
 */
#include "foundation/state_store.h"

#include "support/fifo_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestro;
using kestro::test::LogCapture;
using kestro::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The SHA-256 of no bytes at all, so it matches the empty bun.lock written below.
const std::string emptyLockHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The values are given by position and so depend on the order in which the fields are declared.
// Each is different, so two fields swapped in saving or loading would show.
LauncherState everyField() {
    return LauncherState{"h1", "p2", "2025-01-31T12:00:00Z", "c4", "hist5", "s6", "2025-01-31T12:05:00Z", "t8",
                         "vark"};
}

}  // namespace

TEST(LauncherState, SavedWholeWithSortedKeysAndReadBack) {
    TempDir dir;
    const LauncherPaths paths{dir.path(), true, std::nullopt};

    LauncherState{}.save(paths);
    const std::string empty = test::readFile(dir / "launcher-state.json");
    EXPECT_EQ(empty.find_first_not_of(" \n"), 0u);
    // Fields without a value are left out, not written as null, which decode would refuse.
    EXPECT_EQ(empty.substr(0, 2), "{}");
    EXPECT_EQ(LauncherState::load(paths), LauncherState{});

    everyField().save(paths);
    const std::string text = test::readFile(dir / "launcher-state.json");
    // The order is by byte value: "bunLockHash" comes before "bundleBranch" because capital L
    // sorts before small d. A sort that ignored case would put it after the bundle keys.
    EXPECT_EQ(text,
              "{\n"
              "  \"bunLockHash\": \"h1\",\n"
              "  \"bundleBranch\": \"vark\",\n"
              "  \"bundleCommit\": \"c4\",\n"
              "  \"bundleHistory\": \"hist5\",\n"
              "  \"bundleHistorySha256\": \"s6\",\n"
              "  \"bundleReadyAt\": \"2025-01-31T12:05:00Z\",\n"
              "  \"bundleTree\": \"t8\",\n"
              "  \"installedAt\": \"2025-01-31T12:00:00Z\",\n"
              "  \"preparedHead\": \"p2\"\n"
              "}\n");
    EXPECT_EQ(LauncherState::load(paths), everyField());

    LauncherState some;
    some.installedAt = "2025-02-01T00:00:00Z";
    some.save(paths);
    // A save replaces the file and does not merge into it: the fields written by the save before
    // are gone.
    EXPECT_EQ(test::readFile(dir / "launcher-state.json"), "{\n  \"installedAt\": \"2025-02-01T00:00:00Z\"\n}\n");
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "launcher-state.json");  // no temporary left behind
}

TEST(LauncherState, DecodesAllOrNothing) {
    // A known key with the wrong type spoils the whole state, even when the other keys are good,
    // and null counts as a wrong type, not as absent. Unknown keys may hold anything.
    const std::pair<const char*, std::optional<LauncherState>> cases[] = {
        {R"({"installedAt": "t", "extra": 5, "another": {"a": 1}})", LauncherState{.installedAt = "t"}},
        {R"({})", LauncherState{}},
        {R"({"installedAt": 5, "bunLockHash": "h"})", std::nullopt},
        {R"({"bunLockHash": "h", "preparedHead": null})", std::nullopt},
        {R"({"bundleTree": ["t"]})", std::nullopt},
        {R"(["installedAt", "t"])", std::nullopt},
        {R"("t")", std::nullopt},
        {R"({"installedAt": "t")", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [json, expected] : cases) EXPECT_EQ(LauncherState::decode(json), expected) << json;
}

TEST(LauncherState, AnUndecodableFileLoadsFreshAndIsLeftAsItWas) {
    TempDir dir;
    const LauncherPaths paths{dir.path(), true, std::nullopt};
    // Valid JSON with one good field, which must not be rescued on its own.
    const std::string wrongType = R"({"bunLockHash": "h", "installedAt": 5})";
    test::writeFile(dir / "launcher-state.json", wrongType);
    EXPECT_EQ(LauncherState::load(paths), LauncherState{});
    EXPECT_EQ(test::readFile(dir / "launcher-state.json"), wrongType);

    fs::remove(dir / "launcher-state.json");
    fs::create_directories(dir / "launcher-state.json");  // unreadable as a file
    EXPECT_EQ(LauncherState::load(paths), LauncherState{});
    everyField().save(paths);  // fails quietly
    // The failed save must not have replaced the folder with a file.
    EXPECT_TRUE(fs::is_directory(dir / "launcher-state.json"));
}

TEST(LauncherState, AFileThatIsNoRegularFileOrTooLargeLoadsFreshAndIsLogged) {
    TempDir dir;
    const LauncherPaths paths{dir.path(), true, std::nullopt};
    const fs::path file = dir / "launcher-state.json";
    LogCapture logs;
    // With no writer at the other end, a blocking open for reading would never return.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    bool waited = false;
    EXPECT_EQ(test::withoutWaitingOn({file}, waited, [&] { return LauncherState::load(paths); }), LauncherState{});
    EXPECT_FALSE(waited);
    EXPECT_EQ(logs.messages("launcher: ignoring"),
              std::vector<std::string>{"launcher: ignoring " + file.string() + ": not a regular file"});

    // A state of a few bytes, padded past what any state written here can be.
    fs::remove(file);
    // The blanks stand before the closing brace, so the text is still valid JSON and only its
    // size, 1048615 bytes, rules it out.
    const std::string padded = R"({"installedAt": "2025-01-31T12:00:00Z")" + std::string(1 << 20, ' ') + "}";
    test::writeFile(file, padded);
    EXPECT_EQ(LauncherState::load(paths), LauncherState{});
    EXPECT_EQ(logs.messages("launcher: ignoring").back(),
              "launcher: ignoring " + file.string() + ": larger than 1048576 bytes");
    // Just within the bound, it is read.
    test::writeFile(file, R"({"installedAt": "2025-01-31T12:00:00Z")" + std::string((1 << 20) - 39, ' ') + "}");
    // The text has 38 bytes before the blanks and 1 after: 38 + 1048537 + 1 = 1048576. A file of
    // exactly the bound is therefore still read.
    EXPECT_EQ(LauncherState::load(paths).installedAt, "2025-01-31T12:00:00Z");
    // Still the two lines from the fifo and the padded file, so the accepted file logged nothing.
    EXPECT_EQ(logs.messages("launcher: ignoring").size(), 2u);
}

TEST(LauncherState, EachServerHomeKeepsItsOwnFile) {
    TempDir dir;
    LauncherPaths root{dir.path(), true, std::nullopt};
    LauncherPaths server = root;
    server.server = ServerConfig{"https://team.example", "s1", "Team"};
    // The home of a server is servers/ followed by its id, below the root folder.
    fs::create_directories(dir / "servers/s1");

    StateStore store;
    store.update(root, [](LauncherState& s) { s.installedAt = "root"; });
    // One store serves both homes in turn, so this also shows that writing for the server leaves
    // the root's file alone.
    store.update(server, [](LauncherState& s) { s.installedAt = "server"; });
    EXPECT_EQ(LauncherState::load(root).installedAt, "root");
    EXPECT_EQ(LauncherState::load(server).installedAt, "server");
    EXPECT_TRUE(fs::exists(dir / "servers/s1/launcher-state.json"));

    // The current state takes no paths, so it has to be loaded anew when the home changes.
    // Afterwards it must hold the root's value and not the one last set for the server.
    store.reload(root);
    EXPECT_EQ(store.current().installedAt, "root");
}

TEST(StateStore, ForgetsPackageFactsOnlyWhenTheLockFileMoved) {
    TempDir dir;
    const LauncherPaths paths{dir.path(), true, std::nullopt};
    test::writeFile(dir / "app/bun.lock", "");

    // Nothing recorded: nothing to do, nothing logged, nothing written.
    StateStore store;
    {
        LogCapture log;
        store.forgetDepsIfLockMoved(paths);
        EXPECT_TRUE(log.messages().empty());
        EXPECT_FALSE(fs::exists(dir / "launcher-state.json"));
    }

    // The same lock file: kept.
    store.update(paths, [](LauncherState& s) {
        s.bunLockHash = emptyLockHash;
        s.preparedHead = "head";
        // The installation time is not a package fact and must outlive the forgetting below.
        s.installedAt = "t";
    });
    {
        LogCapture log;
        store.forgetDepsIfLockMoved(paths);
        EXPECT_TRUE(log.messages().empty());
        EXPECT_EQ(store.current().bunLockHash, emptyLockHash);
    }

    // Gone: both facts forgotten, once, and saved.
    fs::remove(dir / "app/bun.lock");
    {
        LogCapture log;
        store.forgetDepsIfLockMoved(paths);
        // The first call has cleared the hash, so the second finds nothing recorded and must not
        // log again.
        store.forgetDepsIfLockMoved(paths);
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"prepare: bun.lock moved, so the installed dependencies no longer count"});
    }
    const LauncherState expected{.installedAt = "t"};
    // Checked in memory and then on disk, since forgetting only in memory would bring the old
    // facts back at the next load.
    EXPECT_EQ(store.current(), expected);
    EXPECT_EQ(LauncherState::load(paths), expected);

    // Changed content: forgotten too.
    test::writeFile(dir / "app/bun.lock", "changed");
    // Recorded again because the step before cleared it. The hash is that of an empty file and no
    // longer fits the new content.
    store.update(paths, [](LauncherState& s) { s.bunLockHash = emptyLockHash; });
    store.forgetDepsIfLockMoved(paths);
    EXPECT_EQ(store.current().bunLockHash, std::nullopt);
}

TEST(StateStore, AHashRecordedWhileTheOldOneIsCheckedIsKept) {
    TempDir dir;
    const LauncherPaths paths{dir.path(), true, std::nullopt};
    fs::create_directories(dir / "app");
    test::writeFile(dir / "app/bun.lock", "lock");

    // "stale" is not the hash of the lock file, so without the update in the hook the check would
    // clear both facts.
    StateStore store(LauncherState{.bunLockHash = "stale", .preparedHead = "old"});
    // A newer install is recorded while the check hashes the lock file.
    store.afterLockHashed = [&] {
        // Runs inside forgetDepsIfLockMoved, in the gap between hashing the file and acting on the
        // result, which gives the race the same order on every run.
        store.update(paths, [](LauncherState& s) {
            s.bunLockHash = "fresh";
            s.preparedHead = "new";
        });
    };
    store.forgetDepsIfLockMoved(paths);

    // "fresh" isn't the hash of the file either. It is kept because the recorded hash changed
    // during the check, so a verdict reached about "stale" must not be applied to it.
    EXPECT_EQ(store.current().bunLockHash, "fresh");
    EXPECT_EQ(store.current().preparedHead, "new");
    EXPECT_EQ(LauncherState::load(paths).bunLockHash, "fresh");
}
