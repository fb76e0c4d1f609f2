#pragma once

#include <filesystem>
#include <functional>
#include <string>

// What the installers of runtimes and of the application share.
namespace kestro::Install {

// Receives the step text of a slow installer step ("Downloading git 2.53.0…").
using Progress = std::function<void(const std::string&)>;

// An executable that is ready to run, and its version.
struct ReadyRuntime {
    std::filesystem::path bin;
    std::string version;

    bool operator==(const ReadyRuntime&) const = default;
};

}  // namespace kestro::Install
