/*
 * Checks that a queue runs one piece of work at a time in order of due time, and that ending it
 * drops work not yet due. The pieces of the first test add their numbers to a shared list, and the
 * last fulfils the promise the test waits for before reading it.
 */
#include "Platform/serial_queue.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

using namespace kestro;
using namespace std::chrono_literals;

TEST(SerialQueue, RunsWorkOneAtATimeInOrderOfDueTime) {
    SerialQueue queue("test-queue");
    std::mutex lock;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> done;
    auto piece = [&](int n) {
        return [&, n] {
            // fetch_add gives the count before adding, so anything but 0 means another piece is
            // still running.
            if (running.fetch_add(1) != 0) overlapped = true;
            std::this_thread::sleep_for(1ms);
            {
                std::lock_guard guard(lock);
                order.push_back(n);
            }
            running.fetch_sub(1);
            if (n == 9) done.set_value();
        };
    };
    queue.after(300ms, piece(9));
    for (int n = 1; n <= 4; ++n) queue.async(piece(n));
    queue.after(100ms, piece(5));
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 9}));
}

TEST(SerialQueue, EndingDropsWorkNotYetDue) {
    std::atomic<bool> ran{false};
    {
        SerialQueue queue("test-queue");
        queue.after(1h, [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}
