/*
 * Checks how text is measured, wrapped, shortened, centred and drawn, using a painter that records
 * the calls made to it. A test builds a Window, takes a Frame from it and passes that Frame to the
 * text functions, then compares byte ranges, cached lines or recorded paint calls with numbers
 * worked out by hand. The arithmetic relies on the painter making a character half as wide as the
 * text size, with an ascent of three quarters of the size. The record builds up inside a Window
 * until it is cleared, so a test that counts calls either clears it first or starts with a new
 * Window.
 */
#include "launcher_ui_window.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace lui;
using namespace kestro::test;
using Op = PaintCall::Op;

namespace {

// Size 10: every character is 5 points wide, a line is 10 high.
constexpr LuiTextStyle kTen = {LUI_FONT_TEXT_400, 10, -0.065f, 0};

// Runs wrap_lines in a new frame and cuts the byte ranges it returns out of text, so a case can be
// compared as plain strings. The array holds 16 lines, so max_lines must not be above 16. The
// caller gets consumed straight from wrap_lines.
std::vector<std::string> wrapped(Window& w, std::string_view text, bool break_words, float width, int max_lines,
                                 int& consumed) {
    Frame f = w.frame(1);
    std::array<Line, 16> lines{};
    const int n = wrap_lines(f, kTen, text, break_words, width, max_lines, lines.data(), consumed);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.emplace_back(text.substr(lines[i].start, lines[i].length));
    return out;
}

}  // namespace

TEST(LuiText, FitPrefixEndsOnACharacterBoundaryAndFits) {
    Window w;
    Frame f = w.frame(1);
    // One-, two-, three- and four-byte characters, 5 points each.
    const std::string text = "a\u00e9\u20ac\U0001D11Eb\u00e9\u20ac\U0001D11E";
    // The reserve is width kept free behind the prefix, so it comes off the maximum before
    // characters are counted. With max 12.5 and reserve 5, 7.5 points are left and one character
    // fits.
    for (float reserve : {0.0f, 5.0f}) {
        for (float max = 0; max <= 50; max += 2.5f) {
            const int n = fit_prefix(f, max, reserve, kTen, text);
            const std::string prefix = text.substr(0, n);
            EXPECT_TRUE(validUtf8(prefix)) << max;
            const float chars = w.painter.width(kTen, prefix) / 5;
            // The expected count is clamped at both ends: max 0 with reserve 5 gives floor(-1),
            // which must count as 0, and max 50 would hold 10 characters where the text has only
            // 8.
            EXPECT_EQ(chars, std::max(0.0f, std::min(8.0f, std::floor((max - reserve) / 5)))) << max << " " << reserve;
        }
    }
    // Broken bytes end the search without looping.
    const std::string broken = "ab\x80\x80\x80\x80\x80\x80" "cd";
    // Twelve points hold two characters. Only the width is checked, because a prefix of broken
    // bytes need not be valid UTF-8.
    const int n = fit_prefix(f, 12, 0, kTen, broken);
    EXPECT_LE(w.painter.width(kTen, broken.substr(0, n)), 12);
    EXPECT_EQ(fit_prefix(f, 100, 0, kTen, ""), 0);
}

TEST(LuiText, WordWrapBreaksAtSpacesAndLineFeeds) {
    const struct {
        std::string text;
        bool break_words;
        float width;
        int max_lines;
        // The expected lines leave out the spaces and line feeds at a break, but spaces that
        // follow a line feed stay, as in "  b". A text ending in a line feed gets one more, empty
        // line. With break_words off a long word overflows its line; with it on, a line still
        // takes at least one character, even at width 1.
        std::vector<std::string> lines;
        // Counts bytes, not characters, and includes the separators dropped at breaks. "a b c d"
        // in two lines consumes 4: "a", space, "b", space. Five two-byte characters consume 10.
        int consumed;
    } cases[] = {
        {"aaa bbb ccc", false, 35, 8, {"aaa bbb", "ccc"}, 11},
        {"aaa  bbb", false, 20, 8, {"aaa", "bbb"}, 8},
        {"aaa bbb   ", false, 100, 8, {"aaa bbb"}, 10},
        {"aaa \nbbb", false, 100, 8, {"aaa", "bbb"}, 8},
        {"aaa\n", false, 100, 8, {"aaa", ""}, 4},
        {"\n\n", false, 100, 8, {"", "", ""}, 2},
        {"a\n  b", false, 100, 8, {"a", "  b"}, 5},
        {"abcdefghijkl xy", false, 25, 8, {"abcdefghijkl", "xy"}, 15},
        {"abcdefghijkl\nxy", false, 25, 8, {"abcdefghijkl", "xy"}, 15},
        {"abcdefghijkl xy", true, 25, 8, {"abcde", "fghij", "kl xy"}, 15},
        {"a b c d", false, 5, 2, {"a", "b"}, 4},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9", true, 12.5f, 8, {"\u00e9\u00e9", "\u00e9\u00e9", "\u00e9"}, 10},
        {"\u20ac\u20ac", true, 1, 8, {"\u20ac", "\u20ac"}, 6},
        {"", false, 100, 8, {}, 0},
        {"aaa bbb", false, 100, 0, {}, 0},
    };
    for (const auto& c : cases) {
        Window w;
        // Starting at -1 shows that wrap_lines sets the value even when it returns no lines, where
        // 0 is expected.
        int consumed = -1;
        EXPECT_EQ(wrapped(w, c.text, c.break_words, c.width, c.max_lines, consumed), c.lines) << c.text;
        EXPECT_EQ(consumed, c.consumed) << c.text;
        EXPECT_TRUE(w.painter.allTextValidUtf8());
    }
}

TEST(LuiText, AWordManyLinesLongCostsItsLinesNotTheirSquare) {
    // One line of an application's output can be far longer than the log box.
    Window w;
    size_t measured = 0;  // characters the host was asked to measure
    w.painter.recordMeasuring = false;
    // Keeps the usual width of half the size, so a character is still 5 points, and counts each
    // character whose width is asked for.
    w.painter.charWidth = [&measured](const LuiTextStyle& s, char32_t) {
        ++measured;
        return s.size / 2;
    };
    const std::string long_word(20000, 'x');
    const std::string text = "ab " + long_word + "\u20ac";
    Frame f = w.frame(1);
    std::vector<Line> lines(400);
    int consumed = 0;
    const int n = wrap_lines(f, kTen, text, true, 300, 400, lines.data(), consumed);
    const size_t cost = measured;

    // 60 characters to a line: "ab", then the word in full lines, then its last 20 and the euro sign.
    ASSERT_EQ(n, 1 + 333 + 1);
    // The word does not fit behind "ab", so it starts on a new line before it is broken. 20000
    // characters are 333 lines of 60 and a rest of 20, which puts the rest at index 334.
    EXPECT_EQ(text.substr(lines[0].start, lines[0].length), "ab");
    for (int i = 1; i <= 333; ++i) EXPECT_EQ(text.substr(lines[i].start, lines[i].length), std::string(60, 'x')) << i;
    EXPECT_EQ(text.substr(lines[334].start, lines[334].length), std::string(20, 'x') + "\u20ac");
    // The text is 3 + 20000 + 3 = 20006 bytes, so the limit below is about one million measured
    // characters. Measuring the whole rest of the word for each line would take about 333 × 10000,
    // or 3.3 million.
    EXPECT_EQ(consumed, static_cast<int>(text.size()));
    // Each line is found by measuring about as much as it holds, not the whole rest of the word.
    EXPECT_LT(cost, 50 * text.size());
}

TEST(LuiText, ClampedWrapShortensTheLastLineAndIsCached) {
    Window w;
    Frame f = w.frame(1);
    WrapCache cache;
    const std::string text = "aaa bbb ccc ddd eee";
    // Seven characters fit in 35 points. The second line has more text behind it, so it gives one
    // of its seven places to the "…": "ccc dd" and the mark are exactly 35 wide.
    wrap_clamped(f, cache, kTen, text, 2, 35);
    ASSERT_EQ(cache.count, 2);
    EXPECT_EQ(wrap_line_text(cache, 0), "aaa bbb");
    EXPECT_EQ(wrap_line_text(cache, 1), "ccc dd\u2026");  // as much of the rest as fits with "…"
    EXPECT_LE(w.painter.width(kTen, wrap_line_text(cache, 1)), 35);

    // Unchanged text, state and width: nothing is measured again.
    w.painter.clear();
    wrap_clamped(f, cache, kTen, text, 2, 35);
    EXPECT_EQ(w.painter.count(Op::MeasureText), 0u);
    // The counter is part of what makes a cached wrap valid, so raising it forces a new wrap even
    // though text and width are the same.
    ++w->counter;  // a new state
    wrap_clamped(f, cache, kTen, text, 2, 35);
    EXPECT_GT(w.painter.count(Op::MeasureText), 0u);
    w.painter.clear();
    // At 60 points the first line takes "aaa bbb ccc" (55), so the rest fits the second line and
    // no "…" is added.
    wrap_clamped(f, cache, kTen, text, 2, 60);
    EXPECT_GT(w.painter.count(Op::MeasureText), 0u);
    EXPECT_EQ(wrap_line_text(cache, 1), "ddd eee");

    // Trailing spaces go before the "…"; a text that fits is left alone.
    const std::string spaced = "aaaaa bbb      cccccc";
    // Eleven characters fit and the "…" takes one, which leaves "aaaaa bbb " with a space at its
    // end. That space is removed before the mark is added.
    wrap_clamped(f, cache, kTen, spaced, 1, 55);
    EXPECT_EQ(wrap_line_text(cache, 0), "aaaaa bbb\u2026");
    const std::string two = "aaa bbb ccc";
    wrap_clamped(f, cache, kTen, two, 2, 35);
    EXPECT_FALSE(cache.is_shortened);
    // A one-word text wider than the width is not broken inside the word.
    const std::string word = "abcdefghijklmnopqrstuvwxyz";
    wrap_clamped(f, cache, kTen, word, 2, 50);
    // The word is 130 points wide in a width of 50, so a cached line can be wider than the width
    // that was asked for.
    ASSERT_EQ(cache.count, 1);
    EXPECT_EQ(wrap_line_text(cache, 0), word);
    // Many lines are capped at the cache's eight; a shortened line stops at its line feed.
    const std::string lines = "a\nb\nc\nd\ne\nf\ng\nh\ni\nj";
    wrap_clamped(f, cache, kTen, lines, 20, 50);
    EXPECT_EQ(cache.count, 8);
    EXPECT_EQ(wrap_line_text(cache, 7), "h\u2026");
}

TEST(LuiText, ShorteningNeverCutsACharacter) {
    Window w;
    Frame f = w.frame(1);
    const std::string text = "\u00e9\u20ac\U0001D11E \u00e9\u20ac\U0001D11E \u00e9\u20ac\U0001D11E";
    // The text has 11 characters, 55 points. The widths run from a single character to more than
    // the whole text, in quarter-character steps, so cuts are tried both on and between character
    // edges.
    for (float width = 5; width <= 60; width += 1.25f) {
        WrapCache cache;
        wrap_clamped(f, cache, kTen, text, 1, width);
        text_end_ellipsis(f, kTen, text, 0, 10, {0, 0, 0, 1}, width);
        int consumed;
        std::array<Line, 8> lines{};
        const int n = wrap_lines(f, kTen, text, true, width, 8, lines.data(), consumed);
        for (int i = 0; i < n; ++i) EXPECT_TRUE(validUtf8(text.substr(lines[i].start, lines[i].length))) << width;
        EXPECT_TRUE(validUtf8(wrap_line_text(cache, 0))) << width;
    }
    // The painter is not cleared in the loop, so this also covers what text_end_ellipsis drew at
    // each width.
    EXPECT_TRUE(w.painter.allTextValidUtf8());
}

TEST(LuiText, EllipsisOnlyWhenTheTextDoesNotFit) {
    const struct {
        std::string text;
        float max;
        // For "abcdef" in 25 points, the mark takes 5 and four characters fill the other 20. "abc
        // defgh" has room for "abc " but loses the space. In 4 points the mark is drawn alone,
        // although it is 5 wide.
        std::string drawn;
    } cases[] = {
        {"abcde", 25, "abcde"},
        {"abcde", 24.995f, "abcde"},  // within a hundredth
        {"abcdef", 25, "abcd\u2026"},
        {"abc defgh", 25, "abc\u2026"},
        {"abcdef", 4, "\u2026"},
    };
    for (const auto& c : cases) {
        Window w;
        Frame f = w.frame(1);
        text_end_ellipsis(f, kTen, c.text, 7, 30, {0, 0, 0, 1}, c.max);
        ASSERT_EQ(w.painter.texts(), std::vector<std::string>{c.drawn}) << c.text;
        EXPECT_EQ(w.painter.drawn(c.drawn)->x, 7);
        EXPECT_EQ(w.painter.drawn(c.drawn)->y, 30);
    }
    // Invisible text is neither measured nor drawn.
    Window w;
    Frame f = w.frame(1);
    // The colour's last value is its alpha. Nearly clear text and empty text must return before
    // they reach the painter, so the whole call list is checked and not just the drawn texts.
    text_end_ellipsis(f, kTen, "abcdef", 0, 0, {0, 0, 0, 0.002f}, 10);
    text_in(f, kTen, "abc", 0, 0, 20, {0, 0, 0, 0.001f});
    text_in(f, kTen, "", 0, 0, 20, {0, 0, 0, 1});
    EXPECT_TRUE(w.painter.calls.empty());
}

TEST(LuiText, LinesAreCentredInTheirBox) {
    Window w;
    Frame f = w.frame(1);
    const LuiTextStyle s = style(LUI_FONT_TEXT_500, 12);  // ascent 9, descent 3
    // The 12-point line leaves 8 of the box's 20 points, half of them above it. Its top is at 104
    // and its baseline, which is the y passed to the painter, at 113.
    text_in(f, s, "Hi", 10, 100, 20, {0, 0, 0, 1});
    const PaintCall* c = w.painter.drawn("Hi");
    ASSERT_NE(c, nullptr);
    EXPECT_FLOAT_EQ(c->y, 100 + (20 - 12) / 2.0f + 9);
    EXPECT_EQ(c->x, 10);
    EXPECT_EQ(c->style.font, LUI_FONT_TEXT_500);

    // Wrapped lines, centred in the width, one box per line.
    WrapCache cache;
    const std::string text = "aaaa bb";
    wrap_clamped(f, cache, kTen, text, 2, 20);
    w.painter.clear();
    // "aaaa" fills the width of 20 and starts at 100; "bb" is 10 wide and starts 5 further in. The
    // second box starts at 69, 4.5 points centre the 10-point line in 19, and the ascent of 7.5
    // puts the baseline at 81.
    draw_wrap(f, cache, kTen, true, 100, 50, 19, {0, 0, 0, 1});
    ASSERT_EQ(w.painter.texts(), (std::vector<std::string>{"aaaa", "bb"}));
    EXPECT_FLOAT_EQ(w.painter.drawn("aaaa")->x, 100);
    EXPECT_FLOAT_EQ(w.painter.drawn("bb")->x, 105);
    EXPECT_FLOAT_EQ(w.painter.drawn("bb")->y, 50 + 19 + 4.5f + 7.5f);
}

TEST(LuiText, MetricsAreAskedOncePerStyleForTheFirstTwentyFour) {
    Window w;
    Frame f = w.frame(1);
    float a, d;
    // The first pass asks for 30 sizes and keeps 24. The second finds those 24 and asks again for
    // the last 6, which makes 36 calls. Kept entries are not replaced when the table is full.
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < 30; ++i) font_metrics(f, {LUI_FONT_TEXT_400, 10.0f + i, 0, 0}, a, d);
    EXPECT_EQ(w.painter.count(Op::TextMetrics), 24u + 6 + 6);
    EXPECT_EQ(w->metrics_count, 24);
    // Kern and figures don't matter; the face does.
    w.painter.clear();
    font_metrics(f, {LUI_FONT_TEXT_400, 10, 3, 1}, a, d);
    EXPECT_EQ(w.painter.count(Op::TextMetrics), 0u);
    EXPECT_EQ(a, 7.5f);
    EXPECT_EQ(d, 2.5f);
}

TEST(LuiText, AStatusLineAndItsPercentageStayCentredTogether) {
    const struct {
        std::string text;
        std::optional<std::string> right;
        std::string drawn;
        // The width the layout sets aside for the text, which can be more than what is drawn: 40
        // characters and the "…" take 266.5 points, but the shortened text still counts as 272.5.
        float text_width;
    } cases[] = {
        // 13-point characters are 6.5 wide.
        {"Starting Kestro", std::string("42%"), "Starting Kestro", 97.5f},
        {"Short", std::nullopt, "Short", 32.5f},
        // 300 - 19.5 - 8 leaves 272.5 for the text: 40 characters and "…".
        {std::string(60, 'x'), std::string("99%"), std::string(40, 'x') + "\u2026", 272.5f},
    };
    for (const auto& c : cases) {
        Window w;
        Frame f = w.frame(1);
        status_line(f, c.text, c.right, LUI_FONT_TEXT_500, 308, f.m.palette[INK_SECONDARY], 0.5f);
        const PaintCall* t = w.painter.drawn(c.drawn);
        ASSERT_NE(t, nullptr) << c.text;
        const float rw = c.right ? 6.5f * c.right->size() : 0;
        const float gap = c.right ? 8 : 0;
        // The window is 380 wide. For "Starting Kestro" the block is 97.5 + 8 + 19.5 = 125, so the
        // text starts at 127.5 and the percentage at 233.
        EXPECT_FLOAT_EQ(t->x, (380 - (c.text_width + gap + rw)) / 2) << c.text;
        EXPECT_FLOAT_EQ(t->y, 308 + (20 - 13) / 2.0f + 9.75f);
        // The secondary ink has an alpha of 0.52, which the opacity argument multiplies. The
        // percentage is checked for 0.5 alone, so its ink is opaque.
        EXPECT_NEAR(t->color.a, 0.52f * 0.5f, 1e-6);
        if (c.right) {
            const PaintCall* r = w.painter.drawn(*c.right);
            ASSERT_NE(r, nullptr);
            EXPECT_FLOAT_EQ(r->x, t->x + c.text_width + 8);
            EXPECT_FLOAT_EQ(r->y, t->y);
            // Tabular figures share one width, so the line does not shift while the percentage
            // changes with the same number of digits.
            EXPECT_EQ(r->style.tabular, 1);
            EXPECT_EQ(r->style.font, LUI_FONT_TEXT_500);
            EXPECT_FLOAT_EQ(r->color.a, 0.5f);
            EXPECT_FLOAT_EQ(r->x + rw - t->x, c.text_width + gap + rw);  // the pair is one centred block
        }
    }
}
