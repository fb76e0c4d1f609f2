#include "window/toolkit.h"

#include "Platform/bundle.h"
#include "Platform/main_queue.h"
#include "base/logger.h"

#include <dlfcn.h>

// Defined where the toolkit is linked in (test programs); the launcher finds it in its module.
extern "C" const kestro::WindowToolkit* kestro_window_toolkit() __attribute__((weak));

namespace kestro {

namespace {

const WindowToolkit* loadModule() {
    if (kestro_window_toolkit != nullptr) return kestro_window_toolkit();
    const std::filesystem::path module = Bundle::executablePath().parent_path() / WindowToolkit::kModule;
    // Every symbol bound now: a module that doesn't fit this launcher fails here, not in the middle of a frame.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = ::dlerror();
        log("ui: the window module can't be loaded: " + std::string(error != nullptr ? error : module.string()));
        return nullptr;
    }
    // Kept until the process ends: windows and fonts come from it.
    using Entry = const WindowToolkit* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, "kestro_window_toolkit"));
    if (entry == nullptr) {
        log("ui: " + module.string() + " is not a window module");
        return nullptr;
    }
    return entry();
}

}  // namespace

const WindowToolkit* WindowToolkit::load() {
    static const WindowToolkit* const toolkit = loadModule();
    return toolkit;
}

bool WindowToolkit::openToolkitDisplay() {
    const WindowToolkit* toolkit = load();
    return toolkit != nullptr && toolkit->openDisplay();
}

bool ModifierKeys::optionHeld() {
    if (!MainQueue::hasDisplay()) return false;
    const WindowToolkit* toolkit = WindowToolkit::load();
    return toolkit != nullptr && toolkit->optionHeld();
}

}  // namespace kestro
