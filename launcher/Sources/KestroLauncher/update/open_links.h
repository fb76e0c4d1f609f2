#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The kestro:// links waiting for the application, oldest first, at most 16.
namespace kestro::OpenLinks {

inline constexpr size_t capacity = 16;

// 10 to 8192 bytes, beginning with "kestro://" in any case, and no control
// character, blank, double quote or DEL.
bool valid(std::string_view link);

// Queues a valid link as it is (an invalid one is dropped); when the queue is
// full the oldest link makes room, with a log line.
void add(std::string_view link);

// Takes the oldest link out; none when the queue is empty.
std::optional<std::string> next();

// How many links are waiting.
size_t count();

}  // namespace kestro::OpenLinks
