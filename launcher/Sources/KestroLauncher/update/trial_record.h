#pragma once

#include <cstdint>
#include <filesystem>

namespace kestro {

// What this machine remembers of launcher updates started on trial, kept in
// <root>/launcher-trial.json as {"candidate":C,"attempts":A,"refused":R} and a line feed.
struct TrialRecord {
    int64_t candidate = 0;  // build last started on trial
    int64_t attempts = 0;   // how often that build was started on trial
    int64_t refused = 0;    // build refused here

    bool operator==(const TrialRecord&) const = default;

    // <root>/launcher-trial.json
    static std::filesystem::path file(const std::filesystem::path& root);

    // Never fails: a missing, unreadable or malformed file reads as all zero,
    // and a member that is missing, no number or below 1 as 0.
    static TrialRecord read(const std::filesystem::path& root);

    // The file's exact bytes.
    std::string text() const;

    // Writes the record durably (synced file, rename, synced folder). A
    // failure is logged and otherwise ignored.
    void write(const std::filesystem::path& root) const;

    // --recovery: when a build is refused here, it may be tried again.
    static void clearRefused(const std::filesystem::path& root);
};

}  // namespace kestro
