/*
 * Follows the install, hydrate and start stages and turns their outcomes into event lines for the
 * setup queue. begin() puts a run into runs_ and into a stage file, step() and touch() renew that
 * file, and end() queues the outcome and removes it. A stage file that outlives its process is
 * turned by noteAbandoned() into an "abandoned" event, so that call has to come before this
 * process begins a run of its own. While another process holds the queue's file lock, work is kept
 * in waiting_ and done in order by the next successful hold. lock_ guards the shared state and is
 * taken before the queue lock.
 */
#include "counts/setup_report.h"

#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "foundation/deployment.h"
#include "foundation/graphemes.h"
#include "update/launcher_updater.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// A stage file or the start-ready file holds a line of a few hundred bytes at most.
constexpr uint64_t kStageFileBytes = 64 << 10;

// noteAbandoned() goes through the stages in this order, so what an install left is queued ahead
// of what a hydrate or start left.
constexpr SetupReport::Stage kStages[] = {SetupReport::Stage::install, SetupReport::Stage::hydrate,
                                          SetupReport::Stage::start};

// The variables the counts read, taken once when the recorder is made.
constexpr const char* kVariables[] = {"HOME", "KESTRO_DATA_DIR", "TZ", "LC_ALL", "LC_MESSAGES", "LANG",
                                      "KESTRO_COUNTS_INTERNAL", "KESTRO_ANONYMOUS_COUNTS_ENDPOINT"};

// A pending opt-in is recorded just like "on"; in any other state no event is made.
bool recording(SetupReport::CountsState state) {
    return state == SetupReport::CountsState::on || state == SetupReport::CountsState::optInPending;
}

// A JSON number read as whole milliseconds; none for anything else.
std::optional<int64_t> milliseconds(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if (found->is_number_integer()) {
        // An unsigned value past INT64_MAX would turn negative in the conversion, so it is held at
        // the maximum.
        if (found->is_number_unsigned() && found->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
        return found->get<int64_t>();
    }
    if (found->is_number_float()) {
        const double value = found->get<double>();
        if (!std::isfinite(value)) return std::nullopt;
        // Converting a double outside the int64_t range is undefined. 9.2e18 lies just below 2^63
        // (about 9.223e18), so whatever passes both tests fits; a fraction is cut off, 12.9
        // becoming 12.
        if (value >= 9.2e18) return INT64_MAX;
        if (value <= -9.2e18) return INT64_MIN;
        return static_cast<int64_t>(value);
    }
    return std::nullopt;
}

// b - a without overflow; a damaged file's far-apart times count as the longest run.
int64_t elapsed(int64_t from, int64_t to) {
    int64_t difference = 0;
    if (__builtin_sub_overflow(to, from, &difference)) return to > from ? INT64_MAX : INT64_MIN;
    return difference;
}

// The "pending" member of a stage file: the escaped line, or lines.
std::string escaped(std::string_view line) {
    // Handles newline, backslash and quote alone, which is enough because the pending text
    // consists of line() output joined by newlines.
    std::string out;
    for (const char c : line) {
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

// The word is used both in events and in the names of stage files, so changing one would also
// leave files already on disk unfound.
std::string_view SetupReport::stageName(Stage stage) {
    switch (stage) {
    case Stage::install:
        return "install";
    case Stage::hydrate:
        return "hydrate";
    case Stage::start:
        return "start";
    }
    return "start";
}

// Copies the variables it needs once; later lookups go to environment_, so changes to the process
// environment have no effect on this object.
SetupReport::SetupReport(LauncherPaths paths, std::function<bool()> selfHosted, const EnvLookup& env)
    : root_(paths.root), selfHosted_(std::move(selfHosted)) {
    for (const char* name : kVariables)
        if (auto value = env(name)) environment_[name] = std::move(*value);
    // Written with this-> because the parameter env hides the method of that name. A HOME that is
    // not an absolute path is passed over in favour of userHome().
    if (const auto home = this->env("HOME"); home && home->starts_with('/'))
        home_ = *home;
    else if (const auto found = userHome())
        home_ = *found;
    // An isolated launcher keeps its data under its own root, even when KESTRO_DATA_DIR is set. An
    // empty variable counts as unset, and without a home folder dataDir_ stays empty.
    if (paths.isolated)
        dataDir_ = root_ / "kestro-home";
    else if (const auto dataDir = this->env("KESTRO_DATA_DIR"); dataDir && !dataDir->empty())
        dataDir_ = *dataDir;
    else if (!home_.empty())
        dataDir_ = home_ / ".kestro";
    isPublishedLauncher_ = Deployment::published() && LauncherUpdater::ownVersion() != 0 && !paths.isolated;
}

// Members are destroyed only after this body, so the sender is stopped while they all still exist.
SetupReport::~SetupReport() { stopSender(); }

std::optional<std::string> SetupReport::env(const std::string& name) const {
    const auto found = environment_.find(name);
    if (found == environment_.end()) return std::nullopt;
    return found->second;
}

int64_t SetupReport::steadyMs() const {
    if (seams.steadyMs) return seams.steadyMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t SetupReport::nowMs() const {
    if (seams.now) return seams.now();
    using namespace std::chrono;
    const auto since = duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
    return static_cast<int64_t>(std::llround(since));
}

fs::path SetupReport::stageFile(Stage stage) const {
    return root_ / ("setup-" + std::string(stageName(stage)) + ".json");
}

// The text startReady() saves and startKind() compares whole: a change of commit or of engine
// makes the next start an "after_update". Both parts are cut to a fixed length, and a missing
// engine reads "electron".
std::string SetupReport::startVersion(std::string_view commit, const std::optional<std::string>& engine) {
    return std::string(firstGraphemes(commit, 80)) + " " +
           (engine ? std::string(firstGraphemes(*engine, 40)) : std::string("electron"));
}

// Writes the run so that recoverStage() can finish it after a crash. step is a fixed word and
// eventId a UUID, so neither needs escaping. atMs is the time of this write, the last sign of life
// from which an abandoned run's length is taken.
void SetupReport::writeStageFile(Stage stage, const Run& run, const std::optional<std::string>& pending) const {
    std::string text = R"({"step":")" + run.step + R"(","startedAtMs":)" + std::to_string(run.startedMs) +
                       R"(,"atMs":)" + std::to_string(nowMs()) + R"(,"pid":)" + std::to_string(::getpid()) +
                       R"(,"eventId":")" + run.eventId + R"(","gen":")" + run.gen + '"';
    if (pending) text += R"(,"pending":")" + escaped(*pending) + '"';
    writeDurable(stageFile(stage), text + "}\n");
}

void SetupReport::begin(Stage stage, const std::string& step) { begin(stage, step, countsState()); }

// Starts a run, or does nothing if the stage already has one. Hydrate and start merely write their
// stage file, while an install also queues a "started" event at once, with an id of its own apart
// from the run's.
void SetupReport::begin(Stage stage, const std::string& step, CountsState state) {
    {
        std::lock_guard guard(lock_);
        if (runs_.count(stage) != 0) return;
        Run run{SetupEvent::knownStep(step), nowMs(), newUuid(), stageGen(state), std::nullopt};
        // A reference into the map, so a change made through runs_[stage] further down is visible
        // in stored.
        const Run& stored = runs_[stage] = std::move(run);
        if (stage != Stage::install) {
            writeStageFile(stage, stored, std::nullopt);
        } else {
            std::optional<std::string> started;
            if (recording(state)) {
                SetupEvent event;
                event.eventId = newUuid();
                event.occurredAtMs = nowMs();
                event.stage = "install";
                event.outcome = "started";
                event.attempt = claimAttempt(installId());
                started = event.line();
                log("counts: setup install started after 0s" +
                    (event.attempt ? " (attempt " + std::to_string(*event.attempt) + ")" : std::string()));
            }
            const QueueHold hold(*this);
            // Events that waited for the lock go first, which keeps the queue in the order they
            // were recorded.
            if (hold) settleLocked(hold);
            if (started) {
                // Should this process die before the line is queued, the next start queues it from here.
                writeStageFile(stage, stored, started);
                if (seams.afterPending) seams.afterPending();
                if (hold) {
                    addLocked(hold, *started, stored.gen);
                } else {
                    // Kept in the run as well, so that a later step() or touch() writes the line
                    // into the stage file again instead of losing it.
                    runs_[stage].pending = started;
                    defer({Waiting::started, stage, stored.eventId, *started, stored.gen, state, std::nullopt});
                }
            }
            // Once the line is queued, or when there was none, the file is written without it. If
            // the line was deferred, the file written above must stay as it is.
            if (!stored.pending) writeStageFile(stage, stored, std::nullopt);
        }
    }
    flushLater();
}

// Moves the running hydrate on, or else the running install; a start is not affected. Names
// outside the vocabulary become "other".
void SetupReport::step(const std::string& name) {
    std::lock_guard guard(lock_);
    auto run = runs_.find(Stage::hydrate);
    if (run == runs_.end()) run = runs_.find(Stage::install);
    if (run == runs_.end()) return;
    const std::string known = SetupEvent::knownStep(name);
    // Repeating the current step costs no disk write, but it does not renew atMs either; that is
    // what touch() is for.
    if (known == run->second.step) return;
    run->second.step = known;
    writeStageFile(run->first, run->second, run->second.pending);
}

// Renews atMs, so that a run cut short later is counted up to this moment.
void SetupReport::touch(Stage stage) {
    std::lock_guard guard(lock_);
    const auto run = runs_.find(stage);
    if (run != runs_.end()) writeStageFile(stage, run->second, run->second.pending);
}

// Closes a run and queues its outcome if that is to be counted. Without an outcome, or while not
// recording, the run ends silently. Ending a stage that has no run does nothing, so a second end()
// is harmless.
void SetupReport::end(Stage stage, const std::optional<std::string>& outcome, const std::optional<std::string>& failure,
                      const std::optional<SetupStartup>& startup) {
    {
        std::lock_guard guard(lock_);
        const auto found = runs_.find(stage);
        if (found == runs_.end()) return;
        // A copy, because the erase below invalidates found.
        const Run run = found->second;
        runs_.erase(found);
        // Noted before the recording test, so installFailed() answers the same whether counts are
        // on or off.
        if (stage == Stage::install && outcome == "failed") installFailed_ = true;

        std::optional<std::string> line;
        // Only the outcomes a caller may give are counted; "started" is the recorder's own.
        const bool counted = outcome && (*outcome == "done" || *outcome == "failed" || *outcome == "abandoned");
        if (counted && recording(countsState())) {
            SetupEvent event;
            // The id that also stands in the stage file, by which recoverStage() sees that the
            // outcome is already queued.
            event.eventId = run.eventId;
            event.occurredAtMs = nowMs();
            event.stage = std::string(stageName(stage));
            event.outcome = *outcome;
            // A step goes with failed and abandoned runs, and with every start except one whose
            // step is "other". A finished install carries none, a failed hydrate names its step,
            // and a finished start says "after_update".
            if ((*outcome != "done" || stage == Stage::start) && !(stage == Stage::start && run.step == "other"))
                event.step = run.step;
            if (*outcome == "failed") event.cause = SetupEvent::causeOf(failure.value_or(""));
            // A run from 1000 to 92600 lasted 91600 ms and counts as 92 seconds. If the clock was
            // set back the difference is negative, and wholeSeconds() makes it 0.
            event.seconds = SetupEvent::wholeSeconds(elapsed(run.startedMs, event.occurredAtMs));
            // A failed install carries the startup facts even if none were passed in; a start that
            // did not finish carries them only if they were.
            if ((stage == Stage::install && *outcome == "failed") ||
                (stage == Stage::start && *outcome != "done" && startup))
                event.startup = SetupStartup::facts(startup);
            line = event.line();
            log("counts: setup " + event.stage + " " + event.outcome + (event.step ? " at " + *event.step : "") +
                (event.cause ? " " + *event.cause : "") + " after " + std::to_string(event.seconds) + "s");
        }
        const QueueHold hold(*this);
        if (hold) {
            settleLocked(hold);
            if (line) addLocked(hold, *line, run.gen);
            // Removed only after the line was added: a crash in between leaves both, and recovery
            // finds the id in the queue and does not count the run twice. The other order could
            // lose the event.
            writeDurable(stageFile(stage), "");
        } else if (line) {
            // Should this process die before the line is queued, the next
            // start queues it from here, with the install's started line if that waits too.
            writeStageFile(stage, run, run.pending ? *run.pending + "\n" + *line : *line);
            // The line carries the generation the run began under, not the current one, so
            // addLocked() can still leave it out if the generation has changed meanwhile.
            defer({Waiting::ended, stage, run.eventId, *line, run.gen, CountsState::on, std::nullopt});
        } else {
            // With nothing to queue, the stage file can go without the queue lock.
            writeDurable(stageFile(stage), "");
        }
    }
    flushLater();
}

bool SetupReport::installFailed() const {
    std::lock_guard guard(lock_);
    return installFailed_;
}

bool SetupReport::active(Stage stage) const {
    std::lock_guard guard(lock_);
    return runs_.count(stage) != 0;
}

// Compares the version that last reached ready with this one: the same is "ordinary", another is
// "after_update". A missing, oversized, ill-formed or blank file gives none, which beginStart()
// records as "other".
std::optional<std::string> SetupReport::startKind(const std::string& version, const fs::path& readyFile) const {
    const FileRead read = readBytes(readyFile, kStageFileBytes);
    if (!read || decodeUtf8Lossy(read.bytes) != read.bytes) return std::nullopt;
    std::string_view kept = read.bytes;
    while (!kept.empty() && (kept.front() == '\n' || kept.front() == '\r')) kept.remove_prefix(1);
    while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.remove_suffix(1);
    if (kept.empty()) return std::nullopt;
    return kept == version ? "ordinary" : "after_update";
}

void SetupReport::beginStart(const std::string& version, const fs::path& readyFile) {
    const CountsState state = countsState();
    if (!recording(state)) return;
    // Passes on the state tested above, so that the test and the run rest on the same reading.
    begin(Stage::start, startKind(version, readyFile).value_or("other"), state);
}

// Saves the version that reached ready and closes the start. Saving is skipped when the file
// already names this version, and a failure to save does not keep the run from ending.
void SetupReport::startReady(const std::string& version, const fs::path& readyFile) {
    bool afterUpdate = false;
    {
        std::lock_guard guard(lock_);
        const auto run = runs_.find(Stage::start);
        // Taken from the run, whose step was fixed at beginStart(); the ready file is about to be
        // rewritten and would then say "ordinary".
        afterUpdate = run != runs_.end() && run->second.step == "after_update";
    }
    if (startKind(version, readyFile) != "ordinary") {
        try {
            writeFileAtomic(readyFile, version + "\n");
        } catch (const std::exception&) {
            log("counts: could not save which version reached ready");
        }
    }
    // Only the first ready start after an update is counted as "done"; other starts end without an
    // event.
    end(Stage::start, afterUpdate ? std::optional<std::string>("done") : std::nullopt, std::nullopt, std::nullopt);
}

// Deals with the stage files an earlier launcher left: each becomes an event if counts are
// recorded, and is then removed. Without the queue lock the content is read now and put in
// waiting_ for settleLocked().
void SetupReport::noteAbandoned() {
    const CountsState state = countsState();
    {
        std::lock_guard guard(lock_);
        const QueueHold hold(*this);
        if (hold) {
            settleLocked(hold);
            removeLeftovers(hold);
        } else {
            leftoversWait_ = true;
        }
        for (const Stage stage : kStages) {
            const FileRead read = readBytes(stageFile(stage), kStageFileBytes);
            // Too large is damaged, deleted uncounted as any file that is no stage file.
            if (!read && read.kind != FileRead::tooLarge) continue;
            if (!hold) {
                // Taken as it is now: a run this process begins may write over it meanwhile.
                Waiting left{Waiting::recovery, stage, {}, {}, {}, state, std::nullopt};
                // Left unset for a file that is too large; settleLocked() then has nothing to
                // recover and just removes it.
                if (read) left.text = read.bytes;
                defer(std::move(left));
                continue;
            }
            if (read && recording(state)) recoverStage(hold, stage, read.bytes);
            // Removed even when not recording, so a run from that time is not counted after counts
            // are turned on.
            writeDurable(stageFile(stage), "");
        }
    }
    flushLater();
}

// Logs when the first entry begins to wait, not for those that join it. The caller must hold
// lock_.
void SetupReport::defer(Waiting waiting) {
    if (waiting_.empty())
        log("counts: another process holds setup-counts.lock; setup events wait for the next round");
    waiting_.push_back(std::move(waiting));
}

// Works off what waits for the queue lock, trying once or until the deadline. Returns at once when
// nothing waits.
void SetupReport::settle(std::optional<std::chrono::steady_clock::time_point> until) {
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (waiting_.empty() && !leftoversWait_) return;
            // Given no deadline, so it tries the file lock just once; the waiting is done below,
            // where lock_ is free for begin() and end().
            const QueueHold hold(*this);
            if (hold) {
                settleLocked(hold);
                return;
            }
        }
        // lock_ is not kept while waiting for the file lock.
        const auto now = std::chrono::steady_clock::now();
        if (!until || now >= *until) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10),
                                                                                  *until - now));
    }
}

// Does the postponed work in the order it was put off. The caller holds lock_ as well as the
// queue, since runs_ and waiting_ are both used.
void SetupReport::settleLocked(const QueueHold& hold) {
    if (leftoversWait_) {
        removeLeftovers(hold);
        leftoversWait_ = false;
    }
    std::vector<Waiting> waiting;
    waiting.swap(waiting_);
    for (const Waiting& each : waiting) {
        const fs::path file = stageFile(each.stage);
        switch (each.kind) {
        case Waiting::recovery: {
            // Uses the state from when the file was found, not the one in force now.
            if (each.text && recording(each.state)) recoverStage(hold, each.stage, *each.text);
            // Deleted unless a run of this process has written it since.
            const FileRead now = readBytes(file, kStageFileBytes);
            // Equal bytes show that the file is still the one found earlier. If a run of this
            // process has written over it, the bytes differ and its file stays.
            if (each.text ? now && now.bytes == *each.text : now.kind == FileRead::tooLarge) writeDurable(file, "");
            break;
        }
        case Waiting::started: {
            addLocked(hold, each.line, each.gen);
            const auto run = runs_.find(each.stage);
            // The install may have ended, and another begun, while the line waited; the ids tell
            // them apart, so a newer run's pending line is not cleared.
            if (run != runs_.end() && run->second.eventId == each.eventId) {
                run->second.pending.reset();
                writeStageFile(each.stage, run->second, std::nullopt);
            }
            break;
        }
        case Waiting::ended:
            addLocked(hold, each.line, each.gen);
            // A run begun since has written its own.
            if (runs_.count(each.stage) == 0) writeDurable(file, "");
            break;
        }
    }
}

// Turns a leftover stage file into events: first the lines it had pending, then "abandoned" if no
// outcome is queued. Parsing is set not to throw, so damaged JSON is simply no object and is
// passed over.
void SetupReport::recoverStage(const QueueHold& hold, Stage stage, const std::string& text) {
    const nlohmann::json file = nlohmann::json::parse(text, nullptr, false);
    if (!file.is_object()) return;
    const std::string name(stageName(stage));
    const int64_t startedAt = milliseconds(file, "startedAtMs").value_or(0);
    // Without a usable atMs the run counts as ending when it started, giving 0 seconds.
    const int64_t at = milliseconds(file, "atMs").value_or(startedAt);

    std::string gen;
    if (const auto found = file.find("gen"); found != file.end()) {
        // A missing member leaves the generation empty, while an unusable one becomes "?", so that
        // damage is not mistaken for "recorded under none".
        gen = "?";
        if (found->is_string()) {
            const std::string value = found->get<std::string>();
            // The value is appended to a queue line after a tab, so a tab or line break inside it
            // would break the line's form.
            if (value.size() <= 64 && value.find_first_of("\t\n\r") == std::string::npos) gen = value;
        }
    }
    if (const auto current = countsGen(); current && *current != gen) {
        log("counts: setup " + name + " started before anonymous counts were last turned off; not counted");
        return;
    }

    std::string eventId;
    if (const auto id = file.find("eventId"); id != file.end() && id->is_string() && isInstallId(id->get<std::string>()))
        eventId = id->get<std::string>();
    else
        eventId = newUuid();

    // The lines of a run cut short while they were being queued: an
    // install's started line, and the run's own outcome. Taken only when each
    // is exactly such a line, since the file may not be ours.
    if (const auto pending = file.find("pending"); pending != file.end() && pending->is_string()) {
        // Every line must parse and fit this file: either a bare install "started", or an outcome
        // of this stage under the run's id. Anything else is passed over.
        for (const std::string& text : lines(pending->get<std::string>())) {
            const auto line = SetupEvent::parse(text);
            const bool started = line && line->stage == "install" && line->outcome == "started" && !line->step &&
                                 !line->cause && line->seconds == 0 && !line->startup;
            const bool ended = line && line->stage == name && line->eventId == eventId && line->outcome != "started";
            if (started || ended) addLocked(hold, line->line(), gen);
        }
    }
    // Read after the pending lines were added, so an outcome just restored is found too and no
    // "abandoned" event joins it. An install's started line has another id and does not stop the
    // search.
    for (const std::string& line : lines(readQueue(hold))) {
        if (lineId(line) == eventId) {
            log("counts: setup " + name + " had ended before the launcher stopped; its count waits");
            return;
        }
    }

    SetupEvent event;
    event.eventId = eventId;
    event.stage = name;
    event.outcome = "abandoned";
    const auto step = file.find("step");
    const std::string known =
        step != file.end() && step->is_string() ? SetupEvent::knownStep(step->get<std::string>()) : "other";
    // The same rule as in end(): a start whose step is "other" carries no step.
    if (!(stage == Stage::start && known == "other")) event.step = known;
    // Measured to the last write of the file, not to now, so the time the launcher was not running
    // stays out: 10000 to 42600 is 32600 ms, or 33 seconds.
    event.seconds = SetupEvent::wholeSeconds(elapsed(startedAt, at));
    // The time of recovery, so an old leftover is not dropped at once as past the age limit.
    event.occurredAtMs = nowMs();
    log("counts: setup " + name + " abandoned" + (event.step ? " at " + *event.step : "") + " after " +
        std::to_string(event.seconds) + "s");
    addLocked(hold, event.line(), gen);
}

}  // namespace kestro
