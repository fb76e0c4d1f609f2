#include "foundation/repo_facts.h"

#include "foundation/git_tool.h"
#include "foundation/scope_exit.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace kestro;
namespace fs = std::filesystem;

namespace {

struct RepoFactsTest : ::testing::Test {
    test::TempDir dir;
    fs::path app = fs::canonical(dir.path()) / "app";
    GitTool git{.bin = "/usr/bin/git", .root = std::nullopt, .baseEnv = {{"HOME", dir.path().string()}}, .ceiling = {}};
    ScopeExit<void (*)()> stopped{[] { RepoFacts::stop(); }};

    void SetUp() override {
        fs::create_directories(app);
        git.run({"init", "-q"}, app);
        commit("one");
    }

    std::string commit(const std::string& message) {
        git.run({"commit", "-q", "--allow-empty", "-m", message}, app, GitTool::identityEnv());
        return git.run({"rev-parse", "HEAD"}, app);
    }

    // What git itself says, asked with an environment the kept facts never answer.
    std::string fromGit(const std::vector<std::string>& arguments) {
        return git.run(arguments, app, {{"KESTRO_TEST_UNKEPT", "1"}});
    }
};

}  // namespace

TEST_F(RepoFactsTest, OneGitRunAnswersEveryPlaceAndHead) {
    const std::string gitDir = (app / ".git").string();
    const std::vector<std::pair<std::vector<std::string>, std::string>> asked{
        {{"rev-parse", "HEAD"}, fromGit({"rev-parse", "HEAD"})},
        {{"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, fromGit({"rev-parse", "HEAD"})},
        {{"rev-parse", "HEAD^{tree}"}, fromGit({"rev-parse", "HEAD^{tree}"})},
        {{"rev-parse", "--git-common-dir"}, gitDir},
        {{"rev-parse", "--path-format=absolute", "--git-common-dir"}, gitDir},
        {{"rev-parse", "--absolute-git-dir"}, gitDir},
        {{"rev-parse", "--git-path", "info/exclude"}, gitDir + "/info/exclude"},
        {{"rev-parse", "--git-path", "index"}, gitDir + "/index"},
    };
    RepoFacts::keep(app);
    const int before = RepoFacts::reads();
    for (const auto& [arguments, expected] : asked) {
        const ShellResult result = git.raw(arguments, app);
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.stdout, expected + "\n") << arguments.back();
    }
    EXPECT_EQ(RepoFacts::reads(), before + 1);
}

TEST_F(RepoFactsTest, WhatMayMoveHeadForgetsWhatWasKept) {
    RepoFacts::keep(app);
    const int before = RepoFacts::reads();
    EXPECT_EQ(git.run({"rev-parse", "HEAD"}, app), fromGit({"rev-parse", "HEAD"}));
    // Reading commands keep it.
    git.run({"status", "--porcelain=v1"}, app);
    git.run({"log", "-1"}, app);
    EXPECT_EQ(RepoFacts::reads(), before + 1);
    git.run({"rev-parse", "HEAD^{tree}"}, app);
    EXPECT_EQ(RepoFacts::reads(), before + 1);

    // A commit moves HEAD: asked again, it is the new one.
    const std::string second = commit("two");
    EXPECT_EQ(second, fromGit({"rev-parse", "HEAD"}));
    EXPECT_EQ(RepoFacts::reads(), before + 2);

    // So does any other program, which might run git itself.
    git.run({"update-ref", "HEAD", second + "~1"}, app);
    EXPECT_NE(git.run({"rev-parse", "HEAD"}, app), second);
    Shell::run("/bin/sh", {"-c", "git -c user.name=x -c user.email=x@x commit -q --allow-empty -m three"}, app,
               {{"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(git.run({"rev-parse", "HEAD"}, app), fromGit({"rev-parse", "HEAD"}));
}

TEST_F(RepoFactsTest, OnlyTheKeptCheckoutWhileKeptAndWithoutExtraEnvironment) {
    const test::TempDir other;
    git.run({"init", "-q"}, other.path());
    const int before = RepoFacts::reads();
    // Not kept: git answers.
    EXPECT_EQ(git.run({"rev-parse", "HEAD"}, app), fromGit({"rev-parse", "HEAD"}));
    RepoFacts::keep(app);
    // Another folder, or another environment: git answers, as git would.
    EXPECT_EQ(git.raw({"rev-parse", "HEAD"}, other.path()).code, 128);
    EXPECT_EQ(git.run({"rev-parse", "--absolute-git-dir"}, app, {{"GIT_DIR", (app / ".git").string()}}),
              (app / ".git").string());
    EXPECT_EQ(RepoFacts::reads(), before);
    RepoFacts::stop();
    git.run({"rev-parse", "HEAD"}, app);
    EXPECT_EQ(RepoFacts::reads(), before);
}

TEST_F(RepoFactsTest, AnUnbornHeadIsLeftToGit) {
    const fs::path fresh = app.parent_path() / "fresh";
    fs::create_directories(fresh);
    git.run({"init", "-q"}, fresh);
    RepoFacts::keep(fresh);
    const int before = RepoFacts::reads();
    for (int i = 0; i < 2; ++i) {
        const ShellResult head = git.raw({"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, fresh);
        EXPECT_NE(head.code, 0);
        EXPECT_EQ(head.stdout, "");
        EXPECT_EQ(git.run({"rev-parse", "--absolute-git-dir"}, fresh), (fresh / ".git").string());
    }
    EXPECT_EQ(RepoFacts::reads(), before + 1);  // tried once
}
