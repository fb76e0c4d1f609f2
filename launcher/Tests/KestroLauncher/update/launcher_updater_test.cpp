#include "update/launcher_updater.h"

#include <gtest/gtest.h>

using namespace kestro;

TEST(LauncherUpdater, BuildNumberIsAWholeDecimalNumberBetweenSpacesAndTabs) {
    const std::pair<std::optional<std::string_view>, int64_t> cases[] = {
        {"1207", 1207},
        {" \t1207\t ", 1207},
        {"+1207", 1207},
        {"-3", -3},
        {"0042", 42},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", 0},  // overflow
        {"1207\n", 0},               // line breaks are not trimmed
        {"\n1207", 0},
        {"1207.5", 0},
        {"1207a", 0},
        {"12 07", 0},
        {"+-3", 0},
        {"++3", 0},
        {"+", 0},
        {"", 0},
        {" \t ", 0},
        {std::nullopt, 0},
    };
    for (const auto& [text, number] : cases)
        EXPECT_EQ(LauncherUpdater::buildNumber(text), number) << (text ? std::string(*text) : "none");
}
