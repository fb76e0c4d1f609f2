// The local deployment's built-in pins against the archives its build made,
// and its runtimes installed from a loopback release server.
#include "Platform/unpack.h"
#include "base/sha256.h"
#include "base/text.h"
#include "foundation/deployment.h"
#include "foundation/git_tool.h"
#include "foundation/pins.h"
#include "foundation/shell.h"
#include "install/bun_runtime.h"
#include "install/git_runtime.h"
#include "support/bundled_self.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <gtest/gtest.h>
#include <iostream>

using namespace kestro;
using kestro::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The folder where the build left its archives, handed in as a macro at compile time.
const fs::path built = KESTRO_LOCALDEPLOY_DIR;
// The two pin tests start no server; this address is only compared as the beginning of the URLs.
constexpr std::string_view base = "http://127.0.0.1:4321";

}  // namespace

TEST(LocalDeploy, GitPinNamesTheBuiltRuntimeUnderTheReleasesBase) {
    const Pins::AssetMap pins = Pins::gitFor(builtInDeployment(), base);
    ASSERT_EQ(pins.size(), 1u);
    const Pins::Asset& git = pins.at(std::string(Pins::platformKey));
    // The digest is both the checksum and the file name in the URL, so pins from another build
    // than the archive on disk fail here.
    EXPECT_EQ(git.sha256, sha256File(built / "git-runtime.tar.gz"));
    EXPECT_EQ(git.url, std::string(base) + "/git-runtime/objects/" + git.sha256 + ".tar.gz");
}

TEST(LocalDeploy, BunPinNamesTheBuiltArchiveAndItsVersion) {
    const Pins::AssetMap pins = Pins::bunFor(builtInDeployment(), base);
    ASSERT_EQ(pins.size(), 1u);
    const Pins::Asset& bun = pins.at(std::string(Pins::platformKey));
    const std::string version(builtInDeployment().bunVersion);
    EXPECT_EQ(bun.url, std::string(base) + "/runtimes/bun/" + version + "/bun-linux-x64.zip");
    EXPECT_EQ(bun.sha256, sha256File(built / "bun-linux-x64.zip"));
    // An assertion, because the member is dereferenced below to find the unpacked program.
    ASSERT_EQ(bun.member, "bun-linux-x64/bun");

    TempDir dir;
    const UnpackResult unpacked = unpackArchive(ArchiveKind::zip, built / "bun-linux-x64.zip", dir.path());
    ASSERT_TRUE(unpacked.ok) << unpacked.message;
    const fs::path executable = dir / *bun.member;
    // The pin carries two digests, one for the zip and this one for the program inside it.
    EXPECT_EQ(bun.memberSha256, sha256File(executable));
    // The program is run so that the pinned version is held against what it reports itself, not
    // just against the URL.
    const ShellResult result = Shell::run(executable.string(), {"--version"}, std::nullopt, {});
    EXPECT_EQ(result.code, 0) << result.stderr;
    EXPECT_EQ(trimWhitespace(result.stdout), version);
    EXPECT_EQ(Install::defaultBunVersion(), version);
}

TEST(LocalDeploy, GitRuntimeWorksFromWhereverItIsUnpacked) {
    TempDir dir;
    // A folder the build could not have known, so the runtime has to find its parts from where it
    // lies.
    const fs::path runtime = dir / "somewhere" / "git";
    fs::create_directories(runtime);
    const UnpackResult unpacked = unpackArchive(ArchiveKind::tarGz, built / "git-runtime.tar.gz", runtime);
    ASSERT_TRUE(unpacked.ok) << unpacked.message;

    const GitTool git{.bin = (runtime / "bin" / "git").string(), .root = runtime, .baseEnv = {}, .ceiling = dir.path()};
    // The pins name the version the archive holds, which names the installed runtime.
    EXPECT_EQ(git.run({"--version"}), "git version " + std::string(Install::gitVersion()));
    // Git answers with a path inside the unpacked folder only if it doesn't rely on a prefix fixed
    // at build time.
    EXPECT_EQ(git.run({"--exec-path"}), (runtime / "libexec" / "git-core").string());
    // The template folder is the runtime's own: a new repository gets its sample hooks.
    git.run({"init", "-q", (dir / "repo").string()});
    // Git init also succeeds with no more than a warning when its templates are missing, so the
    // sample hook is the proof, not the exit code.
    EXPECT_TRUE(fs::exists(dir / "repo" / ".git" / "hooks" / "pre-commit.sample"));
    // Git refuses to commit without an author and committer, which the environment supplies here;
    // --allow-empty spares the test a file.
    git.run({"commit", "-q", "--allow-empty", "-m", "first"}, dir / "repo", GitTool::identityEnv());
    EXPECT_EQ(git.run({"log", "--format=%s"}, dir / "repo"), "first");
}

// Run by the next test from inside a Kestro.app whose Info.json names the
// loopback release server: the built-in pins as the launcher itself sees them.
TEST(LocalDeployChild, DISABLED_InstallRuntimesFromTheReleasesServer) {
    // The root is the temporary folder that the parent test puts in KESTRO_LAUNCHER_ROOT. Started
    // by itself, outside the prepared bundle, this test lacks its server, hence the DISABLED_
    // name.
    const LauncherPaths paths = LauncherPaths::resolve();
    std::vector<std::string> steps;
    const GitTool git = Install::ensureGit(paths, {{"PATH", "/usr/bin:/bin"}},
                                           [&](const std::string& step) { steps.push_back(step); });
    // Exactly one step, a download, shows that the runtime was fetched and not found already
    // installed.
    ASSERT_EQ(steps, std::vector<std::string>{"Downloading git " + std::string(Install::gitVersion()) + "\u2026"});
    // The parent test searches the output for this line and the "bun: " line below, so their
    // wording has to change on both sides together.
    std::cout << "git: " << git.run({"--version"}) << "\n";

    // The second callback appends to the same vector, so the git step has to go first.
    steps.clear();
    const Install::ReadyRuntime bun = Install::ensureBun(paths, {{"PATH", "/usr/bin:/bin"}}, std::nullopt,
                                                         [&](const std::string& step) { steps.push_back(step); });
    ASSERT_EQ(steps, std::vector<std::string>{"Downloading Bun " + std::string(Install::defaultBunVersion()) + "\u2026"});
    const ShellResult answer = Shell::run(bun.bin.string(), {"-e", "console.log(Bun.version)"}, std::nullopt, {});
    ASSERT_EQ(answer.code, 0) << answer.stderr;
    std::cout << "bun: " << bun.bin.string() << " " << answer.stdout;
}

TEST(LocalDeploy, ItsPinsInstallTheBuiltRuntimesFromTheServerTheBundleNames) {
    TempDir dir;
    test::TestServer server;
    const std::string gitDigest = sha256File(built / "git-runtime.tar.gz");
    const std::string bunPath = "/runtimes/bun/" + std::string(builtInDeployment().bunVersion) + "/bun-linux-x64.zip";
    // The paths are the ones the pin tests expect after the base, and the routes must stand before
    // the child starts to download.
    server.route("/git-runtime/objects/" + gitDigest + ".tar.gz", {{"file", (built / "git-runtime.tar.gz").string()}});
    server.route(bunPath, {{"file", (built / "bun-linux-x64.zip").string()}});
    // Info.json needs the server's address, so the server has to be up before the bundle is
    // written.
    const fs::path program = test::placeSelfInBundle(dir / "Kestro.app", "KestroLauncher",
                                                     R"({"KestroReleasesURL": ")" + server.base() + R"("})");
    // Must be set before the child starts, and still be set while it runs, so that the runtimes
    // land in the temporary folder.
    const test::ScopedEnv root("KESTRO_LAUNCHER_ROOT", (dir / "root").string());

    const auto result = test::runOneTest(program, "LocalDeployChild.DISABLED_InstallRuntimesFromTheReleasesServer");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // Each runtime is installed under the version it is.
    const std::string bunVersion(Install::defaultBunVersion());
    EXPECT_NE(result.out.find("git: git version " + std::string(Install::gitVersion()) + "\n"), std::string::npos)
        << result.out;
    // The folder carries the version, and the child must have printed this very path as the
    // program it ran.
    const fs::path bun = dir / "root" / "runtimes" / ("bun-" + bunVersion) / "bun";
    EXPECT_NE(result.out.find("bun: " + bun.string() + " " + bunVersion + "\n"), std::string::npos) << result.out;
    const auto requests = server.requests();
    // One request for each runtime, git first as in the child: nothing is fetched twice and no
    // listing is asked for beforehand.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/git-runtime/objects/" + gitDigest + ".tar.gz");
    EXPECT_EQ(requests[1].path, bunPath);

    // The installed runtime is the whole git: it makes repositories from its own templates.
    LauncherPaths paths;
    // The parent doesn't resolve its paths as the child did; it names the same root by hand, so
    // plannedGit leads to the runtime the child installed.
    paths.root = dir / "root";
    const GitTool git = Install::plannedGit(paths, {});
    git.run({"init", "-q", (dir / "repo").string()});
    EXPECT_TRUE(fs::exists(dir / "repo" / ".git" / "hooks" / "pre-commit.sample"));
    // The installed file must be the pinned program byte for byte, which ties the installation
    // back to the built archive.
    EXPECT_EQ(sha256File(bun), Pins::bunFor(builtInDeployment(), server.base()).at(std::string(Pins::platformKey)).memberSha256);
}
