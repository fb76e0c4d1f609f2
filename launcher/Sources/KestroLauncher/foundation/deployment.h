#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kestro {

class InfoList;

// What one deployment builds in. Each executable links exactly one definition
// of builtInDeployment(), generated at build time from a pins description
// (launcher/Resources/pins/<deployment>.json); nothing at run time can swap it.
struct BuiltInDeployment {
    struct GitArchive {
        std::string_view platform;
        std::string_view sha256;
    };
    struct BunArchive {
        std::string_view platform;
        std::string_view archive;  // file name under the version's folder
        std::string_view member;   // the executable inside the archive
        std::string_view sha256;
        std::string_view memberSha256;
    };

    std::string_view backendURL;
    std::string_view releasesURL;   // scheme and host, no trailing "/"
    std::string_view appleTeamID;
    std::string_view githubPrefix;  // https prefix of the code host's web host, ending in "/"
    std::string_view gitVersion;  // what the git archives hold; names the installed runtime
    std::span<const GitArchive> git;
    std::string_view bunVersion;           // the release folder of the Bun archives
    std::string_view bunInstalledVersion;  // what they hold; names the installed runtime
    std::string_view bunHost;       // empty: the Bun archives lie under the releases base
    std::span<const BunArchive> bun;
};

const BuiltInDeployment& builtInDeployment();

// Settings that differ between deployments, from the launcher bundle's
// information list with the built-in defaults.
namespace Deployment {

struct Settings {
    std::string backendURL;
    std::string releasesURL;
    std::string appleTeamID;
    bool published = false;
    std::string releasePublicKey;
    std::string appReleasePublicKey;
};

// The key's text trimmed of white space and line breaks; the fallback when the
// key is missing, not text, or blank.
std::string value(const InfoList& info, std::string_view key, std::string_view fallback);

// The six settings read from an information list.
Settings read(const InfoList& info, const BuiltInDeployment& defaults);

// The running launcher's settings: its main bundle's list, read once.
const Settings& current();

inline const std::string& backendURL() { return current().backendURL; }
inline const std::string& releasesURL() { return current().releasesURL; }
inline const std::string& appleTeamID() { return current().appleTeamID; }
inline bool published() { return current().published; }
inline const std::string& releasePublicKey() { return current().releasePublicKey; }
inline const std::string& appReleasePublicKey() { return current().appReleasePublicKey; }

}  // namespace Deployment

}  // namespace kestro
