/*
 * Keeps the waiting links in one queue shared by the whole process, guarded by one mutex, beside a
 * map of the batches whose callers want to hear when their links are gone. Links come in through
 * add(), addWaited() and requeue(), and go out through sendNext() or takeAll(). The helpers ending
 * in Locked expect the mutex to be held and only collect the callbacks that are due. The public
 * functions run those through tellAll() after letting the mutex go. sendNext() also calls `send`
 * without the mutex, so the queue may change while a link is on its way.
 */
#include "update/open_links.h"

#include "base/logger.h"
#include "base/text.h"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace kestro::OpenLinks {

namespace {

// Batch 0 means no batch: addWaited() numbers from 1, so looking up 0 finds no waiter.
struct Waiting {
    std::string link;
    Batch batch = 0;
};

// Those a batch still has in the queue, and who waits for them to leave.
struct Waiter {
    size_t queued = 0;
    // Set as soon as a link is on its way out, not only once it is gone; recall() refuses from
    // then on.
    bool anyLeft = false;
    std::function<void(bool)> left;
};

struct Queue {
    std::mutex lock;
    std::deque<Waiting> links;
    std::map<Batch, Waiter> batches;
    Batch last = 0;
};

Queue& queue() {
    static Queue& shared = *new Queue;  // used by threads until the process ends
    return shared;
}

// Notes that the link left the queue (for good, or dropped); the waiter to
// tell, once its batch has nothing left here, is put into `tell`.
void leftLocked(Queue& shared, const Waiting& gone, bool dropped, std::vector<std::function<void()>>& tell) {
    // Misses for links of no batch and for a batch already told, so a waiter is told at most once.
    const auto waiter = shared.batches.find(gone.batch);
    if (waiter == shared.batches.end()) return;
    waiter->second.anyLeft = true;
    // A batch of three goes 3, 2, 1, 0 and is told true with the third link; a single drop tells
    // it false at once, whatever the count.
    if (dropped || --waiter->second.queued == 0) {
        // The callback moves into the collected function, because the erase below destroys the
        // waiter before tellAll() runs.
        tell.push_back([left = std::move(waiter->second.left), delivered = !dropped] {
            if (left) left(delivered);
        });
        // The batch's others, if any, go on as links of no batch.
        for (Waiting& link : shared.links)
            if (link.batch == gone.batch) link.batch = 0;
        shared.batches.erase(waiter);
    }
}

// Call it without the mutex, which isn't recursive: a callback that used this queue again would
// otherwise deadlock.
void tellAll(const std::vector<std::function<void()>>& tell) {
    for (const auto& told : tell) told();
}

// Drops the oldest links until `room` more fit, with a log line each.
void makeRoomLocked(Queue& shared, size_t room, std::vector<std::function<void()>>& tell) {
    // With 16 waiting and room for 1 wanted, 17 is over capacity, so one goes and 15 stay.
    while (!shared.links.empty() && shared.links.size() + room > capacity) {
        log("launcher: " + std::to_string(shared.links.size()) + " kestro:// links are waiting; dropping the oldest");
        const Waiting oldest = std::move(shared.links.front());
        shared.links.pop_front();
        leftLocked(shared, oldest, true, tell);
    }
}

}  // namespace

bool valid(std::string_view link) {
    // Nine bytes of scheme and at least one more. It also guarantees that front() below has a byte
    // to look at.
    if (link.size() < 10 || link.size() > 8192) return false;
    // The scheme is compared lower-cased, and the Kelvin sign lower-cases to "k".
    std::string_view rest = link;
    constexpr std::string_view kelvin = "\xE2\x84\xAA";
    if (rest.starts_with(kelvin)) rest.remove_prefix(kelvin.size());
    else if (rest.front() == 'k' || rest.front() == 'K') rest.remove_prefix(1);
    else return false;
    if (!equalsIgnoringAsciiCase(rest.substr(0, 8), "estro://")) return false;
    // Every byte of a multi-byte sequence is 0x80 or above, so bytes stand for the scalars below U+0080.
    for (const char c : link) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the comparison with
        // 0x21.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte == '"' || byte == 0x7f) return false;
    }
    // Lossy decoding changes malformed sequences, so text that comes back unchanged is
    // well-formed.
    return decodeUtf8Lossy(link) == link;
}

std::vector<std::string> validOnly(const std::vector<std::string>& links) {
    std::vector<std::string> kept;
    for (const auto& link : links)
        if (valid(link)) kept.push_back(link);
    return kept;
}

void add(std::string_view link) {
    if (!valid(link)) return;
    Queue& shared = queue();
    std::vector<std::function<void()>> tell;
    {
        std::lock_guard guard(shared.lock);
        makeRoomLocked(shared, 1, tell);
        shared.links.push_back({std::string(link), 0});
    }
    tellAll(tell);
}

// All or nothing under one lock, so no other thread can take the room between the check and the
// pushes. With 15 waiting, two valid links make 17 and neither is queued.
std::optional<Batch> addWaited(const std::vector<std::string>& links, std::function<void(bool)> left) {
    const std::vector<std::string> kept = validOnly(links);
    if (kept.empty()) return 0;
    Queue& shared = queue();
    std::lock_guard guard(shared.lock);
    if (shared.links.size() + kept.size() > capacity) return std::nullopt;
    const Batch batch = ++shared.last;
    for (const auto& link : kept) shared.links.push_back({link, batch});
    // Counts the kept links, not the given ones: an invalid link never leaves the queue, and the
    // batch would wait for it forever.
    shared.batches[batch] = Waiter{.queued = kept.size(), .anyLeft = false, .left = std::move(left)};
    return batch;
}

// The waiter is erased without being told, so after true its callback is never called.
bool recall(Batch batch) {
    Queue& shared = queue();
    std::lock_guard guard(shared.lock);
    const auto waiter = shared.batches.find(batch);
    if (waiter == shared.batches.end() || waiter->second.anyLeft) return false;
    std::erase_if(shared.links, [&](const Waiting& link) { return link.batch == batch; });
    shared.batches.erase(waiter);
    return true;
}

// Sending that always succeeds, so batches are counted the same way as in sendNext().
std::optional<std::string> next() {
    std::optional<std::string> taken;
    sendNext([&](const std::string& link) {
        taken = link;
        return true;
    });
    return taken;
}

std::optional<bool> sendNext(const std::function<bool(const std::string&)>& send) {
    Queue& shared = queue();
    Waiting first;
    bool leftBefore = false;
    {
        std::lock_guard guard(shared.lock);
        if (shared.links.empty()) return std::nullopt;
        // Taken out before sending, so that two threads can't send the same link.
        first = std::move(shared.links.front());
        shared.links.pop_front();
        // On its way out, the batch can't be taken back.
        if (const auto waiter = shared.batches.find(first.batch); waiter != shared.batches.end())
            leftBefore = std::exchange(waiter->second.anyLeft, true);
    }
    const bool sent = send(first.link);
    std::vector<std::function<void()>> tell;
    {
        std::lock_guard guard(shared.lock);
        if (sent) {
            leftLocked(shared, first, false, tell);
        } else {
            // Back in the queue, the batch may be recalled again if no other link of it had left.
            // If the waiter is gone, the batch was told meanwhile; leftLocked() relabels only
            // queued links, so this one is relabelled here.
            if (const auto waiter = shared.batches.find(first.batch); waiter != shared.batches.end())
                waiter->second.anyLeft = leftBefore;
            else
                first.batch = 0;
            shared.links.push_front(std::move(first));
            // Others may have filled the free place during the send: 16, 15, 16 again, then 17.
            // The one dropped is then the link just put back, being the oldest.
            if (shared.links.size() > capacity) {
                log("launcher: a kestro:// link put back found no room; dropping the oldest");
                const Waiting oldest = std::move(shared.links.front());
                shared.links.pop_front();
                leftLocked(shared, oldest, true, tell);
            }
        }
    }
    tellAll(tell);
    return sent;
}

void requeue(const std::vector<std::string>& links) {
    const std::vector<std::string> kept = validOnly(links);
    Queue& shared = queue();
    std::vector<std::function<void()>> tell;
    {
        std::lock_guard guard(shared.lock);
        // Pushed from last to first, so A and B end up in front as A, B.
        for (auto link = kept.rbegin(); link != kept.rend(); ++link) shared.links.push_front({*link, 0});
        if (shared.links.size() > capacity) {
            log("launcher: " + std::to_string(shared.links.size() - capacity) +
                " kestro:// link(s) put back found no room; dropping the oldest");
            while (shared.links.size() > capacity) {
                const Waiting oldest = std::move(shared.links.front());
                shared.links.pop_front();
                leftLocked(shared, oldest, true, tell);
            }
        }
    }
    tellAll(tell);
}

std::vector<std::string> takeAll() {
    Queue& shared = queue();
    std::vector<std::function<void()>> tell;
    std::vector<std::string> all;
    {
        std::lock_guard guard(shared.lock);
        for (Waiting& link : shared.links) all.push_back(std::move(link.link));
        // Emptied before the batches are counted, so the relabelling in leftLocked() doesn't reach
        // these links. Their text has been moved out already; only the batch numbers are still
        // needed.
        const std::deque<Waiting> taken = std::move(shared.links);
        shared.links.clear();
        for (const Waiting& link : taken) leftLocked(shared, link, false, tell);
    }
    tellAll(tell);
    return all;
}

size_t count() {
    Queue& shared = queue();
    std::lock_guard guard(shared.lock);
    return shared.links.size();
}

}  // namespace kestro::OpenLinks
