/*
 * Keeps SHA-256 digests in a small text file, one line per hashed file, and answers from it while
 * a file's stat data equals what was recorded. sha256 compares the opened file with the memo
 * first; a match returns without hashing, and a new hash equal to the expected one goes to record.
 * remember goes to record directly, with a digest its caller vouches for. record rewrites the
 * whole memo through load and store under one mutex, which is not held while a file is hashed.
 */
#include "foundation/digest_memo.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestro::DigestMemo {

namespace fs = std::filesystem;

namespace {

// record puts the newest entry first, so with 16 stored a new path keeps the first 15 and drops
// the last, the one recorded longest ago.
constexpr size_t kMaxEntries = 16;
constexpr uint64_t kMaxMemoBytes = 64 * 1024;

// What the kernel says about a file's content without reading it.
struct Facts {
    uint64_t device = 0, inode = 0, size = 0;
    // A program can set the modification time back after a write, but the kernel moves the change
    // time on itself, so both are compared.
    int64_t modified = 0, modifiedNs = 0, changed = 0, changedNs = 0;
    bool operator==(const Facts&) const = default;
};

struct Entry {
    std::string digest;
    Facts facts;
    std::string path;
};

Facts factsOf(const struct stat& st) {
    return Facts{static_cast<uint64_t>(st.st_dev),  static_cast<uint64_t>(st.st_ino),
                 static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec,
                 st.st_mtim.tv_nsec,                st.st_ctim.tv_sec,
                 st.st_ctim.tv_nsec};
}

// Never destroyed, so a thread still running while the process exits finds a valid mutex. It
// orders the threads of this process only.
std::mutex& memoLock() {
    static std::mutex& lock = *new std::mutex;
    return lock;
}

// Takes one number and the blank after it off the line: "2049 77 x" gives 2049 and leaves "77 x".
// The whole field must parse, so "12x", an empty field, an overflow or a minus sign for an
// unsigned type fails and leaves the line as it was.
template <typename T>
bool number(std::string_view& line, T& out) {
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return false;
    const auto [end, error] = std::from_chars(line.data(), line.data() + blank, out);
    if (error != std::errc() || end != line.data() + blank) return false;
    line.remove_prefix(blank + 1);
    return true;
}

// Upper-case digits fail here, so callers lower the text first.
bool hexDigest(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The entries of a memo that is a regular file of this user's, written by
// no one else; nothing from any other file.
std::vector<Entry> load(const fs::path& memo) {
    const FileRead read = readRegularFile(memo, kMaxMemoBytes, /*followLinks=*/false);
    // 0600 & 077 is 0 and passes; 0644 leaves 044, and the memo then counts as empty.
    if (!read || read.info.st_uid != ::geteuid() || (read.info.st_mode & 077) != 0) return {};
    std::vector<Entry> entries;
    std::string_view rest = read.bytes;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        if (end == std::string_view::npos) break;  // a cut last line counts for nothing
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        Entry entry;
        const size_t blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        entry.digest = line.substr(0, blank);
        line.remove_prefix(blank + 1);
        Facts& f = entry.facts;
        // The fields are read in the order store writes them, each call consuming its own. A bad
        // line is skipped alone. The path comes last because it may contain blanks: it is whatever
        // remains.
        if (!hexDigest(entry.digest) || !number(line, f.device) || !number(line, f.inode) || !number(line, f.size) ||
            !number(line, f.modified) || !number(line, f.modifiedNs) || !number(line, f.changed) ||
            !number(line, f.changedNs) || line.empty())
            continue;
        entry.path = line;
        entries.push_back(std::move(entry));
    }
    return entries;
}

void store(const fs::path& memo, const std::vector<Entry>& entries) {
    std::string text;
    for (const Entry& e : entries) {
        const Facts& f = e.facts;
        text += e.digest + ' ' + std::to_string(f.device) + ' ' + std::to_string(f.inode) + ' ' +
                std::to_string(f.size) + ' ' + std::to_string(f.modified) + ' ' + std::to_string(f.modifiedNs) + ' ' +
                std::to_string(f.changed) + ' ' + std::to_string(f.changedNs) + ' ' + e.path + '\n';
    }
    // load ignores a memo that group or others have any rights to, so a wider mode here would make
    // every entry useless.
    writeFileAtomic(memo, text, WriteOptions{.mode = 0600});
}

// The file's path as the memo keys it: absolute, one line.
std::optional<std::string> key(const fs::path& file) {
    std::string path = fs::absolute(file).lexically_normal().string();
    // A newline would end the entry's line early in load, so such a file is never remembered and
    // is hashed each time.
    if (path.find('\n') != std::string::npos) return std::nullopt;
    return path;
}

// Loading and storing happen under one lock, so that two threads can't lose each other's entries.
// The caller must not hold memoLock already. An older entry of the same path is replaced.
void record(const fs::path& memo, const std::string& path, const std::string& digest, const Facts& facts) {
    const std::lock_guard held(memoLock());
    std::vector<Entry> entries{{digest, facts, path}};
    for (Entry& entry : load(memo))
        if (entry.path != path && entries.size() < kMaxEntries) entries.push_back(std::move(entry));
    store(memo, entries);
}

}  // namespace

fs::path at(const fs::path& root) { return root / "verified-digests"; }

std::string sha256(const fs::path& memo, const fs::path& file, std::string_view expected, bool* hashed) {
    if (hashed) *hashed = false;
    const OpenedFile opened = openRegularFile(file);
    if (!opened) throw PlatformError("posix", opened.error != 0 ? opened.error : EINVAL,
                                     "Could not read " + file.string() + ": " + opened.reason());
    const UniqueFd& fd = opened.fd;
    const struct stat& before = opened.info;
    const std::string wanted = asciiLower(expected);
    const auto path = key(file);
    // An expected text that is no digest skips the memo, but the file is still hashed.
    if (path && hexDigest(wanted)) {
        std::vector<Entry> entries;
        {
            const std::lock_guard held(memoLock());
            entries = load(memo);
        }
        // A remembered digest other than the wanted one is not returned, so a mismatch is always
        // reported from a new hash.
        for (const Entry& entry : entries)
            if (entry.path == *path && entry.digest == wanted && entry.facts == factsOf(before)) return wanted;
    }
    std::string digest = sha256Descriptor(fd.get(), file);
    if (hashed) *hashed = true;
    struct stat after{};
    // A write during the hashing could mix old and new bytes in the digest. Equal facts before and
    // after, from the same descriptor, are required before it is remembered.
    if (path && digest == wanted && ::fstat(fd.get(), &after) == 0 && factsOf(after) == factsOf(before)) {
        // The digest is already known, so a memo that can't be written must not fail the call.
        try {
            record(memo, *path, digest, factsOf(after));
        } catch (const std::exception&) {
        }
    }
    return digest;
}

void remember(const fs::path& memo, const fs::path& file, std::string_view digest) noexcept {
    try {
        const std::string lower = asciiLower(digest);
        const auto path = key(file);
        struct stat st{};
        // The facts are taken now, not when the caller checked the bytes, so the file must stay
        // unchanged between that check and this call.
        if (!path || !hexDigest(lower) || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        record(memo, *path, lower, factsOf(st));
    } catch (const std::exception&) {
    }
}

}  // namespace kestro::DigestMemo
