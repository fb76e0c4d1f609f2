#include "Platform/inbox.h"

#include "support/child_process.h"
#include "support/file_mode.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <cstring>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

using namespace kestro;
using namespace std::chrono_literals;
using kestro::test::TempDir;
using testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

constexpr auto patience = 20s;  // only ever reached when something is wrong

// What an inbox heard, one entry per call: "reopen", or "links" and the links.
class Heard {
public:
    Inbox::Handlers handlers() {
        return {.reopen = [this] { note({"reopen"}); },
                .links =
                    [this](const std::vector<std::string>& urls) {
                        std::vector<std::string> entry{"links"};
                        entry.insert(entry.end(), urls.begin(), urls.end());
                        note(entry);
                    }};
    }

    // Waits until there are that many entries.
    std::vector<std::vector<std::string>> atLeast(size_t count) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, patience, [&] { return entries_.size() >= count; });
        return entries_;
    }

private:
    void note(std::vector<std::string> entry) {
        std::lock_guard guard(lock_);
        entries_.push_back(std::move(entry));
        changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::vector<std::string>> entries_;
};

using Entries = std::vector<std::vector<std::string>>;

}  // namespace

TEST(Inbox, ALaterStartReachesTheListeningLauncher) {
    TempDir dir;
    Heard heard;
    const fs::path socket = dir / "launcher.sock";
    ASSERT_TRUE(Inbox::listen(socket, heard.handlers()));
    EXPECT_TRUE(fs::is_socket(socket));
    EXPECT_EQ(test::modeOf(socket), 0600u);

    EXPECT_EQ(Inbox::deliver(socket, {"reopen"}, patience), 0);
    EXPECT_EQ(Inbox::deliver(socket, {"link kestro://a?code=1", "link KESTRO://b"}, patience), 0);
    EXPECT_EQ(heard.atLeast(2), (Entries{{"reopen"}, {"links", "kestro://a?code=1", "KESTRO://b"}}));
}

TEST(Inbox, LinesPastTheLimitUnknownAndUnfinishedLinesAreLeftOut) {
    TempDir dir;
    Heard heard;
    const fs::path socket = dir / "launcher.sock";
    ASSERT_TRUE(Inbox::listen(socket, heard.handlers()));
    const std::string longest = "link kestro://" + std::string(Inbox::longestLine - 14, 'a');
    ASSERT_EQ(longest.size(), Inbox::longestLine);
    EXPECT_EQ(Inbox::deliver(socket,
                             {longest + "b", "link kestro://after", "reopen\r", "hello", longest,
                              "link kestro://unfinished\nreopen\nlink kestro://x"},
                             patience),
              0);
    // "reopen" comes as soon as it is read, the links once the connection ends.
    EXPECT_EQ(heard.atLeast(2), (Entries{{"reopen"},
                                         {"links", "kestro://after", longest.substr(5), "kestro://unfinished",
                                          "kestro://x"}}));
}

TEST(Inbox, ALeftoverSocketFileIsReplacedAndALongRootStillWorks) {
    TempDir dir;
    // Deeper than a socket address can name.
    fs::path deep = dir.path();
    while (deep.string().size() < 200) deep /= "a-rather-long-folder-name";
    fs::create_directories(deep);
    const fs::path socket = deep / "launcher.sock";
    // A socket file already there, as a launcher that ended leaves it.
    Heard before;
    ASSERT_TRUE(Inbox::listen(socket, before.handlers()));
    Heard heard;
    ASSERT_TRUE(Inbox::listen(socket, heard.handlers()));
    EXPECT_EQ(Inbox::deliver(socket, {"link kestro://deep"}, patience), 0);
    EXPECT_EQ(heard.atLeast(1), (Entries{{"links", "kestro://deep"}}));
    EXPECT_EQ(before.atLeast(0), Entries{});
}

TEST(Inbox, DeliveryWaitsForALauncherThatIsTakingOver) {
    TempDir dir;
    const fs::path socket = dir / "launcher.sock";
    EXPECT_NE(Inbox::deliver(socket, {"reopen"}, 300ms), 0);  // nobody there

    auto delivered = std::async(std::launch::async, [&] { return Inbox::deliver(socket, {"reopen"}, patience); });
    EXPECT_EQ(delivered.wait_for(500ms), std::future_status::timeout);
    Heard heard;
    ASSERT_TRUE(Inbox::listen(socket, heard.handlers()));
    EXPECT_EQ(delivered.get(), 0);
    EXPECT_EQ(heard.atLeast(1), (Entries{{"reopen"}}));
}

TEST(Inbox, SilentAndUnfinishedConnectionsChangeNothing) {
    TempDir dir;
    Heard heard;
    const fs::path socket = dir / "launcher.sock";
    ASSERT_TRUE(Inbox::listen(socket, heard.handlers()));
    const auto connected = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    // One says nothing and stays; one ends without finishing its line.
    const int silent = connected();
    const int unfinished = connected();
    ASSERT_EQ(::send(unfinished, "reopen", 6, MSG_NOSIGNAL), 6);
    ::close(unfinished);

    EXPECT_EQ(Inbox::deliver(socket, {"link kestro://heard"}, patience), 0);
    EXPECT_EQ(heard.atLeast(1), (Entries{{"links", "kestro://heard"}}));
    ::close(silent);
}

TEST(Inbox, AnotherUsersConnectionIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TempDir dir;
    Heard heard;
    const fs::path socket = dir / "launcher.sock";
    test::LogCapture log;
    ASSERT_TRUE(Inbox::listen(socket, heard.handlers()));
    // Only the peer check stands in the way.
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(socket, fs::perms::all);

    const char* client = R"(import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
answer = b""
try:
    s.sendall(b"reopen\nlink kestro://from-elsewhere\n")
    s.shutdown(socket.SHUT_WR)
    answer = s.recv(16)
except ConnectionError:
    pass
print("answer=" + repr(answer))
)";
    test::ChildProcess other("/usr/bin/setpriv",
                             {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", client,
                              socket.string()},
                             test::currentEnvironment());
    ASSERT_EQ(other.wait(patience), 0) << other.err();
    EXPECT_EQ(other.out(), "answer=b''\n");
    EXPECT_THAT(log.messages(),
                ElementsAre("launcher: refused a connection to " + socket.string() + " from user 65534"));

    // The inbox goes on hearing this user.
    EXPECT_EQ(Inbox::deliver(socket, {"link kestro://mine"}, patience), 0);
    EXPECT_EQ(heard.atLeast(1), (Entries{{"links", "kestro://mine"}}));
}

TEST(Inbox, OnlyALauncherListeningThereAnswers) {
    TempDir dir;
    const fs::path socket = dir / "launcher.sock";
    EXPECT_FALSE(Inbox::answering(socket));
    // A socket file whose launcher ended.
    const int ended = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(ended, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(ended);
    EXPECT_FALSE(Inbox::answering(socket));

    Heard heard;
    ASSERT_TRUE(Inbox::listen(socket, heard.handlers()));
    EXPECT_TRUE(Inbox::answering(socket));
    // Asking changed nothing there.
    EXPECT_EQ(Inbox::deliver(socket, {"reopen"}, patience), 0);
    EXPECT_EQ(heard.atLeast(1), (Entries{{"reopen"}}));
}

namespace {

// A connection to the socket file, made by hand.
int connectTo(const fs::path& socket, bool nonBlocking = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST(Inbox, ATrickleHoldsNoOneUpAndIsCutOffAtItsConnectionsLimit) {
    TempDir dir;
    Heard heard;
    const fs::path socket = dir / "launcher.sock";
    ASSERT_TRUE(Inbox::listen(socket, heard.handlers()));
    // A byte at a time, always within the time one read may wait, and never a whole line.
    const int trickling = connectTo(socket);
    ASSERT_GE(trickling, 0);
    std::atomic<bool> cutOff{false};
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            if (::send(trickling, "r", 1, MSG_NOSIGNAL) != 1) {
                cutOff = true;
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
    });

    // Another start is answered meanwhile.
    EXPECT_EQ(Inbox::deliver(socket, {"link kestro://beside"}, patience), 0);
    EXPECT_EQ(heard.atLeast(1), (Entries{{"links", "kestro://beside"}}));
    // However it trickles, the connection ends.
    EXPECT_TRUE(test::waitUntil([&] { return cutOff.load(); }, patience));
    stop = true;
    trickle.join();
    ::close(trickling);
}

TEST(Inbox, AStartGivesUpAtItsPatienceWhenTheLauncherTakesNoConnection) {
    TempDir dir;
    const fs::path socket = dir / "launcher.sock";
    // A launcher that hangs: it listens, and never takes a connection, until no more fit.
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 0), 0);
    std::vector<int> waiting;
    for (int fd; (fd = connectTo(socket, true)) >= 0;) waiting.push_back(fd);
    ASSERT_FALSE(waiting.empty());

    // Asked on a thread of its own: a start that waits for ever must not hold the test up.
    auto answered = std::make_shared<std::promise<int>>();
    auto result = answered->get_future();
    std::thread([socket, answered] { answered->set_value(Inbox::deliver(socket, {"reopen"}, 500ms)); }).detach();
    ASSERT_EQ(result.wait_for(patience), std::future_status::ready);
    EXPECT_NE(result.get(), 0);
    EXPECT_TRUE(Inbox::answering(socket));  // someone is there, all the same

    // One where the connection fits, and nobody answers, is given up on too.
    for (const int fd : waiting) ::close(fd);
    ASSERT_EQ(::fcntl(listening, F_SETFL, O_NONBLOCK), 0);
    for (int taken; (taken = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(taken);
    EXPECT_EQ(Inbox::deliver(socket, {"reopen"}, 500ms), ETIMEDOUT);
    ::close(listening);
}

TEST(Inbox, AFolderInTheSocketsPlaceIsMovedAsideAndTheInboxOpens) {
    TempDir dir;
    Heard heard;
    const fs::path socket = dir / "launcher.sock";
    test::writeFile(socket / "kept", "mine");
    test::LogCapture log;
    ASSERT_TRUE(Inbox::listen(socket, heard.handlers()));
    EXPECT_EQ(Inbox::deliver(socket, {"link kestro://after"}, patience), 0);
    EXPECT_EQ(heard.atLeast(1), (Entries{{"links", "kestro://after"}}));
    const fs::path aside = dir / "launcher.sock.aside";
    EXPECT_EQ(test::readFile(aside / "kept"), "mine");
    EXPECT_THAT(log.messages(), ElementsAre("launcher: moved what was in the inbox's place aside to " + aside.string()));
}

TEST(Inbox, ClosedItTakesNoMoreAndFinishesThoseItWasAnswering) {
    TempDir dir;
    Heard heard;
    const fs::path socket = dir / "launcher.sock";
    const auto inbox = Inbox::listen(socket, heard.handlers());
    ASSERT_TRUE(inbox);
    // A start in the middle of saying its lines.
    const int saying = connectTo(socket);
    ASSERT_GE(saying, 0);
    const std::string lines = "reopen\nlink kestro://last\n";
    ASSERT_EQ(::send(saying, lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
    EXPECT_EQ(heard.atLeast(1), (Entries{{"reopen"}}));

    auto closing = std::async(std::launch::async, [&] { inbox->close(); });
    EXPECT_TRUE(test::waitUntil([&] { return !Inbox::answering(socket); }, patience));
    // It waits for the one it was answering.
    EXPECT_EQ(closing.wait_for(0ms), std::future_status::timeout);
    ::shutdown(saying, SHUT_WR);
    char answer[8] = {};
    EXPECT_EQ(::recv(saying, answer, sizeof answer, MSG_WAITALL), 3);
    EXPECT_STREQ(answer, "ok\n");
    closing.get();
    EXPECT_EQ(heard.atLeast(2), (Entries{{"reopen"}, {"links", "kestro://last"}}));
    ::close(saying);
    // A later start finds nobody there, and the file left for the next launcher.
    EXPECT_NE(Inbox::deliver(socket, {"reopen"}, 300ms), 0);
    EXPECT_TRUE(fs::is_socket(socket));
}
