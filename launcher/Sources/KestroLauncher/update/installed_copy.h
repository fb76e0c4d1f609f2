#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The installed launcher seen from a copy of it: a staged update candidate
// ".<Name>-candidate.app" opened by the user hands the opening to <Name>.app.
namespace kestro::InstalledCopy {

// The installed sibling <Name>.app of a staged candidate bundle when it
// exists; none for any other bundle.
std::optional<std::filesystem::path> of(const std::filesystem::path& bundle);

// Whether this copy of the launcher may be registered for kestro:// links:
// a ".app" bundle that is not under /media/, /run/media/ or /mnt/.
bool registrable(const std::filesystem::path& bundle);

// Opens the installed copy instead of this one: starts its launcher with the
// valid ones of the links as its arguments, detached, and ends this process with status 0, also when that failed
// (with a log line).
[[noreturn]] void forward(const std::filesystem::path& installed, const std::vector<std::string>& links);

}  // namespace kestro::InstalledCopy
