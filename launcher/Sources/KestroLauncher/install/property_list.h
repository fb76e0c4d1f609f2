#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace kestro {

// A property list file (an application's Info.plist), in the XML or binary
// form it was found in; the old text form can't be read here.
class PropertyList {
public:
    enum class Format { xml, binary };

    // Reads and parses the file. Throws PlatformError: domain "posix" when it
    // can't be read, "plist" when it is not a property list of either form.
    static PropertyList read(const std::filesystem::path& file);

    Format format() const { return format_; }
    bool isDictionary() const;
    // Replaces or adds a text value of the top-level dictionary.
    void setText(std::string_view key, std::string_view value);
    // Writes the list over the file in place, in the form it was read in.
    // Throws PlatformError.
    void writeOver(const std::filesystem::path& file) const;

private:
    struct Node;
    PropertyList(std::shared_ptr<Node> root, Format format) : root_(std::move(root)), format_(format) {}
    std::shared_ptr<Node> root_;
    Format format_;
};

}  // namespace kestro
