#pragma once

#include <filesystem>
#include <string_view>

namespace kestro {

// The first executable of that name in the folders of a PATH value (only
// absolute folders count); empty when there is none.
std::filesystem::path programOnPath(std::string_view name, std::string_view pathValue);

}  // namespace kestro
