/*
 * Exercises the source keeper's git, text and list helpers against a host table whose slots are
 * lambdas, so no git process starts. A git call goes through the table's git slot, which finds the
 * ScriptedHost through ctx, records the arguments and environment, and then lets the test's
 * current answer fill in the SkRun. Tests swap the answer between calls and afterwards read the
 * recorded runs and the last error. The token, object name, sorting and line checks near the end
 * call plain functions and need no host.
 */
#include "LauncherUI/source_keeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;

namespace {

// A host whose git answers from a script and records what it was asked.
struct ScriptedHost {
    SkHost table;
    // One entry in each for every git call, so envs[i] belongs to runs[i]. Both are recorded
    // before the answer runs, so an answer can tell which call it serves from runs.size().
    std::vector<SkArgs> runs, envs;
    std::vector<std::string> logged;
    std::string error;
    // The return value says whether git could be run at all; git's own exit code goes in
    // SkRun::code. The default touches nothing, which reads as a successful run with empty output.
    std::function<int(const SkArgs&, SkRun&)> answer = [](const SkArgs&, SkRun&) { return 0; };

    ScriptedHost() {
        // The table points back at this very object, so a copy of a ScriptedHost would still
        // record into the one it was copied from. Build it in place.
        table.ctx = this;
        table.app = "/home/u/Kestro/app";
        table.git = [](SkHost* host, const SkArgs& argv, const SkArgs& env, SkRun& run) {
            auto& self = *static_cast<ScriptedHost*>(host->ctx);
            self.runs.push_back(argv);
            self.envs.push_back(env);
            return self.answer(argv, run);
        };
        table.log = [](SkHost* host, std::string_view text) {
            static_cast<ScriptedHost*>(host->ctx)->logged.emplace_back(text);
        };
        // Assigns instead of appending, so only the latest failure is held.
        table.fail = [](SkHost* host, std::string_view text) { static_cast<ScriptedHost*>(host->ctx)->error = text; };
        table.error = [](SkHost* host) { return static_cast<ScriptedHost*>(host->ctx)->error; };
    }
    SkHost* raw() { return &table; }
};

// The index in the name lets a test check that order survives across batches: numbered(3) is p0,
// p1, p2.
SkList numbered(int count) {
    SkList paths;
    for (int i = 0; i < count; ++i) paths.push_back("p" + std::to_string(i));
    return paths;
}

}  // namespace

TEST(SourceKeeperGit, RawRunsClearTheRecord) {
    ScriptedHost host;
    SkRun run{3, "stale", "stale"};
    host.answer = [](const SkArgs&, SkRun& r) {
        r.code = 2;
        r.err = "half";
        return 1;  // could not run
    };
    EXPECT_EQ(sk_git_raw(host.raw(), {"status"}, {}, run), -1);
    // The answer had set code 2 and "half". When git could not be run, these are dropped along
    // with the stale values, so a caller can't take them for a result.
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");

    host.answer = [](const SkArgs&, SkRun& r) {
        EXPECT_EQ(r.out, "");  // cleared before the slot runs
        r.code = 0;
        // The explicit length keeps the NUL; all three bytes must come back, not just the part
        // before it.
        r.out = std::string("x\0y", 3);
        return 0;
    };
    run.out = "stale";
    EXPECT_EQ(sk_git_raw(host.raw(), {"ls-files"}, SK_IDENTITY_ENV, run), 0);
    EXPECT_EQ(run.out.size(), 3u);
    EXPECT_EQ(host.envs.back(), SK_IDENTITY_ENV);
}

TEST(SourceKeeperGit, OutputTrimmedAndFailuresNamed) {
    ScriptedHost host;
    struct Case {
        int code;
        std::string out, err;
        std::optional<std::string> result;
        std::string error;
    };
    // The message names only the first argument, so HEAD is missing from it. The reason is the
    // trimmed error output or, if trimming leaves nothing, the exit code; standard output is not
    // used, as the row with "out" shows.
    const std::vector<Case> cases{
        {0, " \t\n abc def\r\n\n", "", "abc def", ""},
        {0, "\v x \f", "", "\v x \f", ""},  // only TAB, LF, CR and space are trimmed
        {128, "", "  fatal: bad revision 'x'\n\n", std::nullopt, "git rev-parse failed: fatal: bad revision 'x'"},
        {1, "out", "", std::nullopt, "git rev-parse failed: exit 1"},
        {-3, "", " \n", std::nullopt, "git rev-parse failed: exit -3"},
    };
    for (const auto& c : cases) {
        // The host keeps its last error, so without this a success row would see the failure of an
        // earlier one.
        host.error = "";
        host.answer = [&](const SkArgs&, SkRun& r) {
            r.code = c.code;
            r.out = c.out;
            r.err = c.err;
            return 0;
        };
        EXPECT_EQ(sk_git(host.raw(), {"rev-parse", "HEAD"}), c.result) << c.out << c.err;
        EXPECT_EQ(host.error, c.error);
    }
    // When the slot itself fails, the message it set on the host must survive and not be covered
    // by a "git ... failed" text.
    host.answer = [&](const SkArgs&, SkRun&) {
        host.error = "could not start git";
        return -1;
    };
    EXPECT_EQ(sk_git(host.raw(), SK_GIT_HEAD), std::nullopt);
    EXPECT_EQ(host.error, "could not start git");
}

TEST(SourceKeeperGit, NulListsKeepEveryPiece) {
    ScriptedHost host;
    std::string output;
    host.answer = [&](const SkArgs&, SkRun& r) {
        r.out = output;
        return 0;
    };
    // Each NUL ends an entry. "a\0\0b" gives three, since the empty piece and the unterminated
    // last one both count, while the NUL that closes "a\0b c\0" adds no empty entry after it.
    const std::vector<std::pair<std::string, SkList>> cases{
        {std::string("a\0b c\0", 6), {"a", "b c"}},
        {std::string("a\0\0b", 4), {"a", "", "b"}},
        {std::string("one\nline\0", 9), {"one\nline"}},
        {"", {}},
    };
    for (const auto& [bytes, expected] : cases) {
        output = bytes;
        // Entries are appended to what the list already holds; sk_changed_files, in contrast,
        // replaces its list.
        SkList list{"kept"};
        ASSERT_EQ(sk_git_nul_list(host.raw(), SK_GIT_LS_FILES_STAGE, {}, list), 0);
        SkList wanted{"kept"};
        wanted.insert(wanted.end(), expected.begin(), expected.end());
        EXPECT_EQ(list, wanted);
    }
    // The error output as it came, not trimmed.
    host.answer = [](const SkArgs&, SkRun& r) {
        r.code = 128;
        r.err = "fatal: not a git repository\n";
        return 0;
    };
    SkList list;
    EXPECT_EQ(sk_git_nul_list(host.raw(), SK_GIT_LS_FILES_STAGE, {}, list), -1);
    EXPECT_EQ(host.error, "git ls-files failed: fatal: not a git repository\n");
    EXPECT_TRUE(list.empty());
}

TEST(SourceKeeperGit, PathsInBatchesOf200) {
    ScriptedHost host;
    ASSERT_EQ(sk_git_paths(host.raw(), {"checkout", "HEAD"}, numbered(401), SK_ENV_LITERAL_PATHSPECS), 0);
    ASSERT_EQ(host.runs.size(), 3u);
    const std::vector<size_t> sizes{200, 200, 1};
    size_t next = 0;
    for (size_t i = 0; i < 3; ++i) {
        const SkArgs& argv = host.runs[i];
        // Two command words and "--" come before the paths, so the runs have 203, 203 and 4
        // arguments. The "--" keeps git from reading a path as an option or revision.
        ASSERT_EQ(argv.size(), 3 + sizes[i]);
        EXPECT_EQ(argv[0], "checkout");
        EXPECT_EQ(argv[1], "HEAD");
        EXPECT_EQ(argv[2], "--");
        for (size_t j = 3; j < argv.size(); ++j) EXPECT_EQ(argv[j], "p" + std::to_string(next++));
        EXPECT_EQ(host.envs[i], SK_ENV_LITERAL_PATHSPECS);
    }
    EXPECT_EQ(next, 401u);

    host.runs.clear();
    // No paths is a success without a git run, and exactly 200 must not be followed by an empty
    // second batch.
    EXPECT_EQ(sk_git_paths(host.raw(), {"add"}, {}, {}), 0);
    EXPECT_TRUE(host.runs.empty());
    EXPECT_EQ(sk_git_paths(host.raw(), {"add"}, numbered(200), {}), 0);
    EXPECT_EQ(host.runs.size(), 1u);

    // The first run that fails ends the batches.
    host.runs.clear();
    host.answer = [&](const SkArgs&, SkRun& r) {
        // The current call is already recorded, so this fails the second batch. 1000 paths would
        // need five runs; the three after the failure must not start.
        r.code = host.runs.size() == 2 ? 1 : 0;
        return 0;
    };
    EXPECT_EQ(sk_git_paths(host.raw(), {"add"}, numbered(1000), {}), -1);
    EXPECT_EQ(host.runs.size(), 2u);
    EXPECT_EQ(host.error, "git add failed: exit 1");
}

TEST(SourceKeeperGit, OnlyHostKind2IsServed) {
    for (const SkHostKind kind : {SK_HOST_KIND_0, SK_HOST_KIND_1}) {
        ScriptedHost host;
        host.table.kind = kind;
        EXPECT_EQ(sk_host_check(host.raw()), -1);
        EXPECT_EQ(host.error, "The source keeper can't work with host kind " + std::to_string(kind) +
                                  "; this launcher's hosts are kind 2.");
        // The kind is checked before git is reached, which is why no run is recorded even though
        // paths were given.
        EXPECT_EQ(sk_git_paths(host.raw(), {"add"}, numbered(3), {}), -1);
        EXPECT_TRUE(host.runs.empty());
    }
    ScriptedHost host;
    EXPECT_EQ(sk_host_check(host.raw()), 0);
    EXPECT_EQ(host.error, "");
}

TEST(SourceKeeperGit, ChangedFilesAreTheNonEmptyStatusLines) {
    ScriptedHost host;
    host.answer = [](const SkArgs&, SkRun& r) {
        // The trim takes the leading blank of the first line, so " M a" arrives as "M a" while
        // later lines keep their columns. Callers can't cut the path at a fixed offset in the
        // first entry.
        r.out = " M a\n?? b\n\nD  c\n";
        return 0;
    };
    SkList lines{"stale"};
    EXPECT_EQ(sk_changed_files(host.raw(), lines), 3);
    // The whole listing is trimmed, as every sk_git answer is.
    EXPECT_THAT(lines, ElementsAre("M a", "?? b", "D  c"));
    EXPECT_EQ(host.runs.back(), SK_GIT_STATUS);

    host.answer = [](const SkArgs&, SkRun& r) {
        r.out = "\n";
        return 0;
    };
    EXPECT_EQ(sk_changed_files(host.raw(), lines), 0);
    EXPECT_TRUE(lines.empty());
    host.answer = [](const SkArgs&, SkRun& r) {
        r.code = 128;
        return 0;
    };
    // A failure empties the list too, so old names can't pass for the current changes; -1 sets it
    // apart from the 0 of an unchanged checkout.
    lines = {"stale"};
    EXPECT_EQ(sk_changed_files(host.raw(), lines), -1);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(host.error, "git status failed: exit 128");
}

TEST(SourceKeeperText, FormattingReachesTheHost) {
    ScriptedHost host;
    EXPECT_EQ(sk_fmt("%s: %.12s %lu", "signing", "0123456789abcdef", 7ul), "signing: 0123456789ab 7");
    EXPECT_EQ(sk_fmt("%s", ""), "");
    // The result has 5002 characters, so the formatter has to size its buffer to the text.
    const std::string longText(5000, 'z');
    EXPECT_EQ(sk_fmt("<%s>", longText.c_str()), "<" + longText + ">");
    sk_logf(host.raw(), "settle: removed %s left by the interrupted move", "/x/index.lock");
    sk_failf(host.raw(), "%.12s is not a commit here.", "-not-a-commit-at-all");
    EXPECT_THAT(host.logged, ElementsAre("settle: removed /x/index.lock left by the interrupted move"));
    EXPECT_EQ(host.error, "-not-a-commi is not a commit here.");
}

TEST(SourceKeeperText, PathsJoinTheCheckout) {
    ScriptedHost host;
    EXPECT_EQ(sk_here(host.raw(), "a/b"), "/home/u/Kestro/app/a/b");
    EXPECT_EQ(sk_here(host.raw(), "/x/y"), "/x/y");
    // An empty path yields the checkout with its separator still appended.
    EXPECT_EQ(sk_here(host.raw(), ""), "/home/u/Kestro/app/");
    // With another separator, the slashes inside the relative path are converted as well as the
    // joining one.
    host.table.sep = '\\';
    host.table.app = "C:\\app";
    EXPECT_EQ(sk_here(host.raw(), "a/b"), "C:\\app\\a\\b");
}

TEST(SourceKeeperText, TrimmedTokensAndObjectNames) {
    EXPECT_EQ(sk_trimmed("\t\r\n  a b \n"), "a b");
    EXPECT_EQ(sk_trimmed(" \t\r\n"), "");
    // The UTF-8 no-break space stays, because trimming knows only the four ASCII characters.
    EXPECT_EQ(sk_trimmed("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");

    // The cursor moves past leading separators, the token and one separator after it. Runs of
    // separators therefore give no empty tokens, and the trailing blanks end in nullopt with the
    // cursor used up.
    std::string_view cursor = "  abc def\tghi  ";
    std::vector<std::string> tokens;
    while (auto token = sk_token(cursor, ' ')) tokens.emplace_back(*token);
    EXPECT_THAT(tokens, ElementsAre("abc", "def\tghi"));
    EXPECT_TRUE(cursor.empty());
    cursor = "x,,y";
    EXPECT_EQ(sk_token(cursor, ','), "x");
    EXPECT_EQ(cursor, ",y");
    EXPECT_EQ(sk_token(cursor, ','), "y");
    EXPECT_TRUE(cursor.empty());
    EXPECT_EQ(sk_token(cursor, ','), std::nullopt);
    cursor = ",,,";
    EXPECT_EQ(sk_token(cursor, ','), std::nullopt);

    EXPECT_EQ(sk_object_name(std::string(40, 'a')), 1);
    // Only the form is checked, 40 or 64 lower-case hex digits, not whether such an object exists.
    EXPECT_EQ(sk_object_name(std::string(64, '0')), 1);
    EXPECT_EQ(sk_object_name("0123456789abcdef0123456789abcdef01234567"), 1);
    for (const std::string& bad :
         {std::string(40, 'A'), std::string(39, 'a'), std::string(41, 'a'), std::string(63, 'a'), std::string(65, 'a'),
          std::string(39, 'a') + "g", std::string(39, 'a') + " ", std::string(), std::string(39, 'a') + '\0'})
        EXPECT_EQ(sk_object_name(bad), 0) << bad;
}

TEST(SourceKeeperLists, GrowthSearchAndLines) {
    SkList list;
    sl_add(list, "b");
    // Capacity starts at 16 and doubles when full: the 17th item takes it to 32.
    EXPECT_EQ(list.capacity(), 16u);
    for (int i = 0; i < 15; ++i) sl_add(list, "x");
    EXPECT_EQ(list.capacity(), 16u);
    sl_add(list, "y");
    EXPECT_EQ(list.capacity(), 32u);

    // Signed bytes would put 0xc3 before "a". The lookups below get the list in this same order.
    SkList sorted{"\xc3\xa9", "b", "\x7f", "a"};
    std::sort(sorted.begin(), sorted.end(),
              [](const std::string& a, const std::string& b) { return sk_str_cmp(a, b) < 0; });
    EXPECT_THAT(sorted, ElementsAre("a", "b", "\x7f", "\xc3\xa9"));  // bytes unsigned: 0xc3 after 0x7f
    EXPECT_LT(sk_str_cmp("ab", "abc"), 0);
    EXPECT_GT(sk_str_cmp("\x80", "a"), 0);
    EXPECT_EQ(sk_str_cmp("same", "same"), 0);
    for (const auto& item : sorted) EXPECT_EQ(sl_sorted_has(sorted, item), 1);
    EXPECT_EQ(sl_sorted_has(sorted, "c"), 0);
    EXPECT_EQ(sl_sorted_has(sorted, ""), 0);
    EXPECT_EQ(sl_sorted_has(SkList{}, "a"), 0);

    SkList lines;
    sk_split_lines("one\n\ntwo\r\nthree", lines);
    EXPECT_THAT(lines, ElementsAre("one", "two\r", "three"));
    // Lines are appended and empty ones dropped, so two bare newlines leave the three entries as
    // they were. A carriage return stays part of its line.
    sk_split_lines("\n\n", lines);
    EXPECT_EQ(lines.size(), 3u);
}
