/*
 * Reads and writes whole files and flushes folders over plain descriptors. writeAll and readAll
 * report failure as false with errno still set, and the functions above them turn that into a
 * PlatformError naming the file. writeFileAtomic depends on its order of steps: fill a temporary
 * file, flush it if asked, close it, rename it, then flush the folder.
 */
#include "foundation/files.h"

#include "foundation/errors.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// In the same folder, since rename can't cross file systems. The process id separates processes
// and the atomic counter threads: conf/a.json may become conf/.a.json.tmp-42-0.
fs::path temporaryName(const fs::path& file) {
    static std::atomic<unsigned> counter{0};
    return file.parent_path() /
           ("." + file.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

}  // namespace

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A short write is normal: if 4 of 10 bytes were taken, the next round offers the other 6.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool readAll(int fd, std::string& out) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Appends, so whatever `out` held before the call stays in front.
        out.append(buffer, static_cast<size_t>(n));
    }
}

void writeFileAtomic(const fs::path& file, std::string_view bytes, const WriteOptions& options) {
    const fs::path temporary = temporaryName(file);
    // O_EXCL never opens an existing file or link of that name. A failure here leaves nothing to
    // remove, which is why it doesn't go through `fail`.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode));
    if (fd.get() < 0) throw PlatformError::fromErrno(errno, "Could not write " + file.string());
    // The error code comes in as an argument because unlink may overwrite errno.
    const auto fail = [&](int code) {
        ::unlink(temporary.c_str());
        return PlatformError::fromErrno(code, "Could not write " + file.string());
    };
    if (::fchmod(fd.get(), options.mode) != 0) throw fail(errno);  // the umask may have narrowed it
    if (!writeAll(fd.get(), bytes)) throw fail(errno);
    // Before the rename, or a crash could leave the final name on a file whose bytes never reached
    // the disk.
    if (options.sync && ::fsync(fd.get()) != 0) throw fail(errno);
    // Some file systems report a failed write only on close, so the result counts before the old
    // file is replaced.
    if (const int code = fd.close()) throw fail(code);
    if (::rename(temporary.c_str(), file.c_str()) != 0) throw fail(errno);
    // A failure here still throws, although the new content is already in place by then. A bare
    // file name has an empty parent, meaning the current folder.
    if (options.sync) syncFolder(file.parent_path().empty() ? fs::path(".") : file.parent_path());
}

std::optional<std::string> readFileIfExists(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Only a missing file counts as none; a denied permission, for one, throws.
        if (errno == ENOENT) return std::nullopt;
        throw PlatformError::fromErrno(errno, "Could not read " + file.string());
    }
    std::string bytes;
    if (!readAll(fd.get(), bytes)) throw PlatformError::fromErrno(errno, "Could not read " + file.string());
    return bytes;
}

std::string readFile(const fs::path& file) {
    auto bytes = readFileIfExists(file);
    if (!bytes) throw PlatformError::fromErrno(ENOENT, "Could not read " + file.string());
    return std::move(*bytes);
}

void syncFolder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw PlatformError::fromErrno(errno, "Could not sync " + folder.string());
}

}  // namespace kestro
