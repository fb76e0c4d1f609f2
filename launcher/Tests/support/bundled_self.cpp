/*
 * Lays out an app bundle around a program and runs single tests of a program in a child process.
 * placeSelfInBundle() finds the running test program and hands it to placeInBundle(), whose
 * returned path can then be given to runOneTest().
 */
#include "bundled_self.h"

#include "temp_dir.h"
#include "window/toolkit.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace kestro::test {

namespace fs = std::filesystem;

fs::path placeInBundle(const fs::path& executable, const fs::path& app, const std::string& name,
                       const std::optional<std::string>& infoJson) {
    const fs::path macos = app / "Contents" / "MacOS";
    fs::create_directories(macos);
    // A hard link where the file system allows it; a symbolic link would lead back to the original.
    const auto place = [](const fs::path& file, const fs::path& copy) {
        std::error_code linkError;
        fs::create_hard_link(file, copy, linkError);
        // This also runs when the copy already exists, and copy_file then throws, so a name can't
        // be placed twice in one bundle.
        if (linkError) fs::copy_file(file, copy);
    };
    const fs::path copy = macos / name;
    place(executable, copy);
    // The launcher's window module goes with it.
    const fs::path module = executable.parent_path() / WindowToolkit::kModule;
    if (fs::exists(module)) place(module, macos / WindowToolkit::kModule);
    if (infoJson) writeFile(app / "Contents" / "Info.json", *infoJson);
    return copy;
}

fs::path placeSelfInBundle(const fs::path& app, const std::string& name, const std::optional<std::string>& infoJson) {
    // The link is resolved first, because the window module is looked for in the executable's own
    // folder.
    return placeInBundle(fs::read_symlink("/proc/self/exe"), app, name, infoJson);
}

ForkedResult runOneTest(const fs::path& program, const std::string& testName) {
    const std::string filter = "--gtest_filter=" + testName;
    return runForked([&] {
        const char* argv[] = {program.c_str(), filter.c_str(), "--gtest_also_run_disabled_tests", nullptr};
        ::execv(program.c_str(), const_cast<char* const*>(argv));
        // Reached only when execv fails; on success it doesn't return.
        throw std::system_error(errno, std::generic_category(), "cannot start " + program.string());
    });
}

}  // namespace kestro::test
