/*
 * Settles the launcher's deployment settings once per process: current reads the main bundle's
 * information list on first use, and value lets a non-blank entry there override the built-in
 * default.
 */
#include "foundation/deployment.h"

#include "Platform/bundle.h"
#include "base/text.h"

namespace kestro::Deployment {

std::string value(const InfoList& info, std::string_view key, std::string_view fallback) {
    if (auto given = info.text(key)) {
        const std::string_view trimmed = trimWhitespace(*given);
        // Copied out, since trimmed is only a view of text that may end with this block.
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::string(fallback);
}

Settings read(const InfoList& info, const BuiltInDeployment& defaults) {
    return Settings{
        .backendURL = value(info, "KestroBackendURL", defaults.backendURL),
        .releasesURL = value(info, "KestroReleasesURL", defaults.releasesURL),
        .appleTeamID = value(info, "KestroAppleTeamID", defaults.appleTeamID),
        .published = value(info, "KestroLauncherPublished", "0") == "1",
        .releasePublicKey = value(info, "KestroLauncherReleasePublicKey", ""),
        .appReleasePublicKey = value(info, "KestroAppReleasePublicKey", ""),
    };
}

// Initialization of the static runs once even when threads race here, so later changes to the list
// go unnoticed.
const Settings& current() {
    // Leaked on purpose: threads may still read it while the process ends.
    static const Settings& settings = *new Settings(read(Bundle::main().info(), builtInDeployment()));
    return settings;
}

}  // namespace kestro::Deployment
