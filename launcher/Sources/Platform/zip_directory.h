#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace kestro {

// Calls `each` with the name and the Unix mode of every entry of the zip open
// at `fd` that was made on Unix, in the order of its central directory. The
// unpacker reads some file types there as regular files, so this is where a
// zip's FIFOs show. Nothing is called for what holds no central directory (it
// is no zip, or a damaged one: the unpacking itself says so).
void forEachZipUnixMode(int fd, const std::function<void(std::string_view name, uint32_t mode)>& each);

}  // namespace kestro
