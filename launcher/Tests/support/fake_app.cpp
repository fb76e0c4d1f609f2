/*
 * Joins scenario steps into newline-ended text, and reads the received messages back from the
 * record file in the order they were written.
 */
#include "fake_app.h"

#include <fstream>

namespace kestro::test {

std::filesystem::path fakeApp() { return KESTRO_FAKE_APP; }

std::string fakeAppScenario(const std::vector<std::string>& steps) {
    std::string joined;
    for (const auto& step : steps) joined += step + "\n";
    return joined;
}

std::vector<nlohmann::json> recorded(const std::filesystem::path& record, const std::optional<std::string>& op) {
    std::vector<nlohmann::json> messages;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        // Skips the other records, such as "signal 15"; a missing file gives an empty list.
        if (!line.starts_with("recv ")) continue;
        // Throws when a received line isn't JSON.
        nlohmann::json message = nlohmann::json::parse(line.substr(5));
        if (!op || message.value("op", "") == *op) messages.push_back(std::move(message));
    }
    return messages;
}

}  // namespace kestro::test
