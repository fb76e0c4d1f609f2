#pragma once

#include "base/errors.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::Net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    Request() = default;
    Request(std::string url, std::string method = "GET", Headers headers = {}, std::optional<std::string> body = {})
        : url(std::move(url)), method(std::move(method)), headers(std::move(headers)), body(std::move(body)) {}

    std::string url;
    std::string method = "GET";          // "GET", "HEAD", "POST", ...
    Headers headers;                     // "Content-Type" for a body goes here
    std::optional<std::string> body;
};

// The final HTTP answer, after every redirect that was followed.
struct Response {
    long status = 0;
    std::string url;  // where the answer came from
    Headers headers;  // in the order received

    // The first header of that name (any case), or none.
    std::optional<std::string> header(std::string_view name) const;
};

// Every request runs on the calling thread with these time-outs (seconds;
// infinity for none). `idle` ends a request that neither sends nor receives
// for that long, connecting included; `total` bounds the whole request.
// Once the answer has begun, a request that receives fewer than `slowBytes`
// in any `slowWindow` seconds has ended too (a drip is never idle); 0 for none.
// Each of these ends the request as a time-out, a network failure.
struct Timeouts {
    double idle;
    double total;
    uint64_t slowBytes = 0;
    double slowWindow = 0;
};

// The time-outs of every request for a document or a download: the idle and
// total limits, and the floor of 1 KiB per 30 s.
Timeouts transferTimeouts();

// The most an answer held in memory may bring (bootstrap answers, manifests,
// feeds, pointers): past it the request stops.
inline constexpr uint64_t kTextBytes = 4u << 20;

// One HTTP exchange on the calling thread. Redirects are followed over http
// and https only, and only the final answer reaches onResponse, once, before
// any of its body. "Accept-Encoding: identity" is always sent and nothing is
// decoded. Returning false from a callback cancels the exchange; the
// "cancelled" error that follows is the caller's to ignore.
struct Exchange {
    Request request;
    Timeouts timeouts;
    std::function<bool(const Response&)> onResponse;
    std::function<bool(std::string_view)> onBody;
    bool followRedirects = true;  // false: a redirect is the final answer
};

struct ExchangeEnd {
    bool responded = false;              // onResponse was called
    std::optional<PlatformError> error;  // domain "url" (net_errors.h); none when the exchange completed
};

// Never throws for a transport failure; it is in the result. What a callback
// throws ends the exchange and is rethrown.
ExchangeEnd perform(const Exchange& exchange);

// Body and final answer of a request, whatever the status. A failure that
// waiting may cure becomes RetryableError(network, "<host>: <description>",
// url); other platform errors pass through unchanged. Bodies are held in memory:
// for small documents. A body (or a Content-Length) above `maxBytes` throws
// LauncherError "<host> sent more than the expected <maxBytes> bytes.".
struct Fetched {
    std::string body;
    Response response;
};
Fetched fetch(const Request& request, uint64_t maxBytes = kTextBytes);

// The body of a 200 answer. Any other status throws "<what> returned HTTP <status>.":
// RetryableError(network) for 408, 429 and 5xx, RetryableError(bundle) for 404
// and 410 when `announced` (the resource was promised), else LauncherError.
std::string fetchOK(const Request& request, std::string_view what, bool announced, uint64_t maxBytes = kTextBytes);

// The Content-Length of an answer when it has one that reads as a number.
std::optional<uint64_t> contentLength(const Response& response);

// False only when the server of the URL (or, with none, of the default
// backend) gave no HTTP answer to a HEAD of "/" within the probe time.
// Anything that can't be probed counts as reachable.
bool reachable(const std::optional<std::string>& url);

// "<host>" of a URL for messages: lower case, "?" when it has none.
std::string hostForMessage(std::string_view url);

}  // namespace kestro::Net
