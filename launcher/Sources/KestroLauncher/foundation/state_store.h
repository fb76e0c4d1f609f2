#pragma once

#include "foundation/paths.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// What the launcher remembers about the installed application between runs,
// kept in <home>/launcher-state.json. A fresh state has no field; fields may be
// named in designated initialisers.
struct LauncherState {
    std::optional<std::string> bunLockHash{};   // SHA-256 of bun.lock when packages were last installed
    std::optional<std::string> preparedHead{};  // commit the prepare script last ran for
    std::optional<std::string> installedAt{};   // ISO 8601 UTC, whole seconds
    std::optional<std::string> bundleCommit{};
    std::optional<std::string> bundleHistory{};
    std::optional<std::string> bundleHistorySha256{};
    std::optional<std::string> bundleReadyAt{};  // set once, like installedAt
    std::optional<std::string> bundleTree{};
    std::optional<std::string> bundleBranch{};

    bool operator==(const LauncherState&) const = default;

    // One JSON object of the present fields as strings, keys sorted, pretty-printed.
    std::string encode() const;
    // All or nothing: none unless the text is a JSON object whose known keys
    // all hold strings. Unknown keys are ignored.
    static std::optional<LauncherState> decode(std::string_view json);

    static std::filesystem::path file(const LauncherPaths& paths) { return paths.home() / "launcher-state.json"; }
    // The home's state; fresh when the file is missing, unreadable or undecodable.
    static LauncherState load(const LauncherPaths& paths);
    // Writes the whole state atomically to the home's file; a failure is ignored.
    void save(const LauncherPaths& paths) const noexcept;
};

// The one holder of the current state. Every change is made and saved whole
// under its lock, so the file always holds a complete state.
class StateStore {
public:
    explicit StateStore(LauncherState state = {}) : state_(std::move(state)) {}

    // A copy, taken under the lock.
    LauncherState current() const;

    // Edits the state and saves it to the home of `paths`, under the lock.
    void update(const LauncherPaths& paths, const std::function<void(LauncherState&)>& edit);

    // Takes the state of another home's file (after a switch of server); saves nothing.
    void reload(const LauncherPaths& paths);

    // Drops the package facts when <home>/app/bun.lock is no longer the file
    // they were recorded for (changed, gone or unreadable).
    void forgetDepsIfLockMoved(const LauncherPaths& paths);
    // Tests only, never set in a launcher: runs once bun.lock is hashed, before
    // the state is looked at again.
    std::function<void()> afterLockHashed;

private:
    mutable std::mutex lock_;
    LauncherState state_;
};

}  // namespace kestro
