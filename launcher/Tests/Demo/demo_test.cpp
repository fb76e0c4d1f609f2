// The demo as `make demo` runs it (scripts/demo), headless, twice on one
// folder: the first run installs everything from the demo deployment on a
// loopback server and starts the application from its app bundle while it is
// hydrated, finds, verifies and stages the launcher's build 2 in its signed
// feed while the application runs, has the application start again, delivers
// a kestro:// link and sends the setup counts; the second starts warm and
// downloads no archive or pack. A run with a broken update and the counts
// turned off. And the demo deployment served from a test, as the end-to-end
// tests use it.

#include "LauncherUI/app_release.h"
#include "base/sha256.h"
#include "foundation/download.h"
#include "foundation/http.h"

#include "support/child_process.h"
#include "support/demo_deployment.h"
#include "support/launcher_log.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestro;
using kestro::test::DemoDeployment;
using kestro::test::lineAt;
using kestro::test::TempDir;
using kestro::test::TestServer;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

constexpr auto patience = std::chrono::minutes(4);  // only ever reached when something is wrong

struct DemoRun {
    int status = -1;
    std::string err;
    std::vector<std::string> log;   // launcher.log's lines of this run, without their time stamps
    std::vector<std::string> gets;  // the paths the server answered GETs for
    size_t countsPosts = 0;         // POSTs to the counts route
    size_t countedEvents = 0;       // the setup events they carried
};

// One run of scripts/demo on the folder, headless, with the options given.
DemoRun runDemo(const fs::path& folder, const std::vector<std::string>& options = {}) {
    test::Environment env = test::currentEnvironment();
    // The user's own folders, which the demo leaves alone; caches go under HOME, as they do for most users.
    const fs::path user = folder.parent_path() / "user";
    env["HOME"] = (user / "home").string();
    env["XDG_DATA_HOME"] = (user / "data").string();
    env["XDG_CONFIG_HOME"] = (user / "config").string();
    env.erase("XDG_CACHE_HOME");
    env.erase("XDG_STATE_HOME");
    const fs::path requests = folder.parent_path() / (folder.filename().string() + "-requests.json");
    const fs::path logFile = folder / "root" / "logs" / "launcher.log";
    const size_t before = fs::exists(logFile) ? fs::file_size(logFile) : 0;
    std::vector<std::string> arguments{"--build", KESTRO_BUILD_DIR, "--root", folder.string(), "--headless",
                                       "--timeout", "180", "--request-log", requests.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    test::ChildProcess demo(KESTRO_DEMO_SCRIPT, arguments, env);
    DemoRun run;
    run.status = demo.wait(patience).value_or(-1);
    run.err = demo.err();
    run.log = test::logLinesSince(logFile, before);
    if (fs::exists(requests)) {
        // The log may hold credentials: its owner's alone, and the credentials themselves replaced.
        EXPECT_EQ(fs::status(requests).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        for (const auto& request : json::parse(test::readFile(requests))) {
            if (request.at("method") == "GET") run.gets.push_back(request.at("path"));
            if (request.at("method") == "POST" && request.at("path") == "/v1/counts") {
                ++run.countsPosts;
                run.countedEvents += json::parse(request.at("body").get<std::string>()).at("events").size();
            }
            if (const auto headers = request.find("headers"); headers != request.end() && headers->contains("authorization")) {
                EXPECT_EQ(headers->at("authorization"), "Bearer [hidden]");
            }
        }
    }
    return run;
}

// Each of the lines was logged in the run; with `inOrder`, in the order given.
void expectLogged(const DemoRun& run, const std::vector<std::string>& starts, bool inOrder) {
    test::expectLogged(run.log, starts, inOrder, run.err);
}

const std::string kLauncherZip = "/launcher/stable/Kestro-linux-x64.zip";

// What is under the folder, if anything.
std::vector<std::string> written(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(folder, error); !error && entry != fs::end(entry);
         entry.increment(error))
        found.push_back(entry->path().string());
    return found;
}

// The build number a Kestro.app's Info.json gives.
std::string buildOf(const fs::path& app) {
    return json::parse(test::readFile(app / "Contents" / "Info.json")).value("CFBundleVersion", "");
}

}  // namespace

TEST(Demo, InstallsUpdatesTheLauncherThenStartsWarm) {
    const DemoDeployment deployment;
    const std::string commit = deployment.app().at("commit").get<std::string>().substr(0, 12);
    const std::string engine = deployment.app().at("engine");
    TempDir dir;
    const fs::path folder = dir / "demo";

    const DemoRun first = runDemo(folder);
    ASSERT_EQ(first.status, 0) << first.err;
    // Every runtime, the bundle and its history came from the server, each checked against its pin.
    for (const auto& path : deployment.downloads()) {
        if (path.starts_with("/runtimes/github/oven-sh/")) continue;  // Bun comes by the built-in pin, before the app's
        EXPECT_THAT(first.gets, Contains(path)) << first.err;
    }
    expectLogged(first,
                 {"install: bun " + deployment.app().at("bun").get<std::string>() + " ready (sha256 ",
                  "install: git ready: ", "install: kestro-engine " + engine + " ready", "install: app bundle in place"},
                 false);
    // In order: the bundle verified and admitted, the engine started straight from it, ready, the
    // hydration with the packages beside it, known-good once both the stable period and the
    // hydration are over, and a plain quit (which waits for a hydration still running).
    expectLogged(first,
                 {"release: " + commit + " carries a valid post-quantum release signature (kestro-app-bundle",
                  "install: starting kestro-engine " + engine + " from the app bundle " + commit,
                  "supervisor: spawned kestro-engine", "supervisor: ready", "hydrate: done",
                  "supervisor: 2s stable; refs/kestro/known-good = " + commit, "launcher: exit 0"},
                 true);
    const auto& log = first.log;
    // Each download names the loopback server it came from, never the unreachable host its pin names,
    // and the demo's summary names the engine as what it is.
    for (const auto& line : log) {
        if (line.starts_with("install: downloading ")) {
            EXPECT_THAT(line, HasSubstr(" from http://127.0.0.1:"));
        }
    }
    EXPECT_THAT(first.err, HasSubstr("kestro-engine-" + engine + ".zip ("));
    // The runtimes are named by the versions they are.
    const long gitReady = lineAt(log, "install: git ready: git version ");
    ASSERT_LT(gitReady, static_cast<long>(log.size()));
    const std::string gitVersion = log[gitReady].substr(std::string("install: git ready: git version ").size());
    EXPECT_TRUE(fs::exists(folder / "root" / "runtimes" / ("git-" + gitVersion) / "bin" / "git")) << gitVersion;
    EXPECT_THAT(test::readFile(folder / "root" / "logs" / "install.log"),
                HasSubstr("bun install v" + deployment.app().at("bun").get<std::string>()));
    EXPECT_LT(lineAt(log, "prepare: bun install finished"), lineAt(log, "hydrate: done"));
    EXPECT_THAT(test::readFile(folder / "root" / "logs" / "electron.log"),
                HasSubstr("running from the app bundle (hydration pending"));
    EXPECT_TRUE(fs::exists(folder / "captures" / "starting.png"));
    // Build 1 installs Kestro; its first update check comes after the start gate's wait, finds build 2
    // in the signed feed, verifies and stages it while Kestro runs; Kestro asks to start again, and
    // the restart goes to build 2 on trial, which takes build 1's place once its Kestro is ready.
    expectLogged(first,
                 {"update: version 1; checking ", "launcher: the update check is still running; starting the current version",
                  "update: 2 available", "update: 2 carries a valid post-quantum signature", "update: verified 2",
                  "update: staged 2 at " + (folder / ".Kestro-candidate.app").string(),
                  "supervisor: holding the window for a restart", "supervisor: kestro-engine is exiting with 75",
                  "launcher: relaunch requested", "update: launcher 2 started on trial as pid ",
                  "launcher: started on trial (version 2); holding the lock handed over",
                  "update: launcher 2 has Kestro; this launcher (1) exits", "launcher: exit 0 (handed over to 2)"},
                 true);
    expectLogged(first,
                 {"launcher: started on trial (version 2)", "supervisor: ready", "update: 2 is the installed launcher now",
                  "launcher: passed 1 kestro:// link(s) on to the running launcher",
                  "supervisor: kestro-engine exited (exit 0)", "launcher: exit 0"},
                 true);
    EXPECT_THAT(first.gets, Contains(kLauncherZip));
    const std::string said = test::readFile(folder / "root" / "logs" / "electron.log");
    EXPECT_LT(said.find("kestro-demo: asked to start again; exiting with 75 (launcher 1)"),
              said.find("launcher 2), running from a signed git checkout"));
    EXPECT_LT(said.find("launcher 2), running from a signed git checkout"), said.find("opened kestro://demo/hello"));
    EXPECT_EQ(buildOf(folder / "Kestro.app"), "2");
    EXPECT_EQ(buildOf(folder / "root" / "launcher-previous" / "Kestro.app"), "1");
    EXPECT_FALSE(fs::exists(folder / ".Kestro-candidate.app"));
    EXPECT_THAT(first.err, HasSubstr("demo: The launcher updated itself from build 1 to 2"));
    // The link the demo opens on the desktop reached the application, through a second launcher.
    EXPECT_THAT(first.err, HasSubstr("kestro-demo: opened kestro://demo/hello"));
    expectLogged(first, {"launcher: passed 1 kestro:// link(s) on to the running launcher"}, false);
    // The setup events of the run reached the counts route, with the demo's own consent.
    EXPECT_GT(first.countedEvents, 0u) << first.err;
    EXPECT_THAT(first.err, HasSubstr("demo: " + std::to_string(first.countedEvents) +
                                     " setup events went to the counts endpoint"));
    EXPECT_THAT(first.err, HasSubstr("demo: Kestro was installed from its signed app bundle by launcher build 1."));
    EXPECT_THAT(first.err, HasSubstr("demo: kestro://demo/hello reached the application"));

    // The same folder again: nothing of the application to download, the signed checkout starts with its packages.
    const DemoRun second = runDemo(folder);
    ASSERT_EQ(second.status, 0) << second.err;
    for (const auto& path : deployment.downloads()) EXPECT_THAT(second.gets, Not(Contains(path)));
    expectLogged(second,
                 {"verify: HEAD signed and clean", "supervisor: ready",
                  "supervisor: 2s stable; refs/kestro/known-good = " + commit, "launcher: exit 0"},
                 true);
    EXPECT_EQ(lineAt(second.log, "install: downloading"), static_cast<long>(second.log.size())) << second.err;
    // A warm start on build 2, which the feed offers again: nothing at all to download.
    EXPECT_THAT(second.gets, Not(Contains(kLauncherZip)));
    EXPECT_THAT(second.err, HasSubstr("demo: downloaded: nothing (a warm start)"));
    EXPECT_THAT(second.err, HasSubstr("demo: Kestro started warm on launcher build 2"));
    EXPECT_THAT(second.err, HasSubstr("launcher 2), running from a signed git checkout"));
    EXPECT_THAT(second.err, HasSubstr("kestro-demo: opened kestro://demo/hello"));
    EXPECT_THAT(test::readFile(folder / "root" / "logs" / "electron.log"),
                HasSubstr("Hello from a package Bun installed"));
    // Nothing of the user's own was written in either run: everything the demo made is in its folder.
    EXPECT_THAT(written(dir / "user"), IsEmpty());
}

TEST(Demo, ABrokenUpdateIsRefusedAndWithCountsOffNothingIsPosted) {
    TempDir dir;
    const fs::path folder = dir / "demo";
    const DemoRun run = runDemo(folder, {"--bad-update", "--counts-off"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Build 2 of the feed is staged like any other, then fails its trial; build 1 starts Kestro again.
    expectLogged(run,
                 {"update: staged 2 at ", "launcher: relaunch requested", "update: launcher 2 started on trial as pid ",
                  "update: launcher 2 on trial exited 1 before Kestro was ready",
                  "update: launcher 2 refused here; staying on 1 until a newer one is published",
                  "launcher: handing over to 2 failed; starting the current version", "supervisor: ready",
                  "launcher: exit 0"},
                 true);
    EXPECT_THAT(run.err, HasSubstr("KestroLauncher 2: this build is broken on purpose"));
    EXPECT_THAT(run.err, HasSubstr("demo: Launcher build 2 failed its trial and was refused; build 1 started Kestro"));
    EXPECT_EQ(buildOf(folder / "Kestro.app"), "1");
    EXPECT_EQ(json::parse(test::readFile(folder / "root" / "launcher-trial.json")).value("refused", 0), 2);
    EXPECT_THAT(run.err, HasSubstr("kestro-demo: opened kestro://demo/hello"));
    // The counts are off in the demo's data folder: nothing is posted.
    EXPECT_EQ(run.countsPosts, 0u) << run.err;
    EXPECT_THAT(run.err, HasSubstr("demo: No setup events were sent: counts are off in the demo's data folder."));
}

TEST(Demo, AChoiceTheHeadlessLauncherPrintsIsTakenThroughTheDemo) {
    TempDir dir;
    const fs::path folder = dir / "demo";
    const DemoRun installed = runDemo(folder);
    ASSERT_EQ(installed.status, 0) << installed.err;

    // A file of the checkout changed outside Kestro: the launcher prints the choices and ends with 1, as the demo does.
    const fs::path edited = folder / "root" / "app" / "package.json";
    test::writeFile(edited, test::readFile(edited) + "\n");
    const DemoRun told = runDemo(folder);
    EXPECT_EQ(told.status, 1) << told.err;
    EXPECT_THAT(told.err, HasSubstr("Some of Kestro’s files were changed outside Kestro, in " +
                                    (folder / "root" / "app").string() + ":\n  M package.json\n"));
    EXPECT_THAT(told.err, HasSubstr("  --recovery-choice retry       start Kestro anyway, taking in the changes\n"));
    EXPECT_THAT(told.err, HasSubstr("demo: To take one of those choices, run the demo again with its options: "));
    expectLogged(told, {"verify: 1 file(s) changed outside Kestro", "launcher: no display to choose on; exiting"},
                 true);

    // The printed choice, given to the demo, reaches its launcher: Kestro starts with the change taken in.
    const DemoRun taken = runDemo(folder, {"--recovery-choice", "retry"});
    ASSERT_EQ(taken.status, 0) << taken.err;
    expectLogged(taken,
                 {"verify: 1 file(s) changed outside Kestro", "launcher: no display; taking the recovery choice retry",
                  "supervisor: spawned kestro-engine", "supervisor: ready", "launcher: exit 0"},
                 true);
    EXPECT_THAT(taken.log, Not(Contains(HasSubstr("self-test presses")))) << taken.err;
    EXPECT_THAT(taken.err, Not(HasSubstr("No display is open")));
    EXPECT_THAT(taken.err, HasSubstr("kestro-demo: opened kestro://demo/hello"));
}

TEST(Demo, ItsHelpSaysWhatEachOptionDoes) {
    test::ChildProcess help(KESTRO_DEMO_SCRIPT, {"--help"}, test::currentEnvironment());
    ASSERT_EQ(help.wait(patience).value_or(-1), 0) << help.err();
    // Each option is listed with words about it on its line or the next.
    std::vector<std::string> lines;
    std::istringstream in(help.out());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (const std::string option : {"--build DIR", "--root DIR", "--headless", "--request-log FILE",
                                     "--timeout SECONDS", "--bad-update", "--counts-off", "--recovery ",
                                     "--recovery-choice CHOICE"}) {
        SCOPED_TRACE(option);
        const auto at = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string& line) { return line.starts_with("  " + option); });
        ASSERT_NE(at, lines.end()) << help.out();
        std::string said = at->substr(2 + option.size());
        if (said.find_first_not_of(' ') == std::string::npos && at + 1 != lines.end() &&
            !at[1].starts_with("  -"))
            said = at[1];
        std::istringstream words(said);
        EXPECT_GE(std::distance(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()), 4)
            << said;
    }
    EXPECT_THAT(help.out(), HasSubstr("retry, repair, return, reinstall, quit"));
}

TEST(Demo, TheRequestLogHidesEveryCredentialButItsScheme) {
    TempDir dir;
    const fs::path out = dir / "requests.json";
    // The script's own writer, on requests as the server logs them (header names in lower case).
    const std::string code =
        "import importlib.machinery, json, sys\n"
        "demo = importlib.machinery.SourceFileLoader('demo', sys.argv[1]).load_module()\n"
        "demo.write_request_log(sys.argv[2], json.loads(sys.argv[3]))\n";
    const json requests = json::array({{{"headers",
                                         {{"authorization", "Bearer secret-token"},
                                          {"proxy-authorization", "secret-alone"},
                                          {"cookie", "session=secret-cookie; theme=dark"},
                                          {"accept", "*/*"}}}}});
    test::ChildProcess python("/usr/bin/env", {"python3", "-c", code, KESTRO_DEMO_SCRIPT, out.string(), requests.dump()},
                              test::currentEnvironment());
    ASSERT_EQ(python.wait(patience).value_or(-1), 0) << python.err();
    const std::string written = test::readFile(out);
    EXPECT_EQ(written.find("secret"), std::string::npos) << written;
    EXPECT_EQ(json::parse(written)[0].at("headers"),
              (json{{"authorization", "Bearer [hidden]"},
                    {"proxy-authorization", "[hidden]"},
                    {"cookie", "[hidden]"},
                    {"accept", "*/*"}}));
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Demo, AfterCtrlCItEndsWith130AndSaysHowTheLauncherEnded) {
    // The script's own follower, on a launcher that ^C reaches before it can
    // stop on its own (the demo gets the ^C, the launcher dies of it), then the
    // line and status of each ending.
    const std::string code =
        "import importlib.machinery, json, sys\n"
        "demo = importlib.machinery.SourceFileLoader('demo', sys.argv[1]).load_module()\n"
        "class NoTrials:\n"
        "    def trials(self): return []\n"
        "ended = demo.run_launchers('/bin/sh', ['-c', 'kill -INT $PPID; kill -INT $$'], {'PATH': '/usr/bin:/bin'},\n"
        "                           None, NoTrials())\n"
        "print(json.dumps([list(ended)] + [demo.how_it_ended(*e) for e in [ended] + json.loads(sys.argv[2])]))\n";
    const json endings = json::array({{130, true}, {0, true}, {nullptr, true}, {-11, false}, {nullptr, false}, {3, false}});
    test::ChildProcess python("/usr/bin/env", {"python3", "-c", code, KESTRO_DEMO_SCRIPT, endings.dump()},
                              test::currentEnvironment());
    ASSERT_EQ(python.wait(patience).value_or(-1), 0) << python.err();
    EXPECT_EQ(json::parse(python.out()), json::parse(R"([
        [-2, true],
        ["stopped by ^C: the launcher was ended by SIGINT", 130],
        ["stopped by ^C: the launcher exited with status 130", 130],
        ["stopped by ^C: the launcher exited with status 0", 130],
        ["stopped by ^C: the launcher was stopped", 130],
        ["the launcher was ended by SIGSEGV", 139],
        ["the launcher was stopped", 1],
        ["the launcher exited with status 3", 3]
    ])"));
}

TEST(Demo, ATestServesTheDeploymentAndLaysOutTheLauncherThatUsesIt) {
    const DemoDeployment deployment;
    TestServer server;
    deployment.serve(server);
    TempDir dir;
    const fs::path launcher = deployment.layOutApp(dir / "Kestro.app", server);

    // The bootstrap hands out this server's repository and bundle.
    const json answer = json::parse(Net::fetchOK(
        Net::Request(server.url("/api/app-source/bootstrap"), "POST", {{"Content-Type", "application/json"}}, "{}"),
        "The bootstrap", false));
    EXPECT_EQ(answer["upstream"]["remote"], server.url("/git/kestro/app-source.git"));
    const std::string manifestURL = answer["channels"]["vark"]["bundle"]["manifest"];
    ASSERT_EQ(manifestURL, server.url("/app/vark/manifest.json"));

    // Its manifest verifies with the key the bundle's Info.json pins, and every download is served whole.
    const json info = json::parse(test::readFile(dir / "Kestro.app" / "Contents" / "Info.json"));
    EXPECT_EQ(info["KestroReleasesURL"], server.base());
    KarStatement statement;
    std::string why;
    const std::string manifest = Net::fetchOK(Net::Request(manifestURL), "The manifest", false);
    ASSERT_EQ(kar_check_manifest(manifest, info["KestroAppReleasePublicKey"].get<std::string>(), "linux-x64", "kestro",
                                 "vark", statement, why),
              1)
        << why;
    EXPECT_EQ(statement.commit, deployment.app()["commit"]);
    std::vector<std::string> digests;
    for (const auto& path : deployment.downloads())
        digests.push_back(Sha256::hex(Net::fetchOK(Net::Request(server.url(path)), path, false, Net::kBundleBytes)));
    EXPECT_THAT(digests, Contains(statement.archive_sha256));
    EXPECT_THAT(digests, Contains(statement.history_sha256));
    EXPECT_THAT(digests, Contains(statement.engine_sha256));

    // The launcher in the bundle reads that Info.json.
    test::ChildProcess version(launcher, {"--version"}, test::currentEnvironment());
    EXPECT_EQ(version.wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(version.out(), deployment.info()["CFBundleVersion"].get<std::string>() + "\n");
}
