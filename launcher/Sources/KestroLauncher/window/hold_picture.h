#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <memory>
#include <stop_token>

namespace kestro {

// A decoded picture, unreferenced when dropped.
struct PictureUnref {
    void operator()(GdkPixbuf* picture) const { g_object_unref(picture); }
};
using Picture = std::unique_ptr<GdkPixbuf, PictureUnref>;

// A hold's picture, named by the application, decoded straight at the size
// (stretched, or fitted keeping its proportions). Only a regular file is
// read, opened without waiting on what it is, and only a PNG or a JPEG whose
// pixels, decoding memory, scans and side chunks fit the limits is decoded.
// None when it can't be read, when its data ends early or its rows did not all
// arrive, or when `stop` was asked for meanwhile (the decoding then ends
// soon). Safe off the main thread.
Picture decodeHoldPicture(const std::filesystem::path& file, int width, int height, bool keepAspect,
                          std::stop_token stop = {});

}  // namespace kestro
