#pragma once

#include "foundation/deployment.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

// The built-in download pins of the runtimes installed before anything else.
namespace kestro::Pins {

// This build's platform, wherever a pin, manifest, archive or message names one.
inline constexpr std::string_view platformKey = "linux-x64";

// One pinned download.
struct Asset {
    std::string url;
    std::string sha256;                       // of the archive, 64 lower-case hex digits
    std::optional<std::string> member;        // the executable inside the archive
    std::optional<std::string> memberSha256;  // of that executable

    bool operator==(const Asset&) const = default;
};

using AssetMap = std::map<std::string, Asset, std::less<>>;

// Git runtime archives by platform: <releasesURL>/git-runtime/objects/<sha256>.tar.gz.
AssetMap gitFor(const BuiltInDeployment& deployment, std::string_view releasesURL);

// Bun archives by platform: <host>/runtimes/bun/<version>/<archive>, where the host
// is the deployment's Bun host, or the releases base when it has none.
AssetMap bunFor(const BuiltInDeployment& deployment, std::string_view releasesURL);

// The running launcher's pins, made once: git from Deployment::releasesURL() at that moment.
const AssetMap& git();
const AssetMap& bun();

// The backend used when nothing else names one; always Deployment::backendURL().
inline const std::string& defaultBackendURL() { return Deployment::backendURL(); }

}  // namespace kestro::Pins
