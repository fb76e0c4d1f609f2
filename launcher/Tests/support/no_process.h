#pragma once

#include "launch/application_process.h"

namespace kestro::test {

// An application process that exists only for the slot.
struct NoProcess : ApplicationProcess {
    pid_t pid() const override { return 0; }
    void terminate() override {}
    void kill() override {}
    bool waitExit(std::chrono::milliseconds) override { return true; }
    void postTimer(const std::string&) override {}
};

}  // namespace kestro::test
