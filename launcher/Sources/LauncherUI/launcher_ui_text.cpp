// Text on the window: metrics, fitting, shortening and wrapping. Widths come
// only from the host, so nothing here assumes that widths of parts add up.

#include "LauncherUI/launcher_ui_internal.h"

#include <algorithm>
#include <new>
#include <vector>

namespace lui {

namespace {

constexpr std::string_view kEllipsis = "…";

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

int trim_spaces(std::string_view text, int start, int end) {
    while (end > start && text[end - 1] == ' ') --end;
    return end;
}

int skip_spaces(std::string_view text, int at) {
    const int len = static_cast<int>(text.size());
    while (at < len && text[at] == ' ') ++at;
    return at;
}

// Where text[start, end) is known to be wider than `width`: the end of a
// prefix found too wide, or -1 when the whole span fits. Long spans are tried
// in growing prefixes first, so a word many lines long costs each line about
// what the line itself costs, not the whole rest of the word.
int too_wide_at(Frame& f, const LuiTextStyle& s, std::string_view text, int start, int end, float width) {
    constexpr long long kFirstProbe = 256;  // bytes: more than a line of the window usually holds
    for (long long probe = kFirstProbe; probe < end - start; probe *= 2) {
        const int cut = char_start(text, static_cast<int>(start + probe));
        if (cut > start && f.measure(s, text.substr(start, cut - start)) > width) return cut;
    }
    return f.measure(s, text.substr(start, end - start)) > width ? end : -1;
}

}  // namespace

int char_start(std::string_view text, int at) {
    const int len = static_cast<int>(text.size());
    for (int back = 0; back < 3 && at > 0 && at < len && continuation(text[at]); ++back) --at;
    return at;
}

int char_end(std::string_view text, int at) {
    const int len = static_cast<int>(text.size());
    if (at >= len) return len;
    ++at;
    for (int more = 0; more < 3 && at < len && continuation(text[at]); ++more) ++at;
    return at;
}

void font_metrics(Frame& f, const LuiTextStyle& s, float& ascent, float& descent) {
    LuiModel& m = f.m;
    for (int i = 0; i < m.metrics_count; ++i) {
        if (m.metrics[i].font == s.font && m.metrics[i].size == s.size) {
            ascent = m.metrics[i].ascent;
            descent = m.metrics[i].descent;
            return;
        }
    }
    ascent = descent = 0;
    // When the cache is full, further styles are measured every time.
    if (f.text_metrics(s, ascent, descent) && m.metrics_count < kMetricsEntries)
        m.metrics[m.metrics_count++] = {s.font, s.size, ascent, descent};
}

float line_height(Frame& f, const LuiTextStyle& s) {
    float ascent, descent;
    font_metrics(f, s, ascent, descent);
    return ascent + descent;
}

void text_in(Frame& f, const LuiTextStyle& s, std::string_view text, float x, float top, float box_h, LuiColor c) {
    if (text.empty() || c.a <= 0.002f) return;
    float ascent, descent;
    font_metrics(f, s, ascent, descent);
    f.draw_text(s, x, top + (box_h - (ascent + descent)) / 2 + ascent, c, text);
}

int fit_prefix(Frame& f, float max_w, float reserve, const LuiTextStyle& s, std::string_view text) {
    // Binary search over the byte length, stepping back to character starts;
    // `lo` always ends on a boundary and fits (or is 0).
    int lo = 0, hi = static_cast<int>(text.size());
    while (lo < hi) {
        const int mid = lo + (hi - lo + 1) / 2;
        int cut = char_start(text, mid);
        if (cut <= lo) {
            cut = char_end(text, lo);
            if (cut > hi) break;
        }
        if (f.measure(s, text.substr(0, cut)) + reserve <= max_w)
            lo = cut;
        else
            hi = cut - 1;
    }
    return lo;
}

void text_end_ellipsis(Frame& f, const LuiTextStyle& s, std::string_view text, float x, float baseline, LuiColor c,
                       float max_w) {
    if (text.empty() || c.a <= 0.002f) return;
    if (f.measure(s, text) <= max_w + 0.01f) {
        f.draw_text(s, x, baseline, c, text);
        return;
    }
    const int n = fit_prefix(f, max_w, f.measure(s, kEllipsis), s, text);
    const std::string_view prefix = text.substr(0, trim_spaces(text, 0, n));
    std::string& out = f.m.text_scratch;
    try {
        out.assign(prefix);
        out += kEllipsis;
    } catch (const std::bad_alloc&) {
        f.draw_text(s, x, baseline, c, prefix);
        return;
    }
    f.draw_text(s, x, baseline, c, out);
}

int wrap_lines(Frame& f, const LuiTextStyle& s, std::string_view text, bool break_words, float width, int max_lines,
               Line* lines, int& consumed) {
    const int len = static_cast<int>(text.size());
    int count = 0, pos = 0;
    int word_end = -1;  // the end of the last word found, kept while a long word is broken over lines
    bool after_feed = false;  // a line feed was the last thing taken: one more line follows, maybe empty
    while (count < max_lines && (pos < len || after_feed)) {
        const int start = pos;
        int end = start, next = len, p = start;
        bool any = false;
        after_feed = false;
        for (;;) {
            const int q = skip_spaces(text, p);
            if (q >= len) {
                end = q;
                next = len;
                break;
            }
            if (text[q] == '\n') {
                end = q;
                next = q + 1;
                after_feed = true;
                break;
            }
            int e = q < word_end ? word_end : q;
            while (e < len && text[e] != ' ' && text[e] != '\n') ++e;
            word_end = e;
            if (const int wide = too_wide_at(f, s, text, start, e, width); wide >= 0) {
                if (any) {  // the line ends before this word
                    end = p;
                    next = skip_spaces(text, p);
                    break;
                }
                if (break_words) {
                    int n = fit_prefix(f, width, 0, s, text.substr(start, wide - start));
                    if (n == 0) n = char_end(text, start) - start;  // at least one character
                    end = start + n;
                    next = skip_spaces(text, end);
                    break;
                }
                // Not even the first word fits: the line runs to its end.
            }
            p = e;
            any = true;
        }
        lines[count++] = {start, trim_spaces(text, start, end) - start};
        pos = next;
    }
    consumed = pos;
    return count;
}

void wrap_clamped(Frame& f, WrapCache& cache, const LuiTextStyle& s, std::string_view text, int max_lines,
                  float width) {
    const int len = static_cast<int>(text.size());
    if (cache.text == text.data() && cache.text_length == len && cache.counter == f.m.counter &&
        cache.width == width)
        return;
    cache.text = text.data();
    cache.text_length = len;
    cache.counter = f.m.counter;
    cache.width = width;
    cache.is_shortened = false;
    cache.shortened.clear();
    max_lines = std::clamp(max_lines, 0, static_cast<int>(cache.lines.size()));
    int consumed = 0;
    cache.count = wrap_lines(f, s, text, false, width, max_lines, cache.lines.data(), consumed);
    if (cache.count == 0 || cache.count < max_lines || consumed >= len) return;
    // The last line takes as much of the rest as fits with "…", up to a line feed.
    std::string_view rest = text.substr(cache.lines[cache.count - 1].start);
    rest = rest.substr(0, rest.find('\n'));
    const int n = fit_prefix(f, width, f.measure(s, kEllipsis), s, rest);
    try {
        cache.shortened.assign(rest.substr(0, trim_spaces(rest, 0, n)));
        cache.shortened += kEllipsis;
        cache.is_shortened = true;
    } catch (const std::bad_alloc&) {
        cache.shortened.clear();  // the line stays as it was
    }
}

namespace {

// The word with its middle replaced by "…", as much of both ends kept as fits `width`.
std::string middle_cut(Frame& f, const LuiTextStyle& s, std::string_view word, float width) {
    constexpr size_t kMostKept = 512;  // characters of each end: far more than a line holds
    const int len = static_cast<int>(word.size());
    std::vector<int> heads{0}, tails{len};  // the byte after the first i characters; the start of the last i
    while (heads.size() <= kMostKept && heads.back() < len) heads.push_back(char_end(word, heads.back()));
    while (tails.size() <= kMostKept && tails.back() > 0) tails.push_back(char_start(word, tails.back() - 1));
    const int chars = heads.back() == len ? static_cast<int>(heads.size()) - 1 : -1;  // -1: more than kMostKept
    const auto cut = [&](int kept) {
        const int head = kept / 2;  // the end, which names the file, gets the odd one
        std::string out(word.substr(0, heads[head]));
        out += kEllipsis;
        out += word.substr(tails[kept - head]);
        return out;
    };
    int lo = 0, hi = chars >= 0 ? chars - 1 : static_cast<int>(kMostKept) * 2;
    while (lo < hi) {
        const int mid = lo + (hi - lo + 1) / 2;
        if (f.measure(s, cut(mid)) <= width)
            lo = mid;
        else
            hi = mid - 1;
    }
    return cut(lo);
}

}  // namespace

void shorten_wide_words(Frame& f, const LuiTextStyle& s, std::string_view text, float width, std::string& out) {
    try {
        out.clear();
        size_t at = 0;
        for (;;) {
            const size_t space = text.find(' ', at);
            const size_t end = space == std::string_view::npos ? text.size() : space;
            const std::string_view word = text.substr(at, end - at);
            const int len = static_cast<int>(word.size());
            if (!word.empty() && too_wide_at(f, s, word, 0, len, width) >= 0)
                out += middle_cut(f, s, word, width);
            else
                out += word;
            if (space == std::string_view::npos) break;
            out += ' ';
            at = space + 1;
        }
    } catch (const std::bad_alloc&) {
        out.assign(text.substr(0, std::min(text.size(), out.capacity())));
    }
}

std::string_view wrap_line_text(const WrapCache& cache, int i) {
    if (i == cache.count - 1 && cache.is_shortened) return cache.shortened;
    const Line& l = cache.lines[i];
    return std::string_view(cache.text + l.start, l.length);
}

void draw_wrap(Frame& f, const WrapCache& cache, const LuiTextStyle& s, bool centred, float x, float top,
               float line_h, LuiColor c) {
    if (c.a <= 0.002f) return;
    for (int i = 0; i < cache.count; ++i) {
        const std::string_view line = wrap_line_text(cache, i);
        const float lx = centred ? x + (cache.width - f.measure(s, line)) / 2 : x;
        text_in(f, s, line, lx, top + i * line_h, line_h, c);
    }
}

}  // namespace lui
