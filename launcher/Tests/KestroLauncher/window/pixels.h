#pragma once

// Reading pixels of cairo image surfaces, for the canvas tests.

#include <cairo.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestro::test {

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

inline std::string describe(Rgb c) {
    return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

// The pixel of an ARGB32 or RGB24 surface, its colour over nothing (un-premultiplied).
inline Rgb pixel(cairo_surface_t* s, int x, int y) {
    cairo_surface_flush(s);
    const unsigned char* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    const uint32_t v = reinterpret_cast<const uint32_t*>(row)[x];
    const int a = cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32 ? (v >> 24) & 0xff : 255;
    auto channel = [&](int shift) {
        const int c = (v >> shift) & 0xff;
        return a == 0 ? 0 : (c * 255 + a / 2) / a;
    };
    return {channel(16), channel(8), channel(0)};
}

// Every channel within `tolerance`.
inline bool near(Rgb a, Rgb b, int tolerance = 2) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// `over` at `alpha` on `under`, as 8-bit sRGB.
inline Rgb blend(Rgb over, double alpha, Rgb under) {
    auto c = [&](int o, int u) { return static_cast<int>(o * alpha + u * (1 - alpha) + 0.5); };
    return {c(over.r, under.r), c(over.g, under.g), c(over.b, under.b)};
}

}  // namespace kestro::test
