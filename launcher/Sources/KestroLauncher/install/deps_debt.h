#pragma once

#include "foundation/git_tool.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kestro {

// Packages the application says it owes: the record kestro-deps-repair.json it
// writes into its checkout's git folder. After a successful install the
// launcher claims the record by renaming it to
// kestro-deps-repair.json.launcher-<pid> and removes it only when neither
// HEAD nor the record changed meanwhile; a claim left by a launcher that died
// is put back by the next read.
struct DepsDebt {
    enum class Outcome {
        settled,               // the install stands
        changedDuringInstall,  // HEAD moved or the record was written again: the install does not count
    };

    bool owed = false;
    std::optional<std::filesystem::path> url{};  // the record's path; none when it can't be vouched for
    std::optional<std::string> record{};         // the bytes read before the install
    std::string why{};                           // the reason, for log lines; empty when nothing is owed

    bool operator==(const DepsDebt&) const = default;

    // The record of the checkout `app`. Doubt counts as owed: a git folder
    // that can't be found, a claim that can't be put back, a record that
    // can't be read. Never throws.
    static DepsDebt read(const GitTool& git, const std::filesystem::path& app);

    // After a successful install: takes the record away when it still holds
    // the bytes read before and HEAD is still `head`. Never throws.
    Outcome discharge(const GitTool& git, const std::filesystem::path& app,
                      const std::optional<std::string>& head) const;
};

}  // namespace kestro
