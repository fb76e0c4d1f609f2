/*
 * Sets up what the counts tests run against: a recorder working on a temporary directory, with its
 * environment and clock supplied by the test. CountsRoot wires these into a SetupReport; its
 * helpers write the consent files and read the queue back from the same directory. The forking
 * helper stands apart from that, and lets several processes loose on shared files at the same
 * moment.
 */
#pragma once

// A setup-counts recorder on an isolated root of the test's own, with the
// locale given by the test (never this machine's) and an injectable clock.

#include "counts/setup_report.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kestro::test {

using Variables = std::map<std::string, std::string>;

// The map is moved into the lambda, so the lookup outlives its argument. A name not in the map
// gives no value, which differs from a variable set to an empty string.
inline EnvLookup lookupIn(Variables values) {
    return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
        const auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

// A machine outside every opt-in region.
inline Variables newYork() { return {{"TZ", "America/New_York"}, {"LANG", "en_US.UTF-8"}, {"HOME", "/nonexistent"}}; }
inline Variables paris() { return {{"TZ", "Europe/Paris"}, {"LANG", "en_US.UTF-8"}, {"HOME", "/nonexistent"}}; }

struct CountsRoot {
    explicit CountsRoot(Variables env = newYork(), bool selfHosted = false)
        : env(std::move(env)), selfHosted(selfHosted) {
        report = make();
    }

    // Another call gives a second recorder on the same directory, as a relaunch would. The clock
    // lambda keeps `this`, so no recorder may outlive its CountsRoot.
    std::unique_ptr<SetupReport> make() const {
        LauncherPaths paths;
        paths.root = dir.path();
        paths.isolated = true;
        auto made = std::make_unique<SetupReport>(paths, [hosted = selfHosted] { return hosted; }, lookupIn(env));
        made->seams.now = [this] { return now.load(); };
        return made;
    }

    std::filesystem::path root() const { return dir.path(); }
    std::filesystem::path data() const { return dir / "kestro-home"; }
    std::filesystem::path telemetry() const { return data() / "telemetry"; }

    void preferences(const std::string& json) const { writeFile(data() / "preferences.json", json); }
    void consentGen(const std::string& gen) const {
        writeFile(telemetry() / "anonymous-counts-consent", R"({"gen":")" + gen + R"("})");
    }

    // A missing file and an empty one both give an empty list; test for the file itself where that
    // matters.
    std::vector<std::string> queue() const {
        const std::filesystem::path file = dir / "setup-counts.jsonl";
        if (!std::filesystem::exists(file)) return {};
        return SetupReport::lines(readFile(file));
    }

    TempDir dir;
    Variables env;
    bool selfHosted;
    std::atomic<int64_t> now = 1700000000000;  // the sender's thread reads it too
    // Declared last so that it is destroyed first, while the clock and directory it uses still
    // exist.
    std::unique_ptr<SetupReport> report;
};

// Runs `body` in `count` forked children released at once; each child's
// standard output comes back. The test program must run one thread.
template <typename Body>
std::vector<std::string> inChildrenAtOnce(int count, Body body) {
    int gate[2];
    if (::pipe(gate) != 0) return {};
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < count; ++i) {
        int out[2];
        if (::pipe(out) != 0) break;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            ::close(out[0]);
            char byte;
            // Blocks until every write end of the gate is closed, then read returns 0. A child
            // that kept its own copy open would wait for ever; the loop repeats only on an error
            // such as an interrupted call.
            while (::read(gate[0], &byte, 1) < 0) {
            }
            const std::string said = body(i);
            const ssize_t written = ::write(out[1], said.data(), said.size());
            ::_exit(written == static_cast<ssize_t>(said.size()) ? 0 : 1);
        }
        ::close(out[1]);
        children.emplace_back(pid, out[0]);
    }
    ::close(gate[0]);
    ::close(gate[1]);  // releases them all
    std::vector<std::string> said;
    for (const auto& [pid, fd] : children) {
        std::string text;
        char buffer[256];
        // Read to the end before waiting for the child: one blocked on a full pipe would not exit.
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        said.push_back(text);
    }
    return said;
}

}  // namespace kestro::test
