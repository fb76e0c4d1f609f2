/*
 * Carries out HTTP exchanges through libcurl, one per call and on the calling thread. perform sets
 * up a handle and drives it in a loop, while the callbacks share one Run: they collect headers,
 * pass the final answer to onResponse and its body to onBody, and keep the times and byte counts
 * by which the loop spots a stalled or slow transfer. Transport failures come back in ExchangeEnd,
 * but an exception from a caller's callback is rethrown. fetch gathers a body up to a limit and
 * throws on failure, fetchOK also judges the status, and reachable only asks whether a server
 * answers.
 */
#include "foundation/http.h"

#include "Platform/curl_library.h"
#include "foundation/net_config.h"
#include "base/clock_text.h"
#include "foundation/net_errors.h"
#include "base/text.h"
#include "foundation/url.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <curl/curl.h>
#include <memory>
#include <sys/socket.h>

namespace kestro::Net {

namespace {

using Clock = std::chrono::steady_clock;

// The most header bytes an exchange takes in, below libcurl's own limit so that
// an answer with too many headers is told apart from a connection lost.
constexpr size_t kMaxHeaderBytes = 256 * 1024;
// What libcurl 8.6 and later answer for a header line too long to hold; older
// ones say they are out of memory.
constexpr int kCurlTooLarge = 100;

// Seconds to whole milliseconds: 1.5 gives 1500. A tiny positive value such as 0.0002 gives 1,
// because rounding it to 0 would switch the limit off. Values that are not finite or above 1e9
// count as no limit, which also keeps the cast in range.
long millis(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > 1e9) return 0;  // 0 = no limit for curl
    return std::max(1L, static_cast<long>(seconds * 1000));
}

// The state one exchange's callbacks share, all on the calling thread.
struct Run {
    const Exchange* exchange = nullptr;
    long status = 0;
    Headers headers;
    // Set once the final answer's headers are complete; from then on body bytes go to the caller.
    bool responded = false;
    bool cancelled = false;
    std::exception_ptr callbackError;  // thrown by a callback; it ends the exchange and is rethrown
    Clock::time_point lastActivity = Clock::now();
    // Curl's last progress counts, kept so that onProgress can tell movement from a mere repeat
    // call.
    curl_off_t lastDown = 0, lastUp = 0;
    CURL* easy = nullptr;
    uint64_t received = 0;                // header and body bytes of every answer
    size_t headerBytes = 0;               // of every answer
    bool headerTooLarge = false;
    std::optional<Clock::time_point> windowStart;  // from the first byte of an answer
    uint64_t receivedAtWindowStart = 0;

    // Counts bytes for the speed check. The window opens with the first byte, so the time a server
    // takes to start answering falls under the idle limit, not the speed limit.
    void receive(size_t bytes) {
        lastActivity = Clock::now();
        received += bytes;
        if (!windowStart) windowStart = lastActivity;
    }

    // True when curl goes on to follow this answer's Location itself.
    bool followed() const {
        // A 3xx answer without a Location, such as a 304, has nowhere to lead and so is final.
        // With redirects switched off every 3xx is final.
        if (!exchange->followRedirects || status < 300 || status > 399) return false;
        return std::any_of(headers.begin(), headers.end(), [](const auto& h) { return equalsIgnoringAsciiCase(h.first, "Location"); });
    }
};

// A caller's callback; false (or a throw, which must not cross libcurl) cancels.
template <typename F>
bool call(Run& run, F&& callback) {
    try {
        if (callback()) return true;
    } catch (...) {
        run.callbackError = std::current_exception();
    }
    // Set for a refusal and an exception alike; perform looks at callbackError first to tell them
    // apart.
    run.cancelled = true;
    return false;
}

// Header lines of every answer come through here, redirects and 1xx included:
// a status line starts a block, the empty line ends it, and only the block of
// the final answer is handed on.
size_t onHeader(char* data, size_t size, size_t count, void* context) {
    auto* run = static_cast<Run*>(context);
    const size_t bytes = size * count;
    run->receive(bytes);
    // Added up over the whole chain of answers, so many redirects with modest headers can reach
    // the limit together.
    run->headerBytes += bytes;
    if (run->headerBytes > kMaxHeaderBytes) {
        run->headerTooLarge = true;
        // Taking fewer bytes than were offered makes libcurl end the transfer; headerTooLarge lets
        // perform name the real cause.
        return 0;
    }
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // Drops what an earlier redirect or interim answer sent, so headers of two answers never
        // mix.
        run->headers.clear();
        run->status = 0;
        // In "HTTP/1.1 404 Not Found" the three characters after the first space give 404. Without
        // a space the status stays 0, and the block is then not taken for a final answer.
        if (const size_t space = line.find(' '); space != std::string_view::npos)
            run->status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        return bytes;
    }
    if (!line.empty()) {
        // A line that starts with a blank continues the value before it: "X-Note: a" followed by
        // an indented "b" gives "a b".
        if ((line.front() == ' ' || line.front() == '\t') && !run->headers.empty()) {
            run->headers.back().second += " " + std::string(trimSpacesTabs(line));
        } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
            run->headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(trimSpacesTabs(line.substr(colon + 1))));
        }
        return bytes;
    }
    // The empty line ends a block. It is passed over after the final answer, as with trailers, for
    // an interim status such as 103, and for a redirect that curl will follow.
    if (run->responded || run->status < 200 || run->followed()) return bytes;
    // Set before the callback, so an exchange that onResponse cancels still counts as answered.
    run->responded = true;
    Response response;
    response.status = run->status;
    response.headers = run->headers;
    char* effective = nullptr;
    // After redirects this is the address that answered, not the one asked for.
    if (curl_easy_getinfo(run->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        response.url = effective;
    if (run->exchange->onResponse && !call(*run, [&] { return run->exchange->onResponse(response); })) return 0;
    return bytes;
}

size_t onData(char* data, size_t size, size_t count, void* context) {
    auto* run = static_cast<Run*>(context);
    const size_t bytes = size * count;
    run->receive(bytes);
    if (!run->responded) return bytes;  // the body of an answer that isn't the final one
    // The error value is used instead of 0 because 0 would pass for success when the piece itself
    // is empty.
    if (run->exchange->onBody && !call(*run, [&] { return run->exchange->onBody(std::string_view(data, bytes)); }))
        return CURL_WRITEFUNC_ERROR;
    return bytes;
}

// Headers and body already mark activity as they arrive; this adds the upload side, so a long
// request body isn't mistaken for silence. Returning 0 tells curl to carry on.
int onProgress(void* context, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* run = static_cast<Run*>(context);
    if (down != run->lastDown || up != run->lastUp) {
        run->lastDown = down;
        run->lastUp = up;
        run->lastActivity = Clock::now();
    }
    return 0;
}

// Sockets too are opened close-on-exec, so no child process inherits one.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// With these deleters the curl objects are freed on every way out of perform, a rethrown exception
// included.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// Names match in any case, and of several headers with one name the first wins.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equalsIgnoringAsciiCase(key, name)) return value;
    return std::nullopt;
}

// Keeps paths, queries and credentials out of messages by naming the host alone, or "?" when there
// is none.
std::string hostForMessage(std::string_view url) {
    auto parsed = parseUrl(url);
    return parsed && !parsed->host.empty() ? parsed->host : "?";
}

ExchangeEnd perform(const Exchange& exchange) {
    // Declared before the handles, so it outlives them; curl holds plain pointers to `run` and
    // `message` until the transfer is over.
    Run run;
    run.exchange = &exchange;
    ExchangeEnd end;
    char message[CURL_ERROR_SIZE] = {};

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    // A null handle can mean that libcurl could not be loaded or that memory ran out, and only
    // curlLibraryMissing can tell which.
    if (!easy || !multi) {
        const auto missing = curlLibraryMissing();
        end.error = transportError(missing ? CURLE_FAILED_INIT : CURLE_OUT_OF_MEMORY, 0, false,
                                   missing ? *missing : "Could not start a request.");
        return end;
    }
    run.easy = easy.get();
    CURL* e = easy.get();
    const Request& request = exchange.request;

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto addHeader = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        // Appending to a list that isn't empty returns the same head. Ownership is released first,
        // or reset would free the very list it is about to hold. On failure the old list stays
        // owned.
        if (grown) {
            (void)headers.release();
            headers.reset(grown);
        }
    };
    // Nothing here asks curl to decompress, so an encoded body would reach onBody still encoded.
    addHeader("Accept-Encoding: identity");
    addHeader("Expect:");  // no 100-continue round trip before a body
    for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);

    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    // Keeps curl's timeouts from using signals, which would affect the whole process and its other
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, message);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect can't lead to another scheme such as file.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, exchange.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
    // Without this, a proxy's reply to CONNECT would come through onHeader and pass for the
    // server's answer.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &run);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &run);
    // Curl calls the progress function only when this is switched off.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &run);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(exchange.timeouts.idle));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, millis(exchange.timeouts.total));
    if (auto ca = config::caFile()) curl_easy_setopt(e, CURLOPT_CAINFO, ca->c_str());
    if (config::bypassProxy()) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");

    if (request.method == "HEAD") {
        // Tells curl that no body will follow; with only the method name changed it would wait for
        // the announced length.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (request.body) {
        // The explicit size lets a body contain zero bytes. Curl does not copy the data, so
        // request.body must stay unchanged until the transfer ends.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
        // Setting post fields makes the request a POST, so a PUT or PATCH needs its name put back.
        if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // The multi loop lets us end a request that has gone quiet or slow: curl's own
    // low-speed limit only looks once a second and can't tell a stall from a slow start.
    // Its quiet time counts from here: loading libcurl and making the handle is none.
    config::beforeSend();
    run.lastActivity = Clock::now();
    curl_multi_add_handle(multi.get(), e);
    const long idleMs = millis(exchange.timeouts.idle);
    // Either a zero byte count or a zero window turns the speed check off.
    const long windowMs = exchange.timeouts.slowBytes > 0 ? millis(exchange.timeouts.slowWindow) : 0;
    bool idleTimeout = false;
    bool tooSlow = false;
    int running = 1;
    while (running) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
        if (!running) break;
        const auto now = Clock::now();
        // Sleeps a second at most, and less when a limit falls due sooner: with an idle limit of
        // 30000 ms and 29700 ms of quiet it waits 300 ms.
        int waitMs = 1000;
        if (idleMs > 0) {
            const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - run.lastActivity);
            if (quiet.count() >= idleMs) {
                idleTimeout = true;
                break;
            }
            waitMs = static_cast<int>(std::min<long>(waitMs, idleMs - quiet.count()));
        }
        if (windowMs > 0 && run.windowStart) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - *run.windowStart).count();
            if (spent >= windowMs) {
                // With a limit of 1000 bytes, 5000 received at the window's start and 5600 now,
                // only 600 came in, so the transfer ends. Otherwise a new window starts from here;
                // an early burst can't make up for a later crawl.
                if (run.received - run.receivedAtWindowStart < exchange.timeouts.slowBytes) {
                    tooSlow = true;
                    break;
                }
                run.windowStart = now;
                run.receivedAtWindowStart = run.received;
                spent = 0;
            }
            waitMs = static_cast<int>(std::min<long>(waitMs, windowMs - spent));
        }
        curl_multi_poll(multi.get(), nullptr, 0, std::max(waitMs, 1), nullptr);
    }

    CURLcode result = CURLE_OK;
    if (idleTimeout || tooSlow) {
        // The loop stopped by itself, so curl has no finished message to read.
        result = CURLE_OPERATION_TIMEDOUT;
    } else {
        int left = 0;
        // Stands if the loop broke off without curl reporting an end. The result is copied out
        // before the handle is removed, because the message is not valid afterwards.
        result = CURLE_GOT_NOTHING;
        while (CURLMsg* done = curl_multi_info_read(multi.get(), &left))
            if (done->msg == CURLMSG_DONE) result = done->data.result;
    }
    long osErrno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
    curl_multi_remove_handle(multi.get(), e);

    // Only after the handle has been detached from the multi handle, so both can be cleaned up as
    // the exception passes through.
    if (run.callbackError) std::rethrow_exception(run.callbackError);
    // May be true together with an error, as when the connection drops in the middle of a body.
    end.responded = run.responded;
    // The causes known here come before curl's own result: a cancelled exchange or an oversized
    // header would otherwise show up as a mere write error.
    if (run.cancelled) {
        end.error = transportError(CURLE_ABORTED_BY_CALLBACK, 0, false, "The request was cancelled.");
    } else if (idleTimeout) {
        end.error = transportError(CURLE_OPERATION_TIMEDOUT, 0, true, "The request timed out.");
    } else if (tooSlow) {
        end.error = transportError(CURLE_OPERATION_TIMEDOUT, 0, true,
                                   "The transfer was too slow (less than " +
                                       std::to_string(exchange.timeouts.slowBytes) + " bytes in " +
                                       secondsText(exchange.timeouts.slowWindow) + "s).");
    } else if (run.headerTooLarge ||
               (!run.responded && (result == CURLE_OUT_OF_MEMORY || result == kCurlTooLarge))) {
        end.error = transportError(CURLE_WEIRD_SERVER_REPLY, 0, false,
                                   hostForMessage(request.url) + " sent a response header that was too large.");
    } else if (result != CURLE_OK) {
        // Curl doesn't fill the buffer for every failure, so the general text for the code steps
        // in.
        const std::string description = message[0] ? std::string(message) : curl_easy_strerror(result);
        end.error = transportError(result, static_cast<int>(osErrno), false, description);
    }
    return end;
}

Timeouts transferTimeouts() {
    return {config::requestTimeout(), config::resourceTimeout(), config::slowBytes(), config::slowWindow()};
}

std::optional<uint64_t> contentLength(const Response& response) {
    const auto value = response.header("Content-Length");
    // Nineteen digits are at most 9,999,999,999,999,999,999, which still fits 64 bits, so the sum
    // below can't overflow. Longer values count as unknown, even those with leading zeros.
    if (!value || value->empty() || value->size() > 19) return std::nullopt;
    uint64_t length = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    return length;
}

Fetched fetch(const Request& request, uint64_t maxBytes) {
    Fetched fetched;
    bool tooLarge = false;
    Exchange exchange{request, transferTimeouts(),
                      [&](const Response& response) {
                          fetched.response = response;
                          const auto length = contentLength(response);
                          // Refuses an announced length over the limit before any of the body is
                          // taken in.
                          tooLarge = length && *length > maxBytes;
                          return !tooLarge;
                      },
                      [&](std::string_view piece) {
                          // The body never exceeds maxBytes, so the subtraction can't wrap. With a
                          // limit of 100 and 90 held, a piece of 10 fits and one of 11 ends the
                          // exchange. This also covers answers without a length.
                          tooLarge = piece.size() > maxBytes - fetched.body.size();
                          if (!tooLarge) fetched.body.append(piece);
                          return !tooLarge;
                      }};
    ExchangeEnd end = perform(exchange);
    // Checked first, since refusing a piece also leaves a "cancelled" error in `end` that would
    // hide the reason.
    if (tooLarge)
        throw LauncherError(hostForMessage(request.url) + " sent more than the expected " + std::to_string(maxBytes) +
                            " bytes.");
    if (end.error) {
        // Only failures that retryKind puts down to the network are offered for another try, with
        // the address attached; others go out as they are.
        if (retryKind(*end.error) == RetryKind::network)
            throw RetryableError(RetryKind::network, hostForMessage(request.url) + ": " + end.error->description(),
                                 request.url);
        throw *end.error;
    }
    if (!end.responded) throw LauncherError("No response.");
    return fetched;
}

std::string fetchOK(const Request& request, std::string_view what, bool announced, uint64_t maxBytes) {
    Fetched fetched = fetch(request, maxBytes);
    const long status = fetched.response.status;
    // Nothing but 200 is success here: a 204 or a 206 ends as an error too.
    if (status == 200) return std::move(fetched.body);
    std::string message = std::string(what) + " returned HTTP " + std::to_string(status) + ".";
    if (status == 408 || status == 429 || (status >= 500 && status <= 599))
        throw RetryableError(RetryKind::network, message, request.url);
    // For something announced, a missing file may be retried as RetryKind::bundle: a 404 then
    // throws RetryableError, and without `announced` a plain LauncherError.
    if (announced && (status == 404 || status == 410)) throw RetryableError(RetryKind::bundle, message, request.url);
    throw LauncherError(message);
}

bool reachable(const std::optional<std::string>& url) {
    const std::string target = url ? *url : config::defaultBackendURL();
    auto parsed = parseUrl(target);
    // An address that can't be probed counts as reachable, so only a failed probe gives false.
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) return true;
    const std::string probe = parsed->scheme + "://" + parsed->host + (parsed->port ? ":" + *parsed->port : "") + "/";
    if (!parseUrl(probe)) return true;
    const double limit = std::min(config::probeTimeout(), config::probeWait());
    Exchange exchange{{probe, "HEAD", {}, std::nullopt}, {limit, limit}, {}, {}};
    const ExchangeEnd end = perform(exchange);
    // The status is not looked at: a 404 or 500 still shows that a server answered.
    return end.responded && !end.error;
}

}  // namespace kestro::Net
