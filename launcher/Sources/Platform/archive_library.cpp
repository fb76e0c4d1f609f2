// The libarchive functions the launcher calls, defined here: each loads
// libarchive on first use and forwards to the library's own. A function the
// launcher starts to call must be added here (the launcher does not link libarchive).
#include "Platform/archive_library.h"

#include "Platform/library_loader.h"

#include <archive.h>
#include <archive_entry.h>
#include <mutex>

namespace kestro {

namespace {

#define KESTRO_ARCHIVE_FUNCTIONS(X)                                                                                \
    X(archive_read_new) X(archive_read_free) X(archive_read_support_filter_gzip) X(archive_read_support_format_tar) \
    X(archive_read_support_format_zip_seekable) X(archive_read_open_fd) X(archive_read_next_header)                \
    X(archive_read_data_block) X(archive_error_string) X(archive_entry_pathname) X(archive_entry_hardlink)         \
    X(archive_entry_symlink) X(archive_entry_filetype) X(archive_entry_mode) X(archive_entry_size)                 \
    X(archive_entry_size_is_set)

struct Archive {
#define KESTRO_SLOT(name) decltype(&::name) name = nullptr;
    KESTRO_ARCHIVE_FUNCTIONS(KESTRO_SLOT)
#undef KESTRO_SLOT
    std::string missing;  // why libarchive can't be used; empty once it is loaded
};

const Archive& library() {
    // Leaked on purpose: threads may still unpack while the process ends.
    static Archive& loaded = *new Archive;
    static std::once_flag once;
    std::call_once(once, [] {
        LibraryLoader opened("libarchive.so.13");
#define KESTRO_RESOLVE(name) opened.resolve(#name, loaded.name);
        KESTRO_ARCHIVE_FUNCTIONS(KESTRO_RESOLVE)
#undef KESTRO_RESOLVE
        if (opened.ok()) {
            opened.keep();
        } else {
            loaded = Archive{};
            loaded.missing = "Could not load the archive library: " + opened.error();
        }
    });
    return loaded;
}

}  // namespace

std::optional<std::string> archiveLibraryMissing() {
    const Archive& loaded = library();
    if (loaded.missing.empty()) return std::nullopt;
    return loaded.missing;
}

}  // namespace kestro

using kestro::library;

// Only a reader made by the loaded library reaches the functions that take one.
extern "C" {

archive* archive_read_new(void) {
    const auto& a = library();
    return a.archive_read_new ? a.archive_read_new() : nullptr;
}

int archive_read_free(archive* reader) {
    return reader ? library().archive_read_free(reader) : ARCHIVE_OK;
}

int archive_read_support_filter_gzip(archive* reader) {
    return library().archive_read_support_filter_gzip(reader);
}

int archive_read_support_format_tar(archive* reader) {
    return library().archive_read_support_format_tar(reader);
}

int archive_read_support_format_zip_seekable(archive* reader) {
    return library().archive_read_support_format_zip_seekable(reader);
}

int archive_read_open_fd(archive* reader, int fd, size_t blockSize) {
    return library().archive_read_open_fd(reader, fd, blockSize);
}

int archive_read_next_header(archive* reader, archive_entry** entry) {
    return library().archive_read_next_header(reader, entry);
}

int archive_read_data_block(archive* reader, const void** block, size_t* size, la_int64_t* offset) {
    return library().archive_read_data_block(reader, block, size, offset);
}

const char* archive_error_string(archive* reader) {
    return library().archive_error_string(reader);
}

const char* archive_entry_pathname(archive_entry* entry) {
    return library().archive_entry_pathname(entry);
}

const char* archive_entry_hardlink(archive_entry* entry) {
    return library().archive_entry_hardlink(entry);
}

const char* archive_entry_symlink(archive_entry* entry) {
    return library().archive_entry_symlink(entry);
}

mode_t archive_entry_filetype(archive_entry* entry) {
    return library().archive_entry_filetype(entry);
}

mode_t archive_entry_mode(archive_entry* entry) {
    return library().archive_entry_mode(entry);
}

la_int64_t archive_entry_size(archive_entry* entry) {
    return library().archive_entry_size(entry);
}

int archive_entry_size_is_set(archive_entry* entry) {
    return library().archive_entry_size_is_set(entry);
}

}  // extern "C"
