#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestro {

// What a zip's central directory lists, read the way libarchive's seekable
// reader reads it: from the last end record in the file's last 16 KiB (its
// Zip64 form where a Zip64 locator stands before it), entry after entry up to
// the next end record, whatever the records count.
struct ZipDirectory {
    uint64_t entries = 0;  // entries listed
    std::string refused;   // why the directory can't be followed whole; empty when it can
};

// Calls `each` with the name and the Unix mode of every entry of the zip open
// at `fd` that was made on Unix, in the order of its central directory. A
// directory that does not begin where its end records say, or does not end
// where they stand, or end records that disagree about it, are refused: another
// reader could take another directory for the zip's. What holds no end record
// the library would take lists nothing (it is no zip: the unpacking says so).
ZipDirectory readZipDirectory(int fd, const std::function<void(std::string_view name, uint32_t mode)>& each);

}  // namespace kestro
