#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <cerrno>
#include <sys/types.h>
#include <unistd.h>

namespace kestro {

// Owns one descriptor and closes it at the end of the scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the one held, if any, and holds fd instead.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now: 0, or the errno that close gave.
    int close() noexcept {
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

struct WriteOptions {
    mode_t mode = 0644;
    bool sync = false;  // fsync the file before the rename and its folder after
};

// Writes the bytes whole to a temporary name in the same folder and renames
// it into place, so readers see the old content or the new, never a part.
// The folder must exist. Throws PlatformError; the temporary file is removed.
void writeFileAtomic(const std::filesystem::path& file, std::string_view bytes, const WriteOptions& options = {});

// The whole file. Throws PlatformError.
std::string readFile(const std::filesystem::path& file);

// The whole file, or none when it does not exist. Throws PlatformError for other failures.
std::optional<std::string> readFileIfExists(const std::filesystem::path& file);

// fsync of a folder, so that a rename inside it is on disk. Throws PlatformError.
void syncFolder(const std::filesystem::path& folder);

// Writes all bytes to a descriptor, retrying short writes and EINTR. False on error.
bool writeAll(int fd, std::string_view bytes);

// Reads the descriptor to its end. False on error (out holds what was read).
bool readAll(int fd, std::string& out);

}  // namespace kestro
