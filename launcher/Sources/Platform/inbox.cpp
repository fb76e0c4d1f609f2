#include "Platform/inbox.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace kestro::Inbox {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view answer = "ok\n";
constexpr std::string_view refusal = "no\n";
// Said first to a start whose links wait here to go on: it waits for "ok" or "no" as long as the connection lasts.
constexpr std::string_view holding = "wait\n";
// More than any start sends; a connection past it is dropped.
constexpr size_t mostBytes = 1 << 20;
// Connections held at once; past it, the oldest still saying its lines makes room.
constexpr size_t mostOpen = 128;
// Read from one connection in one round, so that a fast sender holds no one up.
constexpr size_t mostPerRound = 64 * 1024;
// Connections taken in one round.
constexpr int mostTakenPerRound = 64;
// How long taking connections pauses when no descriptor is left for one.
constexpr auto takingPause = std::chrono::milliseconds(100);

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

// Milliseconds from now until the time point, rounded up, for poll.
int millisecondsUntil(Clock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for the events until the deadline: 0 when they came, else an errno value.
int waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        if (Clock::now() >= deadline) return ETIMEDOUT;
        pollfd wait{fd, events, 0};
        const int ready = ::poll(&wait, 1, std::min(millisecondsUntil(deadline), 1000));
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

// Wakes the inbox's thread. Shared with the work handed out, which may outlive the inbox.
class Bell {
public:
    explicit Bell(UniqueFd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }
    void ring() {
        const uint64_t one = 1;
        (void)!::write(fd_.get(), &one, sizeof one);
    }
    void quieten() {
        uint64_t rung = 0;
        (void)!::read(fd_.get(), &rung, sizeof rung);
    }

private:
    UniqueFd fd_;
};

// What one connection said, on its way to the handlers: either the work that
// hands it on takes it, or the inbox withdraws it first, never both. Links
// the handler holds are answered for once they went on, or taken back.
class Handing final : public Receipt {
public:
    enum class State { waiting, taken, held, done, refused, withdrawn };

    explicit Handing(std::shared_ptr<Bell> bell) : bell_(std::move(bell)) {}

    // For the work: false when the inbox gave up on it.
    bool take() {
        std::lock_guard guard(lock_);
        if (state_ != State::waiting) return false;
        state_ = State::taken;
        return true;
    }
    // The work is through.
    void finish() {
        {
            std::lock_guard guard(lock_);
            state_ = undelivered_ ? State::refused : delivered_ || !recall_ ? State::done : State::held;
        }
        bell_->ring();
    }
    bool withdraw() {
        std::lock_guard guard(lock_);
        if (state_ != State::waiting) return false;
        state_ = State::withdrawn;
        return true;
    }
    // The inbox closes: what is held is taken back, else answered for.
    void recall() {
        std::function<bool()> recall;
        {
            std::lock_guard guard(lock_);
            if (state_ != State::held) return;
            recall = recall_;
        }
        const bool recalled = recall();
        std::lock_guard guard(lock_);
        if (state_ == State::held) state_ = recalled ? State::withdrawn : State::done;
    }
    State state() {
        std::lock_guard guard(lock_);
        return state_;
    }

    void hold(std::function<bool()> recall) override {
        std::lock_guard guard(lock_);
        if (state_ == State::taken) recall_ = std::move(recall);
    }
    void delivered() override { settled(true); }
    void undelivered() override { settled(false); }

private:
    void settled(bool delivered) {
        {
            std::lock_guard guard(lock_);
            if (state_ == State::taken) (delivered ? delivered_ : undelivered_) = true;
            else if (state_ == State::held) state_ = delivered ? State::done : State::refused;
            else return;
        }
        bell_->ring();
    }

    const std::shared_ptr<Bell> bell_;
    std::mutex lock_;
    State state_ = State::waiting;
    std::function<bool()> recall_;
    bool delivered_ = false;
    bool undelivered_ = false;
};

struct Connection {
    UniqueFd fd;
    Clock::time_point deadline;
    size_t total = 0;
    std::string line = {};
    bool overlong = false;
    bool reopen = false;
    std::vector<std::string> links = {};
    std::shared_ptr<Handing> handing = {};  // once it was read whole
    bool gone = false;                       // its start closed its end
    bool toldToWait = false;
};

class Listening final : public Listener, public std::enable_shared_from_this<Listening> {
public:
    Listening(UniqueFd listening, std::shared_ptr<Bell> bell, fs::path socketFile, Handlers handlers)
        : listening_(std::move(listening)),
          bell_(std::move(bell)),
          socketFile_(std::move(socketFile)),
          handlers_(std::make_shared<const Handlers>(std::move(handlers))) {}

    void start() {
        std::thread([self = shared_from_this()] { self->run(); }).detach();
    }

    void close() override {
        closing_ = true;
        bell_->ring();
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return ended_; });
    }

private:
    void run() {
        std::vector<Connection> open;  // oldest first
        bool closing = false;
        for (;;) {
            if (!closing && closing_) {
                closing = true;
                // Connections not taken yet are turned away: their starts try again.
                listening_.reset();
            }
            settle(open, closing);
            if (closing && open.empty()) break;

            const auto now = Clock::now();
            const bool taking =
                listening_.valid() && now >= pausedUntil_ && (open.size() < mostOpen || stillReading(open));
            std::vector<pollfd> waits{{bell_->fd(), POLLIN, 0}};
            if (taking) waits.push_back({listening_.get(), POLLIN, 0});
            const size_t firstConnection = waits.size();
            std::vector<Connection*> watched;
            auto next = Clock::time_point::max();
            if (listening_.valid() && !taking && now < pausedUntil_) next = pausedUntil_;
            for (Connection& connection : open) {
                const auto state = connection.handing ? connection.handing->state() : Handing::State::waiting;
                if (state != Handing::State::waiting && state != Handing::State::held) continue;
                if (state == Handing::State::waiting) next = std::min(next, connection.deadline);
                // Once it was read whole, only whether its start gave up and went is of interest.
                if (connection.handing && connection.gone) continue;
                waits.push_back({connection.fd.get(), static_cast<short>(connection.handing ? 0 : POLLIN), 0});
                watched.push_back(&connection);
            }
            const int timeout = next == Clock::time_point::max() ? -1 : millisecondsUntil(next);
            if (::poll(waits.data(), waits.size(), timeout) < 0) {
                if (errno != EINTR) std::this_thread::sleep_for(takingPause);
                continue;
            }
            if (waits[0].revents != 0) bell_->quieten();
            for (size_t i = 0; i < watched.size(); ++i) {
                const short happened = waits[firstConnection + i].revents;
                if (happened == 0) continue;
                if (!watched[i]->handing) read(*watched[i]);
                else if ((happened & (POLLHUP | POLLERR)) != 0) watched[i]->gone = true;
            }
            if (taking && waits[1].revents != 0) take(open);
        }
        std::lock_guard guard(lock_);
        ended_ = true;
        changed_.notify_all();
    }

    // Answers the connections whose lines were handed on, and drops those
    // past their time and, once closing, every one not being handed on.
    void settle(std::vector<Connection>& open, bool closing) {
        const auto now = Clock::now();
        for (Connection& connection : open) {
            if (!connection.fd.valid()) continue;
            const bool over = closing || now >= connection.deadline;
            if (!connection.handing) {
                if (over) connection.fd.reset();
                continue;
            }
            switch (connection.handing->state()) {
            case Handing::State::done:
                answerAndClose(connection, answer);
                break;
            case Handing::State::refused:
                answerAndClose(connection, refusal);
                break;
            case Handing::State::withdrawn:
                connection.fd.reset();
                break;
            case Handing::State::waiting:
                // Taken meanwhile, it is answered once done.
                if ((over || connection.gone) && connection.handing->withdraw()) connection.fd.reset();
                break;
            case Handing::State::held:
                if (!connection.toldToWait) {
                    (void)::send(connection.fd.get(), holding.data(), holding.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    connection.toldToWait = true;
                }
                if (closing || connection.gone) connection.handing->recall();
                if (connection.handing->state() == Handing::State::done) answerAndClose(connection, answer);
                else if (connection.handing->state() == Handing::State::withdrawn) connection.fd.reset();
                break;
            case Handing::State::taken:
                break;
            }
        }
        std::erase_if(open, [](const Connection& connection) { return !connection.fd.valid(); });
    }

    static void answerAndClose(Connection& connection, std::string_view said) {
        (void)::send(connection.fd.get(), said.data(), said.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        connection.fd.reset();
    }

    static bool stillReading(const std::vector<Connection>& open) {
        return std::any_of(open.begin(), open.end(), [](const Connection& c) { return !c.handing && c.fd.valid(); });
    }

    // Drops the oldest connection still saying its lines: false when there is none.
    static bool makeRoom(std::vector<Connection>& open) {
        const auto oldest =
            std::find_if(open.begin(), open.end(), [](const Connection& c) { return !c.handing && c.fd.valid(); });
        if (oldest == open.end()) return false;
        open.erase(oldest);
        return true;
    }

    void take(std::vector<Connection>& open) {
        std::erase_if(open, [](const Connection& connection) { return !connection.fd.valid(); });
        for (int round = 0; round < mostTakenPerRound; ++round) {
            if (open.size() >= mostOpen && !makeRoom(open)) return;
            UniqueFd fd(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd.valid()) {
                const int error = errno;
                if (error == EINTR || error == ECONNABORTED) continue;
                if (error == EAGAIN || error == EWOULDBLOCK) return;
                if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                    // The connection waits where it is, or its start tries again.
                    if (!short_)
                        log("launcher: the inbox " + socketFile_.string() + " can't take a connection now: " +
                            errnoText(error));
                    short_ = true;
                    if (!makeRoom(open)) pausedUntil_ = Clock::now() + takingPause;
                    return;
                }
                log("launcher: the inbox " + socketFile_.string() + " stopped: " + errnoText(error));
                listening_.reset();
                return;
            }
            short_ = false;
            ucred peer{};
            socklen_t size = sizeof peer;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
                log("launcher: refused a connection to " + socketFile_.string() + " from user " +
                    std::to_string(peer.uid));
                continue;
            }
            open.push_back(Connection{.fd = std::move(fd), .deadline = Clock::now() + connectionLimit});
            // A start has usually said everything by the time it is taken.
            read(open.back());
        }
    }

    // Reads what the connection has sent so far. Lines longer than the limit,
    // unknown lines and a last line without a line feed are left out; a
    // connection past the bytes or the links a start sends is dropped.
    void read(Connection& connection) {
        char buffer[4096];
        for (size_t round = 0; round < mostPerRound;) {
            const ssize_t n = ::recv(connection.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n <= 0) {
                if (n == 0) said(connection);
                else connection.fd.reset();
                return;
            }
            round += static_cast<size_t>(n);
            connection.total += static_cast<size_t>(n);
            if (connection.total > mostBytes) {
                connection.fd.reset();
                return;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    if (connection.line.size() < longestLine) connection.line += buffer[i];
                    else connection.overlong = true;
                    continue;
                }
                if (!connection.overlong) {
                    if (connection.line == "reopen") {
                        connection.reopen = true;
                    } else if (connection.line.starts_with("link ")) {
                        if (connection.links.size() >= mostLinks) {
                            connection.fd.reset();
                            return;
                        }
                        connection.links.push_back(connection.line.substr(5));
                    }
                }
                connection.line.clear();
                connection.overlong = false;
            }
        }
    }

    // The connection was read whole: what it said goes to the handlers.
    void said(Connection& connection) {
        connection.handing = std::make_shared<Handing>(bell_);
        connection.deadline = Clock::now() + handlingLimit;
        if (!connection.reopen && connection.links.empty()) {
            // Nothing to hand on: it only asked whether anybody answers.
            connection.handing->take();
            connection.handing->finish();
            return;
        }
        auto work = [handing = connection.handing, handlers = handlers_, reopen = connection.reopen,
                     links = std::move(connection.links)] {
            if (!handing->take()) return;
            if (reopen && handlers->reopen) handlers->reopen();
            if (!links.empty() && handlers->links) handlers->links(links, handing);
            handing->finish();
        };
        if (!handlers_->runOn) return work();
        try {
            handlers_->runOn(std::move(work));
        } catch (const std::exception&) {
            connection.handing->withdraw();
        }
    }

    UniqueFd listening_;
    const std::shared_ptr<Bell> bell_;
    const fs::path socketFile_;
    const std::shared_ptr<const Handlers> handlers_;
    std::atomic<bool> closing_{false};
    Clock::time_point pausedUntil_{};
    bool short_ = false;  // of descriptors, and said so
    std::mutex lock_;
    std::condition_variable changed_;
    bool ended_ = false;
};

// Moves what stands where the socket file goes (a folder) aside: to
// "<socket>.aside", or when that is taken, to a name nobody could have
// chosen beforehand. 0, or the errno value of the move.
int moveAside(const fs::path& socketFile) {
    std::string aside = socketFile.string() + ".aside";
    for (int tries = 1;; ++tries) {
        if (::renameat2(AT_FDCWD, socketFile.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            log("launcher: moved what was in the inbox's place aside to " + aside);
            return 0;
        }
        if (errno != EEXIST || tries >= 8) return errno;
        uint64_t random = 0;
        if (::getrandom(&random, sizeof random, 0) != sizeof random) return errno;
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "-%016llx", static_cast<unsigned long long>(random));
        aside = socketFile.string() + ".aside" + suffix;
    }
}

// Waits for the answer until the deadline, or for as long as the connection
// lasts once the launcher said the lines wait there (`held`): 0 when it was
// "ok", EPROTO when it was another, else an errno value (ECONNRESET: closed
// unanswered).
int awaitAnswer(int fd, Clock::time_point deadline, bool& held) {
    std::string got;
    for (;;) {
        if (const size_t end = got.find('\n'); end != std::string::npos) {
            const std::string line = got.substr(0, end + 1);
            got.erase(0, end + 1);
            if (line != holding) return line == answer ? 0 : EPROTO;
            held = true;
            continue;
        }
        if (got.size() > holding.size()) return EPROTO;
        char buffer[16];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const int error = waitFor(fd, POLLIN, held ? Clock::time_point::max() : deadline); error != 0)
                return error;
            continue;
        }
        if (n < 0) return errno;
        if (n == 0) return ECONNRESET;  // closed unanswered: that launcher is going away
        got.append(buffer, static_cast<size_t>(n));
    }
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

// One try: 0, or the errno value of what failed (as awaitAnswer has them).
int tryDelivering(const fs::path& socketFile, std::string_view bytes, Clock::time_point deadline, bool& held) {
    int error = 0;
    const UniqueFd fd = connected(socketFile, error);
    if (!fd.valid()) return error;
    if (const int failed = sendAll(fd.get(), bytes, deadline); failed != 0) return failed;
    if (::shutdown(fd.get(), SHUT_WR) != 0) return errno;
    // Lines that were read may be handed on yet: the launcher's answer is waited for past the patience.
    return awaitAnswer(fd.get(), std::max(deadline, Clock::now() + connectionLimit + handlingLimit), held);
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
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd.valid() || !wake.valid()) return failed(errno);
    // Left behind by a launcher that ended; ours now, since we hold the lock.
    if (::unlink(socketFile.c_str()) != 0 && errno != ENOENT) {
        if (errno != EISDIR) return failed(errno);
        if (const int error = moveAside(socketFile); error != 0) return failed(error);
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return failed(errno);
    if (::chmod(socketFile.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) return failed(errno);
    auto listening = std::make_shared<Listening>(std::move(fd), std::make_shared<Bell>(std::move(wake)), socketFile,
                                                 std::move(handlers));
    try {
        listening->start();
    } catch (const std::system_error& error) {
        return failed(error.code().value());
    }
    return listening;
}

bool answering(const fs::path& socketFile) {
    // Saying nothing: it answers "ok" and changes nothing.
    int error = 0;
    return connected(socketFile, error).valid() || error == EAGAIN;
}

int deliver(const fs::path& socketFile, const std::vector<std::string>& lines, std::chrono::milliseconds patience,
            const std::function<bool(int error)>& stopTrying) {
    std::string bytes;
    for (const auto& line : lines) bytes += line + "\n";
    auto deadline = Clock::now() + patience;
    for (;;) {
        bool held = false;
        const int error = tryDelivering(socketFile, bytes, deadline, held);
        if (error == 0 || error == EPROTO) return error;
        // Its links were taken back by a launcher that is going away: the patience starts again.
        if (held) deadline = Clock::now() + patience;
        if (Clock::now() >= deadline) return error;
        if (stopTrying && stopTrying(error)) return error;
        // A full backlog empties as soon as the launcher takes what waits there.
        const auto pause = error == EAGAIN ? std::chrono::milliseconds(10) : std::chrono::milliseconds(100);
        std::this_thread::sleep_until(std::min(deadline, Clock::now() + pause));
    }
}

}  // namespace kestro::Inbox
