#pragma once

#include <chrono>
#include <string>

// Writes to stream sockets without making the caller wait: one shared thread
// sends the bytes in call order, each write whole or, when the peer takes
// nothing for the patience, given up (the rest of those bytes is not sent).
// SIGPIPE is never raised.
namespace kestro::SocketWriter {

// Sends the bytes to the socket later. The socket is duplicated at the call,
// so the caller may close its descriptor at once. Safe from any thread.
void sendLater(int socket, std::string bytes, std::chrono::milliseconds patience = std::chrono::seconds(10));

// Waits until every write asked for so far is done (sent or given up), at
// most `most`: before the process ends, so that nothing asked for is lost.
// True when they are.
bool drain(std::chrono::milliseconds most);

}  // namespace kestro::SocketWriter
