#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::Net {

// The most a download may write, by kind of file, where the caller knows no
// exact size: generous for runtimes and app bundles (history packs too).
inline constexpr uint64_t kRuntimeBytes = uint64_t{1} << 30;
inline constexpr uint64_t kBundleBytes = uint64_t{4} << 30;

// How a download names itself in the log.
struct LogNames {
    // "git 2.53.0": "install: downloading <what> from <source>" is logged as each source is tried.
    std::string what{};
    // The completion line's file name, where the destination's is a staging name.
    std::string file{};
};

// Makes `dest` a file whose SHA-256 is `sha256` (64 hexadecimal digits, either
// case), downloading it when needed. The body is staged in "<dest>.download",
// resumed with Range after a network failure, and checked whole before it is
// moved into place. Files under the code host's prefix are tried from the
// mirror first. With `waits`, four passes with pauses of 5, 15 and 30 s
// between them; else one. Throws the last pass's first network error, else its
// first bundle error, else the last error met.
// A file never grows past `maxBytes` (its size where the caller knows it): a
// server that sends or announces more fails the try with RetryableError(bundle)
// "Download of <url> failed: the server sent more than the expected <n> bytes."
// and the staging file is removed. Transfers slower than the floor of
// transferTimeouts() end as network failures.
// Two downloads to one destination must not overlap (they share the staging file).
// A download that comes whole logs "install: <file> from <host> (<size>, sha256 checked) in <t>s".
void download(const std::string& url, const std::filesystem::path& dest, const std::string& sha256, bool waits,
              uint64_t maxBytes = kRuntimeBytes, const LogNames& names = {});

// Bytes written into staging files by every transfer of this process so far.
int64_t receivedBytes();

// The download mirror's base URL without a trailing "/": KESTRO_LAUNCHER_MIRROR_URL
// trimmed, the releases base when that is empty or unset, none when it is "off".
std::optional<std::string> mirrorBase();

// The start of a Content-Range value: "bytes 1048576-2097151/2097152" gives
// 1048576. Spaces and tabs around it and any case of "bytes" are accepted.
std::optional<uint64_t> rangeStart(std::string_view value);

}  // namespace kestro::Net
