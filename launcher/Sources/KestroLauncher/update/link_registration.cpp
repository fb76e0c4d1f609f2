#include "update/link_registration.h"

#include "Platform/bundle.h"
#include "Platform/program_path.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "foundation/paths.h"
#include "foundation/process_environment.h"
#include "foundation/shell.h"
#include "update/launcher_updater.h"

namespace kestro {

namespace fs = std::filesystem;

namespace {

// The entry is a few lines; the user's list of default applications may be longer.
constexpr uint64_t kEntryBytes = 64 << 10;
constexpr uint64_t kMimeappsBytes = 4 << 20;

std::string valueOf(const std::map<std::string, std::string>& env, const char* name) {
    const auto found = env.find(name);
    return found == env.end() ? std::string() : found->second;
}

}  // namespace

namespace LinkRegistration {

std::optional<std::string> execValue(const fs::path& executable) {
    const std::string path = executable.string();
    if (decodeUtf8Lossy(path) != path) return std::nullopt;
    std::string quoted = "\"";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return std::nullopt;
        // Inside double quotes these four take a backslash; a literal % is %%.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // GLib looks the program up by its name before it turns %% into %, so a
    // path with a % is started through sh, as an argument, never as script text.
    if (path.find('%') != std::string::npos) quoted = R"(/bin/sh -c "exec \"\$0\" \"\$@\"" )" + quoted;
    quoted += " %u";
    // The value is a string of the entry, whose own escaping comes first when
    // it is read: each backslash of the quoting is written twice.
    std::string value;
    for (const char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

std::string desktopEntry(std::string_view exec) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kestro\n"
           "Exec=" +
           std::string(exec) +
           "\n"
           "NoDisplay=true\n"
           "Terminal=false\n"
           "MimeType=" +
           std::string(mimeType) + ";\n";
}

bool defaultAlready(const std::map<std::string, std::string>& env, std::string_view mimeappsList) {
    // KDE keeps its own defaults beside the common list.
    if (!valueOf(env, "KDE_FULL_SESSION").empty() || !valueOf(env, "KDE_SESSION_VERSION").empty()) return false;
    bool inDefaults = false;
    size_t at = 0;
    while (at < mimeappsList.size()) {
        size_t end = mimeappsList.find('\n', at);
        if (end == std::string_view::npos) end = mimeappsList.size();
        const std::string_view line = trimWhitespace(mimeappsList.substr(at, end - at));
        at = end + 1;
        if (line.starts_with('[')) {
            inDefaults = line == "[Default Applications]";
            continue;
        }
        const size_t equals = line.find('=');
        if (!inDefaults || equals == std::string_view::npos || trimWhitespace(line.substr(0, equals)) != mimeType)
            continue;
        const std::string_view apps = trimWhitespace(line.substr(equals + 1));
        return apps.substr(0, apps.find(';')) == entryName;
    }
    return false;
}

}  // namespace LinkRegistration

namespace {

// The user's mimeapps.list as xdg-mime writes it, when no list of the
// current desktop's own comes before it; none otherwise.
std::optional<fs::path> commonMimeappsList(const EnvMap& env) {
    fs::path config;
    if (const std::string given = valueOf(env, "XDG_CONFIG_HOME"); !given.empty()) {
        if (given.front() != '/') return std::nullopt;
        config = given;
    } else if (const std::string home = valueOf(env, "HOME"); !home.empty() && home.front() == '/') {
        config = fs::path(home) / ".config";
    } else {
        return std::nullopt;
    }
    const std::string current = valueOf(env, "XDG_CURRENT_DESKTOP");
    std::string_view desktops = current;
    while (!desktops.empty()) {
        const size_t colon = desktops.find(':');
        const std::string_view desktop = desktops.substr(0, colon);
        if (!desktop.empty() && pathExists(config / (asciiLower(desktop) + "-mimeapps.list"))) return std::nullopt;
        desktops = colon == std::string_view::npos ? std::string_view() : desktops.substr(colon + 1);
    }
    return config / "mimeapps.list";
}

}  // namespace

void LauncherUpdater::registerLinks(const fs::path& bundle) {
    const auto failed = [&](const std::string& why) {
        log("launcher: could not register " + bundle.string() + " for kestro:// links (" + why + ")");
    };
    // The bundle's executable has this one's name.
    const fs::path executable = bundle / "Contents" / "MacOS" / Bundle::executablePath().filename();
    const auto exec = LinkRegistration::execValue(executable);
    if (!exec) return failed("its path holds a control character or isn't UTF-8");
    const auto data = userDataFolder();
    if (!data) return failed("this user has no home folder");
    const EnvMap& env = startupEnvironment();
    const auto path = env.find("PATH");
    const fs::path xdgMime =
        programOnPath("xdg-mime", path != env.end() ? path->second : "/usr/local/bin:/usr/bin:/bin");
    if (xdgMime.empty()) return failed("xdg-mime is not installed");
    try {
        const fs::path applications = *data / "applications";
        const fs::path entry = applications / LinkRegistration::entryName;
        const std::string wanted = LinkRegistration::desktopEntry(*exec);
        // Every start registers; one that finds it all in place runs nothing.
        if (readFileIfExists(entry, kEntryBytes) == wanted) {
            const std::optional<fs::path> list = commonMimeappsList(env);
            const std::optional<std::string> defaults = list ? readFileIfExists(*list, kMimeappsBytes) : std::nullopt;
            if (defaults && LinkRegistration::defaultAlready(env, *defaults)) return;
        } else {
            createFolders(applications);
            writeFileAtomic(entry, wanted);
        }
        const ShellResult result =
            Shell::run(xdgMime.string(),
                       {"default", std::string(LinkRegistration::entryName), std::string(LinkRegistration::mimeType)},
                       std::nullopt, env, std::nullopt, 60.0);
        if (result.code != 0) failed(std::to_string(result.code));
    } catch (const std::exception& error) {
        failed(error.what());
    }
}

}  // namespace kestro
