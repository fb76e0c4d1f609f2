/*
 * Checks delayed background work from the outside: each piece of work posts a name to an event
 * queue owned by the test, and the test thread reads the names back in arrival order. One test
 * pins down the order and the thread, the other that nothing is lost when four threads post at
 * once. The work refers to a queue on the test's stack, so a test has to take what it posted
 * before it returns.
 */
#include "Platform/background_queue.h"

#include "foundation/event_queue.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace kestro;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> take(EventQueue<std::string>& queue, size_t count) {
    std::vector<std::string> got;
    while (got.size() < count) {
        // Each item gets its own ten seconds, so lost work ends in a short list and a failed
        // comparison, not a hang.
        const auto item = queue.next(std::chrono::steady_clock::now() + 10s);
        if (!item) break;
        got.push_back(*item);
    }
    return got;
}

}  // namespace

TEST(BackgroundQueue, WorkRunsInTheOrderItFallsDueOffTheCallersThread) {
    EventQueue<std::string> done;
    const auto caller = std::this_thread::get_id();
    const auto note = [&](std::string name) {
        // Work run on the posting thread would arrive as "now inline" and fail the comparison.
        return [&done, caller, name] { done.post(name + (std::this_thread::get_id() == caller ? " inline" : "")); };
    };
    BackgroundQueue::after(150ms, note("late"));
    BackgroundQueue::after(0ms, note("now"));
    BackgroundQueue::after(50ms, note("soon"));
    // Equal delays must keep their posting order, hence "soon" before "soon again".
    BackgroundQueue::after(50ms, note("soon again"));
    EXPECT_EQ(take(done, 4), (std::vector<std::string>{"now", "soon", "soon again", "late"}));
}

TEST(BackgroundQueue, WorkPostedFromSeveralThreadsAllRuns) {
    EventQueue<std::string> done;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&done, t] {
            for (int i = 0; i < 25; ++i)
                BackgroundQueue::after(std::chrono::milliseconds(i % 5), [&done, t] { done.post(std::to_string(t)); });
        });
    for (auto& poster : posters) poster.join();
    // 4 threads posting 25 each make 100; the delays of 0 to 4 ms mix their order, so only the
    // count is checked.
    EXPECT_EQ(take(done, 100).size(), 100u);
}
