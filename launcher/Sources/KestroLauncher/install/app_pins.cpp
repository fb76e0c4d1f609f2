/*
 * Locates and parses the checkout's pin file and looks up typed members in it. Bad content gives
 * an empty or null result instead of an exception, so callers can chain lookups and treat a gap as
 * no pin.
 */
#include "install/app_pins.h"

#include "base/files.h"

namespace kestro::Install {

std::filesystem::path appPinFile(const LauncherPaths& paths) {
    return paths.app() / "packages" / "desktop" / "launcher.json";
}

std::optional<nlohmann::json> readAppPins(const LauncherPaths& paths) {
    std::string text;
    try {
        // A few pins; anything near this size is no pin file.
        constexpr uint64_t kMaxBytes = 1 << 20;
        text = readFile(appPinFile(paths), kMaxBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // With exceptions off, malformed text parses to a discarded value, which fails the object
    // check below.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

// The result points into the object passed in, so it must not outlive it.
const nlohmann::json* objectMember(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found != object.end() && found->is_object() ? &*found : nullptr;
}

std::optional<std::string> textMember(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace kestro::Install
