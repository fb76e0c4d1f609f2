/*
 * Writes a sh script that stands in for Bun and reads back the calls it noted. The script and
 * fakeBunCalls share a folder layout: call n is a folder named n, holding args, cwd and env as
 * text lines. Numbers run from 0 without gaps, which is what lets the reader stop at the first one
 * missing.
 */
#include "fake_bun.h"

#include "temp_dir.h"

#include <sstream>

namespace kestro::test {

namespace fs = std::filesystem;

namespace {

// Each call is built in "<n>.partial" and then renamed, so a numbered folder holds all three files
// once it appears. The environment is saved before PATH is replaced, so it shows the caller's
// PATH.
constexpr const char* kScript = R"script(#!/bin/sh
# A stand-in Bun for tests.
if [ -n "$FAKE_BUN_CALLS" ]; then
    n=0
    while [ -e "$FAKE_BUN_CALLS/$n" ]; do n=$((n + 1)); done
    /bin/mkdir -p "$FAKE_BUN_CALLS/$n.partial"
    for argument in "$@"; do printf '%s\n' "$argument"; done >"$FAKE_BUN_CALLS/$n.partial/args"
    pwd -P >"$FAKE_BUN_CALLS/$n.partial/cwd"
    /usr/bin/env >"$FAKE_BUN_CALLS/$n.partial/env"
    /bin/mv "$FAKE_BUN_CALLS/$n.partial" "$FAKE_BUN_CALLS/$n"
fi
export PATH=/usr/bin:/bin
case "$1" in
--version) echo 1.4.6 ;;
install)
    if [ -n "$FAKE_BUN_HOOK" ] && [ -f "$FAKE_BUN_HOOK" ]; then exec /bin/sh "$FAKE_BUN_HOOK"; fi
    mkdir -p node_modules/electron && printf '{"version":"30.10.1"}\n' >node_modules/electron/package.json
    echo "fake bun: installed"
    ;;
*.mjs) exec /bin/sh "$@" ;;
*)
    echo "fake bun: unsupported $*" >&2
    exit 2
    ;;
esac
)script";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
}

}  // namespace

void writeFakeBun(const fs::path& file) {
    writeFile(file, kScript);
    fs::permissions(file, fs::perms(0755));
}

std::vector<FakeBunCall> fakeBunCalls(const fs::path& folder) {
    std::vector<FakeBunCall> calls;
    for (int n = 0; fs::exists(folder / std::to_string(n)); ++n) {
        const fs::path call = folder / std::to_string(n);
        FakeBunCall made{lines(readFile(call / "args")), {}, {}};
        const auto cwd = lines(readFile(call / "cwd"));
        if (!cwd.empty()) made.cwd = cwd.front();
        for (const std::string& entry : lines(readFile(call / "env"))) {
            // Only the first "=" splits, so "A=b=c" gives A the value "b=c".
            const size_t equals = entry.find('=');
            if (equals != std::string::npos) made.env[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
        made.env.erase("PWD");
        calls.push_back(std::move(made));
    }
    return calls;
}

}  // namespace kestro::test
