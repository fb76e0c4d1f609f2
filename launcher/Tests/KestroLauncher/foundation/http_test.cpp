/*
 * Runs the Net functions against a local test server and checks what they return, throw and send.
 * A typical test registers a route, whose fields choose the answer or the fault, makes a call and
 * compares the result or the server's request log. perform hands a failure back in end.error,
 * while fetch and fetchOK throw; retryKind then tells whether the error is worth another try. The
 * HttpTest cases share the settings in test::netConfig(), which have to be set before the call
 * they are meant for.
 */
#include "foundation/http.h"

#include "foundation/net_errors.h"
#include "support/caught.h"
#include "support/test_server.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

using namespace kestro;
using kestro::test::caught;
using kestro::test::TestServer;
using nlohmann::json;

namespace {

class HttpTest : public ::testing::Test {
protected:
    // netConfig() hands out one shared object, so a CA file, hook or time-out left behind by one
    // test would change the next. Resetting it before as well as after also covers changes made
    // outside this fixture.
    void SetUp() override { test::netConfig() = {}; }
    void TearDown() override { test::netConfig() = {}; }
};

}  // namespace

TEST_F(HttpTest, FetchReturnsBodyStatusAndHeadersAndAsksForIdentityEncoding) {
    TestServer server;
    server.route("/doc", {{"body", "hello"}, {"headers", {{"X-Kind", "greeting"}}}});
    auto fetched = Net::fetch({server.url("/doc")});
    EXPECT_EQ(fetched.body, "hello");
    EXPECT_EQ(fetched.response.status, 200);
    // Sent as X-Kind and asked for as x-kind: header names match without regard to case.
    EXPECT_EQ(fetched.response.header("x-kind").value_or(""), "greeting");
    EXPECT_EQ(fetched.response.header("Content-Length").value_or(""), "5");

    const auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].header("accept-encoding"), "identity");
}

TEST_F(HttpTest, FetchPostsABodyWithItsContentTypeAndReturnsAnyStatus) {
    TestServer server;
    server.route("/api", {{"method", "POST"}, {"status", 422}, {"body", "{\"error\":1}"}});
    Net::Request request{server.url("/api"), "POST", {{"Content-Type", "application/json"}}, std::string("{\"a\":1}")};
    // fetch returns a 422 as an ordinary answer, body included. Turning statuses into errors is
    // left to fetchOK.
    auto fetched = Net::fetch(request);
    EXPECT_EQ(fetched.response.status, 422);
    EXPECT_EQ(fetched.body, "{\"error\":1}");
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].body, "{\"a\":1}");
    EXPECT_EQ(log[0].header("content-type"), "application/json");
}

TEST_F(HttpTest, OnlyTheFinalAnswerOfARedirectCounts) {
    TestServer server;
    server.route("/old", {{"kind", "redirect"}, {"location", "/new"}, {"headers", {{"X-Hop", "first"}}}});
    server.route("/new", {{"body", "moved"}});
    auto fetched = Net::fetch({server.url("/old")});
    EXPECT_EQ(fetched.response.status, 200);
    EXPECT_EQ(fetched.body, "moved");
    // X-Hop came with the redirect from /old. Headers of an earlier hop must not linger in the
    // response, and its url is the one finally reached, not the one asked for.
    EXPECT_FALSE(fetched.response.header("X-Hop"));
    EXPECT_EQ(fetched.response.url, server.url("/new"));
}

TEST_F(HttpTest, RedirectsLeaveHttpAndHttpsOnly) {
    TestServer server;
    server.route("/away", {{"kind", "redirect"}, {"location", "ftp://127.0.0.1/file"}});
    // The server answers normally here; it is the ftp target that is refused. Another try would
    // meet the same redirect, so retryKind gives nothing.
    auto error = caught<PlatformError>([&] { Net::fetch({server.url("/away")}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), Net::kUrlDomain);
    EXPECT_EQ(error->code(), Net::unsupportedURL);
    EXPECT_FALSE(Net::retryKind(*error));
}

TEST_F(HttpTest, HttpsTrustsTheTestCaOnlyThroughTheTestHook) {
    TestServer server(TestServer::Scheme::https);
    server.route("/secure", {{"body", "tls"}});

    // This fetch has to run before caFile is set, since it shows that the test CA is unknown by
    // default. The same URL succeeds afterwards, so the setting is taken up by later exchanges and
    // not fixed by the first.
    auto error = caught<PlatformError>([&] { Net::fetch({server.url("/secure")}); });
    ASSERT_TRUE(error) << "an unknown CA must not be trusted";
    EXPECT_EQ(error->code(), Net::serverCertificateUntrusted);
    EXPECT_FALSE(Net::retryKind(*error));

    test::netConfig().caFile = server.caFile().string();
    EXPECT_EQ(Net::fetch({server.url("/secure")}).body, "tls");
}

TEST_F(HttpTest, ConnectionFailuresBecomeNetworkRetryableErrorsNamingTheHost) {
    test::ClosedPort closed;
    const std::string url = closed.url("/x");
    // The error carries the full URL because NetWait probes that server before the next try. The
    // description names the bare host, without the port.
    auto error = caught<RetryableError>([&] { Net::fetch({url}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RetryKind::network);
    EXPECT_EQ(error->url(), url);
    EXPECT_TRUE(error->description().starts_with("127.0.0.1: ")) << error->description();
}

TEST_F(HttpTest, BrokenAnswersMapToTheirConditions) {
    TestServer server;
    // With 1000 of 4000 bytes as the breaking point, /reset and /cut fail in the middle of the
    // body. A body that ends early must come back as an error, not as a short success.
    const std::string body(4000, 'x');
    server.route("/close", {{"fault", "close"}});
    server.route("/reset", {{"body", body}, {"fault", "reset"}, {"after", 1000}});
    server.route("/cut", {{"body", body}, {"fault", "cut"}, {"after", 1000}});
    struct Case {
        const char* path;
        Net::Condition condition;
    } cases[] = {{"/close", Net::networkConnectionLost},
                 {"/reset", Net::networkConnectionLost},
                 {"/cut", Net::networkConnectionLost}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string received;
        // The braces fill the request, the time-outs, the response callback and the body callback,
        // in that order. The third is empty because the test has no say to make over the response;
        // returning true from the fourth lets the transfer go on.
        auto end = Net::perform({{server.url(c.path)}, {30, 30}, {}, [&](std::string_view piece) {
                                     received.append(piece);
                                     return true;
                                 }});
        ASSERT_TRUE(end.error);
        EXPECT_EQ(end.error->code(), c.condition) << end.error->description();
        EXPECT_EQ(Net::retryKind(*end.error), RetryKind::network);
    }
}

TEST_F(HttpTest, AHeaderTooLargeIsSaidSoAndIsNoNetworkFailure) {
    TestServer server;
    json many = json::object();
    // One header of 1 MiB and 400 headers of 1000 bytes, some 400 kB together: a single huge line
    // and a large sum of modest ones must give the same message.
    for (int i = 0; i < 400; ++i) many["X-Header-" + std::to_string(i)] = std::string(1000, 'h');
    server.route("/one", {{"body", "ok"}, {"headers", {{"X-Big", std::string(1 << 20, 'h')}}}});
    server.route("/many", {{"body", "ok"}, {"headers", many}});
    for (const char* path : {"/one", "/many"}) {
        SCOPED_TRACE(path);
        const auto error = caught<PlatformError>([&] { Net::fetch({server.url(path)}); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "127.0.0.1 sent a response header that was too large.");
        // The server sends the same again: waiting for the connection can't help.
        EXPECT_EQ(Net::retryKind(*error), std::nullopt);
    }
}

TEST_F(HttpTest, AStalledAnswerEndsAsTimedOutWhileATrickleThatKeepsComingDoesNot) {
    TestServer server;
    server.route("/stall", {{"body", std::string(100, 's')}, {"fault", "stall"}, {"after", 10}});
    // It takes twice the idle time-out, a byte every tenth of it.
    const std::string trickle = "abcdefghijklmnopqrst";
    server.route("/trickle", {{"body", trickle}, {"fault", "trickle"}, {"interval", 0.1}});

    std::string received;
    // Both transfers append through this one callback, so received has to be emptied between them
    // and at each new try.
    auto collect = [&](std::string_view piece) {
        received.append(piece);
        return true;
    };
    // Ten bytes arrive and then nothing, so the idle limit of 1 s ends the exchange long before
    // the overall 30 s. What came before the time-out has already reached the callback.
    auto stalled = Net::perform({{server.url("/stall")}, {1, 30}, {}, collect});
    ASSERT_TRUE(stalled.error);
    EXPECT_EQ(stalled.error->code(), Net::timedOut);
    EXPECT_EQ(received, std::string(10, 's'));
    EXPECT_EQ(Net::retryKind(*stalled.error), RetryKind::network);

    // A trickle that kept coming: every byte came within the time-out of the
    // one before. A try in which the server was kept from sending that often
    // shows nothing and is made again.
    for (int tries = 0;; ++tries) {
        ASSERT_LT(tries, 20) << "the server never sent its bytes within the time-out of each other";
        server.clearLog();
        received.clear();
        auto trickled = Net::perform({{server.url("/trickle")}, {1, 30}, {}, collect});
        const auto log = server.requests();
        ASSERT_EQ(log.size(), 1u);
        // 0.9 stays a tenth of a second under the 1 s time-out, because the gap is measured where
        // the bytes are sent and the time-out runs where they are received.
        if (log[0].longestGap >= 0.9) continue;
        // The text after << is evaluated only when the check fails, which is just when
        // trickled.error holds something to describe.
        EXPECT_FALSE(trickled.error) << trickled.error->description();
        EXPECT_EQ(received, trickle);
        break;
    }
}

TEST_F(HttpTest, TheIdleTimeOutCountsFromTheRequestNotFromItsSetUp) {
    TestServer server;
    server.route("/doc", {{"body", "hello"}});
    // A set-up slower than the time-out, as the first request's loading of libcurl can be.
    test::netConfig().beforeSend = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); };
    std::string received;
    // The hook sleeps 1.5 s against an idle time-out of 1 s. If the idle clock ran from the entry
    // into perform, this would end as timedOut although the server answers at once.
    auto end = Net::perform({{server.url("/doc")}, {1, 30}, {}, [&](std::string_view piece) {
                                 received.append(piece);
                                 return true;
                             }});
    EXPECT_FALSE(end.error) << end.error->description();
    EXPECT_EQ(received, "hello");
}

TEST_F(HttpTest, ADripEndsAsTimedOutOnceItBringsLessThanTheFloorInAWindow) {
    TestServer server;
    server.route("/drip", {{"kind", "endless"}, {"piece", 1}, {"interval", 0.01}});
    // A slow start is no drip: the window opens with the answer's first byte.
    server.route("/late", {{"body", std::string(4000, 'l')}, {"delay", 0.6}});
    std::string received;
    auto collect = [&](std::string_view piece) {
        received.append(piece);
        return true;
    };
    // Idle 5 s, overall 60 s, and a floor of 1024 bytes in a window of 0.3 s. /drip sends a byte
    // about every 10 ms, some 30 in a window: far from idle, yet far under the floor. /late says
    // nothing for 0.6 s, twice the window, and must still pass.
    const Net::Timeouts timeouts{5, 60, 1024, 0.3};
    auto dripped = Net::perform({{server.url("/drip")}, timeouts, {}, collect});
    ASSERT_TRUE(dripped.error);
    EXPECT_EQ(dripped.error->code(), Net::timedOut);
    EXPECT_EQ(Net::retryKind(*dripped.error), RetryKind::network);
    EXPECT_EQ(dripped.error->description(), "The transfer was too slow (less than 1024 bytes in 0.3s).");
    EXPECT_LT(received.size(), 1024u);

    received.clear();
    auto late = Net::perform({{server.url("/late")}, timeouts, {}, collect});
    EXPECT_FALSE(late.error) << late.error->description();
    EXPECT_EQ(received.size(), 4000u);
}

TEST_F(HttpTest, FetchStopsAtItsLimitWhateverTheServerSends) {
    TestServer server;
    test::netConfig().requestTimeout = 5;
    test::netConfig().resourceTimeout = 60;
    struct Case {
        const char* name;
        json route;
    } cases[] = {
        {"endless, no length", {{"kind", "endless"}}},
        {"endless, chunked", {{"kind", "endless"}, {"chunked", true}}},
        {"announced too long", {{"kind", "endless"}, {"length", 1ull << 40}}},
        {"a document too long", {{"body", std::string(5000, 'd')}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Registering /doc again replaces its route, so each case is met at the same URL.
        server.route("/doc", c.route);
        // The limit has to hold whether the server announces a length, sends chunks or does
        // neither. The 5000-byte document would end by itself, but it is refused as well, and with
        // the same text from fetch and fetchOK.
        auto error = caught<LauncherError>([&] { Net::fetch({server.url("/doc")}, 4096); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "127.0.0.1 sent more than the expected 4096 bytes.");
        error = caught<LauncherError>([&] { Net::fetchOK({server.url("/doc")}, "The feed", false, 4096); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "127.0.0.1 sent more than the expected 4096 bytes.");
    }
    // Exactly 4096 bytes still pass: the limit is the largest size allowed, not the first one
    // refused.
    server.route("/doc", {{"body", std::string(4096, 'd')}});
    EXPECT_EQ(Net::fetchOK({server.url("/doc")}, "The feed", false, 4096).size(), 4096u);
}

TEST_F(HttpTest, ACancelledExchangeStopsAndSaysSo) {
    TestServer server;
    server.route("/doc", {{"body", std::string(100000, 'd')}});
    int bodies = 0;
    // The response callback returns false for a 200, which cancels the exchange once the headers
    // are in. So responded is true, yet no piece of the body is delivered. A cancelled exchange
    // was stopped on purpose and is therefore not retryable.
    auto end = Net::perform({{server.url("/doc")}, {30, 30}, [](const Net::Response& r) { return r.status != 200; },
                             [&](std::string_view) {
                                 ++bodies;
                                 return true;
                             }});
    EXPECT_TRUE(end.responded);
    ASSERT_TRUE(end.error);
    EXPECT_EQ(end.error->code(), Net::cancelled);
    EXPECT_FALSE(Net::retryKind(*end.error));
    EXPECT_EQ(bodies, 0);
}

// libcurl's own wake-up socket pair is its business; children get only what the process runner hands them.
TEST_F(HttpTest, ConnectionsAreClosedOnExec) {
    TestServer server;
    server.route("/doc", {{"body", "x"}});
    int sockets = 0, inherited = 0;
    // The descriptors are inspected from inside the response callback because the connection is
    // still open there; once perform has returned it may be closed.
    Net::perform({{server.url("/doc")}, {30, 30}, [&](const Net::Response&) {
                      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
                          std::error_code error;
                          // A descriptor may be gone by the time its link is read. The error_code
                          // overload then returns an empty path instead of throwing, and the entry
                          // is skipped.
                          if (!std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:")) continue;
                          const int fd = std::stoi(entry.path().filename().string());
                          int domain = 0;
                          socklen_t size = sizeof domain;
                          if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_INET) continue;
                          ++sockets;
                          if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) ++inherited;
                      }
                      return true;
                  },
                  {}});
    // If no socket were found at all, the check on inherited would pass without having tested
    // anything.
    EXPECT_GT(sockets, 0);
    EXPECT_EQ(inherited, 0);
}

TEST_F(HttpTest, FetchOKTurnsStatusesIntoTheRightErrors) {
    TestServer server;
    enum Expect { ok, plain, network, bundle };
    // Only the 200 succeeds here: even 204 is an error. announced makes 404 and 410 bundle errors,
    // whereas 403 stays plain and 503 stays network in spite of it. 408, 429 and the 5xx cases are
    // network errors, which a wait may cure.
    struct Case {
        int status;
        bool announced;
        Expect expect;
    } cases[] = {{200, false, ok},      {204, false, plain},     {404, false, plain},  {404, true, bundle},
                 {410, true, bundle},   {403, true, plain},      {408, false, network}, {429, false, network},
                 {500, false, network}, {503, true, network},    {599, false, network}, {302, false, plain}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string path = "/s" + std::to_string(c.status);
        server.route(path, {{"status", c.status}, {"body", "b"}});
        const std::string message = "The manifest returned HTTP " + std::to_string(c.status) + ".";
        // Reaching the checks after fetchOK means that nothing was thrown. Handlers are tried in
        // order, so LauncherError stands second and gets what is not a RetryableError; the other
        // way round a retryable error could pass for a plain one.
        try {
            const std::string body = Net::fetchOK({server.url(path)}, "The manifest", c.announced);
            EXPECT_EQ(c.expect, ok);
            EXPECT_EQ(body, "b");
        } catch (const RetryableError& error) {
            EXPECT_EQ(error.kind(), c.expect == network ? RetryKind::network : RetryKind::bundle);
            EXPECT_NE(c.expect, plain);
            EXPECT_EQ(error.description(), message);
            EXPECT_EQ(error.url(), server.url(path));
        } catch (const LauncherError& error) {
            EXPECT_EQ(c.expect, plain);
            EXPECT_EQ(error.description(), message);
        }
    }
}

TEST_F(HttpTest, ReachableProbesTheServersRootWithHead) {
    TestServer server;
    // A 404 or a 500 still proves that the server answers, which is all a probe has to find out.
    // The path and query of the given URL are dropped.
    server.route("/", {{"status", 404}});
    EXPECT_TRUE(Net::reachable(server.url("/deep/path?q=1")));
    server.route("/", {{"status", 500}});
    EXPECT_TRUE(Net::reachable(server.url("/other")));
    const auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& request : log) {
        EXPECT_EQ(request.method, "HEAD");
        EXPECT_EQ(request.path, "/");
    }
}

TEST_F(HttpTest, ReachableWithoutAUrlProbesTheDefaultBackend) {
    TestServer server;
    test::netConfig().defaultBackendURL = server.url("/api");
    EXPECT_TRUE(Net::reachable(std::nullopt));
    // true alone would prove little, since it is also the answer for a URL that can't be probed.
    // The logged request shows that the default backend was really asked.
    ASSERT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpTest, ReachableCountsWhatCannotBeProbedAsReachable) {
    // A foreign scheme, a missing host, plain text and a mail address. No probe could ever succeed
    // for these, so false would keep a caller waiting in vain.
    for (const char* target : {"ftp://example.invalid/x", "http:///", "not a url", "mailto:a@b.invalid"}) {
        SCOPED_TRACE(target);
        EXPECT_TRUE(Net::reachable(std::string(target)));
    }
}

TEST_F(HttpTest, ReachableIsFalseForAClosedPortAndASilentServer) {
    test::ClosedPort closed;
    EXPECT_FALSE(Net::reachable(closed.url("/")));
    TestServer server;
    server.route("/", {{"fault", "silent"}});
    // The silent route sends no answer, so the probe ends by its own time-out, cut to half a
    // second to keep the test short.
    test::netConfig().probeTimeout = 0.5;
    EXPECT_FALSE(Net::reachable(server.url("/")));
}

TEST(NetRetryKind, ClassifiesOnlyTheConnectionConditionsAsNetwork) {
    // A RetryableError keeps the kind it was made with, and other errors are judged by domain and
    // code together. So -1001 is a network condition under kUrlDomain, as the list below shows,
    // but nothing under posix.
    EXPECT_EQ(Net::retryKind(RetryableError(RetryKind::bundle, "x")), RetryKind::bundle);
    EXPECT_FALSE(Net::retryKind(LauncherError("x")));
    EXPECT_FALSE(Net::retryKind(PlatformError("posix", -1001, "same code, other domain")));
    for (int code : {-1009, -1005, -1001, -1003, -1004, -1006, -1018, -1019, -1020})
        EXPECT_EQ(Net::retryKind(PlatformError(Net::kUrlDomain, code, "d")), RetryKind::network) << code;
    for (int code : {-999, -1, -1000, -1002, -1007, -1011, -1200, -1202})
        EXPECT_FALSE(Net::retryKind(PlatformError(Net::kUrlDomain, code, "d"))) << code;
}
