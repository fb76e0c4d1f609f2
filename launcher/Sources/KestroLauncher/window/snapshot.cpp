/*
 * Paints one frame into an image in memory, encodes it as PNG into a string, and only then touches
 * the disk, so a failed encoding leaves neither a folder nor a file behind.
 */
#include "window/snapshot.h"

#include "base/errors.h"
#include "base/files.h"

#include <cairo.h>

#include <algorithm>
#include <system_error>

namespace kestro {

void CairoSurfaceFree::operator()(cairo_surface_t* surface) const noexcept { cairo_surface_destroy(surface); }

CairoSurfacePtr paintImage(LuiModel* model, Canvas& canvas, int scale, double now) {
    scale = std::max(1, scale);
    CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(LUI_CANVAS_WIDTH) * scale,
                                                       static_cast<int>(LUI_CANVAS_HEIGHT) * scale));
    // Cairo reports a failed creation through the object's status, not as a null pointer, so both
    // the surface and the context are asked for theirs.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_t* cr = cairo_create(surface.get());
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(cr);
        return nullptr;
    }
    // The context carries the scale, so painting stays in points: at 2, the 380 x 460 frame fills
    // 760 x 920 pixels.
    cairo_scale(cr, scale, scale);
    paintFrame(model, canvas, cr, now);
    cairo_destroy(cr);
    cairo_surface_flush(surface.get());
    return surface;
}

std::optional<std::string> writeSnapshot(LuiModel* model, Canvas& canvas, const std::filesystem::path& file,
                                         int scale, double now) {
    CairoSurfacePtr image = paintImage(model, canvas, scale, now);
    if (!image) return "no bitmap";
    std::string png;
    const cairo_status_t status = cairo_surface_write_to_png_stream(
        image.get(),
        [](void* out, const unsigned char* data, unsigned int length) {
            // Cairo hands the PNG over in pieces, so each is appended.
            static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    if (status != CAIRO_STATUS_SUCCESS) return cairo_status_to_string(status);
    try {
        if (file.has_parent_path()) {
            std::error_code error;
            std::filesystem::create_directories(file.parent_path(), error);
            if (error) return "can't make " + file.parent_path().string() + ": " + error.message();
        }
        writeFileAtomic(file, png);
    } catch (const Error& e) {
        // Only an Error becomes a returned text; an exception of another type goes on to the
        // caller.
        return e.what();
    }
    return std::nullopt;
}

}  // namespace kestro
