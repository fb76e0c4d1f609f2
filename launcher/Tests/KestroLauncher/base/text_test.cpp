#include "base/clock_text.h"
#include "base/text.h"

#include <clocale>
#include <cmath>
#include <gtest/gtest.h>

using namespace kestro;

TEST(Text, WhitespaceTrimTakesUnicodeWhiteSpaceFromBothEndsOnly) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {" \t\n\r\v\f", ""},
        {"  a b  ", "a b"},
        {"\u00a0\u0085x\u2028\u3000", "x"},
        {"\u2000\u200a\u202f\u205f\u1680y\u2029", "y"},
        {"\u200bz\u200b", "\u200bz\u200b"},  // zero-width space is not white space
        {"é\u00a0", "é"},
        {"\xc2", "\xc2"},  // a cut sequence is kept
        {"a\xe2\x80", "a\xe2\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(trimWhitespace(c.in), c.out) << c.in;
    EXPECT_EQ(trimSpacesTabs(" \t a\n \t"), "a\n");
    EXPECT_EQ(trimSpacesTabs("\u00a0a"), "\u00a0a");
    EXPECT_FALSE(hasNonWhitespace(" \u3000\n"));
    EXPECT_TRUE(hasNonWhitespace(" . "));
}

TEST(Text, NumbersParseAsInTheCLocaleWhateverTheProcessLocale) {
    // Under a German locale, strtod would read "2,5" and refuse "2.5".
    const char* old = std::setlocale(LC_ALL, nullptr);
    const std::string saved = old ? old : "C";
    const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"2.5", 2.5},       {"+3", 3.0},         {"-1e3", -1000.0}, {"0x10", 16.0}, {"inf", INFINITY},
        {"2,5", std::nullopt}, {"", std::nullopt}, {" 1", std::nullopt}, {"\t1", std::nullopt},
        {"1 ", std::nullopt},  {"1s", std::nullopt}, {"abc", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDouble(c.text), c.value) << c.text;
    EXPECT_EQ(parseDouble(std::string_view("1\0" "2", 3)), std::nullopt);
    EXPECT_TRUE(std::isnan(parseDouble("nan").value()));
    std::setlocale(LC_ALL, saved.c_str());
    if (!german) GTEST_SKIP() << "no de_DE.UTF-8 locale here; C-locale cases passed";
}

TEST(Text, EscapeControlKeepsOutsideTextOnOneLine) {
    EXPECT_EQ(escapeControl("a\nb\r\tc\\\x01\x7f é"), "a\\nb\\r\\tc\\\\\\x01\\x7f é");
    // What a terminal or a text view would act on rather than show, and bytes that are no UTF-8.
    const struct {
        std::string in, out;
    } cases[] = {
        {"csi\u009b31m nel\u0085 first\u0080 last\u009f", "csi\\u009b31m nel\\u0085 first\\u0080 last\\u009f"},
        {"\u00a0\u00a9", "\u00a0\u00a9"},                          // the characters after the C1 controls pass
        {"evil\u202egnp.exe", "evil\\u202egnp.exe"},
        {"\u202a\u202b\u202c\u202d", "\\u202a\\u202b\\u202c\\u202d"},
        {"\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
        {"\u2029\u202f\u2065\u206a", "\u2029\u202f\u2065\u206a"},  // neighbours of the ranges pass
        {"lone \x9b[31m", "lone \\x9b[31m"},                       // a C1 byte without its lead
        {"\xc2", "\\xc2"},                                         // a lead cut off at the end
        {"\xc2\x1b", "\\xc2\\x1b"},                                // a lead before a C0 control
        {"\xc0\x9b \xe0\x82\x9b", "\\xc0\\x9b \\xe0\\x82\\x9b"},   // overlong forms of U+009B
        {"\xe2\x80x", "\\xe2\\x80x"},                              // cut short, the next byte read afresh
        {"\xed\xa0\x80 \xf4\x90\x80\x80 \xff", "\\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 \\xff"},
        {"h\u00e9 \u2026 \U0001F600", "h\u00e9 \u2026 \U0001F600"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeControl(c.in), c.out) << hexLower(c.in);
    EXPECT_EQ(hexLower(std::string("\x00\xff\x1a", 3)), "00ff1a");
}

TEST(Text, LossyDecodingReplacesEachBrokenSequenceOnce) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {"plain ascii\n", "plain ascii\n"},
        {"h\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", "h\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"},  // é … 😀
        {"\xA9llo", r + "llo"},                     // the start of a two-byte character cut off
        {"ab\xE2\x80", "ab" + r},                   // a character cut at the end: one replacement
        {"\xF0\x9F\x98x", r + "x"},                 // cut short, the next byte read afresh
        {"\xFF\xFE", r + r},                        // bytes that never start a character
        {"\xC0\xAF", r + r},                        // overlong form
        {"\xED\xA0\x80", r + r + r},                // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.text) << hexLower(c.bytes);
}

TEST(Text, AsciiCaseChangesOnlyAsciiLetters) {
    EXPECT_EQ(asciiLower("HTTPS://Ex.COM/\xC3\x89"), "https://ex.com/\xC3\x89");
    EXPECT_EQ(asciiUpper("0a1b-c2d3 \xC3\xA9z"), "0A1B-C2D3 \xC3\xA9Z");
    EXPECT_TRUE(equalsIgnoringAsciiCase("Content-Range", "content-RANGE"));
    EXPECT_FALSE(equalsIgnoringAsciiCase("Content-Range", "Content-Rang"));
    EXPECT_FALSE(equalsIgnoringAsciiCase("\xC3\xA9", "\xC3\x89"));
}

TEST(Text, NumericOrderComparesDigitRunsByValue) {
    const std::pair<const char*, const char*> ascending[] = {
        {"30.9.0", "30.10.1"},
        {"9.0.0", "10.0.0"},
        {"30.10.1", "30.10.1-beta.1"},           // what ends first comes first
        {"30.10.1-alpha.1", "30.10.1-beta.1"},
        {"30.10.1-beta.2", "30.10.1-beta.10"},
        {"1.2.3", "1.2.3.0"},
        {"30.010.1", "30.10.1"},                 // equal by value: byte order decides
        {"99999999999999999999.0.0", "100000000000000000000.0.0"},
        {"a", "b"},
        {"", "0"},
    };
    for (const auto& [lower, higher] : ascending) {
        EXPECT_LT(compareNumeric(lower, higher), 0) << lower << " < " << higher;
        EXPECT_GT(compareNumeric(higher, lower), 0) << higher << " > " << lower;
    }
    EXPECT_EQ(compareNumeric("30.10.1", "30.10.1"), 0);
    EXPECT_EQ(compareNumeric("", ""), 0);
    EXPECT_LT(compareNumeric("007", "8"), 0);
}

TEST(ClockText, IsoTimesAreUtcWithAndWithoutMilliseconds) {
    using namespace std::chrono;
    const system_clock::time_point t{milliseconds(1738326896789)};  // 2025-01-31T12:34:56.789Z
    EXPECT_EQ(isoTimeMillis(t), "2025-01-31T12:34:56.789Z");
    EXPECT_EQ(isoTimeSeconds(t), "2025-01-31T12:34:56Z");
    EXPECT_EQ(isoTimeMillis(system_clock::time_point{milliseconds(5)}), "1970-01-01T00:00:00.005Z");
}

TEST(ClockText, SecondsHaveOneDecimalAndAFullStopWhateverTheProcessLocale) {
    const char* old = std::setlocale(LC_ALL, nullptr);
    const std::string saved = old ? old : "C";
    const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(secondsText(0), "0.0");
    EXPECT_EQ(secondsText(1.25), "1.2");  // to the nearest even, as printf does
    EXPECT_EQ(secondsText(2.96), "3.0");
    EXPECT_EQ(secondsText(12345.06), "12345.1");
    std::setlocale(LC_ALL, saved.c_str());
    if (!german) GTEST_SKIP() << "no de_DE.UTF-8 locale here; C-locale cases passed";
}
