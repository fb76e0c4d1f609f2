#include "launch/output_capture.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kestro {

namespace {

// The log file is trimmed again each time this much more was written to it.
constexpr size_t kTrimEvery = 256 * 1024;
constexpr size_t kChunk = 16384;
// One read takes at most this much, more than a full pipe holds, so a process
// that keeps the pipe full can't hold a reader (or the drain after the exit)
// for good.
constexpr size_t kMostAtOnce = 4 * 1024 * 1024;

}  // namespace

OutputCapture::OutputCapture(const std::filesystem::path& logFile, size_t limit) : limit_(limit), logFile_(logFile) {
    trimLog(logFile_);
    try {
        fd_ = openForWriting(logFile_, O_WRONLY | O_APPEND | O_CREAT).release();
    } catch (const Error& error) {
        log("supervisor: " + error.description() + "; the application's output is not kept");
    }
}

OutputCapture::~OutputCapture() { close(); }

void OutputCapture::append(std::string_view data) {
    std::lock_guard guard(lock_);
    if (fd_ >= 0) writeAll(fd_, data);  // write errors are ignored
    unchecked_ += data.size();
    if (unchecked_ >= kTrimEvery) {
        unchecked_ = 0;
        trimLog(logFile_);
    }
    // Each piece is read by itself: a character split across two pieces shows
    // as replacement characters here, while the file has the bytes as they were.
    // The unfinished line holds no line feed: only the new text is searched,
    // so a long line costs its length and not its square.
    const size_t searched = partial_.size();
    partial_ += decodeUtf8Lossy(data);
    size_t begin = 0;
    for (size_t feed = partial_.find('\n', searched); feed != std::string::npos; feed = partial_.find('\n', begin)) {
        lines_.push_back(partial_.substr(begin, feed - begin));
        begin = feed + 1;
    }
    partial_.erase(0, begin);
    if (lines_.size() > limit_) lines_.erase(lines_.begin(), lines_.end() - static_cast<ptrdiff_t>(limit_));
}

std::vector<std::string> OutputCapture::lastLines() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> all = lines_;
    if (!partial_.empty()) all.push_back(partial_);
    if (all.size() > limit_) all.erase(all.begin(), all.end() - static_cast<ptrdiff_t>(limit_));
    return all;
}

void OutputCapture::close() {
    std::lock_guard guard(lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool OutputCapture::hasFile() const {
    std::lock_guard guard(lock_);
    return fd_ >= 0;
}

OutputPipe::OutputPipe(int fd, std::shared_ptr<OutputCapture> output) : fd_(fd), output_(std::move(output)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

OutputPipe::~OutputPipe() {
    if (fd_ >= 0) ::close(fd_);
}

bool OutputPipe::readAvailable() {
    std::lock_guard guard(lock_);
    if (!open_) return false;
    char chunk[kChunk];
    for (size_t taken = 0; taken < kMostAtOnce;) {
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            output_->append(std::string_view(chunk, static_cast<size_t>(n)));
            taken += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // The end, or a failure: the reader closes the descriptor.
        open_ = false;
        return false;
    }
    return true;  // still more: someone keeps writing
}

void OutputPipe::readToEnd() {
    for (;;) {
        pollfd wanted{fd_, POLLIN, 0};
        if (::poll(&wanted, 1, -1) < 0 && errno != EINTR) break;
        if (!readAvailable()) break;
    }
    std::lock_guard guard(lock_);
    open_ = false;
    ::close(fd_);
    fd_ = -1;
}

}  // namespace kestro
