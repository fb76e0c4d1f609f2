/*
 * Checks the inspection a bundle has to pass before it is used: its contents and identifier, the
 * outcome of a signature check made elsewhere, and an identity computed over its files, modes and
 * links. The tests start from one small good bundle and spoil or change one thing at a time. The
 * same good bundle has to pass, or give the same identity, beforehand, so that a different result
 * can be put down to that one change. The last test covers the open files a pass hands out.
 */
#include "Platform/code_check.h"

#include "support/file_mode.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestro;
using kestro::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The one form of requirement accepted here: a single identifier, which the bundle's
// CFBundleIdentifier has to equal.
const std::string rule = "identifier \"com.kestro.launcher\"";

// A bundle that passes: the executable, its information list and a few resources.
fs::path makeBundle(const fs::path& app) {
    // The text matters: a later test reads it back through the open file to tell this executable
    // from its replacement.
    test::writeFile(app / "Contents/MacOS/KestroLauncher", "#!/bin/sh\necho 121\n");
    ::chmod((app / "Contents/MacOS/KestroLauncher").c_str(), 0755);
    test::writeFile(app / "Contents/Info.json",
                    R"({"CFBundleVersion":"121","CFBundleIdentifier":"com.kestro.launcher"})");
    test::writeFile(app / "Contents/Resources/Fonts/a.ttf", "font");
    // A relative link that stays inside the bundle, so a passing bundle shows that links as such
    // are allowed.
    fs::create_symlink("Fonts/a.ttf", app / "Contents/Resources/a.ttf");
    return app;
}

}  // namespace

TEST(CodeCheck, AWellFormedBundlePassesOnlyWithItsReleaseSignatureVerified) {
    TempDir dir;
    const fs::path app = makeBundle(dir / "Kestro.app");
    EXPECT_EQ(CodeCheck::verify(app, rule, true), std::nullopt);
    // Extra spaces and a trailing newline in the requirement don't count.
    EXPECT_EQ(CodeCheck::verify(app, " identifier  \"com.kestro.launcher\"\n", true), std::nullopt);
    // The last argument says whether the release's signature verified. Without that, even a bundle
    // with nothing else wrong is refused.
    EXPECT_EQ(CodeCheck::verify(app, rule, false), "the release's signature did not verify in this check");
}

TEST(CodeCheck, RefusesWhatCouldReachOutsideOrGainPrivileges) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        // Compared as a whole, so the wording and the path relative to the bundle are both fixed
        // by these cases.
        std::string failure;
    };
    // In the first case the link sits in Contents, so "../../x" climbs to Kestro.app and then to
    // the folder around it, which is outside.
    const Case cases[] = {
        {"link out", [](const fs::path& app) { fs::create_symlink("../../x", app / "Contents/out"); },
         "Contents/out is a link that leads outside the bundle"},
        {"absolute link", [](const fs::path& app) { fs::create_symlink("/etc/passwd", app / "Contents/abs"); },
         "Contents/abs is a link that leads outside the bundle"},
        {"out through a link",
         [](const fs::path& app) {
             // This link is harmless by itself: it leads from Resources to Contents. Followed
             // through it, "Resources/up/../.." goes to Contents, then Kestro.app, then outside.
             // Read as plain text the same path would seem to end in Contents, so links have to be
             // resolved step by step.
             fs::create_symlink("..", app / "Contents/Resources/up");
             fs::create_symlink("Resources/up/../..", app / "Contents/sneak");
         },
         "Contents/sneak is a link that leads outside the bundle"},
        {"dangling link", [](const fs::path& app) { fs::create_symlink("nothing", app / "Contents/gone"); },
         "Contents/gone is a link that leads nowhere inside the bundle (No such file or directory)"},
        {"setuid",
         [](const fs::path& app) { ::chmod((app / "Contents/MacOS/KestroLauncher").c_str(), 04755); },
         "Contents/MacOS/KestroLauncher is set-user-ID, set-group-ID or sticky"},
        {"setgid folder", [](const fs::path& app) { ::chmod((app / "Contents/Resources").c_str(), 02755); },
         "Contents/Resources is set-user-ID, set-group-ID or sticky"},
        {"world-writable",
         [](const fs::path& app) { ::chmod((app / "Contents/Resources/Fonts/a.ttf").c_str(), 0666); },
         "Contents/Resources/Fonts/a.ttf is writable by anyone"},
        {"fifo", [](const fs::path& app) { ::mkfifo((app / "Contents/pipe").c_str(), 0644); },
         "Contents/pipe is neither a file, a folder nor a link"},
        {"no executable", [](const fs::path& app) { fs::remove(app / "Contents/MacOS/KestroLauncher"); },
         "Contents/MacOS/KestroLauncher is not an executable file"},
        {"not executable",
         [](const fs::path& app) { ::chmod((app / "Contents/MacOS/KestroLauncher").c_str(), 0644); },
         "Contents/MacOS/KestroLauncher is not an executable file"},
        {"executable is a link",
         [](const fs::path& app) {
             // The link's target is a proper executable in the same folder, so being a link is the
             // only thing wrong.
             fs::rename(app / "Contents/MacOS/KestroLauncher", app / "Contents/MacOS/real");
             fs::create_symlink("real", app / "Contents/MacOS/KestroLauncher");
         },
         "Contents/MacOS/KestroLauncher is not an executable file"},
        {"other identifier",
         [](const fs::path& app) {
             test::writeFile(app / "Contents/Info.json", R"({"CFBundleIdentifier":"com.other.launcher"})");
         },
         "the bundle's identifier is \"com.other.launcher\", not \"com.kestro.launcher\""},
        {"no identifier", [](const fs::path& app) { test::writeFile(app / "Contents/Info.json", "{}"); },
         "the bundle's identifier is missing, not \"com.kestro.launcher\""},
    };
    for (const Case& c : cases) {
        // A fresh bundle for each case keeps one case's damage out of the next.
        TempDir dir;
        const fs::path app = makeBundle(dir / "Kestro.app");
        c.spoil(app);
        EXPECT_EQ(CodeCheck::verify(app, rule, true), c.failure) << c.name;
    }
    TempDir dir;
    const fs::path app = makeBundle(dir / "Kestro.app");
    // A requirement with more clauses is refused as a whole, even though its identifier part would
    // match.
    EXPECT_EQ(CodeCheck::verify(app, "anchor apple generic and identifier \"com.kestro.launcher\"", true),
              "the code requirement isn't one this system checks: anchor apple generic and identifier "
              "\"com.kestro.launcher\"");
    // The identifier comes from the requirement passed in; it isn't fixed in the check.
    EXPECT_EQ(CodeCheck::verify(app, "identifier \"com.other\"", true),
              "the bundle's identifier is \"com.kestro.launcher\", not \"com.other\"");
    // The bundle behind this link is good, but the bundle path itself must not be a link.
    fs::create_symlink(app, dir / "Link.app");
    EXPECT_NE(CodeCheck::verify(dir / "Link.app", rule, true), std::nullopt);
}

TEST(CodeCheck, TheIdentitySurvivesAMoveAndChangesWithAnyFileModeOrLink) {
    // Modes are part of the identity, so the umask is fixed to give every bundle made here the
    // same ones. Cases such as 0664 also need a different mode to start from.
    const test::ScopedUmask umask(022);
    TempDir dir;
    const fs::path app = makeBundle(dir / "Kestro.app");
    const auto identity = CodeCheck::identity(app);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->size(), 64u);
    // The whole folder gets a new name, so neither its name nor its place may count. It is moved
    // back because the end of the test uses it again.
    fs::rename(app, dir / ".Kestro-candidate.app");
    EXPECT_EQ(CodeCheck::identity(dir / ".Kestro-candidate.app"), identity);
    fs::rename(dir / ".Kestro-candidate.app", app);

    const std::pair<const char*, std::function<void(const fs::path&)>> changes[] = {
        {"file edited", [](const fs::path& a) { test::writeFile(a / "Contents/Resources/Fonts/a.ttf", "fonT"); }},
        {"exec bit", [](const fs::path& a) { ::chmod((a / "Contents/Resources/Fonts/a.ttf").c_str(), 0755); }},
        // Every other mode bit too, of a file, a folder or the bundle's own folder.
        {"set-user-ID", [](const fs::path& a) { ::chmod((a / "Contents/MacOS/KestroLauncher").c_str(), 04755); }},
        {"set-group-ID", [](const fs::path& a) { ::chmod((a / "Contents/MacOS/KestroLauncher").c_str(), 02755); }},
        {"sticky", [](const fs::path& a) { ::chmod((a / "Contents/MacOS/KestroLauncher").c_str(), 01755); }},
        {"writable by others", [](const fs::path& a) { ::chmod((a / "Contents/MacOS/KestroLauncher").c_str(), 0757); }},
        {"writable by the group", [](const fs::path& a) { ::chmod((a / "Contents/Info.json").c_str(), 0664); }},
        {"not readable by others", [](const fs::path& a) { ::chmod((a / "Contents/Info.json").c_str(), 0640); }},
        {"folder mode", [](const fs::path& a) { ::chmod((a / "Contents/Resources").c_str(), 0700); }},
        {"bundle folder mode", [](const fs::path& a) { ::chmod(a.c_str(), 0777); }},
        {"link target",
         [](const fs::path& a) {
             // The new target reaches the same file by another spelling, so it is the link's own
             // text that counts, not where it leads.
             fs::remove(a / "Contents/Resources/a.ttf");
             fs::create_symlink("Fonts/./a.ttf", a / "Contents/Resources/a.ttf");
         }},
        {"file added", [](const fs::path& a) { test::writeFile(a / "Contents/extra", ""); }},
        {"folder added", [](const fs::path& a) { fs::create_directory(a / "Contents/more"); }},
        {"renamed", [](const fs::path& a) { fs::rename(a / "Contents/Resources/Fonts", a / "Contents/Resources/Font"); }},
    };
    for (const auto& [name, change] : changes) {
        TempDir other;
        const fs::path copy = makeBundle(other / "Kestro.app");
        // A separately made copy has the same identity, so things like file times don't count, and
        // a difference after the change comes from the change alone.
        ASSERT_EQ(CodeCheck::identity(copy), identity);
        change(copy);
        const auto changed = CodeCheck::identity(copy);
        // An absent identity would also differ from the first one, so the comparison below means
        // something only once there is one.
        ASSERT_TRUE(changed) << name;
        EXPECT_NE(changed, identity) << name;
    }
    EXPECT_EQ(CodeCheck::identity(dir / "missing.app"), std::nullopt);
    ::mkfifo((app / "Contents/pipe").c_str(), 0644);
    // Something that is neither file, folder nor link leaves the bundle with no identity at all,
    // instead of one that passes over it.
    EXPECT_EQ(CodeCheck::identity(app), std::nullopt);
}

TEST(CodeCheck, TheExecutableAndWindowModuleUsedAreTheOnesThePassRead) {
    TempDir dir;
    const fs::path app = makeBundle(dir / "Kestro.app");
    test::writeFile(app / "Contents/MacOS/kestro-window.so", "window module 121");
    CodeCheck::Examined examined;
    ASSERT_EQ(CodeCheck::verify(app, rule, true, &examined), std::nullopt);
    EXPECT_EQ(examined.identity, CodeCheck::identity(app));
    ASSERT_TRUE(examined.executable.valid());
    ASSERT_TRUE(examined.windowModule.valid());
    // Close-on-exec keeps these descriptors from being inherited by a program the launcher starts.
    EXPECT_NE(::fcntl(examined.executable.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(examined.windowModule.get(), F_GETFD) & FD_CLOEXEC, 0);

    // Other files put in their places afterwards change the identity, not what the pass holds.
    test::writeFile(dir / "other", "#!/bin/sh\necho 999\n");
    // Renaming puts a new file under the name and leaves the old one to whoever holds it open.
    // Writing into the existing file instead would change the bytes the held descriptor reads.
    fs::rename(dir / "other", app / "Contents/MacOS/KestroLauncher");
    test::writeFile(dir / "other", "other module");
    fs::rename(dir / "other", app / "Contents/MacOS/kestro-window.so");
    EXPECT_NE(CodeCheck::identity(app), examined.identity);
    const auto held = [](const UniqueFd& file) {
        char bytes[32] = {};
        // Reading at offset 0 works wherever the pass left the file position. Both expected texts
        // fit in the 32 bytes.
        const ssize_t n = ::pread(file.get(), bytes, sizeof bytes, 0);
        return std::string(bytes, n > 0 ? static_cast<size_t>(n) : 0);
    };
    EXPECT_EQ(held(examined.executable), "#!/bin/sh\necho 121\n");
    EXPECT_EQ(held(examined.windowModule), "window module 121");

    // A pass over a bundle without them has none to hand out.
    fs::remove(app / "Contents/MacOS/KestroLauncher");
    fs::remove(app / "Contents/MacOS/kestro-window.so");
    // Examining only reports what is there, so a missing executable is no failure here, though
    // verify() refuses such a bundle.
    auto without = CodeCheck::examine(app);
    // Checked first because std::get throws when the variant holds the other alternative.
    ASSERT_TRUE(std::holds_alternative<CodeCheck::Examined>(without));
    EXPECT_FALSE(std::get<CodeCheck::Examined>(without).executable.valid());
    EXPECT_FALSE(std::get<CodeCheck::Examined>(without).windowModule.valid());
    EXPECT_EQ(std::get<CodeCheck::Examined>(without).identity, CodeCheck::identity(app));
}
