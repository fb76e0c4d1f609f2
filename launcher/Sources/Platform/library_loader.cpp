/*
 * Wraps one dlopen handle and keeps the first error as text. That text is also the state: while it
 * is empty, lookups go on; once set, they return null without touching the loader.
 */
#include "Platform/library_loader.h"

#include <dlfcn.h>
#include <utility>

namespace kestro {

namespace {

std::string lastDlError(const std::string& fallback) {
    const char* text = ::dlerror();
    return text ? std::string(text) : fallback;
}

}  // namespace

LibraryLoader::LibraryLoader(const char* soname) : soname_(soname) {
    handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) error_ = lastDlError(soname_ + " can't be opened");
}

LibraryLoader::LibraryLoader(int file, std::string name) : soname_(std::move(name)) {
    // The loader opens the file the descriptor holds, not the one at its path.
    const std::string opened = "/proc/self/fd/" + std::to_string(file);
    handle_ = ::dlopen(opened.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) error_ = soname_ + ": " + lastDlError("can't be opened");
}

LibraryLoader::~LibraryLoader() {
    // The handle is null after a failed open or keep(), and then nothing is closed.
    if (handle_) ::dlclose(handle_);
}

void* LibraryLoader::symbol(const char* name) {
    if (!ok()) return nullptr;
    ::dlerror();
    void* found = ::dlsym(handle_, name);
    // Setting the error here makes ok() false, which stops later lookups from replacing it.
    if (!found) error_ = lastDlError(soname_ + " has no " + name);
    return found;
}

}  // namespace kestro
