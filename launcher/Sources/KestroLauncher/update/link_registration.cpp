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

}  // namespace LinkRegistration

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
        createFolders(applications);
        writeFileAtomic(applications / LinkRegistration::entryName, LinkRegistration::desktopEntry(*exec));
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
