#pragma once

// A loopback HTTP or HTTPS server for tests: test_http_server.py, started per
// fixture on 127.0.0.1 port 0 and driven through its standard input.
//
// Control interface (one JSON object per line in, one answer line out; the
// answer has "ok", and "error" when a command failed):
//   {"op":"route","route":{...}}   adds a route (below); the newest route of a path wins
//   {"op":"unroute","path":"/p"}   drops every route of a path
//   {"op":"log"}                   answers {"ok":true,"log":[request...]}
//   {"op":"clear"}                 empties the request log
//   {"op":"reset"}                 drops every route and empties the log
//   {"op":"stop"}                  ends the server (closing its standard input does too)
// A request in the log: {"method", "path" (with the query), "headers" (names in
// lower case), "body" (text)}, and for a trickle "longestGap", the most seconds
// that passed between two bytes sent. Requests are logged when read, before any answer.
// A path without a route answers 404.
//
// A route matches the request's path without the query; a path with no route
// of its own is served by the longest "prefix" route above it. Fields:
//   path      the path to serve (required)
//   prefix    true: also serve every path below this one ("/git" serves "/git/a/b")
//   method    only this method ("GET", "HEAD", "POST"...); any when missing
//   times     serve this many requests, then the route is dropped and an older one of the path shows again
//   delay     seconds to wait before answering
//   until     a file path: the answer waits until the file is there (the test lets it go)
//   kind      "static" (default), "redirect", "bootstrap" or "git"; later kinds are added in KINDS in the script
// kind "static":
//   body | body_base64 | file   the resource (text, base64 bytes, or a file streamed from disk); empty by default
//   status    200 by default; any other status is sent as is, with the body, and never looks at Range
//   headers   extra response headers, {"Name":"value"}
//   range     what a 200 route does with "Range: bytes=N-":
//             "honour" (default) 206 with "Content-Range: bytes N-(L-1)/L", 416 when N >= L;
//             "ignore" 200 with the whole body; "wrong-start" 206 from another start;
//             "no-header" 206 without Content-Range; "capital" 206 with "Bytes N-..."; "refuse" 416
//   fault     "none"; "cut" (FIN after `after` body bytes); "reset" (RST after `after` bytes);
//             "stall" (`after` bytes, then silence); "trickle" (one byte per `interval` seconds);
//             "close" (close without any answer); "silent" (read the request, never answer)
// kind "redirect": status (302 by default) and "Location: <location>".
// kind "bootstrap": the backend's bootstrap call; POST only (405 otherwise).
//   answer    a JSON value sent as the body ({} by default), or
//   raw       a body sent as it is (for answers that are no JSON)
//   status    200 by default; "Content-Type: application/json" always
// kind "endless": a body that never ends, for the limits of a client; Range is not looked at
//   status    200 by default
//   length    a Content-Length to announce; none by default
//   chunked   true: sent with chunked transfer encoding
//   piece     bytes sent at a time, 65536 by default
//   interval  seconds between pieces, 0 by default ("piece": 1 with "interval": 1 is a 1 byte/s drip)
// kind "git": git's smart HTTP through this machine's `git http-backend`
//   root      the folder of the repositories served (GIT_PROJECT_ROOT); the
//             repository path follows the route's path: with path "/git" and
//             "prefix": true, "/git/kestro/app-source.git" serves <root>/kestro/app-source.git
//   token     when given, a request without "Authorization: Bearer <token>" gets 401
//   Fetching only (no pushes). Request bodies may be chunked or gzip-encoded.

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <vector>

#include "foundation/net_config.h"
#include "support/temp_dir.h"

namespace kestro::test {

struct LoggedRequest {
    std::string method;
    std::string path;                            // with the query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    double longestGap = 0;  // a trickle's longest wait between two bytes, in seconds

    // The header's value, or "" when it was not sent.
    std::string header(const std::string& lowerName) const;
};

class TestServer {
public:
    enum class Scheme { http, https };
    explicit TestServer(Scheme scheme = Scheme::http);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (or https), no trailing "/".
    std::string base() const;
    std::string url(const std::string& path) const { return base() + path; }
    // The test CA that signed the server's certificate (https only), a PEM file.
    std::filesystem::path caFile() const;

    // Adds a route; the spec holds the fields listed above, without "path".
    void route(const std::string& path, nlohmann::json spec = nlohmann::json::object());
    void unroute(const std::string& path);
    void reset();
    std::vector<LoggedRequest> requests();
    void clearLog();

    // Sends one raw control command and returns its answer; throws when "ok" is false.
    nlohmann::json command(const nlohmann::json& command);

private:
    std::mutex lock_;
    pid_t pid_ = -1;
    int in_ = -1;   // the server's standard input
    int out_ = -1;  // its standard output
    std::string pending_;
    int port_ = 0;
    Scheme scheme_;
    std::string readLine();
};

// A port on 127.0.0.1 that refuses connections: bound for the scope, never listening.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" and the path.
    std::string url(const std::string& path = "/") const;

private:
    int fd_ = -1;
    int port_ = 0;
};

// A PEM test CA and a server certificate for 127.0.0.1 and localhost, made
// once per process with the openssl command line tool.
struct TestCertificates {
    std::filesystem::path ca, cert, key;
};
const TestCertificates& testCertificates();

// This test program's Net test configuration, read by the launcher's HTTP
// layer. It starts with loopback stand-ins for every real host (the default
// backend and releases base point at a closed port) and the real time-outs.
Net::TestConfig& netConfig();

}  // namespace kestro::test
