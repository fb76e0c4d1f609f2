/*
 * Decides whether waiting may cure a failure, from two kinds of evidence. A libcurl result is
 * turned into a condition code and carried in a PlatformError, whose domain and code are read back
 * later to choose the kind of retry. The output of a command-line tool is instead searched for
 * known phrases. On both paths, what is not recognised is not retried.
 */
#include "foundation/net_errors.h"

#include <algorithm>
#include <cerrno>
#include <curl/curl.h>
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

// Adding or removing a marker must change its count here as well, or the build stops.
static_assert(std::size(kPermanentMarkers) == 15 && std::size(kTransientMarkers) == 42);

bool containsAny(std::string_view text, const auto& markers) {
    return std::any_of(std::begin(markers), std::end(markers),
                       [&](std::string_view marker) { return text.find(marker) != std::string_view::npos; });
}

}  // namespace

bool outputTransient(std::string_view output) {
    // Permanent markers go first because one output can hold both kinds: "RPC failed" together
    // with "returned error: 403" gives false, though the first phrase alone gives true.
    if (containsAny(output, kPermanentMarkers)) return false;
    return containsAny(output, kTransientMarkers);
}

Condition conditionOf(int curlCode, int osErrno, bool idleTimeout) {
    // The flag outranks the curl code. A transfer ended from a callback reports
    // CURLE_ABORTED_BY_CALLBACK, which the switch turns into cancelled, and retryKind would then
    // refuse a retry that a time-out gets.
    if (idleTimeout) return timedOut;
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OK:
        return unknown;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return cannotFindHost;
    case CURLE_COULDNT_CONNECT:
        // Both outcomes count as network failures in retryKind; the errno only makes the condition
        // more exact.
        return osErrno == ENETUNREACH || osErrno == EHOSTUNREACH ? notConnectedToInternet : cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
        return timedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return networkConnectionLost;
    // The errno decides about the retry here: ECONNRESET leads to networkConnectionLost, which
    // retryKind accepts, while secureConnectionFailed gets no retry.
    case CURLE_SSL_CONNECT_ERROR:
        // A peer that went away during the handshake is a lost connection, not a TLS fault.
        return osErrno == ECONNRESET || osErrno == EPIPE ? networkConnectionLost : secureConnectionFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
        return serverCertificateUntrusted;
    // libcurl gives these codes when a callback refuses data or stops the transfer, so they become
    // cancelled, which retryKind does not retry.
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
        return cancelled;
    case CURLE_TOO_MANY_REDIRECTS:
        return httpTooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return unsupportedURL;
    case CURLE_URL_MALFORMAT:
        return badURL;
    case CURLE_WEIRD_SERVER_REPLY:
        return badServerResponse;
    default:
        return unknown;
    }
}

PlatformError transportError(int curlCode, int osErrno, bool idleTimeout, const std::string& description) {
    return PlatformError(kUrlDomain, conditionOf(curlCode, osErrno, idleTimeout), description);
}

std::optional<RetryKind> retryKind(const std::exception& error) {
    // A RetryableError states its own kind, which may be bundle, so it is answered before any
    // condition code is looked at.
    if (const auto* retryable = dynamic_cast<const RetryableError*>(&error)) return retryable->kind();
    const auto* platform = dynamic_cast<const PlatformError*>(&error);
    // The codes below have their meaning only within the URL domain; an equal number from another
    // domain must not cause a retry.
    if (!platform || platform->domain() != kUrlDomain) return std::nullopt;
    switch (platform->code()) {
    case notConnectedToInternet:
    case networkConnectionLost:
    case timedOut:
    case cannotFindHost:
    case cannotConnectToHost:
    case dnsLookupFailed:
    case internationalRoamingOff:
    case callIsActive:
    case dataNotAllowed:
        return RetryKind::network;
    default:
        return std::nullopt;
    }
}


}  // namespace kestro::Net
