// kestro:// links end to end: the local deployment's launcher, installed in a
// folder whose name would break an unquoted desktop entry, registers itself as
// the handler of the scheme in the test's own XDG folders and starts the fake
// application from the demo deployment; links then come from later starts and
// from the desktop (gio open), and reach the running application.

#include "support/child_process.h"
#include "support/demo_deployment.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestro;
using kestro::test::ChildProcess;
using kestro::test::DemoDeployment;
using kestro::test::TempDir;
using kestro::test::TestServer;
using kestro::test::waitForText;
using nlohmann::json;
using testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

constexpr auto patience = std::chrono::minutes(2);  // only ever reached when something is wrong

}  // namespace

TEST(EndToEnd, LinksFromLaterStartsAndFromTheDesktopReachTheRunningApplication) {
    TempDir dir;
    TestServer server;
    const DemoDeployment deployment;
    deployment.serve(server);
    const fs::path launcher = deployment.layOutApp(dir / "Apps \"$HOME\" 100%u \\ `id`" / "Kestro.app", server);
    const fs::path root = dir / "root";
    const fs::path log = root / "logs" / "launcher.log";
    const fs::path record = dir / "app-record";

    test::Environment env = test::launcherEnvironment(dir.path(), root);
    env["KESTRO_LAUNCHER_READY_TIMEOUT_SECONDS"] = "60";
    env["KESTRO_FAKE_APP_SCENARIO"] = test::fakeAppScenario({"on-focus reply", "ready"});
    env["KESTRO_FAKE_APP_LIFETIME_MS"] = "110000";
    const auto logged = [&] { return fs::exists(log) ? test::readFile(log) : std::string(); };
    const auto focusedOn = [&] {
        std::vector<std::string> urls;
        for (const json& focus : test::recorded(record, "focus")) urls.push_back(focus.value("url", ""));
        return urls;
    };
    const auto run = [&](const std::string& program, const std::vector<std::string>& arguments) {
        ChildProcess child(program, arguments, env);
        const auto status = child.wait(patience);
        EXPECT_EQ(status, 0) << program << " " << child.err();
    };

    // Opened the first time: it installs Kestro, starts it and registers itself.
    ChildProcess running(launcher, {}, env);
    ASSERT_TRUE(waitForText(log, "supervisor: ready", patience)) << running.err();
    ASSERT_TRUE(test::waitUntil(
        [&] {
            ChildProcess query("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/kestro"}, env);
            query.wait(patience);
            return query.out() == "kestro-launcher.desktop\n";
        },
        patience))
        << logged();
    // In the test's own folders, never the user's.
    EXPECT_TRUE(fs::exists(dir / "data/applications/kestro-launcher.desktop"));
    EXPECT_TRUE(fs::exists(dir / "config/mimeapps.list"));

    // A later start with a link ends at once; the application gets the link.
    run(launcher.string(), {"kestro://sign-in?code=CANARY-4417-ONE"});
    ASSERT_TRUE(test::waitUntil([&] { return focusedOn().size() == 1; }, patience)) << logged();
    EXPECT_EQ(focusedOn(), std::vector<std::string>{"kestro://sign-in?code=CANARY-4417-ONE"});

    // A click on a link: the desktop starts exactly the registered launcher with the link unchanged.
    const std::string clicked = "kestro://open/caf\xc3\xa9?code=CANARY-4417-TWO&next='$HOME'%20";
    run("/usr/bin/gio", {"open", clicked});
    ASSERT_TRUE(test::waitUntil([&] { return focusedOn().size() == 2; }, patience)) << logged();
    EXPECT_EQ(focusedOn().back(), clicked);

    // Opened again without a link: the application is asked to come forward.
    run(launcher.string(), {});
    ASSERT_TRUE(test::waitUntil([&] { return focusedOn().size() == 3; }, patience)) << logged();
    EXPECT_EQ(focusedOn().back(), "");
    EXPECT_TRUE(waitForText(log, "launcher: reopened while Kestro runs; bringing Kestro forward", patience));

    running.signal(SIGTERM);
    EXPECT_EQ(running.wait(patience), 143);
    const std::string all = logged();
    for (const char* line : {"launcher: passed 1 kestro:// link(s) on to the running launcher",
                             "launcher: opened with 1 kestro:// link(s)", "launcher: reopened\n"})
        EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    // One-time codes reach the application and nothing else.
    EXPECT_THAT(test::filesHolding(root, "CANARY-4417"), IsEmpty());
    EXPECT_THAT(test::filesHolding(dir / "data", "CANARY-4417"), IsEmpty());
}
