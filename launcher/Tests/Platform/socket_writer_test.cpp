#include "Platform/socket_writer.h"

#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace kestro;

TEST(SocketWriter, LinesArriveWholeInOrderWithoutTheCallerWaitingForThePeer) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Far more than the socket holds while nobody reads: the caller goes on all the same.
    const std::string big(8 << 20, 'x');
    // The reader may be slow on a busy machine: the writer's patience is not what is tried here.
    const auto patience = std::chrono::minutes(5);
    SocketWriter::sendLater(pair[0], "first\n", patience);
    SocketWriter::sendLater(pair[0], big + "\n", patience);
    SocketWriter::sendLater(pair[0], "last\n", patience);
    ::close(pair[0]);  // the writer has its own descriptor

    std::string got;
    ASSERT_TRUE(readAll(pair[1], got));
    // Compared without printing megabytes when it fails.
    EXPECT_TRUE(got == "first\n" + big + "\nlast\n") << got.size() << " bytes arrived";
    ::close(pair[1]);
}

TEST(SocketWriter, APeerThatIsGoneRaisesNoSignal) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]);
    SocketWriter::sendLater(pair[0], "reopen\n");
    SocketWriter::sendLater(pair[0], "reopen\n");
    ::close(pair[0]);
    // A SIGPIPE would have ended the test program; a later write to a live peer still arrives.
    int live[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, live), 0);
    SocketWriter::sendLater(live[0], "after\n");
    ::close(live[0]);
    std::string got;
    ASSERT_TRUE(readAll(live[1], got));
    EXPECT_EQ(got, "after\n");
    ::close(live[1]);
}

TEST(SocketWriter, DrainingWaitsForWhatWasAskedForAtMostAsLongAsItIsTold) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The peer takes nothing for now: what the socket holds is full.
    std::string filled;
    for (const std::string chunk(4096, 'x');;) {
        const ssize_t sent = ::send(pair[0], chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0) break;
        filled.append(chunk, 0, static_cast<size_t>(sent));
    }
    SocketWriter::sendLater(pair[0], "link kestro://last\n", std::chrono::minutes(1));
    ::close(pair[0]);
    EXPECT_FALSE(SocketWriter::drain(std::chrono::milliseconds(100)));

    // Once the peer reads, the write ends, and with it the wait.
    std::string got;
    std::thread reader([&] { readAll(pair[1], got); });
    EXPECT_TRUE(SocketWriter::drain(std::chrono::minutes(1)));
    reader.join();
    EXPECT_EQ(got, filled + "link kestro://last\n");
    ::close(pair[1]);
    EXPECT_TRUE(SocketWriter::drain(std::chrono::milliseconds(0)));
}
