/*
 * Checks how Net::outputTransient sorts the printed output of failed tools, such as git and npm,
 * into failures that may pass with time and failures that will not.
 */
#include "foundation/net_errors.h"

#include <gtest/gtest.h>

using namespace kestro;

TEST(NetOutputTransient, NamesNetworkFailuresThatWaitingMayCure) {
    // The verdict rests on phrases found in the text, and empty or unknown output counts as
    // permanent. With "Authentication failed" on one line and "Could not resolve host" on the
    // next, the first decides and the result is false, since waiting can't cure it.
    const struct {
        const char* output;
        bool transient;
    } cases[] = {
        {"", false},
        {"fatal: repository 'x' not found", false},
        {"fatal: unable to access 'https://h/r.git/': Could not resolve host: h", true},
        {"fatal: unable to access 'http://127.0.0.1:9/x.git/': Failed to connect to 127.0.0.1 port 9", true},
        {"error: RPC failed; curl 92 HTTP/2 stream 0 was not closed cleanly", true},
        {"fatal: the remote end hung up unexpectedly\nfatal: early EOF", true},
        {"error: The requested URL returned error: 502", true},  // every 5xx
        {"error: The requested URL returned error: 599", true},
        {"error: The requested URL returned error: 429", true},
        {"error: The requested URL returned error: 400", false},
        {"error: FailedToOpenSocket: Was there a typo in the url or port?", true},
        {"npm ERR! code ECONNRESET", true},
        {"TypeError: fetch failed", true},
        {"could not resolve host", false},  // case matters
        // A permanent failure anywhere wins over a transient one.
        {"fatal: Authentication failed for 'h'\nCould not resolve host: h", false},
        {"error: The requested URL returned error: 403\nConnection reset by peer", false},
        {"SSL certificate problem: unable to get local issuer certificate; Connection timed out", false},
        {"write error: No space left on device\nearly EOF", false},
        {"EACCES: permission denied, open ... ECONNREFUSED", false},
        {"fatal: could not read Username for 'https://h': terminal prompts disabled", false},
    };
    // The output is printed on a mismatch because the rows have no names of their own.
    for (const auto& c : cases) EXPECT_EQ(Net::outputTransient(c.output), c.transient) << c.output;
}
