#include "foundation/repo_facts.h"

#include "base/text.h"
#include "foundation/paths.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <set>

namespace kestro::RepoFacts {

namespace fs = std::filesystem;

namespace {

enum Fact { commonDir, gitDir, exclude, index, head, tree, factCount };

// The one run that reads them all, in the order of Fact.
const std::vector<std::string> kRead{"rev-parse",          "--path-format=absolute", "--git-common-dir",
                                     "--absolute-git-dir", "--git-path",             "info/exclude",
                                     "--git-path",         "index",                  "HEAD",
                                     "HEAD^{tree}"};

struct Query {
    std::vector<std::string> arguments;
    Fact fact;
};

// The queries of a start that the facts answer exactly as git would (the
// folders as absolute paths, which every caller takes as they come).
const std::array<Query, 8> kQueries{{
    {{"rev-parse", "HEAD"}, head},
    {{"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, head},
    {{"rev-parse", "HEAD^{tree}"}, tree},
    {{"rev-parse", "--git-common-dir"}, commonDir},
    {{"rev-parse", "--path-format=absolute", "--git-common-dir"}, commonDir},
    {{"rev-parse", "--absolute-git-dir"}, gitDir},
    {{"rev-parse", "--git-path", "info/exclude"}, exclude},
    {{"rev-parse", "--git-path", "index"}, index},
}};

struct State {
    std::mutex lock;
    std::optional<fs::path> app;
    uint64_t generation = 0;
    std::optional<std::array<std::string, factCount>> facts;
    bool unavailable = false;  // the read failed (HEAD unborn, no repository): git answers each ask
    int reads = 0;

    void forgetHeld() {
        ++generation;
        facts.reset();
        unavailable = false;
    }
};

State& state() {
    static State& shared = *new State;  // threads may still run git at exit
    return shared;
}

thread_local int readingOnly = 0;

std::optional<std::array<std::string, factCount>> parse(const ShellResult& result) {
    if (result.code != 0) return std::nullopt;
    std::array<std::string, factCount> facts;
    std::string_view rest = result.stdoutBytes;
    for (std::string& fact : facts) {
        const size_t end = rest.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        fact = rest.substr(0, end);
        if (fact.empty()) return std::nullopt;
        rest.remove_prefix(end + 1);
    }
    if (!rest.empty()) return std::nullopt;
    return facts;
}

}  // namespace

void keep(const fs::path& app) {
    State& s = state();
    const std::lock_guard held(s.lock);
    s.forgetHeld();
    s.app = standardisedPath(app);
}

void stop() {
    State& s = state();
    const std::lock_guard held(s.lock);
    s.forgetHeld();
    s.app.reset();
}

void forget() {
    State& s = state();
    const std::lock_guard held(s.lock);
    s.forgetHeld();
}

bool onlyReads(const std::vector<std::string>& arguments) {
    // Commands that may write objects, notes or the index, but never move a
    // branch, HEAD or the repository's places.
    static const std::set<std::string, std::less<>> reading{
        "rev-parse", "status",   "log",         "notes",      "cat-file",     "diff",      "diff-tree",
        "diff-index", "diff-files", "ls-files", "ls-tree",    "rev-list",     "merge-base", "show",
        "write-tree", "for-each-ref", "hash-object", "commit-tree", "update-index", "add",   "check-ignore",
        "show-ref",  "--version"};
    return !arguments.empty() && reading.contains(arguments.front());
}

OnlyReading::OnlyReading() { ++readingOnly; }
OnlyReading::~OnlyReading() { --readingOnly; }

void programEnded() noexcept {
    if (readingOnly > 0) return;
    forget();
}

std::optional<std::string> answer(const std::vector<std::string>& arguments, const std::optional<fs::path>& cwd,
                                  bool extraEnv, const Runner& run) {
    if (extraEnv || !cwd) return std::nullopt;
    const Query* query = nullptr;
    for (const Query& q : kQueries)
        if (q.arguments == arguments) query = &q;
    if (!query) return std::nullopt;

    State& s = state();
    uint64_t generation;
    {
        const std::lock_guard held(s.lock);
        if (!s.app || standardisedPath(*cwd) != *s.app) return std::nullopt;
        if (s.facts) return (*s.facts)[query->fact] + "\n";
        if (s.unavailable) return std::nullopt;
        generation = s.generation;
    }
    std::optional<std::array<std::string, factCount>> facts;
    {
        const OnlyReading reading;
        try {
            facts = parse(run(kRead));
        } catch (const std::exception&) {
        }
    }
    const std::lock_guard held(s.lock);
    ++s.reads;
    // Kept only when nothing ended meanwhile that could have moved HEAD.
    if (s.generation == generation) {
        s.facts = facts;
        s.unavailable = !facts;
    }
    if (!facts) return std::nullopt;
    return (*facts)[query->fact] + "\n";
}

int reads() {
    State& s = state();
    const std::lock_guard held(s.lock);
    return s.reads;
}

}  // namespace kestro::RepoFacts
