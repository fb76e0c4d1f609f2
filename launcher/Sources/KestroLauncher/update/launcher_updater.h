#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kestro {

// The launcher's self-updater. For now its static helpers.
class LauncherUpdater {
public:
    // The running launcher's build number: CFBundleVersion of the main bundle's
    // information list; 0 when missing or not a whole number.
    static int64_t ownVersion();

    // A build number as information lists write it: spaces and tabs around a
    // whole decimal number with an optional sign. Line breaks, fractions,
    // letters, an empty text or overflow give 0.
    static int64_t buildNumber(std::optional<std::string_view> text);

    // Registers the bundle as the handler of kestro:// links. Not built yet: does nothing.
    static void registerLinks(const std::filesystem::path& bundle);
};

}  // namespace kestro
