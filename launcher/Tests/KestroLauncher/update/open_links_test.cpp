/*
 * Exercises the queue of links waiting to be opened: what counts as a link, the order they leave
 * in, the limit of sixteen, and batches whose callback hears once whether they left or were
 * dropped. Links come in by add, requeue or addWaited and go out by next, takeAll or sendNext,
 * while recall takes a whole batch back. The queue is shared by the tests of a process, so each
 * one that adds links empties it before it ends; the next counts on that.
 */
#include "update/open_links.h"

#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestro;

// Length is counted in bytes, from 10 to 8192 inclusive: the prefix has 9, so 8183 more just fit.
// The scheme is compared after lower-casing by Unicode rules, so a prefix can match with more than
// 9 bytes. Some literals are split in two because a hex escape would swallow a following letter
// such as the e of "estro".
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
    // Ignored without a message: the only one logged below comes from the seventeenth valid link,
    // which pushes out the first.
    OpenLinks::add("kestro://not valid");
    for (int i = 1; i <= 17; ++i) OpenLinks::add("KESTRO://link/" + std::to_string(i));
    EXPECT_THAT(log.messages(), testing::ElementsAre("launcher: 16 kestro:// links are waiting; dropping the oldest"));
    EXPECT_EQ(OpenLinks::count(), 16u);
    // Links come out spelled as they came in; the scheme's upper case is accepted but not
    // rewritten.
    for (int i = 2; i <= 17; ++i) EXPECT_EQ(OpenLinks::next(), "KESTRO://link/" + std::to_string(i));
    EXPECT_EQ(OpenLinks::next(), std::nullopt);
    EXPECT_EQ(OpenLinks::count(), 0u);
}

TEST(OpenLinks, RequeuedLinksGoInFrontAndTheSurplusLeavesFromTheFront) {
    for (int i = 1; i <= 14; ++i) OpenLinks::add("kestro://waiting/" + std::to_string(i));
    test::LogCapture log;
    // The invalid link is left out before room is counted: 14 waiting and 3 put back make 17, so
    // one must go. Links put back stand in front as the oldest, which makes back/1 the one to
    // leave.
    OpenLinks::requeue({"kestro://back/1", "kestro://not valid", "kestro://back/2", "kestro://back/3"});
    EXPECT_THAT(log.messages(),
                testing::ElementsAre("launcher: 1 kestro:// link(s) put back found no room; dropping the oldest"));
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

TEST(OpenLinks, ABatchIsToldOnceAllOfItHasLeftAndCanBeTakenBackUntilThen) {
    std::vector<std::string> told;
    const auto teller = [&](const std::string& name) {
        return [&told, name](bool delivered) { told.push_back(name + (delivered ? " left" : " dropped")); };
    };
    const auto two = OpenLinks::addWaited({"kestro://two/1", "not a link", "kestro://two/2"}, teller("two"));
    ASSERT_TRUE(two);
    ASSERT_NE(*two, 0u);
    // Zero means that there was nothing to queue, so no callback is due; no value at all means
    // that there was no room. A real batch therefore never has the number 0.
    EXPECT_EQ(OpenLinks::addWaited({"not a link"}, teller("none")), std::optional<OpenLinks::Batch>(0));
    const auto recalled = OpenLinks::addWaited({"kestro://recalled"}, teller("recalled"));
    ASSERT_TRUE(recalled);
    OpenLinks::add("kestro://plain");

    EXPECT_EQ(OpenLinks::next(), "kestro://two/1");
    EXPECT_FALSE(OpenLinks::recall(*two));  // one of it has left: the other stays
    // A batch can be taken back from behind others that still wait. Its callback isn't called
    // then, since the caller learns the outcome from the result.
    EXPECT_TRUE(OpenLinks::recall(*recalled));
    EXPECT_FALSE(OpenLinks::recall(*recalled));
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(OpenLinks::next(), "kestro://two/2");
    EXPECT_EQ(told, std::vector<std::string>{"two left"});
    EXPECT_EQ(OpenLinks::next(), "kestro://plain");
    EXPECT_EQ(OpenLinks::next(), std::nullopt);

    // Taken all at once, for another launcher.
    const auto taken = OpenLinks::addWaited({"kestro://taken"}, teller("taken"));
    // Handing over the whole queue counts as leaving, so the callback hears true just as it does
    // after next.
    EXPECT_EQ(OpenLinks::takeAll(), std::vector<std::string>{"kestro://taken"});
    EXPECT_EQ(told, (std::vector<std::string>{"two left", "taken left"}));
    EXPECT_FALSE(OpenLinks::recall(*taken));
}

TEST(OpenLinks, ABatchThatDoesntFitIsNotQueuedAndOneDroppedLaterIsToldSo) {
    for (int i = 1; i <= 14; ++i) OpenLinks::add("kestro://waiting/" + std::to_string(i));
    std::vector<bool> told;
    // 14 and 3 make 17, one too many, and the whole batch is turned away. Unlike add, addWaited
    // doesn't push out older links to make room, and it doesn't call the callback.
    EXPECT_EQ(OpenLinks::addWaited({"kestro://a", "kestro://b", "kestro://c"}, [&](bool left) { told.push_back(left); }),
              std::nullopt);
    EXPECT_EQ(OpenLinks::count(), 14u);
    const auto batch = OpenLinks::addWaited({"kestro://a", "kestro://b"}, [&](bool left) { told.push_back(left); });
    ASSERT_TRUE(batch);
    test::LogCapture log;
    // The batch of two filled the queue to 16. Of these sixteen links the first fourteen push out
    // the older plain ones, and the last two push out a and b. Losing both still makes a single
    // call with false.
    for (int i = 15; i <= 30; ++i) OpenLinks::add("kestro://waiting/" + std::to_string(i));
    EXPECT_EQ(told, std::vector<bool>{false});
    EXPECT_FALSE(OpenLinks::recall(*batch));
    EXPECT_EQ(OpenLinks::count(), 16u);
    OpenLinks::takeAll();
    EXPECT_EQ(told, std::vector<bool>{false});
}

TEST(OpenLinks, ALinkThatCantBeSentGoesBackInItsBatchAndItsStartIsToldOnlyOnceItIsSent) {
    std::vector<std::string> told;
    const auto teller = [&](const std::string& name) {
        return [&told, name](bool delivered) { told.push_back(name + (delivered ? " left" : " dropped")); };
    };
    const auto sent = OpenLinks::addWaited({"kestro://sent"}, teller("sent"));
    ASSERT_TRUE(sent);
    std::vector<std::string> tried;
    // sendNext hands over the front link, and the result decides: true lets it leave, false puts
    // it back in its batch. The function may call into OpenLinks itself, as recall does here.
    const auto failing = [&](const std::string& link) {
        EXPECT_FALSE(OpenLinks::recall(*sent));  // on its way out, it can't be taken back
        tried.push_back(link);
        return false;
    };
    EXPECT_EQ(OpenLinks::sendNext(failing), std::optional<bool>(false));
    EXPECT_EQ(tried, std::vector<std::string>{"kestro://sent"});
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(OpenLinks::count(), 1u);
    EXPECT_EQ(OpenLinks::sendNext([](const std::string&) { return true; }), std::optional<bool>(true));
    EXPECT_EQ(told, std::vector<std::string>{"sent left"});
    // No value means an empty queue, which a caller can tell from false, a link that was tried and
    // is still waiting.
    EXPECT_EQ(OpenLinks::sendNext([](const std::string&) { return true; }), std::nullopt);

    // Back in the queue, a link that was never sent can be taken back for its start.
    const auto back = OpenLinks::addWaited({"kestro://back"}, teller("back"));
    ASSERT_TRUE(back);
    EXPECT_EQ(OpenLinks::sendNext([](const std::string&) { return false; }), std::optional<bool>(false));
    EXPECT_TRUE(OpenLinks::recall(*back));
    EXPECT_EQ(OpenLinks::count(), 0u);
    EXPECT_EQ(told, std::vector<std::string>{"sent left"});
}
