#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Verified digests of large runtime files, remembered across starts in one
// owner-only file of the root, so an executable that has not changed is not
// hashed on every start. A digest counts only while the file's device, inode,
// size, modification and change times are those it was recorded with.
namespace kestro::DigestMemo {

// The memo file of a launcher root.
std::filesystem::path at(const std::filesystem::path& root);

// The file's SHA-256 (lower-case hexadecimal): the remembered one when it is
// `expected` (any case) and the file is unchanged since, else hashed now; a
// hash equal to `expected` is remembered when the file did not change while
// it was read; `hashed` (when given) says whether it was. Throws
// PlatformError when the file can't be read.
std::string sha256(const std::filesystem::path& memo, const std::filesystem::path& file, std::string_view expected,
                   bool* hashed = nullptr);

// Remembers `digest` as the file's as it is now, after a caller checked it
// (an install that verified the bytes it put there). Never throws: a memo that
// can't be written only costs a hash later.
void remember(const std::filesystem::path& memo, const std::filesystem::path& file, std::string_view digest) noexcept;

}  // namespace kestro::DigestMemo
