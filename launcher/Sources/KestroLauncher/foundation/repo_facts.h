#pragma once

#include "foundation/shell.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What a start asks of its checkout's repository: the common and git folders,
// the places of info/exclude and the index, HEAD, its tree and its short
// name, read in one
// git run on the first ask and kept while nothing can have moved HEAD. The
// launcher keeps them from the start's first git work (it holds the instance
// lock) until just before the application runs. Any program that ends in the
// meantime, other than a git command that leaves HEAD where it is, forgets
// what was read.
//
// A start may also read ahead: the other questions it is about to ask of the
// repository run side by side at once, and their answers are kept the same
// way, until any program other than a git command that changes nothing ends,
// or the launcher changes a file of the checkout itself (it then forgets).
namespace kestro::RepoFacts {

// Keeps the facts of the checkout at `app` from now on. Keeping the same
// checkout again keeps what was read; another forgets it.
void keep(const std::filesystem::path& app);
// Stops keeping them and forgets what was read.
void stop();
// Forgets what was read; the next ask reads it again.
void forget();
// Forgets only the answers the ignore rules shape (the untracked files a
// status lists), after a change of info/exclude; the rest stays.
void forgetUntracked();

// What a git command with these arguments may change in the repository.
enum class Reach {
    nothing,  // reads only
    notHead,  // may write objects, notes or the index, but never moves a branch, HEAD or the places
    anything,
};
Reach reachOf(const std::vector<std::string>& arguments);

// Marks the programs this thread runs in its scope as git commands of that reach.
class Reaching {
public:
    explicit Reaching(Reach reach);
    ~Reaching();
    Reaching(const Reaching&) = delete;
    Reaching& operator=(const Reaching&) = delete;

private:
    Reach outer_;
};

// Told by Shell that a program ended: forgets what its reach may have changed.
void programEnded() noexcept;

// Runs git with the given arguments in the kept checkout, with no extra environment.
using Runner = std::function<ShellResult(const std::vector<std::string>& arguments)>;

// git's whole result for a query that the kept facts or a read-ahead answer,
// when it is one, runs in the kept checkout with no extra environment, and
// the answer could be had (read with `run` when the facts weren't yet). None
// otherwise: git has to run.
std::optional<ShellResult> answer(const std::vector<std::string>& arguments,
                                  const std::optional<std::filesystem::path>& cwd, bool extraEnv, const Runner& run);

// Runs git in the kept checkout with `input` on its standard input.
using InputRunner = std::function<ShellResult(const std::vector<std::string>& arguments, std::string_view input)>;

// Starts reading the facts and these queries of the kept checkout, and HEAD's
// note in each of `notesRefs` (answering `notes --ref <ref> show <HEAD's
// commit>`). A run of git costs about as much as any other, side by side or
// not: the objects asked for (`rev-parse --verify --quiet <name>^{commit}`,
// `show <revision>:<path>` and the notes) are read by one `cat-file --batch`
// once the facts are known, and every other query runs on its own. What the
// batch does not find plainly (a missing note, a path that is no file) is
// left to git. Nothing when no checkout is kept.
void readAhead(const InputRunner& run, const std::vector<std::vector<std::string>>& queries,
               const std::vector<std::string>& notesRefs);

// How many times the facts were read by git in this process (tests).
int reads();

}  // namespace kestro::RepoFacts
