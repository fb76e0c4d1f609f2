#pragma once

#include <filesystem>

namespace kestro {

// Copies the folder `from` and everything below it to `to`, which must not
// exist: folders and files with their permission bits, symbolic links as
// links (never followed). Throws PlatformError; a half-made copy is left for
// the caller to remove.
void copyTree(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the folder `from` to `to`, which must not exist (moveNoReplace), also
// from one file system to another: there it is copied with copyTree to
// `copy` (by default a hidden name beside `to`), renamed into place from
// there and then removed, so `to` never holds half a folder. Throws
// PlatformError; a half-made copy is removed.
void moveAcrossDevices(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::filesystem::path& copy = {});

// Flushes the folder `folder`, every folder and regular file below it, to
// stable storage (links are not followed; their folders hold them). Throws
// PlatformError "Could not sync <path>" at the first failure.
void syncTree(const std::filesystem::path& folder);

}  // namespace kestro
