#pragma once

#include "Platform/spawn_plan.h"

#include <filesystem>
#include <string>

namespace kestro {

// Stands in for the shared workspace: opening folders and showing files in
// the user's file manager. Paths reach other programs only as file:// URIs,
// in an argument list, never through a shell; a program started for it gets
// exactly the environment given.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Opens the path with the user's default application. Returns at once; a failure is logged.
    virtual void open(const std::filesystem::path& path, const EnvMap& environment) = 0;
    // Shows the file selected in the file manager, or opens its folder where no
    // file manager answers that request. Returns at once; a failure is logged.
    virtual void reveal(const std::filesystem::path& file, const EnvMap& environment) = 0;

    // The desktop's: xdg-open, and the file manager's D-Bus interface.
    static Workspace& shared();
};

// The file:// URI of an absolute path, every byte outside the unreserved set percent-encoded.
std::string fileUri(const std::filesystem::path& path);

}  // namespace kestro
