#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestro {

// Stands in for a serial dispatch queue: one thread of its own runs the work
// one piece at a time, in posting order, each delayed piece once the wall
// clock has reached its time (so time the computer spends asleep counts).
// Work must not throw: an exception escaping it ends the process.
class SerialQueue {
public:
    explicit SerialQueue(std::string name);
    // Drops the work that has not started, waits for the piece that runs, if
    // any, and ends the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Runs the work as soon as the pieces before it are done. Safe from any thread.
    void async(std::function<void()> work);
    // Runs the work once the wall clock has advanced by `delay`. Safe from any thread.
    void after(std::chrono::system_clock::duration delay, std::function<void()> work);

private:
    struct Item {
        std::chrono::system_clock::time_point due;
        unsigned long long order;
        std::function<void()> work;
    };
    void run();

    std::string name_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Item> items_;  // a heap, earliest due (then earliest posted) first
    unsigned long long posted_ = 0;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace kestro
