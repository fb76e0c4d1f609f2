/*
 * Captures log output by remembering how long the shared log file was at the start and later
 * reading what lies past that point. Captures share one file and one logger, so a capture also
 * sees what overlapping ones log, and messages() can be asked repeatedly as the log grows.
 */
#include "log_capture.h"

#include "base/logger.h"
#include "temp_dir.h"

#include <filesystem>
#include <stdexcept>

namespace kestro::test {

namespace {

const std::filesystem::path& sharedLogFile() {
    static TempDir dir;
    static const std::filesystem::path file = dir / "shared.log";
    // Initialised once, on the first call, after the folder and file name it depends on.
    static Logger* const logger = [] {
        auto* made = new Logger(file);  // shared loggers live until the process ends
        Logger::setShared(made);
        return made;
    }();
    // Checked on each use, since messages sent to another logger would be missing from this file
    // unnoticed.
    if (Logger::shared() != logger) throw std::logic_error("LogCapture: the test program set its own shared logger");
    return file;
}

size_t sizeOf(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // A file that can't be measured, such as one not yet made, counts as empty.
    return error ? 0 : static_cast<size_t>(size);
}

}  // namespace

std::vector<std::string> logMessages(std::string_view text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        // The stamp is taken to be all up to the first space: "T1 update: done" gives "update:
        // done". A line without a space is kept whole.
        const size_t space = line.find(' ');
        lines.emplace_back(space == std::string_view::npos ? line : line.substr(space + 1));
        at = end + 1;
    }
    return lines;
}

LogCapture::LogCapture() : start_(sizeOf(sharedLogFile())) {}

std::vector<std::string> LogCapture::messages() const { return logMessages(readFile(sharedLogFile()).substr(start_)); }

std::vector<std::string> LogCapture::messages(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& line : messages())
        if (line.starts_with(prefix)) out.push_back(std::move(line));
    return out;
}

}  // namespace kestro::test
