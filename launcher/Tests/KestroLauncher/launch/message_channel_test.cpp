/*
 * Runs a MessageChannel against a real Unix socket pair and checks that newline-ended JSON objects
 * come out in order, and that other lines are logged and dropped. A fixture gives the channel one
 * end and a reader thread, and the test plays the application on the other. Received objects
 * travel through an event queue, and a second queue reports that the reader has returned. The
 * other tests cover sending, its time limit, closing and interrupted reads.
 */
#include "launch/message_channel.h"

#include "foundation/event_queue.h"

#include "support/log_capture.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kestro;
using namespace std::chrono_literals;
using kestro::test::LogCapture;
using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

void writeBytes(int fd, std::string_view bytes) {
    // ASSERT_EQ returns from this function on failure, but the calling test goes on.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A channel over a socket pair, its reader on a thread of its own; the test holds the application's end.
struct Pair {
    explicit Pair(std::chrono::milliseconds sendLimit = 10s) {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        channel = std::make_shared<MessageChannel>(ends[0], sendLimit);
        launcherEnd = ends[0];
        app = ends[1];
        // The queues are constructed before this body runs, so the thread may hold references to
        // them. The channel is captured as its own shared pointer.
        reader = std::thread([channel = channel, &messages = messages, &ended = ended] {
            channel->readToEnd([&](json object) { messages.post(std::move(object)); });
            ended.post(true);
        });
    }
    ~Pair() {
        // Closing the application's end is what lets the reader finish; without it the join would
        // wait for ever. The queues are destroyed only after this body, so the reader never
        // outlives them.
        if (app >= 0) ::close(app);
        reader.join();
    }

    // The messages posted until the reader has ended.
    std::vector<json> all() {
        ::close(app);
        app = -1;
        // The end is posted after the last message, so once it arrives the queue is complete and
        // can be emptied without waiting.
        EXPECT_TRUE(ended.next(std::chrono::steady_clock::now() + 10s));
        std::vector<json> got;
        while (auto message = messages.next(std::chrono::steady_clock::now())) got.push_back(*message);
        return got;
    }

    // Takes only what is already in the socket, so call it after send has returned.
    std::string received() {
        std::string got;
        char piece[4096];
        ssize_t n;
        while ((n = ::recv(app, piece, sizeof piece, MSG_DONTWAIT)) > 0) got.append(piece, static_cast<size_t>(n));
        return got;
    }

    std::shared_ptr<MessageChannel> channel;
    // Only the number, kept for looking at the descriptor; the fixture never closes it.
    int launcherEnd = -1;
    int app = -1;
    EventQueue<json> messages;
    EventQueue<bool> ended;
    std::thread reader;
};

}  // namespace

TEST(MessageChannel, ALineSplitAcrossWritesIsPostedOnceAndLinesKeepTheirOrder) {
    LogCapture log;
    Pair pair;
    writeBytes(pair.app, R"({"op":"startup","pha)");
    std::this_thread::sleep_for(50ms);
    // Half a line, cut inside the key "phase", must not be posted.
    EXPECT_FALSE(pair.messages.next(std::chrono::steady_clock::now() + 50ms));
    writeBytes(pair.app, "se\":\"window-painted\"}\n{\"op\":\"ready\"}\n{\"op\":\"exiting\",\"code\":75}\n");
    writeBytes(pair.app, "{\"op\":\"cut\"}");  // never finished
    EXPECT_THAT(pair.all(), ElementsAre(json{{"op", "startup"}, {"phase", "window-painted"}}, json{{"op", "ready"}},
                                        json{{"op", "exiting"}, {"code", 75}}));
    EXPECT_THAT(log.messages(), IsEmpty());
}

TEST(MessageChannel, LinesThatHoldNoObjectAreLoggedAndDropped) {
    LogCapture log;
    Pair pair;
    // 300 characters, of which the log keeps the first 200: the x and 199 y.
    const std::string longLine = "x" + std::string(299, 'y');
    // Eight lines: six are logged, the empty one included, and two are objects. The last shows
    // that a tab before and a space after an object do no harm. The lone \xC3 is logged as U+FFFD.
    writeBytes(pair.app, "not json\n[1,2]\n\n\"text\"\n{\"op\":\"ok\"}\n" + longLine +
                             "\n{\"cut\":\xC3\n\t{\"op\":\"spaced\"} \n");
    EXPECT_THAT(pair.all(), ElementsAre(json{{"op", "ok"}}, json{{"op", "spaced"}}));
    EXPECT_THAT(log.messages(),
                ElementsAre("channel: ignored malformed line not json", "channel: ignored malformed line [1,2]",
                            "channel: ignored malformed line ", "channel: ignored malformed line \"text\"",
                            "channel: ignored malformed line " + longLine.substr(0, 200),
                            "channel: ignored malformed line {\"cut\":\xEF\xBF\xBD"));
}

TEST(MessageChannel, AMessageNestedTooDeepToHandleIsLoggedAndDroppedAndTheNextOneArrives) {
    // Copying or printing this one (a signing answer echoes its "id") would overflow the stack.
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // Well-formed JSON of 400,019 characters, so only its depth can be the reason to drop it.
    const std::string deep = R"({"op":"sign","id":)" + nested(200000) + "}";
    const std::string deepest = R"({"op":"sign","id":)" + nested(64) + "}";
    LogCapture log;
    Pair pair;
    std::thread writer([&] { writeBytes(pair.app, deep + "\n" + deepest + "\n{\"op\":\"ready\"}\n"); });
    // The writer must be done before all() closes the descriptor it writes to.
    writer.join();
    const auto all = pair.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], json::parse(deepest));
    EXPECT_EQ(all[1], (json{{"op", "ready"}}));
    EXPECT_THAT(log.messages(), ElementsAre("channel: ignored malformed line " + deep.substr(0, 200)));
}

TEST(MessageChannel, ManyMessagesInBigPiecesAllArriveInOrder) {
    Pair pair;
    std::string text;
    // About 59 kB in all, so a read may end in the middle of a line.
    for (int i = 0; i < 3000; ++i) text += json{{"op", "n"}, {"i", i}}.dump() + "\n";
    std::thread writer([&] { writeBytes(pair.app, text); });
    writer.join();
    const auto all = pair.all();
    ASSERT_EQ(all.size(), 3000u);
    for (int i = 0; i < 3000; ++i) EXPECT_EQ(all[i]["i"], i);
}

TEST(MessageChannel, SendWritesCompactLinesAndNeverLosesAMessageToBadText) {
    Pair pair;
    pair.channel->send(json{{"op", "quit"}});
    // By default dump() throws on invalid UTF-8; here \xFF must arrive as U+FFFD instead. The keys
    // arrive in alphabetical order because json keeps its objects sorted.
    pair.channel->send(json{{"op", "sign-result"}, {"id", nullptr}, {"ok", false}, {"error", "bad \xFF byte"}});
    EXPECT_EQ(pair.received(), "{\"op\":\"quit\"}\n"
                               "{\"error\":\"bad \xEF\xBF\xBD byte\",\"id\":null,\"ok\":false,\"op\":\"sign-result\"}\n");
}

TEST(MessageChannel, SendingToAnApplicationThatClosedItsEndIsSilent) {
    Pair pair;
    ::shutdown(pair.app, SHUT_RD);
    // No SIGPIPE's default action, no error: the message is lost.
    struct sigaction old {}, fallback {};
    // With the default action a SIGPIPE would kill the test process, so a send that raises it
    // cannot go unnoticed.
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &fallback, &old);
    for (int i = 0; i < 3; ++i) pair.channel->send(json{{"op", "focus"}});
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(MessageChannel, SendingToAnApplicationThatReadsNothingGivesUpAfterTheSendLimit) {
    Pair pair(100ms);
    // Far more than the socket holds, and the application never reads it.
    const json big{{"op", "sign-result"}, {"id", std::string(256 * 1024, 'x')}, {"ok", true}};
    EventQueue<bool> sent;
    std::thread sender([&] {
        // Four messages of 256 KiB make over 1 MiB with no reader.
        for (int i = 0; i < 4; ++i) pair.channel->send(big);
        sent.post(true);
    });
    // Noted before the shutdown below, which would also make the sends return.
    const bool gaveUp = sent.next(std::chrono::steady_clock::now() + 60s).has_value();
    // Ends a send still blocked, so the test can end either way.
    ::shutdown(pair.app, SHUT_RDWR);
    sender.join();
    EXPECT_TRUE(gaveUp);
}

TEST(MessageChannel, ClosingWakesAReaderWhileTheApplicationsEndStaysOpen) {
    Pair pair;
    struct stat socket {};
    ASSERT_EQ(::fstat(pair.launcherEnd, &socket), 0);
    std::this_thread::sleep_for(20ms);  // the reader is blocked in its read
    pair.channel->close();
    EXPECT_TRUE(pair.ended.next(std::chrono::steady_clock::now() + 10s));
    // The reader closed the descriptor once it was done with it; the application's end is still open.
    struct stat now {};
    // Another file may have taken the number by now, so a successful fstat counts only if the
    // inode is still the socket's.
    EXPECT_TRUE(::fstat(pair.launcherEnd, &now) != 0 || now.st_ino != socket.st_ino);
    char byte;
    // Zero means end of stream; an open but silent channel would give -1.
    EXPECT_EQ(::recv(pair.app, &byte, 1, MSG_DONTWAIT), 0);  // it sees the end
    // Sending afterwards does nothing, whatever reused the number.
    pair.channel->send(json{{"op", "quit"}});
}

TEST(MessageChannel, AnInterruptedReadDoesNotEndTheChannel) {
    // A handler without SA_RESTART, so a blocked read comes back with EINTR.
    struct sigaction action {}, old {};
    action.sa_handler = [](int) {};
    ::sigaction(SIGUSR1, &action, &old);
    Pair pair;
    for (int i = 0; i < 20; ++i) {
        // Sleeping first gives the reader time to block again, so the 20 signals are spread over
        // about 100 ms of reading.
        std::this_thread::sleep_for(5ms);
        ::pthread_kill(pair.reader.native_handle(), SIGUSR1);
    }
    writeBytes(pair.app, "{\"op\":\"ready\"}\n");
    EXPECT_THAT(pair.all(), ElementsAre(json{{"op", "ready"}}));
    ::sigaction(SIGUSR1, &old, nullptr);
}
