#pragma once

#include "Platform/unpack.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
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

// A zip written field by field, for forms zip writers never make: the test
// lays out the entries, directories and end records itself. Entries are
// stored, made on Unix, their names marked UTF-8.
class RawZip {
public:
    struct Entry {
        std::string name = {};          // in the central directory
        uint32_t mode = 0100644;        // the Unix mode, in the central directory
        std::string data = {};
        std::string localName = {};     // in the local header; the name when empty
        std::string localExtra = {};    // extra fields of the local header
        bool descriptor = false;        // sizes and CRC after the data, as macOS writes them
    };
    // Where a directory lies and how many records it holds.
    struct Span {
        uint64_t offset, size, entries;
    };

    // Appends the entry's local header and data; its directory record is kept.
    RawZip& add(const Entry& entry);
    // Appends a central directory of the records of the entries given by their
    // order of adding (all when none are given).
    Span directory(const std::vector<size_t>& entries = {});
    // Appends an end record holding these values as they are.
    RawZip& end(uint16_t entries, uint32_t size, uint32_t offset);
    RawZip& end(const Span& span) {
        return end(static_cast<uint16_t>(span.entries), static_cast<uint32_t>(span.size),
                   static_cast<uint32_t>(span.offset));
    }
    // Appends a Zip64 end record and its locator.
    RawZip& end64(uint64_t entries, uint64_t size, uint64_t offset);
    RawZip& end64(const Span& span) { return end64(span.entries, span.size, span.offset); }
    RawZip& append(std::string_view raw) {
        bytes_ += raw;
        return *this;
    }

    const std::string& bytes() const { return bytes_; }
    // An extra field giving the entry the UTF-8 `path` in place of `name`, the
    // name of the header that holds it.
    static std::string unicodePathField(std::string_view name, std::string_view path);

private:
    std::string bytes_;
    std::vector<std::string> records_;
};

}  // namespace kestro::test
