#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// The application's output: appended as it comes to a log file, which is
// kept trimmed, and its newest lines kept in memory. Safe from any thread.
class OutputCapture {
public:
    // Trims the log file, then opens it for appending (created 0644); when it
    // cannot be opened, lines are kept in memory only.
    OutputCapture(const std::filesystem::path& logFile, size_t limit);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Writes the bytes to the file as they are and adds their lines, read as
    // UTF-8 with invalid sequences replaced, to the ones kept.
    void append(std::string_view data);
    // The kept lines, oldest first, with the unfinished last one when it is
    // not empty: at most `limit` of them.
    std::vector<std::string> lastLines() const;
    // Closes the file; later output is only kept in memory.
    void close();

    bool hasFile() const;

private:
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
    std::string partial_;
    size_t limit_;
    std::filesystem::path logFile_;
    int fd_ = -1;  // written and closed only under the lock, so no write can reach a reused descriptor
    size_t unchecked_ = 0;
};

// The read end of the output pipe, read without blocking into a capture.
class OutputPipe {
public:
    // Takes the descriptor, which it switches to non-blocking mode.
    OutputPipe(int fd, std::shared_ptr<OutputCapture> output);
    ~OutputPipe();
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    // Reads all there is now, up to 4 MiB: true while the pipe is open, false
    // once it has reached its end or failed, now or earlier.
    bool readAvailable();

    // The output reader: waits for output and reads it until the pipe ends,
    // then closes it. Only this closes the descriptor, so it never waits on a
    // number that was closed and given to something else.
    void readToEnd();

private:
    std::mutex lock_;
    int fd_;
    std::shared_ptr<OutputCapture> output_;
    bool open_ = true;
};

}  // namespace kestro
