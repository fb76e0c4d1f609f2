#pragma once

// Reading a launcher's log file from a test that ran the launcher as a process.

#include <filesystem>
#include <string>
#include <vector>

namespace kestro::test {

// The lines written to the log file after its first `from` bytes, without their time stamps.
std::vector<std::string> logLinesSince(const std::filesystem::path& file, size_t from);

// The index of the first line that starts with the text; the end when none does.
long lineAt(const std::vector<std::string>& lines, const std::string& start);

// Each of the lines starts a line of the log; with `inOrder`, each one after
// the line found for the one before it. `context` goes with each failure.
void expectLogged(const std::vector<std::string>& lines, const std::vector<std::string>& starts, bool inOrder,
                  const std::string& context);

}  // namespace kestro::test
