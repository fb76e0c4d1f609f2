#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The kestro:// links waiting for the application, oldest first, at most 16.
namespace kestro::OpenLinks {

inline constexpr size_t capacity = 16;

// Well-formed UTF-8 of 10 to 8192 bytes, beginning with "kestro://" in any
// case, with no control character, blank, double quote or DEL.
bool valid(std::string_view link);

// The valid links of the list, in their order.
std::vector<std::string> validOnly(const std::vector<std::string>& links);

// Queues a valid link as it is (an invalid one is dropped); when the queue is
// full the oldest link makes room, with a log line.
void add(std::string_view link);

// Takes the oldest link out; none when the queue is empty.
std::optional<std::string> next();

// Takes the oldest link out and gives it to `send`: whether it was sent, none
// when the queue is empty. It has left the queue (and its batch may be told)
// only once sent; when not, it goes back in front, still in its batch.
std::optional<bool> sendNext(const std::function<bool(const std::string&)>& send);

// Links queued together by addWaited(); 0 is none.
using Batch = uint64_t;

// Queues the valid ones of the links as one batch, when all of them fit
// without dropping any: then `left` is called once, without the queue's
// lock, when the last of them has left through next() or takeAll() (true),
// or when one of them was dropped (false). None, and no call, when they
// don't fit; 0 when none is valid.
std::optional<Batch> addWaited(const std::vector<std::string>& links, std::function<void(bool)> left);

// Takes the batch's links out of the queue while none of them has left it:
// false when one has (the others stay), or there is no such batch.
bool recall(Batch batch);

// Puts the valid ones of the links back in front of those waiting; past 16,
// the oldest (the first of those put back) are dropped, with a log line.
void requeue(const std::vector<std::string>& links);

// Takes every waiting link out at once, oldest first.
std::vector<std::string> takeAll();

// How many links are waiting.
size_t count();

}  // namespace kestro::OpenLinks
