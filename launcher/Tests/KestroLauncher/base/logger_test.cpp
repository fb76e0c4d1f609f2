/*
 * Checks the logger against real files in temporary folders, comparing what reaches the log file
 * with what reaches standard error. Each test captures standard error in an inner block and reads
 * the files after the block closes, then splits the text into lines and matches them against a
 * time stamp pattern. The trimming tests build logs of known size and work out the expected tail
 * themselves. The shared logger is state of the whole process, so its test needs to run before
 * anything else sets one.
 */
#include "base/logger.h"

#include "support/stderr_capture.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kestro;
using kestro::test::StderrCapture;
using kestro::test::TempDir;
namespace fs = std::filesystem;

namespace {

// A final line feed adds no empty entry, and a last line without one still counts. The result
// therefore can't show whether the text ended in a line feed; a test that cares looks at the last
// byte.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Group 1 is the message. Matches must cover the whole line, and the dot doesn't match a carriage
// return, so a raw one left in a message fails the match.
const std::regex kLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*))");

}  // namespace

TEST(Logger, WritesTimeStampedLinesToTheFileAndStandardError) {
    TempDir dir;
    Logger logger(dir / "logs" / "launcher.log");  // creates the missing folder
    ASSERT_TRUE(logger.hasFile());
    {
        StderrCapture capture(dir / "stderr");
        logger.write("launcher: hello");
        logger.write("launcher: caf\xc3\xa9 \xe2\x80\xa6 keeps its text");
    }
    const std::string file = test::readFile(dir / "logs" / "launcher.log");
    EXPECT_EQ(file, test::readFile(dir / "stderr"));
    const auto all = lines(file);
    ASSERT_EQ(all.size(), 2u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(all[0], match, kLine));
    EXPECT_EQ(match[1], "launcher: hello");
    ASSERT_TRUE(std::regex_match(all[1], match, kLine));
    // Bytes above 0x7f pass through as they are: UTF-8 text isn't escaped, only control characters
    // and the backslash are.
    EXPECT_EQ(match[1], "launcher: caf\xc3\xa9 \xe2\x80\xa6 keeps its text");
    EXPECT_EQ(file.back(), '\n');
}

TEST(Logger, EscapesControlCharactersSoThatEachMessageStaysOneLine) {
    TempDir dir;
    Logger logger(dir / "launcher.log");
    {
        StderrCapture capture(dir / "stderr");
        // Outside text that tries to forge a line of its own.
        logger.write("release: signed with key\n2030-01-01T00:00:00.000Z release: forged");
        // The NUL is appended as a single character because a literal converted to std::string
        // would end at it.
        logger.write(std::string("tab\tcr\rnul") + '\0' + "esc\x1b[31m del\x7f back\\slash");
    }
    const std::string file = test::readFile(dir / "launcher.log");
    EXPECT_EQ(file, test::readFile(dir / "stderr"));
    const auto all = lines(file);
    ASSERT_EQ(all.size(), 2u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(all[0], match, kLine));
    EXPECT_EQ(match[1], "release: signed with key\\n2030-01-01T00:00:00.000Z release: forged");
    ASSERT_TRUE(std::regex_match(all[1], match, kLine));
    // Tab, carriage return and line feed get short forms, other control characters two hex digits,
    // as in \x00 and \x1b. The backslash is doubled, so a typed \n can't be mistaken for an
    // escaped line feed.
    EXPECT_EQ(match[1], "tab\\tcr\\rnul\\x00esc\\x1b[31m del\\x7f back\\\\slash");
}

TEST(Logger, LogsToStandardErrorOnlyWhenTheFolderCannotBeCreated) {
    TempDir dir;
    // A plain file under the folder's name makes creating the folder fail whatever rights the test
    // runs with, which removing permissions wouldn't do for root.
    test::writeFile(dir / "logs", "a file where the folder should be");
    Logger logger(dir / "logs" / "launcher.log");
    EXPECT_FALSE(logger.hasFile());
    {
        StderrCapture capture(dir / "stderr");
        logger.write("still here");
    }
    std::smatch match;
    const auto all = lines(test::readFile(dir / "stderr"));
    ASSERT_EQ(all.size(), 1u);
    ASSERT_TRUE(std::regex_match(all[0], match, kLine));
    EXPECT_EQ(match[1], "still here");
}

TEST(Logger, LinesFromManyThreadsAreNeverTornOrInterleaved) {
    TempDir dir;
    Logger logger(dir / "launcher.log");
    constexpr int threads = 8, perThread = 1000;
    {
        StderrCapture capture(dir / "stderr");
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([&, t] {
                // Each thread has its own letter, 'a' for 0 to 'h' for 7, so a piece of another
                // thread's line inside the padding shows.
                const std::string padding(200, static_cast<char>('a' + t));
                for (int i = 0; i < perThread; ++i)
                    logger.write("t" + std::to_string(t) + " " + std::to_string(i) + " " + padding);
            });
        for (auto& writer : writers) writer.join();
    }
    for (const fs::path& file : {dir / "launcher.log", dir / "stderr"}) {
        const auto all = lines(test::readFile(file));
        ASSERT_EQ(all.size(), static_cast<size_t>(threads * perThread)) << file;
        std::vector<int> next(threads, 0);
        for (const auto& line : all) {
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
            int t = -1, i = -1;
            // Room for the 255 characters the format allows and the closing NUL.
            char padding[256] = {};
            ASSERT_EQ(std::sscanf(match[1].str().c_str(), "t%d %d %255s", &t, &i, padding), 3) << line;
            ASSERT_TRUE(t >= 0 && t < threads);
            // Threads may alternate freely, but each one's numbers must run 0, 1, 2 and so on.
            // Together with the total of 8000 lines this rules out lost and doubled lines.
            EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
            EXPECT_EQ(std::string(padding), std::string(200, static_cast<char>('a' + t)));
        }
    }
}

TEST(Logger, SharedLoggerIsSetOnceAndLogGoesThroughIt) {
    TempDir dir;
    log("before any logger: dropped");
    // Not deleted, because the shared pointer still refers to it after the test ends.
    auto* first = new Logger(dir / "first.log");
    Logger::setShared(first);
    Logger second(dir / "second.log");
    Logger::setShared(&second);  // never replaced
    EXPECT_EQ(Logger::shared(), first);
    {
        StderrCapture capture(dir / "stderr");
        log("launcher: through shared");
    }
    EXPECT_NE(test::readFile(dir / "first.log").find("launcher: through shared\n"), std::string::npos);
    EXPECT_EQ(test::readFile(dir / "second.log"), "");
}

namespace {

// A log of `size` bytes made of numbered lines of `lineLength` bytes (line feed included).
std::string numberedLines(size_t size, size_t lineLength) {
    std::string out;
    out.reserve(size);
    for (size_t n = 0; out.size() < size; ++n) {
        std::string line = "line " + std::to_string(n) + " ";
        // Pads to one byte short of the length, leaving room for the line feed.
        line.resize(lineLength - 1, 'x');
        out += line + "\n";
    }
    out.resize(size);
    return out;
}

const std::regex kHeader(R"(===== \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ: trimmed to its newest lines \(was (\d+) bytes\) =====)");

}  // namespace

TEST(TrimLog, KeepsLogsUpToFiveMebibytesAndCutsLargerOnesToTheirNewestLines) {
    struct Case {
        const char* name;
        size_t size;
        bool lineFeeds;
        bool trimmed;
    };
    // The limit is 5 * 1024 * 1024 = 5242880 bytes and is itself still allowed.
    const Case cases[] = {
        {"exactly at the limit", 5242880, true, false},
        {"one byte over", 5242881, true, true},
        {"far over", 9000000, true, true},
        {"tail without a line feed", 5242881 + 100, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir / "launcher.log";
        const std::string before = c.lineFeeds ? numberedLines(c.size, 100) : std::string(c.size, 'z');
        test::writeFile(file, before);
        trimLog(file);
        const std::string after = test::readFile(file);
        if (!c.trimmed) {
            EXPECT_EQ(after, before);
            continue;
        }
        const size_t headerEnd = after.find('\n');
        ASSERT_NE(headerEnd, std::string::npos);
        std::smatch match;
        const std::string header = after.substr(0, headerEnd);
        ASSERT_TRUE(std::regex_match(header, match, kHeader)) << header;
        EXPECT_EQ(match[1], std::to_string(c.size));
        std::string tail = before.substr(before.size() - 1048576);
        if (c.lineFeeds) tail = tail.substr(tail.find('\n') + 1);
        EXPECT_EQ(after.substr(headerEnd + 1), tail);
    }
}

TEST(TrimLog, NeverCreatesAMissingFile) {
    TempDir dir;
    trimLog(dir / "missing.log");
    EXPECT_FALSE(fs::exists(dir / "missing.log"));
}

TEST(Logger, ALinkOrAFifoWhereTheLogGoesIsReplacedAndTheLogSaysSo) {
    TempDir dir;
    test::writeFile(dir / "outside", "kept\n");
    fs::create_directories(dir / "logs");
    fs::create_symlink(dir / "outside", dir / "logs" / "linked.log");
    ASSERT_EQ(::mkfifo((dir / "logs" / "fifo.log").c_str(), 0600), 0);
    for (const auto& [name, what] : {std::pair{"linked.log", "a symbolic link"}, std::pair{"fifo.log", "a FIFO"}}) {
        SCOPED_TRACE(name);
        const fs::path file = dir / "logs" / name;
        trimLog(file);  // leaves it to the logger, and never waits on it
        {
            StderrCapture capture(dir / "stderr");
            // Created inside the capture, as replacing the link or FIFO is logged before the first
            // message written here.
            Logger logger(file);
            ASSERT_TRUE(logger.hasFile());
            logger.write("launcher: hello");
        }
        EXPECT_FALSE(fs::is_symlink(file));
        EXPECT_TRUE(fs::is_regular_file(file));
        std::vector<std::string> messages;
        std::smatch match;
        for (const std::string& line : lines(test::readFile(file)))
            if (std::regex_match(line, match, kLine)) messages.push_back(match[1]);
        EXPECT_EQ(messages, (std::vector<std::string>{"files: " + file.string() + " was " + what +
                                                          "; replaced it with a new file",
                                                      "launcher: hello"}));
    }
    // The link itself was replaced, not followed: its target keeps its content.
    EXPECT_EQ(test::readFile(dir / "outside"), "kept\n");
}
