#pragma once

#include "child_process.h"

#include <memory>
#include <string>
#include <vector>

namespace kestro::test {

// A virtual X display of the test's own, on a display number the server chose
// (never a fixed one: tests of several people share the machine).
class Xvfb {
public:
    Xvfb();  // throws when the server does not come up within 10 s
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":<n>", for DISPLAY.
    const std::string& display() const { return display_; }

    // Runs an X tool (such as xdotool) on this display to its end; its exit status.
    int run(const std::string& tool, const std::vector<std::string>& arguments) const;

    // A key held down on this display (an X keysym name such as "Alt_L") while
    // the returned object lives.
    class HeldKey;
    std::unique_ptr<HeldKey> hold(const std::string& key) const;

private:
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
};

// The server lets go of a test client's keys when the client leaves, so the
// client that pressed the key stays until the key is to be released.
class Xvfb::HeldKey {
public:
    HeldKey(const Xvfb& xvfb, const std::string& key);
    ~HeldKey();  // releases the key before it returns

private:
    const Xvfb& xvfb_;
    std::string key_;
    TempDir dir_;
    std::unique_ptr<ChildProcess> presser_;
};

}  // namespace kestro::test
