#include "launcher_log.h"

#include "temp_dir.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace kestro::test {

std::vector<std::string> logLinesSince(const std::filesystem::path& file, size_t from) {
    std::vector<std::string> lines;
    const std::string text = std::filesystem::exists(file) ? readFile(file).substr(from) : "";
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const size_t blank = line.find(' ');
        lines.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
        at = end + 1;
    }
    return lines;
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
