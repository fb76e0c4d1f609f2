#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>

namespace kestro {

// The process log: each line "<UTC time with ms> <message>\n" goes whole to
// the log file and to standard error, with the message's control characters
// escaped (escapeControl), so that every message stays one line.
class Logger {
public:
    // Never fails: a file that cannot be opened leaves the logger writing to standard error only.
    explicit Logger(const std::filesystem::path& file);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Never fails and never throws; safe from any thread.
    void write(std::string_view message) noexcept;

    bool hasFile() const { return fd_ >= 0; }

    // The process's logger: none until start-up sets it, never replaced afterwards.
    static Logger* shared() noexcept;
    static void setShared(Logger* logger) noexcept;

private:
    std::mutex lock_;
    int fd_ = -1;
};

// Writes through Logger::shared() when it is set; else does nothing.
void log(std::string_view message) noexcept;

// Keeps a log below 5 MiB: a larger file is cut to a header line and its
// newest lines (at most 1 MiB). Never creates the file nor opens anything but
// a regular file of its own (openForWriting); silent on failure.
void trimLog(const std::filesystem::path& file) noexcept;

inline constexpr off_t kLogTrimThreshold = 5 * 1024 * 1024;
inline constexpr off_t kLogKeptTail = 1024 * 1024;

}  // namespace kestro
