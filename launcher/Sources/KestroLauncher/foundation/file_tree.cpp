/*
 * Copies, moves and flushes whole folder trees on Linux. The walks go down through open folder
 * descriptors and refuse symbolic links when opening, so an entry swapped for a link meanwhile
 * can't lead them out of the tree. moveAcrossDevices tries a plain rename first and falls back on
 * copyTree, a rename into place and removal of the source only when the two paths lie on different
 * file systems. Neither copyTree nor moveAcrossDevices calls syncTree, so a caller that needs the
 * files on stable storage calls it separately. Failures are thrown as PlatformError with the path
 * concerned.
 */
#include "foundation/file_tree.h"

#include "base/errors.h"
#include "base/files.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestro {

namespace {

// Bounds the recursion and the descriptors held open, since copyFolder keeps two for each level it
// is in. The top folder is depth 0, so depth 256 still works and depth 257 fails with ELOOP.
constexpr int deepest = 256;

// Fills the open folder `to` from the open folder `from`. The system calls made here use the
// descriptors and the bare entry name; `shown` only serves to build the source path for messages.
void copyFolder(int from, int to, const std::filesystem::path& shown, int depth) {
    if (depth > deepest) throw PlatformError::fromErrno(ELOOP, "Could not copy " + shown.string());
    for (const std::string& name : folderNames(from, shown)) {
        const std::filesystem::path path = shown / name;
        struct stat info {};
        if (::fstatat(from, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            throw PlatformError::fromErrno(errno, "Could not look at " + path.string());
        if (S_ISDIR(info.st_mode)) {
            // Owner-only but writable while it is being filled: a source folder of mode 0555 could
            // not take its children if that mode were set first. A name that already exists makes
            // this fail, so trees are never merged.
            if (::mkdirat(to, name.c_str(), 0700) != 0)
                throw PlatformError::fromErrno(errno, "Could not create " + path.string());
            UniqueFd source(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            UniqueFd target(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!source.valid() || !target.valid()) throw PlatformError::fromErrno(errno, "Could not open " + path.string());
            copyFolder(source.get(), target.get(), path, depth + 1);
            // Set last, once the children are in. fchmod ignores the umask, and the mask drops the
            // file type but keeps the set-id and sticky bits: 040755 becomes 0755.
            if (::fchmod(target.get(), info.st_mode & 07777) != 0)
                throw PlatformError::fromErrno(errno, "Could not set the mode of " + path.string());
        } else if (S_ISLNK(info.st_mode)) {
            // One byte more than the length reported, to notice a link that grew since. With a
            // size of 5 the buffer holds 6: reading 5 bytes is whole, reading 6 may be cut off and
            // fails with EOVERFLOW.
            std::string target(static_cast<size_t>(info.st_size) + 1, '\0');
            const ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size())
                throw PlatformError::fromErrno(n < 0 ? errno : EOVERFLOW, "Could not read the link " + path.string());
            target.resize(static_cast<size_t>(n));
            // The target text is kept as it was, so a relative link now resolves from its place in
            // the copy.
            if (::symlinkat(target.c_str(), to, name.c_str()) != 0)
                throw PlatformError::fromErrno(errno, "Could not create the link " + path.string());
        } else if (S_ISREG(info.st_mode)) {
            linkOrCopyAt(from, name.c_str(), to, name.c_str());
        } else {
            // Pipes, sockets and devices stop the copy instead of being left out unnoticed.
            throw PlatformError::fromErrno(EINVAL, "Could not copy " + path.string());
        }
    }
}

// Flushes what is below `folder` but not `folder` itself, which is left to the caller. Each
// subfolder is flushed after its own contents.
void syncFolderTree(int folder, const std::filesystem::path& shown, int depth) {
    if (depth > deepest) throw PlatformError::fromErrno(ELOOP, "Could not sync " + shown.string());
    for (const std::string& name : folderNames(folder, shown)) {
        const std::filesystem::path path = shown / name;
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            throw PlatformError::fromErrno(errno, "Could not sync " + path.string());
        // Opening a symbolic link with O_NOFOLLOW would fail, and opening a device could have
        // effects of its own.
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;
        // Non-blocking, so that a pipe put there meanwhile can't hold it up.
        UniqueFd entry(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!entry.valid()) throw PlatformError::fromErrno(errno, "Could not sync " + path.string());
        if (S_ISDIR(info.st_mode)) syncFolderTree(entry.get(), path, depth + 1);
        if (::fsync(entry.get()) != 0) throw PlatformError::fromErrno(errno, "Could not sync " + path.string());
    }
}

}  // namespace

void syncTree(const std::filesystem::path& folder) {
    UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.valid()) throw PlatformError::fromErrno(errno, "Could not sync " + folder.string());
    syncFolderTree(top.get(), folder, 0);
    // syncFolderTree leaves out the folder it is given, so the top one is flushed here, after
    // everything in it.
    if (::fsync(top.get()) != 0) throw PlatformError::fromErrno(errno, "Could not sync " + folder.string());
}

void copyTree(const std::filesystem::path& from, const std::filesystem::path& to) {
    // O_NOFOLLOW applies to the last part of the path: a `from` that is itself a link is refused,
    // while links further up are followed.
    UniqueFd source(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.valid()) throw PlatformError::fromErrno(errno, "Could not open " + from.string());
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) throw PlatformError::fromErrno(errno, "Could not look at " + from.string());
    if (::mkdir(to.c_str(), 0700) != 0) throw PlatformError::fromErrno(errno, "Could not create " + to.string());
    UniqueFd target(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target.valid()) throw PlatformError::fromErrno(errno, "Could not open " + to.string());
    copyFolder(source.get(), target.get(), from, 0);
    if (::fchmod(target.get(), info.st_mode & 07777) != 0)
        throw PlatformError::fromErrno(errno, "Could not set the mode of " + to.string());
}

void moveAcrossDevices(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::filesystem::path& copy) {
    // RENAME_NOREPLACE makes the kernel refuse an existing `to` in the same step as the rename,
    // with no gap between check and move. Only EXDEV, two different file systems, leads on to
    // copying.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EXDEV) throw PlatformError::fromErrno(errno, "Could not move " + from.string() + " to " + to.string());
    static std::atomic<unsigned> counter{0};
    // The default lies beside `to`, so the last rename stays within one file system; a `copy`
    // given by the caller must do so too. Process id and counter keep names apart: for /apps/demo
    // it may be /apps/.demo.tmp-812-0.
    const std::filesystem::path hidden =
        !copy.empty() ? copy
                      : to.parent_path() / ("." + to.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(counter++));
    try {
        copyTree(from, hidden);
        moveNoReplace(hidden, to);
    } catch (...) {
        removeQuietly(hidden);
        throw;
    }
    // The source goes last, when `to` already holds the whole folder, so a failed copy or rename
    // leaves it in place.
    removeQuietly(from);
}

}  // namespace kestro
