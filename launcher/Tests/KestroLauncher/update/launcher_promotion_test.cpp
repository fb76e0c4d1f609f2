// The launcher on trial taking the installed launcher's place once the
// launcher that started it is gone, and the clean-up after a good start.
#include "update/launcher_trial.h"
#include "update/launcher_updater.h"

#include "support/child_process.h"
#include "support/failing_sync.h"
#include "support/forked.h"
#include "support/launcher_install.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <system_error>

using namespace kestro;
using kestro::test::LogCapture;
using kestro::test::TempDir;
using testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

// Lays out an installed build 120 and a candidate 121 side by side, then runs the promotion in a
// child process. What it did is read back from the disk and the captured log, since the child's
// own memory is gone by then.
struct Promotion : test::LauncherInstall {
    // It registers itself for kestro:// links once it took the place: in the test's folder, never the user's.
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    // `dir` belongs to the base class, so it exists before these members build their paths from
    // it.
    test::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    test::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};

    // The installed bundle gets an `Info.json` and no `Contents/MacOS`. Later cases rely on that:
    // the folder turning up there would mean that the candidate's files had landed.
    Promotion() {
        test::writeFile(installed / "Contents/Info.json", test::launcherInfo(120));
        test::writeFile(candidate / "Contents/Info.json", test::launcherInfo(121));
        test::writeFile(candidate / "Contents/MacOS/KestroLauncher", "launcher 121");
        test::writeFile(candidate / "Contents/MacOS/kestro-window.so", "window module 121");
        // Staged from a release whose signature verified: the marker names what was tried.
        test::vouchFor(root, candidate);
        // `promote` opens this file without `O_CREAT`, so it has to be there beforehand.
        test::writeFile(root / "launcher.lock", "");
        // The record as it stands during the first trial of 121, with nothing refused yet.
        test::writeFile(root / "launcher-trial.json", "{\"candidate\":121,\"attempts\":1,\"refused\":0}\n");
    }

    // In a forked child: this process on trial, handed `named` as the
    // installed launcher, promoted as if its starter had gone; on a disk
    // that keeps nothing with `failingSync`.
    test::ForkedResult promote(const fs::path& named, bool failingSync = false) const {
        // The fork confines the changed environment, the adopted lock and the failing sync to the
        // child. The caller gets back only its exit status and error text.
        return test::runForked([&] {
            // Status 97 fails the caller's status check, so a case can't pass on a disk that was
            // never made to fail. `_exit` skips the exit handlers copied from the test program.
            if (failingSync && !test::failEverySync()) ::_exit(97);
            const int lock = ::open((root / "launcher.lock").c_str(), O_RDWR);
            int pair[2];
            if (lock < 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
                throw std::system_error(errno, std::generic_category(), "taking the handed lock and socket");
            ::setenv("KESTRO_LAUNCHER_LOCK_FD", std::to_string(lock).c_str(), 1);
            ::setenv("KESTRO_LAUNCHER_TRIAL_FD", std::to_string(pair[1]).c_str(), 1);
            ::setenv("KESTRO_LAUNCHER_TRIAL_INSTALLED", named.c_str(), 1);
            // The variables are what a starting launcher hands over, so they are set before the
            // trial is adopted, and the trial is adopted before it is promoted.
            LauncherTrial::adopt(root / "launcher.lock");
            // This updater runs as the candidate: its own bundle is the staged one and its own
            // build is 121.
            test::launcherUpdater(root, candidate, 121)->promoteTrial();
        });
    }

    std::string record() const { return test::readFile(root / "launcher-trial.json"); }
};

}  // namespace

TEST(LauncherPromotion, TheLauncherOnTrialSwapsIntoTheInstalledPlaceAndKeepsTheOneItReplaced) {
    Promotion promotion;
    // Replaces the fixture's record, whose `refused` is already 0, so that the zero expected at
    // the end can only come from the promotion.
    test::writeFile(promotion.root / "launcher-trial.json", "{\"candidate\":121,\"attempts\":1,\"refused\":121}\n");
    LogCapture log;
    const auto result = promotion.promote(promotion.installed);
    // Zero only says that the child ran to its end; the cases below in which nothing is swapped
    // expect it as well.
    ASSERT_EQ(result.status, 0) << result.err;

    const fs::path previous = promotion.root / "launcher-previous" / "Kestro.app";
    EXPECT_THAT(log.messages("update: "),
                ElementsAre("update: 121 is the installed launcher now",
                            "update: the launcher it replaced is in " + previous.string()));
    // Three places change together: 121 stands where 120 was, 120 has moved under
    // `launcher-previous`, and the candidate's own path is empty.
    EXPECT_EQ(test::readFile(promotion.installed / "Contents/Info.json"), test::launcherInfo(121));
    EXPECT_EQ(test::readFile(previous / "Contents/Info.json"), test::launcherInfo(120));
    EXPECT_FALSE(fs::exists(promotion.candidate));
    // A build refused before is no longer refused once it took the place.
    EXPECT_EQ(promotion.record(), "{\"candidate\":0,\"attempts\":0,\"refused\":0}\n");
    // The place it took opens kestro:// links now.
    const fs::path entry = promotion.dir / "data/applications/kestro-launcher.desktop";
    ASSERT_TRUE(fs::exists(entry));
    // The entry must name the installed path, although the process that wrote it was set up with
    // the candidate's path. The match stops at the folder and leaves the program's name open.
    EXPECT_NE(test::readFile(entry).find("Exec=\"" + (promotion.installed / "Contents/MacOS").string() + "/"),
              std::string::npos)
        << test::readFile(entry);
    EXPECT_NE(test::readFile(promotion.dir / "config/mimeapps.list")
                  .find("x-scheme-handler/kestro=kestro-launcher.desktop\n"),
              std::string::npos);
}

TEST(LauncherPromotion, AFailedSwapLeavesTheBuildRunningThisTimeAndRefused) {
    Promotion promotion;
    // chattr itself must run (scripts/install-deps installs it); only its +i may be refused here.
    test::ChildProcess immutable("/usr/bin/chattr", {"+i", promotion.apps.string()}, {});
    // Setting the flag needs a privilege and a file system that supports it, so a refusal skips
    // the case. While it is set, no entry of the folder can be renamed, and the swap fails with
    // `EPERM`.
    if (immutable.wait(std::chrono::seconds(30)) != 0) GTEST_SKIP() << "chattr +i is not allowed here: " << immutable.err();
    LogCapture log;
    const auto result = promotion.promote(promotion.installed);
    // The flag is cleared before the first assertion, since a failed `ASSERT` returns at once and
    // would leave a folder that can't be deleted.
    test::runProgram("/usr/bin/chattr", {"-i", promotion.apps.string()}, {});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(log.messages("update: "),
                ElementsAre("update: could not swap 121 into " + promotion.installed.string() + " (" +
                            std::strerror(EPERM) + "); it runs this time and isn't tried again"));
    EXPECT_EQ(test::readFile(promotion.installed / "Contents/Info.json"), test::launcherInfo(120));
    // The record could still be written because only the `apps` folder itself was made immutable.
    // 121 moves from `candidate` to `refused`, which keeps it from being tried again.
    EXPECT_EQ(promotion.record(), "{\"candidate\":0,\"attempts\":0,\"refused\":121}\n");
}

TEST(LauncherPromotion, NothingIsSwappedInBeforeItsFilesAreOnDisk) {
    Promotion promotion;
    test::writeFile(promotion.candidate / "Contents/MacOS/KestroLauncher", "launcher");
    // The executable was just rewritten, so the marker is made anew. Otherwise the promotion would
    // stop at files that aren't the ones tried and never get as far as the failing sync.
    test::vouchFor(promotion.root, promotion.candidate);
    LogCapture log;
    // With `true`, syncs in the child fail, and the reason expected in both log lines is `EIO`.
    const auto result = promotion.promote(promotion.installed, true);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(log.messages("update: "),
                ElementsAre("update: could not swap 121 into " + promotion.installed.string() + " (" +
                                std::strerror(EIO) + "); it runs this time and isn't tried again",
                            // Nor can the record be kept on such a disk.
                            "update: could not write " + (promotion.root / "launcher-trial.json").string() + ": " +
                                std::strerror(EIO)));
    EXPECT_EQ(test::readFile(promotion.installed / "Contents/Info.json"), test::launcherInfo(120));
    // The candidate is still at its own path, so the failure came before the bundles changed
    // places.
    EXPECT_EQ(test::readFile(promotion.candidate / "Contents/Info.json"), test::launcherInfo(121));
}

TEST(LauncherPromotion, OnlyTheInstalledLauncherBesideThisOneIsReplaced) {
    Promotion promotion;
    // Named by the starting launcher, but not the bundle beside this one; or no launcher of ours.
    const fs::path elsewhere = promotion.dir / "Elsewhere" / "Kestro.app";
    // It holds a proper launcher of build 120, so its place is the only thing that can rule it
    // out.
    test::writeFile(elsewhere / "Contents/Info.json", test::launcherInfo(120));
    LogCapture log;
    ASSERT_EQ(promotion.promote(elsewhere).status, 0);
    // Now the place is right but the content isn't: this `Info.json` is written with `false`, and
    // the log says the bundle holds no Kestro launcher.
    test::writeFile(promotion.installed / "Contents/Info.json", test::launcherInfo(120, false));
    ASSERT_EQ(promotion.promote(promotion.installed).status, 0);

    EXPECT_THAT(log.messages("update: "),
                ElementsAre("update: 121 doesn't take the place of " + elsewhere.string() +
                                ": it isn't the installed launcher beside " + promotion.candidate.string(),
                            "update: 121 doesn't take the place of " + promotion.installed.string() +
                                ": it holds no Kestro launcher"));
    EXPECT_EQ(test::readFile(elsewhere / "Contents/Info.json"), test::launcherInfo(120));
    EXPECT_EQ(test::readFile(promotion.installed / "Contents/Info.json"), test::launcherInfo(120, false));
    EXPECT_EQ(test::readFile(promotion.candidate / "Contents/Info.json"), test::launcherInfo(121));
    // Refused, it isn't offered again at the next start.
    EXPECT_EQ(promotion.record(), "{\"candidate\":0,\"attempts\":0,\"refused\":121}\n");
    // A proper 120 is put back first, so that `pending` finding nothing comes from the refusal on
    // record and not from a broken installed bundle.
    test::writeFile(promotion.installed / "Contents/Info.json", test::launcherInfo(120));
    EXPECT_EQ(test::launcherUpdater(promotion.root, promotion.installed, 120)->pending(), std::nullopt);
}

TEST(LauncherPromotion, ABundleChangedUnderTheRunningLauncherIsNotSwapped) {
    Promotion promotion;
    // The bundle on disk now says 122, while the running updater was built as 121.
    test::writeFile(promotion.candidate / "Contents/Info.json", test::launcherInfo(122));
    LogCapture log;
    ASSERT_EQ(promotion.promote(promotion.installed).status, 0);
    EXPECT_TRUE(log.messages("update: ").empty());
    EXPECT_EQ(test::readFile(promotion.installed / "Contents/Info.json"), test::launcherInfo(120));
    // The trial is cleared without refusing 121, and nothing is logged. That differs from a
    // candidate that still says 121 but no longer matches its marker, which is refused.
    EXPECT_EQ(promotion.record(), "{\"candidate\":0,\"attempts\":0,\"refused\":0}\n");
}

TEST(LauncherPromotion, ACandidateChangedDuringItsTrialIsNotSwappedInAndIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const Promotion&)> change;
    };
    // Each case changes one thing after the marker was made: a file's content, the set of files, a
    // mode, or the marker itself. The mode case leaves the bytes alone, so comparing contents
    // wouldn't catch it.
    const Case cases[] = {
        {"executable renamed over",
         [](const Promotion& p) { test::replaceFile(p.candidate / "Contents/MacOS/KestroLauncher", "other code"); }},
        {"window module renamed over",
         [](const Promotion& p) { test::replaceFile(p.candidate / "Contents/MacOS/kestro-window.so", "other code"); }},
        {"file added", [](const Promotion& p) { test::writeFile(p.candidate / "Contents/MacOS/libextra.so", "x"); }},
        {"mode changed",
         [](const Promotion& p) { fs::permissions(p.candidate / "Contents/MacOS/KestroLauncher", fs::perms(0700)); }},
        {"marker gone", [](const Promotion& p) { fs::remove(p.root / "launcher-candidate-hybrid"); }},
        {"marker of another build",
         [](const Promotion& p) {
             // The marker starts with the build number. Dropping its three digits and putting 122
             // in front leaves the rest as it was, so the number alone is wrong.
             const std::string marker = test::readFile(p.root / "launcher-candidate-hybrid");
             test::writeFile(p.root / "launcher-candidate-hybrid", "122" + marker.substr(3));
         }},
    };
    for (const Case& c : cases) {
        // A new install for each case, since both the change and the refusal stay on disk.
        Promotion promotion;
        c.change(promotion);
        // Read after the change, so the later comparison holds for the cases that alter this file
        // and for those that don't.
        const std::string tried = test::readFile(promotion.candidate / "Contents/MacOS/KestroLauncher");
        LogCapture log;
        const auto result = promotion.promote(promotion.installed);
        ASSERT_EQ(result.status, 0) << c.name << ": " << result.err;
        EXPECT_THAT(log.messages("update: "),
                    ElementsAre("update: 121 doesn't take the place of " + promotion.installed.string() +
                                ": its files aren't the ones tried"))
            << c.name;
        EXPECT_EQ(test::readFile(promotion.installed / "Contents/Info.json"), test::launcherInfo(120)) << c.name;
        // The installed bundle never had this folder, so its absence shows that nothing of the
        // candidate stayed there.
        EXPECT_FALSE(fs::exists(promotion.installed / "Contents/MacOS")) << c.name;
        EXPECT_EQ(test::readFile(promotion.candidate / "Contents/MacOS/KestroLauncher"), tried) << c.name;
        // Refused, it isn't offered again at the next start.
        EXPECT_EQ(promotion.record(), "{\"candidate\":0,\"attempts\":0,\"refused\":121}\n") << c.name;
    }
}

// The change comes too late for the check before the swap, so a comparison after it has to notice.
// The bundles are then exchanged again: 120 is back in its place, and the altered executable is
// back under the candidate's path.
TEST(LauncherPromotion, AFileRenamedIntoTheCandidateAsItIsSwappedInIsSwappedBackOut) {
    Promotion promotion;
    const fs::path executable = promotion.candidate / "Contents/MacOS/KestroLauncher";
    // Right after the check before the swap, as another process could act then.
    test::AtStep renamedOver("promote swap", [&] { test::replaceFile(executable, "other code"); });
    LogCapture log;
    const auto result = promotion.promote(promotion.installed);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(log.messages("update: "),
                ElementsAre("update: 121 doesn't take the place of " + promotion.installed.string() +
                            ": its files aren't the ones tried"));
    EXPECT_EQ(test::readFile(promotion.installed / "Contents/Info.json"), test::launcherInfo(120));
    EXPECT_FALSE(fs::exists(promotion.installed / "Contents/MacOS"));
    EXPECT_EQ(test::readFile(executable), "other code");
    EXPECT_EQ(promotion.record(), "{\"candidate\":0,\"attempts\":0,\"refused\":121}\n");
    // The replaced launcher is put aside only for a swap that stands, so there is no previous one
    // here.
    EXPECT_FALSE(fs::exists(promotion.root / "launcher-previous"));
}

TEST(LauncherPromotion, AGoodStartRemovesOnlyTheLeftoversOfUpdatesThatStoppedPartWay) {
    TempDir dir;
    const fs::path apps = dir / "Applications";
    // Only a name with the leading dot, `Kestro-update-` and the `.app` ending is a leftover. The
    // others miss the dot, end in `.zip`, or are the installed launcher and a candidate that may
    // still be waiting.
    for (const char* name : {"Kestro.app", ".Kestro-update-1.app", ".Kestro-update-x.app", ".Kestro-candidate.app",
                             "Kestro-update-1.app", ".Kestro-update-1.zip"})
        test::writeFile(apps / name / "Contents/Info.json", "{}");
    LogCapture log;
    {
        const auto updater = test::launcherUpdater(dir / "root", apps / "Kestro.app", 0);
        updater->startedSuccessfully();
        // Polls the log for both removals for up to five seconds. The result isn't checked here
        // because the listing below fails if one is missing.
        test::waitUntil([&] { return log.messages("update: removed").size() >= 2; }, std::chrono::seconds(5));
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(apps)) left.push_back(entry.path().filename().string());
    // A directory listing comes in no set order. Sorted by bytes, the dot files come first, and
    // `Kestro-update-1.app` precedes `Kestro.app` because `-` sorts before `.`.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".Kestro-candidate.app", ".Kestro-update-1.zip", "Kestro-update-1.app",
                                              "Kestro.app"}));
    auto removed = log.messages("update: removed");
    // The order of the two removals isn't part of what is promised, so they are sorted too.
    std::sort(removed.begin(), removed.end());
    EXPECT_THAT(removed, ElementsAre("update: removed .Kestro-update-1.app, left by an update that stopped part way",
                                     "update: removed .Kestro-update-x.app, left by an update that stopped part way"));
}
