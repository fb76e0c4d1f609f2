#include "Platform/library_loader.h"

#include "base/files.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>

using namespace kestro;
using kestro::test::TempDir;
namespace fs = std::filesystem;

TEST(LibraryLoader, ALibraryOpenAtADescriptorIsLoadedWhateverIsAtItsPathNow) {
    TempDir dir;
    // A copy of a library every Debian system has, so that its file is this test's own.
    const fs::path library = dir / "libkept.so";
    fs::copy_file("/lib/x86_64-linux-gnu/libz.so.1", library);
    UniqueFd held(::open(library.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    // Another file renamed over it.
    test::writeFile(dir / "next", "no library");
    fs::rename(dir / "next", library);

    LibraryLoader byPath(library.c_str());
    EXPECT_FALSE(byPath.ok());
    LibraryLoader loaded(held.get(), library.string());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    const char* (*version)() = nullptr;
    loaded.resolve("zlibVersion", version);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_NE(version(), nullptr);

    // What isn't a library fails with the name given.
    UniqueFd other(::open(library.c_str(), O_RDONLY | O_CLOEXEC));
    LibraryLoader refused(other.get(), "kestro-window.so");
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("kestro-window.so: ")) << refused.error();
}
