/*
 * Converts between hex text and bytes, and splits a file of test vectors into maps of named
 * fields. Field values stay as text, so a caller that wants bytes passes them through fromHex. Bad
 * hex and unreadable files are reported by exceptions.
 */
#include "support/vectors.h"

#include <fstream>
#include <stdexcept>

#include "base/text.h"

namespace kestro::test {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

}  // namespace

// Each pair of digits makes one byte, high digit first: "1f" gives 1 * 16 + 15 = 31. Empty text
// gives an empty vector.
std::vector<uint8_t> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    std::vector<uint8_t> bytes(hex.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = hexDigit(hex[2 * i]), low = hexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) throw std::invalid_argument("not hex: " + std::string(hex.substr(2 * i, 2)));
        bytes[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return bytes;
}

std::string hexOf(std::span<const uint8_t> bytes) {
    return hexLower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<VectorRecord> readVectorFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::vector<VectorRecord> records;
    VectorRecord current;
    std::string section, line;
    // A record without fields is dropped, so repeated blank lines or headers add nothing.
    auto finish = [&] {
        if (!current.empty()) {
            current["section"] = section;
            records.push_back(std::move(current));
            current.clear();
        }
    };
    while (std::getline(in, line)) {
        const std::string_view text = trimmed(line);
        if (text.empty()) {
            finish();
            continue;
        }
        if (text.front() == '#') continue;
        if (text.front() == '[') {
            // Stored before section changes, since finish stamps the record with the current
            // section.
            finish();
            section = std::string(text.substr(1, text.find(']') - 1));
            continue;
        }
        // "Len = 8" splits at " = " and skips three characters; "Len 8" splits at the first space
        // and skips one. A line with neither becomes a name with an empty value.
        const size_t equals = text.find(" = ");
        const size_t split = equals != std::string_view::npos ? equals : text.find(' ');
        const std::string_view name = text.substr(0, split);
        const std::string_view value =
            split == std::string_view::npos ? std::string_view{} : trimmed(text.substr(split + (equals != std::string_view::npos ? 3 : 1)));
        current[std::string(name)] = std::string(value);
    }
    // The last record may have no blank line after it.
    finish();
    return records;
}

std::filesystem::path cryptographyVectors() { return "/usr/lib/python3/dist-packages/cryptography_vectors"; }

}  // namespace kestro::test
