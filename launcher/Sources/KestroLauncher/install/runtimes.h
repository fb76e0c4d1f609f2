#pragma once

#include "foundation/git_tool.h"

#include <filesystem>
#include <string>

namespace kestro {

// The ready tools of one start: the pinned Bun and the pinned git.
struct Runtimes {
    std::filesystem::path bunBin;
    std::string bunVersion;
    GitTool git;

    bool operator==(const Runtimes&) const = default;
};

}  // namespace kestro
