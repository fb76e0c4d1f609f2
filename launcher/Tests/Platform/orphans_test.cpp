// What programs started here leave behind, adopted as the child subreaper,
// with real processes: shells that leave a child running and exit.
#include "Platform/orphans.h"
#include "Platform/spawn_plan.h"

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>

using namespace kestro;
using namespace std::chrono_literals;
using kestro::test::pidIn;
using kestro::test::processGone;
namespace fs = std::filesystem;

namespace {

pid_t start(const std::string& script) {
    SpawnPlan plan;
    plan.closeFrom(3);
    pid_t pid = -1;
    EXPECT_EQ(plan.spawn("/bin/sh", {"sh", "-c", script}, EnvMap{}, pid), 0);
    return pid;
}

// The exit status, or 128 + the signal that ended it.
int waitFor(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}



struct Adopting {
    Adopting() { EXPECT_TRUE(Orphans::startAdopting()); }
    ~Adopting() { Orphans::stopAdopting(); }
};

}  // namespace

TEST(Orphans, ChildrenStartedHereAreNeverReapedOrSignalledWhileOrphansAreEnded) {
    Adopting adopting;
    // Started here while adopting: its own, however long it runs.
    const pid_t own = start("exec sleep 600");
    std::atomic<bool> done{false};
    std::atomic<int> ended{0};
    // Orphans come and are ended the whole time.
    std::thread ender([&] {
        while (!done) {
            EXPECT_EQ(waitFor(start("sleep 30 & exit 0")), 0);
            if (Orphans::endLeftovers(0, 0ms, 10s, nullptr)) ++ended;
        }
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t)
        starters.emplace_back([&] {
            for (int i = 0; i < 60; ++i)
                if (waitFor(start("exit 7")) != 7) ++wrong;
        });
    for (auto& starter : starters) starter.join();
    done = true;
    ender.join();

    EXPECT_EQ(wrong, 0) << "exit statuses taken or children signalled as orphans";
    EXPECT_GT(ended, 0);
    EXPECT_FALSE(Orphans::endLeftovers(0, 0ms, 10s, nullptr)) << "an orphan was left";
    EXPECT_EQ(::waitpid(own, nullptr, WNOHANG), 0);
    ::kill(own, SIGKILL);
    EXPECT_EQ(waitFor(own), 128 + SIGKILL);
}

namespace {

// A program in a group of its own that leaves two shell scripts running and
// exits (not reaped): `inGroup` in its group and `outside` in a session of its
// own, each in a folder of its own under `dir` ("in", "out"), where it writes
// its id to "pid" once it is ready.
struct Leaving {
    Leaving(const fs::path& dir, const std::string& inGroup, const std::string& outside) {
        test::writeFile(dir / "in/run", inGroup);
        test::writeFile(dir / "out/run", outside);
        SpawnPlan plan;
        plan.closeFrom(3);
        plan.chdir(dir);
        plan.newGroup();
        EXPECT_EQ(plan.spawn("/bin/sh", {"sh", "-c", "(cd in; sh run &); (cd out; setsid sh run &); exit 3"}, EnvMap{},
                             leader),
                  0);
        this->inGroup = pidIn(dir / "in/pid");
        this->outside = pidIn(dir / "out/pid");
        siginfo_t info{};
        EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT), 0);
    }
    ~Leaving() { waitFor(leader); }

    pid_t leader = -1;
    pid_t inGroup = -1;
    pid_t outside = -1;
};

}  // namespace

TEST(Orphans, LeftoversInAndOutOfTheGroupGetSigtermTogether) {
    test::TempDir dir;
    Adopting adopting;
    // Each ends only once both were sent SIGTERM: were one sent it only after
    // the other's grace, they would wait out the whole grace.
    const std::string together =
        "trap 'touch termed' TERM; echo $$ > pid\n"
        "while [ ! -e ../in/termed ] || [ ! -e ../out/termed ]; do sleep 0.05; done\n";
    Leaving leaving(dir.path(), together, together);
    bool killed = false;
    EXPECT_TRUE(Orphans::endLeftovers(leaving.leader, 30min, 10s, [&] { killed = true; }));
    EXPECT_FALSE(killed);
    EXPECT_TRUE(processGone(leaving.inGroup));
    EXPECT_TRUE(processGone(leaving.outside));
}

TEST(Orphans, WhatIgnoresSigtermIsKilledAfterTheGraceWithWhatItLeaves) {
    test::TempDir dir;
    Adopting adopting;
    // The one outside started another of its kind, in yet another session: it comes here once that one is killed.
    const std::string ignoring = "trap '' TERM; echo $$ > pid\nwhile :; do sleep 0.05; done\n";
    test::writeFile(dir / "later", "trap '' TERM; echo $$ > later.pid; exec sleep 600\n");
    Leaving leaving(dir.path(), ignoring, "setsid sh ../later &\n" + ignoring);
    const pid_t later = pidIn(dir / "out/later.pid");
    std::vector<std::string> steps;
    EXPECT_TRUE(Orphans::endLeftovers(leaving.leader, 100ms, 10s, [&] {
        steps.push_back(processGone(leaving.inGroup) || processGone(leaving.outside) ? "one ended" : "both there");
    }));
    EXPECT_EQ(steps, std::vector<std::string>{"both there"});
    EXPECT_TRUE(processGone(leaving.inGroup));
    EXPECT_TRUE(processGone(leaving.outside));
    EXPECT_TRUE(processGone(later));
    EXPECT_FALSE(Orphans::endLeftovers(leaving.leader, 0ms, 0ms, nullptr));
}

TEST(Orphans, AChainThatStartsANewSessionEveryGenerationIsKilledForNoLongerThanGiven) {
    test::TempDir dir;
    Adopting adopting;
    // Each generation starts the next in a session of its own and ends, until told to stop.
    test::writeFile(dir / "out/chain",
                    "trap '' TERM; echo $$ > pid.tmp; mv pid.tmp pid; [ -e stop ] || setsid sh chain &\n");
    Leaving leaving(dir.path(), "echo $$ > pid; exit 0\n", "sh chain\n");
    int killing = 0;
    EXPECT_TRUE(Orphans::endLeftovers(leaving.leader, 0ms, 1s, [&] { ++killing; }));
    EXPECT_EQ(killing, 1);
    // Caught or not, it ends now.
    test::writeFile(dir / "out/stop", "");
    EXPECT_TRUE(test::waitUntil([&] {
        const pid_t last = std::stoi(test::readFile(dir / "out/pid"));
        return processGone(last) && std::stoi(test::readFile(dir / "out/pid")) == last;
    }));
}

TEST(Orphans, WhatRunsInTheUsersSessionsIsSpared) {
    test::TempDir dir;
    Adopting adopting;
    // Opened by a program started detached here, and by one another launcher
    // named; what is left in this process's own session is never the user's.
    const auto leave = [&](const std::string& name, bool detached) {
        SpawnPlan plan;
        plan.closeFrom(3);
        plan.chdir(dir.path());
        if (detached) plan.newSession();
        pid_t opener = -1;
        EXPECT_EQ(plan.spawn("/bin/sh", {"sh", "-c", "sleep 600 & echo $! > " + name}, EnvMap{}, opener), 0);
        EXPECT_EQ(waitFor(opener), 0);
        return pidIn(dir / name);
    };
    const pid_t detached = leave("detached", true);
    Orphans::spareSession(::getsid(0));
    const pid_t ownSession = leave("own-session", false);
    SpawnPlan plan;
    plan.closeFrom(3);
    plan.chdir(dir.path());
    pid_t opener = -1;
    ASSERT_EQ(plan.spawn("/bin/sh", {"sh", "-c", "setsid sh -c 'echo $$ > named; exec sleep 600' &"}, EnvMap{}, opener),
              0);
    EXPECT_EQ(waitFor(opener), 0);
    const pid_t named = pidIn(dir / "named");
    Orphans::spareSession(named);

    EXPECT_TRUE(Orphans::endLeftovers(0, 10s, 10s, nullptr));
    EXPECT_TRUE(processGone(ownSession));
    for (const pid_t spared : {detached, named}) {
        EXPECT_FALSE(processGone(spared));
        ::kill(spared, SIGKILL);
    }
}
