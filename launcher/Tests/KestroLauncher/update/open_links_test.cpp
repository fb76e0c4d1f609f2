#include "update/open_links.h"

#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestro;

TEST(OpenLinks, ValidLinks) {
    const std::pair<std::string, bool> cases[] = {
        {"kestro://a", true},             // 10 bytes
        {"kestro://", false},             // 9
        {"KESTRO://Open/X", true},        // the scheme in any case
        {"Kestro://open", true},
        {"kestro://" + std::string(8183, 'a'), true},  // 8192 bytes
        {"kestro://" + std::string(8184, 'a'), false},
        {"kestro://caf\xc3\xa9", true},   // letters beyond ASCII
        {"kestro://a b", false},
        {"kestro://a\tb", false},
        {"kestro://a\"b", false},
        {"kestro://a\x7f", false},
        {"kestro://a\nb", false},
        {"https://kestro.example", false},
        {" kestro://abc", false},
        {"kestro:/abcd", false},
        {"\xE2\x84\xAA" "estro://a", true},  // the Kelvin sign lower-cases to "k"
        {"kestro://caf\xc3", false},       // cut UTF-8
        {"kestro://\xc0\xaf" "ab", false},    // an overlong "/"
        {"kestro://\xed\xa0\x80" "ab", false},  // a surrogate
        {"kestro://a\xc2\x85", true},     // U+0085 is above U+007F
    };
    for (const auto& [link, valid] : cases) EXPECT_EQ(OpenLinks::valid(link), valid) << link.substr(0, 40);
}

TEST(OpenLinks, KeepsTheNewestSixteenInOrder) {
    test::LogCapture log;
    OpenLinks::add("kestro://not valid");
    for (int i = 1; i <= 17; ++i) OpenLinks::add("KESTRO://link/" + std::to_string(i));
    EXPECT_THAT(log.messages(), testing::ElementsAre("launcher: 16 kestro:// links are waiting; dropping the oldest"));
    EXPECT_EQ(OpenLinks::count(), 16u);
    for (int i = 2; i <= 17; ++i) EXPECT_EQ(OpenLinks::next(), "KESTRO://link/" + std::to_string(i));
    EXPECT_EQ(OpenLinks::next(), std::nullopt);
    EXPECT_EQ(OpenLinks::count(), 0u);
}

TEST(OpenLinks, RequeuedLinksGoInFrontAndTheSurplusLeavesFromTheFront) {
    for (int i = 1; i <= 14; ++i) OpenLinks::add("kestro://waiting/" + std::to_string(i));
    test::LogCapture log;
    OpenLinks::requeue({"kestro://back/1", "kestro://not valid", "kestro://back/2", "kestro://back/3"});
    EXPECT_THAT(log.messages(), testing::IsEmpty());
    std::vector<std::string> expected = {"kestro://back/2", "kestro://back/3"};
    for (int i = 1; i <= 14; ++i) expected.push_back("kestro://waiting/" + std::to_string(i));
    EXPECT_EQ(OpenLinks::takeAll(), expected);
    EXPECT_EQ(OpenLinks::count(), 0u);
    EXPECT_EQ(OpenLinks::takeAll(), std::vector<std::string>());

    OpenLinks::add("kestro://new");
    OpenLinks::requeue({"kestro://old/1", "kestro://old/2"});
    EXPECT_EQ(OpenLinks::next(), "kestro://old/1");
    EXPECT_EQ(OpenLinks::next(), "kestro://old/2");
    EXPECT_EQ(OpenLinks::next(), "kestro://new");
    EXPECT_EQ(OpenLinks::next(), std::nullopt);
}
