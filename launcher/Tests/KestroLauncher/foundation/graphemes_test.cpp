/*
 * Checks that firstGraphemes cuts a UTF-8 string after a number of user-visible characters, never
 * inside a sequence of code points that belongs together.
 */
#include "foundation/graphemes.h"

#include <gtest/gtest.h>
#include <string>

using namespace kestro;

TEST(Graphemes, CutsBetweenWhatTheUserSeesAsCharacters) {
    const std::string e = "e\u0301";                          // e + combining acute
    const std::string flag = "\U0001F1E9\U0001F1EA";            // two regional indicators
    const std::string family = "\U0001F469\u200D\U0001F467";    // woman, joiner, girl
    const std::string hangul = "\u1100\u1161\u11A8";            // one syllable of conjoining jamo
    struct Case {
        std::string text;
        size_t count;
        std::string expected;
    };
    // A count past the end returns the whole text and 0 returns nothing. In flag + flag, four
    // regional indicators follow each other and pair up two by two, so a count of 1 keeps two.
    const Case cases[] = {
        {"abc", 2, "ab"},
        {"abc", 3, "abc"},
        {"abc", 10, "abc"},
        {"abc", 0, ""},
        {"", 5, ""},
        {"a" + e + "b", 2, "a" + e},
        {e + e + e, 2, e + e},
        {flag + flag, 1, flag},
        {family + "x", 1, family},
        {hangul + "x", 1, hangul},
        {"a\r\nb", 2, "a\r\n"},
        {"\u00fcber", 1, "\u00fc"},
    };
    for (const auto& c : cases) EXPECT_EQ(firstGraphemes(c.text, c.count), c.expected) << c.text << " " << c.count;
}
