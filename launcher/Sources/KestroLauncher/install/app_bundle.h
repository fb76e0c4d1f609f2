#pragma once

#include "foundation/paths.h"
#include "install/install.h"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestro::Install {

// An app bundle in place as the checkout, and what hydration needs of it later.
struct InstalledBundle {
    struct History {
        std::string ref;     // the history pack, resolved against the manifest
        std::string sha256;
        bool operator==(const History&) const = default;
    };
    std::string commit;
    std::optional<History> history;
    std::optional<std::string> tree;  // the signed tree; only with a valid release statement
    std::string branch;               // the signed branch, else the branch asked for

    bool operator==(const InstalledBundle&) const = default;
};

// The manifest offers nothing for this platform: the caller clones the source.
struct NoBundleHere {
    bool operator==(const NoBundleHere&) const = default;
};

using BundleResult = std::variant<InstalledBundle, NoBundleHere>;

// Starts the download of the engine a bundle names (version, and the engine
// object with url, version, sha256, member, app) and returns once that
// download holds the engine lock on its own thread.
using EnginePrefetch =
    std::function<void(const LauncherPaths& paths, const std::string& version, const nlohmann::json& entry)>;

// Installs the app bundle that the manifest (an http or https URL, or a local
// path) offers for this platform into <home>/app: the manifest's signed release
// statement is checked against the pinned keys and the anti-rollback record
// before anything is downloaded, the archive is fetched (or copied, for a local
// manifest) into <root>/runtimes and checked against its digest, unpacked into
// <home>/app.partial, admitted and recorded, and moved into place without
// replacing anything. A failure from the unpack on removes the staging folder
// and keeps the archive for the next attempt. progress hears "Downloading Kestro…".
// A published build refuses a manifest without a valid release signature.
// Throws LauncherError (refusals; nothing waiting can cure), RetryableError of
// the bundle kind (a manifest or archive missing or damaged), the download's
// errors and PlatformError for files and folders.
// With prefetchEngine, the engine the release signs (or, with no key pinned,
// the one the manifest names) starts downloading early through
// prefetchEngineAsset.
BundleResult installBundle(const LauncherPaths& paths, const std::string& manifest, const std::string& expectedBranch,
                           bool prefetchEngine, const Progress& progress);

// The same with another engine prefetch (tests); an empty one starts nothing.
BundleResult installBundle(const LauncherPaths& paths, const std::string& manifest, const std::string& expectedBranch,
                           bool prefetchEngine, const Progress& progress, const EnginePrefetch& enginePrefetch);

// A reference of a manifest resolved against it. For an http or https manifest
// the result is always an http or https URL: an absolute one as it is, and
// anything else against the manifest's URL ("/x" from its origin, "//h/x" with
// its scheme, "x" beside it), so a remote manifest never names a local file.
// For a local manifest, http(s) URLs and paths starting with "/" are taken as
// they are, and other references lie beside the manifest.
std::string resolve(const std::string& manifest, const std::string& ref);

// True when the text's length is one of the lengths and every character is a hexadecimal digit, either case.
bool hexDigest(std::string_view text, std::initializer_list<size_t> lengths);

// True for a text that starts with "https://" or "http://".
bool isHttpReference(std::string_view text);

}  // namespace kestro::Install
