#include "window/hold_picture.h"

#include "base/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace kestro {

namespace {

// Larger pictures are not decoded at all: their size is known from the header.
constexpr int kMaxPictureSide = 8192;
constexpr double kMaxPicturePixels = 40e6;
constexpr off_t kMaxPictureBytes = off_t{256} << 20;

struct Request {
    int width, height;
    bool keepAspect;
    bool refused = false;
};

void sizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    Request& request = *static_cast<Request*>(data);
    if (width <= 0 || height <= 0 || width > kMaxPictureSide || height > kMaxPictureSide ||
        static_cast<double>(width) * height > kMaxPicturePixels) {
        request.refused = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);  // stops the decoding
        return;
    }
    int w = request.width, h = request.height;
    if (request.keepAspect) {
        const double fit = std::min(static_cast<double>(w) / width, static_cast<double>(h) / height);
        w = std::max(1, static_cast<int>(std::lround(width * fit)));
        h = std::max(1, static_cast<int>(std::lround(height * fit)));
    }
    gdk_pixbuf_loader_set_size(loader, w, h);
}

// Only plain raster pictures are decoded: the image library knows formats
// (vector ones among them) whose decoding takes minutes and gigabytes.
enum class Format { png, jpeg };

std::optional<Format> formatOf(int fd) {
    static constexpr unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static constexpr unsigned char jpeg[] = {0xff, 0xd8, 0xff};
    unsigned char head[sizeof png];
    ssize_t n;
    do n = ::pread(fd, head, sizeof head, 0);
    while (n < 0 && errno == EINTR);
    if (n == sizeof head && std::memcmp(head, png, sizeof png) == 0) return Format::png;
    if (n >= static_cast<ssize_t>(sizeof jpeg) && std::memcmp(head, jpeg, sizeof jpeg) == 0) return Format::jpeg;
    return std::nullopt;
}

// Follows a PNG's chunks or a JPEG's markers as the bytes go by, up to the
// picture's last chunk or its end marker. The decoders show a picture whose
// data ends early with its missing part blank, and without an error.
class PictureEnd {
public:
    explicit PictureEnd(Format format) : format_(format), skip_(format == Format::png ? 8 : 0) {}

    void feed(const guchar* data, size_t size) {
        while (size > 0 && !reached_ && !broken_) {
            if (skip_ > 0) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(skip_, size));
                skip_ -= n;
                data += n;
                size -= n;
                if (skip_ == 0 && last_) reached_ = true;
                continue;
            }
            if (format_ == Format::png) {
                pngByte(*data++);
            } else {
                jpegByte(*data++);
            }
            --size;
        }
    }
    bool reached() const { return reached_ && !broken_; }

private:
    // A chunk: a 4-byte length, a 4-byte type, the data and a 4-byte CRC.
    void pngByte(guchar byte) {
        header_[got_++] = byte;
        if (got_ < sizeof header_) return;
        got_ = 0;
        const uint32_t length = (uint32_t{header_[0]} << 24) | (uint32_t{header_[1]} << 16) |
                                (uint32_t{header_[2]} << 8) | header_[3];
        if (length > 0x7fffffff) broken_ = true;
        last_ = std::memcmp(header_ + 4, "IEND", 4) == 0;
        skip_ = uint64_t{length} + 4;
    }

    // Markers are 0xFF and a code; after a segment's 2-byte length its data is
    // skipped. Entropy-coded data holds 0xFF only stuffed (0xFF 0x00) or in a
    // restart marker, so any other marker found while looking is a real one.
    void jpegByte(guchar byte) {
        switch (jpeg_) {
        case Jpeg::seek:
            if (byte == 0xff) jpeg_ = Jpeg::code;
            return;
        case Jpeg::code:
            if (byte == 0xff) return;  // fill
            if (byte == 0xd9) {
                reached_ = true;  // the end of the image
            } else if (byte == 0x00 || byte == 0x01 || (byte >= 0xd0 && byte <= 0xd8)) {
                jpeg_ = Jpeg::seek;  // stuffed, or a marker without a segment
            } else {
                jpeg_ = Jpeg::length;
                got_ = 0;
            }
            return;
        case Jpeg::length:
            header_[got_++] = byte;
            if (got_ < 2) return;
            got_ = 0;
            if (const unsigned length = (unsigned{header_[0]} << 8) | header_[1]; length < 2) {
                broken_ = true;
            } else {
                skip_ = length - 2;
            }
            jpeg_ = Jpeg::seek;
            return;
        }
    }

    enum class Jpeg { seek, code, length };
    Format format_;
    uint64_t skip_;
    guchar header_[8] = {};
    size_t got_ = 0;
    bool last_ = false;
    Jpeg jpeg_ = Jpeg::seek;
    bool reached_ = false;
    bool broken_ = false;
};

}  // namespace

Picture decodeHoldPicture(const std::filesystem::path& file, int width, int height, bool keepAspect) {
    if (width <= 0 || height <= 0) return nullptr;
    // A FIFO or a device would hold an open or a read for good.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return nullptr;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxPictureBytes) return nullptr;

    const std::optional<Format> format = formatOf(fd.get());
    if (!format) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(*format == Format::png ? "png" : "jpeg", nullptr);
    if (loader == nullptr) return nullptr;
    Request request{width, height, keepAspect};
    PictureEnd end(*format);
    g_signal_connect(loader, "size-prepared", G_CALLBACK(sizePrepared), &request);
    bool fed = true;
    guchar buffer[65536];
    for (off_t left = info.st_size; fed && left > 0 && !request.refused;) {
        const ssize_t n = ::read(fd.get(), buffer, static_cast<size_t>(std::min<off_t>(left, sizeof buffer)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fed = false;
            break;
        }
        left -= n;
        end.feed(buffer, static_cast<size_t>(n));
        fed = gdk_pixbuf_loader_write(loader, buffer, static_cast<gsize>(n), nullptr) != FALSE;
    }
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
    Picture picture;
    if (fed && closed && !request.refused && end.reached()) {
        if (GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader)) picture.reset(GDK_PIXBUF(g_object_ref(decoded)));
    }
    g_object_unref(loader);
    return picture;
}

}  // namespace kestro
