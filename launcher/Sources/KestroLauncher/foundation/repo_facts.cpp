#include "foundation/repo_facts.h"

#include "foundation/paths.h"

#include <array>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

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

using Facts = std::array<std::string, factCount>;
using Result = std::optional<ShellResult>;  // none: git could not be started

struct Pending {
    std::shared_future<Result> result;
    uint64_t generation;
};

struct State {
    std::mutex lock;
    std::optional<fs::path> app;
    uint64_t headGeneration = 0;     // moves when HEAD or the places may have moved
    uint64_t answersGeneration = 0;  // moves when anything in the repository may have changed
    std::optional<Pending> factsRead;
    std::optional<Facts> facts;
    bool unavailable = false;  // the read failed (HEAD unborn, no repository): git answers each ask
    std::map<std::vector<std::string>, Pending> ahead;
    int reads = 0;

    void forgetAnswersHeld() {
        ++answersGeneration;
        ahead.clear();
    }
    void forgetHeld() {
        forgetAnswersHeld();
        ++headGeneration;
        factsRead.reset();
        facts.reset();
        unavailable = false;
    }
    bool keeps(const fs::path& cwd) const { return app && standardisedPath(cwd) == *app; }
};

State& state() {
    static State& shared = *new State;  // threads may still run git at exit
    return shared;
}

thread_local Reach reaching = Reach::anything;

std::optional<Facts> parse(const Result& result) {
    if (!result || result->code != 0) return std::nullopt;
    Facts facts;
    std::string_view rest = result->stdoutBytes;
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

Result runReading(const Runner& run, const std::vector<std::string>& arguments) {
    const Reaching reading(Reach::nothing);
    try {
        return run(arguments);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ShellResult succeeded(std::string out) {
    return ShellResult{.code = 0, .stdout = out, .stderr = {}, .stdoutBytes = out};
}

// The facts: kept, read by another thread (waited for), or read now.
std::optional<Facts> readFacts(const Runner& run) {
    State& s = state();
    std::optional<std::promise<Result>> mine;
    Pending pending;
    {
        const std::lock_guard held(s.lock);
        if (s.facts) return s.facts;
        if (s.unavailable) return std::nullopt;
        if (!s.factsRead) {
            mine.emplace();
            s.factsRead = Pending{mine->get_future().share(), s.headGeneration};
        }
        pending = *s.factsRead;
    }
    if (mine) {
        Result read = runReading(run, kRead);
        {
            const std::lock_guard held(s.lock);
            ++s.reads;
        }
        mine->set_value(std::move(read));
    }
    std::optional<Facts> facts = parse(pending.result.get());
    const std::lock_guard held(s.lock);
    // Kept only when nothing ended meanwhile that could have moved HEAD; a
    // read another thread began before that is not this ask's answer.
    if (pending.generation == s.headGeneration) {
        s.facts = facts;
        s.unavailable = !facts;
    } else if (!mine) {
        return std::nullopt;
    }
    return facts;
}

// Registers the query as read ahead at that generation; the promise to
// fulfil, or none when it is known already or the generation has passed.
std::shared_ptr<std::promise<Result>> registerAhead(State& s, const std::vector<std::string>& arguments,
                                                    uint64_t generation) {
    if (generation != s.answersGeneration || s.ahead.contains(arguments)) return nullptr;
    auto promise = std::make_shared<std::promise<Result>>();
    s.ahead.emplace(arguments, Pending{promise->get_future().share(), generation});
    return promise;
}

void runAhead(const Runner& run, const std::vector<std::string>& arguments,
              std::shared_ptr<std::promise<Result>> promise) {
    std::thread([run, arguments, promise = std::move(promise)] { promise->set_value(runReading(run, arguments)); })
        .detach();
}

}  // namespace

void keep(const fs::path& app) {
    State& s = state();
    const fs::path kept = standardisedPath(app);
    const std::lock_guard held(s.lock);
    if (s.app == kept) return;
    s.forgetHeld();
    s.app = kept;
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

Reach reachOf(const std::vector<std::string>& arguments) {
    static const std::set<std::string, std::less<>> reading{
        "rev-parse", "status",   "log",          "cat-file", "diff",         "diff-tree", "diff-index",
        "diff-files", "ls-files", "ls-tree",     "rev-list", "merge-base",   "show",      "for-each-ref",
        "show-ref",  "check-ignore", "--version"};
    static const std::set<std::string, std::less<>> besideHead{"write-tree", "hash-object", "commit-tree",
                                                               "update-index", "add"};
    if (arguments.empty()) return Reach::anything;
    const std::string& command = arguments.front();
    if (command == "notes") {
        for (size_t i = 1; i < arguments.size(); ++i) {
            if (arguments[i] == "--ref") {
                ++i;
                continue;
            }
            if (arguments[i].starts_with("--ref=")) continue;
            return arguments[i] == "show" || arguments[i] == "list" ? Reach::nothing : Reach::notHead;
        }
        return Reach::nothing;  // lists them
    }
    if (reading.contains(command)) return Reach::nothing;
    if (besideHead.contains(command)) return Reach::notHead;
    return Reach::anything;
}

Reaching::Reaching(Reach reach) : outer_(reaching) { reaching = reach; }
Reaching::~Reaching() { reaching = outer_; }

void programEnded() noexcept {
    switch (reaching) {
    case Reach::nothing: return;
    case Reach::notHead: {
        State& s = state();
        const std::lock_guard held(s.lock);
        s.forgetAnswersHeld();
        return;
    }
    case Reach::anything: forget(); return;
    }
}

std::optional<ShellResult> answer(const std::vector<std::string>& arguments, const std::optional<fs::path>& cwd,
                                  bool extraEnv, const Runner& run) {
    if (extraEnv || !cwd) return std::nullopt;
    State& s = state();
    for (const Query& query : kQueries) {
        if (query.arguments != arguments) continue;
        {
            const std::lock_guard held(s.lock);
            if (!s.keeps(*cwd)) return std::nullopt;
        }
        const std::optional<Facts> facts = readFacts(run);
        if (!facts) return std::nullopt;
        return succeeded((*facts)[query.fact] + "\n");
    }

    Pending pending;
    {
        const std::lock_guard held(s.lock);
        if (!s.keeps(*cwd)) return std::nullopt;
        const auto found = s.ahead.find(arguments);
        if (found == s.ahead.end() || found->second.generation != s.answersGeneration) return std::nullopt;
        pending = found->second;
    }
    Result result = pending.result.get();
    const std::lock_guard held(s.lock);
    if (pending.generation != s.answersGeneration) return std::nullopt;
    return result;
}

void readAhead(const Runner& run, const std::vector<std::vector<std::string>>& queries,
               const std::vector<std::string>& notesRefs) {
    State& s = state();
    uint64_t generation;
    std::vector<std::pair<std::vector<std::string>, std::shared_ptr<std::promise<Result>>>> started;
    {
        const std::lock_guard held(s.lock);
        if (!s.app) return;
        generation = s.answersGeneration;
        for (const auto& query : queries)
            if (auto promise = registerAhead(s, query, generation)) started.emplace_back(query, std::move(promise));
    }
    for (auto& [query, promise] : started) runAhead(run, query, std::move(promise));
    // HEAD's notes are asked by commit: read by HEAD at once, and kept under
    // the commit the facts name (nothing can have moved HEAD in between
    // without this generation ending).
    std::vector<std::pair<std::string, std::shared_future<Result>>> notes;
    for (const std::string& ref : notesRefs) {
        auto promise = std::make_shared<std::promise<Result>>();
        notes.emplace_back(ref, promise->get_future().share());
        runAhead(run, {"notes", "--ref", ref, "show", "HEAD"}, std::move(promise));
    }
    std::thread([run, notes = std::move(notes), generation] {
        const std::optional<Facts> facts = readFacts(run);
        if (!facts) return;
        State& s = state();
        const std::lock_guard held(s.lock);
        for (const auto& [ref, result] : notes) {
            const std::vector<std::string> query{"notes", "--ref", ref, "show", (*facts)[head]};
            if (generation == s.answersGeneration && !s.ahead.contains(query))
                s.ahead.emplace(query, Pending{result, generation});
        }
    }).detach();
}

int reads() {
    State& s = state();
    const std::lock_guard held(s.lock);
    return s.reads;
}

}  // namespace kestro::RepoFacts
