/*
 * Reads, writes, copies, moves and removes files through POSIX calls, and turns most failures into
 * a PlatformError that carries the errno value and the path. Whole-file writes go to a temporary
 * name that is renamed over the target, while reads open first and then check the open descriptor,
 * so the thing checked is the thing read. Tree removal walks by descriptor and compares device and
 * inode numbers on the way back up. Errno is shared by all of this: it has to be saved or passed
 * on before the next system call can overwrite it.
 */
#include "base/files.h"

#include "base/errors.h"
#include "base/logger.h"
#include "base/text.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// The name lies in the target's own folder because rename can't cross file systems. Process number
// and counter keep processes and threads apart: "a.txt" becomes ".a.txt.tmp-812-0", then
// ".a.txt.tmp-812-1".
fs::path temporaryName(const fs::path& file) {
    static std::atomic<unsigned> counter{0};
    return file.parent_path() /
           ("." + file.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

}  // namespace

// One write may take only part of the bytes, so the view shrinks by what was taken until it is
// empty. On false, errno is still that of the failed write and part of the data may be out.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Appends to what out already holds. On false, the bytes read before the error stay in it and
// errno tells the cause.
bool readAll(int fd, std::string& out) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

// Readers see either the old file or the complete new one, because the target's name changes hands
// only in the final rename. A failure before that removes the temporary file and leaves the target
// as it was.
void writeFileAtomic(const fs::path& file, std::string_view bytes, const WriteOptions& options) {
    // A name left by an earlier process of the same number is passed over.
    fs::path temporary;
    UniqueFd fd;
    for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
        temporary = temporaryName(file);
        // O_EXCL refuses a name that exists, even as a link, so the bytes can't land in somebody
        // else's file. Only EEXIST is worth another name; other errors would come back the same.
        fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode));
        if (!fd.valid() && errno != EEXIST) break;
    }
    if (!fd.valid()) throw PlatformError::fromErrno(errno, "Could not write " + file.string());
    // The code arrives as a value, read from errno before unlink can change it.
    const auto fail = [&](int code) {
        ::unlink(temporary.c_str());
        return PlatformError::fromErrno(code, "Could not write " + file.string());
    };
    if (::fchmod(fd.get(), options.mode) != 0) throw fail(errno);  // the umask may have narrowed it
    if (!writeAll(fd.get(), bytes)) throw fail(errno);
    // The data must reach the disk before the rename does, or a crash could leave the new name on
    // an incomplete file.
    if (options.sync && ::fsync(fd.get()) != 0) throw fail(errno);
    // Some file systems report a failed write only on close, so this is checked while the old file
    // is still in place.
    if (const int code = fd.close()) throw fail(code);
    if (::rename(temporary.c_str(), file.c_str()) != 0) throw fail(errno);
    // Makes the rename itself durable. A bare file name has an empty parent, which stands for the
    // current folder. An error here is thrown with the new file already in place.
    if (options.sync) syncFolder(file.parent_path().empty() ? fs::path(".") : file.parent_path());
}

std::string FileRead::reason() const {
    switch (kind) {
    case read:
        return "read";
    case notRegular:
        return "not a regular file";
    case tooLarge:
        return "larger than " + std::to_string(maxBytes) + " bytes";
    case absent:
    case unreadable:
        break;
    }
    return errnoText(error);
}

// Borrows the wording of FileRead. The size limit isn't copied, as openRegularFile never reports
// tooLarge.
std::string OpenedFile::reason() const {
    FileRead read;
    read.kind = kind;
    read.error = error;
    return read.reason();
}

// Hands over a descriptor only when the open thing is a regular file; otherwise kind and error say
// why not and the descriptor is closed on return.
OpenedFile openRegularFile(const fs::path& file, bool followLinks) {
    OpenedFile result;
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before its type could be checked.
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(file.c_str(), flags));
    if (!fd.valid()) {
        result.error = errno;
        if (result.error == ENOENT || result.error == ENOTDIR)
            result.kind = FileRead::absent;
        else if (result.error == ELOOP && !followLinks)
            result.kind = FileRead::notRegular;
        else if (result.error == ENXIO)  // a socket
            result.kind = FileRead::notRegular;
        return result;
    }
    if (::fstat(fd.get(), &result.info) != 0) {
        result.error = errno;
        return result;
    }
    if (!S_ISREG(result.info.st_mode)) {
        result.kind = FileRead::notRegular;
        return result;
    }
    result.kind = FileRead::read;
    result.fd = std::move(fd);
    return result;
}

// Never throws for a file it can't read: the outcome is in kind, and bytes is filled only when
// kind is read.
FileRead readRegularFile(const fs::path& file, uint64_t maxBytes, bool followLinks) {
    FileRead result;
    result.maxBytes = maxBytes;
    OpenedFile opened = openRegularFile(file, followLinks);
    result.kind = opened.kind;
    result.error = opened.error;
    result.info = opened.info;
    if (!opened) return result;
    // Set back until the end of the file is reached, so that a read error below returns with the
    // right kind.
    result.kind = FileRead::unreadable;
    if (static_cast<uint64_t>(result.info.st_size) > maxBytes) {
        result.kind = FileRead::tooLarge;
        return result;
    }
    // The size may have changed since: read to the end, but never past the bound.
    char buffer[65536];
    for (;;) {
        const uint64_t room = maxBytes - result.bytes.size();
        // Asks for one byte more than may be kept, to tell a full file from one that is too large.
        // With a limit of 100 and 100 bytes read, room is 0 and want is 1: a read of 0 is the end,
        // a read of 1 is over the limit.
        const size_t want = room < sizeof buffer ? static_cast<size_t>(room) + 1 : sizeof buffer;
        const ssize_t n = ::read(opened.fd.get(), buffer, want);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            result.bytes.clear();
            return result;
        }
        if (static_cast<uint64_t>(n) > room) {
            result.kind = FileRead::tooLarge;
            result.bytes.clear();
            return result;
        }
        result.bytes.append(buffer, static_cast<size_t>(n));
    }
    result.kind = FileRead::read;
    return result;
}

namespace {

// What stands at a path, for a log line.
std::string kindOfEntry(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return "a symbolic link";
    if (S_ISFIFO(info.st_mode)) return "a FIFO";
    if (S_ISSOCK(info.st_mode)) return "a socket";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "a device";
    if (S_ISDIR(info.st_mode)) return "a folder";
    // The caller gets here with a regular file only when its link count is above one.
    if (S_ISREG(info.st_mode)) return "a file with another name";
    return "something else";
}

// Clears the name for a new file: a folder is moved aside, anything else removed.
void setAsideAt(const fs::path& file, const struct stat& seen, std::string* setAside) {
    std::string note;
    if (S_ISDIR(seen.st_mode)) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
        // The time in milliseconds makes a clash unlikely; if the name is taken all the same,
        // moveNoReplace throws and nothing is overwritten.
        const fs::path aside = file.string() + ".aside-" + std::to_string(ms);
        moveNoReplace(file, aside);
        note = "files: " + file.string() + " was a folder; moved it aside to " + aside.string();
    } else {
        // Only this name goes: a link's target and a file's other names keep their contents.
        // ENOENT means somebody else has cleared it already.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            throw PlatformError::fromErrno(errno, "Could not replace " + file.string());
        note = "files: " + file.string() + " was " + kindOfEntry(seen) + "; replaced it with a new file";
    }
    // A caller that passes a string gets the notes there, joined by "; ", and nothing is logged.
    if (setAside)
        *setAside += (setAside->empty() ? "" : "; ") + note;
    else
        log(note);
}

}  // namespace

// Keeps writes from reaching a file through a link or a second name. Without O_CREAT nothing is
// cleared and such an entry is an error; with it, the entry makes way for a new file.
UniqueFd openForWriting(const fs::path& file, int flags, mode_t mode, std::string* setAside) {
    const bool create = (flags & O_CREAT) != 0;
    const auto failure = [&](int code) { return PlatformError::fromErrno(code, "Could not open " + file.string()); };
    // A file's own, regular, with no other name: anything else is cleared once
    // (with O_CREAT) and looked at again; what keeps changing is given up on.
    for (int round = 0; round < 4; ++round) {
        struct stat seen {};
        // Looked at first, so that nothing but a regular file is ever opened.
        if (::lstat(file.c_str(), &seen) == 0 && (!S_ISREG(seen.st_mode) || seen.st_nlink > 1)) {
            if (!create) throw failure(S_ISDIR(seen.st_mode) ? EISDIR : S_ISLNK(seen.st_mode) ? ELOOP : EINVAL);
            setAsideAt(file, seen, setAside);
            continue;
        }
        // The path may have changed since lstat, so O_NOFOLLOW refuses a link and the descriptor
        // is checked again below.
        UniqueFd fd(::open(file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
        if (!fd.valid()) {
            // Changed since it was looked at: a link, a FIFO without a reader, a folder.
            if (create && (errno == ELOOP || errno == ENXIO || errno == EISDIR || errno == EEXIST)) continue;
            throw failure(errno);
        }
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) throw failure(errno);
        if (S_ISREG(info.st_mode) && info.st_nlink <= 1) {
            // Regular files never block; the flag is dropped for those who hand the descriptor on.
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (!create) throw failure(EINVAL);
    }
    // Four rounds in a row found something else at the path.
    throw failure(EAGAIN);
}

// Only a missing file gives an empty result. A parent that is not a folder is also of kind absent,
// but with ENOTDIR, and that is thrown like other failures.
std::optional<std::string> readFileIfExists(const fs::path& file, uint64_t maxBytes) {
    FileRead found = readRegularFile(file, maxBytes);
    if (found.kind == FileRead::notRegular || found.kind == FileRead::tooLarge)
        log("files: ignoring " + escapeControl(file.string()) + ": " + found.reason());
    switch (found.kind) {
    case FileRead::read:
        return std::move(found.bytes);
    case FileRead::absent:
        if (found.error == ENOENT) return std::nullopt;
        break;
    case FileRead::notRegular:
        if (S_ISDIR(found.info.st_mode)) throw PlatformError::fromErrno(EISDIR, "Could not read " + file.string());
        throw PlatformError("posix", EINVAL, "Could not read " + file.string() + ": not a regular file");
    case FileRead::tooLarge:
        throw PlatformError::fromErrno(EFBIG, "Could not read " + file.string());
    case FileRead::unreadable:
        break;
    }
    throw PlatformError::fromErrno(found.error, "Could not read " + file.string());
}

std::string readFile(const fs::path& file, uint64_t maxBytes) {
    auto bytes = readFileIfExists(file, maxBytes);
    if (!bytes) throw PlatformError::fromErrno(ENOENT, "Could not read " + file.string());
    return std::move(*bytes);
}

// An empty file and one that can't be examined both give 0; links are followed.
uint64_t fileSize(const fs::path& file) noexcept {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

void createFolders(const fs::path& folder) {
    // With an error code the library doesn't throw its own exception type, so callers only have to
    // catch ours. A folder that exists already is no error.
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw PlatformError::fromErrno(error.value(), "Could not create " + folder.string());
}

namespace {

// A folder on the way down: its name in its parent, its identity, and the
// folders in it still to remove. Names are kept, descriptors are not.
struct Level {
    std::string name;
    // Device and inode together identify a folder even after it has been renamed.
    dev_t device;
    ino_t inode;
    std::vector<std::string> folders;
};

// Removes what the open folder holds other than folders, and lists those.
// 0 or an errno value; `failed` names the entry that stayed.
int clearFiles(int folder, Level& level, std::string& failed) {
    // closedir also closes the descriptor under the stream, so it gets a copy and the caller's
    // stays open. Both share one read position, hence the rewind.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno;
    DIR* stream = ::fdopendir(copy);
    if (!stream) {
        const int code = errno;
        ::close(copy);
        return code;
    }
    ::rewinddir(stream);
    int code = 0;
    // readdir returns null at the end and on error alike; only errno tells them apart, so it is
    // zeroed before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        bool isFolder = entry->d_type == DT_DIR;
        // Some file systems don't fill in the type. If the lookup fails too, the entry is treated
        // as a file and unlinkat reports the error.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            isFolder = ::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        }
        if (isFolder) {
            level.folders.emplace_back(name);
        } else if (::unlinkat(folder, entry->d_name, 0) != 0 && errno != ENOENT) {
            // The entry turned into a folder after it was listed, so it joins the folders to walk.
            if (errno == EISDIR) {
                level.folders.emplace_back(name);
            } else {
                code = errno;
                failed = name;
                break;
            }
        }
        errno = 0;
    }
    if (code == 0 && errno != 0) code = errno;
    ::closedir(stream);
    return code;
}

// Path of an entry relative to the top, for messages. Level 0 is the top itself and has no name:
// with levels "", "a", "b" and the name "c" this gives "a/b/c".
std::string below(const std::vector<Level>& levels, std::string_view name) {
    std::string path;
    for (size_t i = 1; i < levels.size(); ++i) path += levels[i].name + "/";
    return path + std::string(name);
}

}  // namespace

// Removes whatever stands at the path, and a missing path is fine. Links are removed as names and
// never followed. Depth is limited neither by the stack nor by open descriptors, since only the
// current folder is kept open and the levels hold names and identities.
void removeTree(const fs::path& path) {
    std::vector<Level> levels;
    const auto failure = [&](int code, std::string_view name) {
        const std::string inner = below(levels, name);
        return PlatformError::fromErrno(code, "Could not remove " + (inner.empty() ? path : path / inner).string());
    };
    struct stat top {};
    if (::lstat(path.c_str(), &top) != 0) {
        if (errno == ENOENT) return;
        throw failure(errno, "");
    }
    if (!S_ISDIR(top.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw failure(errno, "");
        return;
    }
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) throw failure(errno, "");
    levels.push_back({"", top.st_dev, top.st_ino, {}});
    std::string failed;
    if (const int code = clearFiles(folder.get(), levels.back(), failed)) throw failure(code, failed);

    // Down into each folder, then back up through "..", checked to be the
    // folder we came from, to remove it once it is empty.
    while (true) {
        // Taken anew in each round, because the push_back below may move the levels and leave an
        // old reference dangling.
        Level& level = levels.back();
        if (!level.folders.empty()) {
            const std::string name = std::move(level.folders.back());
            level.folders.pop_back();
            UniqueFd child(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid()) {
                // Somebody else removed it since it was listed, which is the result wanted.
                if (errno == ENOENT) continue;
                throw failure(errno, name);
            }
            struct stat info {};
            if (::fstat(child.get(), &info) != 0) throw failure(errno, name);
            folder = std::move(child);
            levels.push_back({name, info.st_dev, info.st_ino, {}});
            if (const int code = clearFiles(folder.get(), levels.back(), failed)) throw failure(code, failed);
            continue;
        }
        // Back at the top with no folders left: only the top itself remains.
        if (levels.size() == 1) break;
        UniqueFd parent(::openat(folder.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent.valid()) throw failure(errno, "..");
        // Popped first, so that levels.back() is now the parent to compare with and failure builds
        // the path of the folder being left.
        const Level done = std::move(levels.back());
        levels.pop_back();
        struct stat up {}, child {};
        // Leaving "a/b", ".." must still be "a" and the name "b" in it must still be the folder
        // just emptied. Had "b" been moved elsewhere, ".." would lead into a foreign tree and the
        // removal would go on there.
        if (::fstat(parent.get(), &up) != 0 || up.st_dev != levels.back().device || up.st_ino != levels.back().inode ||
            ::fstatat(parent.get(), done.name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0 ||
            child.st_dev != done.device || child.st_ino != done.inode)
            throw failure(ESTALE, done.name);  // moved while we were in it
        folder = std::move(parent);
        // Removes an empty folder only, so anything added since it was cleared makes this fail
        // instead of being lost.
        if (::unlinkat(folder.get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            throw failure(errno, done.name);
    }
    folder.reset();
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) throw failure(errno, "");
}

// A removal that fails halfway is logged and leaves the rest of the tree standing; the caller
// isn't told.
void removeQuietly(const fs::path& path) noexcept {
    try {
        removeTree(path);
    } catch (const Error& error) {
        log("files: " + escapeControl(error.description()));
    }
}

// The kernel checks the target and renames in one step, so no other process can slip a file in
// between. It doesn't copy: a move to another file system throws.
void moveNoReplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        throw PlatformError::fromErrno(errno, "Could not move " + from.string() + " to " + to.string());
}

// Leaves the caller's descriptor open by listing through a duplicate. The names come in the order
// the system gives them, and the path shown serves only for messages.
std::vector<std::string> folderNames(int folder, const fs::path& shown) {
    const int listed = ::dup(folder);
    DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
    if (dir == nullptr) {
        const int code = errno;
        if (listed >= 0) ::close(listed);
        throw PlatformError::fromErrno(code, "Could not read " + shown.string());
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* found = ::readdir(dir)) {
        const std::string_view name = found->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int readError = errno;
    ::closedir(dir);
    if (readError != 0) throw PlatformError::fromErrno(readError, "Could not read " + shown.string());
    return names;
}

bool pathExists(const fs::path& path) noexcept {
    std::error_code error;
    // Looks at the link itself, so a link whose target is gone still exists.
    return fs::exists(fs::symlink_status(path, error));
}

bool isExecutableFile(const fs::path& path) noexcept {
    struct stat info {};
    // Folders carry the execute bit too, so the type is checked as well; links are followed.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

namespace {

// Copies the regular file's bytes and permission bits to a new name; 0 or an errno value.
int copyFileAt(int fromFolder, const char* fromName, int toFolder, const char* toName) {
    UniqueFd in(::openat(fromFolder, fromName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return errno;
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    // Drops the set-user-ID, set-group-ID and sticky bits from the copy.
    const mode_t mode = info.st_mode & 0777;
    // O_EXCL means the name was created here, so the cleanup below can't delete a file that stood
    // there before.
    UniqueFd out(::openat(toFolder, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) return errno;
    const auto fail = [&](int code) {
        out.reset();
        ::unlinkat(toFolder, toName, 0);
        return code;
    };
    bool kernelCopy = true;
    for (;;) {
        if (kernelCopy) {
            // Null offsets make the kernel advance both descriptors' own positions, so if it gives
            // up partway, the buffer loop carries on from the same byte.
            const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) break;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return fail(errno);
            kernelCopy = false;  // this pair of file systems can't: copy through a buffer
        }
        char buffer[65536];
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (!writeAll(out.get(), std::string_view(buffer, static_cast<size_t>(n)))) return fail(errno);
    }
    if (::fchmod(out.get(), mode) != 0) return fail(errno);  // the umask may have narrowed it
    if (const int code = out.close()) return fail(code);
    return 0;
}

}  // namespace

// A link shares its data with the source, so writing to one in place changes both; openForWriting
// replaces such files for that reason. Other link failures, such as a different file system, lead
// to a real copy.
void linkOrCopyAt(int fromFolder, const char* fromName, int toFolder, const char* toName) {
    if (::linkat(fromFolder, fromName, toFolder, toName, 0) == 0) return;
    const int linkError = errno;
    // Nothing to gain from a copy when the name is taken or the file is missing.
    if (linkError == EEXIST || linkError == ENOENT || linkError == ENOTDIR)
        throw PlatformError::fromErrno(linkError, std::string("Could not link ") + toName + " to " + fromName);
    if (const int code = copyFileAt(fromFolder, fromName, toFolder, toName))
        throw PlatformError::fromErrno(code, std::string("Could not link or copy ") + fromName + " to " + toName);
}

// The copy has data of its own, and the target must not exist yet. AT_FDCWD resolves relative
// paths against the current folder.
void copyFile(const fs::path& from, const fs::path& to) {
    if (const int code = copyFileAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()))
        throw PlatformError::fromErrno(code, "Could not copy " + from.string() + " to " + to.string());
}

void linkOrCopy(const fs::path& from, const fs::path& to) { linkOrCopyAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()); }

// Syncing a file doesn't cover its name; that is an entry in the folder, which needs an fsync of
// its own.
void syncFolder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw PlatformError::fromErrno(errno, "Could not sync " + folder.string());
}

}  // namespace kestro
