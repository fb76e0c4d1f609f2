/*
 * Checks that posted work, timed work and signal handlers run on the thread that calls
 * MainQueue::run, and that a wait group counts correctly. The queue is reached through static
 * calls, so its tests share one queue in the process: each that calls run also queues a quit,
 * without which run would not return. The signal test does this in a forked child, which keeps its
 * handler and output out of the test process.
 */
#include "Platform/main_queue.h"
#include "Platform/wait_group.h"

#include "support/forked.h"
#include "support/temp_dir.h"

#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using namespace kestro;
using namespace std::chrono_literals;
using kestro::test::ScopedEnv;

TEST(MainQueue, WorkRunsLaterOnTheMainThreadInPostingOrder) {
    const auto main = std::this_thread::get_id();
    std::vector<std::string> ran;
    // Written without a lock, which holds as long as the work really runs on one thread; the
    // threads below post but don't touch it.
    bool allOnMain = true;
    const auto record = [&](std::string what) {
        allOnMain = allOnMain && std::this_thread::get_id() == main;
        ran.push_back(std::move(what));
    };

    MainQueue::async([&] {
        record("a");
        // Posted from the main thread itself: still later, after what was already queued.
        MainQueue::async([&] {
            record("c");
            // Posted from the last item, so quit comes behind everything else. The order is a, b,
            // the 2000 numbers, c, then quit.
            MainQueue::async([] { MainQueue::quit(); });
        });
        record("a, after posting c");
    });
    MainQueue::async([&] { record("b"); });
    EXPECT_TRUE(ran.empty());

    // Four threads post at once; each thread's work keeps its order.
    constexpr int perThread = 500;
    std::vector<std::thread> posters;
    std::mutex seenLock;
    std::vector<std::vector<int>> seen(4);
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                MainQueue::async([&, t, i] {
                    allOnMain = allOnMain && std::this_thread::get_id() == main;
                    std::lock_guard guard(seenLock);
                    seen[t].push_back(i);
                });
        });
    // Joined before the loop starts, so the numbers are all queued ahead of c, which is posted
    // when a runs. Quit can't cut them off.
    for (auto& poster : posters) poster.join();
    MainQueue::run();

    EXPECT_EQ(ran, (std::vector<std::string>{"a", "a, after posting c", "b", "c"}));
    EXPECT_TRUE(allOnMain);
    for (const auto& numbers : seen) {
        ASSERT_EQ(numbers.size(), static_cast<size_t>(perThread));
        for (int i = 0; i < perThread; ++i) EXPECT_EQ(numbers[i], i);
    }
}

TEST(MainQueue, TimedWorkRunsOnTheMainThreadAfterItsDelay) {
    const auto main = std::this_thread::get_id();
    std::vector<std::string> ran;
    // The longer delay is posted first, so the expected order can't come from posting order. Its
    // quit also ends the loop after both have run.
    MainQueue::after(0.05, [&] {
        EXPECT_EQ(std::this_thread::get_id(), main);
        ran.push_back("after 0.05 s");
        MainQueue::quit();
    });
    MainQueue::after(0, [&] { ran.push_back("after 0 s"); });
    MainQueue::run();
    EXPECT_EQ(ran, (std::vector<std::string>{"after 0 s", "after 0.05 s"}));
}

TEST(MainQueue, SignalsAreHandledOnTheLoopInsteadOfEndingTheProcess) {
    const auto result = test::runForked([] {
        const auto main = std::this_thread::get_id();
        int hangups = 0;
        MainQueue::onSignal(SIGHUP, [&] {
            std::printf("hangup %d on the main thread: %s\n", ++hangups,
                        std::this_thread::get_id() == main ? "yes" : "no");
            if (hangups == 2) MainQueue::quit();
        });
        // Sent from another thread, before the loop runs and while it runs.
        std::thread([] { ::kill(::getpid(), SIGHUP); }).join();
        // A signal that is already pending is not queued again, so the second is sent by timed
        // work, once the loop has had time to handle the first.
        MainQueue::after(0.05, [] { ::kill(::getpid(), SIGHUP); });
        MainQueue::run();
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "hangup 1 on the main thread: yes\nhangup 2 on the main thread: yes\n");
}

TEST(MainQueue, WithoutADisplayTheToolkitIsNeverAskedToOpenOne) {
    ScopedEnv display("DISPLAY", std::nullopt);
    // Set but empty counts as no display, just like the unset DISPLAY.
    ScopedEnv wayland("WAYLAND_DISPLAY", "");
    int opened = 0;
    // The function would report success if called, so the false result comes from not calling it.
    EXPECT_FALSE(MainQueue::prepare([&] { return ++opened > 0; }));
    EXPECT_FALSE(MainQueue::hasDisplay());
    EXPECT_EQ(opened, 0);
}

TEST(MainQueue, ADisplayThatDoesNotOpenLeavesItDown) {
    ScopedEnv display("DISPLAY", ":99");
    int opened = 0;
    // 1 < 0 is false, so the opening fails; the count of 1 shows it is not tried again.
    EXPECT_FALSE(MainQueue::prepare([&] { return ++opened < 0; }));
    EXPECT_FALSE(MainQueue::hasDisplay());
    EXPECT_EQ(opened, 1);
}

TEST(WaitGroup, WaitsUntilEverythingInsideHasLeftOrTheTimeOutPasses) {
    WaitGroup group;
    EXPECT_TRUE(group.waitFor(0s));

    group.enter();
    group.enter();
    EXPECT_FALSE(group.waitFor(20ms));
    group.leave();
    EXPECT_FALSE(group.waitFor(0s));

    std::thread leaver([&] {
        std::this_thread::sleep_for(20ms);
        group.leave();
    });
    // Returns after about 20 ms, when the last one leaves; 60 s is just the limit for a slow
    // machine.
    EXPECT_TRUE(group.waitFor(60s));
    leaver.join();

    // A leave too many does not let a later enter count as empty.
    group.leave();
    // The count has stayed at 0, so this makes it 1. Had it dropped to -1, this enter would bring
    // it to 0 and the group would pass for empty.
    group.enter();
    EXPECT_FALSE(group.waitFor(0s));
}
