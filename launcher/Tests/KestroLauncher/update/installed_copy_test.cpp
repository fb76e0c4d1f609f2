/*
 * Checks two rules about bundle paths. `InstalledCopy::of` leads from a staged `.X-candidate.app`
 * to `X.app` only when that sibling exists in the same folder, while `registrable` is asked about
 * paths the test never creates.
 */
#include "update/installed_copy.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace kestro;
using kestro::test::TempDir;
namespace fs = std::filesystem;

TEST(InstalledCopy, AStagedCandidateLeadsToItsInstalledSibling) {
    TempDir dir;
    fs::create_directories(dir / "Kestro.app");
    fs::create_directories(dir / ".Kestro-candidate.app");
    fs::create_directories(dir / ".Other-candidate.app");

    EXPECT_EQ(InstalledCopy::of(dir / ".Kestro-candidate.app"), dir / "Kestro.app");
    EXPECT_EQ(InstalledCopy::of(dir / ".Other-candidate.app"), std::nullopt);  // no Other.app beside it
    // Each name misses one part of the pattern: the leading dot, the `-candidate` ending, the
    // `.app` ending, or it points inside the bundle.
    for (const char* name : {"Kestro.app", "Kestro-candidate.app", ".Kestro-candidate", ".Kestro-update-1.app",
                             ".Kestro-candidate.app/Contents"})
        EXPECT_EQ(InstalledCopy::of(dir / name), std::nullopt) << name;
}

TEST(InstalledCopy, OnlyAppBundlesOutsideMountedMediaAreRegistrable) {
    // `media` counts only at the root, so `/home/me/media` passes, and `/opt/../mnt/x` is judged
    // as `/mnt/x`.
    const std::pair<const char*, bool> cases[] = {
        {"/opt/Kestro.app", true},
        {"/home/me/Applications/Kestro.app", true},
        {"/opt/Kestro.app/", true},
        {"/home/me/media/Kestro.app", true},
        {"/media/me/usb/Kestro.app", false},
        {"/run/media/me/usb/Kestro.app", false},
        {"/mnt/Kestro.app", false},
        {"/opt/../mnt/x/Kestro.app", false},
        {"/mnt", false},
        {"/opt/Kestro", false},
        {"/opt/Kestro.App", false},
        {"/opt/bin", false},
    };
    for (const auto& [path, registrable] : cases) EXPECT_EQ(InstalledCopy::registrable(path), registrable) << path;
}
