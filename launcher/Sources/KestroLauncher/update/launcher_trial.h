#pragma once

#include <filesystem>
#include <functional>
#include <optional>

// A launcher started on trial by the launcher it may replace: it was handed
// the instance lock and one end of a socket to that launcher.
namespace kestro::LauncherTrial {

// Start-up, before it takes the instance lock and before any other thread
// runs: takes KESTRO_LAUNCHER_LOCK_FD, KESTRO_LAUNCHER_TRIAL_FD,
// KESTRO_LAUNCHER_TRIAL_INSTALLED and KESTRO_LAUNCHER_WINDOW_FD out of the
// environment and, when they name descriptors of the lock file and a socket,
// holds the lock handed over (InstanceLock::fd), reads the socket on a thread
// of its own, and loads the window module only from the descriptor handed
// with them (none: no window module). Until "ready", that launcher is told the
// session of every program started detached ("session <id>"): what the user
// opened, which it leaves running should it stop this one.
void adopt(const std::filesystem::path& lockFile);

// The trial socket; -1 when this launcher is not on trial, and again once it
// has sent "ready".
int socket();
bool onTrial();

// The application of this launcher on trial reported ready: tells the starting
// launcher so, once. `promote` runs once that launcher is gone: at once when it
// already is, else on the socket's reader thread when its end closes. False
// when this launcher is not on trial or has already sent "ready".
bool ready(std::function<void()> promote);

// Whether the launcher that started this one has closed its end of the socket.
bool parentGone();

// The installed bundle the starting launcher named; none when not on trial.
std::optional<std::filesystem::path> installedBundle();

// Runs the action once the launcher that started this one has closed its end
// of the socket, on the reader's thread; at once when it has already. Only on trial.
void whenParentGone(std::function<void()> action);

// What the starting launcher passes on, run on the main queue: the user opened
// it again ("reopen"), or a link was queued for the application ("link <url>").
void setOnReopen(std::function<void()> action);
void setOnLink(std::function<void()> action);

}  // namespace kestro::LauncherTrial
