// The self-update end to end, as a user's machine goes through it: the local
// deployment's launcher runs from an installed Kestro.app of build 120 that
// pins a release key of this run, on the demo deployment and a loopback
// update feed offering build 121 (the same launcher, signed with that key),
// with the fake application as its engine. The application asks for its
// relaunch when the test opens the launcher again, which it does once the
// state it wants is there. A watcher reads /proc/locks every 20 ms wherever a
// staged launcher is tried: the instance lock must never be free.

#include "base/sha256.h"
#include "update/instance_lock.h"

#include "support/child_process.h"
#include "support/demo_deployment.h"
#include "support/fake_app.h"
#include "support/launcher_log.h"
#include "support/lock_watcher.h"
#include "support/release_signer.h"
#include "support/run_keys.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iomanip>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

using namespace kestro;
using kestro::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr auto patience = std::chrono::minutes(2);  // only ever reached when something is wrong
const std::string kFeed = "/launcher/stable";
const std::string kArchive = "Kestro-linux-x64.zip";


std::string version(const fs::path& bundle) {
    return nlohmann::json::parse(test::readFile(bundle / "Contents/Info.json")).value("CFBundleVersion", "");
}

// An install of the demo deployment made by the installed launcher of build
// 120, and a feed that can offer build 121.
class UpdatingInstall {
public:
    UpdatingInstall() {
        deployment.serve(server);
        layOut(installed, 120);
        env = test::trialLauncherEnvironment(dir.path(), root);
        env["SECRET_CANARY"] = "1";
        env["KESTRO_LAUNCHER_UPDATE_URL"] = server.url(kFeed);
        env["KESTRO_LAUNCHER_UPDATE_INTERVAL_SECONDS"] = "5";
        // Nothing is published yet.
        server.route(kFeed + "/VERSION", {{"status", 404}});
        test::ChildProcess install(executable(), {"--self-test", "--hold", "1"}, env);
        installedFirst = install.wait(patience) == 0;
    }

    // Publishes build 121: the installed launcher in a Kestro.app of that build,
    // zipped. The feed's VERSION waits until the given file is there.
    void publish(const fs::path& answerOnceThere) {
        const fs::path build = dir / "build";
        layOut(build / "Kestro.app", 121);
        const fs::path zip = dir / kArchive;
        // Stored, not deflated: the launcher is large, and the feed's archive needs no squeezing here.
        test::runProgram("/usr/bin/zip", {"-0", "-qry", zip.string(), "Kestro.app"}, {{"PATH", "/usr/bin:/bin"}}, build,
                         patience);
        fs::remove_all(build);
        const std::string sums = test::sha256SumsLine(sha256File(zip), kArchive);
        server.route(kFeed + "/VERSION", {{"body", "121\n"}, {"until", answerOnceThere.string()}});
        server.route(kFeed + "/SHA256SUMS", {{"body", sums}});
        server.route(kFeed + "/SHA256SUMS.hybrid.sig", {{"body", test::updateSignatureText(test::runKeys().key, 121, sums)}});
        server.route(kFeed + "/" + kArchive, {{"file", zip.string()}});
    }

    fs::path executable() const { return installed / "Contents/MacOS/KestroLauncher"; }

    // The launcher started as a user starts it, with the steps the application follows.
    std::unique_ptr<test::ChildProcess> start(const std::vector<std::string>& steps,
                                              const std::vector<std::string>& arguments = {}) {
        env["KESTRO_FAKE_APP_SCENARIO"] = test::fakeAppScenario(steps);
        test::writeFile(dir / "scenario", test::fakeAppScenario(steps) + "\n");
        std::error_code error;
        const auto size = fs::file_size(root / "logs" / "launcher.log", error);
        logFrom_ = error ? 0 : static_cast<size_t>(size);
        return std::make_unique<test::ChildProcess>(executable(), arguments, env);
    }
    // Another start while a launcher runs: it passes the reopening (or the links) on and ends.
    void openAgain(const std::vector<std::string>& links = {}) {
        test::ChildProcess again(executable(), links, env);
        EXPECT_EQ(again.wait(patience), 0) << again.err();
    }

    // What the launchers logged since the last start().
    std::vector<std::string> log() const { return test::logLinesSince(root / "logs" / "launcher.log", logFrom_); }
    size_t count(const std::string& start) const {
        const auto lines = log();
        return static_cast<size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); }));
    }
    std::string logText() const {
        std::string all;
        for (const auto& line : log()) all += line + "\n";
        return all;
    }
    bool logged(const std::string& start) const {
        return until([&] { return count(start) > 0; });
    }
    template <typename Check>
    bool until(Check&& holds) const {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        do {
            if (holds()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
    // How often the feed was asked for the name.
    size_t asked(const std::string& name) {
        size_t count = 0;
        for (const auto& request : server.requests())
            if (request.path == kFeed + "/" + name) ++count;
        return count;
    }
    std::string marker(const std::string& name) const { return (dir / name).string(); }

    TempDir dir;
    test::TestServer server;
    const test::DemoDeployment deployment;
    const fs::path root = dir / "root";
    const fs::path installed = dir / "Applications" / "Kestro.app";
    const fs::path candidate = dir / "Applications" / ".Kestro-candidate.app";
    test::Environment env;
    bool installedFirst = false;

private:
    size_t logFrom_ = 0;

    void layOut(const fs::path& bundle, int build) {
        deployment.layOutApp(bundle, server);
        nlohmann::json info = test::atBase(deployment.info(), server.base());
        info["CFBundleVersion"] = std::to_string(build);
        info["CFBundleIdentifier"] = "com.kestro.launcher";
        info["KestroLauncherReleasePublicKey"] = test::publicKeyBase64(test::runKeys().key);
        test::writeFile(bundle / "Contents/Info.json", info.dump(2));
    }
};

pid_t pidAfter(const std::vector<std::string>& lines, const std::string& start) {
    for (const auto& line : lines)
        if (line.starts_with(start)) return static_cast<pid_t>(std::stol(line.substr(start.size())));
    return -1;
}

}  // namespace

TEST(SelfUpdate, AStagedBuildTakesOverAtARelaunchWithTheHoldPictureAndALinkOpenedDuringItsTrial) {
    UpdatingInstall install;
    ASSERT_TRUE(install.installedFirst) << install.logText();
    // The first check's answer waits until the start has gone on without it.
    const fs::path answer = install.dir / "answer-the-feed";
    install.publish(answer);
    const nlohmann::json hold = {{"op", "hold"},
                                 {"image", (install.dir / "picture.png").string()},
                                 {"frame", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}}}};
    auto running = install.start({"once " + install.marker("first") + " ready", "send " + hold.dump(),
                                  "once " + install.marker("asked") + " wait focus 120000",
                                  "once " + install.marker("relaunched") + " exit 75", "ready 1500"});
    ASSERT_TRUE(install.logged("launcher: the update check is still running; starting the current version"))
        << install.logText();
    test::writeFile(answer, "");
    test::LockWatcher watcher(install.root / "launcher.lock");
    ASSERT_TRUE(install.logged("update: staged 121 at ")) << install.logText();
    install.openAgain();  // the application asks for its relaunch

    ASSERT_TRUE(install.logged("update: launcher 121 started on trial as pid ")) << install.logText();
    install.openAgain({"kestro://open/during-trial"});
    EXPECT_EQ(running->wait(patience), 0) << install.logText();
    const pid_t promoted = pidAfter(install.log(), "update: launcher 121 started on trial as pid ");
    ASSERT_GT(promoted, 0);
    ASSERT_TRUE(install.logged("update: 121 is the installed launcher now")) << install.logText();
    const fs::path record = install.root / "launcher-trial.json";
    EXPECT_TRUE(install.until([&] {
        return fs::exists(record) && test::readFile(record) == "{\"candidate\":0,\"attempts\":0,\"refused\":0}\n";
    })) << install.logText();

    const auto lines = install.log();
    test::expectLogged(lines,
                       {"update: 121 available", "update: verified 121", "update: staged 121 at ",
                        "launcher: relaunch requested", "update: launcher 121 started on trial as pid ",
                        "launcher: started on trial (version 121); holding the lock handed over",
                        "update: launcher 121 has Kestro; this launcher (120) exits",
                        "launcher: exit 0 (handed over to 121)"},
                       true, install.logText());
    // The hold picture went with the start: the new launcher read its file, which is gone now.
    const std::string start = "launcher: start root=" + install.root.string();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.starts_with(start) && line.find(" version=121 ") != std::string::npos &&
               line.find(" start=true ") != std::string::npos;
    })) << install.logText();
    EXPECT_FALSE(fs::exists(install.root / "launcher-handover-hold.json"));
    EXPECT_EQ(version(install.installed), "121");
    EXPECT_EQ(version(install.root / "launcher-previous" / "Kestro.app"), "120");
    EXPECT_FALSE(fs::exists(install.candidate));
    EXPECT_EQ(install.asked(kArchive), 1u);

    // The link opened while 121 was on trial reached its application.
    EXPECT_TRUE(install.until([&] {
        return test::readFile(install.dir / "app-record").find("kestro://open/during-trial") != std::string::npos;
    })) << test::readFile(install.dir / "app-record");
    EXPECT_GE(watcher.holder(), 0);
    EXPECT_EQ(watcher.finish(), 0) << "the instance lock was free for a moment";
    ::kill(promoted, SIGTERM);
    EXPECT_TRUE(install.logged("launcher: exit ")) << install.logText();
}

TEST(SelfUpdate, FortyStartsWithALinkEachAcrossATrialAndAQuitDeliverTheirLinksOrSaySo) {
    UpdatingInstall install;
    ASSERT_TRUE(install.installedFirst) << install.logText();
    const fs::path answer = install.dir / "answer-the-feed";
    install.publish(answer);
    // 120's Kestro asks for its relaunch at the first link; 121's quits a while after it is ready, and the
    // one started after that stays.
    const std::string first = install.marker("first");
    const std::string quitting = install.marker("quitting");
    auto running = install.start({"once " + first + " ready", "once " + first + " wait focus 120000",
                                  "once " + first + " exit 75", "ready 1500", "once " + quitting + " sleep 3000",
                                  "once " + quitting + " exiting 0", "once " + quitting + " sleep 500",
                                  "once " + quitting + " exit 0"});
    ASSERT_TRUE(install.logged("launcher: the update check is still running; starting the current version"))
        << install.logText();
    test::writeFile(answer, "");
    ASSERT_TRUE(install.logged("update: staged 121 at ")) << install.logText();

    const auto link = [](size_t n) { return "kestro://open/" + std::to_string(n); };
    std::vector<std::unique_ptr<test::ChildProcess>> starts;
    for (size_t n = 1; n <= 40; ++n) {
        starts.push_back(std::make_unique<test::ChildProcess>(install.executable(), std::vector{link(n)}, install.env));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // spread over the trial and the quit
    }
    EXPECT_EQ(running->wait(patience), 0) << install.logText();
    // Each start ends, or is the launcher now.
    const fs::path lockFile = install.root / "launcher.lock";
    const auto settled = [&] {
        const std::vector<pid_t> holders = InstanceLock::holders(lockFile);
        return std::all_of(starts.begin(), starts.end(), [&](const auto& start) {
            return start->wait(std::chrono::milliseconds(0)).has_value() ||
                   std::find(holders.begin(), holders.end(), start->pid()) != holders.end();
        });
    };
    ASSERT_TRUE(install.until(settled)) << install.logText();
    ASSERT_TRUE(install.logged("launcher: Kestro quit; exiting")) << install.logText();

    const fs::path record = install.dir / "app-record";
    const auto times = [&](const std::string& url) {
        const auto focused = test::recorded(record, "focus");
        return std::count_if(focused.begin(), focused.end(),
                             [&](const nlohmann::json& focus) { return focus.value("url", "") == url; });
    };
    size_t delivered = 0;
    for (size_t n = 1; n <= 40; ++n) {
        auto& start = *starts[n - 1];
        const std::optional<int> status = start.wait(std::chrono::milliseconds(0));
        if (status && *status != 0) {
            EXPECT_NE(start.err().find("kestro:// link(s) not delivered"), std::string::npos)
                << link(n) << " ended with " << *status << " and said nothing of its link:\n" << start.err();
            continue;
        }
        // Told ok, or the launcher now: its link reaches Kestro, once.
        EXPECT_TRUE(install.until([&] { return times(link(n)) > 0; })) << link(n) << "\n" << install.logText();
        EXPECT_EQ(times(link(n)), 1) << link(n);
        ++delivered;
    }
    EXPECT_GT(delivered, 0u);
    const std::vector<pid_t> last = InstanceLock::holders(lockFile);
    for (const pid_t pid : last) ::kill(pid, SIGTERM);
    for (auto& start : starts) start->wait(patience);
    EXPECT_TRUE(install.until([&] { return InstanceLock::holders(lockFile).empty(); }));
}

TEST(SelfUpdate, ABuildWhoseKestroFailsIsRefusedTheCurrentOneCarriesOnAndTheNextCheckLeavesItAlone) {
    UpdatingInstall install;
    ASSERT_TRUE(install.installedFirst) << install.logText();
    const fs::path answer = install.dir / "answer-the-feed";
    install.publish(answer);
    auto running = install.start({"once " + install.marker("first") + " ready",
                                  "once " + install.marker("asked") + " wait focus 120000",
                                  "once " + install.marker("relaunched") + " exit 75",
                                  "once " + install.marker("tried") + " fail it broke", "ready"});
    ASSERT_TRUE(install.logged("launcher: the update check is still running; starting the current version"))
        << install.logText();
    test::writeFile(answer, "");
    test::LockWatcher watcher(install.root / "launcher.lock");
    ASSERT_TRUE(install.logged("update: staged 121 at ")) << install.logText();
    install.openAgain();

    ASSERT_TRUE(install.logged("update: launcher 121 refused here; staying on 120 until a newer one is published"))
        << install.logText();
    ASSERT_TRUE(install.logged("update: 121 failed its trial here; waiting for a newer launcher")) << install.logText();
    test::expectLogged(install.log(),
                       {"update: launcher 121 started on trial as pid ", "update: launcher 121 on trial exited 3",
                        "update: launcher 121 refused here",
                        "launcher: handing over to 121 failed; starting the current version"},
                       true, install.logText());
    // This launcher started its own Kestro again, and still runs it.
    EXPECT_TRUE(install.until([&] { return install.count("supervisor: ready") >= 2; })) << install.logText();
    EXPECT_FALSE(running->wait(std::chrono::milliseconds(0)).has_value());
    EXPECT_EQ(test::readFile(install.root / "launcher-trial.json"), "{\"candidate\":0,\"attempts\":0,\"refused\":121}\n");
    EXPECT_EQ(version(install.installed), "120");
    EXPECT_FALSE(fs::exists(install.candidate));
    EXPECT_EQ(install.asked(kArchive), 1u);
    EXPECT_GE(watcher.holder(), 0);
    EXPECT_EQ(watcher.finish(), 0) << "the instance lock was free for a moment";
    running->signal(SIGTERM);
    EXPECT_EQ(running->wait(patience), 128 + SIGTERM);
}

TEST(SelfUpdate, ASlowFirstCheckIsShownAtAStartAfterAFailureAndThenLeft) {
    UpdatingInstall install;
    ASSERT_TRUE(install.installedFirst) << install.logText();
    // The feed answers only once the start after the failure waits for it, and has nothing then.
    const fs::path answer = install.dir / "answer-the-feed";
    install.server.route(kFeed + "/VERSION", {{"status", 404}, {"until", answer.string()}});
    // The first run fails and runs on until it is stopped; the next is ready.
    auto running = install.start({"once " + install.marker("first") + " fail it broke",
                                  "once " + install.marker("first") + " sleep 60000", "ready"},
                                 {"--recovery-choice", "retry"});
    ASSERT_TRUE(install.logged("launcher: Checking for updates…")) << install.logText();
    test::writeFile(answer, "");
    ASSERT_TRUE(install.until([&] { return install.count("supervisor: ready") > 0; })) << install.logText();
    test::expectLogged(install.log(),
                       {"launcher: the update check is still running; starting the current version",
                        "launcher: failure: Kestro reported a problem: it broke",
                        "launcher: no display; taking the recovery choice retry", "launcher: Checking for updates…",
                        "update: failed: HTTP 404 for VERSION",
                        "launcher: Couldn't update. Starting the current version…", "supervisor: ready"},
                       true, install.logText());
    running->signal(SIGTERM);
    EXPECT_EQ(running->wait(patience), 128 + SIGTERM);
}

TEST(SelfUpdate, ANewerInstalledCopyIsHandedTheRestartWithTheSessionsEnvironmentOnly) {
    UpdatingInstall install;
    ASSERT_TRUE(install.installedFirst) << install.logText();
    const fs::path dump = install.dir / "environment.json";
    // A launcher handed the start passes on only the session's variables and
    // its own: the application's steps and record reach it through its engine.
    const fs::path engine = install.dir / "engine";
    test::writeFile(engine, "#!/bin/sh\nexport KESTRO_FAKE_APP_SCENARIO_FILE='" + (install.dir / "scenario").string() +
                                "' KESTRO_FAKE_APP_RECORD='" + (install.dir / "app-record").string() +
                                "' KESTRO_FAKE_APP_LIFETIME_MS=120000\nexec '" + test::fakeApp().string() +
                                "' \"$@\"\n");
    fs::permissions(engine, fs::perms(0755));
    install.env["KESTRO_LAUNCHER_ENGINE_BIN"] = engine.string();
    auto running = install.start({"once " + install.marker("first") + " ready",
                                  "once " + install.marker("asked") + " wait focus 120000",
                                  "once " + install.marker("relaunched") + " exit 75", "dump " + dump.string(),
                                  "ready"});
    ASSERT_TRUE(install.until([&] { return install.count("supervisor: ready") > 0; })) << install.logText();

    // A newer launcher is installed over this one while it runs; the relaunch goes to it.
    nlohmann::json info = nlohmann::json::parse(test::readFile(install.installed / "Contents/Info.json"));
    info["CFBundleVersion"] = "121";
    test::writeFile(install.installed / "Contents/Info.json", info.dump(2));
    install.openAgain();
    EXPECT_EQ(running->wait(patience), 0) << install.logText();
    test::expectLogged(install.log(),
                       {"launcher: relaunch requested", "update: handing over to 121",
                        "update: launcher 121 started as pid ", "launcher: exit 0 (handed over to 121)"},
                       true, install.logText());
    const pid_t next = pidAfter(install.log(), "update: launcher 121 started as pid ");
    ASSERT_TRUE(install.until([&] { return fs::exists(dump) && install.count("supervisor: ready") > 1; }))
        << install.logText() << running->err();
    const nlohmann::json seen = nlohmann::json::parse(test::readFile(dump));
    EXPECT_EQ(seen["env"].value("XDG_DATA_HOME", ""), (install.dir / "data").string());
    EXPECT_FALSE(seen["env"].contains("SECRET_CANARY"));
    test::LockWatcher watcher(install.root / "launcher.lock");
    EXPECT_EQ(watcher.holder(), next);
    ::kill(next, SIGTERM);
    EXPECT_TRUE(install.until([&] { return watcher.holder() < 0; }));
}
