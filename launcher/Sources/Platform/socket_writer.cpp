/*
 * sendLater() queues the bytes with a duplicate of the socket and starts the thread on first use.
 * run() takes one write at a time, hands it to sendWhole() and closes the duplicate, so the
 * connection can outlast the caller's own descriptor. One condition variable serves both sides: it
 * wakes run() for new writes and drain() for finished ones. A slow peer delays the writes queued
 * behind it, whatever their socket.
 */
#include "Platform/socket_writer.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kestro::SocketWriter {

namespace {

using Clock = std::chrono::steady_clock;

struct Write {
    int fd = -1;
    std::string bytes;
    std::chrono::milliseconds patience{0};
};

struct Writer {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Write> writes;
    bool running = false;
    bool writing = false;  // the thread sends one it took
};

Writer& writer() {
    static Writer& shared = *new Writer;  // its thread runs until the process ends
    return shared;
}

void sendWhole(const Write& write) {
    const auto deadline = Clock::now() + write.patience;
    std::string_view rest = write.bytes;
    while (!rest.empty()) {
        // Non-blocking for this call only: O_NONBLOCK set on the duplicate would also change the
        // caller's descriptor, as both share one open file description.
        const ssize_t sent = ::send(write.fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            rest.remove_prefix(static_cast<size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
        // Less than a millisecond left rounds to 0 and gives up; a negative timeout would make
        // poll() wait without end.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        pollfd wait{write.fd, POLLOUT, 0};
        ::poll(&wait, 1, static_cast<int>(left));
    }
}

void run() {
    Writer& shared = writer();
    for (;;) {
        Write next;
        {
            std::unique_lock guard(shared.lock);
            shared.changed.wait(guard, [&] { return !shared.writes.empty(); });
            next = std::move(shared.writes.front());
            shared.writes.pop_front();
            // Set under the same lock as the pop, so drain() can't find the queue empty and take a
            // write still being sent for done.
            shared.writing = true;
        }
        sendWhole(next);
        ::close(next.fd);
        std::lock_guard guard(shared.lock);
        shared.writing = false;
        shared.changed.notify_all();
    }
}

}  // namespace

void sendLater(int socket, std::string bytes, std::chrono::milliseconds patience) {
    const int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    Writer& shared = writer();
    std::lock_guard guard(shared.lock);
    shared.writes.push_back({fd, std::move(bytes), patience});
    if (!shared.running) {
        shared.running = true;
        std::thread(run).detach();
    }
    shared.changed.notify_all();
}

bool drain(std::chrono::milliseconds most) {
    Writer& shared = writer();
    std::unique_lock guard(shared.lock);
    return shared.changed.wait_for(guard, most, [&] { return shared.writes.empty() && !shared.writing; });
}

}  // namespace kestro::SocketWriter
