// The setup-counts queue: one event line per line in <root>/setup-counts.jsonl,
// each followed by "\tgen=<generation>" when it was recorded under one.

#include "counts/setup_report.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unordered_set>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMaxAgeMs = 2592000000;  // 30 days
constexpr size_t kMaxQueueBytes = 2097152;
constexpr std::string_view kGenSuffix = "\tgen=";

// The event part of a queue line, without its generation suffix.
std::string_view eventText(std::string_view line) { return line.substr(0, line.find(kGenSuffix)); }

void syncFolderQuietly(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

SetupReport::QueueHold::QueueHold(const SetupReport& report) : guard_(report.queueLock_) {
    // Never through a link, which could make the file anywhere.
    fd_ = ::open((report.root_ / "setup-counts.lock").c_str(),
                 O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    // Without the lock file the change is guarded in this process only.
    if (fd_ >= 0) {
        int locked;
        while ((locked = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
        }
        fileLocked_ = locked == 0;
    }
}

SetupReport::QueueHold::~QueueHold() {
    if (fd_ >= 0) ::close(fd_);
}

bool SetupReport::writeDurable(const fs::path& file, std::string_view text) {
    bool written = false;
    if (text.empty()) {
        written = ::unlink(file.c_str()) == 0 || errno == ENOENT;
    } else {
        const fs::path temporary = file.string() + ".tmp-" + std::to_string(::getpid()) + "-" + newUuid();
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (fd.valid()) {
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
    const std::string prefix = queueFile().filename().string() + ".tmp-";
    try {
        for (const std::string& name : folderNames(folder.get(), root_))
            if (name.starts_with(prefix)) ::unlinkat(folder.get(), name.c_str(), 0);
    } catch (const Error&) {
        // left for the next start
    }
}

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

std::optional<std::string> SetupReport::lineId(std::string_view line) {
    constexpr std::string_view key = R"("eventId":")";
    const size_t at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t from = at + key.size();
    if (line.size() < from + 37 || line[from + 36] != '"') return std::nullopt;
    const std::string_view id = line.substr(from, 36);
    if (!isInstallId(id)) return std::nullopt;
    return std::string(id);
}

int64_t SetupReport::lineTime(std::string_view line) {
    constexpr std::string_view key = R"("occurredAtMs":)";
    const size_t at = line.find(key);
    if (at == std::string_view::npos) return 0;
    int64_t value = 0;
    bool any = false;
    for (size_t i = at + key.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        const int digit = line[i] - '0';
        if (value > (INT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
        any = true;
    }
    return any ? value : 0;
}

std::string SetupReport::lineGen(std::string_view line) {
    const size_t at = line.find(kGenSuffix);
    return at == std::string_view::npos ? std::string() : std::string(line.substr(at + kGenSuffix.size()));
}

SetupReport::Compacted SetupReport::compact(const std::optional<std::string>& text,
                                            const std::optional<std::string>& adding, const std::string& addGen,
                                            int64_t now, const std::optional<std::string>& gen) {
    Compacted result;
    std::unordered_set<std::string> seen;
    for (std::string& line : lines(text)) {
        const auto id = lineId(line);
        // Only lines that are our own events may stay: anything else could
        // carry foreign text into an upload, or spoil every batch it joined.
        if (!id || !SetupEvent::parse(eventText(line))) {
            ++result.dropped;
            continue;
        }
        const int64_t time = lineTime(line);
        if (time > 0 && time < now - kMaxAgeMs) {
            ++result.dropped;
            continue;
        }
        if (!seen.insert(*id).second) {
            ++result.dropped;
            continue;
        }
        if (gen && lineGen(line) != *gen) {
            ++result.stale;
            continue;
        }
        result.lines.push_back(std::move(line));
    }
    if (adding) {
        const std::string line(trimWhitespace(*adding));
        const auto id = lineId(line);
        if (id && SetupEvent::parse(line) && seen.count(*id) == 0) {
            if (gen && addGen != *gen)
                ++result.stale;
            else
                result.lines.push_back(addGen.empty() ? line : line + std::string(kGenSuffix) + addGen);
        }
    }
    size_t size = 0;
    for (const std::string& line : result.lines) size += line.size() + 1;
    size_t first = 0;
    while (size > kMaxQueueBytes && first < result.lines.size()) {
        size -= result.lines[first].size() + 1;
        ++first;
        ++result.dropped;
    }
    result.lines.erase(result.lines.begin(), result.lines.begin() + static_cast<std::ptrdiff_t>(first));
    result.dropped += result.stale;
    return result;
}

std::string SetupReport::joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

std::optional<std::string> SetupReport::readQueue(const QueueHold&) const {
    // Every write keeps the queue within kMaxQueueBytes: a larger file is not ours.
    FileRead read = readBytes(queueFile(), kMaxQueueBytes);
    if (!read || decodeUtf8Lossy(read.bytes) != read.bytes) return std::nullopt;
    return std::move(read.bytes);
}

void SetupReport::addLocked(const QueueHold& hold, const std::string& line, const std::string& gen) {
    const std::optional<std::string> old = readQueue(hold);
    const Compacted compacted = compact(old, line, gen, nowMs(), countsGen());
    const std::string text = joinLines(compacted.lines);
    if (text != old.value_or("") && !writeDurable(queueFile(), text)) log("counts: could not save a setup event");
    logDropped(compacted.dropped, compacted.stale);
}

bool SetupReport::removeAnswered(const QueueHold& hold, const std::set<std::string>& ids) {
    std::vector<std::string> kept;
    for (std::string& line : lines(readQueue(hold))) {
        const auto id = lineId(line);
        if (!id || ids.count(*id) == 0) kept.push_back(std::move(line));
    }
    return writeDurable(queueFile(), joinLines(kept));
}

void SetupReport::logDropped(int64_t dropped, int64_t stale) {
    if (stale > 0)
        log("counts: left out " + std::to_string(stale) +
            " setup event(s) counted before anonymous counts were last turned off");
    if (dropped > stale)
        log("counts: left out " + std::to_string(dropped - stale) +
            " queued setup event(s) the worker would not take (too old, unreadable, or past the queue's size)");
}

}  // namespace kestro
