#include "foundation/download.h"

#include "base/clock_text.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/sha256.h"
#include "base/text.h"
#include "foundation/http.h"
#include "foundation/net_config.h"
#include "foundation/net_errors.h"
#include "foundation/url.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestro::Net {

namespace fs = std::filesystem;

namespace {

// Whole MB from 1 MB up, else whole KB rounded up, so a small file never reads "0 MB".
std::string sizeText(uint64_t bytes) {
    if (bytes >= 1000000) return std::to_string(bytes / 1000000) + " MB";
    return std::to_string((bytes + 999) / 1000) + " KB";
}


std::mutex receivedLock;
int64_t received = 0;

void countReceived(size_t bytes) {
    std::lock_guard guard(receivedLock);
    received += static_cast<int64_t>(bytes);
}

// The digest, or "" when the file can't be hashed (it then matches nothing).
std::string digestOrNothing(const fs::path& file) {
    try {
        return sha256File(file);
    } catch (const std::exception&) {
        return "";
    }
}

void place(const fs::path& staging, const fs::path& dest) {
    std::error_code ignored;
    fs::remove(dest, ignored);
    if (::rename(staging.c_str(), dest.c_str()) != 0)
        throw PlatformError::fromErrno(errno, "Could not move " + staging.string() + " to " + dest.string());
}

std::string lastPathComponent(const std::string& url) {
    auto parsed = parseUrl(url);
    std::string path = parsed ? parsed->path : url;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// The failure of a transfer answered with a status it can't use.
std::exception_ptr statusFailure(long status, const std::string& url) {
    std::string message = "Download of " + url + " failed (HTTP " + std::to_string(status) + ").";
    if (status == 408 || status == 429 || (status >= 500 && status <= 599))
        return std::make_exception_ptr(RetryableError(RetryKind::network, message, url));
    if (status == 404 || status == 410) return std::make_exception_ptr(RetryableError(RetryKind::bundle, message, url));
    return std::make_exception_ptr(LauncherError(message));
}

// Hashes the staging file of a fresh transfer on a thread of its own while
// the transfer writes it, reading behind the writer, so that hashing overlaps
// the network instead of following it. The receiving thread only writes what
// libcurl hands over: it copies nothing more and never waits for the hashing,
// which on a busy machine would leave it waiting for a processor. It wakes the
// hashing thread only once a whole step is written since that went to sleep.
class StreamHasher {
public:
    // `fd` is open for reading; bytes from offset 0 on are hashed.
    explicit StreamHasher(int fd) : fd_(fd), thread_([this] { work(); }) {}
    ~StreamHasher() { finishHex(); }
    StreamHasher(const StreamHasher&) = delete;
    StreamHasher& operator=(const StreamHasher&) = delete;

    // The file holds `size` bytes now.
    void written(uint64_t size) {
        std::unique_lock guard(lock_);
        written_ = size;
        const bool wake = hasherWaits_ && written_ >= wakeAt_;
        guard.unlock();
        if (wake) ready_.notify_one();
    }

    // The digest of the file's first bytes, as many as were last reported
    // written; "" when they could not be read back. Afterwards it only repeats
    // it. The file must stay open until then.
    std::string finishHex() {
        if (thread_.joinable()) {
            {
                std::lock_guard guard(lock_);
                done_ = true;
            }
            ready_.notify_one();
            thread_.join();
        }
        return digest_;
    }

private:
    static constexpr uint64_t kWakeStep = 1024 * 1024;
    // Small enough to stay in the processor's cache between the copy and the hash.
    static constexpr size_t kChunk = 64 * 1024;

    void work() {
        Sha256 hash;
        const auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
        uint64_t hashed = 0;
        while (true) {
            uint64_t end = 0;
            {
                std::unique_lock guard(lock_);
                if (written_ == hashed && !done_) {
                    hasherWaits_ = true;
                    wakeAt_ = hashed + kWakeStep;
                    ready_.wait(guard, [this] { return written_ >= wakeAt_ || done_; });
                    hasherWaits_ = false;
                }
                end = written_;
            }
            if (end == hashed) break;  // done, and all of it hashed
            while (hashed < end) {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, end - hashed));
                const ssize_t n = ::pread(fd_, chunk.get(), want, static_cast<off_t>(hashed));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;  // no digest: the file is hashed again once whole
                hash.update(chunk.get(), static_cast<size_t>(n));
                hashed += static_cast<uint64_t>(n);
            }
        }
        digest_ = hash.finishHex();
    }

    const int fd_;
    std::mutex lock_;
    std::condition_variable ready_;
    uint64_t written_ = 0;     // guarded by lock_
    uint64_t wakeAt_ = 0;      // guarded by lock_
    bool done_ = false;        // guarded by lock_
    bool hasherWaits_ = false; // guarded by lock_
    std::string digest_;       // written by the hashing thread before it ends
    std::thread thread_;
};

// One HTTP transfer of `url` into the staging file, continuing at `offset` when that is above 0.
class Transfer {
public:
    enum class Outcome { fresh, resumed, rangeRefused };

    Transfer(std::string url, fs::path staging, uint64_t offset, uint64_t maxBytes)
        : url_(std::move(url)), staging_(std::move(staging)), offset_(offset), maxBytes_(maxBytes) {}

    Outcome run() {
        try {
            fd_ = openForWriting(staging_, O_RDWR | O_CREAT | O_APPEND).release();
        } catch (const PlatformError&) {
            if (!fs::exists(staging_)) throw LauncherError("Could not create " + staging_.string() + ".");
            throw;
        }
        Request request(url_);
        if (offset_ > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset_) + "-");
        Exchange exchange{request, transferTimeouts(),
                          [this](const Response& response) { return onResponse(response); },
                          [this](std::string_view piece) { return onBody(piece); }};
        ExchangeEnd end = perform(exchange);
        // The hashing reads the file, so it ends before the file is closed.
        if (hasher_) streamed_ = hasher_->finishHex();
        ::close(fd_);
        fd_ = -1;

        if (!failure_ && outcome_ != Outcome::rangeRefused) {
            if (end.error) {
                if (retryKind(*end.error) == RetryKind::network)
                    failure_ = std::make_exception_ptr(RetryableError(
                        RetryKind::network, "Download of " + url_ + " failed: " + end.error->description(), url_));
                else
                    failure_ = std::make_exception_ptr(*end.error);
            } else if (!end.responded) {
                failure_ = std::make_exception_ptr(LauncherError("Download of " + url_ + " failed (no HTTP response)."));
            }
        }
        if (failure_) std::rethrow_exception(failure_);
        return outcome_;
    }

    // The digest of what a fresh transfer wrote, taken as it streamed; none after a resumed one.
    // "" when the file could not be read back while it was written.
    std::optional<std::string> streamedDigest() const { return hasher_ ? std::optional(streamed_) : std::nullopt; }

    // The status of the answer that was refused before anything of the staging
    // file was touched; 0 when none was.
    long refusedStatus() const { return refusedStatus_; }

private:
    bool onResponse(const Response& response) {
        const long status = response.status;
        if (status == 200) {
            if (offset_ > 0) log("install: " + url_ + " ignored the Range; starting it over");
            if (!fits(0, contentLength(response).value_or(0)) || !truncateAt(0)) return false;
            outcome_ = Outcome::fresh;
            position_ = 0;
            hasher_.emplace(fd_);
            return true;
        }
        if (status == 206 && offset_ > 0) {
            const std::string contentRange = response.header("Content-Range").value_or("");
            const auto start = rangeStart(contentRange);
            if (!start || *start != offset_) {
                log("install: " + url_ + " answered Range " + std::to_string(offset_) + "- with \"" +
                    contentRange + "\"");
                outcome_ = Outcome::rangeRefused;
                return false;
            }
            if (!fits(offset_, contentLength(response).value_or(0)) || !truncateAt(offset_)) return false;
            outcome_ = Outcome::resumed;
            position_ = offset_;
            return true;
        }
        if (status == 416 && offset_ > 0) {
            outcome_ = Outcome::rangeRefused;
            return false;
        }
        failure_ = statusFailure(status, url_);
        refusedStatus_ = status;
        return false;
    }

    bool onBody(std::string_view piece) {
        if (failure_ || fd_ < 0) return true;
        return fits(position_, piece.size()) && write(piece);
    }

    // False, with the failure set, when `more` bytes at `at` would pass the limit.
    bool fits(uint64_t at, uint64_t more) {
        if (at <= maxBytes_ && more <= maxBytes_ - at) return true;
        failure_ = std::make_exception_ptr(RetryableError(
            RetryKind::bundle,
            "Download of " + url_ + " failed: the server sent more than the expected " + std::to_string(maxBytes_) +
                " bytes.",
            url_));
        return false;
    }

    // Writes a piece straight from libcurl's buffer.
    bool write(std::string_view piece) {
        size_t written = 0;
        while (written < piece.size()) {
            const ssize_t n = ::write(fd_, piece.data() + written, piece.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failure_ = std::make_exception_ptr(
                    PlatformError::fromErrno(n < 0 ? errno : EIO, "Could not write " + staging_.string()));
                return false;
            }
            written += static_cast<size_t>(n);
        }
        position_ += written;
        countReceived(written);
        if (hasher_) hasher_->written(position_);
        return true;
    }

    // Leaves a file of the right size alone: after a truncation to 0, ext4
    // writes the whole file out when it is closed, and the download would
    // wait for the disk.
    bool truncateAt(uint64_t size) {
        struct stat status {};
        if (::fstat(fd_, &status) == 0 && static_cast<uint64_t>(status.st_size) == size) return true;
        if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) return true;
        failure_ = std::make_exception_ptr(PlatformError::fromErrno(errno, "Could not truncate " + staging_.string()));
        return false;
    }

    std::string url_;
    fs::path staging_;
    uint64_t offset_;
    uint64_t maxBytes_;
    uint64_t position_ = 0;  // the file's size once its answer came
    int fd_ = -1;
    std::exception_ptr failure_;
    Outcome outcome_ = Outcome::fresh;
    std::optional<StreamHasher> hasher_;  // a fresh transfer's
    std::string streamed_;                // its digest, once the transfer ended
    long refusedStatus_ = 0;
};

// One verified, resumable fetch from one URL into `dest`.
void downloadOnce(const std::string& url, const fs::path& dest, const std::string& sha256, uint64_t maxBytes) {
    const fs::path staging = fs::path(dest.string() + ".download");
    const std::string expected = asciiLower(sha256);
    bool restarted = false;
    while (true) {
        // A leftover that is not a file of its own, or larger than the file can be, is no start for it.
        struct stat left {};
        if (::lstat(staging.c_str(), &left) == 0 &&
            (!S_ISREG(left.st_mode) || left.st_nlink > 1 || static_cast<uint64_t>(left.st_size) > maxBytes))
            removeQuietly(staging);
        const uint64_t offset = fileSize(staging);
        if (offset > 0) {
            if (digestOrNothing(staging) == expected) {
                log("install: " + staging.filename().string() + " was already whole (" + std::to_string(offset) +
                    " bytes)");
                return place(staging, dest);
            }
            log("install: resuming " + url + " at " + std::to_string(offset) + " bytes");
        } else {
            removeQuietly(staging);
        }

        Transfer transfer(url, staging, offset, maxBytes);
        Transfer::Outcome outcome;
        try {
            outcome = transfer.run();
        } catch (const std::exception& error) {
            // Bytes staged earlier, maybe by another candidate, stay when this
            // source says it lacks the file (404, 410): it wrote nothing, and they
            // are checked by their digest once whole. Any other refusal of a
            // ranged request drops them, so that the next try starts at byte 0.
            const long refused = transfer.refusedStatus();
            const bool lacksFile = refused == 404 || refused == 410;
            if (offset > 0 && refused != 0 ? !lacksFile : retryKind(error) != RetryKind::network)
                removeQuietly(staging);
            throw;
        }

        if (outcome == Transfer::Outcome::rangeRefused) {
            log("install: " + url + " can't continue from " + std::to_string(offset) + " bytes; starting it over");
            removeQuietly(staging);
        } else {
            const std::string actual = transfer.streamedDigest().value_or("");
            const std::string digest = actual.empty() ? sha256File(staging) : actual;
            if (digest == expected) return place(staging, dest);
            removeQuietly(staging);
            if (offset == 0 || outcome != Transfer::Outcome::resumed)
                throw RetryableError(RetryKind::bundle,
                                     "Checksum mismatch for " + lastPathComponent(url) + ": expected " + sha256 +
                                         ", got " + digest + ".",
                                     url);
            log("install: " + url + " did not check out after resuming at " + std::to_string(offset) +
                " bytes; downloading it again");
        }
        // One fresh restart; a second means the staging file would not go away.
        if (restarted) throw RetryableError(RetryKind::bundle, "Download of " + url + " could not complete.", url);
        restarted = true;
    }
}

}  // namespace

int64_t receivedBytes() {
    std::lock_guard guard(receivedLock);
    return received;
}

std::optional<std::string> mirrorBase() {
    const char* variable = std::getenv("KESTRO_LAUNCHER_MIRROR_URL");
    std::string base(trimWhitespace(variable ? variable : ""));
    if (base == "off") return std::nullopt;
    if (base.empty()) base = config::releasesURL();
    if (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::optional<uint64_t> rangeStart(std::string_view value) {
    value = trimSpacesTabs(value);
    if (value.size() < 6 || !equalsIgnoringAsciiCase(value.substr(0, 6), "bytes ")) return std::nullopt;
    const std::string_view rest = value.substr(6);
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view number = trimSpacesTabs(rest.substr(0, dash));
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    if (number.empty()) return std::nullopt;
    uint64_t start = 0;
    for (char c : number) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (start > (UINT64_MAX - digit) / 10) return std::nullopt;
        start = start * 10 + digit;
    }
    return start;
}

void download(const std::string& url, const fs::path& dest, const std::string& sha256, bool waits,
              uint64_t maxBytes, const LogNames& names) {
    if (fs::exists(dest) && digestOrNothing(dest) == asciiLower(sha256)) return;

    std::vector<std::string> candidates;
    const std::string prefix = config::githubPrefix();
    if (url.starts_with(prefix)) {
        if (auto base = mirrorBase()) {
            std::string mirror = *base + "/runtimes/github/" + url.substr(prefix.size());
            if (parseUrl(mirror)) candidates.push_back(std::move(mirror));
        }
    }
    candidates.push_back(url);

    const std::vector<int> pauses = waits ? std::vector<int>{0, 5, 15, 30} : std::vector<int>{0};
    std::exception_ptr last;
    std::string lastText;
    for (int pause : pauses) {
        if (pause != 0) {
            log("install: download failed (" + lastText + "); trying again in " + std::to_string(pause) + "s");
            config::sleep(pause);
        }
        std::optional<RetryableError> passError;
        for (const auto& candidate : candidates) {
            const auto started = std::chrono::steady_clock::now();
            if (!names.what.empty()) log("install: downloading " + names.what + " from " + candidate);
            try {
                downloadOnce(candidate, dest, sha256, maxBytes);
                const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                const std::string file = names.file.empty() ? dest.filename().string() : names.file;
                log("install: " + file + " from " + hostForMessage(candidate) + " (" +
                    sizeText(fileSize(dest)) + ", sha256 checked) in " + secondsText(took) + "s");
                return;
            } catch (const std::exception& error) {
                last = std::current_exception();
                lastText = error.what();
                const auto* retryable = dynamic_cast<const RetryableError*>(&error);
                const char* suffix = !retryable                                  ? ""
                                     : retryable->kind() == RetryKind::network ? " (network)"
                                                                                 : " (missing or damaged)";
                log("install: " + candidate + ": " + lastText + suffix);
                if (retryable && (!passError || (retryable->kind() == RetryKind::network &&
                                                 passError->kind() == RetryKind::bundle)))
                    passError = *retryable;
            }
        }
        if (passError) {
            last = std::make_exception_ptr(*passError);
            lastText = passError->description();
        }
    }
    std::rethrow_exception(last);
}

}  // namespace kestro::Net
