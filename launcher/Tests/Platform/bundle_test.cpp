/*
 * Pins down how a JSON information list is read and how a program finds the bundle it runs from.
 * The parsing and path rules are checked directly, with files in temporary folders where they are
 * needed. The main bundle depends on the running process, so its test starts this test program
 * again as a child, from inside a bundle and from outside one, and compares the line the child
 * prints.
 */
#include "Platform/bundle.h"

#include "support/bundled_self.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestro;
using kestro::test::TempDir;
using testing::HasSubstr;
namespace fs = std::filesystem;

TEST(InfoList, OnlyStringsCountAsValues) {
    const auto info = InfoList::parse(R"({
        "CFBundleVersion": "1207",
        "KestroBackendURL": "  https://b.example \n",
        "KestroLauncherPublished": true,
        "Number": 1207,
        "Null": null,
        "List": ["a"],
        "Object": {"a": "b"},
        "Empty": ""
    })");
    EXPECT_EQ(info.text("CFBundleVersion"), "1207");
    EXPECT_EQ(info.text("KestroBackendURL"), "  https://b.example \n");  // kept as written
    EXPECT_EQ(info.text("Empty"), "");
    // A value of another type reads just like an absent key: the number 1207 is not turned into
    // "1207".
    for (const char* missing : {"KestroLauncherPublished", "Number", "Null", "List", "Object", "Absent"})
        EXPECT_EQ(info.text(missing), std::nullopt) << missing;
}

TEST(InfoList, AnythingButAJsonObjectIsNoList) {
    // Valid JSON that isn't an object, such as the array or null, gives the same empty list as
    // broken text like the object without its closing brace.
    for (const char* text : {"", "not json", "[\"CFBundleVersion\", \"1\"]", "\"1207\"", "{\"a\": \"b\"", "null"})
        EXPECT_TRUE(InfoList::parse(text).empty()) << text;

    TempDir dir;
    EXPECT_TRUE(InfoList::read(dir / "missing.json").empty());
    // A path that exists but can't be read as a file gives an empty list too, not an exception.
    fs::create_directories(dir / "folder.json");
    EXPECT_TRUE(InfoList::read(dir / "folder.json").empty());
    test::writeFile(dir / "Info.json", R"({"CFBundleVersion": "3"})");
    EXPECT_EQ(InfoList::read(dir / "Info.json").text("CFBundleVersion"), "3");
}

TEST(Bundle, AnExecutableInContentsMacOSBelongsToItsAppFolder) {
    TempDir dir;
    test::writeFile(dir / "Kestro.app/Contents/Info.json", R"({"CFBundleVersion": "42"})");

    // No executable was written here: the shape of the path alone decides, and only the
    // information list is read from disk.
    const Bundle app = Bundle::ofExecutable(dir / "Kestro.app/Contents/MacOS/KestroLauncher");
    EXPECT_TRUE(app.isAppBundle());
    EXPECT_EQ(app.url(), dir / "Kestro.app");
    EXPECT_EQ(app.info().text("CFBundleVersion"), "42");

    // Nothing exists at this path, yet it is still an app bundle, just one with an empty list. A
    // leading dot in the folder's name makes no difference.
    const Bundle candidate = Bundle::ofExecutable(dir / ".Kestro-candidate.app/Contents/MacOS/KestroLauncher");
    EXPECT_TRUE(candidate.isAppBundle());
    EXPECT_TRUE(candidate.info().empty());

    // Each path misses part of the shape "X.app/Contents/MacOS/program": the .app ending, the
    // MacOS folder, its right name, or all the folders. The URL then falls back to the folder
    // holding the executable.
    for (const char* path : {"Kestro/Contents/MacOS/KestroLauncher", "Kestro.app/Contents/KestroLauncher",
                             "Kestro.app/Contents/bin/KestroLauncher", "KestroLauncher"}) {
        const Bundle plain = Bundle::ofExecutable(dir / path);
        EXPECT_FALSE(plain.isAppBundle()) << path;
        EXPECT_EQ(plain.url(), (dir / path).parent_path()) << path;
        EXPECT_TRUE(plain.info().empty()) << path;
    }
}

// Run in a child by the test below: prints what the running program finds.
TEST(BundleChild, DISABLED_PrintMainBundle) {
    // The DISABLED_ prefix keeps this out of an ordinary run. The parent test matches this line's
    // text, so the two have to change together.
    std::printf("main-bundle=%s app=%d version=%s\n", Bundle::main().url().c_str(), Bundle::main().isAppBundle(),
                Bundle::main().info().text("CFBundleVersion").value_or("(none)").c_str());
}

TEST(Bundle, TheMainBundleIsFoundFromTheRunningExecutable) {
    TempDir dir;
    const fs::path program = test::placeSelfInBundle(dir / "Kestro.app", "KestroLauncher",
                                                     R"({"CFBundleVersion": "1207"})");
    // Started through a symbolic link elsewhere, the program still finds its bundle.
    fs::create_directories(dir / "bin");
    fs::create_symlink(program, dir / "bin/kestro");
    auto result = test::runOneTest(dir / "bin/kestro", "BundleChild.DISABLED_PrintMainBundle");
    EXPECT_EQ(result.status, 0);
    // The path expected is the real bundle's, not bin/, where the link is. The closing newline
    // makes sure the version ends there.
    EXPECT_THAT(result.out, HasSubstr("main-bundle=" + (dir / "Kestro.app").string() + " app=1 version=1207\n"));

    // Outside a bundle: the executable's folder, and no information list.
    const fs::path loose = dir / "loose";
    fs::create_directories(loose);
    // A real copy, since a link would lead back into the bundle.
    fs::copy_file(program, loose / "KestroLauncher");
    result = test::runOneTest(loose / "KestroLauncher", "BundleChild.DISABLED_PrintMainBundle");
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, HasSubstr("main-bundle=" + loose.string() + " app=0 version=(none)\n"));
}
