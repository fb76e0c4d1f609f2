#pragma once

// Real checkouts for the source keeper's tests, made with the system git, and
// installs with keys of their own. Header only: include it from tests linked
// with the trust library.

#include "foundation/git_tool.h"
#include "foundation/paths.h"
#include "support/temp_dir.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestro::test {

// The system git with an empty home and no system or global configuration,
// so that nothing of this machine's setup helps: a command that needs an
// identity fails unless it is given one.
inline GitTool plainGit(const std::filesystem::path& home) {
    std::filesystem::create_directories(home);
    return GitTool{"/usr/bin/git",
                   std::nullopt,
                   {{"PATH", "/usr/bin:/bin"},
                    {"HOME", home.string()},
                    {"GIT_CONFIG_NOSYSTEM", "1"},
                    {"GIT_CONFIG_GLOBAL", "/dev/null"},
                    {"LC_ALL", "C"},
                    {"TZ", "UTC"}},
                   std::nullopt};
}

// One install: its own launcher root and tree-signing key file (and seed,
// unless it signs with the classical key only).
struct Install {
    std::filesystem::path root;
    std::unique_ptr<TreeSigner> signer;

    static Install make(const std::filesystem::path& folder, bool withSeed = true) {
        Install install;
        install.root = folder / "root";
        std::filesystem::create_directories(install.root);
        const std::filesystem::path keyFile = folder / "keys" / "tree.pem";
        if (!withSeed) writeFile(keyFile.string() + ".mldsa44", "not a seed\n");
        ScopedEnv key("KESTRO_LAUNCHER_KEY_FILE", keyFile.string());
        install.signer = std::make_unique<TreeSigner>(LauncherPaths{install.root, false, std::nullopt});
        return install;
    }
};

// A checkout at <folder>/app on branch main, and a maker who commits to it
// with fixed dates, so that the same content gives the same commits.
class Checkout {
public:
    explicit Checkout(const std::filesystem::path& folder)
        : git(plainGit(folder / "home")), app(folder / "app") {
        git.run({"init", "-q", "-b", "main", app.string()});
    }

    GitTool git;
    std::filesystem::path app;

    std::string run(const std::vector<std::string>& arguments, const EnvMap& env = {}) const {
        return git.run(arguments, app, env);
    }

    void write(const std::string& path, const std::string& bytes) const { writeFile(app / path, bytes); }
    void remove(const std::string& path) const { std::filesystem::remove(app / path); }

    // Writes (or, for none, removes) the files and commits everything.
    std::string commit(const std::map<std::string, std::optional<std::string>>& files,
                       const std::string& message = "change") {
        for (const auto& [path, bytes] : files) {
            if (bytes)
                write(path, *bytes);
            else
                remove(path);
        }
        run({"add", "-A"});
        run({"commit", "-q", "--allow-empty", "-m", message}, maker());
        return run({"rev-parse", "HEAD"});
    }

    // Feeds a fast-import stream to git (quick for long histories and many notes).
    void fastImport(const std::string& stream) const {
        const std::filesystem::path file = app.parent_path() / "fast-import.stream";
        writeFile(file, stream);
        const ShellResult result = Shell::run("/bin/sh", {"-c", "exec \"$0\" fast-import --quiet <\"$1\"", git.bin, file.string()},
                                              app, git.baseEnv);
        std::filesystem::remove(file);
        if (result.code != 0) throw std::runtime_error("git fast-import failed: " + result.stderr);
    }

    // The fixture's own author and committer, a second later each time.
    EnvMap maker() {
        const std::string date = "@" + std::to_string(1700000000 + ++clock_) + " +0000";
        return {{"GIT_AUTHOR_NAME", "Maker"},       {"GIT_AUTHOR_EMAIL", "maker@example.invalid"},
                {"GIT_COMMITTER_NAME", "Maker"},    {"GIT_COMMITTER_EMAIL", "maker@example.invalid"},
                {"GIT_AUTHOR_DATE", date},          {"GIT_COMMITTER_DATE", date}};
    }

    // A host table on this checkout for the install.
    SharedHost host(const Install& install) const { return SharedHost(git, *install.signer, app); }

private:
    int clock_ = 0;
};

// A test on a checkout: a temporary folder with an empty home, this
// install ("mine") and its checkout.
class CheckoutTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    Install mine = Install::make(dir / "mine");
    Checkout checkout{dir.path()};
};

}  // namespace kestro::test
