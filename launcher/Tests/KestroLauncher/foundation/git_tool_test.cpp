/*
 * Checks how GitTool builds git's environment, reports failures and sorts network errors into
 * permanent and retryable ones. The first half mostly runs a shell script in git's place, which
 * prints its arguments and environment so that the tests can compare exactly what reached the
 * program. The later tests run /usr/bin/git in temporary folders, against a closed port and a
 * local test server, to see that real messages are sorted the same way. Failures are expected as
 * LauncherError, or as RetryableError when trying again may help; a git that cannot be started
 * gives a PlatformError.
 */
#include "foundation/git_tool.h"

#include "base/errors.h"
#include "foundation/repo_facts.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using namespace kestro;
using kestro::test::TempDir;
namespace fs = std::filesystem;

namespace {

// A stand-in git: prints one "arg=" line per argument, then its environment;
// FAKE_STDERR goes to standard error and FAKE_EXIT is its exit status.
fs::path fakeGit(const TempDir& dir) {
    const fs::path file = dir / "bin" / "git";
    // The arguments come first, each with the "arg=" mark that the two parsers below use to tell
    // them from the environment. Without FAKE_EXIT the script succeeds, and FAKE_STDERR is printed
    // without a line break of its own, so the tests decide its exact bytes.
    test::writeFile(file,
                    "#!/bin/sh\n"
                    "for a in \"$@\"; do echo \"arg=$a\"; done\n"
                    "/usr/bin/env\n"
                    "[ -n \"$FAKE_STDERR\" ] && printf '%s' \"$FAKE_STDERR\" >&2\n"
                    "exit ${FAKE_EXIT:-0}\n");
    fs::permissions(file, fs::perms::owner_all);
    return file;
}

// The environment the fake printed (dash adds PWD of its own).
EnvMap printedEnv(const std::string& output) {
    EnvMap env;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("arg=")) continue;
        // Split at the first equals sign only: "A=b=c" gives the key A and the value "b=c". A line
        // without one is passed over.
        const size_t equals = line.find('=');
        if (equals != std::string::npos) env[line.substr(0, equals)] = line.substr(equals + 1);
    }
    env.erase("PWD");
    return env;
}

std::vector<std::string> printedArgs(const std::string& output) {
    std::vector<std::string> args;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("arg=")) args.push_back(line.substr(4));
    return args;
}

}  // namespace

TEST(GitTool, RuntimeEnvPointsProgramsAtThisGit) {
    // The four values are the program, the runtime's root, the base environment and the ceiling.
    // Without a root only the program's own path can be told.
    GitTool bare{"/opt/git/bin/git", std::nullopt, {}, std::nullopt};
    EXPECT_EQ(bare.runtimeEnv(), (EnvMap{{"KESTRO_GIT_BIN", "/opt/git/bin/git"}}));

    // With a root, the exec path and the template folder are derived from it, not from the
    // program's path.
    GitTool pinned{"/r/git-2.53.0/bin/git", fs::path("/r/git-2.53.0"), {}, std::nullopt};
    EXPECT_EQ(pinned.runtimeEnv(), (EnvMap{
                                       {"KESTRO_GIT_BIN", "/r/git-2.53.0/bin/git"},
                                       {"LOCAL_GIT_DIRECTORY", "/r/git-2.53.0"},
                                       {"GIT_EXEC_PATH", "/r/git-2.53.0/libexec/git-core"},
                                       {"GIT_TEMPLATE_DIR", "/r/git-2.53.0/share/git-core/templates"},
                                   }));
    EXPECT_EQ(GitTool::identityEnv(), (EnvMap{
                                          {"GIT_AUTHOR_NAME", "Kestro"},
                                          {"GIT_AUTHOR_EMAIL", "launcher@kestro.invalid"},
                                          {"GIT_COMMITTER_NAME", "Kestro"},
                                          {"GIT_COMMITTER_EMAIL", "launcher@kestro.invalid"},
                                      }));
}

TEST(GitTool, MergesTheEnvironmentInItsOrder) {
    TempDir dir;
    const fs::path git = fakeGit(dir);
    const EnvMap base{
        {"HOME", "/home/k"},
        {"GIT_EXEC_PATH", "from-base"},
        {"GIT_TERMINAL_PROMPT", "from-base"},
        {"GIT_CEILING_DIRECTORIES", "from-base"},
        {"KEPT", "from-base"},
    };

    // With a root: the runtime's paths replace the base's; the prompt is off; the ceiling is set.
    GitTool pinned{git, dir / "runtime", base, std::string("/ceiling")};
    // The whole map is compared, so a variable that leaked in from the test's own process would
    // fail this as surely as a missing one.
    EXPECT_EQ(printedEnv(pinned.raw({"status"}).stdout), (EnvMap{
                                                             {"HOME", "/home/k"},
                                                             {"KEPT", "from-base"},
                                                             {"GIT_EXEC_PATH", (dir / "runtime/libexec/git-core").string()},
                                                             {"GIT_TEMPLATE_DIR", (dir / "runtime/share/git-core/templates").string()},
                                                             {"GIT_TERMINAL_PROMPT", "0"},
                                                             {"GIT_CEILING_DIRECTORIES", "/ceiling"},
                                                         }));
    // The caller's extras come last and win.
    const EnvMap extra{{"GIT_TERMINAL_PROMPT", "1"}, {"GIT_CEILING_DIRECTORIES", "/mine"}, {"KEPT", "extra"}};
    // The extras replace even the values GitTool sets itself: the prompt goes from 0 to 1 and the
    // ceiling from /ceiling to /mine.
    const EnvMap withExtra = printedEnv(pinned.raw({"status"}, std::nullopt, extra).stdout);
    EXPECT_EQ(withExtra.at("GIT_TERMINAL_PROMPT"), "1");
    EXPECT_EQ(withExtra.at("GIT_CEILING_DIRECTORIES"), "/mine");
    EXPECT_EQ(withExtra.at("KEPT"), "extra");

    // Without a root or ceiling: nothing of the runtime reaches git but what the base says.
    GitTool bare{git, std::nullopt, {{"HOME", "/home/k"}}, std::nullopt};
    EXPECT_EQ(printedEnv(bare.raw({"status"}).stdout), (EnvMap{{"HOME", "/home/k"}, {"GIT_TERMINAL_PROMPT", "0"}}));
}

TEST(GitTool, RunNetForcesStallLimitsAndPassesArgumentsAsGiven) {
    TempDir dir;
    fs::create_directories(dir / "work");
    GitTool git{fakeGit(dir), std::nullopt, {}, std::nullopt};
    // A space inside an argument and an empty last one: both would change if the arguments went
    // through a shell command line.
    const std::vector<std::string> args{"-C", "/repo path", "fetch", "--depth=1", "origin", ""};
    const std::string output = git.runNet(args, dir / "work",
                                          {{"GIT_HTTP_LOW_SPEED_TIME", "5"}, {"GIT_HTTP_LOW_SPEED_LIMIT", "1"}}, "x");
    EXPECT_EQ(printedArgs(output), args);
    const EnvMap env = printedEnv(output);
    // The caller asked for 1 and 5 and gets 1000 and 60. In runNet the stall limits are set over
    // the extras, the reverse of the order that raw keeps for the prompt.
    EXPECT_EQ(env.at("GIT_HTTP_LOW_SPEED_LIMIT"), "1000");
    EXPECT_EQ(env.at("GIT_HTTP_LOW_SPEED_TIME"), "60");
    EXPECT_EQ(env.at("GIT_TERMINAL_PROMPT"), "0");
    // run and runNet give standard output trimmed of white space and line breaks.
    EXPECT_FALSE(output.ends_with("\n"));
    // The first six characters are "arg=x" and its line break. Error output of a successful
    // command neither fails the run nor gets in front of its output.
    EXPECT_EQ(git.run({"x"}, std::nullopt, {{"FAKE_STDERR", "ignored on success"}}).substr(0, 6), "arg=x\n");
}

TEST(GitTool, FailuresNameTheCommandAndCarryGitsErrorText) {
    TempDir dir;
    GitTool git{fakeGit(dir), std::nullopt, {}, std::nullopt};
    const std::vector<std::string> args{"-C", "/repo", "fetch", "origin"};
    // Turns the outcome into text: the error's description, or "no error" when run did not throw,
    // so that each case below is one comparison.
    const auto runError = [&](const EnvMap& env, const std::vector<std::string>& a) {
        try {
            git.run(a, std::nullopt, env);
        } catch (const LauncherError& error) {
            return error.description();
        }
        return std::string("no error");
    };
    const EnvMap failing{{"FAKE_EXIT", "1"}, {"FAKE_STDERR", "\n  fatal: not a git repository\n\n"}};
    // run names the first argument, whatever it is, so the name here is "-C". The error text loses
    // its outer white space and line breaks.
    EXPECT_EQ(runError(failing, args), "git -C failed: fatal: not a git repository");
    // Error output of nothing but white space counts as empty, and the exit status is given in its
    // place.
    EXPECT_EQ(runError({{"FAKE_EXIT", "128"}, {"FAKE_STDERR", " \n\t"}}, args), "git -C failed: exit 128");
    // Without arguments the name is empty, which leaves two spaces in the message.
    EXPECT_EQ(runError({{"FAKE_EXIT", "2"}}, {}), "git  failed: exit 2");

    // runNet names the subcommand, and a failure that is not transient stays a LauncherError.
    try {
        // Unlike run, runNet passes over "-C" and the path after it and names "fetch".
        git.runNet(args, std::nullopt, failing, "https://h/r.git");
        ADD_FAILURE() << "no error";
    } catch (const RetryableError&) {
        ADD_FAILURE() << "not transient";
    } catch (const LauncherError& error) {
        EXPECT_EQ(error.description(), "git fetch failed: fatal: not a git repository");
    }
    // Only options and paths: no name; empty error output is never transient.
    try {
        git.runNet({"--all", "/x"}, std::nullopt, {{"FAKE_EXIT", "128"}}, "https://h/r.git");
        ADD_FAILURE() << "no error";
    } catch (const RetryableError&) {
        ADD_FAILURE() << "not transient";
    } catch (const LauncherError& error) {
        EXPECT_EQ(error.description(), "git  failed: exit 128");
    }
    // A permanent marker beside a transient one: not retryable.
    EXPECT_THROW(git.runNet(args, std::nullopt,
                            {{"FAKE_EXIT", "128"},
                             {"FAKE_STDERR", "fatal: Authentication failed\nCould not resolve host: h"}},
                            "https://h/r.git"),
                 LauncherError);
}

TEST(GitTool, TransientFailuresAreRetryableWithTheRemoteWhenItParses) {
    TempDir dir;
    GitTool git{fakeGit(dir), std::nullopt, {}, std::nullopt};
    const EnvMap transient{{"FAKE_EXIT", "128"},
                           {"FAKE_STDERR", "fatal: unable to access 'https://h/r.git/': Could not resolve host: h\n"}};
    // Each pair is the remote passed in and the URL expected in the error. A remote that does not
    // parse costs the error its URL, but the failure is still retryable.
    for (const auto& [remote, url] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"https://h/r.git", "https://h/r.git"}, {"not a url", std::nullopt}, {"", std::nullopt}}) {
        try {
            git.runNet({"ls-remote", remote}, std::nullopt, transient, remote);
            ADD_FAILURE() << "no error";
        } catch (const RetryableError& error) {
            EXPECT_EQ(error.kind(), RetryKind::network);
            EXPECT_EQ(error.description(),
                      "git ls-remote failed: fatal: unable to access 'https://h/r.git/': Could not resolve host: h");
            EXPECT_EQ(error.url(), url) << remote;
        }
    }
}

TEST(GitTool, SystemGitAgainstAClosedLoopbackPortIsANetworkWait) {
    TempDir dir;
    test::ClosedPort closed;
    const std::string url = closed.url("/x.git");
    // HOME points into the temporary folder to keep the user's own git settings out, and the
    // ceiling stops git from looking for a repository above it.
    GitTool git{"/usr/bin/git", std::nullopt, {{"HOME", dir.path().string()}}, dir.path().string()};
    try {
        git.runNet({"ls-remote", url}, dir.path(), {}, url);
        ADD_FAILURE() << "ls-remote succeeded";
    } catch (const RetryableError& error) {
        EXPECT_EQ(error.kind(), RetryKind::network);
        EXPECT_EQ(error.url(), url);
        // Only the beginning is compared, because the rest of the message is worded by git and its
        // HTTP library.
        EXPECT_TRUE(error.description().starts_with("git ls-remote failed: fatal: unable to access")) << error.description();
    }
}

TEST(GitTool, SystemGitCommitsWithTheLaunchersIdentity) {
    TempDir dir;
    GitTool git{"/usr/bin/git", std::nullopt, {{"HOME", dir.path().string()}}, dir.path().string()};
    const fs::path repo = dir / "repo";
    fs::create_directories(repo);
    // The branch is named outright, so the result does not hang on git's default.
    git.run({"init", "-q", "-b", "main"}, repo);
    test::writeFile(repo / "file", "content\n");
    git.run({"add", "file"}, repo);
    // The fresh HOME holds no user name or address, so the commit gets its author and committer
    // from these variables. The log below shows all four arriving.
    git.run({"commit", "-q", "-m", "first"}, repo, GitTool::identityEnv());
    EXPECT_EQ(git.run({"log", "-1", "--format=%an <%ae> / %cn <%ce>"}, repo),
              "Kestro <launcher@kestro.invalid> / Kestro <launcher@kestro.invalid>");
    // Appending an empty part gives the working folder a trailing slash; git answers with the
    // plain path.
    EXPECT_EQ(git.run({"rev-parse", "--show-toplevel"}, repo / ""), repo.string());
    // Missing git: the process runner's start failure comes through.
    GitTool missing{(dir / "no-git").string(), std::nullopt, {}, std::nullopt};
    EXPECT_THROW(missing.run({"status"}), PlatformError);
}

TEST(GitTool, SystemGitAgainstARefusingServerIsPermanentAndABusyOneRetryable) {
    TempDir dir;
    test::TestServer server;
    GitTool git{"/usr/bin/git", std::nullopt, {{"HOME", dir.path().string()}}, dir.path().string()};
    struct Case {
        int status;
        bool retryable;
    } cases[] = {{401, false}, {403, false}, {404, false}, {503, true}, {500, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string path = "/r" + std::to_string(c.status) + ".git";
        // Over HTTP git asks for info/refs first, so the status given there decides the whole
        // ls-remote.
        server.route(path + "/info/refs", {{"status", c.status}, {"body", "no"}});
        const std::string url = server.url(path);
        try {
            git.runNet({"ls-remote", url}, dir.path(), {}, url);
            ADD_FAILURE() << "ls-remote succeeded";
        } catch (const RetryableError& error) {
            EXPECT_TRUE(c.retryable) << error.description();
            EXPECT_EQ(error.kind(), RetryKind::network);
            EXPECT_EQ(error.url(), url);
            EXPECT_TRUE(error.description().starts_with("git ls-remote failed: ")) << error.description();
        } catch (const LauncherError& error) {
            EXPECT_FALSE(c.retryable) << error.description();
            EXPECT_TRUE(error.description().starts_with("git ls-remote failed: ")) << error.description();
        }
    }
    // One request for each case: neither git nor runNet tries again by itself, not even after a
    // 500 or 503. Retrying is left to whoever catches the RetryableError.
    EXPECT_EQ(server.requests().size(), std::size(cases));
}

// A git that only reads takes none of the locks git takes by choice: a status
// that finds the index's stat data stale leaves the index as it is, rather
// than holding index.lock to refresh it, which a kill would leave behind.
TEST(GitTool, CommandsThatOnlyReadLeaveTheIndexAlone) {
    TempDir dir;
    GitTool git{"/usr/bin/git", std::nullopt, {{"HOME", dir.path().string()}}, dir.path().string()};
    // canonical wants a path that exists, so it is applied to the temporary folder and the
    // repository's name is added afterwards.
    const fs::path repo = fs::canonical(dir.path()) / "repo";
    fs::create_directories(repo);
    git.run({"init", "-q", "-b", "main"}, repo);
    test::writeFile(repo / "file", "content\n");
    git.run({"add", "file"}, repo);
    git.run({"commit", "-q", "-m", "first"}, repo, GitTool::identityEnv());
    const fs::path index = repo / ".git" / "index";
    // The file's time no longer fits what the index recorded, though the content is the same. A
    // status then has nothing to report but has a reason to refresh the index.
    fs::last_write_time(repo / "file", fs::file_time_type::clock::now() - std::chrono::hours(1));
    const std::string before = test::readFile(index);

    const std::vector<std::string> status{"status", "--porcelain=v1", "--untracked-files=all"};
    EXPECT_EQ(git.run(status, repo), "");
    EXPECT_EQ(git.rawWithInput({"status", "--porcelain=v1"}, repo, {}, "").stdout, "");
    // Read ahead, too.
    RepoFacts::keep(repo);
    // The read-ahead gets the very argument list that run uses next, so this covers a status run
    // early as well as a direct one.
    git.readAhead(repo, {status}, {});
    EXPECT_EQ(git.run(status, repo), "");
    RepoFacts::stop();
    // Compared byte for byte after all three ways of running status, so a rewrite by any of them
    // would show.
    EXPECT_EQ(test::readFile(index), before);

    // What a status that may lock does: refreshes and rewrites the index.
    EXPECT_EQ(Shell::run(git.bin, status, repo, git.baseEnv).code, 0);
    // The counter-check: the index really was stale up to here. Without it, the equality above
    // would also hold if git had had nothing to refresh.
    EXPECT_NE(test::readFile(index), before);
}
