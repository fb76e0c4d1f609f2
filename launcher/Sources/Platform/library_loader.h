#pragma once

#include <string>

namespace kestro {

// Opens a shared library by its soname, or the one open at a descriptor
// (dlopen, RTLD_NOW | RTLD_LOCAL), and
// resolves functions in it; the first failure is kept and later resolves are
// skipped. Used once per library, under the caller's std::call_once.
class LibraryLoader {
public:
    explicit LibraryLoader(const char* soname);
    // The library open at `file`, whatever is at its path by now; `name` stands for it in errors.
    LibraryLoader(int file, std::string name);
    ~LibraryLoader();  // closes the library unless it was kept
    LibraryLoader(const LibraryLoader&) = delete;
    LibraryLoader& operator=(const LibraryLoader&) = delete;

    template <class Function>
    void resolve(const char* name, Function& slot) {
        slot = reinterpret_cast<Function>(symbol(name));
    }
    // True when the library opened and every function resolved so far was found.
    bool ok() const { return error_.empty(); }
    // Why not, in one line naming the library.
    const std::string& error() const { return error_; }
    // Leaves the library open for the rest of the process.
    void keep() { handle_ = nullptr; }

private:
    void* symbol(const char* name);

    std::string soname_;
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace kestro
