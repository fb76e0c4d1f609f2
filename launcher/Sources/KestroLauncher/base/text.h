#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// Trims Unicode White_Space (tabs, line breaks, NEL, no-break and other
// spaces, line and paragraph separators) from both ends of UTF-8 text.
std::string_view trimWhitespace(std::string_view text);

// Trims only spaces and tabs from both ends.
std::string_view trimSpacesTabs(std::string_view text);

// True when the text holds something other than Unicode White_Space.
bool hasNonWhitespace(std::string_view text);

// The whole text as one number the way strtod reads it in the "C" locale,
// whatever the process locale is. Empty text, leading white space or NUL,
// and anything after the number give none.
std::optional<double> parseDouble(std::string_view text);

// Outside text made safe for one log line or terminal line: C0 controls (and
// DEL) become \n, \r, \t or \xHH, the C1 controls and the bidirectional
// embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069) \uHHHH,
// each byte of invalid UTF-8 \xHH; a backslash is doubled.
std::string escapeControl(std::string_view text);

// Bytes read as UTF-8, each maximal ill-formed subsequence replaced by U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

// Lower-case hexadecimal of bytes.
std::string hexLower(std::string_view bytes);

// A commit id as the launcher's texts show it: its first 12 characters.
std::string shortCommit(std::string_view commit);

// ASCII letters changed case; every other byte as it is, whatever the process locale.
std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Orders text the way people read the numbers in it: runs of ASCII digits
// compare by their value (so "30.9.0" comes before "30.10.1"), everything else
// byte by byte, and text that ends first comes first ("30.10.1" before
// "30.10.1-beta.1"). Where that finds no difference ("30.010.1" and
// "30.10.1"), plain byte order decides, so only equal texts compare equal.
// Negative, zero or positive, as a comes before, with or after b.
int compareNumeric(std::string_view a, std::string_view b);

}  // namespace kestro
