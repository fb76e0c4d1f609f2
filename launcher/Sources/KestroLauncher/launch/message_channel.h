#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// The launcher's end of the application's message channel, a Unix stream
// socket: UTF-8 JSON, exactly one object per line, its kind in "op", in both
// directions.
class MessageChannel {
public:
    // Takes the descriptor. A send waits at most `sendLimit` for an
    // application that reads nothing, so a hung one never holds up its caller.
    explicit MessageChannel(int fd, std::chrono::milliseconds sendLimit = std::chrono::seconds(10));
    ~MessageChannel();
    MessageChannel(const MessageChannel&) = delete;
    MessageChannel& operator=(const MessageChannel&) = delete;

    // The channel reader, on a thread of its own: reads until the channel
    // ends (the application closed its end, or close() was called) and hands
    // each line that holds a JSON object to onMessage, in order; other lines
    // are logged and dropped, and so is an unfinished last line. Then it
    // closes the descriptor: only the reader does.
    void readToEnd(const std::function<void(nlohmann::json)>& onMessage);

    // Writes one message as one line, whole, never interleaved with another.
    // Never throws and logs nothing: a message that cannot be written, or not
    // within the send limit, is lost, and false says so.
    bool send(const nlohmann::json& message) noexcept;

    // Ends the channel in both directions. Wakes a reader blocked on it (and
    // a send), even while a child of the application still holds its end.
    void close() noexcept;

    // One message as its line: compact JSON and a line feed; text that is not
    // UTF-8 is replaced, so a message is never lost for it.
    static std::optional<std::string> encode(const nlohmann::json& message) noexcept;
    // The object a line holds, or none (logged as malformed) when it holds no
    // JSON object, or one nested more than 64 levels deep.
    static std::optional<nlohmann::json> decode(std::string_view line);

private:
    std::mutex writeLock_;  // one message at a time; the reader closes under it
    std::mutex fdLock_;     // fd_ changes under both locks
    int fd_;
};

}  // namespace kestro
