// Every file a start opens in the launcher's root, with something else in its
// place: a FIFO nobody writes to, a 1 GiB sparse file, or a symbolic link to a
// file outside the root. The local deployment's launcher, installed from the
// demo deployment, is started as a user starts it (a self-test, headless) once
// for each: it must end, keep to the memory a start takes, and leave the file
// outside the root as it was. Each group of files is one test with an install
// of its own, so that each stays short.

#include "support/child_process.h"
#include "support/demo_deployment.h"
#include "support/fake_app.h"
#include "support/planted_file.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

using namespace kestro;
using kestro::test::DemoDeployment;
using kestro::test::TempDir;
using kestro::test::TestServer;
namespace fs = std::filesystem;

namespace {

// Only reached when a start hangs.
constexpr auto kPatience = std::chrono::seconds(90);

struct Group {
    std::string name;
    std::vector<std::string> files;  // under the root
    // Each start installs the application anew, as after a lost checkout: the
    // start that checks its release against the anti-rollback record.
    bool reinstall = false;
};

// Each file the start, its supervision, its update check and its counts open
// in the root (logs, locks, records, the checkout's files that the launcher
// reads), read or written.
const std::vector<Group> kGroups = {
    {"Logs", {"logs/launcher.log", "logs/electron.log"}},
    {"InstallLog", {"logs/install.log"}},
    {"InstanceLock", {"launcher.lock"}},
    {"AntiRollbackState", {"app-release-state"}, true},
    {"AntiRollbackFloors", {"app-release-floors"}, true},
    {"AntiRollbackLock", {"app-release-state.flock"}, true},
    {"LauncherState", {"launcher-state.json", "server.json"}},
    {"Digests", {"verified-digests", "download-source"}},
    {"ReadyAndHydration", {"start-ready", "hydration.json"}},
    {"TrialRecord", {"launcher-trial.json"}},
    {"CandidateMarkers", {"launcher-candidate-hybrid", "launcher-release-hybrid"}},
    {"SigningKey", {"signing.pub", "engine-fallback"}},
    {"TreeRecord", {"app/.git/tree-signing-hybrid", "app/.git/kestro-apply-journal.json"}},
    {"AppPins", {"app/packages/desktop/launcher.json"}},
    {"CheckoutExclude", {"app/.git/info/exclude"}},
    {"PackagesOwed", {"app/.git/kestro-deps-repair.json"}},
    {"PackagesLock", {"app/bun.lock"}},
    {"Counts", {"setup-counts.lock", "setup-counts.jsonl"}},
    {"CountsStage", {"setup-start.json"}},
    {"CountsConsent", {"kestro-home/preferences.json", "kestro-home/telemetry/install-id"}},
};

// What stands at a path, to put it back after a case.
struct Saved {
    bool present = false;
    std::string bytes;
    fs::perms mode = fs::perms::none;
};

Saved save(const fs::path& file) {
    Saved saved;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(file, error))) return saved;
    saved.present = true;
    saved.bytes = test::readFile(file);
    saved.mode = fs::status(file).permissions();
    return saved;
}

void restore(const fs::path& file, const Saved& saved) {
    fs::remove_all(file);
    if (!saved.present) return;
    test::writeFile(file, saved.bytes);
    fs::permissions(file, saved.mode);
}

// What a file outside the root looks like: its bytes and when they last changed.
std::string lookOf(const fs::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return "missing";
    return test::readFile(file) + "@" + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
}

// What still runs in the folder (or in a folder of it since removed), named by its command lines.
std::vector<std::string> runningIn(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::error_code gone;
        const fs::path cwd = fs::read_symlink(entry.path() / "cwd", gone);
        if (gone || !cwd.string().starts_with(folder.string() + "/")) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);  // empty when it ended meanwhile
        std::string command{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::replace(command.begin(), command.end(), '\0', ' ');
        found.push_back(command);
    }
    return found;
}

class PlantedFiles : public testing::TestWithParam<Group> {
protected:
    void SetUp() override {
        deployment.serve(server);
        launcher = deployment.layOutApp(dir / "Kestro.app", server);
        fs::create_directories(outside.parent_path());
        test::writeFile(outside, "a file of the user's, outside the launcher's root\n");
    }

    struct Run {
        std::optional<int> status;
        long peakKb = 0;
        std::string err;
    };

    Run start() {
        test::Environment env = test::launcherEnvironment(dir.path(), root);
        env["KESTRO_LAUNCHER_STABLE_SECONDS"] = "1";
        env["KESTRO_LAUNCHER_READY_TIMEOUT_SECONDS"] = "30";
        env["KESTRO_LAUNCHER_NET_WAIT_SECONDS"] = "30";
        env["KESTRO_LAUNCHER_HYDRATE_WAIT_SECONDS"] = "30";
        env["KESTRO_FAKE_APP_SCENARIO"] = test::fakeAppScenario({"ready"});
        env["KESTRO_FAKE_APP_LIFETIME_MS"] = "60000";
        test::ChildProcess child(launcher, {"--self-test", "--hold", "0"}, env);
        Run run;
        run.status = child.wait(kPatience);
        if (run.status) run.peakKb = child.peakKilobytes();
        run.err = child.err();
        return run;
    }

    TempDir dir;
    TestServer server;
    const DemoDeployment deployment;
    fs::path launcher;
    const fs::path root = dir / "root";
    const fs::path outside = dir / "outside" / "user-file";
};

TEST_P(PlantedFiles, NoStartHangsGrowsOrWritesOutsideTheRootWhateverStandsInAFilesPlace) {
    const Run installed = start();
    ASSERT_EQ(installed.status, 0) << installed.err;
    const Run usual = start();
    ASSERT_EQ(usual.status, 0) << usual.err;
    const std::string outsideLook = lookOf(outside);

    for (const std::string& name : GetParam().files) {
        const fs::path file = root / name;
        const Saved saved = save(file);
        for (const test::Planted kind : test::kEveryPlanted) {
            SCOPED_TRACE(name + " as " + test::describe(kind));
            if (GetParam().reinstall) fs::remove_all(root / "app");
            test::plant(file, kind, outside, outside.parent_path() / "missing");
            const Run run = start();
            ASSERT_TRUE(run.status.has_value()) << "the start hung:\n" << run.err;
            EXPECT_LT(run.peakKb, usual.peakKb + test::kMoreThanUsualKilobytes) << run.err;
            EXPECT_EQ(lookOf(outside), outsideLook) << run.err;
            EXPECT_EQ(std::distance(fs::directory_iterator(outside.parent_path()), fs::directory_iterator()), 1);
            // Nothing the start ran is left waiting on what stands there.
            test::waitUntil([&] { return runningIn(root).empty(); });
            EXPECT_EQ(runningIn(root), std::vector<std::string>{});
            restore(file, saved);
        }
    }
    // What the cases left behind takes nothing from the start after them.
    const Run after = start();
    EXPECT_EQ(after.status, 0) << after.err;
}

void PrintTo(const Group& group, std::ostream* out) { *out << group.name; }

INSTANTIATE_TEST_SUITE_P(EndToEnd, PlantedFiles, testing::ValuesIn(kGroups),
                         [](const testing::TestParamInfo<Group>& info) { return info.param.name; });

}  // namespace
