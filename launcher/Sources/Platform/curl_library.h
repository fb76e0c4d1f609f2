#pragma once

#include <optional>
#include <string>

namespace kestro {

// libcurl is opened (libcurl.so.4) the first time the launcher calls one of its
// functions, and curl_global_init runs right then, once: a start that never
// goes to the network never maps it or the libraries it needs. curl_library.cpp
// defines each curl function the launcher calls and forwards it; when the
// library can't be loaded they fail as curl would (no handle, CURLE_FAILED_INIT).

// Why libcurl can't be used (loading it first when it isn't yet); none when it can.
std::optional<std::string> curlLibraryMissing();

}  // namespace kestro
