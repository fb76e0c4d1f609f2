#pragma once

// What the installer tests share: the application's pin file, an engaged
// anti-rollback record, and padding that makes a download worth cutting.

#include "LauncherUI/app_release.h"
#include "foundation/paths.h"
#include "install/app_pins.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace kestro::test {

inline void writeAppPins(const LauncherPaths& paths, const nlohmann::json& pins) {
    writeFile(kestro::Install::appPinFile(paths), pins.dump());
}

// Records one release in the anti-rollback record at the root, which then counts as engaged.
inline void engageRecord(const LauncherPaths& paths) {
    std::filesystem::create_directories(paths.root);
    KarStatement statement;
    statement.key_id = "test-key";
    statement.ns = "kestro";
    statement.branch = "main";
    statement.generation = 1;
    std::string why;
    ASSERT_EQ(kar_admit(paths.root.string(), "test-key=pinned", "kestro", "main", 1, &statement, 1, why), 0) << why;
    ASSERT_EQ(kar_engaged(paths.root.string()), 1);
}

// Hex digits that compress poorly, for files that must be some kilobytes long in an archive too.
inline std::string padding(size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(bytes, '0');
    for (char& c : text) c = digits[random() % 16];
    return text;
}

}  // namespace kestro::test
