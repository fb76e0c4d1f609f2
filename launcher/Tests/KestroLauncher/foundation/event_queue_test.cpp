/*
 * Checks a queue that the test's own thread reads with next() while other threads post() to it.
 * The tests go from a single thread, through one poster racing a timed or an untimed reader, to
 * four posters at once. Each queue is declared before its posters and outlives them, since they
 * are joined at the end.
 */
#include "foundation/event_queue.h"

#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <vector>

using namespace kestro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(EventQueue, PastDeadlineGivesNoneWhenEmptyAndTheOldestItemOtherwise) {
    EventQueue<int> queue;
    EXPECT_FALSE(queue.next(Clock::now() - 1s).has_value());
    queue.post(1);
    queue.post(2);
    EXPECT_EQ(queue.next(Clock::now() - 1s), 1);
    EXPECT_EQ(queue.next(Clock::now() - 1s), 2);
    EXPECT_FALSE(queue.next(Clock::now()).has_value());
}

TEST(EventQueue, PostDuringATimedWaitWakesTheReaderEarly) {
    EventQueue<std::string> queue;
    std::thread poster([&] {
        std::this_thread::sleep_for(50ms);
        queue.post("ready");
    });
    const auto deadline = Clock::now() + 60s;
    EXPECT_EQ(queue.next(deadline), "ready");
    // The post comes after about 50 ms and the deadline after 60 s, so being back early shows that
    // the post ended the wait.
    EXPECT_LT(Clock::now(), deadline);
    poster.join();
}

TEST(EventQueue, UntimedReaderReturnsOnlyAfterAPost) {
    EventQueue<int> queue;
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        std::this_thread::sleep_for(50ms);
        // Set before the post: the other way round, the reader could check the flag while it is
        // still false.
        posted = true;
        queue.post(7);
    });
    EXPECT_EQ(queue.next(), 7);
    EXPECT_TRUE(posted);
    poster.join();
}

TEST(EventQueue, SeveralPostersLoseNothingAndKeepEachThreadsOrder) {
    EventQueue<std::pair<int, int>> queue;  // (thread, sequence)
    constexpr int threads = 4, perThread = 2000;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) queue.post({t, i});
        });
    std::map<int, int> nextExpected;
    for (int n = 0; n < threads * perThread; ++n) {
        auto item = queue.next(Clock::now() + 30s);
        ASSERT_TRUE(item.has_value());
        // A thread's count starts at 0 in the map, so threads may mix freely but each must arrive
        // as 0, 1, 2 up to 1999.
        EXPECT_EQ(item->second, nextExpected[item->first]++);
    }
    for (auto& poster : posters) poster.join();
    EXPECT_FALSE(queue.next(Clock::now()).has_value());
    for (int t = 0; t < threads; ++t) EXPECT_EQ(nextExpected[t], perThread);
}
