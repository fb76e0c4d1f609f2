/*
 * Walks a bundle's folder once through open descriptors into a sorted list of entries, then hashes
 * that list into an identity or tests each entry against the rules for a passing bundle. `walk`
 * opens the folder and starts the recursive `walkFolder`, which hands regular files to
 * `readEntry`; the public functions build on that one result. Failures travel up as text, with
 * nullopt for success inside the walk, and the first one ends it. The Pass owns the descriptors
 * until a successful caller moves the two wanted ones into its Examined.
 */
#include "Platform/code_check.h"

#include "Platform/bundle.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <variant>
#include <vector>

namespace kestro::CodeCheck {

namespace {

constexpr int deepest = 128;  // folder levels below the bundle

// A folder leaves `data` empty; its contents appear as entries of their own.
struct Entry {
    std::string path;  // relative, "/" between components; "." for the bundle's folder
    char type = 'f';   // 'd' folder, 'f' regular file, 'l' symbolic link
    mode_t mode = 0;   // every mode bit, the type's left out
    std::string data;  // a file's SHA-256, a link's target
};

// What one pass found.
struct Pass {
    UniqueFd root;               // the bundle's folder
    std::vector<Entry> entries;  // sorted by path
    UniqueFd executable;
    UniqueFd windowModule;
    std::optional<std::string> info;  // Contents/Info.json's bytes, when it is a file
};

// Names come from the bundle itself, so they go through escapeControl before they enter a one-line
// message.
std::string shown(std::string_view path) { return escapeControl(path); }

// Reads the regular file `name` in the open folder through one descriptor,
// checked on that descriptor: its mode and content's digest go into the entry.
std::optional<std::string> readEntry(int folder, const std::string& name, Entry& entry, Pass& pass) {
    // Non-blocking, so that a pipe put there meanwhile can't hold the pass.
    UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return "could not read " + shown(entry.path) + ": " + errnoText(errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return "could not look at " + shown(entry.path) + ": " + errnoText(errno);
    // walkFolder saw a regular file under this name, but the name may have been replaced before
    // the open; only the descriptor tells what is being read.
    if (!S_ISREG(info.st_mode)) return shown(entry.path) + " changed while it was read";
    entry.mode = info.st_mode & 07777;
    try {
        // Kept in memory as well as hashed, so that the identifier `verify` parses comes from the
        // very bytes behind the digest.
        if (entry.path == "Contents/Info.json") {
            std::string bytes;
            if (!readAll(file.get(), bytes)) throw PlatformError::fromErrno(errno, "Could not read " + entry.path);
            entry.data = Sha256::hex(bytes);
            pass.info = std::move(bytes);
        } else {
            entry.data = sha256Descriptor(file.get(), entry.path);
        }
    } catch (const PlatformError& failure) {
        return "could not read " + shown(entry.path) + ": " + errnoText(failure.code());
    }
    if (entry.path == executable) pass.executable = std::move(file);
    if (entry.path == windowModule) pass.windowModule = std::move(file);
    return std::nullopt;
}

// Reads the folder open at `folder` and everything below it, links not followed.
std::optional<std::string> walkFolder(int folder, const std::string& prefix, int depth, Pass& pass) {
    // The bundle's folder is depth 0, so a folder at level 128 is still read and one at 129 ends
    // the pass. This also bounds the open descriptors, since each level keeps its folder open
    // while those below it are read.
    if (depth > deepest) return "it is nested more than " + std::to_string(deepest) + " folders deep";
    std::vector<std::string> names;
    try {
        names = folderNames(folder, prefix);
    } catch (const PlatformError& failure) {
        return "could not read " + shown(prefix) + ": " + errnoText(failure.code());
    }
    for (const std::string& name : names) {
        // No leading slash at the top level: "Contents", then "Contents/MacOS". The comparisons
        // with `executable`, `windowModule` and "Contents/Info.json" depend on this form.
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return "could not look at " + shown(path) + ": " + errnoText(errno);
        // This mode is final only for links; folders and files replace it with the one read from
        // their open descriptor.
        Entry entry{path, 'f', info.st_mode & 07777, {}};
        if (S_ISDIR(info.st_mode)) {
            entry.type = 'd';
            UniqueFd child(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid()) return "could not read " + shown(path) + ": " + errnoText(errno);
            if (::fstat(child.get(), &info) != 0) return "could not look at " + shown(path) + ": " + errnoText(errno);
            entry.mode = info.st_mode & 07777;
            pass.entries.push_back(entry);
            if (auto failure = walkFolder(child.get(), path, depth + 1, pass)) return failure;
        } else if (S_ISLNK(info.st_mode)) {
            entry.type = 'l';
            // readlinkat cuts a long target without an error, so the spare byte reveals one that
            // grew. With a reported size of 10 the buffer holds 11: a result of 10 is complete,
            // while 11 may be cut and gives EOVERFLOW.
            std::string target(static_cast<size_t>(info.st_size) + 1, '\0');
            const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<size_t>(n) >= target.size())
                return "could not read the link " + shown(path) + ": " + errnoText(n < 0 ? errno : EOVERFLOW);
            target.resize(static_cast<size_t>(n));
            entry.data = std::move(target);
            pass.entries.push_back(std::move(entry));
        } else if (S_ISREG(info.st_mode)) {
            if (auto failure = readEntry(folder, name, entry, pass)) return failure;
            pass.entries.push_back(std::move(entry));
        } else {
            return shown(path) + " is neither a file, a folder nor a link";
        }
    }
    return std::nullopt;
}

std::variant<Pass, std::string> walk(const std::filesystem::path& bundle) {
    UniqueFd root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) return "could not open " + shown(bundle.string()) + ": " + errnoText(errno);
    struct stat info {};
    if (::fstat(root.get(), &info) != 0) return "could not look at " + shown(bundle.string()) + ": " + errnoText(errno);
    Pass pass;
    pass.entries.push_back(Entry{".", 'd', info.st_mode & 07777, {}});
    pass.root = std::move(root);
    if (auto failure = walkFolder(pass.root.get(), "", 0, pass)) return *failure;
    // The identity depends on this order, which must not vary with how the folders were listed.
    // Whole paths are compared, so "Contents-x" comes before "Contents/a", because '-' sorts below
    // '/'.
    std::sort(pass.entries.begin(), pass.entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return pass;
}

// Hashes type, mode, path and data, each ended by a NUL, for example "f", "0644", the path and the
// digest. Neither paths nor link targets can contain a NUL, so different lists can't run together
// into the same bytes. Changing this layout changes the identity of every bundle.
std::string identityOf(const std::vector<Entry>& entries) {
    Sha256 listing;
    for (const Entry& entry : entries) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(entry.mode));
        listing.update(std::string{entry.type, '\0'} + mode + std::string(1, '\0'));
        listing.update(entry.path);
        listing.update(std::string_view("\0", 1));
        listing.update(entry.data);
        listing.update(std::string_view("\0", 1));
    }
    return listing.finishHex();
}

// Whether a link's target, read from the link's folder, stays inside the bundle without following links.
bool staysInsideByName(const std::string& linkPath, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string_view> parts;
    std::string_view folder = linkPath;
    const size_t slash = folder.rfind('/');
    folder = slash == std::string_view::npos ? std::string_view() : folder.substr(0, slash);
    // Applies a path to `parts`, which carries over from the link's folder to its target. For
    // Contents/MacOS/x with target "../../y", the two folders are pushed and popped again, leaving
    // "y" inside; a third ".." would find nothing to pop and fail, even if later components led
    // back in.
    auto push = [&](std::string_view path) {
        while (!path.empty()) {
            const size_t end = path.find('/');
            const std::string_view part = path.substr(0, end);
            path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (parts.empty()) return false;
                parts.pop_back();
            } else {
                parts.push_back(part);
            }
        }
        return true;
    };
    return push(folder) && push(target);
}

// Where following the link from the bundle's folder leads: 0 inside, else an errno
// value (EXDEV: it leaves the bundle; ENOENT: nothing is there).
int resolvesInside(int root, const std::string& linkPath) {
    // Zeroed because the kernel refuses a non-zero mode when no file is being created. O_PATH
    // locates the target without opening it for reading, and without O_NOFOLLOW the final link is
    // followed too.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root, linkPath.c_str(), &how, sizeof how);
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
        return 0;
    }
    return errno;
}

// The identifier of a requirement `identifier "<id>"`; none for any other form.
std::optional<std::string> requiredIdentifier(std::string_view requirement) {
    std::string_view rule = trimWhitespace(requirement);
    constexpr std::string_view keyword = "identifier";
    if (!rule.starts_with(keyword)) return std::nullopt;
    rule = trimSpacesTabs(rule.substr(keyword.size()));
    // Three characters are two quotes around at least one more; a lone quote would otherwise count
    // as both front and back.
    if (rule.size() < 3 || rule.front() != '"' || rule.back() != '"') return std::nullopt;
    const std::string_view id = rule.substr(1, rule.size() - 2);
    // An inner quote means a longer rule, such as `identifier "a" and "b"`, which must not be
    // taken for one odd identifier.
    if (id.empty() || id.find('"') != std::string_view::npos) return std::nullopt;
    return std::string(id);
}

}  // namespace

std::variant<Examined, std::string> examine(const std::filesystem::path& bundle) {
    auto walked = walk(bundle);
    if (auto* failure = std::get_if<std::string>(&walked)) return std::move(*failure);
    Pass& pass = std::get<Pass>(walked);
    return Examined{identityOf(pass.entries), std::move(pass.executable), std::move(pass.windowModule)};
}

std::optional<std::string> verify(const std::filesystem::path& bundle, std::string_view requirement,
                                  bool signedThisCheck, Examined* examined) {
    // These two refusals come before the walk, so nothing of the bundle is read when they apply.
    if (!signedThisCheck) return "the release's signature did not verify in this check";
    const auto identifier = requiredIdentifier(requirement);
    if (!identifier) return "the code requirement isn't one this system checks: " + escapeControl(requirement);
    auto walked = walk(bundle);
    if (auto* failure = std::get_if<std::string>(&walked)) return *failure;
    Pass& pass = std::get<Pass>(walked);
    const auto& entries = pass.entries;
    for (const Entry& entry : entries) {
        if (entry.type == 'l') {
            if (!staysInsideByName(entry.path, entry.data))
                return shown(entry.path) + " is a link that leads outside the bundle";
            // The check by name takes each component literally, but one of them may itself be a
            // link that leads elsewhere. The kernel follows the whole chain, and also finds
            // targets that don't exist.
            const int code = resolvesInside(pass.root.get(), entry.path);
            if (code == EXDEV) return shown(entry.path) + " is a link that leads outside the bundle";
            // Without openat2, the check by name above stands alone.
            if (code != 0 && code != ENOSYS && code != EPERM)
                return shown(entry.path) + " is a link that leads nowhere inside the bundle (" + errnoText(code) + ")";
            // Links skip the mode tests below: Linux reports them as 0777, which would count as
            // writable by anyone.
            continue;
        }
        if (entry.path == ".") {
            if ((entry.mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWOTH)) != 0)
                return "the bundle's folder is set-ID, sticky or writable by anyone";
            continue;
        }
        if ((entry.mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0)
            return shown(entry.path) + " is set-user-ID, set-group-ID or sticky";
        if ((entry.mode & S_IWOTH) != 0) return shown(entry.path) + " is writable by anyone";
    }

    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [](const Entry& entry) { return entry.path == executable; });
    // A link at this path is refused even when it leads to an executable inside the bundle. Only
    // the owner's execute bit counts.
    if (found == entries.end() || found->type != 'f' || (found->mode & S_IXUSR) == 0)
        return std::string(executable) + " is not an executable file";
    // Set only by readEntry, so a link or folder of that name leaves it empty as well.
    if (!pass.info) return "Contents/Info.json is not a file";
    const auto named = InfoList::parse(*pass.info).text("CFBundleIdentifier");
    // Compares two optionals: `identifier` holds a value here, so a missing name is unequal and
    // gets refused.
    if (named != identifier)
        return "the bundle's identifier is " + (named ? "\"" + escapeControl(*named) + "\"" : std::string("missing")) +
               ", not \"" + escapeControl(*identifier) + "\"";
    // Reached only after every check, so a refused bundle leaves the caller's `examined`
    // untouched. The identity is computed only when asked for.
    if (examined)
        *examined = Examined{identityOf(entries), std::move(pass.executable), std::move(pass.windowModule)};
    return std::nullopt;
}

std::optional<std::string> identity(const std::filesystem::path& bundle) {
    auto examined = examine(bundle);
    // Only the text is moved out; the descriptors close with `examined` on return.
    if (auto* found = std::get_if<Examined>(&examined)) return std::move(found->identity);
    return std::nullopt;
}

}  // namespace kestro::CodeCheck
