#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestro::test {

// The fake application built beside the tests (fake_app/README.md has its scenario steps).
std::filesystem::path fakeApp();

// Steps joined as the value of KESTRO_FAKE_APP_SCENARIO.
std::string fakeAppScenario(const std::vector<std::string>& steps);

}  // namespace kestro::test
