/*
 * Tries the colon-separated folders from left to right and returns the first joined path that
 * access() grants execute permission on.
 */
#include "Platform/program_path.h"

#include <unistd.h>

namespace kestro {

std::filesystem::path programOnPath(std::string_view name, std::string_view pathValue) {
    std::string_view folders = pathValue;
    while (!folders.empty()) {
        const size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        // Empty parts are skipped as well: "/a::b:/c" tries only /a and /c.
        if (folder.empty() || folder.front() != '/') continue;
        std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

}  // namespace kestro
