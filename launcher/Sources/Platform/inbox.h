#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Stands in for the desktop delivering "open again" and "open these links" to
// the running launcher: a Unix stream socket in the launcher's root, bound by
// the launcher that holds the instance lock. A later start that can't take the
// lock connects, writes its lines ("reopen" or "link <url>", at most 8200
// bytes each, each ending in a line feed), closes its sending side and waits
// for the answer "ok", which comes once its lines were handled. Only
// processes of this user are heard.
namespace kestro::Inbox {

inline constexpr size_t longestLine = 8200;
// What one connection has to say its lines in, all of them, however they trickle in.
inline constexpr std::chrono::seconds connectionLimit{2};

struct Handlers {
    std::function<void()> reopen;                                     // on the connection's thread
    std::function<void(const std::vector<std::string>& urls)> links;  // the same, one call per connection
};

// An inbox bound to its socket file. Connections are answered side by side,
// each on a thread of its own, until close(); letting go of the handle
// doesn't close it.
class Listener {
public:
    virtual ~Listener() = default;
    // Takes no more connections (a later start finds nobody there and tries
    // again) and returns once those being answered are done. The socket file
    // stays for the next launcher to replace.
    virtual void close() = 0;
};

// Binds the socket file (after removing one left behind, or moving aside
// what else is in its place, logged: the caller holds the instance lock).
// None, with a log line, when it can't be bound.
std::shared_ptr<Listener> listen(const std::filesystem::path& socketFile, Handlers handlers);

// Whether a launcher listens at the socket file now (a file left by one that
// ended answers nothing).
bool answering(const std::filesystem::path& socketFile);

// Sends the lines to the launcher listening at the socket file, trying again
// until it answered "ok" or the patience has passed (a launcher taking over
// binds the socket a moment after the one before it has gone). Nothing waits
// past the patience, not even a connection to a launcher that takes none. No
// lines at all only asks whether it answers. 0 when answered, else the errno
// value of the last try.
int deliver(const std::filesystem::path& socketFile, const std::vector<std::string>& lines,
            std::chrono::milliseconds patience);

}  // namespace kestro::Inbox
