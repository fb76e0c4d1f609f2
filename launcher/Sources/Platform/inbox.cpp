#include "Platform/inbox.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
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
// More than any start sends; a connection past it is dropped.
constexpr size_t mostBytes = 1 << 20;
// Connections answered at once; more wait to be taken until one is done.
constexpr int mostAtOnce = 32;
// How long close() waits for the connections being answered.
constexpr auto closingLimit = std::chrono::seconds(10);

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

// Waits for the events until the deadline: 0 when they came, else an errno value.
int waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        pollfd wait{fd, events, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready > 0) return 0;
        if (ready < 0 && errno != EINTR) return errno;
    }
}

// Sends all of the bytes on a non-blocking socket by the deadline: 0, or an errno value.
int sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        if (const int error = waitFor(fd, POLLOUT, deadline); error != 0) return error;
    }
    return 0;
}

// Reads one connection to its end by the deadline and hands its lines on;
// true when it was read whole. Lines longer than the limit, unknown lines and
// a last line without a line feed are left out.
bool readLines(int fd, const Handlers& handlers, Clock::time_point deadline) {
    std::vector<std::string> links;
    std::string line;
    bool overlong = false;
    size_t total = 0;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFor(fd, POLLIN, deadline) != 0) return false;  // too slow, whatever came
            continue;
        }
        if (n < 0) return false;  // reset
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

class Listening final : public Listener, public std::enable_shared_from_this<Listening> {
public:
    Listening(UniqueFd listening, UniqueFd wake, fs::path socketFile, Handlers handlers)
        : listening_(std::move(listening)),
          wake_(std::move(wake)),
          socketFile_(std::move(socketFile)),
          handlers_(std::move(handlers)) {}

    void start() {
        std::thread([self = shared_from_this()] { self->takeConnections(); }).detach();
    }

    void close() override {
        std::unique_lock guard(lock_);
        if (!closing_) {
            closing_ = true;
            const uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof one);
            changed_.notify_all();
        }
        changed_.wait_for(guard, closingLimit, [&] { return taking_ == false && serving_ == 0; });
    }

private:
    void takeConnections() {
        for (;;) {
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [&] { return closing_ || serving_ < mostAtOnce; });
                if (closing_) break;
            }
            pollfd waits[2] = {{listening_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) continue;
                log("launcher: the inbox " + socketFile_.string() + " stopped: " + errnoText(errno));
                break;
            }
            if (waits[1].revents != 0) break;
            UniqueFd connection(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!connection.valid()) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
                log("launcher: the inbox " + socketFile_.string() + " stopped: " + errnoText(errno));
                break;
            }
            std::lock_guard guard(lock_);
            ++serving_;
            std::thread([self = shared_from_this(), fd = connection.release()] { self->serve(UniqueFd(fd)); })
                .detach();
        }
        // Connections not taken yet are turned away: their starts try again.
        listening_.reset();
        std::lock_guard guard(lock_);
        taking_ = false;
        changed_.notify_all();
    }

    void serve(UniqueFd connection) {
        const auto deadline = Clock::now() + connectionLimit;
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid())
            log("launcher: refused a connection to " + socketFile_.string() + " from user " + std::to_string(peer.uid));
        else if (readLines(connection.get(), handlers_, deadline))
            sendAll(connection.get(), answer, Clock::now() + connectionLimit);
        connection.reset();
        std::lock_guard guard(lock_);
        --serving_;
        changed_.notify_all();
    }

    UniqueFd listening_;
    UniqueFd wake_;
    const fs::path socketFile_;
    const Handlers handlers_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool closing_ = false;
    bool taking_ = true;
    int serving_ = 0;
};

// Moves what stands where the socket file goes (a folder) aside, under a name
// not taken yet. 0, or the errno value of the move.
int moveAside(const fs::path& socketFile) {
    for (int n = 1;; ++n) {
        const fs::path aside = socketFile.string() + ".aside" + (n > 1 ? "-" + std::to_string(n) : "");
        if (::renameat2(AT_FDCWD, socketFile.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            log("launcher: moved what was in the inbox's place aside to " + aside.string());
            return 0;
        }
        if (errno != EEXIST || n >= 100) return errno;
    }
}

// Waits for the answer until the deadline: 0 when it was "ok", else an errno value.
int awaitAnswer(int fd, Clock::time_point deadline) {
    std::string got;
    while (got.size() < answer.size()) {
        char buffer[8];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const int error = waitFor(fd, POLLIN, deadline); error != 0) return error;
            continue;
        }
        if (n < 0) return errno;
        if (n == 0) return ECONNRESET;  // closed unanswered: that launcher is going away
        got.append(buffer, static_cast<size_t>(n));
    }
    return got.starts_with(answer) ? 0 : EPROTO;
}

// A connection to the socket file, never waiting: none, with the errno value
// in `error`, when there is none (EAGAIN: one listens but takes no more now).
UniqueFd connected(const fs::path& socketFile, int& error) {
    UniqueFd folder;
    const auto address = addressOf(socketFile, folder);
    UniqueFd fd(address ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1);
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
    if (const int failed = sendAll(fd.get(), bytes, deadline); failed != 0) return failed;
    if (::shutdown(fd.get(), SHUT_WR) != 0) return errno;
    return awaitAnswer(fd.get(), deadline);
}

}  // namespace

std::shared_ptr<Listener> listen(const fs::path& socketFile, Handlers handlers) {
    const auto failed = [&](int error) {
        log("launcher: could not open the inbox " + socketFile.string() + ": " + errnoText(error));
        return nullptr;
    };
    UniqueFd folder;
    const auto address = addressOf(socketFile, folder);
    if (!address) return failed(errno);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
    if (!fd.valid() || !wake.valid()) return failed(errno);
    // Left behind by a launcher that ended; ours now, since we hold the lock.
    if (::unlink(socketFile.c_str()) != 0 && errno != ENOENT) {
        if (errno != EISDIR) return failed(errno);
        if (const int error = moveAside(socketFile); error != 0) return failed(error);
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return failed(errno);
    if (::chmod(socketFile.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0) return failed(errno);
    auto listening = std::make_shared<Listening>(std::move(fd), std::move(wake), socketFile, std::move(handlers));
    listening->start();
    return listening;
}

bool answering(const fs::path& socketFile) {
    // Saying nothing: it answers "ok" and changes nothing.
    int error = 0;
    return connected(socketFile, error).valid() || error == EAGAIN;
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
