#include "launch/message_channel.h"

#include "base/logger.h"
#include "base/text.h"
#include "foundation/graphemes.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kestro {

namespace {

constexpr size_t kPiece = 8192;
constexpr size_t kLoggedCharacters = 200;
// Far deeper than any message goes; copying or printing a value nested much
// deeper would overflow the launcher's stack.
constexpr int kDeepestNesting = 64;

}  // namespace

MessageChannel::MessageChannel(int fd, std::chrono::milliseconds sendLimit) : fd_(fd) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(sendLimit);
    const timeval limit{static_cast<time_t>(whole.count()),
                        static_cast<suseconds_t>(std::chrono::microseconds(sendLimit - whole).count())};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

MessageChannel::~MessageChannel() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> MessageChannel::encode(const nlohmann::json& message) noexcept {
    try {
        return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<nlohmann::json> MessageChannel::decode(std::string_view line) {
    bool tooDeep = false;
    const auto depth = [&tooDeep](int level, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (level > kDeepestNesting) tooDeep = true;
        return !tooDeep;
    };
    auto object = nlohmann::json::parse(line, depth, false);
    if (object.is_object() && !tooDeep) return object;
    log("channel: ignored malformed line " + std::string(firstGraphemes(decodeUtf8Lossy(line), kLoggedCharacters)));
    return std::nullopt;
}

void MessageChannel::readToEnd(const std::function<void(nlohmann::json)>& onMessage) {
    std::string buffer;
    char piece[kPiece];
    for (;;) {
        const ssize_t n = ::read(fd_, piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;  // a stray signal does not end the channel
        if (n <= 0) break;
        // Only the new piece can hold a line feed that ends a line.
        size_t searched = buffer.size();
        buffer.append(piece, static_cast<size_t>(n));
        size_t begin = 0;
        for (size_t feed; (feed = buffer.find('\n', searched)) != std::string::npos; searched = begin = feed + 1)
            if (auto object = decode(std::string_view(buffer).substr(begin, feed - begin)))
                onMessage(std::move(*object));
        buffer.erase(0, begin);
    }
    std::lock_guard writing(writeLock_);
    std::lock_guard guard(fdLock_);
    ::close(fd_);
    fd_ = -1;
}

bool MessageChannel::send(const nlohmann::json& message) noexcept {
    const auto line = encode(message);
    if (!line) return false;
    std::lock_guard writing(writeLock_);
    std::string_view rest = *line;
    while (fd_ >= 0 && !rest.empty()) {
        const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the rest of this message is lost (also when the send limit passed)
        rest.remove_prefix(static_cast<size_t>(n));
    }
    return rest.empty();
}

void MessageChannel::close() noexcept {
    // Closing alone would leave a blocked reader waiting, on a number that
    // could then be reused: shut the socket down and let the reader close it.
    std::lock_guard guard(fdLock_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace kestro
