#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestro {

enum class ArchiveKind {
    tarGz,  // a gzip-compressed tar
    zip,
};

// The most an archive may unpack to, given per kind of archive: bytes written
// in all (a sparse file counts its full size) and entries of any type.
struct UnpackLimits {
    uint64_t maxBytes = uint64_t{2} << 30;
    uint64_t maxEntries = 100000;
};
// Runtimes (git, Bun, the engine) and an app bundle, a whole checkout.
inline constexpr UnpackLimits kRuntimeUnpackLimits{};
inline constexpr UnpackLimits kBundleUnpackLimits{uint64_t{16} << 30, 1000000};

struct UnpackResult {
    bool ok = true;
    std::string message;  // why not, when !ok: one line, names from the archive escaped
};

// Stands in for tar -xzf and ditto -x -k: unpacks the archive into `dest`, a
// folder that exists and that the caller made fresh for it (a staging folder).
// Nothing is ever written outside `dest`: an entry whose name is empty,
// absolute or holds a ".." component, that passes through a symbolic link, or
// that is a device, FIFO, socket or set-ID file fails the whole call, and so
// does a zip whose central directory can't be followed whole. Symbolic
// links are made as they are (their targets are data); hard links must point
// at an earlier entry and fall back to a copy; "__MACOSX/" is skipped.
// Permissions are the entry's, less the umask; owners and times are not kept.
// Names are read as UTF-8 whatever the process locale. Past a limit the
// unpacking stops ("the archive unpacks to more than <n> bytes", "the archive
// holds more than <n> entries"). On failure nothing unpacked is left in `dest`.
UnpackResult unpackArchive(ArchiveKind kind, const std::filesystem::path& archive, const std::filesystem::path& dest,
                           const UnpackLimits& limits = {});

// True when `name`, a path relative to `dest`, is a regular file that lies
// in `dest` itself: neither it nor any folder on the way is a symbolic link
// (an archive may hold links to anywhere), and no component is "..".
bool isUnpackedFile(const std::filesystem::path& dest, std::string_view name);

}  // namespace kestro
