/*
 * Gives tests scratch folders, temporary environment values and whole-file reads and writes.
 * TempDir and ScopedEnv make their change in the constructor and undo it in the destructor, so
 * nested scopes unwind in reverse order. The text search walks a folder and reads its files
 * through readFile.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestro::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the six X's in place, so this string must be writable and holds the real
    // folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "kestro-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    // Resolves links in the temporary folder's own path, so path() equals what a program running
    // inside reports as its folder.
    path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
    // A forked child that exits runs the destructors of its copy of the parent's folders.
    if (::getpid() != owner_) return;
    std::error_code ignored;
    // Tests may leave folders without write access behind.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        // is_directory follows links, so the second test keeps a link's target outside the tree
        // from being changed. The access is added before the iterator's next step, which is when
        // it opens this folder.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // Copied at once, because the setenv or unsetenv below may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

void writeFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("could not write " + file.string());
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("could not read " + file.string());
    std::ostringstream bytes;
    // An empty file sets the fail bit on this stream, yet str() still gives the empty string, so
    // it isn't taken for an error.
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<std::string> filesHolding(const fs::path& folder, const std::string& text,
                                      const std::optional<fs::path>& skip) {
    std::vector<std::string> found;
    if (!fs::exists(folder)) return found;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        // Only stops the descent on the next step. Paths are compared as spelled, so skip has to
        // begin with folder as it was passed in.
        if (skip && it->path() == *skip) it.disable_recursion_pending();
        // is_regular_file follows links too, so a link to a file needs its own test to be left
        // out.
        if (!it->is_regular_file() || it->is_symlink()) continue;
        if (readFile(it->path()).find(text) != std::string::npos) found.push_back(it->path().string());
    }
    return found;
}

}  // namespace kestro::test
