#pragma once

#include <cstddef>
#include <string_view>

namespace kestro {

// The first `count` characters as the user sees them (extended grapheme
// clusters) of UTF-8 text, so a combined character is never split.
std::string_view firstGraphemes(std::string_view text, size_t count);

}  // namespace kestro
