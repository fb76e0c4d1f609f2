/*
 * Pins how parseUrl splits an absolute URL into its parts, which parts it normalises, and which
 * texts it refuses by returning nothing.
 */
#include "foundation/url.h"

#include <gtest/gtest.h>

using namespace kestro;

TEST(Url, TakesAbsoluteUrlsApart) {
    auto url = parseUrl("HTTPS://User:Pw@Kestro.Example:443/a/b?x=1#top");
    ASSERT_TRUE(url);
    // The text keeps its spelling while scheme and host are lower-cased, so compare hosts through
    // `host`.
    EXPECT_EQ(url->text, "HTTPS://User:Pw@Kestro.Example:443/a/b?x=1#top");
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "kestro.example");
    EXPECT_EQ(url->port, "443");  // kept although it is the default
    EXPECT_EQ(url->path, "/a/b");
    EXPECT_EQ(url->query, "x=1");
    EXPECT_EQ(url->fragment, "top");
    EXPECT_TRUE(url->hasUser);
    EXPECT_TRUE(url->hasPassword);

    url = parseUrl("http://127.0.0.1");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->port, std::nullopt);
    EXPECT_EQ(url->path, "/");
    // These are tests for presence: an optional holding an empty string would count as true here.
    EXPECT_FALSE(url->query || url->fragment || url->hasUser || url->hasPassword);

    url = parseUrl("http://[::1]:8080/");
    ASSERT_TRUE(url);
    // The brackets stay part of an IPv6 host, and isLoopbackHost expects them.
    EXPECT_EQ(url->host, "[::1]");
    EXPECT_TRUE(isLoopbackHost(url->host));
    EXPECT_FALSE(isLoopbackHost("127.0.0.2"));
}

TEST(Url, AnEmptyQueryOrFragmentStillCountsAsGiven) {
    const struct {
        const char* text;
        std::optional<std::string> query, fragment;
    } cases[] = {
        {"https://h/?", "", std::nullopt},
        {"https://h/#", std::nullopt, ""},
        {"https://h/#a?b", std::nullopt, "a?b"},
        {"https://h?q#f", "q", "f"},
    };
    // The first # ends the query, so in "#a?b" the question mark belongs to the fragment.
    for (const auto& c : cases) {
        auto url = parseUrl(c.text);
        ASSERT_TRUE(url) << c.text;
        EXPECT_EQ(url->query, c.query) << c.text;
        EXPECT_EQ(url->fragment, c.fragment) << c.text;
    }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
    for (const char* text : {"", "kestro.example", "/just/a/path", "http://", "https://exa mple.com/",
                             "ht tp://x/", "https://h:99999/"})
        EXPECT_FALSE(parseUrl(text)) << text;
    EXPECT_FALSE(parseUrl(std::string_view("https://a\0b/", 12)));
}
