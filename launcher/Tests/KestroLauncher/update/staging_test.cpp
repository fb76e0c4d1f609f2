// Verification and staging of a candidate, the marker that vouches for it, and
// what is pending, on bundles made on disk by the test.
#include "update/launcher_updater.h"

#include "support/failing_sync.h"
#include "support/fifo_guard.h"
#include "support/forked.h"
#include "support/launcher_install.h"
#include "support/log_capture.h"
#include "support/planted_file.h"
#include "support/temp_dir.h"
#include "update/trial_record.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestro;
using kestro::test::LogCapture;
using kestro::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The least that passes for a bundle here: an executable script and an Info.json with the build
// number. The script prints its own text, so bundles of different versions also differ in their
// files, and the mode is set outright because it is part of a bundle's identity.
void makeBundle(const fs::path& app, int64_t version, const std::string& says) {
    test::writeFile(app / "Contents/MacOS/KestroLauncher", "#!/bin/sh\necho '" + says + "'\n");
    ::chmod((app / "Contents/MacOS/KestroLauncher").c_str(), 0755);
    test::writeFile(app / "Contents/Info.json", test::launcherInfo(version));
}

// A launcher installation on disk: root for the updater's records and apps for the installed
// bundle, with the candidate beside it. The temporary folder is declared first because the
// initialisers of the two paths after it read it.
struct Install {
    TempDir dir;
    fs::path root = dir / "root";
    fs::path installed;
    // The build the running launcher takes itself for. It is separate from the version in the
    // installed bundle, so a test can have the one on disk newer, older or equal.
    int64_t own;

    explicit Install(int64_t own = 120, int64_t installedVersion = 120, const std::string& name = "Kestro.app")
        : installed(dir / "apps" / name), own(own) {
        fs::create_directories(root);
        makeBundle(installed, installedVersion, std::to_string(installedVersion));
    }

    // Each call makes a new updater over the same folders. What it holds in memory, such as
    // staged, isn't carried over from an earlier one, so tests that need it set it themselves.
    std::unique_ptr<LauncherUpdater> updater(bool selfTest = false) const {
        return test::launcherUpdater(root, installed, own, selfTest);
    }

    fs::path candidate() const { return installed.parent_path() / ".Kestro-candidate.app"; }
    fs::path marker() const { return root / "launcher-candidate-hybrid"; }
    void engageRatchet() const { test::writeFile(root / "launcher-release-hybrid", "ed25519+mldsa65\n"); }
    // A candidate of the version on disk, with a marker vouching for it.
    void stageByHand(int64_t version) const {
        // The candidate has to be complete before the marker is written, since the identity is
        // worked out from its files. Only the disk is prepared here; an updater's staged number is
        // left to the test.
        makeBundle(candidate(), version, std::to_string(version));
        test::writeFile(marker(), std::to_string(version) + " " + *LauncherUpdater::codeIdentity(candidate()) + "\n");
    }
};

}  // namespace

// The name is a dot, the installed bundle's name without its .app, then "-candidate.app". Bundles
// of different names in one folder so get candidates of their own.
TEST(Staging, TheCandidateIsAHiddenSiblingNamedAfterTheInstalledBundle) {
    Install kestro;
    EXPECT_EQ(kestro.updater()->candidateBundle(), kestro.dir / "apps" / ".Kestro-candidate.app");
    Install chosen(120, 120, "My Kestro.app");
    EXPECT_EQ(chosen.updater()->candidateBundle(), chosen.dir / "apps" / ".My Kestro-candidate.app");
}

TEST(Staging, NothingDownloadedRunsWithoutAReleaseSignatureVerifiedInTheSameCheck) {
    Install install;
    TempDir dir;
    makeBundle(dir / "Kestro.app", 121, "121");
    // Running the candidate would delete this file. That it is still there at the end shows that
    // verify gave up before it started the downloaded program.
    test::writeFile(dir / "ran", "");
    test::writeFile(dir / "Kestro.app/Contents/MacOS/KestroLauncher", "#!/bin/sh\nrm " + (dir / "ran").string() + "\n");
    try {
        install.updater()->verify(dir / "Kestro.app", 121);
        ADD_FAILURE() << "verified";
    } catch (const LauncherError& error) {
        EXPECT_EQ(error.description(), "signature check failed: the release's signature did not verify in this check");
    }
    EXPECT_TRUE(fs::exists(dir / "ran"));
}

// The marker is a build number and an identity parted by blanks. Extra blanks, a plus sign and a
// missing line break are accepted; a tab as the only separator, a third piece, or a number or
// identity that isn't the candidate's are not. Refusal isn't just an answer:
// candidateTrustedLocked also deletes candidate and marker, clears staged and logs one message.
TEST(Staging, ACandidateIsTrustedOnlyWhenTheMarkerNamesItsNumberAndIdentity) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& identity)> marker;  // none: no marker
        bool trusted;
    };
    const Case cases[] = {
        {"exact", [](const std::string& id) { return "121 " + id + "\n"; }, true},
        {"two blanks", [](const std::string& id) { return " 121  " + id; }, true},
        {"signed number", [](const std::string& id) { return "+121 " + id; }, true},
        {"third piece", [](const std::string& id) { return "121 " + id + " more"; }, false},
        {"another number", [](const std::string& id) { return "122 " + id; }, false},
        {"another identity", [](const std::string&) { return "121 " + std::string(64, '0'); }, false},
        {"tab between", [](const std::string& id) { return "121\t" + id; }, false},
        {"empty", [](const std::string&) { return std::string(); }, false},
        {"no marker", nullptr, false},
    };
    for (const Case& c : cases) {
        Install install;
        install.engageRatchet();
        install.stageByHand(121);
        // Taken from this round's candidate, as every case has a fresh installation and the marker
        // has to be built from the files that will be checked.
        const std::string identity = *LauncherUpdater::codeIdentity(install.candidate());
        if (c.marker) {
            test::writeFile(install.marker(), c.marker(identity));
        } else {
            fs::remove(install.marker());
        }
        auto updater = install.updater();
        LogCapture capture;
        // Methods ending in Locked expect the caller to hold the updater's lock, and staged is
        // read and written under it too.
        std::lock_guard guard(updater->lock);
        updater->staged = 121;
        EXPECT_EQ(updater->candidateTrustedLocked(), c.trusted) << c.name;
        EXPECT_EQ(fs::exists(install.candidate()), c.trusted) << c.name;
        EXPECT_EQ(updater->staged == 121, c.trusted) << c.name;
        EXPECT_EQ(capture.messages("update: removed the launcher waiting beside Kestro.app: ").size(), c.trusted ? 0u : 1u)
            << c.name;
        if (!c.trusted) {
            EXPECT_FALSE(fs::exists(install.marker())) << c.name;
        }
    }
    // Every candidate staged here has a marker, ratchet or not: one put there by hand without it is removed.
    Install before;
    makeBundle(before.candidate(), 121, "121");
    auto updater = before.updater();
    {
        LogCapture capture;
        std::lock_guard guard(updater->lock);
        EXPECT_FALSE(updater->candidateTrustedLocked());
        EXPECT_FALSE(fs::exists(before.candidate()));
        EXPECT_EQ(capture.messages("update: removed the launcher waiting beside Kestro.app: ").size(), 1u);
        // With no candidate there is nothing to distrust.
        EXPECT_TRUE(updater->candidateVouchedLocked());
    }

    // One sign at most: "+-5" is no build number, not even for a build that calls itself -5.
    Install negative;
    makeBundle(negative.candidate(), -5, "-5");
    const std::string identity = *LauncherUpdater::codeIdentity(negative.candidate());
    auto vouching = negative.updater();
    // The bundle really has the number -5, so "-5" matches. A reader that dropped the plus sign
    // and then parsed the rest would take "+-5" for the same number, which is what the second pair
    // rules out.
    for (const auto& [number, vouched] : {std::pair{"-5", true}, std::pair{"+-5", false}}) {
        test::writeFile(negative.marker(), std::string(number) + " " + identity + "\n");
        std::lock_guard guard(vouching->lock);
        EXPECT_EQ(vouching->candidateVouchedLocked(), vouched) << number;
    }
}

TEST(Staging, AMarkerThatIsNoFileOfItsOwnVouchesForNothingAndIsNeverWaitedOn) {
    for (const test::Planted kind : test::kEveryPlanted) {
        SCOPED_TRACE(test::describe(kind));
        Install install;
        install.engageRatchet();
        install.stageByHand(121);
        const fs::path outside = install.dir / "outside" / "user-file";
        test::writeFile(outside, "a file of the user's\n");
        // Takes the place of the good marker that stageByHand wrote, so the candidate itself gives
        // no reason for refusal. One path given here exists and the other doesn't, for the checks
        // at the end.
        test::plant(install.marker(), kind, outside, install.dir / "outside" / "missing");
        auto updater = install.updater();
        // The peak is read before and after, because a marker can be bad by its size as well: the
        // check has to refuse it without taking in much more memory than usual.
        const long before = test::ownPeakKilobytes();
        bool waited = false;
        // The check runs under a watch on the marker's path, which reports through waited whether
        // it got stuck there. The lock is taken inside, so it is free again once the result is
        // back.
        const bool trusted = test::withoutWaitingOn({install.marker()}, waited, [&] {
            std::lock_guard guard(updater->lock);
            updater->staged = 121;
            return updater->candidateTrustedLocked();
        });
        EXPECT_FALSE(waited);
        EXPECT_LT(test::ownPeakKilobytes(), before + test::kMoreThanUsualKilobytes);
        EXPECT_FALSE(trusted);
        EXPECT_FALSE(fs::exists(install.candidate()));
        // Clearing away a bad marker must stay within the installation: the user's file keeps its
        // text and the missing one isn't created.
        EXPECT_EQ(test::readFile(outside), "a file of the user's\n");
        EXPECT_FALSE(fs::exists(install.dir / "outside" / "missing"));
    }
}

TEST(Staging, OnlyTheFilesVerifiedAreStagedAndOnlyOnceTheyAreOnDisk) {
    const std::string refusal = "could not record how the update was verified: ";
    // What another process changed after the check: a file, a mode bit.
    const std::pair<const char*, std::function<void(const fs::path&)>> changes[] = {
        {"file", [](const fs::path& app) { test::writeFile(app / "Contents/MacOS/KestroLauncher", "#!/bin/sh\necho 121\n"); }},
        {"mode", [](const fs::path& app) { ::chmod((app / "Contents/MacOS/KestroLauncher").c_str(), 0775); }},
    };
    for (const auto& [name, change] : changes) {
        Install install;
        TempDir dir;
        makeBundle(dir / "Kestro.app", 121, "121");
        // Taken before the change and handed to stage, which compares it with the files as they
        // are by then. The difference must end in StageRefused with no candidate and no staged
        // number.
        const std::string verified = *LauncherUpdater::codeIdentity(dir / "Kestro.app");
        change(dir / "Kestro.app");
        auto updater = install.updater();
        try {
            updater->stage(dir / "Kestro.app", 121, verified);
            ADD_FAILURE() << name << ": staged";
        } catch (const LauncherUpdater::StageRefused& refused) {
            EXPECT_EQ(refused.description(), refusal + "its files changed after they were verified") << name;
        }
        EXPECT_FALSE(fs::exists(install.candidate())) << name;
        std::lock_guard guard(updater->lock);
        EXPECT_EQ(updater->staged, std::nullopt) << name;
    }

    // A disk that keeps nothing: nothing is vouched for, the candidate goes.
    Install install;
    TempDir dir;
    makeBundle(dir / "Kestro.app", 121, "121");
    const std::string verified = *LauncherUpdater::codeIdentity(dir / "Kestro.app");
    // Done in a forked child because the failing syncs apply to the process that turns them on;
    // the staging further down needs working ones. The reason for the refusal comes back as the
    // child's output.
    const auto result = test::runForked([&] {
        // A status of its own for the case that syncs couldn't be made to fail. The test then
        // stops at the status instead of passing on a staging that met no error.
        if (!test::failEverySync()) ::_exit(97);
        try {
            install.updater()->stage(dir / "Kestro.app", 121, verified);
        } catch (const LauncherUpdater::StageRefused& refused) {
            std::printf("%s", refused.description().c_str());
        }
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, refusal + std::strerror(EIO));
    EXPECT_FALSE(fs::exists(install.candidate()));

    // The same bundle, verified and unchanged, is staged.
    makeBundle(dir / "Kestro.app", 121, "121");
    auto updater = install.updater();
    updater->stage(dir / "Kestro.app", 121, verified);
    EXPECT_EQ(LauncherUpdater::codeIdentity(install.candidate()), verified);
    std::lock_guard guard(updater->lock);
    EXPECT_EQ(updater->staged, 121);
}

// Pending holds a build number and whether it is the candidate (true) or the installed bundle
// (false). The candidate wins only if it is newer than both the running and the installed build
// and wasn't refused: 121 over 120 and 120 does, 121 beside an installed 121 gives the installed
// one. A candidate that loses is deleted. With the own build unknown, in a self-test or with a
// trial claimed, nothing is pending and the candidate stays.
TEST(Staging, PendingNamesTheNewestLauncherThatMayRun) {
    struct Case {
        const char* name;
        int64_t own, installed, candidate, refused;
        bool selfTest, claimed;
        std::optional<LauncherUpdater::Pending> pending;
        bool candidateKept;
    };
    const Case cases[] = {
        {"candidate", 120, 120, 121, 0, false, false, LauncherUpdater::Pending{121, true}, true},
        {"refused candidate", 120, 120, 121, 121, false, false, std::nullopt, false},
        {"candidate not newer", 120, 121, 121, 0, false, false, LauncherUpdater::Pending{121, false}, false},
        {"older candidate", 122, 120, 121, 0, false, false, std::nullopt, false},
        {"installed newer", 118, 120, 0, 0, false, false, LauncherUpdater::Pending{120, false}, false},
        {"own build unknown", 0, 120, 121, 0, false, false, std::nullopt, true},
        {"self-test", 120, 120, 121, 0, true, false, std::nullopt, true},
        {"trial claimed", 120, 120, 121, 0, false, true, std::nullopt, true},
        {"nothing", 120, 120, 0, 0, false, false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        Install install(c.own, c.installed);
        install.engageRatchet();
        if (c.candidate > 0) install.stageByHand(c.candidate);
        // The third number is the refused build. The record goes to root before the updater is
        // made, so it is there from the start.
        if (c.refused > 0) TrialRecord{0, 0, c.refused}.write(install.root);
        auto updater = install.updater(c.selfTest);
        {
            // The block ends before pending is called, which, unlike the Locked methods, is called
            // here without the lock held.
            std::lock_guard guard(updater->lock);
            updater->trialClaimed = c.claimed;
            if (c.candidate > 0) updater->staged = c.candidate;
        }
        LogCapture capture;
        EXPECT_EQ(updater->pending(), c.pending) << c.name;
        EXPECT_EQ(fs::exists(install.candidate()), c.candidateKept) << c.name;
        // Cases without a candidate also have candidateKept false, since no such folder exists.
        // Only one that was there and is gone should have left a message and cleared staged.
        const bool removed = c.candidate > 0 && !c.candidateKept;
        EXPECT_EQ(capture.messages("update: removed launcher ").size(), removed ? 1u : 0u) << c.name;
        if (removed) {
            EXPECT_EQ(capture.messages("update: removed launcher ")[0],
                      "update: removed launcher " + std::to_string(c.candidate) +
                          " waiting beside Kestro.app: refused here or no newer");
            std::lock_guard guard(updater->lock);
            EXPECT_EQ(updater->staged, std::nullopt) << c.name;
        }
    }
}
