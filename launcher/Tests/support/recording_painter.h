#pragma once

#include "LauncherUI/launcher_ui.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::test {

// One call the window model made on its drawing table, with its arguments.
struct PaintCall {
    enum class Op { FillRect, StrokeRect, FillPath, StrokePath, TextMetrics, MeasureText, DrawText, PushClip, PopClip };
    Op op;
    float x = 0, y = 0, w = 0, h = 0;  // rectangles and clips; x, y is the baseline's left end for text
    float radius = 0;                  // rectangles; a radial paint's radius is in `paint`
    float width = 0;                   // strokes; the measured width for MeasureText
    LuiColor color{};                  // rectangles, stroked paths, text
    LuiTextStyle style{};              // text
    std::string text{};                // text
    std::vector<LuiPathOp> path{};     // paths
    LuiPaint paint{};                  // filled paths; its stops are in `stops`
    std::vector<LuiPaintStop> stops{};
};

// A drawing table that records every call and answers text metrics from fixed
// fake widths, so layout is exact and needs no fonts and no display: each
// character (code point) is `charWidth` wide (half the style's size unless
// set), kern and figures are ignored; ascent is 0.75 and descent 0.25 of the
// size, so a line is exactly `size` high.
class RecordingPainter {
public:
    RecordingPainter();
    RecordingPainter(const RecordingPainter&) = delete;
    RecordingPainter& operator=(const RecordingPainter&) = delete;

    // The table to hand to lui_paint; it refers to this object.
    const LuiPainter& table() const { return table_; }

    std::function<float(const LuiTextStyle&, char32_t)> charWidth;
    float ascentPerSize = 0.75f;
    float descentPerSize = 0.25f;
    // Every slot throws after recording its call.
    bool throwing = false;
    // Text metrics are recorded too; off, measuring leaves no calls behind.
    bool recordMeasuring = true;

    // The answers the table gives.
    float width(const LuiTextStyle& style, std::string_view utf8) const;
    float ascent(const LuiTextStyle& style) const { return style.size * ascentPerSize; }
    float descent(const LuiTextStyle& style) const { return style.size * descentPerSize; }
    // ascent + descent
    float lineHeight(const LuiTextStyle& style) const { return ascent(style) + descent(style); }

    std::vector<PaintCall> calls;
    void clear() { calls.clear(); }

    size_t count(PaintCall::Op op) const;
    std::vector<const PaintCall*> all(PaintCall::Op op) const;
    // The texts drawn, in order.
    std::vector<std::string> texts() const;
    // The first DrawText of exactly this text, or null.
    const PaintCall* drawn(std::string_view text) const;
    // Every DrawText's text is whole UTF-8 (no character cut in half).
    bool allTextValidUtf8() const;
    // Every PopClip has its push, and none is left open.
    bool clipsBalanced() const;

private:
    LuiPainter table_;
};

// True when the bytes are well-formed UTF-8.
bool validUtf8(std::string_view bytes);

}  // namespace kestro::test
