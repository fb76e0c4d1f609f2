#pragma once

// Test vectors: hex, and the record files that hold them (NIST .rsp files of
// Debian's python3-cryptography-vectors, and our own fixture files).

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::test {

// Bytes of hex text (either case); throws std::invalid_argument on anything else.
std::vector<uint8_t> fromHex(std::string_view hex);

// Lower-case hex of bytes.
std::string hexOf(std::span<const uint8_t> bytes);

// One record: its fields by name. "section" holds the last "[…]" header seen.
using VectorRecord = std::map<std::string, std::string>;

// Records of "name = value" lines (NIST .rsp) or "name value" lines (our
// fixtures), separated by blank lines; lines starting with '#' are skipped.
std::vector<VectorRecord> readVectorFile(const std::filesystem::path& file);

// Where Debian installs python3-cryptography-vectors.
std::filesystem::path cryptographyVectors();

}  // namespace kestro::test
