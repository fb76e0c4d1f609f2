#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// A self-hosted server: compared field by field.
struct ServerConfig {
    std::string origin;    // "scheme://host[:port]", lower case, no path
    std::string serverId;  // 1-64 of [A-Za-z0-9_-]; names servers/<serverId>
    std::string name;      // display name, 1-80 characters

    bool operator==(const ServerConfig&) const = default;

    // The server named by a server.json, or none: silently when the file cannot
    // be read or names the default backend, with a log line when it is invalid.
    // Never throws. (server_config.cpp)
    static std::optional<ServerConfig> load(const std::filesystem::path& file);

    // "scheme://host[:port]" of an https origin (or http to localhost or
    // 127.0.0.1) with no user, password, path, query or fragment; else none.
    static std::optional<std::string> normalizeOrigin(std::string_view text);
};

// The launcher root and the paths derived from it, each computed on access.
struct LauncherPaths {
    std::filesystem::path root;
    bool isolated = false;  // the root came from KESTRO_LAUNCHER_ROOT (a test install)
    std::optional<ServerConfig> server;

    // KESTRO_LAUNCHER_ROOT when it holds a path, else the per-user data folder
    // plus "Kestro". Throws LauncherError when neither that variable nor a home folder is known.
    static LauncherPaths resolve();

    // The root, or <root>/servers/<serverId> for a self-hosted server.
    std::filesystem::path home() const;
    std::filesystem::path app() const { return home() / "app"; }
    std::filesystem::path appStaging() const { return home() / "app.partial"; }
    std::filesystem::path startReadyFile() const { return home() / "start-ready"; }
    std::filesystem::path logs() const { return root / "logs"; }
    std::filesystem::path launcherLog() const { return logs() / "launcher.log"; }
    std::filesystem::path electronLog() const { return logs() / "electron.log"; }
    std::filesystem::path installLog() const { return logs() / "install.log"; }
};

// The user's home folder: $HOME when absolute, else the password database's entry.
std::optional<std::filesystem::path> userHome();

// The path with a leading "~" or "~/" taken as the user's home folder; none
// when it starts so and there is no home folder. Other paths come back as given.
std::optional<std::string> expandTilde(std::string_view path);

// "Application Support" on this system: $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::filesystem::path> userDataFolder();

// A path made absolute against the current folder, "." and ".." removed, no trailing separator.
std::filesystem::path standardisedPath(const std::filesystem::path& path);

}  // namespace kestro
