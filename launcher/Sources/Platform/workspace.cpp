#include "Platform/workspace.h"

#include "Platform/detached_process.h"
#include "Platform/library_loader.h"
#include "Platform/program_path.h"
#include "base/errors.h"
#include "base/logger.h"

#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestro {

namespace {

// The program on the process's PATH; empty when there is none.
std::filesystem::path onPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    return programOnPath(name, path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
}

// Runs xdg-open on the URI, no shell; a thread of its own reaps it, so nobody
// waits for the program it opens.
void xdgOpen(const std::string& uri, const EnvMap& environment) {
    const std::filesystem::path program = onPath("xdg-open");
    if (program.empty()) {
        log("ui: can't open " + uri + ": xdg-open is not installed");
        return;
    }
    pid_t pid = -1;
    const int error = startDetached(program, {uri}, environment, pid);
    if (error != 0) {
        log("ui: can't open " + uri + ": " + errnoText(error));
        return;
    }
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

bool nonEmpty(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// Only a bus that is already there: never one started for this request.
bool sessionBusReachable() {
    if (nonEmpty("DBUS_SESSION_BUS_ADDRESS")) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime != '/') return false;
    struct stat info {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// GIO's bus calls, loaded on first use: a launcher that never shows a file
// doesn't load GIO and what it needs.
struct Gio {
    decltype(&g_bus_get_sync) bus_get_sync = nullptr;
    decltype(&g_dbus_connection_call_sync) dbus_connection_call_sync = nullptr;
    decltype(&g_object_unref) object_unref = nullptr;
};

// None when GIO can't be loaded.
const Gio* gio() {
    static Gio loaded;
    static bool found = false;
    static std::once_flag once;
    std::call_once(once, [] {
        LibraryLoader library("libgio-2.0.so.0");
        library.resolve("g_bus_get_sync", loaded.bus_get_sync);
        library.resolve("g_dbus_connection_call_sync", loaded.dbus_connection_call_sync);
        library.resolve("g_object_unref", loaded.object_unref);
        found = library.ok();
        if (found)
            library.keep();
        else
            log("ui: " + library.error());
    });
    return found ? &loaded : nullptr;
}

// Asks the file manager to show the item; false when no file manager answered.
bool showItem(const std::string& uri) {
    if (!sessionBusReachable()) return false;
    const Gio* g = gio();
    if (g == nullptr) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g->bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g->dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g->object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

class DesktopWorkspace : public Workspace {
public:
    void open(const std::filesystem::path& path, const EnvMap& environment) override {
        xdgOpen(fileUri(path), environment);
    }

    void reveal(const std::filesystem::path& file, const EnvMap& environment) override {
        // The bus call may wait on a file manager that starts up: never on the caller's thread.
        std::thread([file, environment] {
            if (!showItem(fileUri(file))) xdgOpen(fileUri(file.parent_path()), environment);
        }).detach();
    }
};

}  // namespace

std::string fileUri(const std::filesystem::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : path.native()) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            (c != '\0' && std::strchr("-._~/", c) != nullptr)) {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0xF];
        }
    }
    return uri;
}

Workspace& Workspace::shared() {
    static Workspace& workspace = *new DesktopWorkspace;  // used until the process ends
    return workspace;
}

}  // namespace kestro
