#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace kestro::test {

// A fresh folder under the system's temporary folder, removed with its contents at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
    pid_t owner_ = ::getpid();
};

// Sets (or, with none, unsets) an environment variable for the scope and puts the old value back after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Writes bytes to a file, creating its parent folders.
void writeFile(const std::filesystem::path& file, const std::string& bytes);

// The whole file as text.
std::string readFile(const std::filesystem::path& file);

// Every file under the folder (links not followed, nothing below `skip`)
// whose bytes hold the text, as paths; none when the folder is missing.
std::vector<std::string> filesHolding(const std::filesystem::path& folder, const std::string& text,
                                      const std::optional<std::filesystem::path>& skip = std::nullopt);

}  // namespace kestro::test
