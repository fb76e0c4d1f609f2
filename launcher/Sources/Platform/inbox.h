#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Stands in for the desktop delivering "open again" and "open these links" to
// the running launcher: a Unix stream socket in the launcher's root, bound by
// the launcher that holds the instance lock. A later start that can't take the
// lock connects, writes its lines ("reopen" or "link <url>", at most 8200
// bytes each, each ending in a line feed), closes its sending side and waits
// for the answer "ok". Only processes of this user are heard.
namespace kestro::Inbox {

inline constexpr size_t longestLine = 8200;

struct Handlers {
    std::function<void()> reopen;                                     // on the inbox's thread
    std::function<void(const std::vector<std::string>& urls)> links;  // the same, one call per connection
};

// Binds the socket file (after removing one left behind: the caller holds the
// instance lock) and answers connections on a thread of its own for the rest
// of the process. False, with a log line, when it can't be bound.
bool listen(const std::filesystem::path& socketFile, Handlers handlers);

// Whether a launcher listens at the socket file now (a file left by one that
// ended answers nothing).
bool answering(const std::filesystem::path& socketFile);

// Sends the lines to the launcher listening at the socket file, trying again
// until it answered "ok" or the patience has passed (a launcher taking over
// binds the socket a moment after the one before it has gone). 0 when
// answered, else the errno value of the last try.
int deliver(const std::filesystem::path& socketFile, const std::vector<std::string>& lines,
            std::chrono::milliseconds patience);

}  // namespace kestro::Inbox
