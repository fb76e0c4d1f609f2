#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace kestro {

// One running application process, as the parts of the launcher that do not
// supervise it see it: the window, the link and reopen handlers, and the
// signal handlers of start-up. Safe from any thread.
class ApplicationProcess {
public:
    virtual ~ApplicationProcess() = default;

    virtual pid_t pid() const = 0;
    // Sends SIGTERM unless the process has been reaped. Does not block.
    virtual void terminate() = 0;
    // Sends SIGKILL unless the process has been reaped. Does not block.
    virtual void kill() = 0;
    // True once the process has been reaped, waiting at most the time-out for it.
    virtual bool waitExit(std::chrono::milliseconds timeout) = 0;
    // Asks the supervision of its run for something, as a timer of that name
    // would: "shutdown" from the window, "focus" on a reopen or a link.
    virtual void postTimer(const std::string& name) = 0;
};

// The launcher's current application: replaced by the launcher thread, read
// from any thread. A reader keeps the process it got valid while it holds it.
class CurrentApplication {
public:
    std::shared_ptr<ApplicationProcess> get() const {
        std::lock_guard guard(lock_);
        return process_;
    }

    // Makes the process current (none clears it). False, and nothing changes,
    // for a process once the launcher is stopping: the caller stops it itself.
    bool replace(std::shared_ptr<ApplicationProcess> process) {
        std::lock_guard guard(lock_);
        if (process && stopping_) return false;
        process_ = std::move(process);
        return true;
    }

    // The launcher is stopping: no process becomes current from now on.
    // Answers the current one, if any.
    std::shared_ptr<ApplicationProcess> stop() {
        std::lock_guard guard(lock_);
        stopping_ = true;
        return process_;
    }

    bool stopping() const {
        std::lock_guard guard(lock_);
        return stopping_;
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<ApplicationProcess> process_;
    bool stopping_ = false;
};

}  // namespace kestro
