#pragma once

// Something other than the launcher's own file put where one of its files
// goes, for the tests that every opening of a file in its folders is safe:
// a FIFO nobody writes to, a 1 GiB sparse file, or a symbolic link to a file
// outside the launcher's folders (there, or missing). Header only.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kestro::test {

enum class Planted { fifo, sparse, link, danglingLink };

inline constexpr Planted kEveryPlanted[] = {Planted::fifo, Planted::sparse, Planted::link, Planted::danglingLink};
inline constexpr uint64_t kPlantedSparseBytes = uint64_t{1} << 30;
// More than any opening of a file takes: reading a planted file whole, or a good part of it, passes it.
inline constexpr long kMoreThanUsualKilobytes = 256 * 1024;

inline std::string describe(Planted kind) {
    switch (kind) {
    case Planted::fifo: return "a FIFO";
    case Planted::sparse: return "a 1 GiB sparse file";
    case Planted::link: return "a link to a file outside";
    case Planted::danglingLink: return "a link to a missing file outside";
    }
    return "?";
}

// Puts the kind at `file` (whatever was there goes); the links lead to
// `outside`, an existing file, and to `missing`, which must stay missing.
inline void plant(const std::filesystem::path& file, Planted kind, const std::filesystem::path& outside,
                  const std::filesystem::path& missing) {
    namespace fs = std::filesystem;
    fs::remove_all(file);
    fs::create_directories(file.parent_path());
    const auto failed = [&](const char* what) {
        throw std::system_error(errno, std::generic_category(), std::string(what) + " " + file.string());
    };
    switch (kind) {
    case Planted::fifo:
        if (::mkfifo(file.c_str(), 0600) != 0) failed("mkfifo");
        break;
    case Planted::sparse: {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) failed("open");
        const int truncated = ::ftruncate(fd, static_cast<off_t>(kPlantedSparseBytes));
        ::close(fd);
        if (truncated != 0) failed("ftruncate");
        break;
    }
    case Planted::link:
        fs::create_symlink(outside, file);
        break;
    case Planted::danglingLink:
        fs::create_symlink(missing, file);
        break;
    }
}

// The most memory this process has held at once (VmHWM), in KiB.
inline long ownPeakKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

}  // namespace kestro::test
