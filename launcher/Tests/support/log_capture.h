#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestro::test {

// The lines of a log's text, without their time stamps.
std::vector<std::string> logMessages(std::string_view text);

// What the shared logger writes while the capture lives. The first capture in
// a test program makes the process's shared logger, on a file of its own.
class LogCapture {
public:
    LogCapture();

    // The messages logged since the capture began, one per line, without their time stamps.
    std::vector<std::string> messages() const;
    // Those of them that start with the prefix.
    std::vector<std::string> messages(std::string_view prefix) const;

private:
    size_t start_;
};

}  // namespace kestro::test
