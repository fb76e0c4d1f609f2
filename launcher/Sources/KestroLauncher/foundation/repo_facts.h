#pragma once

#include "foundation/shell.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What a start asks of its checkout's repository: the common and git folders,
// the places of info/exclude and the index, HEAD and its tree, read in one
// git run on the first ask and kept while nothing can have moved HEAD. The
// launcher keeps them from the start's first git work (it holds the instance
// lock) until just before the application runs. Any program that ends in the
// meantime, other than a git command that only reads, forgets what was read.
namespace kestro::RepoFacts {

// Keeps the facts of the checkout at `app` from now on; nothing is read yet.
void keep(const std::filesystem::path& app);
// Stops keeping them and forgets what was read.
void stop();
// Forgets what was read; the next ask reads it again.
void forget();

// Whether a git command with these arguments leaves HEAD and the repository's
// places as they are.
bool onlyReads(const std::vector<std::string>& arguments);

// Marks the programs this thread runs in its scope as git commands that only read.
class OnlyReading {
public:
    OnlyReading();
    ~OnlyReading();
    OnlyReading(const OnlyReading&) = delete;
    OnlyReading& operator=(const OnlyReading&) = delete;
};

// Told by Shell that a program ended: forgets what was read, unless the
// program only read.
void programEnded() noexcept;

// git's standard output for a query the kept facts answer, when it is one,
// runs in the kept checkout with no extra environment, and the facts could be
// had (read with `run`, git with the given arguments in the checkout, when
// they weren't). None otherwise: git has to run.
using Runner = std::function<ShellResult(const std::vector<std::string>& arguments)>;
std::optional<std::string> answer(const std::vector<std::string>& arguments,
                                  const std::optional<std::filesystem::path>& cwd, bool extraEnv, const Runner& run);

// How many times the facts were read by git in this process (tests).
int reads();

}  // namespace kestro::RepoFacts
