#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace kestro {

// Incremental SHA-256: feed the bytes as they come (a download while it
// streams, a file chunk by chunk), then take the digest once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    void update(const void* data, size_t size);

    // The 32-byte digest. Afterwards the object starts over, empty.
    std::array<uint8_t, 32> finish();
    // The digest as 64 lower-case hexadecimal digits. Afterwards the object starts over, empty.
    std::string finishHex();

    // The digest of bytes as 64 lower-case hexadecimal digits.
    static std::string hex(std::string_view bytes);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// The file's SHA-256 as 64 lower-case hexadecimal digits, streamed in
// small chunks. Throws PlatformError when the file cannot be opened or read.
std::string sha256File(const std::filesystem::path& file);
// The same for the rest of an open descriptor; `file` names it in errors.
std::string sha256Descriptor(int fd, const std::filesystem::path& file);

}  // namespace kestro
