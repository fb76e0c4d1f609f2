/*
 * Pins down code signing on a system that can't check signatures. Verification has to fail for
 * every bundle tried, however complete it looks, while ad hoc signing reports success and leaves
 * the files as they were. A result code of 0 means success, so callers can tell the two apart by
 * the code alone.
 */
#include "Platform/code_signing.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace kestro;
using kestro::test::TempDir;
using kestro::test::writeFile;
namespace fs = std::filesystem;

namespace {

// A bundle laid out as a signed one would be, signature files and all.
fs::path wellFormedBundle(const TempDir& dir) {
    const fs::path app = dir / "Engine.app";
    writeFile(app / "Contents" / "MacOS" / "kestro-engine", "#!/bin/sh\n");
    fs::permissions(app / "Contents" / "MacOS" / "kestro-engine", fs::perms(0755));
    writeFile(app / "Contents" / "Info.plist", "<plist/>");
    writeFile(app / "Contents" / "_CodeSignature" / "CodeResources", "<plist/>");
    // Read back after signing to show that the signature folder was left alone.
    writeFile(app / "Contents" / "_CodeSignature" / "test-requirement", "anchor apple generic");
    return app;
}

}  // namespace

TEST(CodeSigning, TheLauncherUsesTheSystemsWhenNoTestReplacesIt) {
    // Compares addresses: it has to be the very same object, not one that behaves alike.
    EXPECT_EQ(&codeSigning(), &systemCodeSigning());
}

TEST(CodeSigning, VerificationFailsClosedWhateverTheBundleLooksLike) {
    TempDir dir;
    // A complete bundle, a path that doesn't exist and a plain folder all get the same answer, so
    // the message says nothing about the bundle.
    const fs::path bundles[] = {wellFormedBundle(dir), dir / "missing.app", dir.path()};
    for (const fs::path& bundle : bundles) {
        const SigningResult result = systemCodeSigning().verify(bundle, "anchor apple generic");
        EXPECT_NE(result.code, 0) << bundle;
        EXPECT_EQ(result.message, "code signatures can't be checked on this system");
    }
    // Engine.app is still there from the list above. An empty requirement must not count as one
    // that is met.
    EXPECT_NE(systemCodeSigning().verify(dir / "Engine.app", "").code, 0);
}

TEST(CodeSigning, AdHocSigningChangesNothing) {
    TempDir dir;
    const fs::path app = wellFormedBundle(dir);
    // Taken before signing, since a rewrite of the executable would show as a newer time.
    const auto before = fs::last_write_time(app / "Contents" / "MacOS" / "kestro-engine");
    const SigningResult result = systemCodeSigning().signAdHoc(app);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(fs::last_write_time(app / "Contents" / "MacOS" / "kestro-engine"), before);
    EXPECT_EQ(test::readFile(app / "Contents" / "_CodeSignature" / "test-requirement"), "anchor apple generic");
}
