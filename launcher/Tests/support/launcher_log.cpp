/*
 * Reads the part of a launcher's log that a test cares about and checks it by the starts of its
 * lines, reporting through gtest without ending the test.
 */
#include "launcher_log.h"

#include "log_capture.h"
#include "temp_dir.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace kestro::test {

std::vector<std::string> logLinesSince(const std::filesystem::path& file, size_t from) {
    // A missing file gives no lines; an offset past the file's end makes substr throw.
    return logMessages(std::filesystem::exists(file) ? readFile(file).substr(from) : "");
}

long lineAt(const std::vector<std::string>& lines, const std::string& start) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); }) -
           lines.begin();
}

void expectLogged(const std::vector<std::string>& lines, const std::vector<std::string>& starts, bool inOrder,
                  const std::string& context) {
    auto from = lines.begin();
    for (size_t i = 0; i < starts.size(); ++i) {
        const auto found = std::find_if(inOrder ? from : lines.begin(), lines.end(),
                                        [&](const std::string& line) { return line.starts_with(starts[i]); });
        if (found == lines.end()) {
            ADD_FAILURE() << starts[i] << (inOrder && i > 0 ? " not logged after " + starts[i - 1] : " not logged")
                          << "\n" << context;
            // `from` stays after the last line found, so one missing entry doesn't make the later
            // ones fail too.
            continue;
        }
        from = found + 1;
    }
}

}  // namespace kestro::test
