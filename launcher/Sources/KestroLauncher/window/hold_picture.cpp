#include "window/hold_picture.h"

#include "base/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestro {

namespace {

// Larger pictures are not decoded at all: their size is known from the header.
constexpr int kMaxPictureSide = 8192;
constexpr double kMaxPicturePixels = 40e6;
constexpr off_t kMaxPictureBytes = off_t{256} << 20;
// What the decoding of one picture may hold at once, as its header tells:
// the decoder's whole-picture buffers and the picture decoded and shown.
constexpr uint64_t kMaxDecodingBytes = uint64_t{150} << 20;
// Each scan of a progressive JPEG is decoded over the whole picture; a real one has about ten.
constexpr int kMaxScans = 32;
// The PNG decoder's time grows much faster than the size of a side chunk
// (text, a colour profile), and its work with their number.
constexpr uint64_t kMaxSideChunk = 1 << 20;
constexpr uint64_t kMaxSideChunks = 8 << 20;  // all of them
// Read and decoded at a time: a stop is seen between two.
constexpr size_t kReadSize = 16384;

struct Request {
    int width, height;
    bool keepAspect;
    bool refused = false;
};

// The size a picture of width x height is decoded at.
std::pair<int, int> shownSize(const Request& request, int width, int height) {
    int w = request.width, h = request.height;
    if (request.keepAspect) {
        const double fit = std::min(static_cast<double>(w) / width, static_cast<double>(h) / height);
        w = std::max(1, static_cast<int>(std::lround(width * fit)));
        h = std::max(1, static_cast<int>(std::lround(height * fit)));
    }
    return {w, h};
}

bool sizeFits(uint64_t width, uint64_t height) {
    return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
           static_cast<double>(width) * static_cast<double>(height) <= kMaxPicturePixels;
}

void sizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    Request& request = *static_cast<Request*>(data);
    if (!sizeFits(static_cast<uint64_t>(std::max(width, 0)), static_cast<uint64_t>(std::max(height, 0)))) {
        request.refused = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);  // stops the decoding
        return;
    }
    const auto [w, h] = shownSize(request, width, height);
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

uint64_t be(const unsigned char* p, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = (value << 8) | p[i];
    return value;
}

uint64_t divUp(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Follows a PNG's chunks or a JPEG's markers as the bytes go by, ahead of the
// decoder: it refuses what the decoder would take too long or too much memory
// for before the decoder sees it, and tells whether the picture arrived whole,
// up to its last chunk or end marker with all its rows. The decoders show a
// picture whose data ends early with its missing part blank, and without an error.
class PictureCheck {
public:
    PictureCheck(Format format, const Request& request) : format_(format), request_(request) {
        if (format_ == Format::png) left_ = 8;  // the signature
    }
    ~PictureCheck() {
        if (inflating_) inflateEnd(&stream_);
    }
    PictureCheck(const PictureCheck&) = delete;
    PictureCheck& operator=(const PictureCheck&) = delete;

    // How many of the bytes the decoder may have now: a JPEG's scans are handed
    // over one at a time; nothing after the picture's end. Fewer than all, and
    // none when refused.
    size_t feed(const unsigned char* data, size_t size) {
        size_t used = 0;
        handOver_ = false;
        while (used < size && !ended_ && !refused_ && !handOver_) {
            if (left_ > 0) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, size - used));
                take(data + used, n);
                used += n;
                left_ -= n;
                if (left_ == 0 && !refused_) payloadDone();
                continue;
            }
            if (format_ == Format::png) {
                pngByte(data[used++]);
            } else {
                jpegByte(data[used++]);
            }
        }
        return refused_ ? 0 : used;
    }
    bool refused() const { return refused_; }
    bool ended() const { return ended_; }
    bool whole() const { return ended_ && !refused_ && rowsArrived_; }

private:
    // What the bytes of the current payload are for.
    enum class Payload { skip, keep, inflate };

    void take(const unsigned char* data, size_t size) {
        if (payload_ == Payload::keep) {
            kept_.append(reinterpret_cast<const char*>(data), size);
        } else if (payload_ == Payload::inflate) {
            inflateRows(data, size);
        }
    }

    void expect(uint64_t size, Payload payload) {
        left_ = size;
        payload_ = payload;
        kept_.clear();
        if (size == 0) payloadDone();
    }

    void payloadDone() {
        const Payload done = payload_;
        payload_ = Payload::skip;
        if (format_ == Format::png) {
            if (done == Payload::keep) pngHeader();
            if (pngPart_ == PngPart::data) {
                pngPart_ = PngPart::crc;
                expect(4, Payload::skip);
            } else if (pngPart_ == PngPart::crc) {
                pngPart_ = PngPart::header;
                if (lastChunk_) ended_ = true;
            }
        } else if (done == Payload::keep) {
            jpegSegment();
        }
    }

    void refuse() { refused_ = true; }

    // --- PNG: 8-byte signature, then chunks: a 4-byte length, a 4-byte type, the data and a 4-byte CRC.

    enum class PngPart { header, data, crc };

    void pngByte(unsigned char byte) {
        header_[got_++] = byte;
        if (got_ < 8) return;
        got_ = 0;
        const uint64_t length = be(header_, 4);
        const bool ihdr = std::memcmp(header_ + 4, "IHDR", 4) == 0;
        const bool ancillary = (header_[4] & 0x20) != 0;
        if (ancillary) sideBytes_ += length;
        if (length > 0x7fffffff || ihdr == seenHeader_ || (ihdr && length != 13) ||
            (ancillary && length > kMaxSideChunk) || sideBytes_ > kMaxSideChunks)
            return refuse();
        lastChunk_ = std::memcmp(header_ + 4, "IEND", 4) == 0;
        pngPart_ = PngPart::data;
        if (ihdr) return expect(length, Payload::keep);
        if (std::memcmp(header_ + 4, "IDAT", 4) == 0)
            return expect(length, rowsArrived_ ? Payload::skip : Payload::inflate);
        expect(length, Payload::skip);
    }

    // The picture's size and pixel layout: what decoding it holds, and how
    // many bytes its rows take once inflated.
    void pngHeader() {
        seenHeader_ = true;
        const auto* p = reinterpret_cast<const unsigned char*>(kept_.data());
        const uint64_t width = be(p, 4), height = be(p + 4, 4);
        const unsigned depth = p[8], colour = p[9], interlace = p[12];
        unsigned channels = 0;
        switch (colour) {
        case 0: channels = 1; break;  // grey
        case 2: channels = 3; break;  // RGB
        case 3: channels = 1; break;  // palette
        case 4: channels = 2; break;  // grey and alpha
        case 6: channels = 4; break;  // RGBA
        default: return refuse();
        }
        if (!sizeFits(width, height) || (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) ||
            interlace > 1)
            return refuse();
        // Decoded whole with 8-bit samples, then scaled to the size shown.
        const auto [w, h] = shownSize(request_, static_cast<int>(width), static_cast<int>(height));
        uint64_t memory = width * height * 4;
        if (static_cast<uint64_t>(w) != width || static_cast<uint64_t>(h) != height) memory += uint64_t(w) * h * 4;
        if (memory > kMaxDecodingBytes) return refuse();

        const uint64_t bits = uint64_t{channels} * depth;
        auto rows = [&](uint64_t columns, uint64_t count) { return count * (1 + divUp(columns * bits, 8)); };
        if (interlace == 0) {
            rowBytes_ = rows(width, height);
        } else {
            // Seven passes over the pixels, each a sub-picture of its own rows.
            static constexpr unsigned pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
            rowBytes_ = 0;
            for (const auto& [x, y, dx, dy] : pass) {
                if (width <= x || height <= y) continue;
                rowBytes_ += rows(divUp(width - x, dx), divUp(height - y, dy));
            }
        }
        if (inflateInit(&stream_) != Z_OK) return refuse();
        inflating_ = true;
    }

    // The rows arrived once their bytes inflate from the image data; a stream
    // that ends before them is a picture with rows missing.
    void inflateRows(const unsigned char* data, size_t size) {
        if (!inflating_ || rowsArrived_) return;
        stream_.next_in = const_cast<Bytef*>(data);
        stream_.avail_in = static_cast<uInt>(size);
        while (stream_.avail_in > 0 && !rowsArrived_) {
            stream_.next_out = scratch_;
            stream_.avail_out = sizeof scratch_;
            const int status = inflate(&stream_, Z_NO_FLUSH);
            if (stream_.total_out >= rowBytes_) rowsArrived_ = true;
            if (status == Z_STREAM_END && !rowsArrived_) return refuse();
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) return refuse();
            if (status == Z_BUF_ERROR || status == Z_STREAM_END) break;
        }
    }

    // --- JPEG: markers are 0xFF and a code; after a segment's 2-byte length
    // its data follows. Entropy-coded data holds 0xFF only stuffed (0xFF 0x00)
    // or in a restart marker, so any other marker found while looking is a real one.

    enum class Jpeg { seek, code, length };

    void jpegByte(unsigned char byte) {
        switch (jpeg_) {
        case Jpeg::seek:
            if (byte == 0xff) jpeg_ = Jpeg::code;
            return;
        case Jpeg::code:
            if (byte == 0xff) return;  // fill
            if (byte == 0xd9) {
                ended_ = true;  // the end of the image
                rowsArrived_ = true;
            } else if (byte == 0x00 || byte == 0x01 || (byte >= 0xd0 && byte <= 0xd8)) {
                jpeg_ = Jpeg::seek;  // stuffed, or a marker without a segment
            } else {
                marker_ = byte;
                jpeg_ = Jpeg::length;
                got_ = 0;
            }
            return;
        case Jpeg::length:
            header_[got_++] = byte;
            if (got_ < 2) return;
            got_ = 0;
            jpeg_ = Jpeg::seek;
            if (const uint64_t length = be(header_, 2); length < 2) {
                refuse();
            } else {
                const bool frame = marker_ >= 0xc0 && marker_ <= 0xcf && marker_ != 0xc4 && marker_ != 0xc8 &&
                                   marker_ != 0xcc;
                expect(length - 2, frame || marker_ == 0xda ? Payload::keep : Payload::skip);
            }
            return;
        }
    }

    void jpegSegment() {
        const auto* p = reinterpret_cast<const unsigned char*>(kept_.data());
        if (marker_ != 0xda) return jpegFrame(p, kept_.size());
        // A scan: the decoder takes it from here, one at a time.
        if (++scans_ > kMaxScans || kept_.empty() || components_.empty()) return refuse();
        if (scans_ == 1 && !jpegMemoryFits(p[0])) return refuse();
        handOver_ = true;
    }

    void jpegFrame(const unsigned char* p, size_t size) {
        if (!components_.empty() || size < 6) return refuse();
        progressive_ = marker_ == 0xc2 || marker_ == 0xc6 || marker_ == 0xca || marker_ == 0xce;
        height_ = be(p + 1, 2);
        width_ = be(p + 3, 2);
        const size_t count = p[5];
        if (!sizeFits(width_, height_) || count == 0 || count > 4 || size < 6 + 3 * count) return refuse();
        for (size_t i = 0; i < count; ++i) {
            const unsigned h = p[7 + 3 * i] >> 4, v = p[7 + 3 * i] & 15;
            if (h < 1 || h > 4 || v < 1 || v > 4) return refuse();
            components_.push_back({h, v});
        }
    }

    // The decoder keeps every coefficient of the picture when it comes in
    // more than one scan, and decodes at a scale of 1/2, 1/4 or 1/8 while that
    // is still as large as the size shown.
    bool jpegMemoryFits(size_t componentsInFirstScan) const {
        unsigned hMax = 1, vMax = 1;
        for (const auto& [h, v] : components_) {
            hMax = std::max(hMax, h);
            vMax = std::max(vMax, v);
        }
        uint64_t memory = 0;
        if (progressive_ || componentsInFirstScan < components_.size()) {
            for (const auto& [h, v] : components_)
                memory += divUp(width_, 8 * hMax) * h * divUp(height_, 8 * vMax) * v * 128;
        }
        const auto [w, h] = shownSize(request_, static_cast<int>(width_), static_cast<int>(height_));
        uint64_t scale = 1;
        while (scale < 8 && divUp(width_, 2 * scale) >= static_cast<uint64_t>(w) &&
               divUp(height_, 2 * scale) >= static_cast<uint64_t>(h))
            scale *= 2;
        const uint64_t decodedWidth = divUp(width_, scale), decodedHeight = divUp(height_, scale);
        memory += decodedWidth * decodedHeight * 4;
        if (decodedWidth != static_cast<uint64_t>(w) || decodedHeight != static_cast<uint64_t>(h))
            memory += uint64_t(w) * h * 4;
        return memory <= kMaxDecodingBytes;
    }

    struct Sampling {
        unsigned h, v;
    };

    const Format format_;
    const Request& request_;
    uint64_t left_ = 0;  // bytes of the current payload still to come
    Payload payload_ = Payload::skip;
    std::string kept_;   // a payload read whole: a header or a segment
    unsigned char header_[8] = {};
    size_t got_ = 0;
    bool ended_ = false;
    bool refused_ = false;
    bool rowsArrived_ = false;
    bool handOver_ = false;  // the bytes so far go to the decoder before the next

    PngPart pngPart_ = PngPart::header;
    bool seenHeader_ = false;
    bool lastChunk_ = false;
    uint64_t sideBytes_ = 0;
    uint64_t rowBytes_ = 0;
    bool inflating_ = false;
    z_stream stream_{};
    unsigned char scratch_[16384];

    Jpeg jpeg_ = Jpeg::seek;
    unsigned char marker_ = 0;
    int scans_ = 0;
    bool progressive_ = false;
    uint64_t width_ = 0, height_ = 0;
    std::vector<Sampling> components_;
};

}  // namespace

Picture decodeHoldPicture(const std::filesystem::path& file, int width, int height, bool keepAspect,
                          std::stop_token stop) {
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
    PictureCheck check(*format, request);
    g_signal_connect(loader, "size-prepared", G_CALLBACK(sizePrepared), &request);
    bool fed = true;
    auto buffer = std::make_unique<guchar[]>(kReadSize);
    for (off_t left = info.st_size; fed && left > 0 && !check.ended();) {
        const ssize_t n = ::read(fd.get(), buffer.get(), static_cast<size_t>(std::min<off_t>(left, kReadSize)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fed = false;
            break;
        }
        left -= n;
        for (size_t at = 0; fed && at < static_cast<size_t>(n) && !check.ended();) {
            const size_t part = check.feed(buffer.get() + at, static_cast<size_t>(n) - at);
            fed = !check.refused() && !request.refused && !stop.stop_requested() &&
                  gdk_pixbuf_loader_write(loader, buffer.get() + at, static_cast<gsize>(part), nullptr) != FALSE;
            at += part;
        }
    }
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
    Picture picture;
    if (fed && closed && !request.refused && check.whole() && !stop.stop_requested()) {
        if (GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader)) picture.reset(GDK_PIXBUF(g_object_ref(decoded)));
    }
    g_object_unref(loader);
    return picture;
}

}  // namespace kestro
