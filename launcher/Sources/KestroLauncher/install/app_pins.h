#pragma once

#include "foundation/paths.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The application's pin file, packages/desktop/launcher.json in its checkout:
// the Bun, engine and minimum-launcher pins. The launcher only reads it.
namespace kestro::Install {

std::filesystem::path appPinFile(const LauncherPaths& paths);

// The file's top-level object; none when it can't be read, isn't JSON or isn't an object.
std::optional<nlohmann::json> readAppPins(const LauncherPaths& paths);

// A member of an object when it has that JSON type; a value of another type counts as absent.
const nlohmann::json* objectMember(const nlohmann::json& object, std::string_view key);
std::optional<std::string> textMember(const nlohmann::json& object, std::string_view key);

}  // namespace kestro::Install
