#pragma once

#include <filesystem>

namespace kestro {

// Copies the folder `from` and everything below it to `to`, which must not
// exist: folders and files with their permission bits, symbolic links as
// links (never followed). Throws PlatformError; a half-made copy is left for
// the caller to remove.
void copyTree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kestro
