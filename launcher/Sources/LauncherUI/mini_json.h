#pragma once

// The strict mini JSON reader of the platform-free modules, and the quoting
// its writers use. The reader takes a byte range holding exactly one value
// (whitespace around it allowed) and builds a tree; it answers none for
// anything else, and also when memory runs out (it never ends the process).
//
// Strictness and its few leniencies, all on purpose:
// - whitespace is TAB, LF, CR and space only; containers nest at most 64 deep;
// - a number is the longest run (at most 63) of "+-0123456789.eE", read as
//   strtod reads it in the "C" locale, whatever the process locale; what
//   strtod leaves unused is dropped ("-" is 0, "1e" is 1);
// - string bytes of 0x20 and up pass unchecked; a lone surrogate escape gives
//   U+FFFD; the escape of U+0000 ends the string there;
// - object members keep their source order, repeated keys included.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum MjKind : int32_t { MJ_NULL = 0, MJ_BOOL = 1, MJ_NUMBER = 2, MJ_STRING = 3, MJ_ARRAY = 4, MJ_OBJECT = 5 };

struct MjValue {
    MjKind kind = MJ_NULL;
    int32_t boolean = 0;             // MJ_BOOL: 1 true, 0 false
    double number = 0;               // MJ_NUMBER
    std::string string;              // MJ_STRING: the decoded bytes, up to the first NUL
    std::vector<MjValue> items;      // MJ_ARRAY elements, or MJ_OBJECT member values in source order
    std::vector<std::string> keys;   // MJ_OBJECT member keys, index for index with items
};

// The value the text holds, or none.
std::unique_ptr<MjValue> mj_parse(std::string_view text);

// The first member of an object with this key (bytes compared), or none: also
// for a null value, one that is not an object, or an empty object. The value
// stays owned by the tree.
const MjValue* mj_get(const MjValue* value, std::string_view key);

// Releases what the value holds and clears it to MJ_NULL. A null value is ignored.
void mj_free_value(MjValue* value);

// The text as a JSON string literal: TAB, LF, CR, '"' and '\' as two-character
// escapes, other bytes below 0x20 as \u00xx (lower-case hex), every other byte
// as it is. None when memory runs out.
std::optional<std::string> mj_quote(std::string_view text);
