/*
 * Makes archives for tests in two ways. writeArchive() lets libarchive write a tar.gz or zip from
 * a list of entries, then patches the finished zip when it holds FIFOs or devices. RawZip builds
 * zip bytes by hand in bytes_: add() appends a local header and data and keeps the matching
 * directory record in records_, directory() later copies chosen records out, and end() and end64()
 * append end records with the values they are given. Nothing checks that these parts agree, so a
 * test can make them differ.
 */
#include "archive_builder.h"

#include "Platform/utf8_names.h"
#include "support/temp_dir.h"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace kestro::test {

namespace {

struct WriterFree {
    void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryFree {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

// Warnings pass: only statuses below ARCHIVE_WARN, the failed and fatal ones, throw.
void check(archive* writer, int status) {
    if (status < ARCHIVE_WARN) throw std::runtime_error(std::string("writeArchive: ") + archive_error_string(writer));
}

bool special(ArchiveEntry::Kind kind) { return kind == ArchiveEntry::Kind::fifo || kind == ArchiveEntry::Kind::device; }

// Reads a little-endian number of up to 4 bytes, from its last byte down: 34 12 gives 0x12, then
// 0x1234. Reading past the end throws through at().
uint32_t le(const std::string& bytes, size_t at, size_t size) {
    uint32_t value = 0;
    for (size_t i = size; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// libarchive writes no FIFO or device into a zip: they go in as empty files,
// and their central directory entries then get the Unix type, as other zip
// tools write them.
void setZipTypes(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries) {
    std::string bytes = readFile(file);
    const size_t end = bytes.rfind(std::string("PK\5\6", 4));
    if (end == std::string::npos) throw std::runtime_error("writeArchive: no zip directory");
    // In the end record, bytes 16 to 19 hold the directory's offset and bytes 10 and 11 its record
    // count.
    size_t at = le(bytes, end + 16, 4);
    for (size_t i = 0, count = le(bytes, end + 10, 2); i < count; ++i) {
        const size_t nameSize = le(bytes, at + 28, 2);
        const std::string name = bytes.substr(at + 46, nameSize);
        for (const ArchiveEntry& item : entries) {
            if (item.name != name || !special(item.kind)) continue;
            const uint32_t mode = (item.kind == ArchiveEntry::Kind::fifo ? S_IFIFO : S_IFCHR) | item.mode;
            // The Unix mode is the high half of the 4-byte external attributes at 38: a FIFO with
            // 0644 is 0x11a4, stored as 00 00 a4 11.
            for (size_t b = 0; b < 4; ++b) bytes[at + 38 + b] = static_cast<char>((mode << 16) >> (8 * b));
        }
        // A record is 46 fixed bytes, then name, extra field and comment, whose lengths stand at
        // 28, 30 and 32.
        at += 46 + nameSize + le(bytes, at + 30, 2) + le(bytes, at + 32, 2);
    }
    writeFile(file, bytes);
}

}  // namespace

void writeArchive(ArchiveKind kind, const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries) {
    // Names are written as UTF-8, as archives are made, whatever the process locale.
    const Utf8Names names;
    std::unique_ptr<archive, WriterFree> writer(archive_write_new());
    if (kind == ArchiveKind::tarGz) {
        check(writer.get(), archive_write_set_format_pax_restricted(writer.get()));
        check(writer.get(), archive_write_add_filter_gzip(writer.get()));
    } else {
        check(writer.get(), archive_write_set_format_zip(writer.get()));
    }
    check(writer.get(), archive_write_open_filename(writer.get(), file.c_str()));
    for (const ArchiveEntry& item : entries) {
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        // Names are UTF-8 whatever the locale: zip marks them so, pax writes them as they are.
        archive_entry_update_pathname_utf8(entry.get(), item.name.c_str());
        archive_entry_set_perm(entry.get(), item.mode);
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        switch (item.kind) {
        case ArchiveEntry::Kind::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            // The header carries the size, so it must be set before the header is written.
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.data.size()));
            break;
        case ArchiveEntry::Kind::folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            break;
        case ArchiveEntry::Kind::symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_update_symlink_utf8(entry.get(), item.data.c_str());
            break;
        case ArchiveEntry::Kind::hardLink:
            // For a link item.data is the target's path, so no data is written after the header.
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_update_hardlink_utf8(entry.get(), item.data.c_str());
            break;
        case ArchiveEntry::Kind::fifo:
            archive_entry_set_filetype(entry.get(), kind == ArchiveKind::zip ? AE_IFREG : AE_IFIFO);
            break;
        case ArchiveEntry::Kind::device:
            archive_entry_set_filetype(entry.get(), kind == ArchiveKind::zip ? AE_IFREG : AE_IFCHR);
            archive_entry_set_rdev(entry.get(), makedev(1, 3));
            break;
        }
        if (kind == ArchiveKind::zip && special(item.kind)) archive_entry_set_size(entry.get(), 0);
        check(writer.get(), archive_write_header(writer.get(), entry.get()));
        // A negative count means failure; ARCHIVE_FATAL then makes check() throw with the writer's
        // message.
        if (item.kind == ArchiveEntry::Kind::file && !item.data.empty() &&
            archive_write_data(writer.get(), item.data.data(), item.data.size()) < 0)
            check(writer.get(), ARCHIVE_FATAL);
    }
    check(writer.get(), archive_write_close(writer.get()));
    // Frees the writer before the file is read back and rewritten; the checked close has already
    // written the zip directory.
    writer.reset();
    if (kind == ArchiveKind::zip && std::any_of(entries.begin(), entries.end(), [](const ArchiveEntry& item) {
            return special(item.kind);
        }))
        setZipTypes(file, entries);
}

namespace {

// The low bytes of value, lowest first; higher ones are dropped. le(0x0315, 2) is 15 03.
std::string le(uint64_t value, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

uint32_t crc32(std::string_view data) {
    uint32_t crc = 0xffffffff;
    for (const char c : data) {
        crc ^= static_cast<unsigned char>(c);
        // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so it switches the
        // polynomial on or off.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

constexpr uint16_t kUtf8Names = 0x0800, kDescriptor = 0x0008;

}  // namespace

RawZip& RawZip::add(const Entry& entry) {
    const std::string& localName = entry.localName.empty() ? entry.name : entry.localName;
    const uint16_t flags = kUtf8Names | (entry.descriptor ? kDescriptor : 0);
    const uint32_t crc = crc32(entry.data);
    // CRC, compressed size, uncompressed size; the last two are equal because data is stored. With
    // a descriptor the local header has 12 zero bytes in their place and these values follow the
    // data, but the directory record holds them either way.
    const std::string sizes = le(crc, 4) + le(entry.data.size(), 4) + le(entry.data.size(), 4);
    const uint64_t offset = bytes_.size();
    bytes_ += std::string("PK\3\4", 4) + le(20, 2) + le(flags, 2) + le(0, 2) + le(0, 4) +
              (entry.descriptor ? std::string(12, '\0') : sizes) + le(localName.size(), 2) +
              le(entry.localExtra.size(), 2) + localName + entry.localExtra + entry.data;
    // \10 is octal, the byte 8.
    if (entry.descriptor) bytes_ += std::string("PK\7\10", 4) + sizes;
    records_.push_back(std::string("PK\1\2", 4) + le(0x0315, 2) + le(20, 2) + le(flags, 2) + le(0, 2) + le(0, 4) +
                       sizes + le(entry.name.size(), 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 2) +
                       le(uint64_t{entry.mode} << 16, 4) + le(offset, 4) + entry.name);
    return *this;
}

RawZip::Span RawZip::directory(const std::vector<size_t>& entries) {
    Span span{bytes_.size(), 0, 0};
    auto put = [&](size_t i) {
        bytes_ += records_.at(i);
        ++span.entries;
    };
    // An empty list means all records, so it can't ask for an empty directory once something was
    // added. An index may repeat, and one out of range throws.
    if (entries.empty()) {
        for (size_t i = 0; i < records_.size(); ++i) put(i);
    } else {
        for (const size_t i : entries) put(i);
    }
    span.size = bytes_.size() - span.offset;
    return span;
}

RawZip& RawZip::end(uint16_t entries, uint32_t size, uint32_t offset) {
    bytes_ += std::string("PK\5\6", 4) + le(0, 2) + le(0, 2) + le(entries, 2) + le(entries, 2) + le(size, 4) +
              le(offset, 4) + le(0, 2);
    return *this;
}

RawZip& RawZip::end64(uint64_t entries, uint64_t size, uint64_t offset) {
    const uint64_t at = bytes_.size();
    // 44 is the record's 56 bytes without the signature and the 8-byte size field itself. at was
    // taken before the append, so the locator below points back to the start of this record.
    bytes_ += std::string("PK\6\6", 4) + le(44, 8) + le(0x032d, 2) + le(45, 2) + le(0, 4) + le(0, 4) +
              le(entries, 8) + le(entries, 8) + le(size, 8) + le(offset, 8);
    bytes_ += std::string("PK\6\7", 4) + le(0, 4) + le(at, 8) + le(1, 4);
    return *this;
}

std::string RawZip::unicodePathField(std::string_view name, std::string_view path) {
    // A version byte, the CRC of the header's name, then the path. Readers compare the CRC with
    // the name they found, so name must match it byte for byte for the path to count.
    const std::string data = le(1, 1) + le(crc32(name), 4) + std::string(path);
    return le(0x7075, 2) + le(data.size(), 2) + data;
}

}  // namespace kestro::test
