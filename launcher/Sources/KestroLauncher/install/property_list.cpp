/*
 * Loads a property list into a libplist tree, lets text values of its top dictionary be changed
 * and writes it back. The form found on reading picks the parser and is remembered, so that
 * writing picks the matching serialiser. Copies of a PropertyList share one tree, so a change made
 * through one shows in the others.
 */
#include "install/property_list.h"

#include "base/errors.h"
#include "base/files.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <plist/plist.h>
#include <string>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// Foundation's code for a property list that can't be parsed.
constexpr int kUnreadable = 3840;

}  // namespace

// Owns the tree: plist_free releases the root with its children, and copying is ruled out because
// it would free them twice.
struct PropertyList::Node {
    explicit Node(plist_t plist) : plist(plist) {}
    ~Node() { plist_free(plist); }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    plist_t plist;
};

PropertyList PropertyList::read(const fs::path& file) {
    // Electron's is a few kilobytes.
    constexpr uint64_t kMaxBytes = 16 << 20;
    const std::string bytes = readFile(file, kMaxBytes);
    const auto unreadable = [&] {
        return PlatformError("plist", kUnreadable, file.string() + " is not a property list in XML or binary form.");
    };
    // libplist takes 32-bit lengths, so the size is checked before it is narrowed.
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) throw unreadable();
    const auto size = static_cast<uint32_t>(bytes.size());
    const bool binary = plist_is_binary(bytes.data(), size) != 0;
    plist_t parsed = nullptr;
    if (binary)
        plist_from_bin(bytes.data(), size, &parsed);
    else
        plist_from_xml(bytes.data(), size, &parsed);
    // A null tree is the sign of failure for both parsers.
    if (!parsed) throw unreadable();
    return PropertyList(std::make_shared<Node>(parsed), binary ? Format::binary : Format::xml);
}

bool PropertyList::isDictionary() const { return plist_get_node_type(root_->plist) == PLIST_DICT; }

// The root must be a dictionary, which isDictionary tells. The dictionary takes ownership of the
// new node. Both texts are copied to get the terminated strings the C functions need, so a zero
// byte inside one would end it there.
void PropertyList::setText(std::string_view key, std::string_view value) {
    plist_dict_set_item(root_->plist, std::string(key).c_str(), plist_new_string(std::string(value).c_str()));
}

void PropertyList::writeOver(const fs::path& file) const {
    char* out = nullptr;
    uint32_t size = 0;
    if (format_ == Format::binary)
        plist_to_bin(root_->plist, &out, &size);
    else
        plist_to_xml(root_->plist, &out, &size);
    if (!out) throw PlatformError("plist", kUnreadable, "Could not write " + file.string() + " as a property list.");
    // Copied so that libplist's buffer can be released before the file work, which may throw.
    const std::string bytes(out, size);
    if (format_ == Format::binary)
        plist_to_bin_free(out);
    else
        plist_to_xml_free(out);

    // In place, keeping the file's mode; never through a symbolic link.
    UniqueFd fd = openForWriting(file, O_WRONLY | O_TRUNC);
    if (!writeAll(fd.get(), bytes)) throw PlatformError::fromErrno(errno, "Could not write " + file.string());
    // Closing can report a write failure that the writes themselves did not.
    if (const int code = fd.close()) throw PlatformError::fromErrno(code, "Could not write " + file.string());
}

}  // namespace kestro
