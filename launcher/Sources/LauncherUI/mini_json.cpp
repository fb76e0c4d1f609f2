/*
 * Turns a byte range holding one JSON value into an owned tree of records, and writes text out as
 * a JSON string literal. mj_parse sets a cursor at the first byte and calls mj_parse_value, which
 * picks a reader by the next byte; parseContainer calls back into it for each element or member.
 * The readers share that cursor and move it past what they take. A failure at any level goes
 * straight up and mj_parse drops the whole tree, so half-filled records never reach a caller. The
 * helpers let std::bad_alloc pass; mj_parse and mj_quote catch it.
 */
#include "LauncherUI/mini_json.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <new>

namespace {

// Bounds the recursion, and with it the stack. Scalars count as a level too: 64 nested empty
// arrays pass, but a number inside the 64th would be level 65 and fails.
constexpr int kMaxDepth = 64;
// A longer number is not cut short silently: the 64th character stays unread, and as it is neither
// a comma nor a closer the parse fails there.
constexpr size_t kMaxNumberRun = 63;

struct MjParser {
    // Unsigned, so that bytes from 0x80 up compare as large values and not as negative ones below
    // 0x20.
    const unsigned char* at;
    // One past the last byte. The text need not end in NUL, so a read has to be preceded by a
    // check against this.
    const unsigned char* end;
    // Values now open, the current one included.
    int depth;
};

bool isWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

bool isNumberChar(unsigned char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

void skipWhitespace(MjParser* p) {
    while (p->at < p->end && isWhitespace(*p->at)) ++p->at;
}

// The length test comes first to keep memcmp inside the range. What follows the word is not looked
// at: "truex" matches here and fails later at the x.
bool startsWith(const MjParser* p, std::string_view word) {
    return static_cast<size_t>(p->end - p->at) >= word.size() && std::memcmp(p->at, word.data(), word.size()) == 0;
}

// Made once; the process locale (which GTK changes) never reaches the reader.
locale_t cLocale() {
    // If newlocale fails, the null result is kept for the life of the process and parseNumber then
    // refuses every number.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// Splits the code into six-bit groups behind a lead byte that tells the length: 0x20AC becomes E2
// 82 AC. The caller has already replaced surrogates, and a joined pair reaches at most 0x10FFFF.
void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code <= 0xFFFF) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Four hex digits at the cursor, moved past them. 0 when fewer remain or one is no digit.
int mj_read_hex4(MjParser* p, uint32_t* unit) {
    if (p->end - p->at < 4) return 0;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = p->at[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return 0;
        value = (value << 4) | digit;
    }
    // Cursor and result change only after all four digits have passed.
    p->at += 4;
    *unit = value;
    return 1;
}

// The string whose opening quote the cursor has just passed; the cursor ends
// after its closing quote.
std::optional<std::string> mj_parse_string_raw(MjParser* p) {
    // Looks ahead for the closing quote, stepping over escapes in pairs so that \" does not end
    // the string. An unterminated string fails before anything is allocated.
    const unsigned char* scan = p->at;
    while (scan < p->end && *scan != '"') scan += (*scan == '\\' && scan + 1 < p->end) ? 2 : 1;
    if (scan >= p->end) return std::nullopt;

    std::string out;
    // Decoding never lengthens the text (a six-byte escape gives at most three bytes), so this one
    // reservation is enough.
    out.reserve(static_cast<size_t>(scan - p->at));
    while (p->at < p->end) {
        const unsigned char c = *p->at++;
        if (c == '"') {
            // A consumer reads the text up to its first NUL (an escaped U+0000).
            const size_t nul = out.find('\0');
            // Cut only at the closing quote, so the text after the NUL must still be well formed.
            // Keys go through here too.
            if (nul != std::string::npos) out.resize(nul);
            return out;
        }
        if (c < 0x20) return std::nullopt;
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (p->at >= p->end) return std::nullopt;
        switch (*p->at++) {
        case '"': out.push_back('"'); break;
        case '/': out.push_back('/'); break;
        case '\\': out.push_back('\\'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            uint32_t unit;
            if (!mj_read_hex4(p, &unit)) return std::nullopt;
            uint32_t code = unit;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (p->end - p->at >= 6 && p->at[0] == '\\' && p->at[1] == 'u') {
                    p->at += 2;
                    uint32_t low;
                    if (!mj_read_hex4(p, &low)) return std::nullopt;
                    // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The second
                    // escape is used up in either case.
                    code = (low >= 0xDC00 && low <= 0xDFFF) ? 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)
                                                            : 0xFFFD;
                } else {
                    code = 0xFFFD;
                }
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                code = 0xFFFD;
            }
            appendUtf8(out, code);
            break;
        }
        default:
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Declared ahead because parseContainer and mj_parse_value call each other.
int mj_parse_value(MjParser* p, MjValue* target);

int parseContainer(MjParser* p, MjValue* target, bool object) {
    const unsigned char closer = object ? '}' : ']';
    target->kind = object ? MJ_OBJECT : MJ_ARRAY;
    ++p->at;
    skipWhitespace(p);
    // The one place where a closer may come without a value before it; after a comma another item
    // is required, so "[1,]" fails.
    if (p->at < p->end && *p->at == closer) {
        ++p->at;
        return 1;
    }
    for (;;) {
        std::string key;
        if (object) {
            skipWhitespace(p);
            if (p->at >= p->end || *p->at != '"') return 0;
            ++p->at;
            auto read = mj_parse_string_raw(p);
            if (!read) return 0;
            key = std::move(*read);
            skipWhitespace(p);
            if (p->at >= p->end || *p->at != ':') return 0;
            ++p->at;
        }
        MjValue item;
        if (!mj_parse_value(p, &item)) return 0;
        // Value and key are added in the same turn, which keeps both vectors index for index. For
        // an array, keys stays empty.
        target->items.push_back(std::move(item));
        if (object) target->keys.push_back(std::move(key));
        skipWhitespace(p);
        if (p->at >= p->end) return 0;
        const unsigned char next = *p->at++;
        if (next == closer) return 1;
        if (next != ',') return 0;
    }
}

int parseNumber(MjParser* p, MjValue* target) {
    size_t run = 0;
    while (run < kMaxNumberRun && p->at + run < p->end && isNumberChar(p->at[run])) ++run;
    if (run == 0) return 0;
    char buffer[kMaxNumberRun + 1];
    // strtod_l needs a terminated string, which the source range does not promise.
    std::memcpy(buffer, p->at, run);
    buffer[run] = '\0';
    const locale_t locale = cLocale();
    // Fails instead of falling back on the process locale, where the decimal sign may be a comma.
    if (locale == static_cast<locale_t>(nullptr)) return 0;
    target->kind = MJ_NUMBER;
    target->number = strtod_l(buffer, nullptr, locale);
    // Moves by the whole run, not by what strtod_l used: "1-2" reads as 1 with nothing left over.
    p->at += run;
    return 1;
}

// Reads one value into a fresh record. 1 on success, 0 on failure.
int mj_parse_value(MjParser* p, MjValue* target) {
    skipWhitespace(p);
    if (p->at >= p->end) return 0;
    // Lowered again only on success. A failure ends the whole parse, so the count no longer
    // matters then.
    const int taken = p->depth++;
    if (taken >= kMaxDepth) return 0;

    int ok;
    switch (*p->at) {
    case '"': {
        ++p->at;
        auto text = mj_parse_string_raw(p);
        ok = text ? 1 : 0;
        if (ok) {
            target->kind = MJ_STRING;
            target->string = std::move(*text);
        }
        break;
    }
    case 'f':
    case 't':
    case 'n': {
        const std::string_view word = *p->at == 'f' ? "false" : *p->at == 't' ? "true" : "null";
        ok = startsWith(p, word) ? 1 : 0;
        if (ok) {
            p->at += word.size();
            target->kind = word == "null" ? MJ_NULL : MJ_BOOL;
            target->boolean = word == "true" ? 1 : 0;
        }
        break;
    }
    case '[': ok = parseContainer(p, target, false); break;
    case '{': ok = parseContainer(p, target, true); break;
    // Any other byte lands here, and one that cannot be part of a number gives an empty run and
    // fails.
    default: ok = parseNumber(p, target); break;
    }
    if (ok) --p->depth;
    return ok;
}

}  // namespace

std::unique_ptr<MjValue> mj_parse(std::string_view text) {
    try {
        auto value = std::make_unique<MjValue>();
        const auto* start = reinterpret_cast<const unsigned char*>(text.data());
        MjParser parser{start, start + text.size(), 0};
        if (!mj_parse_value(&parser, value.get())) return nullptr;
        skipWhitespace(&parser);
        // Exactly one value is allowed: "1 2" stops at the 2 and gives none.
        if (parser.at != parser.end) return nullptr;
        return value;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

const MjValue* mj_get(const MjValue* value, std::string_view key) {
    if (value == nullptr || value->kind != MJ_OBJECT) return nullptr;
    for (size_t i = 0; i < value->keys.size(); ++i) {
        // Scans from the front, so {"a":1,"a":2} answers 1 for "a".
        if (value->keys[i] == key) return &value->items[i];
    }
    return nullptr;
}

void mj_free_value(MjValue* value) {
    // Only the contents go; the record itself still belongs to its owner.
    if (value != nullptr) *value = MjValue{};
}

std::optional<std::string> mj_quote(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    try {
        std::string out;
        out.reserve(text.size() + 2);
        out.push_back('"');
        for (const char ch : text) {
            // Without the cast, a platform with signed char would take UTF-8 bytes for control
            // characters and index hex with a negative number.
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
            }
        }
        out.push_back('"');
        return out;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}
