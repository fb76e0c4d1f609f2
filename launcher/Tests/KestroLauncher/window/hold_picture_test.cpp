#include "window/hold_picture.h"

#include "support/temp_dir.h"

#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

using namespace kestro;
using namespace kestro::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The hold's pictures, as the application names them: read only from regular
// files, and decoded at the size the hold covers.

namespace {

void writePng(const fs::path& file, int width, int height) {
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(image);
    cairo_set_source_rgb(cr, 0.8, 0.1, 0.1);
    cairo_paint(cr);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(image, file.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(image);
}

// A picture with detail in it, so that its data doesn't shrink to a few bytes.
Picture pattern(int width, int height) {
    Picture picture(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
    guchar* pixels = gdk_pixbuf_get_pixels(picture.get());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            guchar* pixel = pixels + y * gdk_pixbuf_get_rowstride(picture.get()) + x * 3;
            pixel[0] = static_cast<guchar>(x * 7 + y);
            pixel[1] = static_cast<guchar>(x * y);
            pixel[2] = static_cast<guchar>(y * 13 ^ x);
        }
    return picture;
}

std::string encoded(const Picture& picture, const char* format) {
    gchar* data = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(picture.get(), &data, &length, format, &error, nullptr)) {
        ADD_FAILURE() << format << ": " << error->message;
        g_error_free(error);
        return {};
    }
    std::string bytes(data, length);
    g_free(data);
    return bytes;
}

std::pair<int, int> size(const Picture& picture) {
    return {gdk_pixbuf_get_width(picture.get()), gdk_pixbuf_get_height(picture.get())};
}

}  // namespace

TEST(HoldPicture, IsDecodedStraightAtTheSizeItCovers) {
    TempDir dir;
    writePng(dir / "small.png", 8, 8);
    const Picture stretched = decodeHoldPicture(dir / "small.png", 120, 60, false);
    ASSERT_TRUE(stretched);
    EXPECT_EQ(size(stretched), std::make_pair(120, 60));
    const Picture fitted = decodeHoldPicture(dir / "small.png", 68, 34, true);
    ASSERT_TRUE(fitted);
    EXPECT_EQ(size(fitted), std::make_pair(34, 34));
    // Through a link to a regular file, as a path may be.
    fs::create_symlink(dir / "small.png", dir / "link.png");
    EXPECT_TRUE(decodeHoldPicture(dir / "link.png", 10, 10, false));
}

TEST(HoldPicture, OnlyARegularFileWithinTheLimitsIsRead) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "to-fifo");
    fs::create_directory(dir / "folder");
    writePng(dir / "wide.png", 9000, 2);  // wider than any picture decoded
    writeFile(dir / "text.png", "not a picture");
    for (const fs::path& file : {dir / "fifo", dir / "to-fifo", fs::path("/dev/zero"), dir / "folder", dir / "missing",
                                 dir / "wide.png", dir / "text.png"}) {
        SCOPED_TRACE(file);
        // Nobody writes to the FIFO: a read of it would wait for good.
        auto decoded = std::async(std::launch::async, [file] { return decodeHoldPicture(file, 100, 100, false); });
        if (decoded.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the read waits";
            // Frees the reader, so that the test can end.
            const int writer = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
        EXPECT_FALSE(decoded.get());
    }
}

TEST(HoldPicture, OnlyAWholePngOrJpegIsDecoded) {
    TempDir dir;
    const Picture picture = pattern(64, 48);
    const std::string png = encoded(picture, "png");
    const std::string jpeg = encoded(picture, "jpeg");
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{{"whole.png", png},
                                                                                    {"whole.jpg", jpeg},
                                                                                    {"png-named.jpg", png}}) {
        SCOPED_TRACE(name);
        writeFile(dir / name, bytes);
        const Picture decoded = decodeHoldPicture(dir / name, 64, 48, false);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(size(decoded), std::make_pair(64, 48));
    }

    // Formats the image library knows besides, a vector one among them.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"picture.svg",
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"48\">"
         "<rect width=\"64\" height=\"48\" fill=\"red\"/></svg>"},
        {"picture.bmp", encoded(picture, "bmp")},
        {"picture.tiff", encoded(picture, "tiff")},
        {"picture.ico", encoded(pattern(32, 32), "ico")},
        // Data that ends early: the decoders would show the missing part blank.
        {"half.png", png.substr(0, png.size() / 2)},
        {"no-end-chunk.png", png.substr(0, png.size() - 12)},
        {"cut-end-chunk.png", png.substr(0, png.size() - 1)},
        {"half.jpg", jpeg.substr(0, jpeg.size() / 2)},
        {"no-end-marker.jpg", jpeg.substr(0, jpeg.size() - 2)},
    };
    for (const auto& [name, bytes] : refused) {
        SCOPED_TRACE(name);
        writeFile(dir / name, bytes);
        EXPECT_FALSE(decodeHoldPicture(dir / name, 64, 48, false));
    }
}
