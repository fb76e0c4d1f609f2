#pragma once

#include <string_view>

namespace kestro {

// The counts service's built-in endpoints, https URLs with the path
// "/v1/counts", or empty for none. Deployment values: each executable links
// them with its other built-in values (make_pins_source.py).
struct CountsEndpoints {
    std::string_view production;
    std::string_view development;
};

const CountsEndpoints& builtInCountsEndpoints();

}  // namespace kestro
