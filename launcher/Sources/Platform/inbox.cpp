#include "Platform/inbox.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kestro::Inbox {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view answer = "ok\n";
// A connection that sends nothing for this long is dropped, so no one holds the inbox up.
constexpr auto quietLimit = std::chrono::seconds(2);
// More than any start sends; a connection past it is dropped.
constexpr size_t mostBytes = 1 << 20;

// The address of the socket file. A path too long for sun_path is reached
// through the folder's descriptor in /proc, which `folder` then holds.
std::optional<sockaddr_un> addressOf(const fs::path& socketFile, UniqueFd& folder) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = socketFile.string();
    if (path.size() >= sizeof address.sun_path) {
        folder = UniqueFd(::open(socketFile.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder.valid()) return std::nullopt;
        path = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + socketFile.filename().string();
        if (path.size() >= sizeof address.sun_path) {
            errno = ENAMETOOLONG;
            return std::nullopt;
        }
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

// Reads one connection to its end and hands its lines on; true when it was
// read whole. Lines longer than the limit, unknown lines and a last line
// without a line feed are left out.
bool readLines(int fd, const Handlers& handlers) {
    std::vector<std::string> links;
    std::string line;
    bool overlong = false;
    size_t total = 0;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;  // quiet for too long, or reset
        if (n == 0) break;
        total += static_cast<size_t>(n);
        if (total > mostBytes) return false;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                if (line.size() < longestLine) line += buffer[i];
                else overlong = true;
                continue;
            }
            if (!overlong) {
                if (line == "reopen") {
                    if (handlers.reopen) handlers.reopen();
                } else if (line.starts_with("link ")) {
                    links.push_back(line.substr(5));
                }
            }
            line.clear();
            overlong = false;
        }
    }
    if (!links.empty() && handlers.links) handlers.links(links);
    return true;
}

void answerConnection(int fd, const fs::path& socketFile, const Handlers& handlers) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
        log("launcher: refused a connection to " + socketFile.string() + " from user " + std::to_string(peer.uid));
        return;
    }
    const timeval quiet{std::chrono::duration_cast<std::chrono::seconds>(quietLimit).count(), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &quiet, sizeof quiet);
    if (readLines(fd, handlers)) sendAll(fd, answer);
}

void answerAll(int listening, fs::path socketFile, Handlers handlers) {
    for (;;) {
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            log("launcher: the inbox " + socketFile.string() + " stopped: " + errnoText(errno));
            return;
        }
        answerConnection(fd, socketFile, handlers);
        ::close(fd);
    }
}

// Waits for the answer until the deadline: 0 when it was "ok", else an errno value.
int awaitAnswer(int fd, Clock::time_point deadline) {
    std::string got;
    while (got.size() < answer.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno;
        if (ready == 0) return ETIMEDOUT;
        char buffer[8];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ECONNRESET;  // closed unanswered: that launcher is going away
        got.append(buffer, static_cast<size_t>(n));
    }
    return got.starts_with(answer) ? 0 : EPROTO;
}

// A connection to the socket file; none, with the errno value in `error`, when there is none.
UniqueFd connected(const fs::path& socketFile, int& error) {
    UniqueFd folder;
    const auto address = addressOf(socketFile, folder);
    UniqueFd fd(address ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1);
    if (fd.valid() && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0)
        return fd;
    error = errno;
    return UniqueFd();
}

// One try: 0, or the errno value of what failed.
int tryDelivering(const fs::path& socketFile, std::string_view bytes, Clock::time_point deadline) {
    int error = 0;
    const UniqueFd fd = connected(socketFile, error);
    if (!fd.valid()) return error;
    if (!sendAll(fd.get(), bytes) || ::shutdown(fd.get(), SHUT_WR) != 0) return errno;
    return awaitAnswer(fd.get(), deadline);
}

}  // namespace

bool listen(const fs::path& socketFile, Handlers handlers) {
    const auto failed = [&](int error) {
        log("launcher: could not open the inbox " + socketFile.string() + ": " + errnoText(error));
        return false;
    };
    UniqueFd folder;
    const auto address = addressOf(socketFile, folder);
    if (!address) return failed(errno);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return failed(errno);
    // Left behind by a launcher that ended; ours now, since we hold the lock.
    if (::unlink(socketFile.c_str()) != 0 && errno != ENOENT) return failed(errno);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return failed(errno);
    if (::chmod(socketFile.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) return failed(errno);
    std::thread(answerAll, fd.release(), socketFile, std::move(handlers)).detach();
    return true;
}

bool answering(const fs::path& socketFile) {
    // Saying nothing: it answers "ok" and changes nothing.
    int error = 0;
    return connected(socketFile, error).valid();
}

int deliver(const fs::path& socketFile, const std::vector<std::string>& lines, std::chrono::milliseconds patience) {
    std::string bytes;
    for (const auto& line : lines) bytes += line + "\n";
    const auto deadline = Clock::now() + patience;
    for (;;) {
        const int error = tryDelivering(socketFile, bytes, deadline);
        if (error == 0 || Clock::now() >= deadline) return error;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace kestro::Inbox
