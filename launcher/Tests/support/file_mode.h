#pragma once

#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

namespace kestro::test {

// The process's umask for the scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

// The permission bits of the item itself (a link is not followed). Tests run
// as root, who reads everything, so the bits are what shows a file is private.
inline mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("no " + path.string());
    return info.st_mode & 07777;
}

// The inode a path leads to, or 0 when there is none: the same inode before
// and after shows a file was kept, not written anew.
inline ino_t inodeOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

}  // namespace kestro::test
