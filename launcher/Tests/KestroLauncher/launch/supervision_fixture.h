#pragma once

// A launcher on a root of the test's own with a real checkout (two commits,
// made with this machine's git), git from a seeded runtime, a tree signer
// from a key file, and the fake application as its engine.

#include "launch/launcher.h"
#include "launcher_fixture.h"

#include "support/checkout.h"
#include "support/child_process.h"
#include "support/fake_app.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace kestro {

// How an outcome reads in a test's expectations.
inline std::string describe(const Launcher::Outcome& outcome) {
    switch (outcome.kind) {
    case Launcher::Outcome::Kind::quitBeforeReady:
        return "quitBeforeReady";
    case Launcher::Outcome::Kind::crashed:
        return "crashed: " + outcome.detail;
    case Launcher::Outcome::Kind::failed:
        return "failed: " + outcome.reason;
    case Launcher::Outcome::Kind::quit:
        return "quit";
    case Launcher::Outcome::Kind::relaunch:
        return "relaunch";
    }
    return "?";
}

inline void PrintTo(const Launcher::Outcome& outcome, std::ostream* out) { *out << describe(outcome); }

}  // namespace kestro

namespace kestro::test {

// A test that waits out one of the time-outs sets it short itself. These stay
// far above what the application takes to answer on a busy machine, so none
// runs out where a test expects an answer; only a process that outlives its
// SIGTERM is killed soon.
inline Launcher::SupervisionTimings quickTimings() {
    Launcher::SupervisionTimings timings;
    timings.quitTimeout = 20;
    timings.exitGrace = 20;
    timings.focusTimeout = 20;
    timings.process.killAfter = std::chrono::milliseconds(300);
    return timings;
}

// Polls the log until a message starts with the prefix; false when the time-out passes first.
inline bool waitForLog(const LogCapture& log, std::string_view prefix,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return waitUntil([&] { return !log.messages(prefix).empty(); }, timeout);
}

// What the background hydration does last: the parked commit is marked, then it has finished.
inline void finishHydration(Launcher& launcher) {
    launcher.hydration([&](Launcher::Hydration& hydration) {
        if (hydration.knownGoodOwed) {
            launcher.markKnownGood(*hydration.knownGoodOwed);
            hydration.knownGoodOwed.reset();
        }
        hydration.finished = true;
    });
}

class SupervisionTest : public ::testing::Test {
protected:
    SupervisionTest() {
        seedGitRuntime(root);
        parent = checkout.commit({{"packages/desktop/launcher.json", "{}\n"}}, "first");
        head = checkout.commit({{"a.txt", "a\n"}}, "second");
    }

    // A launcher whose engine is the fake application following the steps,
    // with git and the tree signer made.
    std::unique_ptr<TestLauncher> launcher(const std::vector<std::string>& steps, Options options = {}) {
        EnvMap environment = plainEnvironment(dir / "home");
        environment["KESTRO_FAKE_APP_SCENARIO"] = fakeAppScenario(steps);
        environment["KESTRO_FAKE_APP_RECORD"] = record.string();
        environment["KESTRO_FAKE_APP_LIFETIME_MS"] = "60000";
        auto made = std::make_unique<TestLauncher>(root, std::move(options), std::move(environment));
        {
            ScopedEnv key("KESTRO_LAUNCHER_KEY_FILE", (dir / "keys" / "tree.pem").string());
            (*made)->tools(true);
        }
        (*made)->engine = kestro::Install::ReadyRuntime{fakeApp(), "0123456789ab"};
        (*made)->supervisionTimings = quickTimings();
        return made;
    }

    std::vector<nlohmann::json> received() const { return recorded(record); }
    std::vector<nlohmann::json> received(const std::string& op) const { return recorded(record, op); }

    std::string knownGood() const {
        const ShellResult found = checkout.git.raw({"rev-parse", "--verify", "-q", "refs/kestro/known-good"}, checkout.app);
        return found.code == 0 ? std::string(found.stdout.substr(0, found.stdout.find('\n'))) : "";
    }

    TempDir dir;
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    const std::filesystem::path root = dir / "root";
    const std::filesystem::path record = dir / "record";
    Checkout checkout{root};
    std::string parent;
    std::string head;
    LogCapture log;
};

}  // namespace kestro::test
