#pragma once

#include "counts/setup_event.h"
#include "counts/setup_startup.h"
#include "foundation/options.h"
#include "foundation/paths.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace kestro {

struct FileRead;

// The recorder of the anonymous setup counts, one per launcher process: it
// follows the install, hydration and start of the application as runs, keeps
// each open run in a stage file at the root so that a run cut short is counted
// at the next start, and queues one event line per counted outcome in
// <root>/setup-counts.jsonl, all only with the user's consent.
//
// Locks, always in this order: lock_, then queueLock_, then the queue's file
// lock; or sendLock_, then queueLock_, then the file lock. senderWake_'s lock
// is taken alone. The file lock is only ever tried, never waited on: what
// finds it held by another process waits in memory for the next round.
class SetupReport {
public:
    enum class Stage { install, hydrate, start };
    static std::string_view stageName(Stage stage);

    // The consent the application's data folder holds.
    enum class CountsState { on, off, unknown, optInPending };

    // `selfHosted` is asked at every consent decision; true turns counts off.
    // The environment is read here, once; nothing on disk is touched.
    SetupReport(LauncherPaths paths, std::function<bool()> selfHosted, const EnvLookup& env = processEnv);
    ~SetupReport();
    SetupReport(const SetupReport&) = delete;
    SetupReport& operator=(const SetupReport&) = delete;

    bool selfHosted() const { return selfHosted_(); }
    const std::filesystem::path& root() const { return root_; }
    // The application's data folder; empty when there is no home folder to find it in.
    const std::filesystem::path& dataDir() const { return dataDir_; }
    bool isPublishedLauncher() const { return isPublishedLauncher_; }

    // ---- Runs and events (any thread) ----

    // Opens a run of the stage unless one is open; for the install also queues its "started" event.
    void begin(Stage stage, const std::string& step);
    // Names the step of the open hydrate run, else of the open install run.
    void step(const std::string& name);
    // Refreshes the open run's stage file.
    void touch(Stage stage);
    // Closes the stage's run; counted when an outcome ("done", "failed",
    // "abandoned") is given. The failure text only chooses the cause class.
    void end(Stage stage, const std::optional<std::string>& outcome, const std::optional<std::string>& failure,
             const std::optional<SetupStartup>& startup);
    // An install run of this process ended as failed.
    bool installFailed() const;
    // Whether the stage has an open run.
    bool active(Stage stage) const;
    // Opens the start run ("ordinary", "after_update" or "other"), with consent only.
    void beginStart(const std::string& version, const std::filesystem::path& readyFile);
    // The application reported ready: keeps the ready file and closes the
    // start run, counted only for the first start of a new version.
    void startReady(const std::string& version, const std::filesystem::path& readyFile);
    // Counts the runs an earlier launcher left open; once, before the first begin.
    void noteAbandoned();
    // Wakes the sender; its thread starts on the first call.
    void flushLater();
    // One send round: 0 when another may follow at once, else the
    // milliseconds until the next one, or none when nothing waits. With a
    // deadline the round neither waits for another round nor posts past it.
    // After a failed round the next one only gives the time left of its
    // back-off, whoever asks.
    std::optional<int64_t> round(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // Rounds in a row, at most `rounds`, while each leaves more to send at
    // once; all of them within the budget, for a launcher about to exit.
    void flushBeforeExit(std::chrono::milliseconds budget = std::chrono::seconds(15), int rounds = 8);

    // The version of a start as the counts compare them: the first 80
    // characters of the commit, a blank, and the first 40 of the engine's
    // version, "electron" without one.
    static std::string startVersion(std::string_view commit, const std::optional<std::string>& engine);
    static std::string cause(std::string_view failure) { return SetupEvent::causeOf(failure); }

    // ---- Consent and install identity (no locks of their own) ----

    struct PreferencesState {
        CountsState state;
        bool explicitGrant;
    };
    struct IdRead {
        enum Kind { found, missing, unsettled, damaged } kind;
        std::string id;  // with found
    };

    // Read afresh at every call.
    CountsState countsState() const;
    PreferencesState preferencesCountsState() const;
    bool optInRegion() const;
    // The consent generation: "" without a consent file, none when it can't be read.
    std::optional<std::string> countsGen() const;
    // The generation for a new run: countsGen, tried 4 times 50 ms apart, else "?".
    std::string stageGen() const { return stageGen(countsState()); }
    // The same in a consent state already read.
    std::string stageGen(CountsState state) const;
    // This data folder's install id, made and published on first need; none
    // when it can't be settled now.
    std::optional<std::string> installId() const;
    // The number of this install attempt, 1 to 99 (99 from then on); none on failure.
    std::optional<int> claimAttempt(const std::optional<std::string>& id) const;

    static bool isInstallId(std::string_view text) { return isInstallIdForm(text); }
    // One of the counts' files, read whole when it is a regular file of at
    // most maxBytes; anything else at the path is logged and left unread.
    static FileRead readBytes(const std::filesystem::path& file, uint64_t maxBytes);
    static IdRead readInstallId(const std::filesystem::path& file);
    static IdRead readLegacyId(const std::filesystem::path& file);
    static IdRead settled(const std::filesystem::path& file);
    // 1 published, 0 another process published first, -1 error.
    static int publish(const std::filesystem::path& file, std::string_view text);

    // ---- The queue ----

    // Holding the queue: queueLock_, then the file lock on setup-counts.lock,
    // which is tried without waiting; until a deadline, tried again now and
    // then, with queueLock_ let go in between. Not held when another process
    // holds the file lock; held without it when the lock file can't be had.
    class QueueHold {
    public:
        explicit QueueHold(const SetupReport& report,
                           std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
        ~QueueHold();
        QueueHold(const QueueHold&) = delete;
        QueueHold& operator=(const QueueHold&) = delete;
        explicit operator bool() const { return held_; }
        // Whether the file lock is held too, not queueLock_ alone.
        bool fileLocked() const { return fileLocked_; }

    private:
        std::unique_lock<std::mutex> guard_;
        int fd_ = -1;
        bool held_ = false;
        bool fileLocked_ = false;
    };

    struct Compacted {
        std::vector<std::string> lines;
        int64_t dropped = 0;  // stale ones included
        int64_t stale = 0;
    };

    std::filesystem::path queueFile() const { return root_ / "setup-counts.jsonl"; }
    std::filesystem::path stageFile(Stage stage) const;

    // Replaces the file whole and durably; an empty text removes it.
    static bool writeDurable(const std::filesystem::path& file, std::string_view text);
    static std::vector<std::string> lines(const std::optional<std::string>& text);
    static std::optional<std::string> lineId(std::string_view line);
    static int64_t lineTime(std::string_view line);
    // The generation after a line's first "\tgen=", else "".
    static std::string lineGen(std::string_view line);
    static Compacted compact(const std::optional<std::string>& text, const std::optional<std::string>& adding,
                             const std::string& addGen, int64_t now, const std::optional<std::string>& gen);
    // The queue's text, none when it is missing or not UTF-8. The caller holds the queue.
    std::optional<std::string> readQueue(const QueueHold&) const;
    // Adds one event line recorded under `gen`. The caller holds the queue.
    void addLocked(const QueueHold&, const std::string& line, const std::string& gen);
    // Removes the temporary files of queue writes a crash cut short. The
    // caller holds the queue.
    void removeLeftovers(const QueueHold&) const;
    // Deletes the lines of these events; false when the queue could not be
    // rewritten. The caller holds the queue.
    bool removeAnswered(const QueueHold&, const std::set<std::string>& ids);
    static void logDropped(int64_t dropped, int64_t stale);
    static std::string joinLines(const std::vector<std::string>& lines);

    // ---- Sending ----

    enum class Verdict { accepted, retry };
    struct Batch {
        std::vector<std::string> lines;  // event lines without their generation
        std::vector<std::string> ids;
    };
    struct Answer {
        Verdict verdict;
        std::vector<std::string> removed;  // the sent ids that are done, in the order sent
        int64_t deferred = 0;
    };

    // At most 20 events and 7872 bytes, all start-kind or all not, recorded under `gen`.
    Batch pick(const std::vector<std::string>& lines, const std::string& gen) const;
    static Answer answer(long status, const std::optional<std::string>& body, const std::vector<std::string>& ids);
    // The next delay after a failed round, which it counts. The caller runs a round.
    int64_t backoff(int64_t retryAfterMs);
    // 5000 ms doubled once for each earlier failure in a row, at most 900000.
    static int64_t backoffBase(int64_t failures);
    // Spread from 0.75 x to about 1.25 x.
    static int64_t jitter(int64_t x);
    // Counts from a published launcher, not marked internal, go to production.
    bool production() const;
    std::string endpoint() const;

    // Test seams; set before the recorder is used.
    struct Seams {
        std::function<int64_t()> now;        // milliseconds since 1970
        std::function<void()> afterPending;  // runs right after an install's "pending" stage file is written
        std::function<void()> afterPick;     // runs in a send round once the batch is picked
        std::function<int64_t()> steadyMs;   // the clock of the back-off, in milliseconds
        bool sender = true;                  // false: kicks start no sender thread; the test runs the rounds
    };
    Seams seams;

private:
    struct Run {
        std::string step;
        int64_t startedMs = 0;
        std::string eventId;
        std::string gen;
        std::optional<std::string> pending;  // its started line while that waits for the queue
    };

    // Queue work that found the file lock held by another process; done,
    // in order, by the next call or round that gets the lock.
    struct Waiting {
        enum Kind { recovery, started, ended } kind;
        Stage stage;
        std::string eventId;              // started, ended: the run's
        std::string line;                 // started, ended: the event
        std::string gen;                  // started, ended: recorded under
        CountsState state = CountsState::off;  // recovery: the consent read at start
        std::optional<std::string> text;  // recovery: the stage file as read; none when too large
    };

    // The queue file as this process last read or wrote it under the file lock.
    struct QueueCopy {
        bool known = false;
        struct stat info {};
        std::vector<std::string> lines;
        bool compacted = false;  // compaction under `gen` drops nothing of it before freshUntil
        std::optional<std::string> gen;
        int64_t freshUntil = 0;
    };

    struct Posted {
        long status = 0;  // 0: no HTTP answer
        std::optional<std::string> body;
        int64_t retryAfterMs = 0;
    };

    int64_t nowMs() const;
    int64_t steadyMs() const;
    // Does the queue work that waits, under lock_; with a deadline, waits
    // for the file lock until then.
    void settle(std::optional<std::chrono::steady_clock::time_point> until);
    // The same; the caller holds lock_ and the queue.
    void settleLocked(const QueueHold& hold);
    void defer(Waiting waiting);
    static Compacted compactLines(std::vector<std::string> lines, const std::optional<std::string>& adding,
                                  const std::string& addGen, int64_t now, const std::optional<std::string>& gen);
    std::optional<int64_t> sendRound(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Compacts the queue as a send round does, writing back what it dropped;
    // read whole only when the file is not the one this process last read or
    // wrote. The caller holds the queue.
    Compacted compactQueue(const QueueHold&, int64_t now, const std::optional<std::string>& gen);
    // readQueue, with the file's status.
    std::optional<std::string> readQueueText(struct stat& info) const;
    // Keeps what was just read or written as the copy of the queue.
    void remember(const QueueHold& hold, std::vector<std::string> lines, bool compacted,
                  const std::optional<std::string>& gen, const struct stat* read) const;
    // begin, in a consent state already read.
    void begin(Stage stage, const std::string& step, CountsState state);
    Posted post(const std::string& target, const std::string& body, double seconds) const;
    void senderLoop();
    void stopSender();
    std::optional<std::string> env(const std::string& name) const;
    void writeStageFile(Stage stage, const Run& run, const std::optional<std::string>& pending) const;
    void recoverStage(const QueueHold& hold, Stage stage, const std::string& text);
    std::optional<std::string> startKind(const std::string& version, const std::filesystem::path& readyFile) const;

    std::filesystem::path root_;
    std::filesystem::path dataDir_;
    std::filesystem::path home_;
    bool isPublishedLauncher_ = false;
    std::function<bool()> selfHosted_;
    std::map<std::string, std::string> environment_;  // the few variables the counts read

    mutable std::mutex lock_;
    std::map<Stage, Run> runs_;
    bool installFailed_ = false;
    std::vector<Waiting> waiting_;  // guarded by lock_
    bool leftoversWait_ = false;    // guarded by lock_

    std::timed_mutex sendLock_;
    int64_t senderFailures_ = 0;      // guarded by sendLock_
    std::optional<int64_t> retryAt_;  // guarded by sendLock_: the back-off's end, steadyMs
    std::set<std::string> answered_;  // guarded by sendLock_: answered, not yet out of the queue
    mutable std::mutex queueLock_;
    mutable QueueCopy copy_;  // guarded by queueLock_

    std::mutex senderMutex_;  // senderWake_'s lock
    std::condition_variable senderWake_;
    bool senderRunning_ = false;
    bool senderKicked_ = false;
    bool senderStopping_ = false;
    std::thread sender_;
};

}  // namespace kestro
