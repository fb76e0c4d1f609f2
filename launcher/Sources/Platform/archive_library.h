#pragma once

#include <optional>
#include <string>

namespace kestro {

// libarchive is opened (libarchive.so.13) the first time the launcher calls one
// of its functions: a start that unpacks nothing never maps it.
// archive_library.cpp defines each libarchive function the launcher calls and
// forwards it; when the library can't be loaded archive_read_new gives no reader.

// Why libarchive can't be used (loading it first when it isn't yet); none when it can.
std::optional<std::string> archiveLibraryMissing();

}  // namespace kestro
