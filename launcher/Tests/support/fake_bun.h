#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kestro::test {

// A stand-in Bun, a POSIX sh script, for the failure modes a real one can't
// be made to show. When $FAKE_BUN_CALLS names a folder, each call is noted in
// a numbered folder inside it. "install" runs the sh script $FAKE_BUN_HOOK
// when that file exists, else makes node_modules/electron/package.json and
// exits 0; a path ending in ".mjs" is run as a sh script, with the arguments
// after it; "--version" prints 1.4.6; anything else fails with exit 2.
// Scripts run with PATH=/usr/bin:/bin.
void writeFakeBun(const std::filesystem::path& file);

// One call of the fake, as it saw it.
struct FakeBunCall {
    std::vector<std::string> args;
    std::filesystem::path cwd;                // symbolic links resolved
    std::map<std::string, std::string> env;   // exactly what it was given (the shell's own PWD left out)
};

// The calls noted in the folder, in order.
std::vector<FakeBunCall> fakeBunCalls(const std::filesystem::path& folder);

}  // namespace kestro::test
