// The setup-counts queue: one event line per line in <root>/setup-counts.jsonl,
// each followed by "\tgen=<generation>" when it was recorded under one.

#include "counts/setup_report.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unordered_set>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMaxAgeMs = 2592000000;  // 30 days
// 2 MiB (2 × 1024 × 1024). The same bound limits what is read and what compactLines() lets be
// written, so a queue this code wrote stays within what it will read again.
constexpr size_t kMaxQueueBytes = 2097152;
// The tab cannot occur inside an event, since parse() takes only the blank-free text of line();
// the first match is therefore where a valid event ends.
constexpr std::string_view kGenSuffix = "\tgen=";

// The event part of a queue line, without its generation suffix.
std::string_view eventText(std::string_view line) { return line.substr(0, line.find(kGenSuffix)); }

// The same file, unchanged: every write of the queue makes a new one and renames it over the old.
bool sameFile(const struct stat& a, const struct stat& b) {
    // Device and inode tell a replaced file from the old one; size and both times cover an inode
    // number that was freed and given out again.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A rename or unlink is a change to the folder, so the folder needs its own fsync to outlast a
// power cut. Failure is passed over: the change itself is already made.
void syncFolderQuietly(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

// Takes two locks in a fixed order: queueLock_ against other threads, then a flock on the lock
// file against other processes. Without a deadline the file lock is tried once; with one it is
// tried about every 10 ms. Callers must test the hold before they touch the queue.
SetupReport::QueueHold::QueueHold(const SetupReport& report, std::optional<std::chrono::steady_clock::time_point> until)
    : guard_(report.queueLock_, std::defer_lock) {
    using std::chrono::steady_clock;
    for (;;) {
        // Taken anew in every round, because a failed try gives up both locks and lets other
        // threads in during the sleep.
        guard_.lock();
        // Never through a link, which could make the file anywhere.
        fd_ = ::open((report.root_ / "setup-counts.lock").c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        // Without the lock file the change is guarded in this process only.
        if (fd_ < 0) {
            held_ = true;
            return;
        }
        int locked;
        // A signal may interrupt flock, and only then is the call repeated. LOCK_NB makes a lock
        // held elsewhere come back as EWOULDBLOCK instead of blocking.
        while ((locked = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        // An error other than "busy", such as a file system without flock, still counts as held,
        // so events are recorded; fileLocked_ then stays false, which bars removeLeftovers() and
        // remember().
        if (locked == 0 || errno != EWOULDBLOCK) {
            held_ = true;
            fileLocked_ = locked == 0;
            return;
        }
        // Another process holds it: every holder in this one holds queueLock_ first.
        ::close(fd_);
        // Reset so that the destructor does not close this number again, when it may already
        // belong to another file.
        fd_ = -1;
        guard_.unlock();
        const steady_clock::time_point now = steady_clock::now();
        if (!until || now >= *until) return;
        // Sleeps no longer than the deadline allows: with 4 ms left it waits 4 ms, not 10.
        std::this_thread::sleep_for(std::min<steady_clock::duration>(std::chrono::milliseconds(10), *until - now));
    }
}

// Closing the descriptor ends the flock. guard_ is released after this body, so the file lock goes
// before queueLock_, the reverse of how they were taken.
SetupReport::QueueHold::~QueueHold() {
    if (fd_ >= 0) ::close(fd_);
}

// Replaces a file so that a reader sees either the old or the new content whole. Empty text means
// the file should be gone. Returns whether the change was made; on failure the old file is still
// in place.
bool SetupReport::writeDurable(const fs::path& file, std::string_view text) {
    bool written = false;
    if (text.empty()) {
        // A file that was not there is as good as one removed, so ENOENT is a success.
        written = ::unlink(file.c_str()) == 0 || errno == ENOENT;
    } else {
        // The process id and a fresh UUID keep writers from sharing a temporary file.
        // removeLeftovers() finds the queue's leftovers by the ".tmp-" part.
        const fs::path temporary = file.string() + ".tmp-" + std::to_string(::getpid()) + "-" + newUuid();
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (fd.valid()) {
            // The order matters: the bytes must be on disk before the rename, or a crash could
            // leave the real name on an incomplete file. The first step that fails stops the chain
            // before the rename.
            written = writeAll(fd.get(), text) && ::fsync(fd.get()) == 0 && fd.close() == 0 &&
                      ::rename(temporary.c_str(), file.c_str()) == 0;
            if (!written) ::unlink(temporary.c_str());
        }
    }
    syncFolderQuietly(file.parent_path());
    return written;
}

void SetupReport::removeLeftovers(const QueueHold& hold) const {
    // Another launcher on this root may be writing its own temporary file
    // unless we hold the file lock, which every queue write is made under.
    if (!hold.fileLocked()) return;
    const UniqueFd folder(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return;
    // Matches temporaries of the queue alone. Stage files are also written without the file lock,
    // so one of theirs could still be in use.
    const std::string prefix = queueFile().filename().string() + ".tmp-";
    try {
        for (const std::string& name : folderNames(folder.get(), root_))
            if (name.starts_with(prefix)) ::unlinkat(folder.get(), name.c_str(), 0);
    } catch (const Error&) {
        // left for the next start
    }
}

// Splits at CR or LF, trims blanks and leaves out empty pieces, so "a\r\n\r\nb" gives "a" and "b".
// No text gives no lines.
std::vector<std::string> SetupReport::lines(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    size_t start = 0;
    const std::string& all = *text;
    while (start <= all.size()) {
        const size_t end = all.find_first_of("\r\n", start);
        const std::string_view piece =
            trimSpacesTabs(std::string_view(all).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Finds the id by a plain search, without parsing the event, so it works with or without the
// generation suffix. Whether the rest of the line is valid is left to SetupEvent::parse().
std::optional<std::string> SetupReport::lineId(std::string_view line) {
    constexpr std::string_view key = R"("eventId":")";
    const size_t at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t from = at + key.size();
    // 36 characters of id and the closing quote make 37; the length test comes first so that the
    // index stays inside the line.
    if (line.size() < from + 37 || line[from + 36] != '"') return std::nullopt;
    const std::string_view id = line.substr(from, 36);
    if (!isInstallId(id)) return std::nullopt;
    return std::string(id);
}

// Returns 0 when there is no number or it does not fit. Callers take 0 as "time unknown": such a
// line neither ages out nor counts towards freshUntil.
int64_t SetupReport::lineTime(std::string_view line) {
    constexpr std::string_view key = R"("occurredAtMs":)";
    const size_t at = line.find(key);
    if (at == std::string_view::npos) return 0;
    int64_t value = 0;
    bool any = false;
    for (size_t i = at + key.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        const int digit = line[i] - '0';
        // Tests before multiplying. After 922337203685477580 a digit 7 still fits and gives
        // INT64_MAX, while an 8 lowers the bound to 922337203685477579 and returns 0.
        if (value > (INT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
        any = true;
    }
    return any ? value : 0;
}

// A line without the suffix yields the empty string, the counterpart of compactLines() writing no
// suffix for an empty generation.
std::string SetupReport::lineGen(std::string_view line) {
    const size_t at = line.find(kGenSuffix);
    return at == std::string_view::npos ? std::string() : std::string(line.substr(at + kGenSuffix.size()));
}

SetupReport::Compacted SetupReport::compact(const std::optional<std::string>& text,
                                            const std::optional<std::string>& adding, const std::string& addGen,
                                            int64_t now, const std::optional<std::string>& gen) {
    return compactLines(lines(text), adding, addGen, now, gen);
}

// Filters the queued lines in order, appends the new one if it qualifies, then cuts from the front
// to the size limit. While it runs, stale and dropped are counted apart; at the end dropped
// includes stale.
SetupReport::Compacted SetupReport::compactLines(std::vector<std::string> queued,
                                                 const std::optional<std::string>& adding, const std::string& addGen,
                                                 int64_t now, const std::optional<std::string>& gen) {
    Compacted result;
    std::unordered_set<std::string> seen;
    for (std::string& line : queued) {
        const auto id = lineId(line);
        // Only lines that are our own events may stay: anything else could
        // carry foreign text into an upload, or spoil every batch it joined.
        if (!id || !SetupEvent::parse(eventText(line))) {
            ++result.dropped;
            continue;
        }
        const int64_t time = lineTime(line);
        // The limit itself is still allowed: at now = 2592001000 a line of time 1000 stays and one
        // of 999 goes.
        if (time > 0 && time < now - kMaxAgeMs) {
            ++result.dropped;
            continue;
        }
        // The first line with an id wins. The id is noted before the generation test, so a stale
        // line also shuts out later copies of itself.
        if (!seen.insert(*id).second) {
            ++result.dropped;
            continue;
        }
        // Without a current generation nothing is filtered here.
        if (gen && lineGen(line) != *gen) {
            ++result.stale;
            continue;
        }
        result.lines.push_back(std::move(line));
    }
    if (adding) {
        const std::string line(trimWhitespace(*adding));
        const auto id = lineId(line);
        // A line whose id is already queued is passed over without being counted as dropped. That
        // lets recovery offer a line again when it may have been queued just before a crash.
        if (id && SetupEvent::parse(line) && seen.count(*id) == 0) {
            if (gen && addGen != *gen)
                ++result.stale;
            else
                result.lines.push_back(addGen.empty() ? line : line + std::string(kGenSuffix) + addGen);
        }
    }
    size_t size = 0;
    // The extra byte is the newline joinLines() adds, so this is the size of the file to be
    // written.
    for (const std::string& line : result.lines) size += line.size() + 1;
    size_t first = 0;
    // Gives up lines from the front, where the earliest queued stand. At 2097300 bytes, a first
    // line of 299 takes 300 with it, and 2097000 fits.
    while (size > kMaxQueueBytes && first < result.lines.size()) {
        size -= result.lines[first].size() + 1;
        ++first;
        ++result.dropped;
    }
    result.lines.erase(result.lines.begin(), result.lines.begin() + static_cast<std::ptrdiff_t>(first));
    result.dropped += result.stale;
    return result;
}

// No lines give empty text, which writeDurable() turns into removing the file.
std::string SetupReport::joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::optional<std::string> SetupReport::readQueue(const QueueHold&) const {
    // Every write keeps the queue within kMaxQueueBytes: a larger file is not ours.
    FileRead read = readBytes(queueFile(), kMaxQueueBytes);
    // Lossy decoding alters ill-formed UTF-8, so a difference means the bytes are not valid text;
    // the whole file then counts as no queue.
    if (!read || decodeUtf8Lossy(read.bytes) != read.bytes) return std::nullopt;
    return std::move(read.bytes);
}

std::optional<std::string> SetupReport::readQueueText(struct stat& info) const {
    FileRead read = readBytes(queueFile(), kMaxQueueBytes);
    if (!read || decodeUtf8Lossy(read.bytes) != read.bytes) return std::nullopt;
    info = read.info;
    return std::move(read.bytes);
}

// Keeps the queue's lines in memory with the file's stat, so that later rounds can skip reading
// it. kept must be exactly what the file holds now; read is the stat from reading it, or null
// after a write, when it is fetched here.
void SetupReport::remember(const QueueHold& hold, std::vector<std::string> kept, bool compacted,
                           const std::optional<std::string>& gen, const struct stat* read) const {
    // Cleared first, so that every early return leaves no copy to be relied on.
    copy_.known = false;
    // Unless this process alone may write it now, the file is not known here.
    if (!hold.fileLocked() || kept.empty()) return;
    if (read) {
        copy_.info = *read;
    } else if (::lstat(queueFile().c_str(), &copy_.info) != 0) {
        return;
    }
    copy_.known = true;
    copy_.compacted = compacted;
    copy_.gen = gen;
    int64_t oldest = INT64_MAX;
    for (const std::string& line : kept)
        if (const int64_t time = lineTime(line); time > 0) oldest = std::min(oldest, time);
    // The last moment at which no kept line is too old, by the same limit as in compactLines(): an
    // oldest time of 1000 gives 2592001000. Without any known time the copy does not age.
    copy_.freshUntil = oldest > INT64_MAX - kMaxAgeMs ? INT64_MAX : oldest + kMaxAgeMs;
    copy_.lines = std::move(kept);
}

void SetupReport::addLocked(const QueueHold& hold, const std::string& line, const std::string& gen) {
    struct stat info {};
    const std::optional<std::string> old = readQueueText(info);
    const std::optional<std::string> current = countsGen();
    Compacted compacted = compact(old, line, gen, nowMs(), current);
    // Nothing is written when the result equals the file, as when recovery offers a line that is
    // already queued.
    if (joinLines(compacted.lines) != old.value_or("")) {
        if (writeDurable(queueFile(), joinLines(compacted.lines)))
            remember(hold, std::move(compacted.lines), true, current, nullptr);
        else
            log("counts: could not save a setup event");
    } else {
        remember(hold, std::move(compacted.lines), true, current, old ? &info : nullptr);
    }
    logDropped(compacted.dropped, compacted.stale);
}

// Gives the lines that may be sent. An unchanged file spares the read, and a copy already
// compacted for this generation and still fresh spares the filtering too.
SetupReport::Compacted SetupReport::compactQueue(const QueueHold& hold, int64_t now,
                                                 const std::optional<std::string>& gen) {
    struct stat info {};
    std::optional<std::vector<std::string>> queued;
    if (copy_.known && ::lstat(queueFile().c_str(), &info) == 0 && sameFile(info, copy_.info)) {
        if (copy_.compacted && copy_.gen == gen && now <= copy_.freshUntil) return Compacted{copy_.lines, 0, 0};
        queued = copy_.lines;
    } else if (const std::optional<std::string> text = readQueueText(info)) {
        queued = lines(text);
    }
    Compacted compacted = compactLines(queued.value_or(std::vector<std::string>()), std::nullopt, "", now, gen);
    // The file is rewritten only when lines fell out; otherwise its content already equals the
    // result and just the copy is renewed.
    if (compacted.dropped > 0) {
        if (writeDurable(queueFile(), joinLines(compacted.lines)))
            remember(hold, compacted.lines, true, gen, nullptr);
        logDropped(compacted.dropped, compacted.stale);
    } else if (queued) {
        remember(hold, compacted.lines, true, gen, &info);
    }
    return compacted;
}

// Takes out the lines whose ids are given. A line without a readable id stays for the next
// compaction to drop. If the write fails, file and copy are both left as they were.
bool SetupReport::removeAnswered(const QueueHold& hold, const std::set<std::string>& ids) {
    struct stat info {};
    std::optional<std::vector<std::string>> queued;
    const bool fromCopy = copy_.known && ::lstat(queueFile().c_str(), &info) == 0 && sameFile(info, copy_.info);
    if (fromCopy)
        queued = copy_.lines;
    else if (const std::optional<std::string> text = readQueueText(info))
        queued = lines(text);
    std::vector<std::string> kept;
    for (std::string& line : queued.value_or(std::vector<std::string>())) {
        const auto id = lineId(line);
        if (!id || ids.count(*id) == 0) kept.push_back(std::move(line));
    }
    // Removing lines from a compacted list leaves it compacted, but lines just read from the file
    // have not been checked yet.
    const bool compacted = fromCopy && copy_.compacted;
    const std::optional<std::string> gen = copy_.gen;
    if (!writeDurable(queueFile(), joinLines(kept))) return false;
    remember(hold, std::move(kept), compacted, gen, nullptr);
    return true;
}

// dropped includes stale, so 5 dropped with 2 stale are logged as 2 and 3.
void SetupReport::logDropped(int64_t dropped, int64_t stale) {
    if (stale > 0)
        log("counts: left out " + std::to_string(stale) +
            " setup event(s) counted before anonymous counts were last turned off");
    if (dropped > stale)
        log("counts: left out " + std::to_string(dropped - stale) +
            " queued setup event(s) the worker would not take (too old, unreadable, or past the queue's size)");
}

}  // namespace kestro
