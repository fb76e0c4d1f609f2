// scripts/install-deps run as a user who is neither root nor able to use sudo,
// on a copy of the script: with a package missing it says in one line what it
// needs and stops before doing anything; with nothing missing it goes on.

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace kestro;
using kestro::test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

constexpr auto patience = std::chrono::minutes(1);  // only ever reached when something is wrong

// The folder a program is found in on this machine's usual path; none when it isn't there.
std::optional<fs::path> found(const std::string& program) {
    for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
        if (::access((fs::path(folder) / program).c_str(), X_OK) == 0) return fs::path(folder) / program;
    return std::nullopt;
}

struct ScriptRun {
    int status = -1;
    std::string out, err;
};

// A copy of the script in <dir>/repo/scripts, with `extra` among its packages,
// run as nobody on a path that holds the programs it uses and the given ones, and no sudo.
ScriptRun asNobody(const TempDir& dir, const std::string& extra, const std::vector<std::string>& alsoOnPath = {}) {
    std::string script = test::readFile(KESTRO_INSTALL_DEPS);
    const std::string list = "packages=(\n";
    script.replace(script.find(list), list.size(), list + "  " + extra + "\n");
    const fs::path copy = dir / "repo" / "scripts" / "install-deps";
    test::writeFile(copy, script);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    std::vector<std::string> programs{"bash", "env",    "dirname", "dpkg-query", "id", "locale", "grep",
                                      "date", "cat",    "sha256sum", "cut",      "mktemp", "rm", "tee"};
    programs.insert(programs.end(), alsoOnPath.begin(), alsoOnPath.end());
    for (const std::string& program : programs)
        if (const auto path = found(program)) fs::create_symlink(*path, bin / program);
    for (const fs::path& folder : {dir.path(), dir / "repo", dir / "repo" / "scripts", bin})
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    EXPECT_FALSE(fs::exists(bin / "sudo"));

    test::Environment env{{"PATH", bin.string()}, {"HOME", "/nonexistent"}, {"LANG", "C.UTF-8"}};
    test::ChildProcess child("/usr/bin/setpriv",
                             {"--reuid=65534", "--regid=65534", "--clear-groups", "--", copy.string()}, env);
    ScriptRun run;
    run.status = child.wait(patience).value_or(-1);
    run.out = child.out();
    run.err = child.err();
    return run;
}

}  // namespace

TEST(InstallDeps, WithoutRootOrSudoAMissingPackageIsNamedInOneLineAndNothingIsDone) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the script as another user, which needs root";
    TempDir dir;
    // What the npm phase would install; it never starts.
    test::writeFile(dir / "repo" / "package-lock.json", "{}\n");
    const ScriptRun run = asNobody(dir, "kestro-no-such-package");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith("install-deps: installing the Debian packages kestro-no-such-package"));
    EXPECT_THAT(run.err, HasSubstr(" needs root: run scripts/install-deps as root, or as a user who can use sudo\n"));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(fs::exists(dir / "repo" / "node_modules"));
}

TEST(InstallDeps, WithoutRootOrSudoItGoesOnWhenNothingIsMissing) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the script as another user, which needs root";
    if (!found("node") || !found("npm")) GTEST_SKIP() << "no node and npm here, which would be installed";
    TempDir dir;
    // A package every machine that builds this has, in place of one missing.
    const ScriptRun run = asNobody(dir, "bash", {"node", "npm"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr("install-deps: packages: all "));
    EXPECT_THAT(run.out, HasSubstr("install-deps: locale: "));
}
