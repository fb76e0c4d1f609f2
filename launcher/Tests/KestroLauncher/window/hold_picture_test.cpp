/*
 * Feeds decodeHoldPicture with files written to a temporary folder and checks whether it returns a
 * picture of the expected size, and in places the expected pixels, or null. Ordinary pictures come
 * from cairo and the image library's own encoders. Broken, oversized or costly ones are put
 * together byte by byte, so that a header can promise more than the data behind it holds. The
 * hand-made PNGs take their colours from one formula, against which decoded pixels are checked.
 * Memory is measured in forked processes.
 */
#include "window/hold_picture.h"

#include "support/forked.h"
#include "support/temp_dir.h"

#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stop_token>
#include <thread>
#include <array>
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
            // Rows are rowstride bytes apart, which can be more than width * 3, so the offset must
            // not be worked out from the width.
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

// Writes the low `size` bytes of the value with the highest first, as PNG and JPEG store numbers:
// be(300, 2) sets index 1 to 0x2c, then index 0 to 0x01. Higher bytes that don't fit are dropped.
std::string be(uint64_t value, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[size - 1 - i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// Rounds the quotient up: divUp(6324, 8) is 6331 / 8 = 791, where plain division gives 790. b must
// not be 0.
uint64_t divUp(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

std::string repeated(const std::string& bytes, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += bytes;
    return out;
}

// --- PNGs written chunk by chunk.

std::string pngChunk(std::string_view type, std::string_view data) {
    // The checksum covers type and data but not the length, so these two are joined first. An
    // empty chunk is 12 bytes: 4 of length, 4 of type and 4 of checksum.
    const std::string typed = std::string(type) + std::string(data);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    return be(data.size(), 4) + typed + be(crc, 4);
}

std::string deflated(std::string_view raw) {
    // compressBound gives the worst case; compress2 then replaces size with the bytes really
    // written. The stream ends properly however few rows went in.
    uLongf size = compressBound(raw.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                        raw.size(), 6),
              Z_OK);
    out.resize(size);
    return out;
}

// The pattern's colour at a pixel.
std::array<unsigned char, 3> colourAt(int x, int y) {
    // Used both to write the rows and to check the decoded pixels. `*` binds tighter than `^`, so
    // (5, 3) gives 38, 15 and 39 ^ 5 = 34.
    return {static_cast<unsigned char>(x * 7 + y), static_cast<unsigned char>(x * y),
            static_cast<unsigned char>(y * 13 ^ x)};
}

// The pattern's rows as a PNG holds them (unfiltered RGB), in the seven
// passes of an interlaced picture where asked; only the first `passes` of them.
std::string patternRows(int width, int height, bool interlaced, int passes = 7) {
    struct Pass {
        int x, y, dx, dy;
    };
    // Each pass starts at (x, y) and steps by dx and dy. At 61 x 37 the first pass has columns 0
    // to 56 and rows 0 to 32 in steps of 8: 5 rows of 1 + 8 * 3 bytes, 125 in all.
    const std::vector<Pass> all = interlaced ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                                 {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                                             : std::vector<Pass>{{0, 0, 1, 1}};
    std::string rows;
    for (int p = 0; p < std::min<int>(passes, static_cast<int>(all.size())); ++p) {
        const Pass& pass = all[p];
        // A pass without columns must not leave filter bytes behind, as PNG holds no rows for it.
        // A picture 4 wide has nothing in the second pass, which starts at x = 4.
        if (pass.x >= width) continue;
        for (int y = pass.y; y < height; y += pass.dy) {
            rows += '\0';
            for (int x = pass.x; x < width; x += pass.dx) {
                const auto colour = colourAt(x, y);
                rows.append(reinterpret_cast<const char*>(colour.data()), colour.size());
            }
        }
    }
    return rows;
}

std::string png(int width, int height, bool interlaced, std::string_view rows, std::string_view sideChunks = {}) {
    // Size, 8 bits per channel, colour type 2 (RGB), compression, filter and interlace methods.
    // The explicit length of 4 keeps the zero bytes in the string. Nothing ties the size to the
    // rows passed in, so a test can send too few.
    const std::string header = be(width, 4) + be(height, 4) + std::string("\x08\x02\x00\x00", 4) + char(interlaced);
    return "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", header) + std::string(sideChunks) + pngChunk("IDAT", deflated(rows)) +
           pngChunk("IEND", "");
}

// --- Progressive JPEGs written marker by marker: a flat grey picture whose
// every block is coded with one bit, first the DC scan of all components,
// then `acScans` AC scans of one component each (repeats allowed).

std::string jpegSegment(unsigned char marker, std::string_view data) {
    // The length counts its own two bytes but not the marker: 6 bytes of data are announced as 8.
    return std::string{'\xff', static_cast<char>(marker)} + be(data.size() + 2, 2) + std::string(data);
}

std::string progressiveJpeg(int width, int height, int components, int acScans, bool withData = true) {
    std::string out = "\xff\xd8";
    out += jpegSegment(0xdb, std::string(1, '\0') + std::string(64, '\1'));
    // Height comes before width here. The components below all get sampling 1 x 1, so they have
    // equal numbers of blocks, which the scan sizes rely on.
    std::string frame = "\x08" + be(height, 2) + be(width, 2) + static_cast<char>(components);
    for (int c = 1; c <= components; ++c) frame += std::string{static_cast<char>(c), '\x11', '\0'};
    out += jpegSegment(0xc2, frame);
    // The 16 counts say how many codes there are of each length. One code of length 1 is the
    // single bit 0, so the scan data is nothing but zero bytes, which also need no 0xff stuffing.
    std::string oneCode(16, '\0');
    oneCode[0] = 1;
    out += jpegSegment(0xc4, std::string(1, '\x00') + oneCode + std::string(1, '\0'));  // DC: difference 0
    out += jpegSegment(0xc4, std::string(1, '\x10') + oneCode + std::string(1, '\0'));  // AC: end of block
    const uint64_t blocks = divUp(width, 8) * divUp(height, 8);
    std::string dc(1, static_cast<char>(components));
    for (int c = 1; c <= components; ++c) dc += std::string{static_cast<char>(c), '\0'};
    out += jpegSegment(0xda, dc + std::string(3, '\0'));
    // One bit per block and component: 64 x 48 pixels are 48 blocks, and with 3 components that
    // takes 144 bits, or 18 bytes. Without data the headers still announce the full picture.
    if (withData) out += std::string(divUp(blocks * components, 8), '\0');
    for (int i = 0; i < acScans; ++i) {
        // An AC scan of a progressive picture holds one component, so the ids go round: 1, 2, 3, 1
        // and on with three components. It covers coefficients 1 to 63 (0x3f).
        const char component = static_cast<char>(1 + i % components);
        out += jpegSegment(0xda, std::string{'\x01', component, '\0', '\x01', '\x3f', '\0'});
        if (withData) out += std::string(divUp(blocks, 8), '\0');
    }
    return out + "\xff\xd9";
}

// This process's peak of resident memory, in bytes.
uint64_t peakMemory() {
    std::ifstream status("/proc/self/status");
    // substr(6) drops the label, and stoull skips the blanks after it and stops before the unit,
    // kB. The mark doesn't fall when memory is freed.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    ADD_FAILURE() << "no VmHWM";
    return 0;
}

}  // namespace

TEST(HoldPicture, IsDecodedStraightAtTheSizeItCovers) {
    TempDir dir;
    writePng(dir / "small.png", 8, 8);
    const Picture stretched = decodeHoldPicture(dir / "small.png", 120, 60, false);
    ASSERT_TRUE(stretched);
    EXPECT_EQ(size(stretched), std::make_pair(120, 60));
    // Now the picture keeps its shape inside the box: min(68 / 8, 34 / 8) = 4.25, and 8 * 4.25 =
    // 34 on both sides.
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
    // Of the cuts, 12 bytes are the whole closing IEND chunk, 1 byte is the end of its checksum,
    // and 2 bytes are the JPEG end marker.
    for (const auto& [name, bytes] : refused) {
        SCOPED_TRACE(name);
        writeFile(dir / name, bytes);
        EXPECT_FALSE(decodeHoldPicture(dir / name, 64, 48, false));
    }
}

TEST(HoldPicture, APngIsDecodedOnlyWhenAllItsRowsArrived) {
    TempDir dir;
    struct Case {
        const char* name;
        int width, height;
        std::string bytes;
        bool decoded;
    };
    const std::string rows = patternRows(64, 48, false);
    // The interlaced picture with six passes lacks its odd rows: 18 rows of 1 + 61 * 3 bytes, or
    // 3312. The 20 chunks of the last case are each under half of 2 MiB but come to 20 MB
    // together.
    const std::vector<Case> cases = {
        {"whole", 64, 2000, png(64, 2000, false, patternRows(64, 2000, false)), true},
        // The image data ends properly, after half the rows.
        {"half the rows", 64, 2000, png(64, 2000, false, patternRows(64, 1000, false)), false},
        {"whole interlaced", 61, 37, png(61, 37, true, patternRows(61, 37, true)), true},
        {"interlaced without its last pass", 61, 37, png(61, 37, true, patternRows(61, 37, true, 6)), false},
        {"a side chunk of some text", 64, 48, png(64, 48, false, rows, pngChunk("tEXt", std::string(1000, 'x'))), true},
        // The decoder's time grows much faster than such a chunk's size.
        {"a side chunk of 2 MiB", 64, 48, png(64, 48, false, rows, pngChunk("tEXt", std::string(2 << 20, 'x'))), false},
        {"a private side chunk of 2 MiB", 64, 48, png(64, 48, false, rows, pngChunk("prVt", std::string(2 << 20, 'x'))),
         false},
        {"many side chunks", 64, 48,
         png(64, 48, false, rows, repeated(pngChunk("tEXt", "k" + std::string(1000000, 'x')), 20)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "picture.png", c.bytes);
        const Picture picture = decodeHoldPicture(dir / "picture.png", c.width, c.height, false);
        ASSERT_EQ(picture != nullptr, c.decoded);
        if (!picture) continue;
        // At its own size: the pixels as written.
        const guchar* pixels = gdk_pixbuf_get_pixels(picture.get());
        const int stride = gdk_pixbuf_get_rowstride(picture.get()), channels = gdk_pixbuf_get_n_channels(picture.get());
        // In the 61 x 37 interlaced picture these points lie in passes 1, 7, 3 and 5, so a pass
        // put in the wrong place would show.
        for (const auto& [x, y] :
             std::vector<std::pair<int, int>>{{0, 0}, {5, 3}, {c.width - 1, c.height - 1}, {30, c.height / 2}}) {
            const guchar* pixel = pixels + y * stride + x * channels;
            EXPECT_EQ((std::array<unsigned char, 3>{pixel[0], pixel[1], pixel[2]}), colourAt(x, y)) << x << "," << y;
        }
    }
}

TEST(HoldPicture, AProgressiveJpegOfTooManyScansIsRefused) {
    TempDir dir;
    // A real one has about ten scans; each is decoded over the whole picture.
    for (const auto& [scans, decoded] :
         std::vector<std::pair<int, bool>>{{10, true}, {20, true}, {100, false}, {2000, false}}) {
        SCOPED_TRACE(scans);
        // The DC scan is one of the count, hence scans - 1. At this size a further AC scan adds
        // just 16 bytes to the file, 10 of header and 6 of data.
        writeFile(dir / "picture.jpg", progressiveJpeg(64, 48, 3, scans - 1));
        const Picture picture = decodeHoldPicture(dir / "picture.jpg", 64, 48, false);
        ASSERT_EQ(picture != nullptr, decoded);
        if (picture) {
            EXPECT_EQ(size(picture), std::make_pair(64, 48));
        }
    }
}

TEST(HoldPicture, NothingIsDecodedOnceAStopIsAskedFor) {
    TempDir dir;
    // 20 scans, a count the test above accepts, over 4 million pixels: the work has to last until
    // the stop from the other thread arrives.
    writeFile(dir / "picture.jpg", progressiveJpeg(2048, 2048, 3, 19));
    writePng(dir / "picture.png", 64, 48);
    ASSERT_TRUE(decodeHoldPicture(dir / "picture.png", 64, 48, false));
    for (const char* name : {"picture.jpg", "picture.png"}) {
        SCOPED_TRACE(name);
        std::stop_source before;
        before.request_stop();
        EXPECT_FALSE(decodeHoldPicture(dir / name, 64, 48, false, before.get_token()));
    }
    // Asked for while the decoding goes on, from the thread that would show the picture.
    std::stop_source during;
    std::thread stopper([&during] { during.request_stop(); });
    // EXPECT and not ASSERT, as returning before the join would destroy a joinable thread and end
    // the process. A stop that comes before the decoder starts must give null as well.
    EXPECT_FALSE(decodeHoldPicture(dir / "picture.jpg", 640, 480, false, during.get_token()));
    stopper.join();
}

// Decoding a picture at the size of a large screen never holds 200 MB at once:
// what would take more is refused from its header, before the decoder sees it.
TEST(HoldPicture, DecodingStaysUnder200MB) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        int width, height;
        bool decoded;
    };
    // At 2 bytes a coefficient, three components of 6324 * 6324 (39,992,976) pixels need about 240
    // MB, while 4096 * 4096 pixels need about 101 MB and are decoded.
    const std::vector<Case> cases = {
        // 221 bytes: four components of 40 million pixels, whose coefficients alone take 320 MB.
        {"progressive, 4 components at the pixel limit", progressiveJpeg(6324, 6324, 4, 0, false), 1920, 1080, false},
        {"progressive, 3 components at the pixel limit", progressiveJpeg(6324, 6324, 3, 0, false), 1920, 1080, false},
        {"progressive, 16 million pixels", progressiveJpeg(4096, 4096, 3, 9), 1920, 1080, true},
        {"PNG at the pixel limit", png(6324, 6324, false, std::string()), 1920, 1080, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "picture", c.bytes);
        // The peak only rises, so within one process a costly case would hide the growth of those
        // after it. Each case therefore gets its own process and reports through standard output.
        const ForkedResult result = runForked([&] {
            const uint64_t before = peakMemory();
            const bool decoded = decodeHoldPicture(dir / "picture", c.width, c.height, false) != nullptr;
            std::printf("%d %llu\n", decoded ? 1 : 0, static_cast<unsigned long long>(peakMemory() - before));
        });
        ASSERT_EQ(result.status, 0) << result.err;
        unsigned long long growth = 0;
        int decoded = -1;
        ASSERT_EQ(std::sscanf(result.out.c_str(), "%d %llu", &decoded, &growth), 2) << result.out;
        EXPECT_EQ(decoded == 1, c.decoded);
        EXPECT_LT(growth, 200'000'000u);
    }
}
