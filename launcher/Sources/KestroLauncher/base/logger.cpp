/*
 * Turns each message into one timestamped line and sends it to an append-only descriptor and to
 * standard error. The free log function reaches the logger through an atomic pointer that is empty
 * until setShared fills it, so earlier messages are dropped. trimLog works apart from the class,
 * on a descriptor of its own, and shortens the file in place.
 */
#include "base/logger.h"

#include "base/clock_text.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"

#include <atomic>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro {

namespace {
std::atomic<Logger*> sharedLogger{nullptr};
}

Logger::Logger(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    std::string setAside;
    try {
        fd_ = openForWriting(file, O_WRONLY | O_APPEND | O_CREAT, 0644, &setAside).release();
    } catch (const Error& error) {
        setAside = "launcher: " + error.description() + "; logging to standard error only";
    }
    // Runs after fd_ is set, so a note about something moved out of the way also reaches the new
    // file.
    if (!setAside.empty()) write(setAside);
}

Logger::~Logger() {
    if (fd_ >= 0) ::close(fd_);
}

void Logger::write(std::string_view message) noexcept {
    try {
        // Messages carry outside text (server answers, signed-envelope fields),
        // so control characters are escaped: no message can forge another line.
        std::string line = isoTimeMillis();
        line += ' ';
        line += escapeControl(message);
        line += '\n';
        // The line is built before locking, so timestamps may land slightly out of order, but
        // lines never mix, though writeAll may need several writes.
        std::lock_guard guard(lock_);
        if (fd_ >= 0) writeAll(fd_, line);
        writeAll(STDERR_FILENO, line);
    } catch (...) {
        // A log line that cannot be built is dropped.
    }
}

Logger* Logger::shared() noexcept { return sharedLogger.load(std::memory_order_acquire); }

void Logger::setShared(Logger* logger) noexcept {
    Logger* expected = nullptr;
    // The exchange succeeds only from null: a later call, even with null, changes nothing, so the
    // logger set first must outlive the calls to log.
    sharedLogger.compare_exchange_strong(expected, logger, std::memory_order_acq_rel);
}

void log(std::string_view message) noexcept {
    if (Logger* logger = Logger::shared()) logger->write(message);
}

void trimLog(const std::filesystem::path& file) noexcept {
    int fd = -1;
    try {
        fd = openForWriting(file, O_RDWR | O_APPEND).release();
    } catch (...) {
        return;  // missing, or not a file of its own: whoever opens it next puts one in its place
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size <= kLogTrimThreshold) {
        ::close(fd);
        return;
    }
    try {
        auto tail = std::make_unique<char[]>(kLogKeptTail);
        size_t read = 0;
        const off_t start = info.st_size - kLogKeptTail;
        while (read < static_cast<size_t>(kLogKeptTail)) {
            const ssize_t n = ::pread(fd, tail.get() + read, kLogKeptTail - read, start + static_cast<off_t>(read));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            read += static_cast<size_t>(n);
        }
        if (read < 1) {
            ::close(fd);
            return;
        }
        std::string_view kept(tail.get(), read);
        // The tail may begin inside a line, so everything up to its first line feed goes; without
        // one it is kept whole.
        if (const size_t feed = kept.find('\n'); feed != std::string_view::npos) kept.remove_prefix(feed + 1);
        const std::string header = "===== " + isoTimeSeconds() + ": trimmed to its newest lines (was " +
                                   std::to_string(info.st_size) + " bytes) =====\n";
        // The tail is already in memory; O_APPEND makes both writes land at the new end.
        if (::ftruncate(fd, 0) == 0) {
            writeAll(fd, header);
            writeAll(fd, kept);
        }
    } catch (...) {
    }
    ::close(fd);
}

}  // namespace kestro
