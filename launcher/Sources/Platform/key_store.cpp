/*
 * Keeps small secrets as one file each in a two-level folder tree, and provides the whole-file
 * create and exact read that this rests on. Both lookups and additions walk down from the store's
 * folder by descriptor, checking each folder once it is open, so that what was checked is what
 * gets used. No state is held between calls but the folder's path; the file system itself decides
 * which of two competing additions wins. Reading checks the item's owner, mode and size before
 * taking its bytes.
 */
#include "Platform/key_store.h"

#include "base/files.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// Items are a few dozen bytes; anything much larger is not one of ours.
constexpr off_t kMaxItemBytes = 4096;

// Service and account become file names: short, plain, never hidden.
bool plainName(std::string_view name) {
    // Refusing a leading dot rules out "." and "..", and keeps items apart from the dotted
    // temporary names of createPrivateFile. At 128 characters the temporary name is at most 155,
    // within the usual limit of 255.
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Opens one folder of the store without following a link at its name; when
// it is missing and `create` is set, makes it first (0700 whatever the umask).
// kSuccess, kNotFound (missing and not made), kRefused or kIO.
int openPrivateFolder(int at, const std::string& name, bool create, UniqueFd& out, bool& made) {
    made = false;
    if (create) {
        // EEXIST is no failure: whatever has the name is opened and judged below like any existing
        // folder.
        if (::mkdirat(at, name.c_str(), 0700) == 0)
            made = true;
        else if (errno != EEXIST)
            return KeyStore::kIO;
    }
    out.reset(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.valid()) {
        if (errno == ENOENT) return KeyStore::kNotFound;
        if (errno == ELOOP || errno == ENOTDIR) return KeyStore::kRefused;
        return KeyStore::kIO;
    }
    // Only a folder made just now has its mode set; an existing one that is too open is refused
    // instead.
    if (made && ::fchmod(out.get(), 0700) != 0) return KeyStore::kIO;
    struct stat info {};
    if (::fstat(out.get(), &info) != 0) return KeyStore::kIO;
    // Any group or other bit is enough: 0750 & 077 leaves 050, so it is refused, while 0700 leaves
    // 0.
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) return KeyStore::kRefused;
    return KeyStore::kSuccess;
}

class FileKeyStore final : public KeyStore {
public:
    explicit FileKeyStore(fs::path folder) : folder_(std::move(folder)) {}

    int copy(std::string_view service, std::string_view account, std::vector<uint8_t>& out) override {
        out.clear();
        if (!folder_.is_absolute()) return kNotAvailable;
        if (!plainName(service) || !plainName(account)) return kParam;
        UniqueFd top, serviceFolder;
        bool made = false;
        // kSuccess is 0, so any status that enters the branch is a failure to pass on.
        if (int status = openPrivateFolder(AT_FDCWD, folder_.string(), false, top, made)) return status;
        if (int status = openPrivateFolder(top.get(), std::string(service), false, serviceFolder, made))
            return status;

        // Non-blocking, so that a FIFO put there cannot hold the open.
        UniqueFd item(::openat(serviceFolder.get(), std::string(account).c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!item.valid()) {
            if (errno == ENOENT) return kNotFound;
            return errno == ELOOP ? kRefused : kIO;
        }
        struct stat info {};
        if (::fstat(item.get(), &info) != 0) return kIO;
        // The size is bounded before it is used to allocate; an empty file passes and gives an
        // empty secret.
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0 ||
            info.st_size > kMaxItemBytes)
            return kRefused;

        out.resize(static_cast<size_t>(info.st_size));
        if (readExactly(item.get(), out)) return kSuccess;
        // A read that broke off may have put part of the secret in the buffer.
        wipe(out);
        return kIO;
    }

    int add(std::string_view service, std::string_view account, std::string_view /*label*/,
            std::span<const uint8_t> secret) override {
        if (!folder_.is_absolute()) return kNotAvailable;
        if (!plainName(service) || !plainName(account)) return kParam;
        std::error_code ignored;  // a parent that can't be made shows up as the folder's failure
        // Makes the parents only; the last folder is left to openPrivateFolder, which gives it its
        // private mode.
        fs::create_directories(folder_.parent_path(), ignored);

        UniqueFd top, serviceFolder;
        bool topMade = false, serviceMade = false;
        if (int status = openPrivateFolder(AT_FDCWD, folder_.string(), true, top, topMade)) return status;
        if (int status = openPrivateFolder(top.get(), std::string(service), true, serviceFolder, serviceMade))
            return status;

        const std::string_view bytes(reinterpret_cast<const char*>(secret.data()), secret.size());
        if (const int error = createPrivateFile(serviceFolder.get(), std::string(account), bytes))
            return error == EEXIST ? kDuplicate : kIO;
        // createPrivateFile syncs the service folder, but a new service folder's own entry lives
        // in the one above.
        if (serviceMade && ::fsync(top.get()) != 0) return kIO;
        return kSuccess;
    }

private:
    static void wipe(std::vector<uint8_t>& bytes) {
        // Volatile keeps the compiler from dropping writes to memory that is not read again.
        // Clearing comes last, since the loop needs the size.
        volatile uint8_t* p = bytes.data();
        for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
        bytes.clear();
    }

    fs::path folder_;
};

}  // namespace

int createPrivateFile(int folder, const std::string& name, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    // For "token" in process 812 the first is ".token.new-812-0"; the id separates processes, the
    // counter threads.
    const std::string temporary =
        "." + name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    UniqueFd file(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return errno;
    // Takes the error by value, so errno is read before unlinkat can change it.
    const auto drop = [&](int error) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return error;
    };
    // Owner-only, and readable by the owner, before the first byte, whatever the umask made of it.
    if (::fchmod(file.get(), 0600) != 0) return drop(errno);
    // Synced before the rename, so that the final name can't come to stand for unwritten contents
    // after a crash.
    if (!writeAll(file.get(), bytes) || ::fsync(file.get()) != 0) return drop(errno);
    if (const int error = file.close()) return drop(error);
    // The check for an existing file and the move are one step, so of two concurrent adds one gets
    // EEXIST.
    if (::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) return drop(errno);
    return ::fsync(folder) == 0 ? 0 : errno;
}

bool readExactly(int fd, std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        // Reads by offset, whatever the descriptor's position: if 60 of 100 bytes come first, the
        // next call asks for 40 at 60.
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int createPrivateFile(const fs::path& file, std::string_view bytes) {
    // A bare file name has an empty parent, which open would reject.
    const fs::path parent = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return errno;
    return createPrivateFile(folder.get(), file.filename().string(), bytes);
}

std::unique_ptr<KeyStore> makeFileKeyStore(const fs::path& folder) { return std::make_unique<FileKeyStore>(folder); }

}  // namespace kestro
