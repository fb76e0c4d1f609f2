// The whole start road, run as a user runs it: the local deployment's launcher
// from a temporary Kestro.app, on a fresh root with a key file, against the
// demo deployment on a loopback server (bootstrap, app bundle, the source over
// git's smart HTTP behind its token, the git and Bun runtimes), with the real
// Bun and the fake application as the engine. Each test is one install taken
// through several starts, each start a self-test that presses the recovery
// choice it is given; one start runs with its window on a virtual display.
//
// The fake application reads its steps from KESTRO_FAKE_APP_SCENARIO, or from
// a file of the checkout named by KESTRO_FAKE_APP_SCENARIO_FILE, so that a
// commit can carry a start that crashes or fails and a fix can mend it.

#include "base/text.h"
#include "foundation/git_tool.h"

#include "support/checkout.h"
#include "support/child_process.h"
#include "support/demo_deployment.h"
#include "support/fake_app.h"
#include "support/launcher_log.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/xvfb.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace kestro;
using kestro::test::DemoDeployment;
using kestro::test::expectLogged;
using kestro::test::TempDir;
using kestro::test::TestServer;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

constexpr auto patience = std::chrono::minutes(3);  // only ever reached when something is wrong
const std::string kBootstrap = "/api/app-source/bootstrap";
// A start's arguments unless a test gives others: a self-test that holds Kestro 3 s.
const std::vector<std::string> kSelfTest = {"--self-test", "--hold", "3"};

// The repair script a commit of this suite carries: it turns the failing
// scenario into a working one, commits that, and answers with success.
constexpr const char* kRepairScript = R"(import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
const arg = (name) => process.argv[process.argv.indexOf(name) + 1];
const app = arg("--app");
writeFileSync(arg("--work") + "/arguments.json", JSON.stringify(process.argv.slice(2)));
writeFileSync(app + "/fake-fail", "ready\n");
const who = { GIT_AUTHOR_NAME: "Repair", GIT_AUTHOR_EMAIL: "repair@kestro.invalid",
              GIT_COMMITTER_NAME: "Repair", GIT_COMMITTER_EMAIL: "repair@kestro.invalid" };
execFileSync(process.env.KESTRO_GIT_BIN || "git", ["-C", app, "commit", "-q", "-am", "Mend the start"],
             { env: { ...process.env, ...who } });
writeFileSync(arg("--result"), JSON.stringify({ ok: true, message: "mended", route: "e2e" }));
)";

struct Start {
    int status = -1;
    std::string err;
    std::vector<std::string> log;  // launcher.log's lines of this run, without their time stamps
    std::vector<test::LoggedRequest> requests;

    std::vector<std::string> gets() const {
        std::vector<std::string> paths;
        for (const auto& request : requests)
            if (request.method == "GET") paths.push_back(request.path);
        return paths;
    }
    size_t count(const std::string& start) const {
        return std::count_if(log.begin(), log.end(), [&](const std::string& line) { return line.starts_with(start); });
    }
    std::string context() const {
        std::string all = err + "\n--- launcher.log\n";
        for (const auto& line : log) all += line + "\n";
        return all;
    }
};

// One install: the server with the demo deployment, a Kestro.app naming it,
// and the root, keys and data folders the launcher is pointed at.
class Install {
public:
    Install() {
        deployment.serve(server);
        launcher = deployment.layOutApp(dir / "Kestro.app", server);
        commit = deployment.app().at("commit");
    }

    // From now on the launcher is given the server as its backend, whose
    // bootstrap offers the source only, no app bundle.
    void offerNoBundle() {
        always["KESTRO_LAUNCHER_BACKEND_URL"] = server.base();
        json answer;
        for (const auto& route : test::atBase(deployment.description().at("routes"), server.base()))
            if (route.at("path") == kBootstrap) answer = route.at("answer");
        answer.erase("channels");
        server.unroute(kBootstrap);
        server.route(kBootstrap, {{"kind", "bootstrap"}, {"answer", answer}});
    }

    // One start of the launcher, headless unless a display is given, a
    // self-test unless arguments are given; the fake application follows the
    // steps unless a file of the checkout holds others.
    Start start(const std::vector<std::string>& steps, const std::vector<std::string>& arguments = kSelfTest,
                const test::Environment& more = {}) {
        test::Environment env = test::launcherEnvironment(dir.path(), root);
        env["KESTRO_LAUNCHER_STABLE_SECONDS"] = "1";
        env["KESTRO_LAUNCHER_READY_TIMEOUT_SECONDS"] = "30";
        env["KESTRO_LAUNCHER_NET_WAIT_SECONDS"] = "60";
        env["KESTRO_LAUNCHER_HYDRATE_WAIT_SECONDS"] = "60";
        env["KESTRO_LAUNCHER_REPAIR_SECONDS"] = "60";
        env["KESTRO_FAKE_APP_SCENARIO"] = test::fakeAppScenario(steps);
        env["KESTRO_FAKE_APP_LIFETIME_MS"] = "60000";
        for (const auto& [name, value] : always) env[name] = value;
        for (const auto& [name, value] : more) env[name] = value;

        const fs::path logFile = root / "logs" / "launcher.log";
        const size_t before = fs::exists(logFile) ? fs::file_size(logFile) : 0;
        server.clearLog();
        test::ChildProcess child(launcher, arguments, env);
        Start run;
        run.status = child.wait(patience).value_or(-1);
        run.err = child.err();
        run.log = test::logLinesSince(logFile, before);
        run.requests = server.requests();
        return run;
    }

    // Git in the checkout, as its user would run it.
    std::string git(const std::vector<std::string>& arguments) const {
        return maker.run(arguments, app, GitTool::identityEnv());
    }
    std::string head() const { return git({"rev-parse", "HEAD"}); }
    std::string ref(const std::string& name) const {
        const ShellResult found = maker.raw({"rev-parse", "--verify", "--quiet", name}, app);
        return found.code == 0 ? std::string(trimWhitespace(found.stdout)) : "";
    }

    // A commit on top of the checkout's HEAD, made beside it and fetched into
    // it without moving HEAD: the files given, written or replaced.
    std::string commitBeside(const std::map<std::string, std::string>& files) {
        const fs::path side = dir / "side";
        fs::remove_all(side);
        maker.run({"clone", "-q", "--no-checkout", app.string(), side.string()});
        maker.run({"checkout", "-q", head()}, side);
        for (const auto& [path, bytes] : files) test::writeFile(side / path, bytes);
        maker.run({"add", "-A"}, side);
        maker.run({"commit", "-q", "-m", "A change of this suite"}, side, GitTool::identityEnv());
        const std::string made = maker.run({"rev-parse", "HEAD"}, side);
        git({"fetch", "-q", side.string(), made});
        return made;
    }

    TempDir dir;
    TestServer server;
    const DemoDeployment deployment;
    fs::path launcher;
    std::string commit;  // the published release
    test::Environment always;  // for every start
    const fs::path root = dir / "root";
    const fs::path app = root / "app";
    GitTool maker = test::plainGit(dir / "home");
};

// Which of the libraries loaded on first use (the network's, unpacking's, the
// file manager's) the launcher had mapped when it spawned the engine, by the
// engine's dump.
std::set<std::string> loadedOnFirstUse(const fs::path& dump) {
    std::set<std::string> found;
    const json seen = json::parse(test::readFile(dump));
    for (const json& name : seen.at("parentMapped"))
        for (const char* stem : {"libcurl.so", "libarchive.so", "libgio-2.0.so"})
            if (name.get<std::string>().starts_with(stem)) found.insert(stem);
    return found;
}

}  // namespace

// A first install from the app bundle through a cut connection, a warm start,
// a relaunch, and a newer version that crashes, left for the one that worked.
TEST(EndToEnd, FromTheBundleThroughACutThenWarmARelaunchAndACrashBackToKnownGood) {
    Install install;
    const auto& deployment = install.deployment;
    const std::string short12 = install.commit.substr(0, 12);

    // The app bundle's download is cut twice before it comes whole.
    const std::string archive = [&] {
        for (const auto& path : deployment.downloads())
            if (path.starts_with("/app/vark/") && path.ends_with(".tar.gz")) return path;
        return std::string();
    }();
    ASSERT_FALSE(archive.empty());
    install.server.route(archive, {{"fault", "close"}, {"times", 2}});

    const fs::path firstDump = install.dir / "first-dump.json";
    const Start first = install.start({"dump " + firstDump.string(), "startup host-connected", "ready"});
    ASSERT_EQ(first.status, 0) << first.context();
    EXPECT_EQ(loadedOnFirstUse(firstDump), (std::set<std::string>{"libarchive.so", "libcurl.so"}));
    for (const auto& path : deployment.downloads()) {
        if (path.starts_with("/runtimes/github/")) continue;  // Bun by the built-in pin; the engine is local
        EXPECT_THAT(first.gets(), Contains(path)) << first.context();
    }
    const std::vector<std::string> fetched = first.gets();
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), archive), 3);
    expectLogged(first.log,
                 {"release: " + short12 + " carries a valid post-quantum release signature (kestro-app-bundle",
                  "supervisor: spawned kestro-engine", "supervisor: ready", "hydrate: done",
                  "supervisor: self-test asks kestro-engine to quit", "launcher: exit 0"},
                 true, first.context());
    // Each cut is waited out as a lost connection, and the install carries on when the server answers.
    expectLogged(first.log,
                 {"install: Download of " + install.server.url(archive) +
                      " failed: Empty reply from server (network; waiting for the connection)",
                  "net: the network answers again; trying again", "install: app bundle in place",
                  "install: starting kestro-engine local from the app bundle " + short12},
                 true, first.context());
    EXPECT_EQ(first.count("net: the network answers again; trying again"), 2u) << first.context();
    EXPECT_EQ(first.count("supervisor: 1s stable; refs/kestro/known-good = " + short12 + " (the app bundle's)"), 1u)
        << first.context();
    EXPECT_EQ(install.head(), install.commit);
    EXPECT_EQ(install.ref("refs/kestro/known-good"), install.commit) << first.context();

    // Warm: nothing downloaded, nothing installed, the signed checkout starts,
    // and the libraries for the network and for unpacking are never loaded.
    // (The counts waiting for a server that never answers would go out first:
    // they are switched off for this start.)
    const fs::path countsOff = install.root / "kestro-home" / "telemetry" / "counts-off";
    test::writeFile(countsOff, "");
    const fs::path warmDump = install.dir / "warm-dump.json";
    const Start warm = install.start({"dump " + warmDump.string(), "ready"});
    fs::remove(countsOff);
    ASSERT_EQ(warm.status, 0) << warm.context();
    EXPECT_EQ(loadedOnFirstUse(warmDump), std::set<std::string>{}) << warm.context();
    for (const auto& path : deployment.downloads()) EXPECT_THAT(warm.gets(), Not(Contains(path)));
    expectLogged(warm.log, {"verify: HEAD signed and clean", "supervisor: ready", "launcher: exit 0"}, true,
                 warm.context());
    EXPECT_EQ(warm.count("install: downloading"), 0u) << warm.context();
    EXPECT_EQ(warm.count("prepare: bun install"), 0u) << warm.context();

    // Exit 75 asks for a relaunch: the application starts a second time and that one stays.
    const fs::path marker = install.dir / "relaunched";
    const Start relaunch = install.start({"once " + marker.string() + " exit 75", "ready"});
    ASSERT_EQ(relaunch.status, 0) << relaunch.context();
    EXPECT_EQ(relaunch.count("supervisor: spawned kestro-engine"), 2u) << relaunch.context();
    EXPECT_EQ(relaunch.count("launcher: relaunch requested"), 1u);
    expectLogged(relaunch.log, {"launcher: relaunch requested", "supervisor: ready", "launcher: exit 0"}, true,
                 relaunch.context());

    // A newer version the application itself signed and moved onto crashes
    // right after it is ready, twice: the launcher goes back to the last working version.
    const std::string crashing = install.commitBeside({{"fake-crash", "on-quit ignore\nready\ncrash\n"}});
    const Start signing = install.start({"ready", "sign-commit " + crashing});
    ASSERT_EQ(signing.status, 0) << signing.context();
    const std::vector<json> crashSigned = test::recorded(install.dir / "app-record", "sign-result");
    ASSERT_EQ(crashSigned.size(), 1u) << signing.context();
    EXPECT_EQ(crashSigned[0].value("commit", ""), crashing) << crashSigned[0].dump();
    install.git({"merge", "-q", "--ff-only", crashing});

    // (A stable period no slow machine outlasts between a ready and the crash after it.)
    const Start crash = install.start(
        {"ready"}, kSelfTest, {{"KESTRO_FAKE_APP_SCENARIO_FILE", "fake-crash"}, {"KESTRO_LAUNCHER_STABLE_SECONDS", "30"}});
    ASSERT_EQ(crash.status, 0) << crash.context();
    EXPECT_EQ(crash.count("supervisor: kestro-engine exited (signal 11)"), 2u) << crash.context();
    EXPECT_EQ(crash.count("launcher: Kestro crashed "), 2u) << crash.context();
    expectLogged(crash.log,
                 {"launcher: Kestro crashed ", "recovery: this install's own changes since " + short12 +
                                                   " are the version that failed to start; not going back with them",
                  "recovery: went back from " + crashing.substr(0, 12) + " to the last working version " + short12,
                  "launcher: exit 0"},
                 true, crash.context());
    // Ready twice in the crashing version, then in the one before it.
    EXPECT_EQ(crash.count("supervisor: ready"), 3u) << crash.context();
    EXPECT_EQ(crash.count("launcher: failure: "), 0u) << crash.context();
    EXPECT_EQ(install.head(), install.commit) << crash.context();
    EXPECT_EQ(install.ref("refs/kestro/returned-from"), crashing) << crash.context();
}

// A first install by clone, a version of the application's own that fails
// and is mended by its repair script, then a failure left for a fresh install.
TEST(EndToEnd, FromACloneThenRepairedThenReinstalled) {
    Install install;
    install.offerNoBundle();

    const fs::path dump = install.dir / "app.json";
    const Start first = install.start({"dump " + dump.string(), "ready"});
    ASSERT_EQ(first.status, 0) << first.context();
    expectLogged(first.log,
                 {"install: " + install.server.base() + " offers no app bundle; using the app source",
                  "verify: HEAD signed and clean", "supervisor: ready", "launcher: exit 0"},
                 true, first.context());
    EXPECT_EQ(install.head(), install.commit);
    EXPECT_EQ(install.git({"symbolic-ref", "--short", "HEAD"}), "main");
    EXPECT_EQ(install.ref("refs/kestro/known-good"), install.commit);
    std::string token;
    for (const auto& request : first.requests)
        if (request.path.starts_with("/git/") && request.header("authorization").starts_with("Bearer "))
            token = request.header("authorization").substr(7);
    ASSERT_FALSE(token.empty()) << "git sent the backend's token";
    // The application ran in the checkout with the channel as its only descriptor beyond the standard three,
    // told it runs under the launcher, and without the launcher's key file or git's token settings.
    const json seen = json::parse(test::readFile(dump));
    EXPECT_EQ(seen["cwd"], install.app.string());
    EXPECT_EQ(seen["fds"].size(), 4u) << seen["fds"].dump();
    EXPECT_TRUE(seen["fds"].contains("3")) << seen["fds"].dump();
    EXPECT_EQ(seen["env"].value("KESTRO_LAUNCHER", ""), "1");
    EXPECT_FALSE(seen["env"].contains("KESTRO_LAUNCHER_KEY_FILE"));
    for (const auto& [name, value] : seen["env"].items()) EXPECT_FALSE(name.starts_with("GIT_CONFIG_")) << name;
    // The token went to git only through its environment: nothing kept it.
    EXPECT_THAT(test::filesHolding(install.root, token, install.root / "runtimes"), ::testing::IsEmpty());
    for (const auto& line : first.log) EXPECT_EQ(line.find(token), std::string::npos) << line;

    // A version with a repair script that starts cleanly until its failing scenario is asked for.
    const std::string repairable = install.commitBeside(
        {{"packages/desktop/scripts/launcher-repair.mjs", kRepairScript}, {"fake-fail", "fail broken\n"}});
    const Start signing = install.start({"ready", "sign-commit " + repairable});
    ASSERT_EQ(signing.status, 0) << signing.context();
    const std::vector<json> repairableSigned = test::recorded(install.dir / "app-record", "sign-result");
    ASSERT_EQ(repairableSigned.size(), 1u) << signing.context();
    EXPECT_EQ(repairableSigned[0].value("commit", ""), repairable) << repairableSigned[0].dump();
    install.git({"merge", "-q", "--ff-only", repairable});
    const Start works = install.start({"ready"});
    ASSERT_EQ(works.status, 0) << works.context();
    ASSERT_EQ(install.ref("refs/kestro/known-good"), repairable) << works.context();

    // It fails; the self-test asks for a repair, whose fix is signed and starts.
    const Start repaired = install.start({"ready"}, {"--self-test", "--hold", "3", "--recovery-choice", "repair"},
                                         {{"KESTRO_FAKE_APP_SCENARIO_FILE", "fake-fail"}});
    ASSERT_EQ(repaired.status, 0) << repaired.context();
    expectLogged(repaired.log,
                 {"launcher: failure: Kestro reported a problem: broken",
                  "repair: running the repair from " + repairable.substr(0, 12), "supervisor: ready",
                  "launcher: exit 0"},
                 true, repaired.context());
    EXPECT_EQ(install.git({"rev-parse", "HEAD~1"}), repairable);
    EXPECT_EQ(install.git({"log", "-1", "--format=%s"}), "Mend the start");
    EXPECT_EQ(test::readFile(install.app / "fake-fail"), "ready\n");
    EXPECT_THAT(test::readFile(install.root / "repair" / "failure.txt"),
                ::testing::StartsWith("Kestro reported a problem: broken\n\nOutput:\n"));
    const fs::path work = install.root / "repair";
    EXPECT_EQ(json::parse(test::readFile(work / "arguments.json")),
              json({"--app", install.app.string(), "--data-dir", (install.root / "kestro-home").string(),
                    "--user-data", (install.root / "user-data").string(), "--work", work.string(), "--failure",
                    (work / "failure.txt").string(), "--log", (install.root / "logs" / "electron.log").string(),
                    "--known-good", repairable, "--backend", install.server.base(), "--timeout", "60", "--result",
                    (work / "result.json").string()}));

    // It fails again; the self-test asks for a reinstall: the checkout goes
    // aside and the published version is cloned and started afresh.
    const fs::path marker = install.dir / "failed-once";
    const Start reinstalled = install.start({"once " + marker.string() + " fail broken again", "ready"},
                                            {"--self-test", "--hold", "3", "--recovery-choice", "reinstall"});
    ASSERT_EQ(reinstalled.status, 0) << reinstalled.context();
    expectLogged(reinstalled.log,
                 {"launcher: failure: Kestro reported a problem: broken again",
                  "recovery: moved the old checkout to " + (install.root / "app.previous-").string(),
                  "recovery: installing again from the start", "install: cloning " + install.server.url("/git/"),
                  "install: source at " + install.commit, "supervisor: ready", "launcher: exit 0"},
                 true, reinstalled.context());
    EXPECT_EQ(install.head(), install.commit);
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(install.root))
        kept |= entry.path().filename().string().starts_with("app.previous-") &&
                fs::exists(entry.path() / "fake-fail");
    EXPECT_TRUE(kept);
}

// Files changed outside the launcher: a headless self-test is shown them and
// stops; a headless start, and a headless recovery start, tell them with their
// choices and end with 1; with its window on a virtual display they are shown,
// accepted with the Return key, and the application starts.
TEST(EndToEnd, OutsideChangesOfferedThenAcceptedInTheWindow) {
    Install install;
    install.offerNoBundle();
    const Start first = install.start({"ready"});
    ASSERT_EQ(first.status, 0) << first.context();

    test::writeFile(install.app / "package.json", test::readFile(install.app / "package.json") + "\n");
    // Headless, the self-test is shown the changes, closes the window and ends with 1; nothing is accepted.
    const fs::path headless = install.dir / "headless";
    const Start offered = install.start({"ready"}, {"--self-test", "--capture-dir", headless.string()});
    EXPECT_EQ(offered.status, 1) << offered.context();
    expectLogged(offered.log,
                 {"verify: 1 file(s) changed outside Kestro", "launcher: self-test found files changed outside Kestro",
                  "ui: self-test presses close", "launcher: exit 1"},
                 true, offered.context());
    EXPECT_EQ(offered.count("supervisor: spawned"), 0u) << offered.context();
    EXPECT_TRUE(fs::exists(headless / "changes.png"));
    EXPECT_EQ(install.head(), install.commit);

    // No one could answer the window: the changes and the choices go to standard error.
    const Start told = install.start({"ready"}, {});  // no self-test
    EXPECT_EQ(told.status, 1) << told.context();
    EXPECT_THAT(told.err, HasSubstr("Some of Kestro’s files were changed outside Kestro, in " + install.app.string() +
                                    ":\n  M package.json\nNo display is open to choose what to do next. Start the "
                                    "launcher again with one of:\n"));
    EXPECT_THAT(told.err, HasSubstr("  --recovery-choice retry       start Kestro anyway, taking in the changes\n"));
    EXPECT_THAT(told.err, HasSubstr("  --recovery-choice quit        quit\n"));
    expectLogged(told.log,
                 {"verify: 1 file(s) changed outside Kestro", "launcher: no display to choose on; exiting",
                  "launcher: exit 1"},
                 true, told.context());
    const Start recovery = install.start({"ready"}, {"--recovery"});
    EXPECT_EQ(recovery.status, 1) << recovery.context();
    EXPECT_THAT(recovery.err, HasSubstr("Kestro’s recovery window was asked for (--recovery).\n"));
    EXPECT_THAT(recovery.err, HasSubstr("  --recovery --recovery-choice retry       start Kestro\n"));
    expectLogged(recovery.log,
                 {"launcher: recovery window: waiting for a choice", "launcher: no display to choose on; exiting",
                  "launcher: exit 1"},
                 true, recovery.context());
    EXPECT_EQ(told.count("supervisor: spawned") + recovery.count("supervisor: spawned"), 0u);
    EXPECT_EQ(install.head(), install.commit);

    test::Xvfb xvfb;
    const fs::path captures = install.dir / "captures";
    const fs::path screen = install.dir / "screen.png";
    std::thread user([&] {
        // The user reads the list and presses Return over the window (the focus follows the pointer).
        const std::string shown = "ui: captured " + (captures / "changes.png").string();
        if (!test::waitForText(install.root / "logs" / "launcher.log", shown, std::chrono::minutes(2)))
            return;
        xvfb.run("/usr/bin/xdotool", {"mousemove", "0", "0"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        xvfb.run("/usr/bin/import", {"-window", "root", screen.string()});
        xvfb.run("/usr/bin/xdotool", {"mousemove", "320", "30"});
        xvfb.run("/usr/bin/xdotool", {"key", "Return"});
    });
    const Start accepted = install.start({"ready", "sleep 300", "exiting 0 expected", "exit 0"},
                                         {"--capture-dir", captures.string()},
                                         {{"DISPLAY", xvfb.display()}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"}});
    user.join();
    ASSERT_EQ(accepted.status, 0) << accepted.context();
    expectLogged(accepted.log, {"verify: 1 file(s) changed outside Kestro", "supervisor: ready", "launcher: exit 0"},
                 true, accepted.context());
    EXPECT_EQ(install.git({"status", "--porcelain"}), "");
    EXPECT_NE(install.head(), install.commit);
    // The window showed the list as its capture has it: centred on the 640 by 480 screen, at its own scale.
    ASSERT_TRUE(fs::exists(screen));
    test::ChildProcess compare("/usr/bin/compare",
                               {"-metric", "AE", "-fuzz", "10%", (captures / "changes.png").string(),
                                screen.string() + "[380x460+130+10]", "null:"},
                               test::currentEnvironment());
    ASSERT_TRUE(compare.wait(std::chrono::seconds(60)).has_value());
    EXPECT_LE(std::stod(compare.err()), 380 * 460 / 200) << compare.err();
    // And the application's start once the changes were taken in.
    EXPECT_TRUE(fs::exists(captures / "starting.png"));
    expectLogged(accepted.log, {"ui: acceptOutsideChanges", "outside: accepted 1 file(s) as "}, true,
                 accepted.context());
}
