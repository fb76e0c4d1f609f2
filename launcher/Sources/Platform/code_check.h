#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Stands in for the code-signature check of a downloaded launcher bundle.
// This system has no code-signing anchor: the release signature of the update
// feed is the one, so a bundle passes only when that signature verified in the
// same check, and the bundle itself is checked for a shape that can't reach
// outside it or gain privileges.
namespace kestro::CodeCheck {

// The launcher's executable inside a bundle.
inline constexpr std::string_view executable = "Contents/MacOS/KestroLauncher";

// None when the bundle passes; otherwise why not, one line. It passes when
// `signedThisCheck` holds, the requirement reads `identifier "<id>"`, the
// bundle is a folder holding only folders, regular files and relative links
// that lead to something inside it, nothing set-user-ID, set-group-ID, sticky
// or writable by others, the executable is a regular executable file, and
// Contents/Info.json names <id> as its CFBundleIdentifier. Links are never followed.
std::optional<std::string> verify(const std::filesystem::path& bundle, std::string_view requirement,
                                  bool signedThisCheck);

// The bundle's identity: the SHA-256, 64 lower-case hex digits, of a listing of
// every entry below it, sorted by path: its type, executable bit, relative path
// and its content's SHA-256 or its link target. The folder's own name and all
// times are left out, so a moved bundle keeps it, and any change to a file, a
// mode bit or a link changes it. None when anything in it can't be read or is
// of another type.
std::optional<std::string> identity(const std::filesystem::path& bundle);

}  // namespace kestro::CodeCheck
