// Repair: the application's own script from the last working version or HEAD,
// run by a stand-in Bun (the scripts are sh), its answer read and its fix signed.
#include "launch/launcher.h"
#include "launcher_fixture.h"

#include "LauncherUI/source_keeper.h"
#include "support/checkout.h"
#include "support/fake_bun.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace kestro::test {
namespace {

namespace fs = std::filesystem;

// Where the launcher looks for the script inside a commit. What runs is a copy in the repair
// folder.
const std::string kScriptPath = "packages/desktop/scripts/launcher-repair.mjs";

// Reads the arguments the launcher passes, then runs the body.
std::string repairScript(const std::string& body) {
    // Shifts by one and not by two, so values pass through the case as well and simply match
    // nothing: for "--app /x", app becomes /x, then /x itself is skipped. The loop counts
    // arguments, so the empty value after --known-good doesn't end it. The body can then use $app,
    // $work and $result.
    return "while [ $# -gt 0 ]; do\n"
           "    case \"$1\" in --app) app=$2 ;; --work) work=$2 ;; --result) result=$2 ;; esac\n"
           "    shift\n"
           "done\n" +
           body + "\n";
}

// Gives each test a root with one commit that has no repair script, and a Bun that notes its calls
// in a file. Tests add the script they need, then read the launcher's answer and the noted calls.
class RepairTest : public ::testing::Test {
protected:
    RepairTest() {
        seedGitRuntime(root);
        writeFakeBun(bun);
        first = checkout.commit({{"a.txt", "a\n"}}, "first");
    }

    // Pass isolated as false for a launcher that uses the per-user data folders instead of ones
    // under the root.
    std::unique_ptr<TestLauncher> launcher(const EnvMap& extra = {}, bool isolated = true) {
        EnvMap environment = plainEnvironment(dir / "home");
        environment["FAKE_BUN_CALLS"] = calls.string();
        // Applied last, so a test's own values win over the plain environment.
        for (const auto& [name, value] : extra) environment[name] = value;
        auto made = std::make_unique<TestLauncher>(root, Options{}, std::move(environment), isolated);
        (*made)->bun = kestro::Install::ReadyRuntime{bun, "1.4.6"};
        (*made)->tools(true);
        return made;
    }

    // A version whose repair script runs the body.
    std::string commitScript(const std::string& body, const std::string& message = "script") {
        return checkout.commit({{kScriptPath, repairScript(body)}}, message);
    }

    bool headSigned(Launcher& launcher) {
        SharedHost host(checkout.git, *launcher.signer(), app);
        // Only 1 counts as signed, so any other result, whatever its reason, reads as not signed.
        return sk_commit_is_signed(host.raw(), checkout.run({"rev-parse", "HEAD"})) == 1;
    }

    // Turns the result into one string to compare: no failure becomes "worked", and a failure
    // gives its reason once its title and empty output have been checked.
    std::string answer(const std::optional<Launcher::RepairFailure>& failure) {
        if (!failure) return "worked";
        EXPECT_EQ(failure->title, "Repair didn’t work");
        EXPECT_TRUE(failure->output.empty());
        return failure->reason;
    }

    TempDir dir;
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv key{"KESTRO_LAUNCHER_KEY_FILE", (dir / "keys" / "tree.pem").string()};
    const fs::path root = dir / "root";
    const fs::path app = root / "app";
    // At the root even when the checkout is a server's. It holds the script's copy, the failure
    // text and the result.
    const fs::path work = root / "repair";
    const fs::path bun = dir / "bun";
    const fs::path calls = dir / "bun-calls";
    Checkout checkout{root};
    std::string first;
    LogCapture log;
};

TEST_F(RepairTest, AFixTheScriptReportsIsSignedWithTheArgumentsAndEnvironmentItWasGiven) {
    // Commits its fix itself, without a signature, and adds a field the launcher has no use for,
    // which must not spoil the answer.
    const std::string script =
        repairScript("printf 'fixed\\n' >\"$app/a.txt\"\n"
                     "git -C \"$app\" -c user.name=Repair -c user.email=repair@example.invalid commit -qam fix\n"
                     "echo 'repair: done'\n"
                     "printf '{\"ok\":true,\"route\":\"reset\",\"message\":\"fixed it\",\"extra\":1}' >\"$result\"");
    // Committed without commitScript because the whole text is needed below, to compare with the
    // copy that ran.
    checkout.commit({{kScriptPath, script}}, "script");
    // The launcher's own environment carries a server id here, to show that it isn't handed down
    // to the script.
    auto made = launcher({{"KESTRO_LAUNCHER_SERVER_ID", "inherited"}});
    (*made)->lastFailure = Launcher::Failure{"Kestro quit.", {"line one", "", "line three"}};

    EXPECT_EQ(answer((*made)->repair()), "worked");
    EXPECT_TRUE((*made)->repairUsed);
    EXPECT_TRUE((*made)->repaired);
    EXPECT_EQ(readFile(app / "a.txt"), "fixed\n");
    // The script's commit had no signature, so this one was added by the launcher after it read
    // the answer.
    EXPECT_TRUE(headSigned(**made));
    EXPECT_FALSE((*made)->signer()->outsideChanges(checkout.git, app));

    const std::vector<FakeBunCall> seen = fakeBunCalls(calls);
    ASSERT_EQ(seen.size(), 1u);
    // The order matters to the other tests, which pick values by position: 2 is the checkout, 4
    // the data folder, 8 the repair folder, 14 the last working version, 16 the backend and 18 the
    // timeout. With no last working version an empty argument holds its place, so those after it
    // don't shift.
    const std::vector<std::string> expected{
        (work / "launcher-repair.mjs").string(), "--app", app.string(), "--data-dir", (root / "kestro-home").string(),
        "--user-data", (root / "user-data").string(), "--work", work.string(), "--failure",
        (work / "failure.txt").string(), "--log", (root / "logs" / "electron.log").string(), "--known-good", "",
        "--backend", (*made)->backend(), "--timeout", "600", "--result", (work / "result.json").string()};
    EXPECT_EQ(seen[0].args, expected);
    // A process reports its folder with symbolic links resolved, and the temporary folder may be
    // reached through one.
    EXPECT_EQ(seen[0].cwd, fs::canonical(app));
    // The base environment with git's runtime, not the application's.
    const GitTool git = *(*made)->git();
    for (const auto& [name, value] : git.runtimeEnv()) EXPECT_EQ(seen[0].env.at(name), value) << name;
    EXPECT_EQ(seen[0].env.count("KESTRO_LAUNCHER"), 0u);
    EXPECT_EQ(seen[0].env.count("KESTRO_LAUNCHER_KEY_FILE"), 0u);
    // Only the application's server id is passed on, and this launcher has no server.
    EXPECT_EQ(seen[0].env.count("KESTRO_LAUNCHER_SERVER_ID"), 0u);

    EXPECT_EQ(readFile(work / "launcher-repair.mjs"), script);
    // The title, a blank line, "Output:" and then the lines joined by newlines. Empty lines are
    // kept and there is no newline at the end.
    EXPECT_EQ(readFile(work / "failure.txt"), "Kestro quit.\n\nOutput:\nline one\n\nline three");
    const std::string repairLog = readFile(root / "logs" / "repair.log");
    EXPECT_NE(repairLog.find("$ " + bun.string() + " " + (work / "launcher-repair.mjs").string() + " --app"),
              std::string::npos);
    EXPECT_NE(repairLog.find("repair: done\n"), std::string::npos);
    EXPECT_EQ(log.messages("repair: running the repair from HEAD (600s)").size(), 1u);
    // "reset" is the route from the answer. The seconds differ from run to run, so only the text
    // on either side of them is checked.
    const auto finished = log.messages("repair: reset finished in ");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].ends_with("s: fixed it")) << finished[0];
}

TEST_F(RepairTest, WhatTheScriptAnswersDecidesTheReason) {
    struct Case {
        std::string body;
        std::string reason;
    };
    // Three groups: no JSON object at all, an object that doesn't say ok, and one that does but
    // whose fix can't be saved. Only a JSON true is a yes, so 1 and "true" are refusals. A message
    // that is empty or not a string gives way to the general reason. The last row leaves a tracked
    // file changed but not committed.
    const std::vector<Case> cases{
        {"exit 0", "Repair stopped without an answer."},
        {"printf '[true]' >\"$result\"", "Repair stopped without an answer."},
        {"printf 'ok' >\"$result\"", "Repair stopped without an answer."},
        {"printf '{\"ok\":false}' >\"$result\"", "Repair couldn’t fix it."},
        {"printf '{\"ok\":false,\"message\":\"\"}' >\"$result\"", "Repair couldn’t fix it."},
        {"printf '{\"ok\":1,\"message\":7}' >\"$result\"", "Repair couldn’t fix it."},
        {"printf '{\"ok\":\"true\",\"message\":\"Your data folder is missing.\"}' >\"$result\"",
         "Your data folder is missing."},
        {"printf 'more\\n' >>\"$app/a.txt\"; printf '{\"ok\":true}' >\"$result\"",
         "Repair couldn’t save its fix: "},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.body);
        commitScript(row.body);
        // A new launcher for each row, so the two repair flags can't be left over from the row
        // before.
        auto made = launcher();
        const LogCapture rowLog;
        const std::string reason = answer((*made)->repair());
        // A reason ending in ": " is only a beginning. Something has to follow it, so an empty
        // explanation fails too.
        if (row.reason.ends_with(": "))
            EXPECT_TRUE(reason.starts_with(row.reason) && reason.size() > row.reason.size()) << reason;
        else
            EXPECT_EQ(reason, row.reason);
        EXPECT_FALSE((*made)->repaired);
        // A failed repair counts as used just as a successful one does.
        EXPECT_TRUE((*made)->repairUsed);
        EXPECT_FALSE(headSigned(**made));
        EXPECT_EQ(rowLog.messages("repair: " + reason).size(), 1u);
        // Drops the edit a row left uncommitted, so it can't get into a later commit.
        checkout.run({"checkout", "-q", "--", "."});
    }
    EXPECT_EQ(readFile(work / "failure.txt"), "\n\nOutput:");  // no failure was shown
    const auto finished = log.messages("repair: ? finished in ");
    // Three of the eight rows give no object and so no such line. Without a route the answer is
    // logged as "?". Index 3 is the row whose ok is the string "true".
    ASSERT_EQ(finished.size(), 5u);  // the ones with an object for an answer
    EXPECT_TRUE(finished[3].ends_with("s: Your data folder is missing.")) << finished[3];
}

TEST_F(RepairTest, TheScriptComesFromTheLastWorkingVersionWhenItHasOne) {
    // The last working version has no script: HEAD's runs, and is named so.
    checkout.run({"update-ref", "refs/kestro/known-good", first});
    // Each script answers with the name of its version, so the reason itself tells which one ran.
    commitScript("printf '{\"ok\":false,\"message\":\"head\"}' >\"$result\"");
    auto made = launcher();
    EXPECT_EQ(answer((*made)->repair()), "head");
    EXPECT_EQ(log.messages("repair: running the repair from HEAD (600s)").size(), 1u);
    std::vector<FakeBunCall> seen = fakeBunCalls(calls);
    ASSERT_EQ(seen.size(), 1u);
    // The last working version is passed on even though the script came from HEAD.
    EXPECT_EQ(seen[0].args[14], first);  // after --known-good

    // The last working version has one: it runs rather than HEAD's.
    const std::string good = commitScript("printf '{\"ok\":false,\"message\":\"known-good\"}' >\"$result\"");
    checkout.run({"update-ref", "refs/kestro/known-good", good});
    commitScript("printf '{\"ok\":false,\"message\":\"head\"}' >\"$result\"");
    // The same launcher repairs a second time: repairUsed is only noted and doesn't stop the call.
    EXPECT_EQ(answer((*made)->repair()), "known-good");
    EXPECT_EQ(log.messages("repair: running the repair from " + good.substr(0, 12) + " (600s)").size(), 1u);
    seen = fakeBunCalls(calls);
    // The file of calls grows over the test, so the second repair is at index 1.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].args[14], good);
}

TEST_F(RepairTest, AVersionWithoutAScriptCantRepairItself) {
    // HEAD is this same commit, so neither place the launcher looks in has a script.
    checkout.run({"update-ref", "refs/kestro/known-good", first});
    auto made = launcher();
    EXPECT_EQ(answer((*made)->repair()), "This version of Kestro can’t repair itself.");
    EXPECT_TRUE((*made)->repairUsed);
    EXPECT_TRUE(fakeBunCalls(calls).empty());
    EXPECT_EQ(log.messages("repair: This version of Kestro can’t repair itself.").size(), 1u);
}

TEST_F(RepairTest, AnAnswerLeftByAnEarlierRepairNeverPassesForThisOnes) {
    commitScript("exit 0");
    auto made = launcher();
    // An answer that would pass as success if it were read, while the script that runs writes
    // none.
    writeFile(work / "result.json", "{\"ok\":true}");
    EXPECT_EQ(answer((*made)->repair()), "Repair stopped without an answer.");
    EXPECT_FALSE(fs::exists(work / "result.json"));

    // One that can't be removed stops the repair before the script runs.
    writeFile(work / "result.json" / "ok", "{\"ok\":true}");
    // Writing a file below result.json made it a folder, which can't be removed as a file.
    const std::string reason = answer((*made)->repair());
    EXPECT_EQ(reason, "Repair couldn’t set itself up: Could not remove " + (work / "result.json").string() +
                          ": Is a directory");
    // Still only the call from the first half, so the script didn't run again.
    EXPECT_EQ(fakeBunCalls(calls).size(), 1u);
    EXPECT_FALSE((*made)->repaired);
    EXPECT_FALSE(headSigned(**made));
}

TEST_F(RepairTest, ARepairThatCantSetItselfUpRunsNothing) {
    commitScript("printf '{\"ok\":true}' >\"$result\"");
    // A file of that name keeps the folder from being made, so there is nowhere to put the
    // script's copy, though the script itself would have said ok.
    writeFile(work, "a file where the repair folder goes");
    auto made = launcher();
    const std::string reason = answer((*made)->repair());
    EXPECT_TRUE(reason.starts_with("Repair couldn’t set itself up: ")) << reason;
    EXPECT_TRUE(fakeBunCalls(calls).empty());
    EXPECT_TRUE((*made)->repairUsed);
}

TEST_F(RepairTest, AScriptPastItsTimeIsEndedWithEverythingItStarted) {
    // The script starts a second process, notes its id and sleeps far past the one second it is
    // given. Ending only the script would leave that process running, to write its own file later.
    commitScript("(sleep 30; touch \"$work/late\") &\n"
                 "echo $! >\"$work/child\"\n"
                 "sleep 30\n"
                 "printf '{\"ok\":true}' >\"$result\"");
    auto made = launcher({{"KESTRO_LAUNCHER_REPAIR_SECONDS", "1"}});
    (*made)->repairOvertime = 0.5;
    EXPECT_EQ(answer((*made)->repair()), "Repair ran out of time.");
    EXPECT_EQ(log.messages("repair: running the repair from HEAD (1s)").size(), 1u);
    const std::vector<FakeBunCall> seen = fakeBunCalls(calls);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].args[18], "1");  // after --timeout
    // The id of the process in the background, not of the script, so the wait below is about what
    // the script started.
    const pid_t child = std::stoi(readFile(work / "child"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Signal 0 sends nothing and only asks whether the process exists. One that has ended still
    // exists until it is reaped, so the test asks again for up to five seconds instead of once.
    while (::kill(child, 0) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(::kill(child, 0), -1);
    EXPECT_FALSE(headSigned(**made));

    // A Bun that can't be started counts the same.
    (*made)->bun = kestro::Install::ReadyRuntime{dir / "no-bun", "1.4.6"};
    EXPECT_EQ(answer((*made)->repair()), "Repair ran out of time.");
}

TEST_F(RepairTest, TheDataFoldersFollowTheRootAndTheEnvironment) {
    commitScript("printf '{\"ok\":false}' >\"$result\"");
    // A user's own root: the per-user folders, or the data folder the environment names.
    launcher({}, false)->launcher->repair();
    // The answer doesn't matter here, only the arguments. The variable moves the data folder
    // alone: --user-data is the same in both calls.
    launcher({{"KESTRO_DATA_DIR", (dir / "kestro-data").string()}}, false)->launcher->repair();
    const std::vector<FakeBunCall> seen = fakeBunCalls(calls);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].args[4], (dir / "home" / ".kestro").string());
    EXPECT_EQ(seen[0].args[6], (dir / "data" / "Kestro").string());
    EXPECT_EQ(seen[1].args[4], (dir / "kestro-data").string());
    EXPECT_EQ(seen[1].args[6], (dir / "data" / "Kestro").string());
}

TEST_F(RepairTest, ASelfHostedServersRepairIsToldWhichServerItIs) {
    writeFile(root / "server.json",
              R"({"origin":"https://kestro.example.invalid","serverId":"acme","name":"Acme"})");
    Checkout server{root / "servers" / "acme"};
    // Only the server's checkout gets a script. Had the launcher gone to the default server's, the
    // reason would be that this version can't repair itself.
    server.commit({{kScriptPath, repairScript("printf '{\"ok\":false}' >\"$result\"")}}, "script");
    auto made = launcher({}, false);
    EXPECT_EQ(answer((*made)->repair()), "Repair couldn’t fix it.");
    const std::vector<FakeBunCall> seen = fakeBunCalls(calls);
    ASSERT_EQ(seen.size(), 1u);
    // The id comes from server.json, since the environment given to this launcher has none.
    EXPECT_EQ(seen[0].env.at("KESTRO_LAUNCHER_SERVER_ID"), "acme");
    EXPECT_EQ(seen[0].args[2], (root / "servers" / "acme" / "app").string());
    EXPECT_EQ(seen[0].args[8], work.string());  // the repair folder stays at the root
    // The backend passed on is the server's own origin.
    EXPECT_EQ(seen[0].args[16], "https://kestro.example.invalid");
}

}  // namespace
}  // namespace kestro::test
