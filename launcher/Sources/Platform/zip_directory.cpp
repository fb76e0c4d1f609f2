#include "Platform/zip_directory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro {

namespace {

constexpr size_t kEndSize = 22;       // end of central directory record
constexpr size_t kLocatorSize = 20;   // its Zip64 locator, just before it
constexpr size_t kEnd64Size = 56;     // Zip64 end of central directory record
constexpr size_t kEntrySize = 46;     // a central directory entry, before its name
constexpr size_t kMaxComment = 0xffff;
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
    Reader(int fd, uint64_t offset, uint64_t end) : fd_(fd), offset_(offset), end_(end) {}

    bool read(void* into, size_t size) {
        auto* out = static_cast<unsigned char*>(into);
        while (size > 0) {
            if (at_ == held_) {
                if (offset_ >= end_) return false;
                held_ = static_cast<size_t>(std::min<uint64_t>(sizeof buffer_, end_ - offset_));
                if (!readAt(fd_, buffer_, held_, offset_)) return false;
                offset_ += held_;
                at_ = 0;
            }
            const size_t n = std::min(size, held_ - at_);
            std::memcpy(out, buffer_ + at_, n);
            at_ += n;
            out += n;
            size -= n;
        }
        return true;
    }
    bool skip(size_t size) {
        while (size > 0) {
            unsigned char ignored[256];
            const size_t n = std::min(size, sizeof ignored);
            if (!read(ignored, n)) return false;
            size -= n;
        }
        return true;
    }

private:
    int fd_;
    uint64_t offset_, end_;
    unsigned char buffer_[65536];
    size_t held_ = 0, at_ = 0;
};

struct Directory {
    uint64_t offset, size, entries;
};

// Where the central directory is, found from its end record: the last one
// that fits, as unpackers look for it, with its Zip64 form where it has one.
std::optional<Directory> findDirectory(int fd, uint64_t fileSize) {
    if (fileSize < kEndSize) return std::nullopt;
    const uint64_t tailSize = std::min<uint64_t>(fileSize, kEndSize + kMaxComment);
    const uint64_t tailStart = fileSize - tailSize;
    std::string tail(tailSize, '\0');
    if (!readAt(fd, tail.data(), tail.size(), tailStart)) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
    for (size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
        const unsigned char* end = bytes + at;
        if (std::memcmp(end, "PK\5\6", 4) != 0) continue;
        const uint64_t endAt = tailStart + at;
        Directory found{le(end + 16, 4), le(end + 12, 4), le(end + 10, 2)};
        if (le(end + 4, 2) != 0 || le(end + 6, 2) != 0 || le(end + 8, 2) != found.entries) continue;
        if (found.offset == 0xffffffff || found.size == 0xffffffff || found.entries == 0xffff) {
            unsigned char locator[kLocatorSize], end64[kEnd64Size];
            if (endAt < kLocatorSize || !readAt(fd, locator, sizeof locator, endAt - kLocatorSize) ||
                std::memcmp(locator, "PK\6\7", 4) != 0 ||
                !readAt(fd, end64, sizeof end64, le(locator + 8, 8)) || std::memcmp(end64, "PK\6\6", 4) != 0)
                continue;
            found = {le(end64 + 48, 8), le(end64 + 40, 8), le(end64 + 32, 8)};
        }
        if (found.size > endAt) continue;
        // Data put in front of the archive shifts every offset in it.
        unsigned char signature[4];
        if (found.offset + found.size > endAt || !readAt(fd, signature, 4, found.offset) ||
            std::memcmp(signature, "PK\1\2", 4) != 0)
            found.offset = endAt - found.size;
        return found;
    }
    return std::nullopt;
}

}  // namespace

void forEachZipUnixMode(int fd, const std::function<void(std::string_view name, uint32_t mode)>& each) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size <= 0) return;
    const auto directory = findDirectory(fd, static_cast<uint64_t>(info.st_size));
    if (!directory) return;
    Reader reader(fd, directory->offset, directory->offset + directory->size);
    std::string name;
    for (uint64_t i = 0; i < directory->entries; ++i) {
        unsigned char entry[kEntrySize];
        if (!reader.read(entry, sizeof entry) || std::memcmp(entry, "PK\1\2", 4) != 0) return;
        name.resize(le(entry + 28, 2));
        if (!reader.read(name.data(), name.size())) return;
        if (entry[5] == kMadeOnUnix) each(name, static_cast<uint32_t>(le(entry + 38, 4) >> 16));
        if (!reader.skip(le(entry + 30, 2) + le(entry + 32, 2))) return;
    }
}

}  // namespace kestro
