#include "Platform/bundle.h"

#include "base/files.h"

#include <nlohmann/json.hpp>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// A few keys and values; anything near this size is no information list.
constexpr uint64_t kMaxBytes = 1 << 20;

}  // namespace

InfoList InfoList::parse(std::string_view json) {
    InfoList list;
    const auto document = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return list;
    for (const auto& [key, value] : document.items())
        if (value.is_string()) list.values_.emplace(key, value.get<std::string>());
    return list;
}

InfoList InfoList::read(const fs::path& file) noexcept {
    try {
        if (auto bytes = readFileIfExists(file, kMaxBytes)) return parse(*bytes);
    } catch (...) {
        // Unreadable (a folder in its place, no access, no memory): no information list.
    }
    return {};
}

std::optional<std::string> InfoList::text(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

Bundle Bundle::at(const fs::path& appFolder) {
    Bundle bundle;
    bundle.url_ = appFolder;
    bundle.isApp_ = true;
    bundle.info_ = InfoList::read(appFolder / "Contents" / "Info.json");
    return bundle;
}

Bundle Bundle::ofExecutable(const fs::path& executable) {
    const fs::path macos = executable.parent_path();
    const fs::path contents = macos.parent_path();
    const fs::path app = contents.parent_path();
    if (macos.filename() == "MacOS" && contents.filename() == "Contents" && app.extension() == ".app")
        return at(app);
    Bundle bundle;
    bundle.url_ = macos;
    return bundle;
}

fs::path Bundle::executablePath() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : path;
}

const Bundle& Bundle::main() {
    // Leaked on purpose: threads may still read it while the process ends.
    static const Bundle& bundle = *new Bundle(ofExecutable(executablePath()));
    return bundle;
}

}  // namespace kestro
