#include "launch/launcher.h"

#include "base/files.h"
#include "foundation/download.h"

#include <sys/stat.h>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// "<entries>:<bytes>" of a folder's own entries, not looking inside them;
// an entry that can't be looked at counts 0 bytes, a folder that can't be read "0:0".
std::string entriesAndBytes(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator entry(folder, error);
    uint64_t count = 0;
    uint64_t bytes = 0;
    for (const fs::directory_iterator end; !error && entry != end; entry.increment(error)) {
        ++count;
        struct stat info {};
        if (::lstat(entry->path().c_str(), &info) == 0) bytes += static_cast<uint64_t>(info.st_size);
    }
    if (error) return "0:0";
    return std::to_string(count) + ":" + std::to_string(bytes);
}

}  // namespace

std::string Launcher::setupProgress() const {
    const LauncherPaths current = paths();
    const fs::path app = current.app();
    std::string flags;
    for (const fs::path& path : {app, app / ".git", app / "node_modules"}) flags += pathExists(path) ? "1" : "0";
    return std::to_string(Net::receivedBytes()) + "|" + entriesAndBytes(current.root / "runtimes") + "|" +
           entriesAndBytes(app / ".git-hydrate" / "objects" / "pack") + "|" + flags + "|" +
           state.current().bundleCommit.value_or("");
}

}  // namespace kestro
