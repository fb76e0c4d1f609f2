/*
 * Exercises how the launcher answers signing requests, which parts of a prepared report it takes
 * into its state, and how it resolves a reference to a commit. The signing tests make a full round
 * trip: a request goes to handleSign, the answer goes to a fake application process, and that
 * process's record file yields the JSON to compare. The remaining tests call adoptPrepared and
 * refCommit directly and look at the state, the log, the state file or the returned value.
 */
#include "launch/launcher.h"

#include "base/sha256.h"
#include "supervision_fixture.h"

#include "support/child_process.h"
#include "support/fake_app.h"
#include "support/temp_dir.h"

#include <cctype>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestro;
using namespace std::chrono_literals;
using kestro::test::SupervisionTest;
using kestro::test::TestLauncher;
using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

class AppRequests : public SupervisionTest {
protected:
    // A fake application that only listens, so requests can be answered to it one by one.
    std::shared_ptr<ElectronProcess> listener() {
        fs::create_directories(dir / "logs");
        // The scenario's sleep and the lifetime are both 60 s, well beyond the 20 s that answer()
        // waits, so the process doesn't end by itself while an answer is still on its way.
        return std::make_shared<ElectronProcess>(
            test::fakeApp(), std::vector<std::string>{}, dir.path(),
            EnvMap{{"KESTRO_FAKE_APP_SCENARIO", test::fakeAppScenario({"sleep 60000"})},
                   {"KESTRO_FAKE_APP_RECORD", record.string()},
                   {"KESTRO_FAKE_APP_LIFETIME_MS", "60000"}},
            dir / "logs" / "electron.log", true);
    }

    // The answer to one request, as the application read it.
    json answer(Launcher& launcher, const json& request, bool ahead) {
        const auto process = listener();
        launcher.handleSign(request, *process, ahead);
        // The answer must show up in the record before the kill, since a process killed sooner
        // might not have read it yet.
        const bool arrived = test::waitForText(record, "sign-result", 20s);
        process->kill();
        process->waitExit(20s);
        process->close();
        if (!arrived) return nullptr;
        auto results = received("sign-result");
        // The record goes after every answer read, or the next call's wait would be met at once by
        // the old "sign-result".
        fs::remove(record);
        // Exactly one answer counts. Two answers to one request give null, which fails the
        // caller's comparison just as a timeout does.
        return results.size() == 1 ? results[0] : json(nullptr);
    }
};

}  // namespace

TEST_F(AppRequests, SigningBeforeGitIsMadeIsRefusedInOneAnswer) {
    TestLauncher unprepared(root, Options{}, test::plainEnvironment(dir / "home"));
    EXPECT_EQ(answer(*unprepared, {{"op", "sign"}, {"id", 7}}, false),
              json({{"op", "sign-result"}, {"id", 7}, {"ok", false}, {"error", "git is not set up yet."}}));
    // A request without an id still gets an answer, with a null id. Naming the real HEAD doesn't
    // help while git is missing.
    EXPECT_EQ(answer(*unprepared, {{"op", "sign-commit"}, {"commit", head}}, true),
              json({{"op", "sign-result"}, {"id", nullptr}, {"ok", false}, {"error", "git is not set up yet."}}));
    EXPECT_THAT(log.messages("signing: refused: "),
                ElementsAre("signing: refused: git is not set up yet.", "signing: refused: git is not set up yet."));
}

TEST_F(AppRequests, OnlyASignedHeadMakesInstalledPackagesCountAgainstTheLockFile) {
    auto launcher = this->launcher({});
    Launcher& l = **launcher;
    // Has the length and alphabet of a SHA-256 hex digest, but isn't the digest of the checkout's
    // bun.lock.
    const std::string stale(64, 'a');
    const auto recordStale = [&] {
        l.state.update(l.paths(), [&](LauncherState& state) { state.bunLockHash = stale; });
    };

    recordStale();
    // Refused: nothing changes.
    EXPECT_EQ(answer(l, {{"op", "sign"}, {"id", 1}, {"commit", parent}}, false)["ok"], false);
    EXPECT_EQ(l.state.current().bunLockHash, stale);
    // Signed ahead of a move: HEAD's packages are what they were.
    EXPECT_EQ(answer(l, {{"op", "sign-commit"}, {"id", 2}, {"commit", parent}}, true),
              json({{"op", "sign-result"}, {"id", 2}, {"ok", true}, {"commit", parent}}));
    EXPECT_EQ(l.state.current().bunLockHash, stale);
    // HEAD signed: its bun.lock is not the recorded one.
    EXPECT_EQ(answer(l, {{"op", "sign"}, {"id", 3}, {"commit", head}}, false),
              json({{"op", "sign-result"}, {"id", 3}, {"ok", true}, {"commit", head}}));
    EXPECT_EQ(l.state.current().bunLockHash, std::nullopt);

    // One whose lock file is still the recorded one keeps it.
    checkout.commit({{"bun.lock", "lock\n"}});
    const std::string digest = sha256File(checkout.app / "bun.lock");
    l.state.update(l.paths(), [&](LauncherState& state) { state.bunLockHash = digest; });
    // With no commit in the request, the current HEAD is signed, which is the commit just made.
    EXPECT_EQ(answer(l, {{"op", "sign"}, {"id", 4}}, false)["ok"], true);
    EXPECT_EQ(l.state.current().bunLockHash, digest);
}

TEST_F(AppRequests, ASignRequestWithAnEmptyOrMalformedCommitIsRefusedAsAWrongOne) {
    auto launcher = this->launcher({});
    Launcher& l = **launcher;
    const std::string here = "HEAD is " + head.substr(0, 12) + ", not ";
    // Anything but a commit id that differs from HEAD's within 12 characters comes quoted, beside HEAD whole.
    const std::string whole = "HEAD is " + head + ", not ";
    // The number 5 is the one case shown bare after a shortened HEAD. The first 12 characters of
    // HEAD would look the same as a shortened HEAD, so that message needs the whole id. An array
    // is first written out as JSON and then quoted, which is why its inner quotes come escaped.
    const struct Case {
        json commit;
        std::string error;
    } cases[] = {{"", whole + "\"\"."},
                 {head.substr(0, 12), whole + "\"" + head.substr(0, 12) + "\"."},
                 {" " + head, whole + "\" " + head + "\"."},
                 {5, here + "5."},
                 {json::array({head}), whole + "\"[\\\"" + head + "\\\"]\"."},
                 {true, whole + "\"true\"."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commit.dump());
        EXPECT_EQ(answer(l, {{"op", "sign"}, {"id", 1}, {"commit", c.commit}}, false),
                  json({{"op", "sign-result"}, {"id", 1}, {"ok", false}, {"error", c.error}}));
    }
    // A null commit is none given.
    EXPECT_EQ(answer(l, {{"op", "sign"}, {"id", 2}, {"commit", nullptr}}, false),
              json({{"op", "sign-result"}, {"id", 2}, {"ok", true}, {"commit", head}}));
}

TEST_F(AppRequests, APreparedReportIsTakenOnlyForWhatItConfirms) {
    test::writeFile(checkout.app / "bun.lock", "lock\n");
    const std::string digest = sha256File(checkout.app / "bun.lock");
    // The same digest in capitals: it must not match, as the comparison is case-sensitive.
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // The two fields are judged separately: a wrong lockHash doesn't stop a right head from being
    // taken, nor the reverse. The log line names just what was taken, and values of the wrong type
    // count as absent.
    const struct Case {
        json message;
        std::optional<std::string> lockHash;
        std::optional<std::string> preparedHead;
        std::vector<std::string> logged;
    } cases[] = {
        {{{"op", "prepared"}, {"lockHash", digest}, {"head", head}},
         digest,
         head,
         {"supervisor: Kestro prepared dependencies for lock " + digest.substr(0, 12) + " and setup for " +
          head.substr(0, 12)}},
        {{{"op", "prepared"}, {"lockHash", upper}, {"head", head}},
         std::nullopt,
         head,
         {"supervisor: Kestro prepared setup for " + head.substr(0, 12)}},
        {{{"op", "prepared"}, {"lockHash", digest}, {"head", parent}},
         digest,
         std::nullopt,
         {"supervisor: Kestro prepared dependencies for lock " + digest.substr(0, 12)}},
        {{{"op", "prepared"}, {"lockHash", 5}, {"head", true}}, std::nullopt, std::nullopt, {}},
        {{{"op", "prepared"}}, std::nullopt, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        // Removed before the launcher is made, so each case starts from an empty state and the
        // later check for the file sees this case's save alone.
        fs::remove(LauncherState::file(test::pathsAt(root)));
        auto launcher = this->launcher({});
        test::LogCapture captured;
        (*launcher)->adoptPrepared(c.message);
        EXPECT_EQ((*launcher)->state.current().bunLockHash, c.lockHash);
        EXPECT_EQ((*launcher)->state.current().preparedHead, c.preparedHead);
        EXPECT_EQ(captured.messages("supervisor: "), c.logged);
        // Saved when anything was taken; nothing written otherwise.
        EXPECT_EQ(fs::exists(LauncherState::file(test::pathsAt(root))), !c.logged.empty());
        if (!c.logged.empty()) {
            EXPECT_EQ(LauncherState::load(test::pathsAt(root)), (*launcher)->state.current());
        }
    }

    // Without a lock file to compare with, the digest can't be confirmed.
    fs::remove(checkout.app / "bun.lock");
    // The last case above saved nothing, so this launcher also starts from a default state and
    // must still equal one afterwards.
    auto launcher = this->launcher({});
    (*launcher)->adoptPrepared({{"op", "prepared"}, {"lockHash", digest}});
    EXPECT_EQ((*launcher)->state.current(), LauncherState{});
}

TEST_F(AppRequests, RefCommitNamesTheCommitOfAReferenceOrNothing) {
    auto launcher = this->launcher({});
    const GitTool git = *(*launcher)->git();
    // An annotated tag is an object with an id of its own, so getting parent back shows that the
    // tag is followed to its commit.
    checkout.run({"tag", "-a", "-m", "tagged", "v1", parent}, checkout.maker());
    EXPECT_EQ((*launcher)->refCommit(git, "refs/heads/main"), head);
    EXPECT_EQ((*launcher)->refCommit(git, "refs/tags/v1"), parent);
    EXPECT_EQ((*launcher)->refCommit(git, "refs/remotes/kestro-upstream/main"), std::nullopt);
    // This resolves to a real object, but a tree is not a commit.
    EXPECT_EQ((*launcher)->refCommit(git, "HEAD^{tree}"), std::nullopt);
    // A copy whose program doesn't exist: a git that can't be run gives nothing, just like an
    // unknown reference, instead of throwing.
    GitTool broken = git;
    broken.bin = (dir / "no-git").string();
    EXPECT_EQ((*launcher)->refCommit(broken, "refs/heads/main"), std::nullopt);
}
