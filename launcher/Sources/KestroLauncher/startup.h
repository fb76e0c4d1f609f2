#pragma once

#include "Platform/inbox.h"
#include "launch/launcher.h"

#include <chrono>
#include <string>
#include <vector>

namespace kestro {

// One start of the launcher process: prints the build number or the usage,
// forwards to the installed copy, ends when another launcher holds the lock,
// or becomes the running launcher and runs the main loop. Returns only if
// the main loop does.
int startUp(int argc, char** argv);

// The application's delegate: what the platform asks of the running launcher.
class AppDelegate {
public:
    explicit AppDelegate(Launcher& launcher, std::chrono::milliseconds capturesWait = std::chrono::seconds(15))
        : launcher_(launcher), capturesWait_(capturesWait) {}

    // Main thread, once the run loop runs: the menu, then the launcher thread,
    // which runs the launcher to its end, waits for pending window captures
    // and ends the process with the launcher's status.
    void didFinishLaunching();
    // The user opened the running launcher again; false: nothing more to do.
    bool shouldHandleReopen();
    // The launcher was asked to open these URLs. With a receipt, from a later
    // start: it learns when the links have gone on to the application (or to
    // another launcher), and can take them back until then.
    void open(const std::vector<std::string>& urls, const std::shared_ptr<Inbox::Receipt>& receipt = nullptr);

private:
    Launcher& launcher_;
    std::chrono::milliseconds capturesWait_;
};

// Main thread, on SIGTERM, SIGINT or SIGHUP: no application starts from now
// on; a running one gets SIGTERM and, when it has not ended within the grace
// time, SIGKILL; then the process ends with 128 plus the signal number. The
// waiting happens on a thread of its own.
void stopForSignal(Launcher& launcher, int signal, std::chrono::milliseconds grace = std::chrono::seconds(8));

}  // namespace kestro
