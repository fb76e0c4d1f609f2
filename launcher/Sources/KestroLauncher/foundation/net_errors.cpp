#include "foundation/net_errors.h"

#include <algorithm>
#include <iterator>

namespace kestro::Net {

namespace {

// Matched as plain, case-sensitive substrings.
constexpr std::string_view kPermanentMarkers[] = {
    "Authentication failed", "could not read Username", "returned error: 401", "returned error: 403",
    "returned error: 404",   "HTTP 401",                "HTTP 403",            "HTTP 404",
    "certificate",           "No space left",           "ENOSPC",              "Permission denied",
    "EACCES",                "Read-only file system",   "EROFS",
};

constexpr std::string_view kTransientMarkers[] = {
    "Could not resolve host",
    "Couldn't resolve host",
    "Temporary failure in name resolution",
    "nodename nor servname provided",
    "Failed to connect",
    "Could not connect",
    "Connection refused",
    "Connection reset",
    "Connection timed out",
    "Operation timed out",
    "Timeout was reached",
    "Operation too slow",
    "Network is unreachable",
    "No route to host",
    "early EOF",
    "unexpected disconnect",
    "The remote end hung up unexpectedly",
    "transfer closed",
    "Empty reply from server",
    "Recv failure",
    "Send failure",
    "SSL_ERROR_SYSCALL",
    "LibreSSL SSL_read",
    "RPC failed",
    "returned error: 408",
    "returned error: 429",
    "returned error: 5",  // every 5xx status
    "ConnectionRefused",
    "ConnectionClosed",
    "ConnectionReset",
    "FailedToOpenSocket",
    "NetworkUnreachable",
    "ECONNRESET",
    "ECONNREFUSED",
    "ETIMEDOUT",
    "ENOTFOUND",
    "EAI_AGAIN",
    "ENETUNREACH",
    "EHOSTUNREACH",
    "UND_ERR_CONNECT_TIMEOUT",
    "UND_ERR_SOCKET",
    "fetch failed",
};

static_assert(std::size(kPermanentMarkers) == 15 && std::size(kTransientMarkers) == 42);

bool containsAny(std::string_view text, const auto& markers) {
    return std::any_of(std::begin(markers), std::end(markers),
                       [&](std::string_view marker) { return text.find(marker) != std::string_view::npos; });
}

}  // namespace

bool outputTransient(std::string_view output) {
    if (containsAny(output, kPermanentMarkers)) return false;
    return containsAny(output, kTransientMarkers);
}

}  // namespace kestro::Net
