#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestro {

enum class ArchiveKind {
    tarGz,  // a gzip-compressed tar
    zip,
};

struct UnpackResult {
    bool ok = true;
    std::string message;  // why not, when !ok: one line, names from the archive escaped
};

// Stands in for tar -xzf and ditto -x -k: unpacks the archive into `dest`, a
// folder that exists and that the caller made fresh for it (a staging folder).
// Nothing is ever written outside `dest`: an entry whose name is empty,
// absolute or holds a ".." component, that passes through a symbolic link, or
// that is a device, FIFO, socket or set-ID file fails the whole call. Symbolic
// links are made as they are (their targets are data); hard links must point
// at an earlier entry and fall back to a copy; "__MACOSX/" is skipped.
// Permissions are the entry's, less the umask; owners and times are not kept.
// On failure `dest` holds what was unpacked so far.
UnpackResult unpackArchive(ArchiveKind kind, const std::filesystem::path& archive, const std::filesystem::path& dest);

// True when `name`, a path relative to `dest`, is a regular file that lies
// in `dest` itself: neither it nor any folder on the way is a symbolic link
// (an archive may hold links to anywhere), and no component is "..".
bool isUnpackedFile(const std::filesystem::path& dest, std::string_view name);

}  // namespace kestro
