#pragma once

#include <string_view>

namespace kestro::Net {

// True when the error output of a command-line tool (git, the package
// installer) names a network failure that waiting may cure. A permanent
// failure (authentication, a missing resource, a full or read-only disk)
// named anywhere in the text makes the answer false.
bool outputTransient(std::string_view output);

}  // namespace kestro::Net
