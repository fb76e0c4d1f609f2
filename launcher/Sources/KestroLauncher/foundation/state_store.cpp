#include "foundation/state_store.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/sha256.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

namespace kestro {

namespace {

using Field = std::optional<std::string> LauncherState::*;

constexpr std::pair<const char*, Field> fields[] = {
    {"bunLockHash", &LauncherState::bunLockHash},
    {"preparedHead", &LauncherState::preparedHead},
    {"installedAt", &LauncherState::installedAt},
    {"bundleCommit", &LauncherState::bundleCommit},
    {"bundleHistory", &LauncherState::bundleHistory},
    {"bundleHistorySha256", &LauncherState::bundleHistorySha256},
    {"bundleReadyAt", &LauncherState::bundleReadyAt},
    {"bundleTree", &LauncherState::bundleTree},
    {"bundleBranch", &LauncherState::bundleBranch},
};

}  // namespace

std::string LauncherState::encode() const {
    // nlohmann's objects keep their keys sorted.
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [key, field] : fields)
        if (const auto& value = this->*field) document[key] = *value;
    // Throws for text that is not UTF-8; save() then writes nothing.
    return document.dump(2) + "\n";
}

std::optional<LauncherState> LauncherState::decode(std::string_view json) {
    const auto document = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return std::nullopt;
    LauncherState state;
    for (const auto& [key, field] : fields) {
        const auto found = document.find(key);
        if (found == document.end()) continue;
        if (!found->is_string()) return std::nullopt;
        state.*field = found->get<std::string>();
    }
    return state;
}

LauncherState LauncherState::load(const LauncherPaths& paths) {
    // Nine short texts: anything near this size was not written here.
    constexpr uint64_t kMaxBytes = 1 << 20;
    // Unreadable or damaged: a fresh state, so the next preparation runs in full.
    const FileRead read = readRegularFile(file(paths), kMaxBytes);
    if (read.kind == FileRead::notRegular || read.kind == FileRead::tooLarge)
        log("launcher: ignoring " + escapeControl(file(paths).string()) + ": " + read.reason());
    if (read)
        if (auto state = decode(read.bytes)) return *state;
    return {};
}

void LauncherState::save(const LauncherPaths& paths) const noexcept {
    try {
        writeFileAtomic(file(paths), encode());
    } catch (...) {
        // The state stays in memory and is written again with the next change.
    }
}

LauncherState StateStore::current() const {
    std::lock_guard guard(lock_);
    return state_;
}

void StateStore::update(const LauncherPaths& paths, const std::function<void(LauncherState&)>& edit) {
    std::lock_guard guard(lock_);
    edit(state_);
    state_.save(paths);
}

void StateStore::reload(const LauncherPaths& paths) {
    LauncherState state = LauncherState::load(paths);
    std::lock_guard guard(lock_);
    state_ = std::move(state);
}

void StateStore::forgetDepsIfLockMoved(const LauncherPaths& paths) {
    const std::optional<std::string> recorded = current().bunLockHash;
    if (!recorded) return;
    // Hashed without the lock: bun.lock may be large.
    std::optional<std::string> digest;
    try {
        digest = sha256File(paths.app() / "bun.lock");
    } catch (const Error&) {
        // Gone or unreadable: the recorded install no longer counts.
    }
    if (afterLockHashed) afterLockHashed();
    if (digest == recorded) return;
    std::lock_guard guard(lock_);
    // A hash recorded meanwhile belongs to a newer install; keep it.
    if (state_.bunLockHash != recorded) return;
    log("prepare: bun.lock moved, so the installed dependencies no longer count");
    state_.bunLockHash.reset();
    state_.preparedHead.reset();
    state_.save(paths);
}

}  // namespace kestro
