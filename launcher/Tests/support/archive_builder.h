#pragma once

#include "Platform/unpack.h"

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestro::test {

// One entry of an archive a test writes, hostile ones included: names are
// written exactly as given.
struct ArchiveEntry {
    enum class Kind { file, folder, symlink, hardLink, fifo, device };
    Kind kind = Kind::file;
    std::string name;
    std::string data;  // a file's bytes, or the target of a link
    mode_t mode = 0644;

    static ArchiveEntry file(std::string name, std::string data, mode_t mode = 0644) {
        return {Kind::file, std::move(name), std::move(data), mode};
    }
    static ArchiveEntry folder(std::string name, mode_t mode = 0755) { return {Kind::folder, std::move(name), {}, mode}; }
    static ArchiveEntry symlink(std::string name, std::string target) {
        return {Kind::symlink, std::move(name), std::move(target), 0777};
    }
    static ArchiveEntry hardLink(std::string name, std::string target) {
        return {Kind::hardLink, std::move(name), std::move(target), 0644};
    }
};

// Writes a tar.gz or zip (with Unix modes) holding the entries in order. A
// zip's FIFOs and devices are empty entries of that Unix type.
void writeArchive(ArchiveKind kind, const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries);

}  // namespace kestro::test
