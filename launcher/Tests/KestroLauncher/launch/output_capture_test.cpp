#include "launch/output_capture.h"

#include "base/logger.h"
#include "foundation/event_queue.h"

#include "support/temp_dir.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kestro;
using namespace std::chrono_literals;
using kestro::test::readFile;
using kestro::test::TempDir;
using kestro::test::writeFile;
using testing::ElementsAre;

namespace {

// This process's descriptor open on the file; -1 when there is none.
int descriptorOf(const std::filesystem::path& file) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == file) return std::stoi(entry.path().filename().string());
    }
    return -1;
}

}  // namespace

TEST(OutputCapture, KeepsCompleteLinesAndTheUnfinishedOne) {
    TempDir dir;
    OutputCapture capture(dir / "electron.log", 40);
    capture.append("first\nsec");
    capture.append("ond\n\nthird");
    EXPECT_THAT(capture.lastLines(), ElementsAre("first", "second", "", "third"));
    capture.append("\n");
    EXPECT_THAT(capture.lastLines(), ElementsAre("first", "second", "", "third"));
    EXPECT_EQ(readFile(dir / "electron.log"), "first\nsecond\n\nthird\n");
}

TEST(OutputCapture, AVeryLongLineInManyPiecesIsKeptWhole) {
    // 32 MiB without a line feed, as a progress bar redrawn with carriage returns writes.
    TempDir dir;
    OutputCapture capture(dir / "electron.log", 40);
    const std::string piece = std::string(16383, 'x') + "\r";
    constexpr size_t pieces = 2048;
    for (size_t i = 0; i < pieces; ++i) capture.append(piece);
    capture.append("done\nnext");
    const auto lines = capture.lastLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), pieces * piece.size() + 4);
    EXPECT_TRUE(lines[0].ends_with("x\rdone"));
    EXPECT_EQ(lines[1], "next");
}

TEST(OutputCapture, KeepsOnlyTheNewestLines) {
    TempDir dir;
    OutputCapture capture(dir / "electron.log", 40);
    std::string text;
    for (int i = 1; i <= 45; ++i) text += "line " + std::to_string(i) + "\n";
    capture.append(text + "tail");
    const auto lines = capture.lastLines();
    ASSERT_EQ(lines.size(), 40u);
    EXPECT_EQ(lines.front(), "line 7");
    EXPECT_EQ(lines[38], "line 45");
    EXPECT_EQ(lines.back(), "tail");
}

TEST(OutputCapture, TheFileGetsTheBytesTheLinesGetText) {
    TempDir dir;
    OutputCapture capture(dir / "electron.log", 40);
    // "é" split across two pieces, and a byte that is no UTF-8 at all.
    capture.append("caf\xC3");
    capture.append("\xA9\n\xFF!\n");
    EXPECT_EQ(readFile(dir / "electron.log"), "caf\xC3\xA9\n\xFF!\n");
    EXPECT_THAT(capture.lastLines(), ElementsAre("caf\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD!"));
}

TEST(OutputCapture, TrimsAnOversizedLogBeforeAppending) {
    TempDir dir;
    const auto log = dir / "electron.log";
    writeFile(log, std::string(kLogTrimThreshold + 10, 'a') + "\nold tail\n");
    OutputCapture capture(log, 40);
    EXPECT_LE(std::filesystem::file_size(log), static_cast<uintmax_t>(kLogKeptTail + 200));
    capture.append("new\n");
    EXPECT_TRUE(readFile(log).ends_with("old tail\nnew\n"));
}

TEST(OutputCapture, TrimsTheLogAgainEach256KiBItWrites) {
    TempDir dir;
    const auto log = dir / "electron.log";
    OutputCapture capture(log, 40);
    const std::string line = std::string(1023, 'x') + "\n";
    const auto size = [&] { return static_cast<off_t>(std::filesystem::file_size(log)); };
    // 5 MiB exactly at a check is not over the limit; one line more is, but
    // the next check comes only once 256 KiB more have been written.
    for (int i = 0; i < 5 * 1024 + 1; ++i) capture.append(line);
    EXPECT_GT(size(), kLogTrimThreshold);
    for (int i = 0; i < 254; ++i) capture.append(line);
    EXPECT_GT(size(), kLogTrimThreshold);
    capture.append(line);
    EXPECT_LE(size(), kLogKeptTail + 200);
    capture.append("after\n");
    EXPECT_TRUE(readFile(log).ends_with(line + "after\n"));
}

TEST(OutputCapture, WithoutItsFileTheLinesAreKeptInMemory) {
    TempDir dir;
    writeFile(dir / "logs", "");  // a file where the log's folder should be
    OutputCapture capture(dir / "logs" / "electron.log", 40);
    EXPECT_FALSE(capture.hasFile());
    capture.append("still\nkept\n");
    EXPECT_THAT(capture.lastLines(), ElementsAre("still", "kept"));
}

TEST(OutputCapture, AWriteUnderWayWhenTheRunEndsNeverReachesAFileThatTookItsDescriptor) {
    TempDir dir;
    // A log that fills up: the capture's descriptor is made the writing end of
    // a FIFO read by the test, so that a write can be held half done.
    const auto log = dir / "electron.log";
    const auto full = dir / "full";
    ASSERT_EQ(::mkfifo(full.c_str(), 0644), 0);
    const int fifo = ::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    OutputCapture capture(log, 40);
    ASSERT_TRUE(capture.hasFile());
    const int held = descriptorOf(log);
    ASSERT_GE(held, 0);
    const int writing = ::open(full.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::dup3(writing, held, O_CLOEXEC), held);
    ::close(writing);
    struct sigaction wake {}, old {};
    wake.sa_handler = [](int) {};
    ::sigaction(SIGUSR1, &wake, &old);

    const std::string output = std::string(256 * 1024 - 1, 'x') + "\n";
    std::thread writer([&] { capture.append(output); });
    for (int queued = 0; queued < 65536; std::this_thread::sleep_for(1ms)) ::ioctl(fifo, FIONREAD, &queued);
    // The run ends while the write waits; a file opened now may take the lowest free number.
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        capture.close();
        closed = true;
    });
    std::this_thread::sleep_for(100ms);
    const int other = ::open((dir / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // The write comes back half done and goes on with the rest.
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    std::string got;
    for (;;) {
        char piece[65536];
        const ssize_t n = ::read(fifo, piece, sizeof piece);
        if (n > 0) got.append(piece, static_cast<size_t>(n));
        else if (n == 0 && closed) break;
        else std::this_thread::sleep_for(1ms);
    }
    writer.join();
    closer.join();
    ::close(other);
    ::close(fifo);
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(readFile(dir / "other").size(), 0u);
    EXPECT_EQ(got.size(), output.size());
    capture.append("after\n");
    EXPECT_EQ(capture.lastLines().back(), "after");
}

TEST(OutputPipe, ReadsWhatIsThereAndTellsWhenThePipeHasEnded) {
    TempDir dir;
    auto capture = std::make_shared<OutputCapture>(dir / "electron.log", 40);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    OutputPipe pipe(ends[0], capture);
    EXPECT_TRUE(pipe.readAvailable());  // nothing yet, still open
    ASSERT_EQ(::write(ends[1], "one\ntwo", 7), 7);
    EXPECT_TRUE(pipe.readAvailable());
    EXPECT_THAT(capture->lastLines(), ElementsAre("one", "two"));
    ::close(ends[1]);
    EXPECT_FALSE(pipe.readAvailable());
    EXPECT_FALSE(pipe.readAvailable());  // and stays ended
}

TEST(OutputPipe, OnlyTheReaderClosesThePipe) {
    TempDir dir;
    auto capture = std::make_shared<OutputCapture>(dir / "electron.log", 40);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int readEnd = ends[0];
    auto pipe = std::make_shared<OutputPipe>(readEnd, capture);
    ASSERT_EQ(::write(ends[1], "last words\n", 11), 11);
    ::close(ends[1]);
    // The drain after the exit sees the end but leaves the descriptor to the reader.
    EXPECT_FALSE(pipe->readAvailable());
    EXPECT_EQ(::fcntl(readEnd, F_GETFD), FD_CLOEXEC);
    std::thread reader([pipe] { pipe->readToEnd(); });
    reader.join();
    EXPECT_EQ(::fcntl(readEnd, F_GETFD), -1);
    EXPECT_THAT(capture->lastLines(), ElementsAre("last words"));
}

TEST(OutputPipe, AProcessThatKeepsThePipeFullDoesNotHoldTheReadForGood) {
    TempDir dir;
    auto capture = std::make_shared<OutputCapture>(dir / "electron.log", 40);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    OutputPipe pipe(ends[0], capture);
    // Like processes the application left behind that write without pause.
    ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    std::atomic<bool> stop{false};
    std::atomic<bool> full{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([&stop, &full, fd = ends[1]] {
            std::string lines;
            while (lines.size() < 64 * 1024) lines += "still talking\n";
            while (!stop) {
                if (::write(fd, lines.data(), lines.size()) >= 0) continue;
                full = true;
                std::this_thread::yield();
            }
        });
    // The read starts on a full pipe.
    for (int i = 0; i < 1000 && !full; ++i) std::this_thread::sleep_for(10ms);
    EventQueue<bool> read;
    std::thread drain([&] { read.post(pipe.readAvailable()); });
    const std::optional<bool> open = read.next(std::chrono::steady_clock::now() + 30s);
    stop = true;
    for (auto& writer : writers) writer.join();
    drain.join();
    ::close(ends[1]);
    EXPECT_EQ(open, std::optional<bool>(true));
    EXPECT_THAT(capture->lastLines(), testing::Contains("still talking"));
}
