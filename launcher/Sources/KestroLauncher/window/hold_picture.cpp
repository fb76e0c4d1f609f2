#include "window/hold_picture.h"

#include "base/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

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

}  // namespace

Picture decodeHoldPicture(const std::filesystem::path& file, int width, int height, bool keepAspect) {
    if (width <= 0 || height <= 0) return nullptr;
    // A FIFO or a device would hold an open or a read for good.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return nullptr;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxPictureBytes) return nullptr;

    Request request{width, height, keepAspect};
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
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
        fed = gdk_pixbuf_loader_write(loader, buffer, static_cast<gsize>(n), nullptr) != FALSE;
    }
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
    Picture picture;
    if (fed && closed && !request.refused) {
        if (GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader)) picture.reset(GDK_PIXBUF(g_object_ref(decoded)));
    }
    g_object_unref(loader);
    return picture;
}

}  // namespace kestro
