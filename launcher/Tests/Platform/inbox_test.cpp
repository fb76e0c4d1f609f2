#include "Platform/inbox.h"

#include "support/child_process.h"
#include "support/file_mode.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <condition_variable>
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
