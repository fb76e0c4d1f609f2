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
// for the answer "ok", which comes once what it said was handed on, or "no"
// when its links were not taken. A start whose links wait in the launcher to
// go on is told "wait" first, and waits for the answer as long as the
// connection lasts. A start that gets no answer was not heard: nothing it
// said was handed on. Only processes of this user are heard.
namespace kestro::Inbox {

inline constexpr size_t longestLine = 8200;
// The most links one start passes on; a connection with more is not heard.
inline constexpr size_t mostLinks = 16;
// What one connection has to say its lines in, all of them, however they trickle in (and at most 1 MiB).
inline constexpr std::chrono::seconds connectionLimit{2};
// How long what a connection said may wait to be handed on; then its start is not answered.
inline constexpr std::chrono::seconds handlingLimit{5};

// What became of a start's links, for the links handler to say. Unless it
// holds them or says they were not taken, the start is answered "ok" once
// the handler returns.
class Receipt {
public:
    virtual ~Receipt() = default;
    // They wait where they were put, to go on later: the start is told to
    // wait, and answered once delivered() or undelivered() is called.
    // `recall` takes them back for an inbox that closes before, or a start
    // that stops waiting: true when none of them had gone on, and none is
    // there any more (the start is then not answered).
    virtual void hold(std::function<bool()> recall) = 0;
    // They have all gone on. Any thread, at any time.
    virtual void delivered() = 0;
    // They were not taken, or are lost: the start is answered "no" (unless it was answered already).
    virtual void undelivered() = 0;
};

// What a connection said is handed on once it was read whole: at most one
// reopening, then its links, one call each.
struct Handlers {
    std::function<void()> reopen;
    std::function<void(const std::vector<std::string>& urls, const std::shared_ptr<Receipt>& receipt)> links;
    // Where the handlers run; unset, on the inbox's own thread, where they
    // must not wait. The work it is given may find the inbox gave up on it
    // meanwhile (past handlingLimit, or closed): it then does nothing.
    std::function<void(std::function<void()> work)> runOn = {};
};

// An inbox bound to its socket file. One thread reads every connection until
// close(); letting go of the handle doesn't close it.
class Listener {
public:
    virtual ~Listener() = default;
    // Takes no more connections (a later start finds nobody there and tries
    // again), and hands on nothing more: a start whose lines were not handed
    // on yet gets no answer, nor one whose held links can be recalled.
    // Returns once every start whose lines were handed on was answered. The
    // socket file stays for the next launcher to replace.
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
// until it answered or the patience has passed (a launcher taking over binds
// the socket a moment after the one before it has gone). Nothing waits past
// the patience, not even a connection to a launcher that takes none, but the
// answer to lines that were sent whole: the launcher gives it within
// connectionLimit and handlingLimit, or tells the start to wait for as long
// as its links wait there, and when it takes them back, the patience starts
// again. A start that stops waiting takes its lines back, unless they were
// handed on already. No lines at all only asks whether it answers. After
// each try that failed, `stopTrying` (when set) is asked with its errno value
// whether to give up now. 0 when answered "ok"; EPROTO, at once, when
// answered otherwise; else the errno value of the last try (ECONNREFUSED or
// ENOENT: nobody listens there).
int deliver(const std::filesystem::path& socketFile, const std::vector<std::string>& lines,
            std::chrono::milliseconds patience, const std::function<bool(int error)>& stopTrying = {});

}  // namespace kestro::Inbox
