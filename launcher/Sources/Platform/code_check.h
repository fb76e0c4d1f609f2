#pragma once

#include "base/files.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// Stands in for the code-signature check of a downloaded launcher bundle.
// This system has no code-signing anchor: the release signature of the update
// feed is the one, so a bundle passes only when that signature verified in the
// same check, and the bundle itself is checked for a shape that can't reach
// outside it or gain privileges.
namespace kestro::CodeCheck {

// The launcher's executable inside a bundle.
inline constexpr std::string_view executable = "Contents/MacOS/KestroLauncher";
// The launcher's window module, beside its executable.
inline constexpr std::string_view windowModule = "Contents/MacOS/kestro-window.so";

// A bundle as one pass over it found it: every entry looked at and every
// file read through the descriptor the pass opened (links never followed),
// so that what is used afterwards is exactly what was hashed.
struct Examined {
    // The bundle's identity: the SHA-256, 64 lower-case hex digits, of a
    // listing of the bundle's folder and every entry below it, sorted by path:
    // its type, all its mode bits, its relative path and its content's SHA-256
    // or its link target. The folder's own name and all times are left out,
    // so a moved bundle keeps it, and any change to a file, a mode bit or a
    // link changes it.
    std::string identity;
    // The executable and the window module, each open read-only
    // (close-on-exec) as it was hashed; invalid when the bundle holds no
    // regular file there.
    UniqueFd executable;
    UniqueFd windowModule;
};

// One pass over the bundle: Examined, or why it can't be read (an entry of
// another type, an unreadable one, one that changed while it was read).
std::variant<Examined, std::string> examine(const std::filesystem::path& bundle);

// None when the bundle passes; otherwise why not, one line. It passes when
// `signedThisCheck` holds, the requirement reads `identifier "<id>"`, the
// bundle is a folder holding only folders, regular files and relative links
// that lead to something inside it, nothing set-user-ID, set-group-ID, sticky
// or writable by others, the executable is a regular executable file, and
// Contents/Info.json names <id> as its CFBundleIdentifier. Links are never
// followed. The checks are made on what one pass found (examine), which a
// bundle that passes leaves in `examined` when given.
std::optional<std::string> verify(const std::filesystem::path& bundle, std::string_view requirement,
                                  bool signedThisCheck, Examined* examined = nullptr);

// The identity of examine; none when the pass fails.
std::optional<std::string> identity(const std::filesystem::path& bundle);

}  // namespace kestro::CodeCheck
