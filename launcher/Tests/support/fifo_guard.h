#pragma once

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kestro::test {

// Runs `body` on a thread of its own and gives back its result, for code that
// must never wait on a FIFO nobody writes to. When the body has not returned
// after a long while it is waiting on one of the FIFOs: `waited` is set and
// they are opened for writing and closed again until it returns, so that the
// test ends with a failure instead of hanging.
template <typename Body>
auto withoutWaitingOn(const std::vector<std::filesystem::path>& fifos, bool& waited, Body body) -> decltype(body()) {
    auto done = std::async(std::launch::async, std::move(body));
    waited = done.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        for (const std::filesystem::path& fifo : fifos) {
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
    return done.get();
}

}  // namespace kestro::test
