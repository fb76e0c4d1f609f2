#include "update/launcher_updater.h"

#include "Platform/bundle.h"
#include "foundation/text.h"

#include <charconv>

namespace kestro {

int64_t LauncherUpdater::buildNumber(std::optional<std::string_view> text) {
    if (!text) return 0;
    std::string_view digits = trimSpacesTabs(*text);
    // from_chars takes a "-" but no "+".
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('-')) return 0;
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

int64_t LauncherUpdater::ownVersion() { return buildNumber(Bundle::main().info().text("CFBundleVersion")); }

void LauncherUpdater::registerLinks(const std::filesystem::path&) {}

}  // namespace kestro
