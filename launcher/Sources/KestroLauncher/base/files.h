#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <cerrno>
#include <sys/stat.h>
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
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the one held, if any, and holds fd instead.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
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

// Writes the bytes whole to a temporary name in the same folder, made new
// (never through a link), and renames it into place, so readers see the old
// content or the new, never a part; whatever stood at the name is replaced.
// The folder must exist. Throws PlatformError; the temporary file is removed.
void writeFileAtomic(const std::filesystem::path& file, std::string_view bytes, const WriteOptions& options = {});

// How reading one file whole came out.
struct FileRead {
    enum Kind {
        read,        // bytes hold the whole file
        absent,      // nothing there (ENOENT, or ENOTDIR: a file where a folder should be)
        notRegular,  // a folder, a FIFO, a device, a socket; or a link where none may be
        tooLarge,    // more bytes than the caller's bound
        unreadable,  // opening or reading failed otherwise
    };
    Kind kind = unreadable;
    std::string bytes;           // with read
    int error = 0;               // the errno with absent and unreadable
    struct stat info {};         // the descriptor's status, when it was taken
    uint64_t maxBytes = 0;       // the bound it was read with

    explicit operator bool() const { return kind == read; }
    // Why there are no bytes, for a log line: "not a regular file", "larger
    // than 65536 bytes", or the system's text for the error.
    std::string reason() const;
};

// A regular file opened for reading, or why not (kind and error as in FileRead;
// tooLarge is never given).
struct OpenedFile {
    FileRead::Kind kind = FileRead::unreadable;
    UniqueFd fd;           // open with read
    int error = 0;         // the errno with absent and unreadable
    struct stat info {};   // the descriptor's status, when it was taken

    explicit operator bool() const { return kind == FileRead::read; }
    // Why it is not open, for a log line or an error.
    std::string reason() const;
};

// Opens a regular file for reading without ever waiting on anything else at
// the path: non-blocking, close-on-exec, its type checked on the descriptor.
// With followLinks false a symbolic link at the path counts as notRegular.
OpenedFile openRegularFile(const std::filesystem::path& file, bool followLinks = true);

// Reads a regular file whole as openRegularFile opens it, its size checked on
// the descriptor, at most maxBytes read. Never throws but for memory.
FileRead readRegularFile(const std::filesystem::path& file, uint64_t maxBytes, bool followLinks = true);

// The whole regular file, at most maxBytes of it. Throws PlatformError, as
// readFileIfExists does, and for a missing file.
std::string readFile(const std::filesystem::path& file, uint64_t maxBytes);

// The whole regular file, at most maxBytes of it, or none when it does not
// exist. Throws PlatformError for other failures: one that can't be read, is
// not a regular file, or is larger than the bound (those two are logged).
std::optional<std::string> readFileIfExists(const std::filesystem::path& file, uint64_t maxBytes);

// Opens a file of the launcher's own to write into; `flags` are O_WRONLY or
// O_RDWR with O_APPEND, O_TRUNC or O_CREAT as wanted. Only ever a regular file
// of its own name is opened, never through a symbolic link, never a FIFO or a
// device, and never waited on. With O_CREAT whatever else stands there (a
// link, a FIFO, a socket, a device, a file with other names) is removed, a
// folder moved aside to "<name>.aside-<ms>", and a new file made; that is
// logged, or put in `setAside` when it is given. Without O_CREAT anything but
// a regular file fails. Throws PlatformError.
UniqueFd openForWriting(const std::filesystem::path& file, int flags, mode_t mode = 0644,
                        std::string* setAside = nullptr);

// The file's size in bytes; 0 when it is missing or can't be looked at.
uint64_t fileSize(const std::filesystem::path& file) noexcept;

// fsync of a folder, so that a rename inside it is on disk. Throws PlatformError.
void syncFolder(const std::filesystem::path& folder);

// Writes all bytes to a descriptor, retrying short writes and EINTR. False on error.
bool writeAll(int fd, std::string_view bytes);

// Reads the descriptor to its end. False on error (out holds what was read).
bool readAll(int fd, std::string& out);

// Creates the folder and its missing parents; no error when it exists.
// Throws PlatformError.
void createFolders(const std::filesystem::path& folder);

// Removes a file, a link or a folder with everything in it, however deep,
// holding two descriptors at most. A missing path is no error. Throws
// PlatformError "Could not remove <what>" when something stays.
void removeTree(const std::filesystem::path& path);

// removeTree, for leftovers whose removal nothing waits on: a failure is
// logged, never thrown. A caller that needs the place empty uses removeTree.
void removeQuietly(const std::filesystem::path& path) noexcept;

// Moves a file or folder to a name that must not exist yet. Unlike rename(2)
// it never replaces anything, not even an empty folder. Throws PlatformError
// (code EEXIST when `to` exists).
void moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// The names in the open folder, "." and ".." left out, as the file system
// lists them; the descriptor stays as it was. Throws PlatformError
// "Could not read <shown>".
std::vector<std::string> folderNames(int folder, const std::filesystem::path& shown);

// True when anything is at the path, a symbolic link (followed or not) included. Never throws.
bool pathExists(const std::filesystem::path& path) noexcept;

// True when the path leads, through symbolic links, to a regular file this
// process may run. A 0644 file counts as not executable, even for root.
bool isExecutableFile(const std::filesystem::path& path) noexcept;

// Copies the regular file `from` (not a symbolic link), its bytes and
// permission bits, to `to`, which must not exist. Throws PlatformError; a
// half-made copy is removed.
void copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `to`, which must not exist, a hard link to the regular file `from`;
// where linking fails, a copy of it with its permission bits instead. Throws
// PlatformError when both fail; a half-made copy is removed.
void linkOrCopy(const std::filesystem::path& from, const std::filesystem::path& to);

// The same for names inside open folders (AT_FDCWD for the current one); a
// symbolic link `fromName` is linked as the link itself, never copied.
void linkOrCopyAt(int fromFolder, const char* fromName, int toFolder, const char* toName);

}  // namespace kestro
