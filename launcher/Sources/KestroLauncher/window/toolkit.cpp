#include "window/toolkit.h"

#include "Platform/bundle.h"
#include "Platform/code_check.h"
#include "Platform/library_loader.h"
#include "Platform/main_queue.h"
#include "base/logger.h"

#include <optional>

// Defined where the toolkit is linked in (test programs); the launcher finds it in its module.
extern "C" const kestro::WindowToolkit* kestro_window_toolkit() __attribute__((weak));

namespace kestro {

// What the bundle check holds open is the module loaded here.
static_assert(CodeCheck::windowModule.substr(CodeCheck::windowModule.rfind('/') + 1) == WindowToolkit::kModule);

namespace {

// Set at start-up, before any thread, when the module must come from a descriptor.
std::optional<UniqueFd>& handedModule() {
    static auto& module = *new std::optional<UniqueFd>;
    return module;
}

const WindowToolkit* loadModule() {
    if (kestro_window_toolkit != nullptr) return kestro_window_toolkit();
    const std::string module = (Bundle::executablePath().parent_path() / WindowToolkit::kModule).string();
    std::optional<LibraryLoader> library;
    if (auto& handed = handedModule()) {
        if (!handed->valid()) {
            log("ui: the window module can't be loaded: the launcher's bundle was checked without one");
            return nullptr;
        }
        library.emplace(handed->get(), module);
        handed->reset();  // mapped now, or never
    } else {
        library.emplace(module.c_str());
    }
    // Every symbol bound now: a module that doesn't fit this launcher fails here, not in the middle of a frame.
    if (!library->ok()) {
        log("ui: the window module can't be loaded: " + library->error());
        return nullptr;
    }
    using Entry = const WindowToolkit* (*)();
    Entry entry = nullptr;
    library->resolve("kestro_window_toolkit", entry);
    if (!library->ok()) {
        log("ui: " + module + " is not a window module");
        return nullptr;
    }
    // Kept until the process ends: windows and fonts come from it.
    library->keep();
    return entry();
}

}  // namespace

void WindowToolkit::loadFrom(UniqueFd module) { handedModule() = std::move(module); }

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
