#include "Platform/zip_directory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

namespace kestro {

namespace {

constexpr size_t kEndSize = 22;          // end of central directory record
constexpr size_t kLocatorSize = 20;      // its Zip64 locator, just before it
constexpr uint64_t kEnd64MinSize = 56;   // Zip64 end of central directory record
constexpr uint64_t kEnd64MaxSize = 16384;
constexpr size_t kEntrySize = 46;        // a central directory entry, before its name
constexpr uint64_t kTailSize = 16384;    // how far from the end libarchive looks for the end record
constexpr unsigned kMadeOnUnix = 3;

uint64_t le(const unsigned char* p, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = bytes; i-- > 0;) value = (value << 8) | p[i];
    return value;
}

bool readAt(int fd, void* into, size_t size, uint64_t offset) {
    auto* out = static_cast<unsigned char*>(into);
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Reads forward from an offset through a buffer, for the many small entries.
class Reader {
public:
    Reader(int fd, uint64_t offset) : fd_(fd), offset_(offset), position_(offset) {}

    bool read(void* into, size_t size) {
        auto* out = static_cast<unsigned char*>(into);
        while (size > 0) {
            if (at_ == held_) {
                const ssize_t n = ::pread(fd_, buffer_, sizeof buffer_, static_cast<off_t>(offset_));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                held_ = static_cast<size_t>(n);
                offset_ += held_;
                at_ = 0;
            }
            const size_t n = std::min(size, held_ - at_);
            std::memcpy(out, buffer_ + at_, n);
            at_ += n;
            out += n;
            size -= n;
            position_ += n;
        }
        return true;
    }
    bool skip(uint64_t size) {
        while (size > 0) {
            unsigned char ignored[256];
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size, sizeof ignored));
            if (!read(ignored, n)) return false;
            size -= n;
        }
        return true;
    }
    uint64_t position() const { return position_; }

private:
    int fd_;
    uint64_t offset_;    // of the next read into the buffer
    uint64_t position_;  // of the next byte handed out
    unsigned char buffer_[65536];
    size_t held_ = 0, at_ = 0;
};

// The central directory's records run from `start` up to the end record at `end`.
struct Directory {
    uint64_t start, end;
};
struct NoDirectory {};
struct Refusal {
    std::string why;
};
using Found = std::variant<Directory, NoDirectory, Refusal>;

// The Zip64 end record named by the locator before the end record, as the
// library takes it: on one disk only, its size within bounds, its directory
// not split. None when the library would read the classic end record instead.
std::optional<std::string> zip64Record(int fd, const unsigned char* locator, uint64_t& at) {
    if (le(locator + 4, 4) != 0 || le(locator + 16, 4) != 1) return std::nullopt;
    at = le(locator + 8, 8);
    unsigned char head[12];
    if (!readAt(fd, head, sizeof head, at)) return std::nullopt;
    const uint64_t size = le(head + 4, 8);
    if (size > kEnd64MaxSize - 12 || size + 12 < kEnd64MinSize) return std::nullopt;
    std::string record(size + 12, '\0');
    if (!readAt(fd, record.data(), record.size(), at)) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(record.data());
    if (le(p + 16, 4) != 0 || le(p + 20, 4) != 0 || le(p + 24, 8) != le(p + 32, 8)) return std::nullopt;
    return record;
}

// Where libarchive takes the central directory to be, found from the last
// end record as it finds it.
Found findDirectory(int fd, uint64_t fileSize) {
    if (fileSize < kEndSize) return NoDirectory{};
    const uint64_t tailSize = std::min(fileSize, kTailSize);
    const uint64_t tailStart = fileSize - tailSize;
    std::string tailBytes(tailSize, '\0');
    if (!readAt(fd, tailBytes.data(), tailBytes.size(), tailStart)) return NoDirectory{};
    const auto* tail = reinterpret_cast<const unsigned char*>(tailBytes.data());
    // The last one, not at the tail's very start.
    size_t at = tailSize - kEndSize;
    while (at > 0 && std::memcmp(tail + at, "PK\5\6", 4) != 0) --at;
    if (at == 0) return NoDirectory{};
    const unsigned char* end = tail + at;
    const uint64_t endAt = tailStart + at;
    const uint64_t offset = le(end + 16, 4), size = le(end + 12, 4);

    if (at >= kLocatorSize && std::memcmp(end - kLocatorSize, "PK\6\7", 4) == 0) {
        uint64_t recordAt = 0;
        const auto record = zip64Record(fd, end - kLocatorSize, recordAt);
        if (!record || record->compare(0, 4, "PK\6\6", 4) != 0) return Refusal{"its Zip64 end record is damaged"};
        const auto* p = reinterpret_cast<const unsigned char*>(record->data());
        const uint64_t offset64 = le(p + 48, 8), size64 = le(p + 40, 8);
        if ((offset != 0xffffffff && offset != offset64) || (size != 0xffffffff && size != size64))
            return Refusal{"its two end records name different directories"};
        if (offset64 > recordAt || recordAt - offset64 != size64)
            return Refusal{"its directory does not end where its Zip64 end record stands"};
        return Directory{offset64, recordAt};
    }
    // Without these the library takes it for no zip.
    if (le(end + 4, 2) != 0 || le(end + 6, 2) != 0 || le(end + 8, 2) != le(end + 10, 2) || offset + size > endAt)
        return NoDirectory{};
    // Data put in front of the archive shifts every offset in it: the
    // directory is taken to end at the end record.
    return Directory{endAt - size, endAt};
}

}  // namespace

ZipDirectory readZipDirectory(int fd, const std::function<void(std::string_view name, uint32_t mode)>& each) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size <= 0) return {};
    const Found found = findDirectory(fd, static_cast<uint64_t>(info.st_size));
    if (const auto* refusal = std::get_if<Refusal>(&found)) return {0, "refusing the zip: " + refusal->why};
    const auto* directory = std::get_if<Directory>(&found);
    if (!directory) return {};

    ZipDirectory listed;
    Reader reader(fd, directory->start);
    std::string name;
    for (;;) {
        unsigned char entry[kEntrySize];
        if (!reader.read(entry, 4)) return {0, "refusing the zip: its directory is cut short"};
        if (std::memcmp(entry, "PK\5\6", 4) == 0 || std::memcmp(entry, "PK\6\6", 4) == 0) break;
        if (std::memcmp(entry, "PK\1\2", 4) != 0 || !reader.read(entry + 4, sizeof entry - 4))
            return {0, "refusing the zip: its directory is damaged"};
        name.resize(le(entry + 28, 2));
        if (!reader.read(name.data(), name.size())) return {0, "refusing the zip: its directory is cut short"};
        if (entry[5] == kMadeOnUnix) each(name, static_cast<uint32_t>(le(entry + 38, 4) >> 16));
        ++listed.entries;
        if (!reader.skip(le(entry + 30, 2) + le(entry + 32, 2)))
            return {0, "refusing the zip: its directory is cut short"};
    }
    // The library reads entries up to the first end record it meets.
    if (reader.position() - 4 != directory->end)
        return {0, "refusing the zip: its directory does not end where its end record stands"};
    return listed;
}

}  // namespace kestro
