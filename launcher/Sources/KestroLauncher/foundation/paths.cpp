/*
 * Works out where the launcher keeps its files. LauncherPaths::resolve takes the folder given in
 * the environment or falls back to the user's data folder, which in turn rests on the home folder.
 * The helpers return none when there is no answer, and resolve turns that into a LauncherError
 * with a message for the user.
 */
#include "foundation/paths.h"

#include "base/errors.h"
#include "base/text.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace kestro {

namespace fs = std::filesystem;

// A relative or empty HOME is passed over. The lookup by user id succeeds with a null result when
// there is no entry, so both are checked.
std::optional<fs::path> userHome() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home);
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

// "~/x" with the home /home/u becomes "/home/u/x". "~other/x" isn't expanded.
std::optional<std::string> expandTilde(std::string_view path) {
    if (path != "~" && !path.starts_with("~/")) return std::string(path);
    auto home = userHome();
    if (!home) return std::nullopt;
    return home->string() + std::string(path.substr(1));
}

std::optional<fs::path> userDataFolder() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return fs::path(data);
    if (auto home = userHome()) return *home / ".local" / "share";
    return std::nullopt;
}

// "/a/b/../c/" becomes "/a/c/" and then "/a/c". The root "/" has no relative part, so it keeps its
// separator.
fs::path standardisedPath(const fs::path& path) {
    fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
    fs::path normal = absolute.lexically_normal();
    // lexically_normal keeps a trailing separator as an empty last element.
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    return normal;
}

LauncherPaths LauncherPaths::resolve() {
    const char* given = std::getenv("KESTRO_LAUNCHER_ROOT");
    // A value of white space alone counts as unset.
    const std::string value(trimWhitespace(given ? given : ""));
    if (!value.empty()) {
        const auto expanded = expandTilde(value);
        if (!expanded) throw LauncherError("KESTRO_LAUNCHER_ROOT starts with ~, but this user has no home folder.");
        return LauncherPaths{standardisedPath(*expanded), true, std::nullopt};
    }
    auto data = userDataFolder();
    if (!data)
        throw LauncherError(
            "Kestro can't choose a folder for its files: set KESTRO_LAUNCHER_ROOT or HOME to an absolute path.");
    return LauncherPaths{*data / "Kestro", false, std::nullopt};
}

fs::path LauncherPaths::home() const { return server ? root / "servers" / server->serverId : root; }

}  // namespace kestro
