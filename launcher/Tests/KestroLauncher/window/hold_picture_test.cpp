#include "window/hold_picture.h"

#include "support/temp_dir.h"

#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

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
