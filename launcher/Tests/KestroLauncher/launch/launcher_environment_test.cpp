/*
 * Checks the environment variables a launcher hands to the processes it starts. Each test builds
 * launchers on a temporary root from an environment map it gives, then reads the maps returned by
 * baseEnvironment, electronEnvironment and engineEnvironment. The maps are worked out anew from
 * the launcher's present state, so the tests change that state between reads (bundleStage, bun,
 * installFacts, setRuntimes, tools) and expect the next map to differ. Order therefore matters: a
 * variable for git, Bun or the tree key shows up only after the step that provides it.
 */
#include "launch/launcher.h"

#include "LauncherUI/pq/kestro_pq.h"
#include "LauncherUI/source_keeper.h"
#include "foundation/deployment.h"
#include "launcher_fixture.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace kestro;
using kestro::test::ScopedEnv;
using kestro::test::TempDir;
using kestro::test::TestLauncher;
namespace fs = std::filesystem;

namespace {

// Names the base environment must lack even when the launcher inherited them. Four of them may
// still appear in the application's or engine's map, because the launcher sets them again with
// values of its own; the first test skips just those four there.
const std::vector<std::string> kRemoved{
    "KESTRO_LAUNCHER_KEY_FILE",          "KESTRO_LAUNCHER_ROOT",           "ELECTRON_RUN_AS_NODE",
    "KESTRO_V2_DEV_DATA_DIR",            "KESTRO_APP_DIR",                 "KESTRO_RUNTIME_STATE_DIR",
    "KESTRO_DEV_RESTART_REQUEST_FILE",   "KESTRO_DEV_USER_QUIT_REQUEST_FILE", "KESTRO_ELECTRON_DEV_RUNNER_PID",
    "KESTRO_ELECTRON_READY_FILE",        "NODE_OPTIONS",                   "KESTRO_LAUNCHER_ENGINE",
    "KESTRO_LAUNCHER_ENGINE_BIN",        "KESTRO_VARK_ROOT",               "KESTRO_VARK_BUN",
    "KESTRO_VARK_SERVICES",              "KESTRO_APP_HYDRATION"};
// These are kept or dropped as one group: they pass through only when the root is isolated and the
// key file variable is not empty.
const std::vector<std::string> kDevelopment{
    "KESTRO_DEV_HARNESS",       "KESTRO_DEV_HARNESS_STORAGE_KEY",   "KESTRO_V2_DEV_USER_DATA_DIR",
    "KESTRO_REMOTE_DEBUG_PORT", "KESTRO_DEV_HARNESS_SESSION_TOKEN", "KESTRO_DRAFT_COPY",
    "KESTRO_DRAFT_AI",          "KESTRO_STAND_IN_SCRIPT",           "KESTRO_LENT_AI_FILE"};

// Everything a launcher may have been started with, each variable set to its own name.
EnvMap crowdedEnvironment(const std::string& keyFile) {
    // Three ordinary variables that show what happens to names outside the two lists: LANG has to
    // survive in each map, while KESTRO_DATA_DIR survives in the base map only on a root that is
    // not isolated.
    EnvMap environment{{"LANG", "C.UTF-8"}, {"KESTRO_DATA_DIR", "/data"}, {"PATH", "/opt/tools:/usr/bin"}};
    for (const auto& name : kRemoved) environment[name] = name;
    for (const auto& name : kDevelopment) environment[name] = name;
    // Has to follow the loop over kRemoved, which holds this name too. Set earlier, it would be
    // overwritten with its own name, and the cases with an empty key file would look as if one had
    // been given.
    environment["KESTRO_LAUNCHER_KEY_FILE"] = keyFile;
    return environment;
}

// Tests presence only: a variable set to an empty string counts as there.
bool has(const EnvMap& environment, const std::string& name) { return environment.contains(name); }

// Joins the lines of a PEM text that lie between its BEGIN and END lines, which gives the base64
// without line breaks. For example "-----BEGIN X-----\nAB\nCD\n-----END X-----\n" becomes "ABCD".
std::string base64Body(const std::string& pem) {
    std::string body;
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("-----")) body += line;
    return body;
}

}  // namespace

TEST(ChildEnvironment, RemovesTheLaunchersOwnAndKeepsTheDevelopmentSetupOnlyForAnIsolatedRootWithAKeyFile) {
    struct Case {
        bool isolated;
        std::string keyFile;
        bool developmentKept;
    };
    // The four combinations of the two conditions. The middle two show that neither a key file nor
    // an isolated root is enough by itself; only the last keeps the development variables.
    for (const Case& c : {Case{false, "", false}, Case{false, "/k/tree.pem", false}, Case{true, "", false},
                          Case{true, "/k/tree.pem", true}}) {
        // The flag prints as 0 or 1, so a failure in the last case is traced as "1 key file
        // '/k/tree.pem'".
        SCOPED_TRACE(std::to_string(c.isolated) + " key file '" + c.keyFile + "'");
        TempDir root;
        TestLauncher launcher(root.path(), {}, crowdedEnvironment(c.keyFile), c.isolated);
        for (const EnvMap& environment :
             {launcher->baseEnvironment(), launcher->electronEnvironment(), launcher->engineEnvironment()}) {
            // KESTRO_VARK_BUN and KESTRO_APP_HYDRATION are not among the exceptions below, as this
            // launcher has neither been given a Bun nor had bundleStage set. Either would bring
            // its variable back.
            for (const auto& name : kRemoved) {
                // put back by the engine extras, or set for an isolated root
                if (name == "KESTRO_LAUNCHER_ENGINE" || name == "KESTRO_VARK_ROOT" || name == "KESTRO_VARK_SERVICES" ||
                    name == "KESTRO_V2_DEV_DATA_DIR")
                    continue;
                EXPECT_FALSE(has(environment, name)) << name;
            }
            for (const auto& name : kDevelopment) EXPECT_EQ(has(environment, name), c.developmentKept) << name;
            EXPECT_EQ(environment.at("LANG"), "C.UTF-8");
        }
        const EnvMap base = launcher->baseEnvironment();
        // No exceptions here: the base map must lack the whole list, including the four names
        // skipped above.
        for (const auto& name : kRemoved) EXPECT_FALSE(has(base, name)) << name;
        // What shows a folder to the user gets the same.
        EXPECT_EQ(launcher->ui.childEnvironment, base);
        // An isolated root has its own data folder.
        if (c.isolated) {
            // The inherited "/data" must not leak into an isolated root. The application's map
            // gets a folder under the root under this name instead, as a later test checks.
            EXPECT_FALSE(has(base, "KESTRO_DATA_DIR"));
        } else {
            EXPECT_EQ(base.at("KESTRO_DATA_DIR"), "/data");
        }
        // Only the engine extras put the engine's variables back.
        const EnvMap application = launcher->electronEnvironment();
        // KESTRO_V2_DEV_DATA_DIR, the fourth exception, is left out of this list because the
        // application on an isolated root does receive it.
        for (const auto& name : {"KESTRO_LAUNCHER_ENGINE", "KESTRO_VARK_ROOT", "KESTRO_VARK_SERVICES"})
            EXPECT_FALSE(has(application, name)) << name;
        const EnvMap engine = launcher->engineEnvironment();
        EXPECT_EQ(engine.at("KESTRO_LAUNCHER_ENGINE"), "vark");
        EXPECT_EQ(engine.at("KESTRO_VARK_SERVICES"), "1");
        // With no server.json in the root, the checkout is the app folder directly under it.
        EXPECT_EQ(engine.at("KESTRO_VARK_ROOT"), (root / "app/packages/desktop-vark").string());
    }
}

TEST(ChildEnvironment, ReleasesUrlIsTheDeploymentsUnlessOneIsGiven) {
    TempDir root;
    // Absent and empty must both fall back to the deployment's address; a value that is not empty
    // is passed on unchanged.
    for (const auto& [given, expected] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, Deployment::releasesURL()},
             {"", Deployment::releasesURL()},
             {"http://127.0.0.1:9/releases", "http://127.0.0.1:9/releases"}}) {
        EnvMap environment;
        // Keeps the first two cases apart: nullopt leaves the variable out, while "" sets it to an
        // empty string.
        if (given) environment["KESTRO_RELEASES_URL"] = *given;
        TestLauncher launcher(root.path(), {}, environment);
        EXPECT_EQ(launcher->baseEnvironment().at("KESTRO_RELEASES_URL"), expected);
    }
}

TEST(ChildEnvironment, SearchPathPutsTheBunOfThisStartThenThePinnedGitFirst) {
    TempDir root;
    // Puts a git runtime on disk before any launcher exists. Its presence alone doesn't change
    // PATH: the first two launchers below still get just the system folders.
    test::seedGitRuntime(root.path());
    const std::string gitBin = (root / "runtimes/git-2.53.0/bin").string();

    // An empty PATH and a missing one get the same default folders, with no empty entry left in
    // the result.
    TestLauncher bare(root.path(), {}, {{"PATH", ""}});
    EXPECT_EQ(bare->baseEnvironment().at("PATH"), "/usr/bin:/bin:/usr/sbin:/sbin");
    TestLauncher none(root.path(), {}, {});
    EXPECT_EQ(none->baseEnvironment().at("PATH"), "/usr/bin:/bin:/usr/sbin:/sbin");

    // While the engine runs from an app bundle, the pinned git is planned before it is made.
    TestLauncher staged(root.path(), {}, {{"PATH", "/opt/tools"}});
    staged->bundleStage = true;
    EXPECT_EQ(staged->baseEnvironment().at("PATH"), gitBin + ":/opt/tools");

    TestLauncher launcher(root.path(), {}, {{"PATH", "/opt/tools"}});
    // Set by hand and with no such file on disk, so the PATH entry comes from this value alone:
    // the folder that holds the binary. The seeded git is still missing from the next result
    // because installFacts has not run yet.
    launcher->bun = Install::ReadyRuntime{root / "runtimes/bun-1.4.6/bun", "1.4.6"};
    EXPECT_EQ(launcher->baseEnvironment().at("PATH"), (root / "runtimes/bun-1.4.6").string() + ":/opt/tools");
    launcher->installFacts();  // makes git, as its runtime is there
    ASSERT_TRUE(launcher->git().has_value());
    EXPECT_EQ(launcher->baseEnvironment().at("PATH"),
              (root / "runtimes/bun-1.4.6").string() + ":" + gitBin + ":/opt/tools");
    // The runtimes of this start name the Bun once they are made.
    launcher->setRuntimes(Runtimes{root / "runtimes/bun-9/bun", "9", *launcher->git()});
    // bun-9 takes the place of bun-1.4.6 rather than standing in front of it, and git keeps its
    // place between Bun and the inherited folders.
    EXPECT_EQ(launcher->baseEnvironment().at("PATH"),
              (root / "runtimes/bun-9").string() + ":" + gitBin + ":/opt/tools");
    // These two variables name the Bun binary itself, where PATH names its folder.
    EXPECT_EQ(launcher->electronEnvironment().at("KESTRO_BUN_PATH"), (root / "runtimes/bun-9/bun").string());
    EXPECT_EQ(launcher->engineEnvironment().at("KESTRO_VARK_BUN"), (root / "runtimes/bun-9/bun").string());
}

TEST(ChildEnvironment, ApplicationIsToldWhoStartedItAndHowToReachTheLauncher) {
    TempDir root;
    // Written before any launcher is made, since none of them is told to follow the file later.
    test::writeFile(root / "server.json", R"({"origin": "https://kestro.example", "serverId": "team", "name": "Team"})");
    // Stale values that bring out the different treatments: the server's id and name are replaced,
    // the tree key is dropped, and the public key and GIT_EXEC_PATH pass through for as long as
    // the launcher has no value of its own for them.
    const EnvMap inherited{{"KESTRO_LAUNCHER_SERVER_ID", "stale"},
                           {"KESTRO_LAUNCHER_SERVER_NAME", "Stale"},
                           {"KESTRO_LAUNCHER_UPSTREAM_BRANCH", "inherited"},
                           {"KESTRO_LAUNCHER_TREE_KEY", "stale"},
                           {"KESTRO_LAUNCHER_PUBKEY", "stale"},
                           {"GIT_EXEC_PATH", "/elsewhere"}};

    TestLauncher selfHosted(root.path(), {}, inherited, false);
    EnvMap environment = selfHosted->electronEnvironment();
    const EnvMap expected{{"KESTRO_LAUNCHER", "1"},
                          {"VITE_KESTRO_BACKEND_URL", "https://kestro.example"},
                          {"KESTRO_LAUNCHER_DATA_DIR", root.path().string()},
                          {"KESTRO_LAUNCHER_VERSION", std::to_string(LauncherUpdater::ownVersion())},
                          {"KESTRO_LAUNCHER_PUBLISHED", Deployment::published() ? "1" : "0"},
                          {"KESTRO_LAUNCHER_INSTANCE", Launcher::instance()},
                          {"KESTRO_LAUNCHER_STARTUP_INFO", "1"},
                          {"KESTRO_LAUNCHER_HANDOVER", "1"},
                          {"KESTRO_LAUNCHER_SIGN_COMMIT", "1"},
                          {"KESTRO_LAUNCHER_UPSTREAM_BRANCH", "vark"},  // nothing installed yet
                          {"KESTRO_LAUNCHER_SERVER_ID", "team"},
                          {"KESTRO_LAUNCHER_SERVER_NAME", "Team"},
                          {"KESTRO_LAUNCHER_PUBKEY", "stale"},  // no tree signer yet: passed on as it came
                          {"GIT_EXEC_PATH", "/elsewhere"}};
    // Indexing a missing name yields an empty string, so an absent variable is reported as a
    // mismatch under its name instead of ending the loop with an exception, as at() would.
    for (const auto& [name, value] : expected) EXPECT_EQ(environment[name], value) << name;
    // The tree key must be gone although a stale one was inherited. The others have no source
    // here: no Bun or git has been made, bundleStage is off and the root is not isolated.
    for (const auto& name : {"KESTRO_LAUNCHER_TREE_KEY", "KESTRO_BUN_PATH", "KESTRO_GIT_BIN", "KESTRO_APP_HYDRATION",
                             "GIT_CEILING_DIRECTORIES", "KESTRO_LAUNCHER_USER_DATA_DIR", "KESTRO_DATA_DIR"})
        EXPECT_FALSE(has(environment, name)) << name;

    // A given backend: no server variables; a given source: the inherited branch passes.
    Options given;
    given.backend = "https://backend.example";
    given.source = "/srv/app.git";
    given.engine = "electron";
    TestLauncher explicitOnes(root.path(), given, inherited, false);
    environment = explicitOnes->electronEnvironment();
    EXPECT_EQ(environment["VITE_KESTRO_BACKEND_URL"], "https://backend.example");
    EXPECT_FALSE(has(environment, "KESTRO_LAUNCHER_SERVER_ID"));
    EXPECT_FALSE(has(environment, "KESTRO_LAUNCHER_SERVER_NAME"));
    EXPECT_EQ(environment["KESTRO_LAUNCHER_UPSTREAM_BRANCH"], "inherited");
    // Without a given source the inherited branch no longer counts and the engine decides: "main"
    // for electron here, "vark" for the launcher above that was given no engine.
    given.source.reset();
    TestLauncher electron(root.path(), given, inherited, false);
    EXPECT_EQ(electron->electronEnvironment()["KESTRO_LAUNCHER_UPSTREAM_BRANCH"], "main");

    // An app bundle's engine: the hydration file and the planned git; an isolated root: its own data folders.
    TestLauncher staged(root.path(), {}, inherited, true);
    // No git runtime is seeded in this test, so the git paths below are the planned ones, built
    // from the root and the pinned version before anything exists there.
    staged->bundleStage = true;
    environment = staged->electronEnvironment();
    EXPECT_EQ(environment["KESTRO_APP_HYDRATION"], (root / "hydration.json").string());
    EXPECT_EQ(environment["GIT_CEILING_DIRECTORIES"], root.path().string());
    EXPECT_EQ(environment["KESTRO_GIT_BIN"], (root / "runtimes/git-2.53.0/bin/git").string());
    EXPECT_EQ(environment["LOCAL_GIT_DIRECTORY"], (root / "runtimes/git-2.53.0").string());
    // The planned git now replaces the inherited "/elsewhere", which would point this git at the
    // helper programs of another one.
    EXPECT_EQ(environment["GIT_EXEC_PATH"], (root / "runtimes/git-2.53.0/libexec/git-core").string());
    EXPECT_EQ(environment["GIT_TEMPLATE_DIR"], (root / "runtimes/git-2.53.0/share/git-core/templates").string());
    EXPECT_EQ(environment["KESTRO_LAUNCHER_USER_DATA_DIR"], (root / "user-data").string());
    EXPECT_EQ(environment["KESTRO_DATA_DIR"], (root / "kestro-home").string());
    EXPECT_EQ(environment["KESTRO_V2_DEV_DATA_DIR"], (root / "kestro-home").string());
}

TEST(ChildEnvironment, TreeKeysReachTheApplicationOnceTheToolsAreMadeAndTheKeyFileNeverDoes) {
    TempDir dir;
    // A folder below the temporary one, so that the key file and the home folder lie outside the
    // launcher's root.
    const fs::path root = dir / "root";
    test::seedGitRuntime(root);
    const std::string keyFile = (dir / "keys/tree.pem").string();
    ScopedEnv key("KESTRO_LAUNCHER_KEY_FILE", keyFile);
    ScopedEnv home("HOME", (dir / "home").string());
    EnvMap environment = test::plainEnvironment(dir / "home");
    // The key file is named twice: in the test process's own environment above and in the
    // launcher's map here. Without this entry the checks below would have nothing to find removed.
    environment["KESTRO_LAUNCHER_KEY_FILE"] = keyFile;
    TestLauncher launcher(root, {}, environment);

    // Must come before the map is read: until the tools are made there is no signer, and an
    // inherited public key would merely be passed on.
    const Launcher::Tools tools = launcher->tools(true);
    const EnvMap application = launcher->electronEnvironment();
    EXPECT_FALSE(has(application, "KESTRO_LAUNCHER_KEY_FILE"));
    // Looks through the values as well, since the path could also reach the application under
    // another name or inside a longer string.
    for (const auto& [name, value] : application) EXPECT_EQ(value.find(keyFile), std::string::npos) << name;

    // The public key as signing.pub holds it, in DER.
    EXPECT_EQ(application.at("KESTRO_LAUNCHER_PUBKEY"), base64Body(test::readFile(root / "signing.pub")));
    const auto der = kpq_unbase64(application.at("KESTRO_LAUNCHER_PUBKEY"));
    ASSERT_TRUE(der.has_value());
    // Compares the decoded bytes with the signer's key, which ties the variable to the key in
    // memory and not just to the file on disk.
    EXPECT_EQ(std::string(der->begin(), der->end()), tools.signer->key().publicDer());

    // Works out the expected record separately from the same git and signer, so the variable is
    // not compared with a value read back from the launcher.
    SharedHost host(tools.git, *tools.signer, root / "app");
    const auto record = sk_tree_public_key(host.raw());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(application.at("KESTRO_LAUNCHER_TREE_KEY"), *record);
}
