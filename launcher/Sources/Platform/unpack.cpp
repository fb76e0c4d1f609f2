#include "Platform/unpack.h"

#include "Platform/archive_library.h"
#include "Platform/utf8_names.h"
#include "Platform/zip_directory.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"

#include <archive.h>
#include <archive_entry.h>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// Ends the unpacking with a message for the caller.
struct Failure {
    std::string message;
};

std::string shown(std::string_view name) { return escapeControl(name); }

std::string errorText(archive* reader) {
    const char* text = archive_error_string(reader);
    return text ? shown(text) : "the archive is damaged";
}

Failure refusal(std::string_view name, std::string_view why) {
    return Failure{"refusing " + shown(name) + ": " + std::string(why)};
}

Failure systemFailure(std::string_view name, int code) {
    return Failure{shown(name) + ": " + errnoText(code)};
}

// An entry's name as "a/b/c", "." components and extra "/" dropped; empty for
// the destination itself. Refuses what could lead out of the destination.
std::string normalisedName(std::string_view raw) {
    const std::string_view original = raw;
    if (raw.empty()) throw Failure{"refusing an entry without a name"};
    if (raw.find('\0') != std::string_view::npos) throw refusal(raw, "its name holds a NUL");
    if (raw.front() == '/') throw refusal(raw, "its name is absolute");
    std::string name;
    name.reserve(raw.size());
    while (!raw.empty()) {
        const size_t slash = raw.find('/');
        const std::string_view component = raw.substr(0, slash);
        raw = slash == std::string_view::npos ? std::string_view() : raw.substr(slash + 1);
        if (component.empty() || component == ".") continue;
        if (component == "..") throw refusal(original, "its name holds \"..\"");
        if (!name.empty()) name += '/';
        name += component;
    }
    return name;
}

std::pair<std::string_view, std::string_view> splitParent(std::string_view name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), name};
    return {name.substr(0, slash), name.substr(slash + 1)};
}

UniqueFd duplicate(int fd) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) throw Failure{errnoText(errno)};
    return copy;
}

// The destination folder, reached only through real folders: every folder is
// opened one component at a time without following symbolic links, so an
// entry can never be written through a link an earlier entry made.
class Destination {
public:
    explicit Destination(const fs::path& dest) {
        root_.reset(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_.valid()) throw Failure{PlatformError::fromErrno(errno, "Could not open " + dest.string()).description()};
        cached_ = duplicate(root_.get());
    }

    // The folder at a normalised relative name, made with its parents when
    // missing; borrowed, valid until the next call. Entries mostly come folder by
    // folder, so the last one is kept open and walks start from it where they can.
    int folder(std::string_view name, std::string_view entry) {
        if (name == cachedName_) return cached_.get();
        if (cachedName_.empty() || (name.size() > cachedName_.size() && name.starts_with(cachedName_) &&
                                    name[cachedName_.size()] == '/')) {
            const size_t skip = cachedName_.empty() ? 0 : cachedName_.size() + 1;
            cached_ = walk(cached_.get(), cachedName_, name.substr(skip), true, entry);
        } else {
            cached_ = walk(root_.get(), {}, name, true, entry);
        }
        cachedName_ = name;
        return cached_.get();
    }

    // An existing folder, opened for the caller; nothing is made.
    UniqueFd existingFolder(std::string_view name, std::string_view entry) {
        return walk(root_.get(), {}, name, false, entry);
    }

private:
    UniqueFd walk(int from, std::string_view done, std::string_view rest, bool create, std::string_view entry) {
        UniqueFd current = duplicate(from);
        std::string sofar(done);
        while (!rest.empty()) {
            const size_t slash = rest.find('/');
            const std::string component(rest.substr(0, slash));
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            if (!sofar.empty()) sofar += '/';
            sofar += component;
            constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
            int fd = ::openat(current.get(), component.c_str(), flags);
            if (fd < 0 && errno == ENOENT && create) {
                if (::mkdirat(current.get(), component.c_str(), 0755) != 0 && errno != EEXIST)
                    throw systemFailure(entry, errno);
                fd = ::openat(current.get(), component.c_str(), flags);
            }
            if (fd < 0) {
                const int code = errno;
                struct stat info {};
                if (::fstatat(current.get(), component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(info.st_mode))
                    throw refusal(entry, "it passes through the symbolic link " + shown(sofar));
                if (code == ENOTDIR) throw refusal(entry, shown(sofar) + " is not a folder");
                throw systemFailure(entry, code);
            }
            current.reset(fd);
        }
        return current;
    }

    UniqueFd root_;
    std::string cachedName_;  // relative name of cached_; empty for the root
    UniqueFd cached_;
};

// Frees the name for a new entry when something not a folder holds it (a tar
// may hold a name twice; the later entry wins). False when a folder is there.
bool makeRoom(int folder, const char* name) {
    struct stat info {};
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (S_ISDIR(info.st_mode)) return false;
    ::unlinkat(folder, name, 0);
    return true;
}

// What the archive may still unpack to.
class Budget {
public:
    explicit Budget(const UnpackLimits& limits) : limits_(limits), bytesLeft_(limits.maxBytes) {}

    void countEntry() {
        if (++entries_ > limits_.maxEntries)
            throw Failure{"the archive holds more than " + std::to_string(limits_.maxEntries) + " entries"};
    }
    // A file grows from `size` to `end` bytes.
    void grow(uint64_t size, uint64_t end) {
        if (end <= size) return;
        if (end - size > bytesLeft_)
            throw Failure{"the archive unpacks to more than " + std::to_string(limits_.maxBytes) + " bytes"};
        bytesLeft_ -= end - size;
    }

private:
    UnpackLimits limits_;
    uint64_t bytesLeft_;
    uint64_t entries_ = 0;
};

void writeFileData(archive* reader, int fd, std::string_view entry, la_int64_t declaredSize, Budget& budget) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    off_t position = 0;
    uint64_t counted = 0;  // the file's size so far, holes included
    for (;;) {
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) throw Failure{shown(entry) + ": " + errorText(reader)};
        if (offset < 0) throw refusal(entry, "its data lies before its start");
        const uint64_t end = static_cast<uint64_t>(offset) + size;
        budget.grow(counted, end);
        counted = std::max(counted, end);
        if (offset != position) {  // a hole in a sparse file
            if (::lseek(fd, offset, SEEK_SET) < 0) throw systemFailure(entry, errno);
            position = offset;
        }
        if (!writeAll(fd, std::string_view(static_cast<const char*>(block), size))) throw systemFailure(entry, errno);
        position += static_cast<off_t>(size);
    }
    if (declaredSize > position) {
        budget.grow(counted, static_cast<uint64_t>(declaredSize));
        if (::ftruncate(fd, declaredSize) != 0) throw systemFailure(entry, errno);
    }
}

void unpackFile(archive* reader, archive_entry* entry, std::string_view name, int parent, const std::string& base,
                Budget& budget) {
    const mode_t mode = archive_entry_mode(entry) & 0777;
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(parent, base.c_str(), flags, mode));
    if (!fd.valid() && errno == EEXIST) {
        if (!makeRoom(parent, base.c_str())) throw refusal(name, "a folder of that name is already unpacked");
        fd.reset(::openat(parent, base.c_str(), flags, mode));
    }
    if (!fd.valid()) throw systemFailure(name, errno);
    writeFileData(reader, fd.get(), name, archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0, budget);
    if (const int code = fd.close()) throw systemFailure(name, code);
}

void unpackFolder(archive_entry* entry, std::string_view name, int parent, const std::string& base) {
    // Kept writable for its owner, so that its entries can be unpacked into it.
    const mode_t mode = (archive_entry_mode(entry) & 0777) | 0700;
    if (::mkdirat(parent, base.c_str(), mode) == 0) return;
    const int code = errno;
    struct stat info {};
    if (code == EEXIST && ::fstatat(parent, base.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(info.st_mode)) return;
        if (S_ISLNK(info.st_mode)) throw refusal(name, "a symbolic link of that name is already unpacked");
        if (makeRoom(parent, base.c_str()) && ::mkdirat(parent, base.c_str(), mode) == 0) return;
    }
    throw systemFailure(name, code);
}

void unpackSymlink(archive_entry* entry, std::string_view name, int parent, const std::string& base) {
    const char* target = archive_entry_symlink(entry);
    if (!target || !*target) throw refusal(name, "a symbolic link without a target");
    if (::symlinkat(target, parent, base.c_str()) == 0) return;
    if (errno == EEXIST) {
        if (!makeRoom(parent, base.c_str())) throw refusal(name, "a folder of that name is already unpacked");
        if (::symlinkat(target, parent, base.c_str()) == 0) return;
    }
    throw systemFailure(name, errno);
}

void unpackHardLink(Destination& dest, std::string_view name, std::string_view rawTarget, int parent,
                    const std::string& base) {
    std::string target;
    try {
        target = normalisedName(rawTarget);
    } catch (const Failure&) {
        throw refusal(name, "a hard link to " + shown(rawTarget) + ", which lies outside the folder");
    }
    if (target.empty()) throw refusal(name, "a hard link to the folder itself");
    const auto [targetParent, targetBase] = splitParent(target);
    const UniqueFd targetFolder = dest.existingFolder(targetParent, name);
    const std::string targetName(targetBase);
    for (int attempt = 0;; ++attempt) {
        try {
            linkOrCopyAt(targetFolder.get(), targetName.c_str(), parent, base.c_str());
            return;
        } catch (const PlatformError& error) {
            if (error.code() != EEXIST || attempt > 0) throw systemFailure(name, error.code());
            if (!makeRoom(parent, base.c_str())) throw refusal(name, "a folder of that name is already unpacked");
        }
    }
}

// Why an entry of this mode is not unpacked: only files (no set-ID ones),
// folders and symbolic links are.
std::optional<std::string_view> typeRefused(mode_t mode) {
    switch (mode & AE_IFMT) {
    case AE_IFREG:
        if (mode & (S_ISUID | S_ISGID)) return "a set-ID file";
        return std::nullopt;
    case AE_IFDIR:
    case AE_IFLNK:
        return std::nullopt;
    case AE_IFCHR:
    case AE_IFBLK:
        return "a device";
    case AE_IFIFO:
        return "a FIFO";
    case AE_IFSOCK:
        return "a socket";
    default:
        return "an entry of unknown type";
    }
}

bool isMacResourceFork(std::string_view name) { return name == "__MACOSX" || name.starts_with("__MACOSX/"); }

// libarchive reads a zip's FIFO as an empty regular file, so the types are
// checked as the central directory declares them, before anything is
// unpacked, in every entry: a "__MACOSX/" name there may be read as another
// name from the entry's own header. The number of entries listed, which the
// library must then hand over.
uint64_t checkZipTypes(int fd) {
    const ZipDirectory directory = readZipDirectory(fd, [](std::string_view rawName, uint32_t mode) {
        if ((mode & AE_IFMT) == 0) mode |= AE_IFREG;  // as the entry itself reads
        const auto why = typeRefused(static_cast<mode_t>(mode));
        if (!why) return;
        const std::string name = normalisedName(rawName);
        throw refusal(name.empty() ? rawName : name, *why);
    });
    if (!directory.refused.empty()) throw Failure{directory.refused};
    return directory.entries;
}

void unpackEntry(archive* reader, archive_entry* entry, Destination& dest, Budget& budget, std::string_view warning) {
    const char* rawName = archive_entry_pathname(entry);
    if (!rawName && !warning.empty()) throw Failure{"refusing an entry whose name can't be read: " + std::string(warning)};
    const std::string name = normalisedName(rawName ? rawName : "");
    const char* hardLink = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    if (name.empty()) {
        if (type == AE_IFDIR && !hardLink) return;  // "./": the destination itself
        throw refusal(rawName, "it names the folder itself");
    }
    if (isMacResourceFork(name)) return;  // resource forks of a zip made on a Mac

    if (!hardLink) {
        if (const auto why = typeRefused(archive_entry_mode(entry))) throw refusal(name, *why);
    }

    const auto [parentName, baseName] = splitParent(name);
    const int parent = dest.folder(parentName, name);
    const std::string base(baseName);
    if (hardLink) return unpackHardLink(dest, name, hardLink, parent, base);
    switch (type) {
    case AE_IFREG:
        return unpackFile(reader, entry, name, parent, base, budget);
    case AE_IFDIR:
        return unpackFolder(entry, name, parent, base);
    default:
        return unpackSymlink(entry, name, parent, base);
    }
}

struct ReaderFree {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

// Leaves the destination as empty as it came.
void clearFolder(const fs::path& folder) {
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        removeQuietly(entry->path());
}

UnpackResult unpackInto(ArchiveKind kind, const fs::path& archivePath, const fs::path& destPath,
                        const UnpackLimits& limits) {
    try {
        const Utf8Names names;
        OpenedFile opened = openRegularFile(archivePath);
        if (!opened) return {false, "Could not read " + archivePath.string() + ": " + opened.reason()};
        UniqueFd file = std::move(opened.fd);
        Destination dest(destPath);

        std::optional<uint64_t> listed;  // a zip's entries, by its directory
        std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
        if (!reader) {
            if (auto missing = archiveLibraryMissing()) return {false, std::move(*missing)};
            throw std::bad_alloc();
        }
        if (kind == ArchiveKind::tarGz) {
            archive_read_support_filter_gzip(reader.get());
            archive_read_support_format_tar(reader.get());
        } else {
            // The seekable reader takes permissions and links from the central directory.
            archive_read_support_format_zip_seekable(reader.get());
            listed = checkZipTypes(file.get());
        }
        if (archive_read_open_fd(reader.get(), file.get(), 1 << 20) != ARCHIVE_OK)
            return {false, errorText(reader.get())};

        Budget budget(limits);
        uint64_t handed = 0;
        for (;;) {
            archive_entry* entry = nullptr;
            const int status = archive_read_next_header(reader.get(), &entry);
            if (status == ARCHIVE_EOF) break;
            if (status < ARCHIVE_WARN) return {false, errorText(reader.get())};
            budget.countEntry();
            if (listed && ++handed > *listed)
                throw Failure{"refusing the zip: it holds entries its directory doesn't list"};
            unpackEntry(reader.get(), entry, dest, budget, status == ARCHIVE_WARN ? errorText(reader.get()) : "");
        }
        if (listed && handed != *listed)
            return {false, "refusing the zip: its directory lists entries it doesn't hold"};
        return {};
    } catch (const Failure& failure) {
        return {false, failure.message};
    }
}

}  // namespace

UnpackResult unpackArchive(ArchiveKind kind, const fs::path& archivePath, const fs::path& destPath,
                           const UnpackLimits& limits) {
    UnpackResult result = unpackInto(kind, archivePath, destPath, limits);
    if (!result.ok) clearFolder(destPath);
    return result;
}

bool isUnpackedFile(const fs::path& dest, std::string_view name) {
    try {
        const std::string normalised = normalisedName(name);
        if (normalised.empty()) return false;
        const auto [parentName, baseName] = splitParent(normalised);
        const UniqueFd parent = Destination(dest).existingFolder(parentName, normalised);
        struct stat info {};
        return ::fstatat(parent.get(), std::string(baseName).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(info.st_mode);
    } catch (const Failure&) {
        return false;
    }
}

}  // namespace kestro
