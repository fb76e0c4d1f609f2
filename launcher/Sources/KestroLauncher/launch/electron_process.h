#pragma once

#include "Platform/spawn_plan.h"
#include "foundation/event_queue.h"
#include "launch/application_process.h"
#include "launch/message_channel.h"
#include "launch/output_capture.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

namespace kestro {

// The waits of the process itself; tests shorten them.
struct ElectronProcessTimings {
    // From terminate() to the SIGKILL that follows unless it has ended.
    std::chrono::steady_clock::duration killAfter = std::chrono::seconds(8);
    // How long the exit waits for the channel reader, so that messages
    // written before the exit are queued ahead of it.
    std::chrono::steady_clock::duration channelJoin = std::chrono::seconds(1);
    // Tests only: called on the reaper thread with the process id once the
    // exit is seen, while the process still holds its id, before it is
    // marked reaped.
    std::function<void(pid_t)> exitSeen;
};

// One running application process for one supervised run, with its message
// channel on descriptor 3 and its output captured. Everything that happens to
// it arrives as events on one queue, read by the supervision alone.
class ElectronProcess : public ApplicationProcess {
public:
    // A message from the application: one JSON object read from the channel.
    struct Message {
        nlohmann::json object;
    };
    // The process ended: `code` is its exit status (0-255), or -1 when a
    // signal ended it; `signal` is that signal's number, or 0.
    struct Exited {
        int32_t code = 0;
        int32_t signal = 0;
    };
    // A named timer set with after(), or a request posted under a timer's
    // name ("shutdown" from the window, "focus" on a reopen or a link).
    struct Timer {
        std::string name;
    };
    using Event = std::variant<Message, Exited, Timer>;

    using Timings = ElectronProcessTimings;

    // Spawns the executable with the arguments, in `cwd`, with exactly `env`:
    // descriptor 0 from /dev/null, 1 and 2 one pipe appended to `logFile`, 3
    // the channel, nothing else; default signal actions, none blocked. It
    // stays in the launcher's process group. `isEngine` only names it in the
    // log. Throws LauncherError when it cannot be started; no event is posted then.
    ElectronProcess(const std::filesystem::path& executable, const std::vector<std::string>& args,
                    const std::filesystem::path& cwd, const EnvMap& env, const std::filesystem::path& logFile,
                    bool isEngine, Timings timings = {});
    // Ends the channel and closes the capture's file, as close() does.
    ~ElectronProcess() override;
    ElectronProcess(const ElectronProcess&) = delete;
    ElectronProcess& operator=(const ElectronProcess&) = delete;

    // The queue of this run; its one reader is the supervision.
    EventQueue<Event>& events() { return *events_; }
    // Posts Timer{name} now, as a timer would.
    void postTimer(const std::string& name) override;
    // After the delay, posts Timer{name}. Timers cannot be cancelled; one
    // that fires after the run has ended posts into a queue nobody reads.
    void after(std::chrono::duration<double> delay, const std::string& name);

    // Writes one message to the application; never throws. False when it
    // could not be written whole.
    bool send(const nlohmann::json& message) noexcept;

    pid_t pid() const override { return pid_; }
    // SIGTERM unless reaped, and SIGKILL `killAfter` later unless reaped by then.
    // Each call sends SIGTERM again and arms another kill.
    void terminate() override;
    // SIGKILL now unless reaped.
    void kill() override;
    bool waitExit(std::chrono::milliseconds timeout) override;

    // Reads what is left in the output pipe: true when it has reached its
    // end, false while some process still holds its write end.
    bool drainOutputAfterExit();
    // The newest output lines (at most 40).
    std::vector<std::string> lastLines() const { return output_->lastLines(); }
    OutputCapture& output() { return *output_; }

    // At the end of a run: ends the channel (the reader stops even when a
    // child of the application still holds it) and closes the capture's
    // file. Output that still comes is kept in memory only.
    void close();

    // How the status of an ended process reads as an exit event.
    static Exited decodeStatus(int status);

private:
    struct Reaping;

    std::shared_ptr<EventQueue<Event>> events_ = std::make_shared<EventQueue<Event>>();
    std::shared_ptr<OutputCapture> output_;
    std::shared_ptr<OutputPipe> outputPipe_;
    std::shared_ptr<MessageChannel> channel_;
    std::shared_ptr<Reaping> reaping_;
    pid_t pid_ = 0;
    Timings timings_;
};

}  // namespace kestro
