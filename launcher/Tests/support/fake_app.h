#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestro::test {

// The fake application built beside the tests (fake_app/README.md has its scenario steps).
std::filesystem::path fakeApp();

// Steps joined as the value of KESTRO_FAKE_APP_SCENARIO.
std::string fakeAppScenario(const std::vector<std::string>& steps);

// What the fake application received, as its record file holds it: one
// JSON object per line, of the kind given or of every kind.
std::vector<nlohmann::json> recorded(const std::filesystem::path& record,
                                     const std::optional<std::string>& op = std::nullopt);

}  // namespace kestro::test
