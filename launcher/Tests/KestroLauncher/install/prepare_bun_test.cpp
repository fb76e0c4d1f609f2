// Package preparation with the real Bun of the npm package, on an application
// whose dependencies are local packages, so no registry is ever asked. The
// registry Bun is pointed at is a closed loopback port.

#include "install/prepare.h"

#include "base/errors.h"
#include "base/sha256.h"
#include "base/text.h"
#include "support/caught.h"
#include "support/checkout.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace kestro;
using namespace kestro::test;
using ::testing::HasSubstr;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The path is compiled in through a macro that the build has to define.
const std::string kRealBun = KESTRO_REAL_BUN;

class PrepareBunTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths.root = dir / "root";
        fs::create_directories(paths.logs());
        // Built from scratch instead of inherited, with home and package cache in the temporary
        // folder, so neither the user's settings nor packages cached earlier can affect the
        // outcome.
        env = {{"PATH", "/usr/bin:/bin"},
               {"HOME", (dir / "home").string()},
               {"BUN_INSTALL_CACHE_DIR", (dir / "bun-cache").string()},
               {"BUN_CONFIG_REGISTRY", closed.url()},
               {"DO_NOT_TRACK", "1"}};
        checkout.write("package.json", manifest().dump());
        checkout.write("packages/left/package.json", R"({"name":"left","version":"1.0.0","main":"index.js"})");
        checkout.write("packages/left/index.js", "module.exports = \"left\";\n");
        checkout.write("vendor/electron/package.json", R"({"name":"electron","version":"30.10.1"})");
        // Keeps installed packages out of the fixture's commits.
        checkout.write(".gitignore", "node_modules/\n");
        // The lock file, made by this same Bun.
        const ShellResult locked = Shell::run(kRealBun, {"install"}, checkout.app, env);
        ASSERT_EQ(locked.code, 0) << locked.stderr;
        // Making the lock file also installed the packages. They are removed so that run() starts
        // without them and has to install them itself.
        fs::remove_all(checkout.app / "node_modules");
        head = checkout.commit({});
        ASSERT_TRUE(fs::exists(checkout.app / "bun.lock"));
    }

    static json manifest() {
        return {{"name", "fixture-app"},
                {"private", true},
                {"dependencies", {{"left", "file:./packages/left"}, {"electron", "file:./vendor/electron"}}}};
    }

    fs::path app() const { return paths.app(); }
    // Hashes the lock file as it is at the time of the call, for comparison with the hash the
    // launcher recorded.
    std::string digest() const { return sha256File(app() / "bun.lock"); }

    ElectronIdentity::Resolved run() {
        return Prepare::run(paths, {kRealBun, "1.4.5", checkout.git}, env, false, state, std::nullopt,
                            [this](const std::string& step) { steps.push_back(step); },
                            [](const LauncherPaths& given, const EnvMap&, const Install::Progress& progress) {
                                progress("Setting up Kestro.app\u2026");
                                return ElectronIdentity::Resolved{given.app(), std::nullopt};
                            });
    }

    TempDir dir;
    ClosedPort closed;
    LauncherPaths paths;
    // Built from dir, so it has to stay below it: members are initialized in the order they are
    // declared.
    Checkout checkout{dir / "root"};  // its app is <root>/app
    EnvMap env;
    StateStore state;
    std::string head;
    std::vector<std::string> steps;
};

}  // namespace

TEST_F(PrepareBunTest, ARealInstallAndPrepareScriptMakeTheCheckoutReadyOnce) {
    checkout.write("packages/desktop/scripts/prepare-install.mjs", R"(
import { writeFileSync } from "node:fs";
import left from "left";
writeFileSync("prepared.json", JSON.stringify({ left, cwd: process.cwd(), skip: process.env.KESTRO_SKIP_BROWSER_HYDRATE ?? null }));
console.error("prepared for Kestro");
)");
    // Adding the script makes a new commit, so head must be taken again to match the preparedHead
    // that is recorded.
    head = checkout.commit({});

    run();
    EXPECT_EQ(steps, (std::vector<std::string>{"Installing Kestro's dependencies\u2026", "Preparing Kestro\u2026",
                                               "Setting up Kestro.app\u2026"}));
    EXPECT_TRUE(fs::exists(app() / "node_modules/left/index.js"));
    EXPECT_EQ(json::parse(test::readFile(app() / "node_modules/electron/package.json"))["version"], "30.10.1");
    EXPECT_EQ(LauncherState::load(paths), (LauncherState{.bunLockHash = digest(), .preparedHead = head}));
    // The script ran in the checkout with the packages in place and the environment as given.
    EXPECT_EQ(json::parse(test::readFile(app() / "prepared.json")),
              (json{{"left", "left"}, {"cwd", app().string()}, {"skip", nullptr}}));
    const std::string log = test::readFile(paths.installLog());
    EXPECT_THAT(log, HasSubstr("\n$ " + kRealBun + " install --frozen-lockfile\n"));
    EXPECT_THAT(log, HasSubstr("prepared for Kestro\n"));

    // Lock file and commit are unchanged since the recorded state, so both the install and the
    // script are skipped. The log must stay the same to the byte, which rules out even a repeated
    // command line.
    steps.clear();
    run();
    EXPECT_EQ(steps, std::vector<std::string>{"Setting up Kestro.app\u2026"});
    EXPECT_EQ(test::readFile(paths.installLog()), log);
}

TEST_F(PrepareBunTest, ALockFileThatNoLongerFitsThePackagesFailsTheFrozenInstall) {
    json changed = manifest();
    // The manifest now names three dependencies while bun.lock still covers two. A normal install
    // would update the lock file; a frozen one refuses.
    changed["dependencies"]["right"] = "file:./packages/right";
    checkout.write("packages/right/package.json", R"({"name":"right","version":"2.0.0"})");
    checkout.write("package.json", changed.dump());
    const auto error = caught<LauncherError>([&] { run(); });
    ASSERT_TRUE(error);
    EXPECT_THAT(error->description(), ::testing::StartsWith("bun install failed (exit 1):\n"));
    EXPECT_THAT(error->description(), HasSubstr("lockfile is frozen"));
    // Nothing is recorded after the failure, so the next start can't take the install for done.
    EXPECT_EQ(LauncherState::load(paths), LauncherState{});
}

TEST_F(PrepareBunTest, ARegistryThatCantBeReachedMakesTheFailureWorthWaitingFor) {
    // A registry package pinned in the lock file; its registry refuses connections.
    checkout.write("package.json", R"({"name":"fixture-app","dependencies":{"some-pkg":"^1.0.0"}})");
    // The entry at 1.0.0 satisfies ^1.0.0, so the lock file fits the manifest and the frozen check
    // passes. Bun then has to fetch the package, and that is where the refused connection shows
    // up.
    checkout.write("bun.lock", R"({
  "lockfileVersion": 1,
  "workspaces": { "": { "name": "fixture-app", "dependencies": { "some-pkg": "^1.0.0" } } },
  "packages": {
    "some-pkg": ["some-pkg@1.0.0", "", {}, "sha512-z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg=="]
  }
})");
    const auto error = caught<RetryableError>([&] { run(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RetryKind::network);
    EXPECT_THAT(error->description(), HasSubstr("ConnectionRefused"));
}

TEST_F(PrepareBunTest, ARealPrepareScriptThatFailsIsLoggedAndTheStartGoesOn) {
    checkout.write("packages/desktop/scripts/prepare-install.mjs",
                   "console.error(\"no codegen today\");\nprocess.exit(4);\n");
    head = checkout.commit({});
    LogCapture log;
    // The script exits with 4, yet run() returns the callback's result as usual: a failed script
    // is no reason to stop the start.
    EXPECT_EQ(run(), (ElectronIdentity::Resolved{app(), std::nullopt}));
    const auto lines = log.messages("prepare: prepare-install.mjs");
    ASSERT_EQ(lines.size(), 2u);
    // The announcement carries only the first 12 characters of the commit id.
    EXPECT_EQ(lines[0], "prepare: prepare-install.mjs for " + head.substr(0, 12));
    // The captured message has its line breaks escaped, so the expected text goes through
    // escapeControl too; a raw newline would not match. Checking only start and end leaves room
    // for other output between them.
    EXPECT_THAT(lines[1], ::testing::StartsWith(escapeControl("prepare: prepare-install.mjs incomplete (exit 4):\n")));
    EXPECT_THAT(lines[1], ::testing::EndsWith(escapeControl("\nno codegen today\n")));
    // The two halves are recorded separately. The install succeeded and its lock hash is kept,
    // while the commit isn't marked as prepared.
    EXPECT_EQ(state.current().preparedHead, std::nullopt);
    EXPECT_EQ(state.current().bunLockHash, digest());
}
