#include "fake_app.h"

namespace kestro::test {

std::filesystem::path fakeApp() { return KESTRO_FAKE_APP; }

std::string fakeAppScenario(const std::vector<std::string>& steps) {
    std::string joined;
    for (const auto& step : steps) joined += step + "\n";
    return joined;
}

}  // namespace kestro::test
