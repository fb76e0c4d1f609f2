/*
 * Drives the git installer against a local test server that hands out small tar.gz runtimes in
 * which bin/git is a shell script. The fixture pins each served file by its own SHA-256 and builds
 * the URL from the same digest, so pin and download agree unless a test breaks the pair on
 * purpose. Tests then call ensure() and compare the returned tool, the folders under the root, the
 * requests the server saw and the progress texts. Progress texts pile up over the calls of one
 * test, so a test that looks at a later call alone has to clear them first.
 */
#include "install/git_runtime.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/sha256.h"
#include "foundation/pins.h"
#include "support/archive_builder.h"
#include "support/caught.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <gtest/gtest.h>
#include <random>
#include <thread>

using namespace kestro;
using kestro::test::ArchiveEntry;
using kestro::test::caught;
using kestro::test::LogCapture;
using kestro::test::TempDir;
using kestro::test::TestServer;
namespace fs = std::filesystem;

namespace {

const std::string kProgress = "Downloading git 2.53.0\u2026";

// A runtime whose bin/git is a script: `--version` answers as given.
std::vector<ArchiveEntry> runtimeEntries(const std::string& versionScript) {
    return {ArchiveEntry::folder("bin/"),
            ArchiveEntry::file("bin/git", "#!/bin/sh\n" + versionScript + "\n", 0755),
            ArchiveEntry::folder("libexec/git-core/"),
            ArchiveEntry::file("libexec/git-core/git-sh-setup", "# helper\n", 0644),
            ArchiveEntry::folder("share/git-core/templates/"),
            ArchiveEntry::file("share/git-core/templates/description", "template\n")};
}

const std::vector<ArchiveEntry> workingRuntime = runtimeEntries("echo 'git version 2.53.0'");

class GitRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The root is only named here, not created, so tests can check that a call leaves no root
        // folder behind. The served archives go into a sibling folder for the same reason.
        paths.root = dir / "root";
        serve(workingRuntime);
    }

    // Serves an archive of the entries at its content address and pins it.
    void serve(const std::vector<ArchiveEntry>& entries) {
        // The counter gives each archive a name of its own. SetUp takes archive-0.tar.gz, so the
        // first archive a test serves itself is archive-1.tar.gz.
        const fs::path archive = dir / "served" / ("archive-" + std::to_string(served++) + ".tar.gz");
        fs::create_directories(archive.parent_path());
        test::writeArchive(ArchiveKind::tarGz, archive, entries);
        serveFile(archive);
    }
    // Pins the file as it is, whether or not it is an archive. A test can thus pin broken bytes
    // whose digest still matches, and the failure then comes from unpacking and not from the
    // checksum.
    void serveFile(const fs::path& archive) {
        servedFile = archive;
        bytes = test::readFile(archive);
        const std::string digest = sha256File(archive);
        const std::string path = "/git-runtime/objects/" + digest + ".tar.gz";
        server.reset();
        server.route(path, {{"file", archive.string()}});
        pins = {{std::string(Pins::platformKey), Pins::Asset{server.url(path), digest, std::nullopt, std::nullopt}}};
        servedPath = path;
    }

    // Passes the fixture's own pins, so a test changes what the installer sees by editing them
    // before the call.
    GitTool ensure() {
        return Install::ensureGit(paths, env, [this](const std::string& text) { steps.push_back(text); }, pins);
    }

    fs::path runtimes() const { return paths.root / "runtimes"; }
    fs::path runtime() const { return runtimes() / "git-2.53.0"; }
    // Staging folder and archive are expected right beside the final runtime folder. That is why
    // an entry that climbs one level out of staging would land in runtimes().
    fs::path staging() const { return runtimes() / ".git-2.53.0.partial"; }
    fs::path archive() const { return runtimes() / "git-2.53.0.tar.gz"; }

    // Declared before the server so that it is destroyed after it: the server's routes point at
    // files in this folder.
    TempDir dir;
    TestServer server;
    LauncherPaths paths;
    EnvMap env{{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}};
    Pins::AssetMap pins;
    std::string bytes;       // of the pinned archive
    fs::path servedFile;     // the pinned archive
    std::string servedPath;  // where the server has it
    std::vector<std::string> steps;
    int served = 0;
};

}  // namespace

TEST_F(GitRuntimeTest, PlannedGitPointsUnderTheRootAndTouchesNothing) {
    const GitTool tool = Install::plannedGit(paths, env);
    EXPECT_EQ(tool.bin, (runtime() / "bin" / "git").string());
    EXPECT_EQ(tool.root, runtime());
    EXPECT_EQ(tool.baseEnv, env);
    EXPECT_EQ(tool.ceiling, paths.root.string());
    // A self-hosted server's home does not move the runtime.
    paths.server = ServerConfig{"https://kestro.example", "example", "Example"};
    EXPECT_EQ(Install::plannedGit(paths, env), tool);
    // SetUp made no root, so its absence shows that neither call created a folder.
    EXPECT_FALSE(fs::exists(paths.root));
}

TEST_F(GitRuntimeTest, InstallsOnceThenReturnsTheRuntimeWithNoRequestLogOrProgress) {
    {
        LogCapture log;
        const GitTool tool = ensure();
        EXPECT_EQ(tool, Install::plannedGit(paths, env));
        EXPECT_TRUE(isExecutableFile(tool.bin));
        EXPECT_EQ(tool.run({"--version"}), "git version 2.53.0");
        EXPECT_EQ(test::readFile(runtime() / "share/git-core/templates/description"), "template\n");
        EXPECT_EQ(steps, std::vector<std::string>{kProgress});
        const auto lines = log.messages("install: ");
        // Must stop the test here, because front() and back() are undefined on an empty vector.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "install: downloading git 2.53.0 from " + pins.begin()->second.url);
        EXPECT_EQ(lines.back(), "install: git ready: git version 2.53.0");
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_FALSE(fs::exists(archive()));
        EXPECT_FALSE(fs::exists(staging()));
    }
    // The first capture ended with the scope above. Clearing the other two records as well makes
    // the empty checks below speak for the second call alone.
    server.clearLog();
    steps.clear();
    LogCapture log;
    // Even a pin that no longer matches is not looked at: an installed runtime is never hashed or replaced.
    pins.begin()->second.sha256 = std::string(64, '0');
    EXPECT_EQ(ensure(), Install::plannedGit(paths, env));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(GitRuntimeTest, AGitThatIsNotExecutableCountsAsMissingAndTheWholeFolderIsReplaced) {
    test::writeFile(runtime() / "bin" / "git", "#!/bin/sh\n");
    fs::permissions(runtime() / "bin" / "git", fs::perms(0644));
    // The served archive has no such file, so it would survive if the new runtime were unpacked
    // over the old folder instead of replacing it.
    test::writeFile(runtime() / "sentinel", "old");
    ensure();
    EXPECT_FALSE(fs::exists(runtime() / "sentinel"));
    EXPECT_TRUE(isExecutableFile(runtime() / "bin" / "git"));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(GitRuntimeTest, ALeftOverArchiveIsUnpackedWithoutARequestAndLeftOverStagingIsCleared) {
    // These are the pinned archive's own bytes, so the leftover passes the digest check and no
    // download is needed. The progress text is still reported once.
    test::writeFile(archive(), bytes);
    test::writeFile(staging() / "junk", "from an earlier attempt");
    ensure();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(runtime() / "junk"));
    EXPECT_TRUE(isExecutableFile(runtime() / "bin" / "git"));
    EXPECT_EQ(steps, std::vector<std::string>{kProgress});
}

TEST_F(GitRuntimeTest, AWrongDigestNeverPlacesAnything) {
    // A well-formed archive whose git would run, served at the pinned path. Only the digest tells
    // it from the right one.
    test::writeArchive(ArchiveKind::tarGz, dir / "other.tar.gz", runtimeEntries("echo 'git version 9'"));
    server.reset();
    server.route(servedPath, {{"file", (dir / "other.tar.gz").string()}});
    const auto error = caught<Error>([&] { ensure(); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->description().find("Checksum mismatch"), std::string::npos) << error->description();
    EXPECT_FALSE(fs::exists(runtime()));
    EXPECT_FALSE(fs::exists(staging()));
    // A file with the wrong digest is dropped, unlike one that matches its pin but can't be
    // unpacked, which stays for the next try.
    EXPECT_FALSE(fs::exists(archive()));
}

TEST_F(GitRuntimeTest, ACutDownloadIsResumedWithRange) {
    // Big enough to be cut mid-way: the runtime plus incompressible padding.
    std::string padding(300000, '\0');
    // The fixed seed gives the same bytes on each run. Random bytes hardly shrink under gzip, so
    // the archive stays well above the 100000 bytes at which it is cut, where 300000 zeros would
    // not.
    std::mt19937 random(7);
    for (auto& c : padding) c = static_cast<char>(random());
    auto entries = workingRuntime;
    entries.push_back(ArchiveEntry::file("share/padding.bin", padding));
    serve(entries);
    // The fault fires once: the first answer breaks off after 100000 bytes and the next request is
    // served normally.
    server.route(servedPath, {{"file", servedFile.string()}, {"fault", "cut"}, {"after", 100000}, {"times", 1}});

    const auto error = caught<RetryableError>([&] { ensure(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RetryKind::network);
    EXPECT_FALSE(fs::exists(runtime()));

    ensure();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("range"), "");
    // The first attempt kept bytes 0 to 99999, so the second asks from offset 100000 on. The
    // padding compared below shows that the two pieces were joined without a gap or overlap.
    EXPECT_EQ(requests[1].header("range"), "bytes=100000-");
    EXPECT_TRUE(isExecutableFile(runtime() / "bin" / "git"));
    EXPECT_EQ(test::readFile(runtime() / "share" / "padding.bin"), padding);
}

TEST_F(GitRuntimeTest, TwoThreadsOnAnEmptyRootMakeOneRequestAndGetTheSameTool) {
    // Slow answers keep the first install under way while the second caller arrives.
    server.route(servedPath, {{"file", servedFile.string()}, {"delay", 0.3}});
    GitTool first, second;
    std::thread other([&] { first = ensure(); });
    second = ensure();
    // The other thread writes first, so it may be read only after the join. Either thread may win
    // the race; the loser gets the finished runtime and adds no request or progress text.
    other.join();
    EXPECT_EQ(first, second);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(steps, std::vector<std::string>{kProgress});
}

TEST_F(GitRuntimeTest, AStagedRuntimeThatCannotRunIsNeverLeftInPlace) {
    struct Case {
        const char* what;
        std::vector<ArchiveEntry> entries;
        // An empty message is found at position 0 of any description, so those cases check only
        // that an Error is thrown.
        const char* message;
    };
    // The first git has its execute bit and fails only when run, with its stderr ending up in the
    // message. The other two leave no executable bin/git at all.
    const std::vector<Case> cases = {
        {"git fails", runtimeEntries("echo 'cannot execute binary file' >&2; exit 126"),
         "git --version failed: cannot execute binary file"},
        {"no git at all", {ArchiveEntry::file("README", "empty runtime")}, ""},
        {"git not executable", {ArchiveEntry::file("bin/git", "#!/bin/sh\n", 0644)}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve(c.entries);
        const auto error = caught<Error>([&] { ensure(); });
        ASSERT_TRUE(error);
        EXPECT_NE(error->description().find(c.message), std::string::npos) << error->description();
        EXPECT_FALSE(fs::exists(runtime()));
        EXPECT_FALSE(fs::exists(staging()));
        // Nothing counts as installed afterwards: the next call tries again.
        EXPECT_FALSE(isExecutableFile(Install::plannedGit(paths, env).bin));
    }
    // A working archive still installs in the same root after three failures, so nothing they left
    // behind stands in its way.
    serve(workingRuntime);
    EXPECT_EQ(ensure().run({"--version"}), "git version 2.53.0");
}

TEST_F(GitRuntimeTest, UnpackFailuresNameGitAndPlaceNothing) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* start;
    };
    test::writeArchive(ArchiveKind::tarGz, dir / "evil.tar.gz",
                       {ArchiveEntry::file("bin/git", "#!/bin/sh\n", 0755), ArchiveEntry::file("../evil", "x")});
    const std::vector<Case> cases = {
        {"not an archive", "plain text, not a gzip tar", "Could not unpack git: "},
        {"hostile", test::readFile(dir / "evil.tar.gz"), "Could not unpack git: refusing ../evil"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::writeFile(dir / "served" / "bad", c.bytes);
        // Pinned by their own digest, the bad bytes pass the checksum and reach the unpack step.
        serveFile(dir / "served" / "bad");
        const auto error = caught<LauncherError>([&] { ensure(); });
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->description().starts_with(c.start)) << error->description();
        EXPECT_FALSE(fs::exists(runtime()));
        // Where ../evil would end up if it were written relative to the staging folder.
        EXPECT_FALSE(fs::exists(runtimes() / "evil"));
        // The verified archive is kept for the next try.
        EXPECT_EQ(test::readFile(archive()), c.bytes);
        // The next case pins other bytes, so it must start without this archive and download its
        // own.
        fs::remove(archive());
    }
}

TEST_F(GitRuntimeTest, NoUsablePinFailsBeforeAnythingIsMade) {
    // A copy and not a reference, because the loop overwrites the map it comes from.
    const Pins::Asset asset = pins.begin()->second;
    // No pin at all, a pin for another platform only, and a pin for this platform whose URL can't
    // be used: all three must give the same message.
    for (const Pins::AssetMap& given :
         {Pins::AssetMap{}, Pins::AssetMap{{"linux-arm64", asset}},
          Pins::AssetMap{{std::string(Pins::platformKey), Pins::Asset{"not a url", asset.sha256, {}, {}}}}}) {
        pins = given;
        const auto error = caught<LauncherError>([&] { ensure(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "No git runtime for linux-x64.");
    }
    EXPECT_TRUE(steps.empty());
    EXPECT_FALSE(fs::exists(paths.root));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(GitRuntimeTest, ARuntimesFolderThatCannotBeMadeIsAPlatformError) {
    // A regular file already holds the folder's name, so creating the folder fails, and it does so
    // before the server is asked.
    test::writeFile(runtimes(), "a file where the folder should be");
    EXPECT_THROW(ensure(), PlatformError);
    EXPECT_TRUE(server.requests().empty());
}
