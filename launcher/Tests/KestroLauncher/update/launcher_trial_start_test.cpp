// Trial starts of a staged launcher, with small shell scripts as candidates:
// they answer --version, then write to the trial socket on descriptor 4 as
// each case needs, or exit, hang, or leave something running.
#include "update/launcher_updater.h"

#include "Platform/detached_process.h"
#include "Platform/socket_writer.h"
#include "Platform/spawn_plan.h"
#include "base/errors.h"
#include "foundation/shell.h"
#include "update/instance_lock.h"
#include "update/open_links.h"
#include "update/trial_record.h"

#include "support/child_process.h"
#include "support/launcher_install.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

using namespace kestro;
using kestro::test::LogCapture;
using kestro::test::pidIn;
using kestro::test::processGone;
using kestro::test::ScopedEnv;
using testing::ElementsAre;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// No such process at all: ended and reaped.
bool reaped(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Its parent, from /proc.
pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The program's name stands in parentheses and may itself hold blanks or parentheses, so
    // reading starts after the last `)`. From `12 (a b) S 7` this leaves `S 7`: the state, then
    // the parent.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}



// An installed launcher 120 that holds the instance lock, with an updater ready to start
// candidates. Each case writes its candidate as a script, calls `trial`, and then reads the log,
// the trial record and the files the script left.
struct Trial : test::LauncherInstall {
    std::unique_ptr<LauncherUpdater> updater;

    Trial() {
        test::writeFile(installed / "Contents/Info.json", test::launcherInfo(120));
        // The lock is taken before any trial, since a trial hands its descriptor to the candidate.
        test::holdInstanceLock(root);
        updater = test::launcherUpdater(root, installed, 120);
    }
    ~Trial() {
        ::close(InstanceLock::fd());
        // The lock's descriptor and the queue of links belong to the process, not to this object.
        // Both are emptied here so that the next case starts clean.
        InstanceLock::setFd(-1);
        while (OpenLinks::next()) {
        }
    }

    // A candidate of build 121 whose launcher answers --version with `version`
    // and otherwise runs the script's body, in its folder, staged as staging does.
    void candidateScript(const std::string& body, const std::string& version = "echo 121") {
        test::writeFile(candidate / "Contents/Info.json", test::launcherInfo(121));
        const fs::path executable = candidate / "Contents/MacOS/KestroLauncher";
        // The `exit` after the version command passes on that command's status. The `cd` comes
        // later, so only a real start writes files into the test's folder, under relative names.
        test::writeFile(executable, "#!/bin/sh\nif [ \"$1\" = --version ]; then " + version + "; exit; fi\ncd '" +
                                        dir.path().string() + "'\n" + body + "\n");
        fs::permissions(executable, fs::perms(0755));
        // Has to come last: the marker covers contents and modes, and a `chmod` after it would
        // count as a change to the candidate.
        test::vouchFor(root, candidate);
    }

    std::string record() const { return test::readFile(root / "launcher-trial.json"); }

    // Stops what a successful trial left running.
    static void stop(pid_t pid) {
        // With 0, `killpg` would signal the test's own process group.
        ASSERT_GT(pid, 0);
        ::killpg(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace

TEST(LauncherTrialStart, ReadyInPiecesHandsTheLockAndSocketOverAndKeepsTheSocket) {
    Trial trial;
    // " 121" and a line feed answer --version: blanks are trimmed.
    trial.candidateScript(R"(readlink /proc/$$/fd/0 /proc/$$/fd/3 > fds
cut -d' ' -f5 /proc/$$/stat > group; echo $$ >> group
printf '%s|%s|%s|%s\n' "$KESTRO_LAUNCHER_LOCK_FD" "$KESTRO_LAUNCHER_TRIAL_FD" "$KESTRO_LAUNCHER_TRIAL_INSTALLED" "$*" > env
printf rea >&4; sleep 0.6; printf 'dy\n' >&4; sleep 30)",
                          "echo ' 121'");
    LogCapture log;
    const fs::path hold = trial.root / "launcher-handover-hold.json";
    // The JSON ends up in the hold file, which the candidate is told of by `--hold-window`; the
    // `true` adds `--show` to its arguments.
    EXPECT_TRUE(trial.updater->trial(121, nlohmann::json{{"title", "Kestro"}}, true));

    const pid_t pid = test::startedOnTrial(log, 121);
    EXPECT_THAT(log.messages("update: "),
                ElementsAre("update: launcher 121 started on trial as pid " + std::to_string(pid) +
                                "; it replaces Kestro.app once Kestro is ready",
                            "update: launcher 121 has Kestro; this launcher (120) exits"));
    // Descriptor 0 is `/dev/null` and descriptor 3 is the lock file, as the script itself saw
    // them.
    EXPECT_EQ(test::readFile(trial.dir / "fds"), "/dev/null\n" + (trial.root / "launcher.lock").string() + "\n");
    const std::string group = test::readFile(trial.dir / "group");
    // The fifth field of `stat` is the process group. It equals the pid, so the candidate leads
    // its own group and can be signalled together with what it starts in it.
    EXPECT_EQ(group, std::to_string(pid) + "\n" + std::to_string(pid) + "\n");
    EXPECT_EQ(test::readFile(trial.dir / "env"),
              "3|4|" + trial.installed.string() + "|--start --show --hold-window " + hold.string() + "\n");
    EXPECT_EQ(test::readFile(hold), R"({"title":"Kestro"})");
    EXPECT_EQ(trial.record(), "{\"candidate\":121,\"attempts\":1,\"refused\":0}\n");
    {
        // The updater's fields are read under its lock, as other threads may use them. The socket
        // stays open after success for links that still have to be passed on, while the claim on
        // the trial is given up.
        std::lock_guard guard(trial.updater->lock);
        EXPECT_GE(trial.updater->trialSocket, 0);
        EXPECT_FALSE(trial.updater->trialClaimed);
    }
    Trial::stop(pid);
}

TEST(LauncherTrialStart, ReadyWithoutALineFeedOrJustBeforeExitingCounts) {
    // The first body never ends its line and stays alive, so the word has to count without a line
    // feed. The second may be gone by the time its word is read, so what is in the socket has to
    // be looked at before the exit is taken for a failure.
    for (const std::string body : {"printf ready >&4; sleep 30", "printf 'ready\\n' >&4; exit 0"}) {
        Trial trial;
        trial.candidateScript(body);
        LogCapture log;
        EXPECT_TRUE(trial.updater->trial(121, std::nullopt, false)) << body;
        Trial::stop(test::startedOnTrial(log, 121));
    }
}

TEST(LauncherTrialStart, AFailedTrialStopsTheGroupRequeuesTheLinksAndRefusesTheCandidate) {
    Trial trial;
    // Other text beside the word is no "ready".
    trial.candidateScript(R"(sleep 60 & echo $! > grandchild
read -r a <&4; read -r b <&4; printf '%s\n%s\n' "$a" "$b" > received
printf 'ready now\n' >&4; exit 7)");
    // Links queued before the trial are sent to the candidate as `link` lines. The script reads
    // two of them before it fails, so they were really delivered and still have to come back.
    OpenLinks::add("kestro://open/a");
    OpenLinks::add("kestro://open/b");
    LogCapture log;
    EXPECT_FALSE(trial.updater->trial(121, nlohmann::json{{"title", "Kestro"}}, false));

    EXPECT_THAT(log.messages("update: "),
                ElementsAre(HasSubstr("started on trial as pid"),
                            "update: launcher 121 on trial exited 7 before Kestro was ready",
                            "update: 2 kestro:// link(s) passed to launcher 121 wait for Kestro here",
                            "update: launcher 121 refused here; staying on 120 until a newer one is published"));
    EXPECT_EQ(test::readFile(trial.dir / "received"), "link kestro://open/a\nlink kestro://open/b\n");
    // Both links are back in the queue in their first order, ready to be opened by the launcher
    // that stays.
    EXPECT_EQ(OpenLinks::takeAll(), (std::vector<std::string>{"kestro://open/a", "kestro://open/b"}));
    EXPECT_TRUE(processGone(std::stoi(test::readFile(trial.dir / "grandchild"))));
    // The failed trial clears the count and moves 121 to `refused`; the staged bundle and the hold
    // file go with it.
    EXPECT_EQ(trial.record(), "{\"candidate\":0,\"attempts\":0,\"refused\":121}\n");
    EXPECT_FALSE(fs::exists(trial.candidate));
    EXPECT_FALSE(fs::exists(trial.root / "launcher-handover-hold.json"));
    // The trial has to leave no socket, claim or remembered link behind, or a later trial would be
    // blocked or would send old links.
    std::lock_guard guard(trial.updater->lock);
    EXPECT_EQ(trial.updater->trialSocket, -1);
    EXPECT_FALSE(trial.updater->trialClaimed);
    EXPECT_TRUE(trial.updater->forwardedLinks.empty());
}

TEST(LauncherTrialStart, ACandidateThatIgnoresStopIsKilledAndSoIsWhatItLeftRunning) {
    Trial trial;
    // Ignored signals stay ignored in what it starts.
    trial.candidateScript("trap '' TERM; sleep 60 & echo $! > grandchild; while :; do sleep 0.2; done");
    // One second in place of the default twenty minutes, since this script never answers.
    const ScopedEnv timeout("KESTRO_LAUNCHER_TRIAL_TIMEOUT_SECONDS", "1");
    // How long leftovers get between the request to stop and the kill; short, because they ignore
    // the request.
    trial.updater->leftoverGrace = std::chrono::milliseconds(100);
    LogCapture log;
    EXPECT_FALSE(trial.updater->trial(121, std::nullopt, false));
    const pid_t pid = test::startedOnTrial(log, 121);
    EXPECT_THAT(log.messages("update: "),
                ElementsAre(HasSubstr("started on trial as pid"),
                            "update: launcher 121 on trial didn't get Kestro ready within 1s; stopping it",
                            "update: stopping what launcher 121 left running",
                            "update: launcher 121 refused here; staying on 120 until a newer one is published"));
    EXPECT_TRUE(processGone(pid));
    const pid_t grandchild = std::stoi(test::readFile(trial.dir / "grandchild"));
    // The grandchild is polled for, unlike the candidate, which has to be gone as soon as `trial`
    // returns.
    EXPECT_TRUE(test::waitUntil([&] { return processGone(grandchild); }, std::chrono::seconds(5)));
}

TEST(LauncherTrialStart, TheTrialTimeOutIsAWholeNumberAboveZeroElseTwentyMinutes) {
    // Were one of these values taken as it is, the trial could time out at once. Logging the exit
    // status 3 instead shows that the candidate was given time to end by itself.
    for (const char* value : {"0", "-3", "soon"}) {
        Trial trial;
        trial.candidateScript("exit 3");
        const ScopedEnv timeout("KESTRO_LAUNCHER_TRIAL_TIMEOUT_SECONDS", value);
        LogCapture log;
        EXPECT_FALSE(trial.updater->trial(121, std::nullopt, false));
        EXPECT_THAT(log.messages("update: launcher 121 on trial "),
                    ElementsAre("update: launcher 121 on trial exited 3 before Kestro was ready"));
    }
}

TEST(LauncherTrialStart, ACandidateThatTookThePlaceBeforeItStoppedIsNotRefused) {
    Trial trial;
    // The script rewrites the installed `Info.json` from 120 to 121 and then fails. That file is
    // the only sign of a finished swap that the updater gets.
    trial.candidateScript("sed -i 's/\"120\"/\"121\"/' '" + trial.installed.string() + "/Contents/Info.json'; exit 3");
    LogCapture log;
    EXPECT_FALSE(trial.updater->trial(121, std::nullopt, false));
    EXPECT_THAT(log.messages("update: launcher 121 took"),
                ElementsAre("update: launcher 121 took the installed launcher's place before it stopped; not refusing it"));
    // The record stays as it was when the trial began: one attempt counted, nothing refused.
    EXPECT_EQ(trial.record(), "{\"candidate\":121,\"attempts\":1,\"refused\":0}\n");
}

// The answer has to be right in text, status and size. `121 x` has extra text, the second gives
// the right number but exits 1, and the third names another build.
TEST(LauncherTrialStart, ACandidateWithoutTheRightVersionAnswerIsRemovedAndItsAttemptCounted) {
    // The last answers 121, but with far more than any version answer beside it.
    for (const std::string answer :
         {"echo '121 x'", "echo 121; exit 1", "echo 122", "echo 121; head -c 100000 /dev/zero >&2"}) {
        Trial trial;
        trial.candidateScript("touch started", answer);
        LogCapture log;
        EXPECT_FALSE(trial.updater->trial(121, std::nullopt, false)) << answer;
        EXPECT_THAT(log.messages("update: "),
                    ElementsAre("update: launcher 121 beside Kestro.app doesn't answer --version; removing it"));
        EXPECT_FALSE(fs::exists(trial.candidate));
        // The script's body would have made this file, so only `--version` was run.
        EXPECT_FALSE(fs::exists(trial.dir / "started"));
        // The attempt was written down before the version was asked for. The build isn't refused,
        // only its copy is removed.
        EXPECT_EQ(trial.record(), "{\"candidate\":121,\"attempts\":1,\"refused\":0}\n");
    }
}

TEST(LauncherTrialStart, TheThirdStartOfACandidateIsRefusedWithoutRunningIt) {
    Trial trial;
    trial.candidateScript("touch started");
    // Two attempts on record are the limit, so the candidate isn't even asked for its version this
    // time.
    test::writeFile(trial.root / "launcher-trial.json", "{\"candidate\":121,\"attempts\":2,\"refused\":0}\n");
    LogCapture log;
    EXPECT_FALSE(trial.updater->trial(121, std::nullopt, false));
    EXPECT_THAT(log.messages("update: "),
                ElementsAre("update: launcher 121 was started on trial 2 times without an answer; refusing it",
                            "update: launcher 121 refused here; staying on 120 until a newer one is published"));
    EXPECT_EQ(trial.record(), "{\"candidate\":0,\"attempts\":0,\"refused\":121}\n");
    EXPECT_FALSE(fs::exists(trial.candidate));
    EXPECT_FALSE(fs::exists(trial.dir / "started"));
}

// With 2 attempts on record for 120, the count for 121 starts at 1 and the refused 119 is kept.
// With 1 on record for 121 it goes to 2. A record that can't be read counts as none.
TEST(LauncherTrialStart, AttemptsCountPerCandidate) {
    // A record of another candidate starts the count again; one of this candidate adds to it.
    for (const auto& [before, after] :
         {std::pair{"{\"candidate\":120,\"attempts\":2,\"refused\":119}\n", "{\"candidate\":121,\"attempts\":1,\"refused\":119}\n"},
          std::pair{"{\"candidate\":121,\"attempts\":1,\"refused\":0}\n", "{\"candidate\":121,\"attempts\":2,\"refused\":0}\n"},
          std::pair{"not json", "{\"candidate\":121,\"attempts\":1,\"refused\":0}\n"}}) {
        Trial trial;
        // The candidate copies the record while it runs, because the refusal after its exit
        // overwrites it. The copy also shows that the count is on disk before the start.
        trial.candidateScript("cp '" + (trial.root / "launcher-trial.json").string() + "' record; exit 3");
        test::writeFile(trial.root / "launcher-trial.json", before);
        EXPECT_FALSE(trial.updater->trial(121, std::nullopt, false));
        EXPECT_EQ(test::readFile(trial.dir / "record"), after) << before;
    }
}

TEST(LauncherTrialStart, NothingStartsWhileATrialRunsOrWithoutTheCandidate) {
    Trial trial;
    LogCapture log;
    // No candidate has been staged yet.
    EXPECT_FALSE(trial.updater->trial(121, std::nullopt, false));
    trial.candidateScript("touch started");
    // Build 121 is waiting now, but 122 is asked for.
    EXPECT_FALSE(trial.updater->trial(122, std::nullopt, false));
    {
        std::lock_guard guard(trial.updater->lock);
        // Set by hand, as a trial running on another thread would have it.
        trial.updater->trialClaimed = true;
    }
    EXPECT_FALSE(trial.updater->trial(121, std::nullopt, false));
    EXPECT_THAT(log.messages("update: "),
                ElementsAre("update: launcher 121 isn't waiting beside Kestro.app any more",
                            "update: launcher 122 isn't waiting beside Kestro.app any more",
                            "update: launcher 121 is already being started"));
    EXPECT_FALSE(fs::exists(trial.dir / "started"));
    // Calls turned away this early don't count as attempts: no record was written.
    EXPECT_FALSE(fs::exists(trial.root / "launcher-trial.json"));
}

// `setsid` takes a process out of the candidate's group, so a signal to the group doesn't reach
// it. The script exits only once `deeper` has content, which makes sure that the second one exists
// by then.
TEST(LauncherTrialStart, WhatACandidateLeftOutsideItsGroupEndsTooAndTheLockIsNoLongerItsToHold) {
    Trial trial;
    // They keep the lock's descriptor: one leads a session of its own, one is left by another that did.
    trial.candidateScript(R"(setsid sleep 3600 & echo $! > escaped
setsid sh -c 'sleep 3600 & echo $! > deeper; wait' &
while [ ! -s deeper ]; do sleep 0.05; done
exit 3)");
    LogCapture log;
    EXPECT_FALSE(trial.updater->trial(121, std::nullopt, false));
    // They end at SIGTERM.
    EXPECT_THAT(log.messages("update: "),
                ElementsAre(HasSubstr("started on trial as pid"),
                            "update: launcher 121 on trial exited 3 before Kestro was ready",
                            "update: launcher 121 refused here; staying on 120 until a newer one is published"));
    EXPECT_TRUE(reaped(pidIn(trial.dir / "escaped")));
    EXPECT_TRUE(reaped(pidIn(trial.dir / "deeper")));
    // Once this launcher lets go, the lock is free: nothing it started holds it.
    ::close(InstanceLock::fd());
    InstanceLock::setFd(-1);
    // A new open file, so the lock would be refused if a leftover still had the inherited
    // descriptor.
    const int other = ::open((trial.root / "launcher.lock").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

TEST(LauncherTrialStart, WhatThisLaunchersOwnProgramsLeaveRunningIsNotTakenForTheCandidates) {
    Trial trial;
    // The candidate waits for the file `go`, which leaves time to start the other programs while
    // the trial runs.
    trial.candidateScript("touch started; while [ ! -e go ]; do sleep 0.05; done; exit 3");
    // `trial` returns only when the candidate has answered or ended, so it runs on another thread.
    auto ended = std::async(std::launch::async, [&] { return trial.updater->trial(121, std::nullopt, false); });
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(trial.dir / "started"); }, std::chrono::seconds(30)));

    // While the candidate runs: a program started detached, as a file is opened,
    // which leaves what it opened running; and a child of this launcher's own.
    pid_t opener = -1;
    ASSERT_EQ(startDetached("/bin/sh", {"-c", "sleep 60 & echo $! > '" + (trial.dir / "opened").string() + "'"},
                            EnvMap{}, opener),
              0);
    // Once the shell has ended and been collected, its background `sleep` is an orphan and gets a
    // new parent.
    ASSERT_EQ(::waitpid(opener, nullptr, 0), opener);
    const pid_t opened = pidIn(trial.dir / "opened");
    ASSERT_EQ(parentOf(opened), ::getpid());  // it came here, as the candidate's would
    SpawnPlan plan;
    // Keeps the lock and the trial socket, both above descriptor 2, out of this child.
    plan.closeFrom(3);
    pid_t own = -1;
    ASSERT_EQ(plan.spawn("/bin/sleep", {"sleep", "60"}, EnvMap{}, own), 0);

    test::writeFile(trial.dir / "go", "");
    EXPECT_FALSE(ended.get());
    // Signal 0 reaches a process that has ended but wasn't collected too, so `processGone` is
    // asked as well.
    EXPECT_EQ(::kill(opened, 0), 0);
    EXPECT_FALSE(processGone(opened));
    // 0 means that the child still runs and its status is still there for this process to collect.
    EXPECT_EQ(::waitpid(own, nullptr, WNOHANG), 0);
    ::kill(opened, SIGKILL);
    ::kill(own, SIGKILL);
    ::waitpid(own, nullptr, 0);
    // The test never waits for `opened`, so it leaves `/proc` only if the launcher's own code
    // collects the orphans that came to it.
    EXPECT_TRUE(test::waitUntil([&] { return reaped(opened); }));
}

TEST(LauncherTrialStart, WhatWasPassedOnIsSentBeforeALauncherWhoseSuccessorHasKestroEnds) {
    Trial trial;
    trial.candidateScript("printf 'ready\\n' >&4; sleep 30");
    // The writer is busy for a moment with another socket, whose peer takes nothing.
    int busy[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, busy), 0);
    // Sends without waiting until the buffers are full and the call fails. From then on, a write
    // to this socket can't go through.
    for (const std::string chunk(4096, 'x'); ::send(busy[0], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0;) {
    }
    std::vector<std::string> calls;
    // Called after the candidate is ready and before `trial` returns, which is when a late link
    // can still come in.
    trial.updater->stopTakingLinks = [&] {
        calls.push_back("stop");
        // The writer is held up here for as long as a second, so the link below is queued behind
        // it and isn't sent at once.
        SocketWriter::sendLater(busy[0], "x", std::chrono::seconds(1));
        // A link taken between "ready" and the end: it goes on to the new launcher.
        std::lock_guard guard(trial.updater->lock);
        trial.updater->forwardedLinks.push_back("kestro://open/late");
        // The caller has to hold the updater's lock, which the guard above does.
        trial.updater->sendToTrialLocked("link kestro://open/late");
    };
    trial.updater->takeLinksAgain = [&] { calls.push_back("again"); };
    LogCapture log;
    ASSERT_TRUE(trial.updater->trial(121, std::nullopt, false));
    const pid_t pid = test::startedOnTrial(log, 121);
    // `takeLinksAgain` isn't called after a success: the new launcher takes the links from here
    // on.
    EXPECT_EQ(calls, std::vector<std::string>{"stop"});

    // In the candidate's end of the socket by now, unread.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(handle, 0);
    // Copies descriptor 4 out of the candidate, whose script never reads it, so the message is
    // still waiting there.
    const int theirs = static_cast<int>(::syscall(SYS_pidfd_getfd, handle, 4, 0));
    ASSERT_GE(theirs, 0) << std::strerror(errno);
    char got[64] = {};
    // `link ` has 5 bytes, the address 18 and the line feed 1, which makes 24. The read doesn't
    // wait, so the line must have been sent before `trial` returned.
    EXPECT_EQ(::recv(theirs, got, sizeof got - 1, MSG_DONTWAIT), 24);
    EXPECT_STREQ(got, "link kestro://open/late\n");
    ::close(theirs);
    ::close(handle);
    ::close(busy[0]);
    ::close(busy[1]);
    Trial::stop(pid);
}

TEST(LauncherTrialStart, WhatRunsIsWhatWasCheckedAgainstTheMarker) {
    // One change to the executable, made at a named step inside `trial`, and what has to follow
    // from it.
    struct Case {
        const char* name;
        const char* step;
        bool other;  // another executable put in place; else the set-user-ID bit set on the one there
        bool started;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"swapped after the check before --version", "trial --version", true, false,
         {"update: launcher 121 no longer passes the release checks here; starting the current version"}},
        {"set-user-ID after the check before --version", "trial --version", false, false,
         {"update: launcher 121 no longer passes the release checks here; starting the current version"}},
        {"swapped after the check before the start", "trial start", true, true,
         {"update: launcher 121 has Kestro; this launcher (120) exits"}},
    };
    for (const Case& c : cases) {
        Trial trial;
        trial.candidateScript("printf 'ready\\n' >&4; sleep 30");
        const fs::path executable = trial.candidate / "Contents/MacOS/KestroLauncher";
        // The other script gives the right version and says it is ready, so it would pass for the
        // candidate. Only the file `ran` tells that it was run.
        const std::string other = "#!/bin/sh\ntouch '" + (trial.dir / "ran").string() + "'\necho 121\nprintf 'ready\\n' >&4\nsleep 30\n";
        const test::AtStep another(c.step, [&] {
            if (c.other)
                test::replaceFile(executable, other);
            else
                ::chmod(executable.c_str(), 04755);
        });
        LogCapture log;
        EXPECT_EQ(trial.updater->trial(121, std::nullopt, false), c.started) << c.name;
        std::vector<std::string> lines;
        // The line with the pid differs from run to run and is left out of the comparison.
        for (const auto& line : log.messages("update: "))
            if (!line.starts_with("update: launcher 121 started on trial as pid ")) lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << c.name;
        // In the last case the trial succeeds although the path already leads to the other script.
        // What ran was therefore the file that had been checked, not the one found under its name
        // afterwards.
        EXPECT_FALSE(fs::exists(trial.dir / "ran")) << c.name;
        if (c.started) Trial::stop(test::startedOnTrial(log, 121));
    }
}

TEST(LauncherTrialStart, ARefusedTrialKillsWhatIgnoresSigtermAfterOneGraceAndSparesWhatTheUserOpened) {
    Trial trial;
    // Left in its group and out of it, both ignoring SIGTERM; and a program
    // it opened for the user in a session of its own, which it names.
    trial.candidateScript(R"sh(trap '' TERM
sleep 600 & echo $! > in-group
setsid sleep 600 & echo $! > outside
setsid sh -c 'echo $$ > opened.tmp; mv opened.tmp opened; exec sleep 600' &
while [ ! -e opened ]; do sleep 0.05; done
printf 'session %s\n' "$(cat opened)" >&4
exit 3)sh");
    // Long enough to tell asking from killing, short enough for a test in which both leftovers
    // ignore SIGTERM.
    trial.updater->leftoverGrace = std::chrono::milliseconds(200);
    LogCapture log;
    std::string candidateState;
    // Runs inside `trial`, after the candidate's exit and while its leftovers are being ended.
    const test::AtStep leftovers("trial leftovers", [&] {
        // While its leftovers are ended, the candidate keeps its group's id: it is not reaped.
        std::ifstream stat("/proc/" + std::to_string(test::startedOnTrial(log, 121)) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The first character after the name is the state. `Z` is a process that has ended but
        // wasn't collected; until it is, its pid and group id can't be given to another process,
        // so a signal to the group can't hit a stranger.
        candidateState = text.substr(text.rfind(')') + 2, 1);
    });
    EXPECT_FALSE(trial.updater->trial(121, std::nullopt, false));
    // One line about stopping covers both leftovers, the one in the group and the one outside it.
    EXPECT_THAT(log.messages("update: "),
                ElementsAre(HasSubstr("started on trial as pid"),
                            "update: launcher 121 on trial exited 3 before Kestro was ready",
                            "update: stopping what launcher 121 left running",
                            "update: launcher 121 refused here; staying on 120 until a newer one is published"));
    EXPECT_EQ(candidateState, "Z");
    EXPECT_TRUE(reaped(test::startedOnTrial(log, 121)));
    EXPECT_TRUE(reaped(pidIn(trial.dir / "in-group")));
    EXPECT_TRUE(reaped(pidIn(trial.dir / "outside")));
    const pid_t opened = pidIn(trial.dir / "opened");
    // It inherited the ignored SIGTERM too, so it is alive because it was never killed: the
    // candidate had named its session on the socket.
    EXPECT_FALSE(processGone(opened));
    ::kill(opened, SIGKILL);
}

TEST(LauncherTrialStart, WhatAScriptCandidateStartsHasNoDescriptorOfIt) {
    Trial trial;
    // `ls` lists its own descriptors, which are the ones a child of the script inherits.
    trial.candidateScript("ls -l /proc/self/fd/ > child-fds; exit 3");
    LogCapture log;
    EXPECT_FALSE(trial.updater->trial(121, std::nullopt, false));
    const std::string fds = test::readFile(trial.dir / "child-fds");
    // Finding the lock shows that inherited descriptors really are in the listing, so the missing
    // executable below means something.
    EXPECT_THAT(fds, HasSubstr((trial.root / "launcher.lock").string()));
    EXPECT_THAT(fds, testing::Not(HasSubstr("KestroLauncher")));
}

// Ending the leftovers involves collecting child processes, while other threads wait for children
// of their own. If the trial collected one of those, its exit status would be lost to the thread
// that started it.
TEST(LauncherTrialStart, ProgramsThisLauncherRunsWhileAFailedCandidatesLeftoversEndKeepTheirExitStatuses) {
    Trial trial;
    // Leftovers that take the whole grace, and come in numbers.
    trial.candidateScript(R"(trap '' TERM
for i in 1 2 3 4 5 6 7 8; do setsid sleep 600 & done
exit 3)");
    // The leftovers ignore SIGTERM, so they last this whole second, which gives the runners time
    // to start many programs.
    trial.updater->leftoverGrace = std::chrono::seconds(1);
    std::atomic<bool> ending{false};
    const test::AtStep leftovers("trial leftovers", [&] { ending = true; });
    // Also frees runners that still wait for `ending`, in case the trial returns without reaching
    // that step.
    std::atomic<bool> done{false};
    std::vector<std::string> wrong;
    std::mutex wrongLock;
    int runs = 0;
    std::vector<std::thread> runners;
    for (int t = 0; t < 3; ++t)
        runners.emplace_back([&] {
            while (!ending && !done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // While the leftovers are ended: for a whole grace, since they ignore SIGTERM.
            do {
                std::string fault;
                // An exception that left the thread would end the whole test program, so it is
                // kept as a fault.
                try {
                    const ShellResult git =
                        Shell::run("/usr/bin/git", {"--version"}, std::nullopt, EnvMap{});
                    const ShellResult shell = Shell::run("/bin/sh", {"-c", "exit 7"}, std::nullopt, EnvMap{});
                    // One program has to succeed with output and the other to fail with 7, so a
                    // lost status shows whether it would be read as success or as failure.
                    if (git.code != 0 || !git.stdout.starts_with("git version")) fault = "git: " + git.stderr;
                    if (shell.code != 7) fault = "exit 7 gave " + std::to_string(shell.code);
                } catch (const std::exception& error) {
                    fault = error.what();
                }
                // Guards both the count and the list of faults, which the three threads share.
                std::lock_guard guard(wrongLock);
                ++runs;
                if (!fault.empty()) wrong.push_back(fault);
            } while (!done);
        });
    LogCapture log;
    EXPECT_FALSE(trial.updater->trial(121, std::nullopt, false));
    // Set only after `trial` has returned, so the runners are busy for as long as leftovers are
    // being ended.
    done = true;
    for (auto& runner : runners) runner.join();
    // Without these two checks, an empty list of faults could also mean that nothing ran at the
    // right moment.
    EXPECT_TRUE(ending);
    EXPECT_GT(runs, 0);
    EXPECT_THAT(wrong, testing::IsEmpty());
    EXPECT_THAT(log.messages("update: stopping"), ElementsAre("update: stopping what launcher 121 left running"));
}
