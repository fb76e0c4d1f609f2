#pragma once

namespace kestro {

// Ends the process with the status while other threads may still run:
// flushes standard streams, then _exit. No static destructor runs.
[[noreturn]] void terminateProcess(int status) noexcept;

}  // namespace kestro
