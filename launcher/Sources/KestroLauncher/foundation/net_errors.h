#pragma once

#include "base/errors.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace kestro::Net {

// Transport failures of HTTP requests are PlatformErrors of this domain, with
// one of these condition codes (the URL-loading codes the classification
// knows). The description is libcurl's own text of the failure.
inline constexpr const char* kUrlDomain = "url";

enum Condition : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    dnsLookupFailed = -1006,
    httpTooManyRedirects = -1007,
    notConnectedToInternet = -1009,
    badServerResponse = -1011,
    internationalRoamingOff = -1018,
    callIsActive = -1019,
    dataNotAllowed = -1020,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
};

// The condition of a libcurl result. `osErrno` is CURLINFO_OS_ERRNO;
// `idleTimeout` says the transfer was ended by our own idle watchdog.
Condition conditionOf(int curlCode, int osErrno, bool idleTimeout);

// The PlatformError for a failed libcurl transfer.
PlatformError transportError(int curlCode, int osErrno, bool idleTimeout, const std::string& description);

// What kind of waiting may cure an error: a RetryableError's own kind; network
// for the URL-domain conditions that mean no connection; otherwise none.
std::optional<RetryKind> retryKind(const std::exception& error);

// True when the error output of a command-line tool (git, the package
// installer) names a network failure that waiting may cure. A permanent
// failure (authentication, a missing resource, a full or read-only disk)
// named anywhere in the text makes the answer false.
bool outputTransient(std::string_view output);

}  // namespace kestro::Net
