/*
 * Tells a staged candidate bundle from an installed one by its name and hands links over to the
 * installed copy. The path that of() finds is the kind forward() expects; forward() then ends this
 * process. registrable() stands apart and judges a bundle by extension and location.
 */
#include "update/installed_copy.h"

#include "Platform/bundle.h"
#include "Platform/detached_process.h"
#include "base/errors.h"
#include "base/logger.h"
#include "base/process_exit.h"
#include "foundation/paths.h"
#include "foundation/process_environment.h"
#include "update/open_links.h"


namespace kestro::InstalledCopy {

namespace fs = std::filesystem;

std::optional<fs::path> of(const fs::path& bundle) {
    constexpr std::string_view suffix = "-candidate.app";
    const std::string name = bundle.filename().string();
    if (!name.starts_with('.') || !name.ends_with(suffix)) return std::nullopt;
    // ".Kestro-candidate.app" has 21 characters; without the dot and the 14 of the suffix, 6
    // remain, giving "Kestro.app".
    const fs::path sibling = bundle.parent_path() / (name.substr(1, name.size() - 1 - suffix.size()) + ".app");
    std::error_code error;
    if (!fs::exists(sibling, error)) return std::nullopt;
    return sibling;
}

bool registrable(const fs::path& bundle) {
    const fs::path standardised = standardisedPath(bundle);
    if (standardised.extension() != ".app") return false;
    // Never a copy on removable or mounted media.
    const std::string path = standardised.string();
    // The closing slash limits the match to whole folder names: /mnt/x/Kestro.app is refused,
    // /mntdata/Kestro.app is not.
    for (const char* mounted : {"/media/", "/run/media/", "/mnt/"})
        if (path.starts_with(mounted)) return false;
    return true;
}

void forward(const fs::path& installed, const std::vector<std::string>& links) {
    const std::vector<std::string> kept = OpenLinks::validOnly(links);
    log("launcher: opened from the staged candidate; passing " + std::to_string(kept.size()) + " link(s) to " +
        installed.string());
    // The installed copy's executable has this one's name.
    const fs::path executable = installed / "Contents" / "MacOS" / Bundle::executablePath().filename();
    // In a session of its own, so it outlives this process.
    pid_t pid = -1;
    if (const int error = startDetached(executable, kept, startupEnvironment(), pid); error != 0)
        log("launcher: could not open " + installed.string() + ": " + errnoText(error));
    // Reached after a failed start too, which is only logged, so callers must not count on
    // forward() returning.
    terminateProcess(0);
}

}  // namespace kestro::InstalledCopy
