#include "Platform/inbox.h"

#include "support/child_process.h"
#include "support/forked.h"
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
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/resource.h>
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
                    [this](const std::vector<std::string>& urls, const std::shared_ptr<Inbox::Receipt>&) {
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

namespace {

// Where an inbox's handlers run when the test says so, as a launcher's main
// queue runs them when it gets to them.
class ByHand {
public:
    std::function<void(std::function<void()>)> runOn() {
        return [this](std::function<void()> work) {
            std::lock_guard guard(lock_);
            waiting_.push_back(std::move(work));
            changed_.notify_all();
        };
    }

    // Waits until that many pieces of work were handed here, and gives the one at `index` out.
    std::function<void()> work(size_t index) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, patience, [&] { return waiting_.size() > index; });
        return index < waiting_.size() ? waiting_[index] : [] { ADD_FAILURE() << "no work came"; };
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::function<void()>> waiting_;
};

// A start's connection made by hand: it says its lines and waits for the answer.
struct Saying {
    // A flood is not checked: the inbox may drop it before it is through.
    enum class Kind { start, unfinished, flood };
    Saying(const fs::path& socket, const std::string& lines, Kind kind = Kind::start) : fd(connectTo(socket)) {
        if (kind != Kind::flood) {
            EXPECT_GE(fd, 0);
        }
        if (fd < 0) return;
        const ssize_t sent = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
        if (kind != Kind::flood) {
            EXPECT_EQ(sent, static_cast<ssize_t>(lines.size()));
        }
        if (kind != Kind::unfinished) ::shutdown(fd, SHUT_WR);
    }
    ~Saying() { ::close(fd); }
    // What came back until the inbox closed the connection.
    std::string answer() const {
        std::string all;
        char got[64];
        for (ssize_t n; (n = ::recv(fd, got, sizeof got, 0)) > 0;) all.append(got, static_cast<size_t>(n));
        return all;
    }
    // What came back so far, once `text` has (or the inbox closed the connection).
    std::string once(const std::string& text) const {
        std::string all;
        char got[64];
        while (all.size() < text.size()) {
            const ssize_t n = ::recv(fd, got, std::min(sizeof got, text.size() - all.size()), 0);
            if (n <= 0) break;
            all.append(got, static_cast<size_t>(n));
        }
        return all;
    }
    int fd;
};

}  // namespace

TEST(Inbox, ClosedItTakesNoMoreHandsNothingMoreOnAndAnswersOnlyWhatWasHandedOn) {
    TempDir dir;
    Heard heard;
    ByHand mainQueue;
    const fs::path socket = dir / "launcher.sock";
    Inbox::Handlers handlers = heard.handlers();
    handlers.runOn = mainQueue.runOn();
    // What was handed on waits for this before it is done: close() has to wait for it.
    std::promise<void> letGo, handingOn;
    std::shared_future<void> released = letGo.get_future().share();
    std::future<void> begun = handingOn.get_future();
    const auto links = handlers.links;
    handlers.links = [links, released, &handingOn](const std::vector<std::string>& urls,
                                                   const std::shared_ptr<Inbox::Receipt>& receipt) {
        if (urls.front() == "kestro://being-handed-on") {
            handingOn.set_value();
            released.wait();
        }
        links(urls, receipt);
    };
    const auto inbox = Inbox::listen(socket, handlers);
    ASSERT_TRUE(inbox);

    Saying handed(socket, "link kestro://handed\n");
    mainQueue.work(0)();
    EXPECT_EQ(handed.answer(), "ok\n");
    Saying beingHandedOn(socket, "link kestro://being-handed-on\n");
    auto handing = std::async(std::launch::async, mainQueue.work(1));
    begun.wait();  // close() comes while it is being handed on
    Saying waitingForTheMainQueue(socket, "reopen\nlink kestro://waiting\n");
    const auto late = mainQueue.work(2);
    Saying stillSaying(socket, "link kestro://still-saying\n", Saying::Kind::unfinished);

    auto closing = std::async(std::launch::async, [&] { inbox->close(); });
    EXPECT_TRUE(test::waitUntil([&] { return !Inbox::answering(socket); }, patience));
    // Those whose lines were not handed on yet are not answered: their starts go on without this launcher.
    EXPECT_EQ(waitingForTheMainQueue.answer(), "");
    EXPECT_EQ(stillSaying.answer(), "");
    // The one being handed on right now is waited for, and answered.
    EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
    letGo.set_value();
    handing.get();
    closing.get();
    EXPECT_EQ(beingHandedOn.answer(), "ok\n");
    // The main queue gets to the rest only now: too late, it hands nothing on.
    late();
    EXPECT_EQ(heard.atLeast(2), (Entries{{"links", "kestro://handed"}, {"links", "kestro://being-handed-on"}}));
    // A later start finds nobody there, and the file left for the next launcher.
    EXPECT_NE(Inbox::deliver(socket, {"reopen"}, 300ms), 0);
    EXPECT_TRUE(fs::is_socket(socket));
}

namespace {

// A launcher's link queue, as far as the inbox sees it: links handed on wait there until taken.
class Holding {
public:
    explicit Holding(Heard& heard) : heard_(heard) {}

    Inbox::Handlers handlers() {
        Inbox::Handlers handlers = heard_.handlers();
        handlers.links = [this, links = handlers.links](const std::vector<std::string>& urls,
                                                         const std::shared_ptr<Inbox::Receipt>& receipt) {
            {
                std::lock_guard guard(lock_);
                receipts_[urls.front()] = receipt;
            }
            // "…/gone-on" went on meanwhile: it can't be taken back.
            receipt->hold([this, link = urls.front()] {
                std::lock_guard guard(lock_);
                recalled_.push_back(link);
                return !link.ends_with("/gone-on");
            });
            links(urls, receipt);
        };
        return handlers;
    }
    std::shared_ptr<Inbox::Receipt> receipt(const std::string& link) {
        std::lock_guard guard(lock_);
        return receipts_.at(link);
    }
    std::vector<std::string> recalled() {
        std::lock_guard guard(lock_);
        return recalled_;
    }

private:
    Heard& heard_;
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<Inbox::Receipt>> receipts_;
    std::vector<std::string> recalled_;
};

// Whether more than what was read so far came back.
bool answeredMore(const Saying& start) {
    pollfd wait{start.fd, POLLIN, 0};
    return ::poll(&wait, 1, 0) != 0;
}

}  // namespace

TEST(Inbox, HeldLinksAreAnsweredForOnceTheyGoOnAndTakenBackByAClosingInbox) {
    TempDir dir;
    Heard heard;
    Holding queue(heard);
    const fs::path socket = dir / "launcher.sock";
    const auto inbox = Inbox::listen(socket, queue.handlers());
    ASSERT_TRUE(inbox);

    Saying goesOn(socket, "link kestro://goes-on\n");
    EXPECT_EQ(heard.atLeast(1), (Entries{{"links", "kestro://goes-on"}}));
    EXPECT_EQ(goesOn.once("wait\n"), "wait\n");
    EXPECT_FALSE(answeredMore(goesOn));
    queue.receipt("kestro://goes-on")->delivered();
    EXPECT_EQ(goesOn.answer(), "ok\n");

    Saying lost(socket, "link kestro://lost\n");
    Saying takenBack(socket, "link kestro://taken-back\n");
    Saying goneOn(socket, "link kestro://gone-on\n");
    Saying leaving(socket, "link kestro://start-leaves\n");
    heard.atLeast(5);
    queue.receipt("kestro://lost")->undelivered();
    // Told to wait first, unless the inbox got to it only after that.
    EXPECT_THAT(lost.answer(), testing::AnyOf("wait\nno\n", "no\n"));
    // A start that stops waiting takes its links back.
    ::shutdown(leaving.fd, SHUT_RDWR);
    EXPECT_TRUE(test::waitUntil([&] { return queue.recalled() == std::vector<std::string>{"kestro://start-leaves"}; },
                                patience));
    EXPECT_EQ(takenBack.once("wait\n"), "wait\n");
    EXPECT_FALSE(answeredMore(takenBack));
    inbox->close();
    EXPECT_THAT(queue.recalled(), testing::UnorderedElementsAre("kestro://start-leaves", "kestro://taken-back",
                                                               "kestro://gone-on"));
    EXPECT_EQ(takenBack.answer(), "");
    EXPECT_THAT(goneOn.answer(), testing::AnyOf("wait\nok\n", "ok\n"));
}

TEST(Inbox, AStartWaitsAsLongAsItsLinksAreHeldAndTriesAgainAfreshWhenTheyAreTakenBack) {
    TempDir dir;
    Heard heard;
    const fs::path socket = dir / "launcher.sock";
    Holding ending(heard);
    const auto inbox = Inbox::listen(socket, ending.handlers());
    ASSERT_TRUE(inbox);
    const auto patienceOfAStart = 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto delivered = std::async(std::launch::async, [&] {
        return Inbox::deliver(socket, {"link kestro://held"}, patienceOfAStart);
    });
    heard.atLeast(1);
    // Held past its patience, it waits on.
    ASSERT_TRUE(test::waitUntil([&] { return std::chrono::steady_clock::now() - started > 2 * patienceOfAStart; }));
    EXPECT_EQ(delivered.wait_for(0ms), std::future_status::timeout);
    // Taken back by a launcher that is going away, it tries the next one that listens there.
    Heard next;
    Holding goingOn(next);
    ASSERT_TRUE(Inbox::listen(socket, goingOn.handlers()));
    inbox->close();
    next.atLeast(1);
    goingOn.receipt("kestro://held")->delivered();
    EXPECT_EQ(delivered.get(), 0);
    EXPECT_EQ(ending.recalled(), std::vector<std::string>{"kestro://held"});
    EXPECT_EQ(next.atLeast(1), (Entries{{"links", "kestro://held"}}));
}

TEST(Inbox, WhatIsNotHandedOnInTimeIsNotAnsweredAndTheStartsNextTryIsHandedOnOnce) {
    TempDir dir;
    Heard heard;
    ByHand mainQueue;
    const fs::path socket = dir / "launcher.sock";
    Inbox::Handlers handlers = heard.handlers();
    handlers.runOn = mainQueue.runOn();
    ASSERT_TRUE(Inbox::listen(socket, handlers));

    auto delivered = std::async(std::launch::async, [&] { return Inbox::deliver(socket, {"link kestro://once"}, patience); });
    // The main queue is busy past the inbox's wait: the start tries again.
    const auto first = mainQueue.work(0);
    mainQueue.work(1)();
    EXPECT_EQ(delivered.get(), 0);
    // Run at last, the first try's work hands nothing on.
    first();
    EXPECT_EQ(heard.atLeast(1), (Entries{{"links", "kestro://once"}}));
}

TEST(Inbox, AFloodOfLinesCostsOneHandingOnAndHoldsNoStartUp) {
    TempDir dir;
    std::atomic<int> reopenings{0};
    Heard heard;
    Inbox::Handlers handlers = heard.handlers();
    handlers.reopen = [&] { ++reopenings; };
    const fs::path socket = dir / "launcher.sock";
    ASSERT_TRUE(Inbox::listen(socket, handlers));
    // Just under the most a connection may send, in "reopen" lines; the same with 17 links, one more than a start has.
    std::string reopens;
    while (reopens.size() + 7 < (1 << 20)) reopens += "reopen\n";
    std::string links;
    for (int i = 0; i <= 16; ++i) links += "link kestro://flood/" + std::to_string(i) + "\n";

    // 32 senders at once, again and again, while a start says its link.
    std::atomic<bool> stop{false};
    std::atomic<int> floods{0};
    std::vector<std::thread> flooding;
    for (int i = 0; i < 32; ++i)
        flooding.emplace_back([&, i] {
            while (!stop) {
                Saying flood(socket, i == 0 ? links : reopens, Saying::Kind::flood);
                flood.answer();
                ++floods;
            }
        });
    EXPECT_TRUE(test::waitUntil([&] { return floods >= 32; }, patience));
    EXPECT_EQ(Inbox::deliver(socket, {"link kestro://genuine"}, patience), 0);
    stop = true;
    for (auto& thread : flooding) thread.join();
    // One reopening a connection at most, and nothing from the one with too many links.
    EXPECT_LE(reopenings.load(), floods.load());
    EXPECT_EQ(heard.atLeast(1), (Entries{{"links", "kestro://genuine"}}));
}

TEST(Inbox, AStartIsHeardWhileManyIdleConnectionsComeBackAsFastAsTheyAreDropped) {
    TempDir dir;
    Heard heard;
    const fs::path socket = dir / "launcher.sock";
    ASSERT_TRUE(Inbox::listen(socket, heard.handlers()));
    // More than the inbox holds at once: the oldest make room for the newest.
    std::atomic<bool> stop{false};
    std::atomic<int> dropped{0};
    std::vector<std::thread> idle;
    for (int i = 0; i < 160; ++i)
        idle.emplace_back([&] {
            while (!stop) {
                const int fd = connectTo(socket, true);
                if (fd < 0) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                pollfd wait{fd, POLLIN, 0};
                while (!stop && ::poll(&wait, 1, 50) == 0) {
                }
                ::close(fd);
                ++dropped;
            }
        });
    EXPECT_TRUE(test::waitUntil([&] { return dropped >= 160; }, patience));
    for (const char* link : {"kestro://one", "kestro://two", "kestro://three"})
        EXPECT_EQ(Inbox::deliver(socket, {std::string("link ") + link}, patience), 0);
    stop = true;
    for (auto& thread : idle) thread.join();
    EXPECT_EQ(heard.atLeast(3),
              (Entries{{"links", "kestro://one"}, {"links", "kestro://two"}, {"links", "kestro://three"}}));
}

TEST(Inbox, ConnectionsNeedNoThreadOfTheirOwn) {
    TempDir dir;
    Heard heard;
    const fs::path socket = dir / "launcher.sock";
    ASSERT_TRUE(Inbox::listen(socket, heard.handlers()));
    ASSERT_EQ(Inbox::deliver(socket, {}, patience), 0);
    const auto threads = [] { return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()); };
    const auto before = threads();
    std::vector<int> silent;
    for (int i = 0; i < 100; ++i) silent.push_back(connectTo(socket));
    // Taken after those before it.
    EXPECT_EQ(Inbox::deliver(socket, {"link kestro://after-a-hundred"}, patience), 0);
    EXPECT_EQ(threads(), before);
    for (const int fd : silent) ::close(fd);
    EXPECT_EQ(heard.atLeast(1), (Entries{{"links", "kestro://after-a-hundred"}}));
}

TEST(Inbox, NoThreadLeftToMakeAndTheInboxStillAnswers) {
    // The user's process limit reached: no thread can be made any more.
    const auto result = test::runForked([] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) throw std::runtime_error("setuid");
        char folder[] = "/tmp/inbox-XXXXXX";
        if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
        const fs::path socket = fs::path(folder) / "launcher.sock";
        std::atomic<int> heard{0};
        const auto inbox = Inbox::listen(socket, {.reopen = [&] { ++heard; }, .links = {}});
        if (!inbox) throw std::runtime_error("no inbox");
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) throw std::runtime_error("setrlimit");
        try {
            std::thread([] {}).join();
            std::printf("a thread could still be made\n");
        } catch (const std::system_error&) {
        }
        std::vector<int> waiting;
        for (int i = 0; i < 40; ++i) waiting.push_back(connectTo(socket));
        const int delivered = Inbox::deliver(socket, {"reopen"}, patience);
        std::printf("delivered %d heard %d\n", delivered, heard.load());
        fs::remove_all(folder);
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "delivered 0 heard 1\n");
}

TEST(Inbox, HoweverManyAsideNamesAreTakenTheFolderInTheSocketsPlaceIsMovedAside) {
    TempDir dir;
    Heard heard;
    const fs::path socket = dir / "launcher.sock";
    test::writeFile(socket / "kept", "mine");
    fs::create_directory(dir / "launcher.sock.aside");
    for (int n = 2; n <= 150; ++n) fs::create_directory(dir / ("launcher.sock.aside-" + std::to_string(n)));
    test::LogCapture log;
    ASSERT_TRUE(Inbox::listen(socket, heard.handlers()));
    EXPECT_EQ(Inbox::deliver(socket, {"link kestro://after"}, patience), 0);
    EXPECT_EQ(heard.atLeast(1), (Entries{{"links", "kestro://after"}}));
    const auto moved = log.messages("launcher: moved what was in the inbox's place aside to ");
    ASSERT_EQ(moved.size(), 1u);
    const fs::path aside = moved[0].substr(moved[0].rfind(' ') + 1);
    EXPECT_EQ(aside.parent_path(), dir.path());
    EXPECT_EQ(test::readFile(aside / "kept"), "mine");
}

TEST(Inbox, AStartStopsTryingWhenItIsToldTo) {
    TempDir dir;
    const fs::path socket = dir / "launcher.sock";
    std::vector<int> tried;
    EXPECT_EQ(Inbox::deliver(socket, {"reopen"}, patience, [&](int error) {
        tried.push_back(error);
        return tried.size() == 3;
    }), ENOENT);
    EXPECT_EQ(tried, (std::vector<int>{ENOENT, ENOENT, ENOENT}));
}
