/*
 * Fills a painter's table of callbacks with ones that append a PaintCall for each operation
 * instead of drawing, so tests can look through the calls afterwards. Text is measured by adding
 * up charWidth over decoded code points, which keeps layouts the same whatever fonts are
 * installed. The same decoder serves the UTF-8 check, so measuring and checking agree on what is
 * broken. The callbacks find their painter through the table's user pointer.
 */
#include "recording_painter.h"

#include <stdexcept>

namespace kestro::test {

namespace {

using Op = PaintCall::Op;

// Next code point; a broken sequence counts as one U+FFFD per byte.
char32_t decode(std::string_view s, size_t& i) {
    // Through unsigned char, as a signed char would turn bytes from 0x80 up into negative numbers.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) {
        ++i;
        return c;
    }
    // The lead byte tells how many bytes follow: 110xxxxx one, 1110xxxx two, 11110xxx three.
    // Anything else, a stray continuation byte included, can't start a character.
    const int extra = (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    // A sequence cut off by the end of the text is broken too: E2 82 alone has extra 2, and 0 + 2
    // >= 2.
    if (extra < 0 || i + extra >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three more bytes.
    // E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
    char32_t cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // The smallest code point that needs each length. C0 80 decodes to 0, below 0x80, so this
    // overlong form is refused, as are surrogates and values past 0x10FFFF.
    constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += extra + 1;
    return cp;
}

}  // namespace

bool validUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        const size_t at = i;
        const char32_t cp = decode(bytes, i);
        // A real U+FFFD takes three bytes; a broken byte is replaced one for one.
        if (cp == 0xFFFD && i - at == 1) return false;
    }
    return true;
}

RecordingPainter::RecordingPainter() {
    // By default each code point is half the text size wide, so "abc" at size 16 measures 24.
    // Tests can work out widths by hand.
    charWidth = [](const LuiTextStyle& style, char32_t) { return style.size / 2; };
    // The table points back at this object, so it must not be used after the painter is gone.
    table_.user = this;
    auto self = [](void* user) -> RecordingPainter& { return *static_cast<RecordingPainter*>(user); };
    // The call is noted before the throw, so a failing operation still shows up in the list.
    auto record = [](RecordingPainter& p, PaintCall call) {
        p.calls.push_back(std::move(call));
        if (p.throwing) throw std::runtime_error("painter slot failed");
    };
    table_.fill_rect = [=](void* u, float x, float y, float w, float h, float radius, LuiColor color) {
        record(self(u), {.op = Op::FillRect, .x = x, .y = y, .w = w, .h = h, .radius = radius, .color = color});
    };
    table_.stroke_rect = [=](void* u, float x, float y, float w, float h, float radius, float width, LuiColor color) {
        record(self(u), {.op = Op::StrokeRect, .x = x, .y = y, .w = w, .h = h, .radius = radius, .width = width,
                         .color = color});
    };
    table_.fill_path = [=](void* u, std::span<const LuiPathOp> path, const LuiPaint& paint) {
        PaintCall call{.op = Op::FillPath, .path = {path.begin(), path.end()}, .paint = paint,
                       .stops = {paint.stops.begin(), paint.stops.end()}};
        // The stops were copied into the call above; the span is emptied because it refers to the
        // caller's memory, which may not outlive the callback.
        call.paint.stops = {};
        call.color = paint.color;
        record(self(u), std::move(call));
    };
    table_.stroke_path = [=](void* u, std::span<const LuiPathOp> path, float width, LuiColor color) {
        record(self(u), {.op = Op::StrokePath, .width = width, .color = color, .path = {path.begin(), path.end()}});
    };
    table_.text_metrics = [=](void* u, const LuiTextStyle& style, float& ascent, float& descent) {
        RecordingPainter& p = self(u);
        ascent = p.ascent(style);
        descent = p.descent(style);
        // Measuring is noted only on request, but `throwing` makes it fail either way.
        if (p.recordMeasuring) record(p, {.op = Op::TextMetrics, .style = style});
        else if (p.throwing) throw std::runtime_error("painter slot failed");
    };
    table_.measure_text = [=](void* u, const LuiTextStyle& style, std::string_view utf8) {
        RecordingPainter& p = self(u);
        const float w = p.width(style, utf8);
        if (p.recordMeasuring) record(p, {.op = Op::MeasureText, .width = w, .style = style, .text = std::string(utf8)});
        else if (p.throwing) throw std::runtime_error("painter slot failed");
        return w;
    };
    table_.draw_text = [=](void* u, const LuiTextStyle& style, float x, float y, LuiColor color,
                           std::string_view utf8) {
        record(self(u), {.op = Op::DrawText, .x = x, .y = y, .color = color, .style = style, .text = std::string(utf8)});
    };
    table_.push_clip = [=](void* u, float x, float y, float w, float h) {
        record(self(u), {.op = Op::PushClip, .x = x, .y = y, .w = w, .h = h});
    };
    table_.pop_clip = [=](void* u) { record(self(u), {.op = Op::PopClip}); };
}

float RecordingPainter::width(const LuiTextStyle& style, std::string_view utf8) const {
    float w = 0;
    for (size_t i = 0; i < utf8.size();) w += charWidth(style, decode(utf8, i));
    return w;
}

size_t RecordingPainter::count(Op op) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.op == op;
    return n;
}

// The pointers lead into `calls`, so use them before more is painted or the list is cleared.
std::vector<const PaintCall*> RecordingPainter::all(Op op) const {
    std::vector<const PaintCall*> found;
    for (const auto& c : calls)
        if (c.op == op) found.push_back(&c);
    return found;
}

std::vector<std::string> RecordingPainter::texts() const {
    std::vector<std::string> found;
    for (const auto& c : calls)
        if (c.op == Op::DrawText) found.push_back(c.text);
    return found;
}

// Matches the whole text of a draw and gives the first such call, or null when there is none.
const PaintCall* RecordingPainter::drawn(std::string_view text) const {
    for (const auto& c : calls)
        if (c.op == Op::DrawText && c.text == text) return &c;
    return nullptr;
}

bool RecordingPainter::allTextValidUtf8() const {
    for (const auto& c : calls)
        if (c.op == Op::DrawText && !validUtf8(c.text)) return false;
    return true;
}

bool RecordingPainter::clipsBalanced() const {
    int depth = 0;
    for (const auto& c : calls) {
        if (c.op == Op::PushClip) ++depth;
        // A pop without an open clip fails at once: pop then push would end at depth 0 and look
        // balanced by the final count alone.
        if (c.op == Op::PopClip && --depth < 0) return false;
    }
    return depth == 0;
}

}  // namespace kestro::test
