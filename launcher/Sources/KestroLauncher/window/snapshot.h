#pragma once

#include "LauncherUI/launcher_ui.h"
#include "window/canvas.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace kestro {

struct CairoSurfaceFree {
    void operator()(cairo_surface_t* surface) const noexcept;
};
using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceFree>;

// One frame of the model painted off-screen, no display needed: an ARGB32
// image of (380 x 460) x scale pixels (scale at least 1), or null when no
// image could be made.
CairoSurfacePtr paintImage(LuiModel* model, Canvas& canvas, int scale, double now);

// Writes one frame as a PNG file, after making its parent folder. None when
// written, else what failed: "no bitmap" when no image could be made, or the
// error of the folder or the write.
std::optional<std::string> writeSnapshot(LuiModel* model, Canvas& canvas, const std::filesystem::path& file,
                                         int scale, double now);

}  // namespace kestro
