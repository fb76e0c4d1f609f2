/*
 * Computes SHA-256 through an OpenSSL digest context that is kept ready for input between calls.
 * The file functions read through a descriptor in chunks and feed one hash object, so memory use
 * does not grow with the file. finishHex builds on finish, which takes the digest and starts the
 * context again.
 */
#include "base/sha256.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <openssl/evp.h>
#include <unistd.h>

namespace kestro {

struct Sha256::Context {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
};

namespace {

// A null context, from a failed allocation, and a failed initialisation both end as bad_alloc.
void startOver(EVP_MD_CTX* md) {
    if (!md || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

}  // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) { startOver(context_->md); }

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) {
    // Empty input is skipped, so data may be null when size is 0.
    if (size > 0) EVP_DigestUpdate(context_->md, data, size);
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::array<uint8_t, 32> Sha256::finish() {
    std::array<uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->md, digest.data(), &length);
    // A finalised context takes no more data until it is initialised again.
    startOver(context_->md);
    return digest;
}

std::string Sha256::finishHex() {
    const auto digest = finish();
    return hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string Sha256::hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finishHex();
}

std::string sha256File(const std::filesystem::path& file) {
    const OpenedFile opened = openRegularFile(file);
    // A path that is not a regular file carries no errno, so EINVAL stands in for the 0.
    if (!opened) throw PlatformError("posix", opened.error != 0 ? opened.error : EINVAL,
                                     "Could not read " + file.string() + ": " + opened.reason());
    return sha256Descriptor(opened.fd.get(), file);
}

std::string sha256Descriptor(int fd, const std::filesystem::path& file) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Well below the 1 MiB the reads may take: a chunk that stays in the
    // processor's cache between the copy and the hash is a third faster.
    constexpr size_t kChunk = 64 * 1024;
    const auto chunk = std::make_unique_for_overwrite<char[]>(kChunk);
    Sha256 hash;
    for (;;) {
        // Reads from the current offset, which moves to the end; the caller keeps ownership of fd.
        const ssize_t n = ::read(fd, chunk.get(), kChunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PlatformError::fromErrno(errno, "Could not read " + file.string());
        }
        hash.update(chunk.get(), static_cast<size_t>(n));
    }
    return hash.finishHex();
}

}  // namespace kestro
