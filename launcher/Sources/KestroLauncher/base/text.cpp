#include "base/text.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace kestro {

namespace {

bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the white-space character at the start of text, or 0.
size_t leadingSpaceLength(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    if (text.empty()) return 0;
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return isWhiteSpace(b0) ? 1 : 0;
    if (b0 == 0xC2 && text.size() >= 2) {
        const char32_t c = ((b0 & 0x1F) << 6) | (byte(1) & 0x3F);
        return (byte(1) & 0xC0) == 0x80 && isWhiteSpace(c) ? 2 : 0;
    }
    if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && text.size() >= 3) {
        if ((byte(1) & 0xC0) != 0x80 || (byte(2) & 0xC0) != 0x80) return 0;
        const char32_t c = ((b0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        return isWhiteSpace(c) ? 3 : 0;
    }
    return 0;
}

// Length of the white-space character at the end of text, or 0.
size_t trailingSpaceLength(std::string_view text) {
    // A white-space character is 1 to 3 bytes long; try each length that
    // starts on a character boundary.
    for (size_t n = 1; n <= 3 && n <= text.size(); ++n) {
        const auto lead = static_cast<unsigned char>(text[text.size() - n]);
        if ((lead & 0xC0) == 0x80) continue;  // continuation byte
        return leadingSpaceLength(text.substr(text.size() - n)) == n ? n : 0;
    }
    return 0;
}

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// The UTF-8 sequence that starts at a byte of 0x80 or above: a well-formed
// character (its code point), or the maximal ill-formed subsequence there
// (the bytes that one replacement character stands for).
struct Utf8Sequence {
    size_t length = 1;
    bool valid = false;
    char32_t code = 0;
};

Utf8Sequence utf8SequenceAt(std::string_view bytes, size_t i) {
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(bytes[at]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    }
    if (length == 0) return {};
    // Take continuation bytes while they fit; a sequence cut short ends before
    // the byte that broke it, which is read afresh.
    size_t taken = 1;
    char32_t code = lead & (0x7F >> length);
    while (taken < length && i + taken < bytes.size()) {
        const unsigned char next = byte(i + taken);
        const bool fits = taken == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        if (!fits) break;
        code = (code << 6) | (next & 0x3F);
        ++taken;
    }
    if (taken < length) return {taken, false, 0};
    return {length, true, code};
}

// Characters a terminal or a text view acts on rather than shows: the C1
// controls (CSI, NEL among them) and the bidirectional embeddings, overrides
// and isolates, which reorder what follows them.
bool isHiddenControl(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
    while (size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
    while (size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
    return text;
}

std::string_view trimSpacesTabs(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool hasNonWhitespace(std::string_view text) { return !trimWhitespace(text).empty(); }

std::optional<double> parseDouble(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const char first = text.front();
    if (first == '\0' || first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
    const std::string copy(text);
    char* end = nullptr;
    const double value = strtod_l(copy.c_str(), &end, cLocale());
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

std::string escapeControl(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    const auto hex = [](std::string& out, std::string_view prefix, char32_t value, int width) {
        out += prefix;
        for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
    };
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\\': out += "\\\\"; break;
                default:
                    if (c < 0x20 || c == 0x7F)
                        hex(out, "\\x", c, 2);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        const Utf8Sequence sequence = utf8SequenceAt(text, i);
        if (!sequence.valid) {
            // Each byte of a broken sequence, so that the line stays valid UTF-8 and nothing is lost.
            for (size_t k = 0; k < sequence.length; ++k) hex(out, "\\x", static_cast<unsigned char>(text[i + k]), 2);
        } else if (isHiddenControl(sequence.code)) {
            hex(out, "\\u", sequence.code, 4);
        } else {
            out.append(text.data() + i, sequence.length);
        }
        i += sequence.length;
    }
    return out;
}

std::string decodeUtf8Lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const size_t size = bytes.size();
    size_t i = 0;
    while (i < size) {
        // Copy a run of ASCII at once.
        size_t ascii = i;
        while (ascii < size && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
        out.append(bytes.data() + i, ascii - i);
        i = ascii;
        if (i == size) break;
        const Utf8Sequence sequence = utf8SequenceAt(bytes, i);
        if (sequence.valid)
            out.append(bytes.data() + i, sequence.length);
        else
            out += kReplacement;
        i += sequence.length;
    }
    return out;
}

std::string shortCommit(std::string_view commit) { return std::string(commit.substr(0, 12)); }

std::string hexLower(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string asciiUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

int compareNumeric(std::string_view a, std::string_view b) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t endA = i, endB = j;
            while (endA < a.size() && digit(a[endA])) ++endA;
            while (endB < b.size() && digit(b[endB])) ++endB;
            // By value: without leading zeros, the longer run is the larger number.
            std::string_view x = a.substr(i, endA - i), y = b.substr(j, endB - j);
            while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
            while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (const int order = x.compare(y)) return order < 0 ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
    const int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace kestro
