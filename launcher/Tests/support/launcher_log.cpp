#include "launcher_log.h"

#include "log_capture.h"
#include "temp_dir.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace kestro::test {

std::vector<std::string> logLinesSince(const std::filesystem::path& file, size_t from) {
    return logMessages(std::filesystem::exists(file) ? readFile(file).substr(from) : "");
}

long lineAt(const std::vector<std::string>& lines, const std::string& start) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); }) -
           lines.begin();
}

void expectLogged(const std::vector<std::string>& lines, const std::vector<std::string>& starts, bool inOrder,
                  const std::string& context) {
    const long end = static_cast<long>(lines.size());
    for (size_t i = 0; i < starts.size(); ++i) {
        const long at = lineAt(lines, starts[i]);
        EXPECT_LT(at, end) << starts[i] << "\n" << context;
        if (inOrder && i > 0) {
            EXPECT_LT(lineAt(lines, starts[i - 1]), at) << starts[i - 1] << " before " << starts[i] << "\n" << context;
        }
    }
}

}  // namespace kestro::test
