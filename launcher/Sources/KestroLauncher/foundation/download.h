#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::Net {

// Makes `dest` a file whose SHA-256 is `sha256` (64 hexadecimal digits, either
// case), downloading it when needed. The body is staged in "<dest>.download",
// resumed with Range after a network failure, and checked whole before it is
// moved into place. Files under the code host's prefix are tried from the
// mirror first. With `waits`, four passes with pauses of 5, 15 and 30 s
// between them; else one. Throws the last pass's first network error, else its
// first bundle error, else the last error met.
// Two downloads to one destination must not overlap (they share the staging file).
void download(const std::string& url, const std::filesystem::path& dest, const std::string& sha256, bool waits);

// Bytes written into staging files by every transfer of this process so far.
int64_t receivedBytes();

// The download mirror's base URL without a trailing "/": KESTRO_LAUNCHER_MIRROR_URL
// trimmed, the releases base when that is empty or unset, none when it is "off".
std::optional<std::string> mirrorBase();

// The start of a Content-Range value: "bytes 1048576-2097151/2097152" gives
// 1048576. Spaces and tabs around it and any case of "bytes" are accepted.
std::optional<uint64_t> rangeStart(std::string_view value);

}  // namespace kestro::Net
