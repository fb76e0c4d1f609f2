/*
 * Answers repeated git queries about one kept repository from memory, so that git needn't be
 * started for each. One rev-parse run reads the facts about HEAD and the repository's places, and
 * readAhead starts further queries on other threads before they are asked for. answer() hands out
 * either kind, waiting for a read under way, and gives none whenever git should be asked directly.
 * Two generation counters, moved when a command that may have changed something ends, keep stale
 * results from being handed out.
 */
#include "foundation/repo_facts.h"

#include "foundation/paths.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>

namespace kestro::RepoFacts {

namespace fs = std::filesystem;

namespace {

// The values index Facts, and parse fills that array line by line, so this order must match the
// order of the arguments in kRead.
enum Fact { commonDir, gitDir, exclude, index, head, tree, shortHead, factCount };

// The one run that reads them all, in the order of Fact.
const std::vector<std::string> kRead{"rev-parse", "--path-format=absolute", "--git-common-dir", "--absolute-git-dir",
                                     "--git-path", "info/exclude", "--git-path", "index", "HEAD", "HEAD^{tree}",
                                     "--short=7", "HEAD"};

struct Query {
    std::vector<std::string> arguments;
    Fact fact;
};

// The queries of a start that the facts answer exactly as git would (the
// folders as absolute paths, which every caller takes as they come).
const std::array<Query, 9> kQueries{{
    {{"rev-parse", "HEAD"}, head},
    {{"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, head},
    {{"rev-parse", "HEAD^{tree}"}, tree},
    {{"rev-parse", "--git-common-dir"}, commonDir},
    {{"rev-parse", "--path-format=absolute", "--git-common-dir"}, commonDir},
    {{"rev-parse", "--absolute-git-dir"}, gitDir},
    {{"rev-parse", "--git-path", "info/exclude"}, exclude},
    {{"rev-parse", "--git-path", "index"}, index},
    {{"rev-parse", "--short=7", "HEAD"}, shortHead},
}};

using Facts = std::array<std::string, factCount>;
using Result = std::optional<ShellResult>;  // none: git could not be started

// A read that is under way or done, with the counter's value when it was registered. The result
// counts only while that counter still has the same value.
struct Pending {
    std::shared_future<Result> result;
    uint64_t generation;
};

// Shared by all threads, with the lock guarding every other member. Git is never run, nor a future
// waited for, while it is held.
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

    // The caller must hold the lock. Clearing the map doesn't disturb a thread already waiting,
    // which has its own copy of the shared future; the moved counter makes it discard the result.
    void forgetAnswersHeld() {
        ++answersGeneration;
        ahead.clear();
    }
    // The caller must hold the lock. Whatever can move HEAD can change the other answers too, so
    // both counters move.
    void forgetHeld() {
        forgetAnswersHeld();
        ++headGeneration;
        factsRead.reset();
        facts.reset();
        unavailable = false;
    }
    // The kept folder was standardised when it was stored, so only the asked one needs it. With no
    // folder kept, this is false for every path.
    bool keeps(const fs::path& cwd) const { return app && standardisedPath(cwd) == *app; }
};

State& state() {
    static State& shared = *new State;  // threads may still run git at exit
    return shared;
}

// Per thread, so a background read that declares itself harmless doesn't hide a real change made
// by another thread. Outside a Reaching scope a command counts as able to change anything.
thread_local Reach reaching = Reach::anything;

// Accepts exactly one non-empty line per fact, each ended by a line break, and nothing after them.
// A folder name with a line break in it would add a line and shift the rest, so the whole read is
// refused then.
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

// Reach::nothing matters here: otherwise the end of this very run would count as a change and
// outdate the result it just read. An exception becomes none, so the caller has a value to fulfil
// its promise with.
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
        // The first asker leaves its promise in factsRead and becomes the reader; those that come
        // while it runs find that entry and wait on the same future, so one git run serves them
        // all.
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
        // The lock is free while git runs, so other threads can join the wait or forget the facts
        // meanwhile.
        Result read = runReading(run, kRead);
        {
            const std::lock_guard held(s.lock);
            ++s.reads;
        }
        // Set on failure as well, or the threads waiting for it would never wake with a plain
        // none.
        mine->set_value(std::move(read));
    }
    std::optional<Facts> facts = parse(pending.result.get());
    const std::lock_guard held(s.lock);
    // Kept only when nothing ended meanwhile that could have moved HEAD; a
    // read another thread began before that is not this ask's answer.
    if (pending.generation == s.headGeneration) {
        // A failed parse is remembered through unavailable, so later asks go straight to git
        // instead of repeating a read that can't succeed until something changes.
        s.facts = facts;
        s.unavailable = !facts;
    } else if (!mine) {
        return std::nullopt;
    }
    // The reader may use its own result even when the generation has moved, as its run began
    // within this ask; it just isn't kept for others.
    return facts;
}

// Registers the query as read ahead at that generation; the promise to
// fulfil, or none when it is known already or the generation has passed.
std::shared_ptr<std::promise<Result>> registerAhead(State& s, const std::vector<std::string>& arguments,
                                                    uint64_t generation) {
    // Must be called with the lock held. Asking for the same query twice gives the second caller
    // no promise, so each one is run and fulfilled once.
    if (generation != s.answersGeneration || s.ahead.contains(arguments)) return nullptr;
    auto promise = std::make_shared<std::promise<Result>>();
    s.ahead.emplace(arguments, Pending{promise->get_future().share(), generation});
    return promise;
}

// The thread is detached and outlives this call, so it takes copies of the runner and the
// arguments. The promise sits in a shared pointer because a lambda stored in a std::function or
// copied needs copyable captures.
void runAhead(const Runner& run, const std::vector<std::string>& arguments,
              std::shared_ptr<std::promise<Result>> promise) {
    std::thread([run, arguments, promise = std::move(promise)] { promise->set_value(runReading(run, arguments)); })
        .detach();
}

// A query answered from the objects `cat-file --batch` prints.
struct ObjectAsk {
    std::vector<std::string> query;
    // A commit or file has a single name; a note has three, one for each layout its tree may use.
    std::vector<std::string> names;  // the object's names, tried in order
    enum Kind { commit, file, note } kind;
    std::shared_ptr<std::promise<Result>> promise;
};

// Picks out the queries one batch run can serve. A name with a space, tab or line break is left to
// git itself: a line break would split it into two requests, and a space would upset the field
// count of the reply's header.
std::optional<ObjectAsk> objectAsk(const std::vector<std::string>& query) {
    const auto plain = [](std::string_view name) {
        return !name.empty() && name.front() != '-' &&
               std::none_of(name.begin(), name.end(), [](char c) { return c == ' ' || c == '\n' || c == '\t'; });
    };
    if (query.size() == 4 && query[0] == "rev-parse" && query[1] == "--verify" && query[2] == "--quiet" &&
        query[3].ends_with("^{commit}") && plain(query[3]))
        return ObjectAsk{.query = query, .names = {query[3]}, .kind = ObjectAsk::commit, .promise = nullptr};
    if (query.size() == 2 && query[0] == "show" && query[1].find(':') != std::string::npos && plain(query[1]))
        return ObjectAsk{.query = query, .names = {query[1]}, .kind = ObjectAsk::file, .promise = nullptr};
    return std::nullopt;
}

// One name's entry in `cat-file --batch` output.
struct BatchEntry {
    bool missing = false;  // "<name> missing"; neither this nor an object: ambiguous or the like
    std::optional<std::string> oid, type, contents;
};

// The output, one entry per name asked; none when it doesn't read whole.
std::optional<std::vector<BatchEntry>> parseBatch(std::string_view out, size_t count) {
    std::vector<BatchEntry> entries;
    while (entries.size() < count) {
        const size_t end = out.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view header = out.substr(0, end);
        out.remove_prefix(end + 1);
        BatchEntry& entry = entries.emplace_back();
        const size_t first = header.find(' ');
        const size_t second = first == std::string_view::npos ? first : header.find(' ', first + 1);
        // An object's header has exactly three fields, as in "<oid> blob 5". Anything else carries
        // no contents: "HEAD:x missing" sets missing, and another reply leaves the entry blank,
        // which answerOf treats as unanswerable.
        if (second == std::string_view::npos || header.find(' ', second + 1) != std::string_view::npos) {
            entry.missing = header.ends_with(" missing");
            continue;
        }
        size_t size = 0;
        const std::string_view digits = header.substr(second + 1);
        if (digits.empty() ||
            std::from_chars(digits.data(), digits.data() + digits.size(), size).ptr != digits.data() + digits.size())
            return std::nullopt;
        // The contents are cut by the size in the header and not at a line break, since a file may
        // hold many. After them comes one line break that isn't part of the object.
        if (out.size() < size + 1 || out[size] != '\n') return std::nullopt;
        entry.oid = std::string(header.substr(0, first));
        entry.type = std::string(header.substr(first + 1, second - first - 1));
        entry.contents = std::string(out.substr(0, size));
        out.remove_prefix(size + 1);
    }
    // Bytes left over mean that headers and contents were read out of step, so no entry is used.
    if (!out.empty()) return std::nullopt;
    return entries;
}

// What git itself answers the ask, from the entries of its names; none
// where the batch can't say it exactly.
Result answerOf(const ObjectAsk& ask, std::span<const BatchEntry> entries) {
    // For a commit the first entry decides, and a missing one gives status 1 with no output, as
    // --quiet does. For files and notes a missing name leads on to the next, and the first blob
    // wins. A folder is left to git, because show prints a listing for it.
    for (const BatchEntry& entry : entries) {
        if (ask.kind == ObjectAsk::commit) {
            if (entry.missing) return ShellResult{.code = 1, .stdout = {}, .stderr = {}, .stdoutBytes = {}};
            if (entry.type == "commit") return succeeded(*entry.oid + "\n");
            return std::nullopt;
        }
        if (entry.type == "blob") return succeeded(*entry.contents);
        if (!entry.missing) return std::nullopt;
    }
    return std::nullopt;  // a missing note or file: git says so in its own words
}

// Fulfils every ask from one `cat-file --batch`.
void answerFromBatch(const InputRunner& run, const std::vector<ObjectAsk>& asks) {
    // The count must match the lines sent, as parseBatch expects one reply for each.
    std::string input;
    size_t count = 0;
    for (const ObjectAsk& ask : asks)
        for (const std::string& name : ask.names) {
            input += name + "\n";
            ++count;
        }
    std::optional<std::vector<BatchEntry>> entries;
    if (count > 0) {
        const Reaching reading(Reach::nothing);
        try {
            const ShellResult batch = run({"cat-file", "--batch"}, input);
            // A failing status, an exception or output that doesn't parse leaves entries empty,
            // and each ask below is then fulfilled with none.
            if (batch.code == 0) entries = parseBatch(batch.stdoutBytes, count);
        } catch (const std::exception&) {
        }
    }
    // Entries come in the order the names were sent, so each ask takes its own slice: asks with 1,
    // 1 and 3 names take entry 0, entry 1 and entries 2 to 4. Every promise is set, since answer()
    // may already be waiting on it.
    size_t at = 0;
    for (const ObjectAsk& ask : asks) {
        ask.promise->set_value(entries ? answerOf(ask, std::span(*entries).subspan(at, ask.names.size()))
                                       : std::nullopt);
        at += ask.names.size();
    }
}

}  // namespace

void keep(const fs::path& app) {
    State& s = state();
    const fs::path kept = standardisedPath(app);
    const std::lock_guard held(s.lock);
    // Keeping the same folder again retains what is known about it; a different one starts from
    // nothing.
    if (s.app == kept) return;
    s.forgetHeld();
    s.app = kept;
}

// With no folder kept, answer() gives none for every query and readAhead does nothing.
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

// Drops only the answers that depend on untracked or ignored files. The counters stay put, so the
// facts and the other answers read ahead remain usable.
void forgetUntracked() {
    static const std::set<std::string, std::less<>> ignoring{"status", "ls-files", "check-ignore"};
    State& s = state();
    const std::lock_guard held(s.lock);
    std::erase_if(s.ahead, [](const auto& asked) {
        return !asked.first.empty() && ignoring.contains(asked.first.front());
    });
}

// Judges a command by its first argument. One that isn't listed counts as able to change anything,
// which costs a fresh read at worst; a command listed too mildly would let stale answers through.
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
        // Skips --ref and its value to find the subcommand: in "notes --ref x show" index 1 jumps
        // past "x" to "show", which only reads. Any other word found there counts as writing
        // notes, which leaves HEAD where it is.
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

// Scopes nest: each remembers the value it replaced and puts it back, so they must end on the same
// thread, in reverse order.
Reaching::Reaching(Reach reach) : outer_(reaching) { reaching = reach; }
Reaching::~Reaching() { reaching = outer_; }

// Reads the calling thread's reach, so it must run on the thread that declared it, while that
// scope is still open. After a notHead command the facts stay and only the answers read ahead go.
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

// Tries the fixed queries first and then those read ahead. None means that the caller has to run
// git itself.
std::optional<ShellResult> answer(const std::vector<std::string>& arguments, const std::optional<fs::path>& cwd,
                                  bool extraEnv, const Runner& run) {
    // Extra variables could change what git answers, and without a folder the repository is
    // unknown.
    if (extraEnv || !cwd) return std::nullopt;
    State& s = state();
    for (const Query& query : kQueries) {
        if (query.arguments != arguments) continue;
        {
            // The lock is released before readFacts, which takes the same mutex and would
            // otherwise block on itself.
            const std::lock_guard held(s.lock);
            if (!s.keeps(*cwd)) return std::nullopt;
        }
        const std::optional<Facts> facts = readFacts(run);
        if (!facts) return std::nullopt;
        // Puts back the line break that parse took off, so the output matches git's.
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
    // Waited for without the lock, because the thread that fulfils an object query may first need
    // the lock in readFacts.
    Result result = pending.result.get();
    const std::lock_guard held(s.lock);
    // Checked a second time, as a command may have ended during the wait and made the result
    // stale.
    if (pending.generation != s.answersGeneration) return std::nullopt;
    return result;
}

// Registers every query before it returns, so an ask that comes right after finds it pending and
// waits instead of starting git again. Notes are the exception: they need HEAD's hash, and are
// registered later by the background thread.
void readAhead(const InputRunner& runWithInput, const std::vector<std::vector<std::string>>& queries,
               const std::vector<std::string>& notesRefs) {
    const Runner run = [runWithInput](const std::vector<std::string>& arguments) {
        return runWithInput(arguments, {});
    };
    State& s = state();
    uint64_t generation;
    std::vector<std::pair<std::vector<std::string>, std::shared_ptr<std::promise<Result>>>> started;
    std::vector<ObjectAsk> objects;
    {
        // A query that is already registered yields no promise and is skipped. The rest are split:
        // objects share one batch run, and each other query gets a thread and a git run of its
        // own.
        const std::lock_guard held(s.lock);
        if (!s.app) return;
        generation = s.answersGeneration;
        for (const auto& query : queries) {
            auto promise = registerAhead(s, query, generation);
            if (!promise) continue;
            if (std::optional<ObjectAsk> object = objectAsk(query)) {
                object->promise = std::move(promise);
                objects.push_back(std::move(*object));
            } else {
                started.emplace_back(query, std::move(promise));
            }
        }
    }
    for (auto& [query, promise] : started) runAhead(run, query, std::move(promise));
    // Reads the facts first, so the object queries wait for that run too. When the facts can't be
    // read, the notes are left out and the objects are still answered.
    std::thread([runWithInput, run, objects = std::move(objects), notesRefs, generation]() mutable {
        const std::optional<Facts> facts = readFacts(run);
        std::vector<ObjectAsk> asks = std::move(objects);
        // HEAD's notes, under the paths a notes tree may keep them at.
        if (facts) {
            const std::string& commit = (*facts)[head];
            for (const std::string& ref : notesRefs) {
                const std::string tree = (ref.starts_with("refs/notes/") ? ref
                                          : ref.starts_with("notes/")    ? "refs/" + ref
                                                                         : "refs/notes/" + ref) +
                                         ":";
                // The query has to equal, word for word, the arguments a caller will pass, so it
                // holds the ref as given and not the expanded one. For a commit "abcdef" the names
                // end in "abcdef", "ab/cdef" and "ab/cd/ef".
                ObjectAsk note{.query = {"notes", "--ref", ref, "show", commit},
                               .names = {tree + commit, tree + commit.substr(0, 2) + "/" + commit.substr(2),
                                         tree + commit.substr(0, 2) + "/" + commit.substr(2, 2) + "/" +
                                             commit.substr(4)},
                               .kind = ObjectAsk::note,
                               .promise = std::make_shared<std::promise<Result>>()};
                State& s = state();
                const std::lock_guard held(s.lock);
                // Reading the facts took time, so the generation is compared again; a note looked
                // up for an earlier state isn't registered.
                if (generation != s.answersGeneration || s.ahead.contains(note.query)) continue;
                s.ahead.emplace(note.query, Pending{note.promise->get_future().share(), generation});
                asks.push_back(std::move(note));
            }
        }
        answerFromBatch(runWithInput, asks);
    }).detach();
}

// Counts the runs that read the facts, failed ones included; queries read ahead aren't part of it.
int reads() {
    State& s = state();
    const std::lock_guard held(s.lock);
    return s.reads;
}

}  // namespace kestro::RepoFacts
