/*
 * Exercises the on-disk record that stops a launcher from going back to an older signed app
 * release: a state file and a floors file, both listing the highest generation taken for a
 * namespace and branch. The helpers build statements and send them through kar_admit as a check or
 * a recording, and the tests compare the result, the reason text and the bytes left in a fresh
 * temporary folder. Recording takes a flock, then a lock folder, raises the floors and only then
 * renames the new state into place. Named steps along that path let tests disturb, starve or kill
 * a writer at a chosen moment. The lock wait, step hook and share predicate are process-wide
 * variables that scoped objects set and put back, so two tests must not use them at once in one
 * process.
 */
#include "LauncherUI/app_release_internal.h"

#include "support/forked.h"
#include "support/temp_dir.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using kestro::test::TempDir;
using kestro::test::readFile;
using kestro::test::writeFile;
namespace fs = std::filesystem;

namespace {

// Any present pins text will do: the record reads only whether a key is pinned.
constexpr std::string_view kPins = "release-key:AAAA";

// Compared as a whole string, and also used by the multi-process test to tell an ordinary refusal
// from a real failure, so it must match the wording of the record code exactly.
const std::string kTooOld = "it was signed before the last release taken here; refusing to go back to it";

// The defaults match those of admit(), so a test names only the field it wants to differ. Commit
// and tree are 40-character fillers.
KarStatement statement(int64_t generation, std::string branch = "main", std::string keyId = "release-key",
                       std::string ns = "kestro") {
    KarStatement s;
    s.key_id = std::move(keyId);
    s.ns = std::move(ns);
    s.branch = std::move(branch);
    s.commit = std::string(40, 'c');
    s.tree = std::string(40, 'd');
    // Both fields get the same number, so a test can't tell which of them a decision was based on.
    s.issued_at = s.generation = generation;
    return s;
}

// The reason starts empty, so an expected reason of "" shows that an admission wrote none.
struct Decision {
    int result;
    std::string why;
};

// The tests pass verdict 1 for a valid signature, 0 for an absent one and -1 for a refused one; s
// may be null. With record 0 the call only checks, with 1 it also stores the generation.
Decision admit(const fs::path& dir, int verdict, const KarStatement* s, int record, KarText pins = kPins,
               KarText branch = "main", KarText ns = "kestro") {
    Decision d{0, {}};
    d.result = kar_admit(dir.string(), pins, ns, branch, verdict, s, record, d.why);
    return d;
}

// The branch goes in twice, as the statement's and as the install's. If the two differed, the
// admission would be refused as not meant for this install before generations mattered.
Decision record(const fs::path& dir, int64_t generation, std::string branch = "main", std::string keyId = "release-key") {
    const KarStatement s = statement(generation, branch, keyId);
    return admit(dir, 1, &s, 1, kPins, branch);
}

// Callers supply the line feed after each entry, which lets the malformed cases leave it out.
std::string stateText(const std::string& lines) { return "kestro-app-release-state 1\n" + lines; }
std::string floorsText(const std::string& lines) { return "kestro-app-release-floors 1\n" + lines; }

// Whatever an admit may leave behind besides the record files: temporary files and the lock folder.
std::vector<std::string> leftovers(const fs::path& dir) {
    // Directory order is unspecified, so callers compare the count or a list of at most one name.
    // Any name ending in .tmp is reported, even one the record would not make itself.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name.ends_with(".tmp") || name == KAR_LOCK_DIR) found.push_back(name);
    }
    return found;
}

// The flock is free when this process can take it through a descriptor of its own.
bool flockFree(const fs::path& dir) {
    // The last argument leaves the lock folder out of it, so the answer is true even while a dead
    // writer's folder is still there.
    KarLock lock;
    if (kar_lock(dir.string(), lock, 0, false) != 0) return false;
    kar_unlock(dir.string(), lock);
    return true;
}

// Sets access and modification time alike. A failed ASSERT in this helper ends only the helper,
// and the calling test runs on.
void age(const fs::path& path, int seconds) {
    const timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Shortens the recording's lock wait for the scope.
struct ShortLockWait {
    // The destructor puts back the default constant and not the previous value, so these scopes
    // are not meant to be nested.
    explicit ShortLockWait(int ms) { kar_record_lock_wait_ms = ms; }
    ~ShortLockWait() { kar_record_lock_wait_ms = KAR_RECORD_LOCK_WAIT_MS; }
};

// Runs `hook` at each named step of recordings for the scope.
struct StepHook {
    // Holds the one active hook. It is static so that the capture-free lambda installed below can
    // reach a function that does have captures; two StepHooks alive at once would overwrite each
    // other.
    static std::function<void(const char*)>& current() {
        static std::function<void(const char*)> hook;
        return hook;
    }
    explicit StepHook(std::function<void(const char*)> hook) {
        current() = std::move(hook);
        kar_step_hook = [](const char* step) { current()(step); };
    }
    ~StepHook() {
        // The record's pointer is cleared before the function it leads to, because calling an
        // emptied std::function throws.
        kar_step_hook = nullptr;
        current() = nullptr;
    }
};

// A load result other than the expected one fails the test but still returns the list, so the
// assertions after it run as well.
KarList load(const fs::path& dir, std::string_view name, std::string_view firstLine, int expected = 0) {
    KarList list;
    EXPECT_EQ(kar_state_load_file(dir.string(), name, firstLine, list), expected) << name;
    return list;
}
KarList stateOf(const fs::path& dir) { return load(dir, KAR_STATE_FILE, KAR_STATE_FIRST_LINE); }
KarList floorsOf(const fs::path& dir) { return load(dir, KAR_FLOORS_FILE, KAR_FLOORS_FIRST_LINE); }

// The generation of (kestro, branch) in a list, or -1.
int64_t generationOf(const KarList& list, std::string_view branch) {
    // The -1 lies below every generation used here, so it can also serve as the starting value
    // when a reader looks for a state that went back.
    const KarEntry* entry = kar_state_find(list, "kestro", branch);
    return entry ? entry->generation : -1;
}

// A child holding the record's flock (and, when asked, making the lock folder) until it is killed.
class LockHolder {
public:
    // Returns only after the child has answered through the pipe, so the lock is already held when
    // the test's next statement runs. No sleep is needed.
    LockHolder(const fs::path& dir, bool takeDir) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            KarLock lock;
            const char answer = kar_lock(dir.string(), lock, 0, takeDir) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            // The child must never fall out of this block, or it would carry on with the test as a
            // second copy of the parent.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        // The parent has closed its own write end, so a child that dies before answering gives end
        // of file here instead of a hang. The answer then stays 0 and counts as a failure.
        char answer = 0;
        (void)!::read(ready[0], &answer, 1);
        ::close(ready[0]);
        if (answer != 'y') throw std::runtime_error("the holder did not get the lock");
    }
    // The kernel drops the flock when the killed child's descriptors close, and waiting for the
    // child makes sure that this has happened before the test goes on. A lock folder made by the
    // child is not removed.
    ~LockHolder() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_;
};

}  // namespace

TEST(AppReleaseRecord, AnEmptyRecordAdmitsUnsignedReleasesAndBuildsWithoutKeysWithoutWriting) {
    TempDir dir;
    // Covers no pins value at all, an empty one, one with separators only, and a real key: an
    // unsigned release passes with all four while nothing is recorded.
    for (const KarText pins : {KarText(std::nullopt), KarText(""), KarText(" ,\t"), KarText(kPins)}) {
        EXPECT_EQ(admit(dir.path(), 0, nullptr, 1, pins).result, 0);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    const KarStatement s = statement(1000);
    EXPECT_EQ(admit(dir.path(), 1, &s, 1, "").result, 0);  // no key pinned and nothing recorded yet
    // The admission just above asked for recording, yet the record is still not engaged: without a
    // pinned key no first entry is made.
    EXPECT_EQ(kar_engaged(dir.path().string()), 0);
    EXPECT_FALSE(fs::exists(dir / "app-release-state"));
    EXPECT_FALSE(fs::exists(dir / "app-release-floors"));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(AppReleaseRecord, RecordingWritesBothFilesAndEngagesTheRecord) {
    TempDir dir;
    const Decision first = record(dir.path(), 1000);
    EXPECT_EQ(first.result, 0) << first.why;
    EXPECT_EQ(readFile(dir / "app-release-state"), stateText("kestro main release-key 1000\n"));
    EXPECT_EQ(readFile(dir / "app-release-floors"), floorsText("kestro main release-key 1000\n"));
    EXPECT_EQ(kar_engaged(dir.path().string()), 1);
    EXPECT_TRUE(leftovers(dir.path()).empty());
    EXPECT_TRUE(flockFree(dir.path()));

    // A check writes nothing.
    const KarStatement newer = statement(5000);
    // Generation 5000 is admitted, but the state must still say 1000, since the record flag is 0.
    EXPECT_EQ(admit(dir.path(), 1, &newer, 0).result, 0);
    EXPECT_EQ(readFile(dir / "app-release-state"), stateText("kestro main release-key 1000\n"));

    // Entries keep their order; a raised one stays in place.
    EXPECT_EQ(record(dir.path(), 3000, "vark").result, 0);
    // The vark entry was appended behind main, and raising main from 1000 to 2000 with another key
    // id rewrites the first line where it stands. Rewriting by removing and appending would swap
    // the two lines and fail the comparison.
    EXPECT_EQ(record(dir.path(), 2000, "main", "next-key").result, 0);
    EXPECT_EQ(readFile(dir / "app-release-state"),
              stateText("kestro main next-key 2000\nkestro vark release-key 3000\n"));
    EXPECT_EQ(readFile(dir / "app-release-floors"),
              floorsText("kestro main next-key 2000\nkestro vark release-key 3000\n"));
}

TEST(AppReleaseRecord, DecisionsOfAnEngagedRecord) {
    TempDir dir;
    ASSERT_EQ(record(dir.path(), 1000).result, 0);
    // These sit just around the recorded 1000: 999 must be refused, while 1000 itself and 1001
    // pass, so taking the same release again is allowed.
    const KarStatement older = statement(999), same = statement(1000), newer = statement(1001);
    // Generation 5 is far below main's 1000 but is admitted for vark, because generations are
    // compared within one namespace and branch only.
    const KarStatement otherBranch = statement(5, "vark"), otherNs = statement(1000, "main", "release-key", "fork");
    struct Row {
        const char* name;
        int verdict;
        const KarStatement* s;
        KarText pins;
        KarText branch;
        KarText ns;
        int result;
        std::string why;
    };
    const std::string noKey = "this launcher pins no app release key, but every app release here must be signed";
    const std::string unsignedRefused =
        "it has no valid post-quantum release signature, which every release needs here now";
    const std::string notOurs = "its release statement is not for this install's namespace and branch";
    const Row rows[] = {
        {"older", 1, &older, kPins, "main", "kestro", -1, kTooOld},
        {"same generation", 1, &same, kPins, "main", "kestro", 0, ""},
        {"newer", 1, &newer, kPins, "main", "kestro", 0, ""},
        {"other branch, any generation", 1, &otherBranch, kPins, "vark", "kestro", 0, ""},
        {"no key pinned, valid", 1, &newer, "", "main", "kestro", -1, noKey},
        {"no key pinned, absent", 0, nullptr, " ,", "main", "kestro", -1, noKey},
        {"absent", 0, nullptr, kPins, "main", "kestro", -1, unsignedRefused},
        {"refused", -1, nullptr, kPins, "main", "kestro", -1, "its release signature is refused"},
        {"statement for another branch", 1, &otherBranch, kPins, "main", "kestro", -1, notOurs},
        {"statement for another namespace", 1, &otherNs, kPins, "main", "kestro", -1, notOurs},
        {"no statement", 1, nullptr, kPins, "main", "kestro", -1, notOurs},
        {"no namespace", 1, &newer, kPins, "main", std::nullopt, -1, notOurs},
        {"no branch", 1, &newer, kPins, std::nullopt, "kestro", -1, notOurs},
    };
    for (const Row& row : rows) {
        // Checking and recording must reach the same decision with the same reason; they may
        // differ only in what is written.
        for (const int flag : {0, 1}) {
            SCOPED_TRACE(std::string(row.name) + (flag ? ", recording" : ", checking"));
            const std::string before = readFile(dir / "app-release-state");
            const Decision d = admit(dir.path(), row.verdict, row.s, flag, row.pins, row.branch, row.ns);
            EXPECT_EQ(d.result, row.result);
            EXPECT_EQ(d.why, row.why);
            // An admitted recording may have raised main to 1001 or added a vark entry, and either
            // would change what later rows are measured against.
            if (flag == 1 && row.result == 0) {
                // put the record back for the next row
                writeFile(dir / "app-release-state", stateText("kestro main release-key 1000\n"));
                writeFile(dir / "app-release-floors", floorsText("kestro main release-key 1000\n"));
            } else {
                EXPECT_EQ(readFile(dir / "app-release-state"), before);
            }
            EXPECT_TRUE(leftovers(dir.path()).empty());
        }
    }
    // A refused verdict keeps the reason its caller already holds.
    std::string why = "the manifest is not a JSON object";
    // The table's "refused" row passes an empty reason and gets a general one filled in; here the
    // reason is already set and must survive.
    EXPECT_EQ(kar_admit(dir.path().string(), kPins, "kestro", "main", -1, nullptr, 1, why), -1);
    EXPECT_EQ(why, "the manifest is not a JSON object");
}

// The state always takes the latest statement's key id at an equal generation. The floors change
// an entry only when its generation rises, so 1000 over 1000 leaves first-key there.
TEST(AppReleaseRecord, RecordingTheSameGenerationAgainTakesTheNewKeyIdInTheStateOnly) {
    TempDir dir;
    ASSERT_EQ(record(dir.path(), 1000, "main", "first-key").result, 0);
    ASSERT_EQ(record(dir.path(), 1000, "main", "second-key").result, 0);
    EXPECT_EQ(readFile(dir / "app-release-state"), stateText("kestro main second-key 1000\n"));
    EXPECT_EQ(readFile(dir / "app-release-floors"), floorsText("kestro main first-key 1000\n"));
}

TEST(AppReleaseRecord, TheFloorsHoldWhereTheStateWasLowered) {
    TempDir dir;
    writeFile(dir / "app-release-state", stateText("kestro main release-key 1000\n"));
    writeFile(dir / "app-release-floors", floorsText("kestro main release-key 2000\n"));
    // 1500 would pass the state's 1000 but lies under the floor of 2000, so the higher of the two
    // files decides.
    const KarStatement s = statement(1500);
    for (const int flag : {0, 1}) {
        const Decision d = admit(dir.path(), 1, &s, flag);
        EXPECT_EQ(d.result, -1);
        EXPECT_EQ(d.why, kTooOld);
    }
    // A floors file alone engages the record too.
    fs::remove(dir / "app-release-state");
    EXPECT_EQ(kar_engaged(dir.path().string()), 1);
    // An unsigned release would pass on an empty record; the refusal shows that the floors alone
    // are enough to require signatures.
    EXPECT_EQ(admit(dir.path(), 0, nullptr, 0).result, -1);
}

// Floors cover the state when every state entry has a floor at least as high. Here main has 2000
// under a state of 3000 and vark has no floor, so healing raises the first and appends the second,
// while beta, unknown to the state, keeps its 7.
TEST(AppReleaseRecord, AChecksHealsFloorsThatDoNotCoverTheStateWhenTheLockIsFree) {
    TempDir dir;
    writeFile(dir / "app-release-state", stateText("kestro main release-key 3000\nkestro vark release-key 10\n"));
    writeFile(dir / "app-release-floors", floorsText("kestro main release-key 2000\nkestro beta release-key 7\n"));
    {
        // The unsigned release is refused as usual while another process holds the flock. The
        // check just skips the healing, and the floors stay as they were.
        LockHolder busy(dir.path(), false);  // healing never waits for the lock
        EXPECT_EQ(admit(dir.path(), 0, nullptr, 0).result, -1);
        EXPECT_EQ(readFile(dir / "app-release-floors"),
                  floorsText("kestro main release-key 2000\nkestro beta release-key 7\n"));
    }
    const KarStatement s = statement(3000);
    // The record flag is 0, yet the floors file is rewritten: healing is the one write that a
    // check may do, and it only copies what the state already holds.
    EXPECT_EQ(admit(dir.path(), 1, &s, 0).result, 0);
    EXPECT_EQ(readFile(dir / "app-release-floors"),
              floorsText("kestro main release-key 3000\nkestro beta release-key 7\nkestro vark release-key 10\n"));
    EXPECT_TRUE(leftovers(dir.path()).empty());
    EXPECT_TRUE(flockFree(dir.path()));
}

TEST(AppReleaseRecord, MalformedOrUnreadableFilesRefuseEverything) {
    const std::string malformed = "the app release record in %s is malformed; it needs a repair";
    const std::string unreadable = "the app release record in %s can't be read";
    struct Row {
        const char* name;
        std::string state;
        // Chooses the expected reason: true for text that was read but does not parse, false for
        // content that the loader won't take in at all, such as a NUL byte or an oversized file.
        bool malformed;
    };
    const Row rows[] = {
        {"version 2", "kestro-app-release-state 2\nkestro main k 1\n", true},
        {"no line feed at all", "kestro-app-release-state 1", true},
        {"last line without line feed", stateText("kestro main k 1"), true},
        {"two spaces", stateText("kestro  main k 1\n"), true},
        {"trailing space", stateText("kestro main k 1 \n"), true},
        {"extra field", stateText("kestro main k 1 2\n"), true},
        {"missing field", stateText("kestro main 1\n"), true},
        {"empty line", stateText("kestro main k 1\n\n"), true},
        {"17 digits", stateText("kestro main k 12345678901234567\n"), true},
        {"negative generation", stateText("kestro main k -1\n"), true},
        {"upper-case branch", stateText("kestro Main k 1\n"), true},
        {"namespace ..", stateText(".. main k 1\n"), true},
        {"key id with a slash", stateText("kestro main k/1 1\n"), true},
        {"CR line ends", "kestro-app-release-state 1\r\nkestro main k 1\r\n", true},
        {"a NUL byte", stateText(std::string("kestro main k 1\n") + '\0'), false},
        {"1 MiB", stateText("kestro main k 1\n") + std::string(1048576, 'x'), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        writeFile(dir / "app-release-state", row.state);
        std::string expected = row.malformed ? malformed : unreadable;
        // The folder name can be filled in only here, since each row gets a temporary folder of
        // its own.
        expected.replace(expected.find("%s"), 2, dir.path().string());
        // Signed and unsigned releases get the same reason, so the damaged record is reported
        // ahead of anything about the release itself.
        for (const int verdict : {1, 0}) {
            for (const int flag : {0, 1}) {
                const KarStatement s = statement(5000);
                const Decision d = admit(dir.path(), verdict, verdict ? &s : nullptr, flag);
                EXPECT_EQ(d.result, -1);
                EXPECT_EQ(d.why, expected);
            }
        }
        // A damaged file still counts as an engaged record. If it read as an empty one, spoiling
        // the file would bring back the rule that admits unsigned releases.
        EXPECT_EQ(kar_engaged(dir.path().string()), 1);
        // Even a recording must leave the damaged file byte for byte as it was, so that a repair
        // still has the original to work from.
        EXPECT_EQ(readFile(dir / "app-release-state"), row.state);
        EXPECT_TRUE(leftovers(dir.path()).empty());
        EXPECT_TRUE(flockFree(dir.path()));
    }
    // A folder where a file should be cannot be read.
    TempDir dir;
    fs::create_directory(dir / "app-release-floors");
    EXPECT_EQ(kar_engaged(dir.path().string()), 1);
    // There is no state file at all in this folder, so the floors alone being unreadable is enough
    // to stop a first recording.
    EXPECT_EQ(record(dir.path(), 1).why, "the app release record in " + dir.path().string() + " can't be read");
}

TEST(AppReleaseRecord, ARepeatedKeyInAFileKeepsTheHigherGeneration) {
    TempDir dir;
    writeFile(dir / "app-release-state", stateText("kestro main a 5\nkestro main b 9\nkestro main c 9\nkestro main d 2\n"));
    // Reading down the lines, b replaces a because 9 is above 5, c is dropped because an equal
    // generation does not replace, and d is dropped as lower. One entry with key id b remains.
    EXPECT_EQ(stateOf(dir.path()), (KarList{{"kestro", "main", "b", 9}}));
    const KarStatement s = statement(8);
    EXPECT_EQ(admit(dir.path(), 1, &s, 0).why, kTooOld);
}

// Makes the record's folder count as a network share, where the flock may not reach every writer.
struct OnAShare {
    OnAShare() { kar_flock_reaches_all = [](std::string_view) { return false; }; }
    ~OnAShare() { kar_flock_reaches_all = saved; }
    // This initializer runs before the constructor's body, so it keeps the real predicate and not
    // the lambda that replaces it.
    bool (*saved)(std::string_view) = kar_flock_reaches_all;
};

// What a writer killed mid-recording leaves: the lock folder and temporary files of both record files.
void leaveDeadWritersMess(const fs::path& dir, int ageSeconds) {
    fs::create_directory(dir / "app-release-state.lock");
    age(dir / "app-release-state.lock", ageSeconds);
    for (const char* name : {"app-release-state.4242.1.5f3a9c.tmp", "app-release-floors.4242.2.ab12.tmp"}) {
        writeFile(dir / name, "kestro-app-release-state 1\n");
        // The time is set after the content is written, because writing would renew the
        // modification time.
        age(dir / name, ageSeconds);
    }
}

TEST(AppReleaseRecord, WhatADeadWriterLeftIsRemovedByTheNextHolderOfTheFileLock) {
    TempDir dir;
    ASSERT_EQ(record(dir.path(), 1000).result, 0);
    // With an age of 0 seconds the mess looks brand new. On a local folder, holding the flock is
    // itself the proof that its maker is gone, so age plays no part.
    leaveDeadWritersMess(dir.path(), 0);
    writeFile(dir / "app-release-state.notes.tmp", "not ours");  // not a name the record makes
    ShortLockWait shortWait(200);  // no wait at all is needed
    const Decision d = record(dir.path(), 2000);
    EXPECT_EQ(d.result, 0) << d.why;
    EXPECT_TRUE(leftovers(dir.path()) == std::vector<std::string>{"app-release-state.notes.tmp"});
    EXPECT_EQ(generationOf(stateOf(dir.path()), "main"), 2000);

    // Healing, which takes the file lock alone, removes dead temporary files too.
    leaveDeadWritersMess(dir.path(), 0);
    // Healing does not touch the lock folder, so it has to go by hand, or leftovers() would still
    // report it.
    fs::remove(dir / "app-release-state.lock");
    // A floors file with no entries is well formed but does not cover main at 2000, which gives
    // the kar_engaged call below something to heal.
    writeFile(dir / "app-release-floors", floorsText(""));
    EXPECT_EQ(kar_engaged(dir.path().string()), 1);
    EXPECT_TRUE(leftovers(dir.path()) == std::vector<std::string>{"app-release-state.notes.tmp"});
    EXPECT_EQ(generationOf(floorsOf(dir.path()), "main"), 2000);
}

TEST(AppReleaseRecord, ALiveWritersLockFolderIsWaitedFor) {
    TempDir dir;
    ShortLockWait shortWait(200);
    LockHolder holder(dir.path(), true);
    const Decision d = record(dir.path(), 1000);
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.why, "the app release record in " + dir.path().string() + " is locked by another process");
    // The folder still belongs to the living holder, so a recording that gives up must not take it
    // away.
    EXPECT_TRUE(fs::is_directory(dir / "app-release-state.lock"));
}

TEST(AppReleaseRecord, OnAShareOnlyLockFoldersAndTemporaryFilesOverAMinuteOldCountAsDead) {
    TempDir dir;
    OnAShare share;
    // The ages 61 and 10 seconds lie on either side of the one-minute limit. On a share the flock
    // proves nothing about writers on other machines, so age is the only sign of a dead one.
    leaveDeadWritersMess(dir.path(), 61);
    EXPECT_EQ(record(dir.path(), 1000).result, 0);
    EXPECT_TRUE(leftovers(dir.path()).empty());

    leaveDeadWritersMess(dir.path(), 10);
    ShortLockWait shortWait(200);
    const Decision d = record(dir.path(), 2000);
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.why, "the app release record in " + dir.path().string() + " is locked by another process");
    // The three are the lock folder and the two temporary files, all left alone.
    EXPECT_EQ(leftovers(dir.path()).size(), 3u);  // a writer on another machine may still own them
    // The recording did get the flock before it gave up on the lock folder, so it has to release
    // it on this way out too.
    EXPECT_TRUE(flockFree(dir.path()));
    // Checking needs no lock.
    const KarStatement s = statement(2000);
    EXPECT_EQ(admit(dir.path(), 1, &s, 0).result, 0);
}

TEST(AppReleaseRecord, AnotherProcessHoldingTheFileLockMakesRecordingFail) {
    TempDir dir;
    ASSERT_EQ(record(dir.path(), 1000).result, 0);
    ShortLockWait shortWait(200);
    {
        // The holder lives only for this block; its end kills the child, which is why the
        // recording after the block succeeds.
        LockHolder holder(dir.path(), false);
        const Decision d = record(dir.path(), 2000);
        EXPECT_EQ(d.result, -1);
        EXPECT_EQ(d.why, "the app release record in " + dir.path().string() + " is locked by another process");
        EXPECT_FALSE(fs::exists(dir / "app-release-state.lock"));  // the flock comes first
    }
    EXPECT_EQ(record(dir.path(), 2000).result, 0);
}

TEST(AppReleaseRecord, RecordingMergesWhatAnotherWriterPutInMeanwhile) {
    TempDir dir;
    ASSERT_EQ(record(dir.path(), 1000).result, 0);
    int calls = 0;
    StepHook hook([&](std::string_view step) {
        // At this step the new state is in a temporary file and not yet renamed. Changing the real
        // file now means the recording must notice, read again and merge, or the vark entry would
        // be lost. Only the first pass is disturbed, so the next one can finish.
        if (step == "state-written" && calls++ == 0)
            writeFile(dir / "app-release-state", stateText("kestro main release-key 1000\nkestro vark other 42\n"));
    });
    EXPECT_EQ(record(dir.path(), 2000).result, 0);
    EXPECT_EQ(readFile(dir / "app-release-state"),
              stateText("kestro main release-key 2000\nkestro vark other 42\n"));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(AppReleaseRecord, EveryFailureWhileRecordingLeavesNoLockAndNoTemporaryFile) {
    struct Row {
        const char* name;
        const char* step;
        // The call number counts how often the row's step has been reached in this recording,
        // starting at 0.
        std::function<void(const fs::path&, int call)> act;
        std::string why;  // %s is the record directory
    };
    const Row rows[] = {
        {"state turned unreadable", "state-written",
         [](const fs::path& dir, int) { writeFile(dir / "app-release-state", "garbage"); },
         "the app release record %s/app-release-state changed into one that can't be read"},
        {"state raised past us", "state-written",
         [](const fs::path& dir, int) { writeFile(dir / "app-release-state", stateText("kestro main w 9000\n")); },
         kTooOld},
        {"state keeps changing", "state-written",
         [](const fs::path& dir, int call) {
             // The branch name changes with the call number, b0, then b1 and so on, so each new
             // attempt finds a file different from the one it has just read. Fixed text would let
             // the second attempt succeed.
             writeFile(dir / "app-release-state",
                       stateText("kestro main release-key 1000\nkestro b" + std::to_string(call) + " w 1\n"));
         },
         "the app release record %s/app-release-state kept changing under another writer"},
        {"state gone after the rename", "state-committed",
         [](const fs::path& dir, int) {
             fs::remove(dir / "app-release-state");
             fs::create_directory(dir / "app-release-state");
         },
         "the app release record %s/app-release-state can't be read back"},
        {"state raised after the rename", "state-committed",
         [](const fs::path& dir, int) { writeFile(dir / "app-release-state", stateText("kestro main w 9000\n")); },
         kTooOld},
        {"floors turned unreadable", "checked",
         [](const fs::path& dir, int) {
             // A folder in the file's place makes reading fail even for root, whom file
             // permissions would not stop.
             fs::remove(dir / "app-release-floors");
             fs::create_directory(dir / "app-release-floors");
         },
         "the app release floors %s/app-release-floors can't be read"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // The first recording runs before the hook is installed, so both files exist when the
        // row's action changes them.
        ASSERT_EQ(record(dir.path(), 1000).result, 0);
        int calls = 0;
        StepHook hook([&](std::string_view step) {
            if (step == row.step) row.act(dir.path(), calls++);
        });
        const Decision d = record(dir.path(), 2000);
        std::string expected = row.why;
        if (const size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, dir.path().string());
        EXPECT_EQ(d.result, -1);
        EXPECT_EQ(d.why, expected);
        // The streamed front() is evaluated only when the expectation fails, and then the list is
        // not empty.
        EXPECT_TRUE(leftovers(dir.path()).empty()) << leftovers(dir.path()).front();
        EXPECT_TRUE(flockFree(dir.path()));
    }
}

TEST(AppReleaseRecord, WritesThatFailAreRefusedWithTheFileNamed) {
    // A file size limit makes every write of a record file fail (root ignores permissions).
    for (const char* step : {"locked", "floors-raised"}) {
        SCOPED_TRACE(step);
        TempDir dir;
        ASSERT_EQ(record(dir.path(), 1000).result, 0);
        const std::string floorsBefore = readFile(dir / "app-release-floors");
        // The limit and the ignored signal would last for the rest of the process, so they are
        // confined to a child.
        const auto child = kestro::test::runForked([&] {
            // By default this signal kills a process that exceeds its file size limit; when it is
            // ignored, the write returns an error that the recording can report.
            std::signal(SIGXFSZ, SIG_IGN);
            StepHook hook([&](std::string_view at) {
                if (at == step) {
                    // Ten bytes are less than the first line of either record file, so no complete
                    // file can be written.
                    const rlimit limit{10, 10};
                    ::setrlimit(RLIMIT_FSIZE, &limit);
                }
            });
            const Decision d = record(dir.path(), 2000);
            std::printf("%d %s\n", d.result, d.why.c_str());
        });
        const std::string file = std::string(step) == "locked" ? "app-release-floors" : "app-release-state";
        EXPECT_EQ(child.out, "-1 could not record the signed app release in " + dir.path().string() + "/" + file + "\n");
        EXPECT_TRUE(leftovers(dir.path()).empty());
        EXPECT_TRUE(flockFree(dir.path()));
        EXPECT_EQ(readFile(dir / "app-release-state"), stateText("kestro main release-key 1000\n"));
        // A refusal after the floors were raised leaves them raised.
        EXPECT_EQ(readFile(dir / "app-release-floors"), file == "app-release-state"
                                                            ? floorsText("kestro main release-key 2000\n")
                                                            : floorsBefore);
    }
}

namespace {

// Leaving through _exit keeps the child out of the rest of the test run and skips the exit
// handlers it inherited. A failed EXPECT in the body does not reach the parent, so children report
// through files or their exit status.
pid_t forkChild(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    return pid;
}

}  // namespace

TEST(AppReleaseRecord, WritersInSeveralProcessesNeverLoseTheHighestGenerationNorTearAFile) {
    TempDir dir;
    constexpr int writers = 5, perWriter = 8, readers = 2;
    const std::string branches[] = {"main", "vark"};
    std::vector<pid_t> writerPids, readerPids;
    for (int w = 0; w < writers; ++w) {
        writerPids.push_back(forkChild([&, w] {
            // The process id and the writer number give each writer its own sequence, which also
            // differs between runs, so the assertions can rely on no particular generation.
            std::mt19937_64 random(static_cast<uint64_t>(::getpid()) * 7919 + w);
            std::string results;
            for (int i = 0; i < perWriter; ++i) {
                const std::string& branch = branches[i % 2];
                const int64_t generation = 1 + static_cast<int64_t>(random() % 1000000);
                const Decision d = record(dir.path(), generation, branch, "key-" + std::to_string(w));
                // Random generations often fall below one already recorded, so that refusal is
                // expected and not noted. Any other reason, a lock timeout included, goes into the
                // results as an error line.
                if (d.result == 0) results += branch + " " + std::to_string(generation) + "\n";
                else if (d.why != kTooOld) results += "error " + d.why + "\n";
            }
            writeFile(dir / ("results-" + std::to_string(w)), results);
        }));
    }
    for (int r = 0; r < readers; ++r) {
        readerPids.push_back(forkChild([&, r] {
            std::string problems;
            int64_t seen[2] = {-1, -1};
            while (!fs::exists(dir / "stop")) {
                KarList state, floors;
                // Loads directly and not through stateOf(), whose failed expectation would be lost
                // in this child; the problem text is what gets back to the parent.
                const int a = kar_state_load_file(dir.path().string(), KAR_STATE_FILE, KAR_STATE_FIRST_LINE, state);
                const int b = kar_state_load_file(dir.path().string(), KAR_FLOORS_FILE, KAR_FLOORS_FIRST_LINE, floors);
                if (a != 0 || b != 0) problems += "unreadable " + std::to_string(a) + " " + std::to_string(b) + "\n";
                for (int i = 0; i < 2; ++i) {
                    const int64_t now = generationOf(state, branches[i]);
                    // The state is replaced by a rename, so a reader sees an old or a new whole
                    // file, and the generation of a branch may only stay or grow from one look to
                    // the next.
                    if (now < seen[i]) problems += "state went back on " + branches[i] + "\n";
                    seen[i] = std::max(seen[i], now);
                }
                if (r == 1) kar_engaged(dir.path().string());  // heals under the flock, beside the writers
            }
            writeFile(dir / ("reader-" + std::to_string(r)), problems);
        }));
    }
    for (const pid_t pid : writerPids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The readers loop until this file appears, so it is written only after all writers have
    // ended, and before waiting for the readers, which would otherwise never finish.
    writeFile(dir / "stop", "");
    for (const pid_t pid : readerPids) ::waitpid(pid, nullptr, 0);

    std::map<std::string, int64_t> highest;
    int admitted = 0;
    for (int w = 0; w < writers; ++w) {
        std::istringstream lines(readFile(dir / ("results-" + std::to_string(w))));
        // The first word is the branch or "error", and the rest of the line is the generation or
        // the reason. The leading space left in rest is skipped by stoll.
        for (std::string word, rest; lines >> word && std::getline(lines, rest);) {
            ASSERT_NE(word, "error") << rest;
            highest[word] = std::max<int64_t>(highest[word], std::stoll(rest));
            ++admitted;
        }
    }
    // Both branches start without an entry, so the first recording to get through on each is
    // admitted whatever its number, which makes at least two.
    EXPECT_GE(admitted, 2);
    for (int r = 0; r < readers; ++r) EXPECT_EQ(readFile(dir / ("reader-" + std::to_string(r))), "");
    const KarList state = stateOf(dir.path()), floors = floorsOf(dir.path());
    for (const auto& [branch, generation] : highest) {
        // Equality catches both kinds of mistake: a lower value means an admitted generation was
        // lost, a higher one means a generation was stored whose writer was told it had been
        // refused.
        EXPECT_EQ(generationOf(state, branch), generation) << branch;
        EXPECT_EQ(generationOf(floors, branch), generation) << branch;
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// The floors go up before the state is renamed, so a kill between the two leaves floors of 2000
// over a state of 1000. The other order could leave a state without a floor to back it.
TEST(AppReleaseRecord, AWriterKilledAtAnyStepLeavesAWholeRecordAndTheRollbackStaysRefused) {
    struct Row {
        const char* step;
        int64_t state;
        int64_t floors;
        // True only for the step between writing the temporary state file and renaming it; at the
        // other steps no unfinished file exists.
        bool temporaryLeft;
    };
    const Row rows[] = {
        {"locked", 1000, 1000, false},
        {"checked", 1000, 1000, false},
        {"floors-raised", 1000, 2000, false},
        {"state-written", 1000, 2000, true},
        {"state-committed", 2000, 2000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        TempDir dir;
        ASSERT_EQ(record(dir.path(), 1000).result, 0);
        const pid_t pid = forkChild([&] {
            StepHook hook([&](std::string_view step) {
                // SIGKILL can't be caught, so no destructor or cleanup code runs in the child, as
                // in a real crash.
                if (step == row.step) ::raise(SIGKILL);
            });
            record(dir.path(), 2000);
        });
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Also proves that the step was reached, since a child that ran to its end would have
        // exited normally.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        EXPECT_EQ(generationOf(stateOf(dir.path()), "main"), row.state);
        EXPECT_EQ(generationOf(floorsOf(dir.path()), "main"), row.floors);
        EXPECT_EQ(leftovers(dir.path()).size(), row.temporaryLeft ? 2u : 1u);  // the lock folder stays behind
        EXPECT_TRUE(fs::is_directory(dir / "app-release-state.lock"));
        EXPECT_TRUE(flockFree(dir.path()));

        // Checks take no lock; the next recording finds the flock free and clears what was left.
        const KarStatement next = statement(3000);
        // 3000 is above both 1000 and 2000, so it passes whichever generation the killed writer
        // got as far as storing.
        EXPECT_EQ(admit(dir.path(), 1, &next, 0).result, 0);
        ShortLockWait shortWait(150);
        const Decision recovered = record(dir.path(), 3000);
        EXPECT_EQ(recovered.result, 0) << recovered.why;
        EXPECT_TRUE(leftovers(dir.path()).empty());

        // A later process still refuses the older sibling, checked or recorded.
        const auto later = kestro::test::runForked([&] {
            // 2500 is newer than anything the killed writer handled and older than the recovered
            // 3000, so the refusal must come from the recovery's own entry. A separate process
            // makes sure it is read from disk.
            const KarStatement older = statement(2500);
            const Decision checked = admit(dir.path(), 1, &older, 0);
            const Decision recorded = admit(dir.path(), 1, &older, 1);
            std::printf("%d %d %s\n", checked.result, recorded.result, recorded.why.c_str());
        });
        EXPECT_EQ(later.out, "-1 -1 " + kTooOld + "\n");
        EXPECT_EQ(generationOf(stateOf(dir.path()), "main"), 3000);
    }
}
