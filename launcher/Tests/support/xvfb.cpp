/*
 * Starts an X server, learns its display number through a pipe, and runs tools against that
 * display as child processes. The constructor returns only once the number has arrived, so
 * display_ is set before run or hold can use it. A HeldKey refers back to its Xvfb to release the
 * key, so it must be destroyed first.
 */
#include "xvfb.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace kestro::test {

using namespace std::chrono_literals;

Xvfb::Xvfb() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    Environment env = currentEnvironment();
    // The parent closes its own copy of the write end after this, so a server that exits early
    // shows up as end of file rather than a wait until the deadline.
    server_ = std::make_unique<ChildProcess>(
        "/usr/bin/Xvfb",
        std::vector<std::string>{"-displayfd", std::to_string(ends[1]), "-nolisten", "tcp", "-screen", "0", "640x480x24"},
        env, std::vector<int>{ends[1]});
    ::close(ends[1]);

    // The server writes its display number and a line feed once it accepts clients.
    std::string number;
    // Fixed once, so that retries after EINTR and partial reads do not extend the 10 s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // A read may bring only part of the number, so pieces are gathered up to the line feed: "99\n"
    // becomes ":99". Timeout, end of file and errors all leave n at 0 or below.
    while (number.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{ends[0], POLLIN, 0};
        const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) continue;
        char buffer[16];
        const ssize_t n = polled > 0 ? ::read(ends[0], buffer, sizeof buffer) : 0;
        if (n <= 0) {
            ::close(ends[0]);
            throw std::runtime_error("Xvfb did not start: " + server_->err());
        }
        number.append(buffer, static_cast<size_t>(n));
    }
    ::close(ends[0]);
    display_ = ":" + number.substr(0, number.find('\n'));
}

Xvfb::~Xvfb() {
    server_->signal(SIGTERM);
    server_->wait(5s);
}

int Xvfb::run(const std::string& tool, const std::vector<std::string>& arguments) const {
    Environment env = currentEnvironment();
    env["DISPLAY"] = display_;
    ChildProcess process(tool, arguments, env);
    const auto status = process.wait(10s);
    if (!status) throw std::runtime_error(tool + " did not finish: " + process.err());
    return *status;
}

std::unique_ptr<Xvfb::HeldKey> Xvfb::hold(const std::string& key) const { return std::make_unique<HeldKey>(*this, key); }

Xvfb::HeldKey::HeldKey(const Xvfb& xvfb, const std::string& key) : xvfb_(xvfb), key_(key) {
    Environment env = currentEnvironment();
    env["DISPLAY"] = xvfb.display();
    const auto pressed = dir_ / "pressed";
    // xdotool presses the key, then waits in a shell that notes the press and ends with xdotool.
    presser_ = std::make_unique<ChildProcess>(
        "/usr/bin/xdotool",
        std::vector<std::string>{"keydown", key, "exec", "--sync", "/bin/sh", "-c",
                                 "touch '" + pressed.string() + "'; while kill -0 $PPID 2>/dev/null; do sleep 0.05; done"},
        env);
    if (!waitForText(pressed, "", 10s)) throw std::runtime_error("xdotool did not press " + key + ": " + presser_->err());
}

Xvfb::HeldKey::~HeldKey() {
    // Once xdotool is gone, kill -0 on the shell's parent fails and its loop ends.
    presser_->signal(SIGKILL);
    presser_->wait(10s);
    // Released for certain before the next client connects: xdotool waits for the server as it leaves.
    xvfb_.run("/usr/bin/xdotool", {"keyup", key_});
}

}  // namespace kestro::test
