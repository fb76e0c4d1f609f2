#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// The launcher as the desktop's handler of kestro:// links: a desktop entry
// in the user's applications folder, made the default for the scheme.
namespace kestro::LinkRegistration {

inline constexpr std::string_view entryName = "kestro-launcher.desktop";
inline constexpr std::string_view mimeType = "x-scheme-handler/kestro";

// The Exec value that starts the executable with one link: its path quoted
// by the desktop entry rules, then %u. None when the path holds a control
// character or is not UTF-8, which no quoting can carry.
std::optional<std::string> execValue(const std::filesystem::path& executable);

// The whole desktop entry for that Exec value.
std::string desktopEntry(std::string_view exec);

// Whether that mimeapps.list text already makes the entry the scheme's
// default for a session with this environment, as xdg-mime would leave it.
bool defaultAlready(const std::map<std::string, std::string>& env, std::string_view mimeappsList);

}  // namespace kestro::LinkRegistration
