/*
 * Builds the download addresses and checksums of the git and Bun archives from the deployment's
 * tables. The two builders depend only on their arguments; git() and bun() call them once with the
 * running deployment and keep the result for the life of the process.
 */
#include "foundation/pins.h"

namespace kestro::Pins {

AssetMap gitFor(const BuiltInDeployment& deployment, std::string_view releasesURL) {
    AssetMap pins;
    for (const auto& archive : deployment.git) {
        const std::string sha256(archive.sha256);
        // emplace keeps the first archive when a platform appears twice. Git pins carry no member,
        // so only the archive itself has a checksum here.
        pins.emplace(archive.platform,
                     Asset{std::string(releasesURL) + "/git-runtime/objects/" + sha256 + ".tar.gz", sha256,
                           std::nullopt, std::nullopt});
    }
    return pins;
}

AssetMap bunFor(const BuiltInDeployment& deployment, std::string_view releasesURL) {
    const std::string host(deployment.bunHost.empty() ? releasesURL : deployment.bunHost);
    const std::string folder = host + "/runtimes/bun/" + std::string(deployment.bunVersion) + "/";
    AssetMap pins;
    for (const auto& archive : deployment.bun)
        pins.emplace(archive.platform, Asset{folder + std::string(archive.archive), std::string(archive.sha256),
                                             std::string(archive.member), std::string(archive.memberSha256)});
    return pins;
}

const AssetMap& git() {
    // Leaked on purpose, like every process-wide setting.
    static const AssetMap& pins = *new AssetMap(gitFor(builtInDeployment(), Deployment::releasesURL()));
    return pins;
}

// Built on the first call; a releases address that changes afterwards has no effect.
const AssetMap& bun() {
    static const AssetMap& pins = *new AssetMap(bunFor(builtInDeployment(), Deployment::releasesURL()));
    return pins;
}

}  // namespace kestro::Pins
