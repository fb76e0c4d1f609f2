/*
 * Starts a scripted fake application as a real child process and checks what ElectronProcess
 * reports about it. Messages from the child, its exit and named timers arrive in one event queue,
 * which the tests read as short texts through next and untilExit. Reading takes an event out of
 * the queue, so a message already read must not be expected again. The child's output travels
 * apart from the events, through a pipe into the log file and lastLines, so seeing an event says
 * nothing about how much output has been read. Tests wait for "ready" before they signal the
 * child, so that the steps before it have taken effect.
 */
#include "launch/electron_process.h"

#include "base/errors.h"

#include "support/caught.h"
#include "support/child_process.h"
#include "support/fake_app.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace kestro;
using namespace std::chrono_literals;
using kestro::test::caught;
using kestro::test::fakeApp;
using kestro::test::fakeAppScenario;
using kestro::test::LogCapture;
using kestro::test::readFile;
using kestro::test::TempDir;
using kestro::test::waitForText;
using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

namespace {

using Clock = std::chrono::steady_clock;

// Short waits of the process's own, so no test sits out the real 8 s.
ElectronProcess::Timings quick() {
    ElectronProcess::Timings timings;
    // The time between terminate and the SIGKILL that follows when the child is still there. The
    // other timings keep their defaults.
    timings.killAfter = 300ms;
    return timings;
}

// One fake application at a time, in a folder of its own.
struct FakeRun {
    TempDir dir;

    std::filesystem::path record() const { return dir / "record"; }
    std::filesystem::path log() const { return dir / "logs" / "electron.log"; }

    EnvMap env(const std::vector<std::string>& steps) const {
        return {{"KESTRO_FAKE_APP_SCENARIO", fakeAppScenario(steps)},
                {"KESTRO_FAKE_APP_RECORD", record().string()},
                {"KESTRO_FAKE_APP_LIFETIME_MS", "60000"}};
    }

    // The log folder is created first because the process opens its log there as it starts. The
    // flag true makes the child appear as kestro-engine in the launcher's log, where false gives
    // Electron. Several spawns from one FakeRun share the log and the record.
    std::shared_ptr<ElectronProcess> spawn(const std::vector<std::string>& steps,
                                           ElectronProcess::Timings timings = quick()) const {
        std::filesystem::create_directories(dir / "logs");
        return std::make_shared<ElectronProcess>(fakeApp(), std::vector<std::string>{}, dir.path(), env(steps), log(),
                                                 true, std::move(timings));
    }
};

// Turns an event into text that can be compared whole. The JSON library sorts object keys when it
// dumps, so expected texts list "code" before "op" whatever order the child wrote. What is neither
// a message nor an exit must be a timer, or std::get throws.
std::string describe(const ElectronProcess::Event& event) {
    if (const auto* message = std::get_if<ElectronProcess::Message>(&event)) return "message " + message->object.dump();
    // A normal exit shows its status and signal 0, as in "exited 75 0". Death by a signal shows
    // code -1, as in "exited -1 9".
    if (const auto* exited = std::get_if<ElectronProcess::Exited>(&event))
        return "exited " + std::to_string(exited->code) + " " + std::to_string(exited->signal);
    return "timer " + std::get<ElectronProcess::Timer>(event).name;
}

// The next event, described; "none" when nothing comes in time.
std::string next(ElectronProcess& process, Clock::duration wait = 20s) {
    // The wait becomes a fixed deadline on the steady clock, so a change of the system time cannot
    // stretch or cut it.
    const auto event = process.events().next(Clock::now() + wait);
    return event ? describe(*event) : "none";
}

// Every event up to and including the exit.
std::vector<std::string> untilExit(ElectronProcess& process) {
    std::vector<std::string> events;
    // A timeout ends the loop as well, and its "none" stays as the last entry. A child that hangs
    // therefore shows up as a failed comparison and not as a test that never returns.
    while (events.empty() || !events.back().starts_with("exited"))
        if (events.emplace_back(next(process)) == "none") break;
    return events;
}

// A missing record reads as empty, so a child that recorded nothing gives a plain mismatch and not
// an exception about the file.
std::string recorded(const FakeRun& run) {
    std::error_code missing;
    return std::filesystem::exists(run.record(), missing) ? readFile(run.record()) : "";
}

}  // namespace

TEST(ElectronProcess, MessagesWrittenBeforeTheExitComeBeforeIt) {
    LogCapture log;
    FakeRun run;
    const auto process = run.spawn({"startup window-painted", "ready", "exiting 0 expected", "exit 0"});
    EXPECT_THAT(untilExit(*process),
                ElementsAre(R"(message {"op":"startup","phase":"window-painted"})", R"(message {"op":"ready"})",
                            R"(message {"code":0,"expected":true,"op":"exiting"})", "exited 0 0"));
    EXPECT_THAT(log.messages("supervisor: spawned"),
                ElementsAre("supervisor: spawned kestro-engine pid " + std::to_string(process->pid())));

    // A burst the channel reader is still working through when the process is gone.
    std::string burst = "raw ";
    // In the raw string the \n stays a backslash and an n, like the "\\n" in the output steps, so
    // the burst remains a single scenario step. It holds 2000 messages, with phases 0 to 1999.
    for (int i = 0; i < 2000; ++i) burst += R"({"op":"startup","phase":")" + std::to_string(i) + R"("}\n)";
    const auto busy = run.spawn({burst, "exiting 75", "exit 75"});
    const auto events = untilExit(*busy);
    // 2000 startup messages, one exiting and the exit itself make 2002 events. The last phase is
    // therefore at index 1999 and the exit at 2001; a message lost or put after the exit would
    // shift them.
    ASSERT_EQ(events.size(), 2002u);
    EXPECT_EQ(events[1999], R"(message {"op":"startup","phase":"1999"})");
    EXPECT_EQ(events[2000], R"(message {"code":75,"op":"exiting"})");
    EXPECT_EQ(events[2001], "exited 75 0");
}

TEST(ElectronProcess, TheExitTellsTheStatusOrTheSignal) {
    const struct {
        std::string step;
        std::string exit;
    } cases[] = {
        {"exit 0", "exited 0 0"},       {"exit 75", "exited 75 0"},        {"exit 3", "exited 3 0"},
        {"exit 255", "exited 255 0"},   {"signal 9", "exited -1 9"},       {"crash", "exited -1 11"},
        {"signal 15", "exited -1 15"},
    };
    for (const auto& c : cases) {
        FakeRun run;
        const auto process = run.spawn({c.step});
        EXPECT_THAT(untilExit(*process), ElementsAre(c.exit)) << c.step;
        // The exit event has already been read, so a wait of no length must find the process gone.
        EXPECT_TRUE(process->waitExit(0ms));
    }
}

TEST(ElectronProcess, OutputGoesToTheLogAfterTheLaunchHeader) {
    FakeRun run;
    // The returned pointer is dropped at once, yet this run's header must still be the first thing
    // in the file checked below.
    run.spawn({"exit 0"});  // an earlier run's output stays in the log
    // The sleep leaves time to look at lastLines before there is any output. The last output step
    // has no newline, to show that an unfinished line is kept too.
    const auto process = run.spawn({"sleep 200", "out hello\\n", "err oops\\n", "out no end", "exit 0"});
    const std::string header = "===== launch [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+]0000 =====";
    // Just this run's blank line and header: the header of the earlier run is in the same file but
    // not among this process's lines.
    EXPECT_THAT(process->lastLines(), ElementsAre("", MatchesRegex(header)));
    EXPECT_THAT(untilExit(*process), ElementsAre("exited 0 0"));
    // The exit event can overtake output still sitting in the pipe. Draining first, with true
    // meaning the pipe reached its end, makes the lines below complete.
    EXPECT_TRUE(process->drainOutputAfterExit());
    EXPECT_THAT(process->lastLines(), ElementsAre("", MatchesRegex(header), "hello", "oops", "no end"));
    EXPECT_THAT(readFile(run.log()), MatchesRegex("\n" + header + "\n\n" + header + "\nhello\noops\nno end"));
}

TEST(ElectronProcess, ElectronIsNamedAsSuchInTheLog) {
    LogCapture log;
    FakeRun run;
    ElectronProcess process(fakeApp(), {"/the/app", "-ApplePersistenceIgnoreState", "YES"}, run.dir.path(),
                            run.env({"exit 0"}), run.dir / "electron.log", false, quick());
    EXPECT_THAT(untilExit(process), ElementsAre("exited 0 0"));
    EXPECT_THAT(log.messages("supervisor: spawned"),
                ElementsAre("supervisor: spawned Electron pid " + std::to_string(process.pid())));
}

TEST(ElectronProcess, TheChildGetsExactlyItsDescriptorsDefaultSignalsAndTheGivenEnvironment) {
    FakeRun run;
    const auto work = run.dir / "work folder";
    std::filesystem::create_directories(work);
    const auto dump = run.dir / "dump.json";
    // Whatever the launcher holds or has set for itself stays with it.
    const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    // Ignored signals and the signal mask are both inherited across fork and exec, so the child
    // would start with these unless they are reset for it.
    struct sigaction ignore {}, oldHup {}, oldUsr {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &oldHup);
    ::sigaction(SIGUSR1, &ignore, &oldUsr);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    // A child that inherited a blocked SIGTERM would leave it pending, and terminate would work
    // only through the later kill.
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);

    EnvMap env = run.env({"dump " + dump.string(), "exit 0"});
    env["KESTRO_LAUNCHER_STARTUP_INFO"] = "1";
    // A name with a space, a value with its own equals sign and an empty value must all arrive
    // unchanged.
    env["WITH SPACE"] = "two words = and more";
    env["EMPTY"] = "";
    std::filesystem::create_directories(run.dir / "logs");
    // The constructor does the spawning, so the descriptor, the ignored signals and the mask set
    // above are in force at that moment. They are put back directly afterwards, before anything is
    // checked, so that later tests don't run with them.
    ElectronProcess process(fakeApp(), {"/the/app", "-ApplePersistenceIgnoreState", "YES"}, work, env, run.log(),
                            true, quick());
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGHUP, &oldHup, nullptr);
    ::sigaction(SIGUSR1, &oldUsr, nullptr);
    ::close(leaked);
    EXPECT_THAT(untilExit(process), ElementsAre("exited 0 0"));

    const json seen = json::parse(readFile(dump));
    EXPECT_EQ(seen["argv"], json({fakeApp().string(), "/the/app", "-ApplePersistenceIgnoreState", "YES"}));
    EXPECT_EQ(seen["cwd"], work.string());
    // Compared whole: a variable that came over from the test's own environment would make this
    // fail.
    EXPECT_EQ(seen["env"], json(env));
    const json fds = seen["fds"];
    // Standard input, output, error and the message channel on descriptor 3. The descriptor opened
    // above would be a fifth.
    EXPECT_EQ(fds.size(), 4u) << fds.dump();
    EXPECT_EQ(fds.value("0", ""), "/dev/null");
    EXPECT_THAT(fds.value("1", ""), StartsWith("pipe:["));
    // The same pipe number means both streams share one pipe, which keeps output and errors in the
    // order they were written.
    EXPECT_EQ(fds.value("2", ""), fds.value("1", ""));
    EXPECT_THAT(fds.value("3", ""), StartsWith("socket:["));
    EXPECT_EQ(seen["sigBlocked"], "0000000000000000");
    EXPECT_EQ(seen["sigIgnored"], "0000000000000000");
}

TEST(ElectronProcess, AProgramThatCannotStartThrowsWithTheSystemsReason) {
    LogCapture log;
    TempDir dir;
    const auto missing = dir / "no-such-app";
    // The constructor itself has to throw, so no half-built process object is left that would need
    // stopping.
    const auto error = caught<LauncherError>(
        [&] { ElectronProcess(missing, {}, dir.path(), {}, dir / "electron.log", false); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "posix_spawn " + missing.string() + ": No such file or directory");
    // A working folder that is not there names the executable all the same.
    const auto noFolder = caught<LauncherError>(
        [&] { ElectronProcess(fakeApp(), {}, dir / "gone", {}, dir / "electron.log", false); });
    ASSERT_TRUE(noFolder);
    EXPECT_EQ(noFolder->description(), "posix_spawn " + fakeApp().string() + ": No such file or directory");
    // The launch headers were written all the same; nothing was spawned.
    EXPECT_THAT(readFile(dir / "electron.log"), MatchesRegex("\n===== launch [^\n]+ =====\n\n===== launch [^\n]+ =====\n"));
    EXPECT_THAT(log.messages("supervisor: spawned"), testing::IsEmpty());
}

TEST(ElectronProcess, TerminateStopsAnApplicationThatHeedsSigterm) {
    FakeRun run;
    const auto process = run.spawn({"ready"});
    EXPECT_EQ(next(*process), R"(message {"op":"ready"})");
    process->terminate();
    EXPECT_THAT(untilExit(*process), ElementsAre("exited -1 15"));
}

TEST(ElectronProcess, TerminateKillsAnApplicationThatIgnoresSigtermLater) {
    FakeRun run;
    const auto process = run.spawn({"ignore-term", "ready"});
    // The ready message is sent after the ignore-term step, so once it is here SIGTERM can no
    // longer arrive too early and end the child.
    EXPECT_EQ(next(*process), R"(message {"op":"ready"})");
    process->terminate();
    EXPECT_THAT(untilExit(*process), ElementsAre("exited -1 9"));
    // The child noted the SIGTERM, so the polite signal did come first and the SIGKILL about 300
    // ms later.
    EXPECT_EQ(recorded(run), "signal 15\n");
}

TEST(ElectronProcess, KillAndWaitExitForTheSignalPathOfStartUp) {
    FakeRun run;
    // Default timings in place of the quick ones, so the kill below is the test's and not the one
    // terminate arms.
    const auto process = run.spawn({"ignore-term", "ready"}, ElectronProcess::Timings{});
    EXPECT_EQ(next(*process), R"(message {"op":"ready"})");
    process->terminate();  // the process's own kill would come only after 8 s
    EXPECT_FALSE(process->waitExit(200ms));
    process->kill();
    EXPECT_TRUE(process->waitExit(10s));
    // waitExit took nothing from the queue, so the exit event is still there to be read.
    EXPECT_THAT(untilExit(*process), ElementsAre("exited -1 9"));
}

TEST(ElectronProcess, TheExitedProcessKeepsItsIdUntilItIsMarkedReaped) {
    FakeRun run;
    auto timings = quick();
    // A promise can be set once; a second call of exitSeen would throw. It is declared before the
    // process, so it outlives the object that holds the callback.
    std::promise<char> state;
    timings.exitSeen = [&state](pid_t pid) {
        // Still a zombie: its id cannot have gone to another process yet.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The name in parentheses may itself contain spaces or parentheses, so the last ")" is the
        // one that counts, and the state letter comes two characters later. In "42 (my app) Z 1"
        // the bracket is at 10 and the Z at 12. A line too short for that gives "?".
        const size_t close = line.rfind(')');
        state.set_value(close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2]);
    };
    const auto process = run.spawn({"ready", "exit 0"}, std::move(timings));
    EXPECT_THAT(untilExit(*process), ElementsAre(R"(message {"op":"ready"})", "exited 0 0"));
    EXPECT_EQ(state.get_future().get(), 'Z');
    // Once reaped, neither a terminate nor the kill it arms sends anything.
    process->terminate();
    process->kill();
    EXPECT_TRUE(process->waitExit(0ms));
    // Longer than the 300 ms of killAfter, so a kill armed by the terminate above would have come
    // due by now.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(next(*process, 0ms), "none");
}

TEST(ElectronProcess, AGrandchildCanHoldTheOutputPipePastTheExit) {
    FakeRun run;
    const auto process = run.spawn({"hold-output 1500", "out bye\\n", "exit 0"});
    EXPECT_THAT(untilExit(*process), ElementsAre("exited 0 0"));
    // A pipe ends only when each holder of its write end has closed it, and the grandchild still
    // has one. The drain must then give up and say so, while the output already received stays
    // readable.
    EXPECT_FALSE(process->drainOutputAfterExit());
    EXPECT_EQ(process->lastLines().back(), "bye");
    // Once the grandchild lets go, the pipe reaches its end.
    const auto deadline = Clock::now() + 20s;
    while (!process->drainOutputAfterExit() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    // Asked once more after the loop, so that running out of time fails the test; it also shows
    // that a drained pipe stays drained.
    EXPECT_TRUE(process->drainOutputAfterExit());
}

TEST(ElectronProcess, ClosingWakesTheChannelReaderWhileAGrandchildHoldsTheChannel) {
    FakeRun run;
    auto timings = quick();
    timings.channelJoin = 60s;  // the exit waits for the channel reader
    const auto process = run.spawn({"hold-channel 5000", R"(send {"op":"bye"})", "exit 0"}, std::move(timings));
    EXPECT_EQ(next(*process), R"(message {"op":"bye"})");
    // The process is gone, but its exit event is held back while the channel reader could still
    // deliver messages. The grandchild keeps that channel open, so nothing arrives in the next 300
    // ms.
    EXPECT_TRUE(process->waitExit(10s));
    EXPECT_EQ(next(*process, 300ms), "none");
    // Closing releases the reader, and the exit that was held back follows at once instead of
    // after the 60 s join.
    process->close();
    EXPECT_EQ(next(*process), "exited 0 0");
}

TEST(ElectronProcess, MessagesReachTheApplication) {
    FakeRun run;
    const auto process = run.spawn({"on-focus reply", "ready", "wait focus", "sign abc123", "exit 0"});
    EXPECT_EQ(next(*process), R"(message {"op":"ready"})");
    process->send(json{{"op", "focus"}, {"url", "kestro://open/1"}});
    EXPECT_EQ(next(*process), R"(message {"op":"focused"})");
    EXPECT_EQ(next(*process), R"(message {"commit":"abc123","id":1,"op":"sign"})");
    process->send(json{{"op", "sign-result"}, {"id", 1}, {"ok", true}, {"commit", "abc123"}});
    EXPECT_THAT(untilExit(*process), ElementsAre("exited 0 0"));
    // Both messages in the order they were sent, with keys sorted by the dump and not as written
    // above.
    EXPECT_EQ(recorded(run), "recv {\"op\":\"focus\",\"url\":\"kestro://open/1\"}\n"
                             "recv {\"commit\":\"abc123\",\"id\":1,\"ok\":true,\"op\":\"sign-result\"}\n");
}

TEST(ElectronProcess, AQuitIsHeededAsTheApplicationWasTold) {
    // Told nothing else, the fake application answers a quit with status 0; an on-quit step
    // changes what it does.
    for (const auto& [steps, exit] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"ready"}, "exited 0 0"}, {{"on-quit exit 3", "ready"}, "exited 3 0"}}) {
        FakeRun run;
        const auto process = run.spawn(steps);
        EXPECT_EQ(next(*process), R"(message {"op":"ready"})");
        process->send(json{{"op", "quit"}});
        EXPECT_THAT(untilExit(*process), ElementsAre(exit));
    }
    FakeRun run;
    const auto process = run.spawn({"on-quit ignore", "ready"});
    EXPECT_EQ(next(*process), R"(message {"op":"ready"})");
    process->send(json{{"op", "quit"}});
    // Waiting for the record proves that the quit arrived. Otherwise the check that the process is
    // still running could pass merely because it came too early.
    EXPECT_TRUE(waitForText(run.record(), "recv {\"op\":\"quit\"}", 10s));
    EXPECT_FALSE(process->waitExit(100ms));
    process->terminate();
    EXPECT_THAT(untilExit(*process), ElementsAre("exited -1 15"));
}

TEST(ElectronProcess, TimersAndRequestsArriveAsNamedEvents) {
    FakeRun run;
    auto process = run.spawn({"ready"});
    EXPECT_EQ(next(*process), R"(message {"op":"ready"})");
    process->postTimer("shutdown");
    process->after(80ms, "later");
    process->after(0s, "now");
    // A delay of zero or less is due at once. Both come in the order they were asked for, after
    // the posted "shutdown" and ahead of the one with 80 ms.
    process->after(std::chrono::duration<double>(-1), "past");
    EXPECT_EQ(next(*process), "timer shutdown");
    EXPECT_EQ(next(*process), "timer now");
    EXPECT_EQ(next(*process), "timer past");
    EXPECT_EQ(next(*process), "timer later");
    // A timer that fires once the run is over and the process object gone does no harm.
    process->after(100ms, "too late");
    process->terminate();
    EXPECT_THAT(untilExit(*process), ElementsAre("exited -1 15"));
    process.reset();
    // Longer than the 100 ms delay, so the timer comes due while the test is still here to notice
    // a crash.
    std::this_thread::sleep_for(200ms);
}

TEST(ElectronProcess, OutputAfterTheRunIsClosedIsKeptOutOfTheLog) {
    FakeRun run;
    // The half second between the two outputs is the gap in which the test closes the run.
    const auto process = run.spawn({"out before\\n", "ready", "sleep 500", "out after\\n", "exit 0"});
    EXPECT_EQ(next(*process), R"(message {"op":"ready"})");
    // The ready message travels over the channel, not the output pipe, so it doesn't prove that
    // "before" has been written. Closing earlier could keep that line out of the log as well.
    ASSERT_TRUE(waitForText(run.log(), "before\n", 10s));
    process->close();
    EXPECT_THAT(untilExit(*process), ElementsAre("exited 0 0"));
    EXPECT_TRUE(process->drainOutputAfterExit());
    // Closing cuts off the file alone: events still arrive, the pipe is still read, and later
    // output still reaches lastLines.
    EXPECT_EQ(process->lastLines().back(), "after");
    EXPECT_THAT(readFile(run.log()), testing::EndsWith("before\n"));
}
