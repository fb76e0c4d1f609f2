#include "foundation/shell.h"

#include "base/errors.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

using namespace kestro;
using kestro::test::TempDir;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

const EnvMap kPath{{"PATH", "/usr/bin:/bin"}};

// A shell script with the given body, executable.
fs::path script(const TempDir& dir, const std::string& name, const std::string& body) {
    const fs::path file = dir / name;
    test::writeFile(file, "#!/bin/sh\n" + body);
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return file;
}

// Kills the tree ends with SIGKILL; the kernel may take a moment to tear them down.
bool eventuallyEnded(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (test::processGone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<pid_t> readPids(const fs::path& dir, int count) {
    std::vector<pid_t> pids;
    for (int level = 0; level < count; ++level) pids.push_back(std::stoi(test::readFile(dir / ("pid" + std::to_string(level)))));
    return pids;
}

// A program whose tree is four deep: each level writes its pid, starts the next and sleeps.
// With "ready" it also says so on standard output once the deepest level is up.
std::string treeScript() {
    return "dir=$1; level=${2:-0}\n"
           "echo $$ > \"$dir/pid.tmp$level\" && mv \"$dir/pid.tmp$level\" \"$dir/pid$level\"\n"
           "if [ \"$level\" -lt 3 ]; then \"$0\" \"$dir\" $((level + 1)) & fi\n"
           "exec sleep 1000\n";
}

}  // namespace

TEST(Shell, ReadsBothPipesAtOnceWhenStandardErrorFillsFirst) {
    TempDir dir;
    // 1 MiB to standard error before a byte reaches standard output: sixteen pipe buffers.
    const auto program = script(dir, "loud", "head -c 1048576 /dev/zero | tr '\\0' e >&2\nprintf done\n");
    const ShellResult result = Shell::run(program, {}, std::nullopt, kPath);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.stdout, "done");
    EXPECT_EQ(result.stdoutBytes, "done");
    EXPECT_EQ(result.stderr, std::string(1048576, 'e'));
}

TEST(Shell, GivesTheProgramExactlyTheEnvironmentAndFolderAsked) {
    TempDir dir;
    test::ScopedEnv inherited("KESTRO_SHELL_TEST_LEAK", "leaked");
    EXPECT_EQ(Shell::run("/usr/bin/env", {}, std::nullopt, {}).stdout, "");
    EXPECT_EQ(Shell::run("/usr/bin/env", {}, std::nullopt, {{"B", "x=y"}, {"A", "1"}, {"EMPTY", ""}}).stdout,
              "A=1\nB=x=y\nEMPTY=\n");
    fs::create_directories(dir / "work");
    EXPECT_EQ(Shell::run("/bin/pwd", {}, dir / "work", {}).stdout, (dir / "work").string() + "\n");
}

TEST(Shell, ReportsExitStatusSignalAndRawBytes) {
    struct Case {
        std::string command;
        int32_t code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -KILL $$", SIGKILL},
        {"kill -TERM $$", SIGTERM},
        {"kill -SEGV $$", SIGSEGV},
    };
    for (const auto& c : cases) EXPECT_EQ(Shell::run("/bin/sh", {"-c", c.command}, std::nullopt, {}).code, c.code) << c.command;

    const ShellResult bytes = Shell::run("/bin/sh", {"-c", "printf 'a\\377b\\303'; printf '\\303\\251' >&2"}, std::nullopt, {});
    EXPECT_EQ(bytes.stdoutBytes, "a\xFF" "b\xC3");
    EXPECT_EQ(bytes.stdout, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(bytes.stderr, "\xC3\xA9");
}

TEST(Shell, ThrowsThePlatformErrorWhenTheProgramCannotStart) {
    TempDir dir;
    test::writeFile(dir / "plain", "not a program");
    fs::permissions(dir / "plain", fs::perms::owner_read | fs::perms::owner_write);
    for (const fs::path& program : {dir / "missing", dir / "plain", dir.path()}) {
        try {
            Shell::run(program, {}, std::nullopt, {});
            ADD_FAILURE() << program << " ran";
        } catch (const PlatformError& error) {
            EXPECT_THAT(error.description(), HasSubstr(program.string())) << program;
        }
    }
    // The same with an output file: the header is written, nothing else.
    EXPECT_THROW(Shell::run(dir / "missing", {"x"}, std::nullopt, {}, dir / "out.log"), PlatformError);
    EXPECT_EQ(test::readFile(dir / "out.log"), "\n$ " + (dir / "missing").string() + " x\n");
    // A working folder that does not exist is a start failure too.
    EXPECT_THROW(Shell::run("/bin/true", {}, dir / "nowhere", {}), PlatformError);
}

TEST(Shell, AnOutputFileThatCannotBeOpenedStopsTheRunBeforeItStarts) {
    TempDir dir;
    test::writeFile(dir / "logs", "");  // a file where the file's folder should be
    const auto program = script(dir, "mark", "touch \"$1\"\n");
    EXPECT_THROW(Shell::run(program, {dir / "ran"}, std::nullopt, kPath, dir / "logs" / "log"), PlatformError);
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(Shell, TheChildInheritsNoDescriptorSignalDispositionOrMask) {
    // What a launcher may hold when it runs a command: a descriptor without
    // close-on-exec, SIGPIPE ignored, a signal blocked on the calling thread.
    const int opened = ::open("/dev/null", O_RDONLY);
    const int leaked = ::dup2(opened, 100);
    ::close(opened);
    ASSERT_EQ(leaked, 100);
    const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
    const auto oldHup = std::signal(SIGHUP, SIG_IGN);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);

    // Read by the spawned programs themselves: ls holds one descriptor of its own, the folder it lists.
    const ShellResult fds = Shell::run("/bin/ls", {"-l", "/proc/self/fd/"}, std::nullopt, {});
    const ShellResult status = Shell::run("/bin/cat", {"/proc/self/status"}, std::nullopt, {});

    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::signal(SIGPIPE, oldPipe);
    std::signal(SIGHUP, oldHup);
    ::close(leaked);

    std::vector<std::string> links;
    std::istringstream lines(fds.stdout);
    for (std::string line; std::getline(lines, line);)
        if (const size_t arrow = line.find(" -> "); arrow != std::string::npos) {
            const size_t name = line.rfind(' ', arrow - 1) + 1;
            links.push_back(line.substr(name, arrow - name) + " " + line.substr(arrow + 4));
        }
    ASSERT_EQ(links.size(), 4u) << fds.stdout;
    EXPECT_EQ(links[0], "0 /dev/null");
    EXPECT_THAT(links[1], testing::StartsWith("1 pipe:["));
    EXPECT_THAT(links[2], testing::StartsWith("2 pipe:["));
    EXPECT_THAT(links[3], testing::MatchesRegex("3 /proc/[0-9]+/fd"));
    EXPECT_THAT(status.stdout, HasSubstr("\nSigBlk:\t0000000000000000\n"));
    EXPECT_THAT(status.stdout, HasSubstr("\nSigIgn:\t0000000000000000\n"));
}

TEST(Shell, TheChildRunsAtTheNicenessOfTheCallingThread) {
    const auto niceOfChild = [] {
        const std::string stat = Shell::run("/bin/cat", {"/proc/self/stat"}, std::nullopt, {}).stdout;
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 19; ++i) fields >> field;  // field 19 is the nice value
        return std::stoi(field);
    };
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    EXPECT_EQ(niceOfChild(), own);

    int inBackground = 0, threadNice = 0;
    std::thread([&] {
        // Niceness is per thread on Linux: a background worker lowers its own.
        threadNice = std::min(own + 7, 19);
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), threadNice);
        inBackground = niceOfChild();
    }).join();
    EXPECT_EQ(inBackground, threadNice);
    EXPECT_NE(inBackground, own);
}

TEST(Shell, AppendsAHeaderAndBothStreamsToTheOutputFile) {
    TempDir dir;
    const fs::path log = dir / "install.log";
    test::writeFile(log, "earlier\n");
    const ShellResult result =
        Shell::run("/bin/sh", {"-c", "printf out; printf err >&2; printf more", "name"}, std::nullopt, {}, log);
    const std::string expected = "earlier\n\n$ /bin/sh -c printf out; printf err >&2; printf more name\nouterrmore";
    EXPECT_EQ(test::readFile(log), expected);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.stdout, "");
    EXPECT_EQ(result.stdoutBytes, "");
    EXPECT_EQ(result.stderr, expected);  // a short file comes back whole, header included

    // A program without arguments: the header ends in a space. A missing file is made.
    const ShellResult bare = Shell::run("/bin/true", {}, std::nullopt, {}, dir / "new.log");
    EXPECT_EQ(test::readFile(dir / "new.log"), "\n$ /bin/true \n");
    EXPECT_EQ(bare.stderr, "\n$ /bin/true \n");

    // Only the last 4000 bytes come back.
    const ShellResult big = Shell::run("/bin/sh", {"-c", "head -c 5000 /dev/zero | tr '\\0' x; printf END"},
                                       std::nullopt, kPath, log);
    EXPECT_EQ(big.stderr.size(), 4000u);
    EXPECT_EQ(big.stderr, std::string(3997, 'x') + "END");
}

TEST(Shell, TailReadsOnlyTheEndOfAFile) {
    TempDir dir;
    test::writeFile(dir / "f", "h\xC3\xA9llo");  // é is two bytes
    EXPECT_EQ(Shell::tail(dir / "f", 4), "\xEF\xBF\xBDllo");  // cut through é
    EXPECT_EQ(Shell::tail(dir / "f", 5), "\xC3\xA9llo");
    EXPECT_EQ(Shell::tail(dir / "f", 100), "h\xC3\xA9llo");
    EXPECT_EQ(Shell::tail(dir / "f", 0), "");
    EXPECT_EQ(Shell::tail(dir / "missing", 10), "");
    EXPECT_EQ(Shell::tail(dir.path(), 10), "");  // a folder cannot be read as a file
}

TEST(Shell, ATimeOutKillsTheWholeTreeAndSaysSo) {
    for (const bool withFile : {false, true}) {
        SCOPED_TRACE(withFile ? "output file" : "pipes");
        TempDir dir;
        test::LogCapture log;
        const auto program = script(dir, "tree.sh", treeScript());
        const auto outputFile = withFile ? std::optional(dir / "out.log") : std::nullopt;
        try {
            Shell::run(program, {dir.path().string()}, std::nullopt, kPath, outputFile, 1.9);
            ADD_FAILURE() << "no time-out";
        } catch (const LauncherError& error) {
            EXPECT_EQ(error.description(), "tree.sh " + dir.path().string() + " timed out after 1s.");
        }
        ASSERT_TRUE(fs::exists(dir / "pid3")) << "the tree did not grow in time";
        for (const pid_t pid : readPids(dir.path(), 4)) EXPECT_TRUE(eventuallyEnded(pid)) << pid;
        EXPECT_EQ(log.messages(), std::vector<std::string>{"shell: tree.sh exceeded 1s; killing its process tree"});
    }
}

TEST(Shell, KillTreeTakesDescendantsThatLeftTheirParentsProcessGroup) {
    TempDir dir;
    const auto program = script(dir, "tree.sh", treeScript());
    // Started in the background here so that the test holds its pid.
    const std::string launch = "\"$0\" \"$1\" >/dev/null 2>&1 & echo $!";
    const ShellResult started = Shell::run("/bin/sh", {"-c", launch, program.string(), dir.path().string()},
                                           std::nullopt, kPath);
    const pid_t top = std::stoi(started.stdout);
    for (int i = 0; i < 500 && !fs::exists(dir / "pid3"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(dir / "pid3"));
    const auto pids = readPids(dir.path(), 4);
    EXPECT_EQ(pids[0], top);
    Shell::killTree(top);
    for (const pid_t pid : pids) EXPECT_TRUE(eventuallyEnded(pid)) << pid;
    Shell::killTree(0);   // never reaches the process group
    Shell::killTree(-1);  // nor every process
}

TEST(Shell, SomethingLeftHoldingTheOutputOpenDoesNotHangTheRun) {
    Shell::setDrainGrace(std::chrono::milliseconds(300));
    for (const bool withTimeOut : {false, true}) {
        SCOPED_TRACE(withTimeOut ? "with a time-out" : "without a time-out");
        TempDir dir;
        // A server started in the background keeps both output pipes open.
        const ShellResult result = Shell::run("/bin/sh", {"-c", "sleep 1000 & echo $!; echo started >&2"},
                                              std::nullopt, kPath, std::nullopt,
                                              withTimeOut ? std::optional(600.0) : std::nullopt);
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.stderr, "started\n");
        const pid_t server = std::stoi(result.stdout);
        if (withTimeOut) {
            EXPECT_TRUE(eventuallyEnded(server));  // what was left is killed
        } else {
            EXPECT_FALSE(test::processGone(server));  // left alone; only its output was cut off
            Shell::killTree(server);
            EXPECT_TRUE(eventuallyEnded(server));
        }
    }
}

TEST(Shell, SignalsThatInterruptTheWaitChangeNothing) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: poll, read and waitid see EINTR
    struct sigaction old {};
    ::sigaction(SIGALRM, &action, &old);
    itimerval every{{0, 500}, {0, 500}};
    ::setitimer(ITIMER_REAL, &every, nullptr);

    TempDir dir;
    const auto program = script(dir, "slow", "i=0\nwhile [ $i -lt 20 ]; do printf x; printf y >&2; sleep 0.01; i=$((i+1)); done\nexit 4\n");
    const ShellResult piped = Shell::run(program, {}, std::nullopt, kPath, std::nullopt, 60.0);
    const ShellResult filed = Shell::run(program, {}, std::nullopt, kPath, dir / "out.log", 60.0);

    itimerval stop{};
    ::setitimer(ITIMER_REAL, &stop, nullptr);
    ::sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(piped.code, 4);
    EXPECT_EQ(piped.stdout, std::string(20, 'x'));
    EXPECT_EQ(piped.stderr, std::string(20, 'y'));
    EXPECT_EQ(filed.code, 4);
    EXPECT_EQ(filed.stderr.size(), 40u + ("\n$ " + program.string() + " \n").size());
}

TEST(Shell, AProgramRunFromADescriptorIsTheFileOpenedWhateverItsPathLeadsToNow) {
    TempDir dir;
    // Machine code: ls lists its own descriptors, and the one it was started from is not among them.
    fs::copy_file("/bin/ls", dir / "ls");
    const int ls = ::open((dir / "ls").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ls, 0);
    script(dir, "other", "echo other\n");
    fs::rename(dir / "other", dir / "ls");
    const ShellResult fds = Shell::run((dir / "ls").string(), {"/proc/self/fd/"}, std::nullopt, {}, std::nullopt,
                                       std::nullopt, {.executableFd = ls, .outputLimit = std::nullopt});
    ::close(ls);
    EXPECT_EQ(fds.code, 0) << fds.stderr;
    EXPECT_EQ(fds.stdout, "0\n1\n2\n3\n");

    // A script: its interpreter reads the script that was opened.
    const int first = ::open(script(dir, "run.sh", "echo first \"$1\"\n").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    script(dir, "second", "echo second\n");
    fs::rename(dir / "second", dir / "run.sh");
    const ShellResult said = Shell::run((dir / "run.sh").string(), {"x"}, std::nullopt, kPath, std::nullopt,
                                        std::nullopt, {.executableFd = first, .outputLimit = std::nullopt});
    ::close(first);
    EXPECT_EQ(said.stdout, "first x\n") << said.stderr;
    // By path, what is there now.
    EXPECT_EQ(Shell::run((dir / "run.sh").string(), {}, std::nullopt, kPath).stdout, "second\n");
}

TEST(Shell, AProgramThatWritesMoreThanTheLimitIsStoppedWithWhatItStarted) {
    TempDir dir;
    const auto program = script(dir, "talk.sh", "sleep 20 & echo $! > \"$1/child\"\nhead -c 100000 /dev/zero\nwait\n");
    try {
        Shell::run(program, {dir.path().string()}, std::nullopt, kPath, std::nullopt, std::nullopt,
                   {.executableFd = -1, .outputLimit = 4096});
        ADD_FAILURE() << "no limit";
    } catch (const Shell::OutputTooLong& error) {
        EXPECT_EQ(error.description(), "talk.sh " + dir.path().string() + " wrote more than 4096 bytes.");
    }
    EXPECT_TRUE(eventuallyEnded(std::stoi(test::readFile(dir / "child"))));
    // Within it, the run is as any other.
    const ShellResult answer = Shell::run(script(dir, "answer.sh", "echo 121; echo warn >&2\n"), {}, std::nullopt, kPath,
                                          std::nullopt, std::nullopt, {.executableFd = -1, .outputLimit = 10});
    EXPECT_EQ(answer.stdout, "121\n");
    EXPECT_EQ(answer.stderr, "warn\n");
}
