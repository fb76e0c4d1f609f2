#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// A bundle's information list: the text values of Contents/Info.json. A value
// that is not a JSON string (Boolean, number, null, array, object) is missing.
class InfoList {
public:
    InfoList() = default;

    // A JSON object; anything else (not JSON, an array, …) gives an empty list.
    static InfoList parse(std::string_view json);
    // A missing or unreadable file gives an empty list.
    static InfoList read(const std::filesystem::path& file) noexcept;

    // The text of the key, exactly as written; none when missing or not text.
    std::optional<std::string> text(std::string_view key) const;
    bool empty() const { return values_.empty(); }

private:
    std::map<std::string, std::string, std::less<>> values_;
};

// Stands in for an application bundle: a "<Name>.app" folder holding
// Contents/MacOS/<executable> and Contents/Info.json.
class Bundle {
public:
    // The bundle at a ".app" folder, its information list read now.
    static Bundle at(const std::filesystem::path& appFolder);

    // The bundle of an executable: the ".app" folder when the executable sits in
    // <X>.app/Contents/MacOS/, else the executable's own folder with no information list.
    static Bundle ofExecutable(const std::filesystem::path& executable);

    // The running executable's bundle, found from the kernel's link to it; made once.
    static const Bundle& main();

    // The running executable, symbolic links resolved; empty when the kernel won't say.
    static std::filesystem::path executablePath();

    // The ".app" folder, or the executable's folder when it is in none.
    const std::filesystem::path& url() const { return url_; }
    bool isAppBundle() const { return isApp_; }
    const InfoList& info() const { return info_; }

private:
    std::filesystem::path url_;
    bool isApp_ = false;
    InfoList info_;
};

}  // namespace kestro
