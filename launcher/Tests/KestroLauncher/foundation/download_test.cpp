/*
 * Drives Net::download against a local test server that can cut, stall, refuse, redirect or flood
 * a transfer. The checks look at the placed file, the staging file beside it, the requests sent,
 * the log and the error thrown. The fixture points the shared net configuration at that server and
 * records pauses instead of sleeping. Many tests stage some bytes, route a behaviour, download,
 * and then read the Range headers to see whether the bytes were resumed or fetched anew. A closing
 * table test covers how the start of a Content-Range is parsed.
 */
#include "foundation/download.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/sha256.h"
#include "support/caught.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <regex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestro;
using kestro::test::caught;
using kestro::test::LogCapture;
using kestro::test::TempDir;
using kestro::test::TestServer;
namespace fs = std::filesystem;

namespace {

// A xorshift generator, so the same size and seed give the same bytes on every run and different
// seeds give files with different digests. The added 1 keeps seed 0 from starting at zero, a state
// xorshift never leaves.
std::string makeContent(size_t size, unsigned seed) {
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// A request without the header adds an empty string, so the list shows how many requests were made
// as well as which of them asked to resume.
std::vector<std::string> rangesAsked(TestServer& server) {
    std::vector<std::string> out;
    for (const auto& request : server.requests()) out.push_back(request.header("range"));
    return out;
}

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::netConfig() = {};
        test::netConfig().defaultBackendURL = "http://127.0.0.1:9";
        // Mirror copies are looked for under this base plus /runtimes/github/, so mirror and
        // origin requests can land in the same server's list.
        test::netConfig().releasesURL = server.base();
        // No address in these tests begins with this prefix, so a download goes straight to its
        // own URL until a test sets a prefix that matches.
        test::netConfig().githubPrefix = "http://code.invalid/";
        // Pauses are only written down, which keeps the retry tests fast and lets them compare
        // exact lengths. The lambda holds this fixture, so TearDown has to clear the configuration
        // before the fixture is gone.
        test::netConfig().sleep = [this](double seconds) { sleeps.push_back(seconds); };
        content = makeContent(100000, 1);
        digest = Sha256::hex(content);
        test::writeFile(folder / "served" / "f.bin", content);
        server.route("/f.bin", {{"file", (folder / "served" / "f.bin").string()}});
        dest = folder / "out" / "f.bin";
        // The staging name is the destination's plus ".download". Tests write here directly, so it
        // must match the name Net::download uses.
        staging = folder / "out" / "f.bin.download";
        fs::create_directories(dest.parent_path());
    }
    void TearDown() override { test::netConfig() = {}; }

    // Writes a true prefix of the content, so appending the remaining bytes gives the right
    // digest. Tests that want wrong bytes write the staging file themselves.
    void stage(size_t bytes) { test::writeFile(staging, content.substr(0, bytes)); }
    std::string placed() { return test::readFile(dest); }

    TempDir folder;
    TestServer server;
    std::string content, digest;
    fs::path dest, staging;
    std::vector<double> sleeps;
};

}  // namespace

TEST_F(DownloadTest, ADestinationThatAlreadyChecksOutMakesNoRequestAndNoLogLine) {
    test::writeFile(dest, content);
    LogCapture log;
    Net::download(server.url("/f.bin"), dest, digest, true);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(DownloadTest, AFreshDownloadIsCheckedPlacedCountedAndLogged) {
    LogCapture log;
    // The counter is not zeroed between tests, so only the difference across the call means
    // anything.
    const int64_t before = Net::receivedBytes();
    Net::download(server.url("/f.bin"), dest, digest, false);
    EXPECT_EQ(placed(), content);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_EQ(Net::receivedBytes() - before, static_cast<int64_t>(content.size()));
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    // 100000 bytes are shown as 100 KB, so a KB here is 1000 bytes; with 1024 the figure would be
    // about 98.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(install: f\.bin from 127\.0\.0\.1 \(100 KB, sha256 checked\) in \d+\.\ds)")))
        << lines[0];
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A compressed body would have other bytes and offsets than the file, and neither the digest
    // nor a later Range would fit it.
    EXPECT_EQ(requests[0].header("accept-encoding"), "identity");
    EXPECT_EQ(requests[0].header("range"), "");
}

// Hashed as it is written, in steps that neither the file's size nor libcurl's pieces line up with.
TEST_F(DownloadTest, AFileOfSeveralMebibytesIsCheckedAsItStreams) {
    // 5242880 + 12345 = 5255225 bytes, which is no multiple of a power-of-two buffer.
    const std::string big = makeContent((5 << 20) + 12345, 3);
    test::writeFile(folder / "served" / "big.bin", big);
    server.route("/big.bin", {{"file", (folder / "served" / "big.bin").string()}});
    const fs::path bigDest = folder / "out" / "big.bin";
    Net::download(server.url("/big.bin"), bigDest, Sha256::hex(big), false);
    EXPECT_EQ(test::readFile(bigDest), big);
    // The same length from another seed, so nothing but the digest can tell the two files apart.
    const std::string other = makeContent(big.size(), 4);
    test::writeFile(folder / "served" / "big.bin", other);
    // With the good file still in place the next call would find it already correct and ask the
    // server for nothing.
    fs::remove(bigDest);
    auto error = caught<RetryableError>([&] { Net::download(server.url("/big.bin"), bigDest, Sha256::hex(big), false); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "Checksum mismatch for big.bin: expected " + Sha256::hex(big) + ", got " + Sha256::hex(other) + ".");
}

TEST_F(DownloadTest, TheDigestMayBeGivenInUpperCase) {
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Sha256::hex gives lower case, as the error texts show, so the comparison has to ignore case.
    Net::download(server.url("/f.bin"), dest, upper, false);
    EXPECT_EQ(placed(), content);
}

TEST_F(DownloadTest, ACompleteStagingFileIsMovedInWithoutARequest) {
    stage(content.size());
    LogCapture log;
    // All 100000 bytes are staged, which leaves nothing to ask for: the file is checked and moved
    // into place.
    Net::download(server.url("/f.bin"), dest, digest, false);
    EXPECT_EQ(placed(), content);
    EXPECT_TRUE(server.requests().empty());
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages()[0], "install: f.bin.download was already whole (100000 bytes)");
}

TEST_F(DownloadTest, ALostConnectionKeepsTheBytesAndTheNextTryResumesThem) {
    for (const char* fault : {"cut", "reset"}) {
        SCOPED_TRACE(fault);
        server.reset();
        // The file placed by the previous round would satisfy the digest and end the call before
        // any request.
        fs::remove(dest);
        server.route("/f.bin", {{"file", (folder / "served" / "f.bin").string()}});
        // The later route for a path answers first. With "times" at 1 it serves one request, and
        // after that the plain route above takes over, so the second download succeeds.
        server.route("/f.bin", {{"file", (folder / "served" / "f.bin").string()}, {"fault", fault}, {"after", 30000},
                                {"times", 1}});
        auto error = caught<RetryableError>([&] { Net::download(server.url("/f.bin"), dest, digest, false); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), RetryKind::network);
        EXPECT_TRUE(error->description().starts_with("Download of " + server.url("/f.bin") + " failed: "))
            << error->description();
        // A reset may lose what the kernel still held; whatever was written stays.
        const auto kept = fs::file_size(staging);
        if (std::string(fault) == "cut") {
            EXPECT_EQ(kept, 30000u);
        }

        LogCapture log;
        Net::download(server.url("/f.bin"), dest, digest, false);
        EXPECT_EQ(placed(), content);
        EXPECT_FALSE(fs::exists(staging));
        // With nothing kept the second download is a fresh one, with no Range header and no
        // "resuming" line to look for.
        if (kept == 0) continue;
        EXPECT_EQ(rangesAsked(server), (std::vector<std::string>{"", "bytes=" + std::to_string(kept) + "-"}));
        EXPECT_EQ(log.messages("install: resuming " + server.url("/f.bin") + " at " + std::to_string(kept) + " bytes")
                      .size(),
                  1u);
    }
}

TEST_F(DownloadTest, WithWaitsALaterPassResumesAfterAPause) {
    server.route("/f.bin", {{"file", (folder / "served" / "f.bin").string()}, {"fault", "cut"}, {"after", 30000},
                            {"times", 1}});
    // The last argument turns on further passes with pauses between them. The first pass stops at
    // 30000 bytes, and the second asks for the rest within the same call.
    Net::download(server.url("/f.bin"), dest, digest, true);
    EXPECT_EQ(placed(), content);
    EXPECT_EQ(rangesAsked(server), (std::vector<std::string>{"", "bytes=30000-"}));
    EXPECT_EQ(sleeps, std::vector<double>{5});
}

TEST_F(DownloadTest, AStalledTransferTimesOutAsANetworkFailureAndKeepsWhatCame) {
    // The stalled server sends 20000 bytes and then falls silent, so this one-second limit is what
    // ends the transfer.
    test::netConfig().requestTimeout = 1;
    server.route("/f.bin", {{"file", (folder / "served" / "f.bin").string()}, {"fault", "stall"}, {"after", 20000}});
    auto error = caught<RetryableError>([&] { Net::download(server.url("/f.bin"), dest, digest, false); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RetryKind::network);
    EXPECT_EQ(error->description(), "Download of " + server.url("/f.bin") + " failed: The request timed out.");
    EXPECT_EQ(fs::file_size(staging), 20000u);
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloadTest, AServerIgnoringRangeStartsTheFileOverInTheSameTry) {
    stage(1000);
    server.route("/f.bin", {{"file", (folder / "served" / "f.bin").string()}, {"range", "ignore"}});
    LogCapture log;
    // The reply carries the whole file, so the staged 1000 bytes are dropped and the same response
    // is written from offset 0. Appending it instead would give 101000 bytes, and a new request
    // would waste the body already arriving.
    Net::download(server.url("/f.bin"), dest, digest, false);
    EXPECT_EQ(placed(), content);
    EXPECT_EQ(rangesAsked(server), std::vector<std::string>{"bytes=1000-"});
    EXPECT_EQ(log.messages("install: " + server.url("/f.bin") + " ignored the Range; starting it over").size(), 1u);
}

TEST_F(DownloadTest, AWholeBodyWithTheWrongDigestFailsAtOnceAndIsNotPlaced) {
    stage(1000);
    const std::string other = makeContent(100000, 2);
    test::writeFile(folder / "served" / "other.bin", other);
    // Ignoring the Range means the body contains none of the staged bytes. A wrong digest is then
    // the server's own, and one request settles it, unlike a resumed file, which gets a second
    // attempt from the start.
    server.route("/f.bin", {{"file", (folder / "served" / "other.bin").string()}, {"range", "ignore"}});
    auto error = caught<RetryableError>([&] { Net::download(server.url("/f.bin"), dest, digest, false); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RetryKind::bundle);
    EXPECT_EQ(error->description(),
              "Checksum mismatch for f.bin: expected " + digest + ", got " + Sha256::hex(other) + ".");
    EXPECT_EQ(error->url(), server.url("/f.bin"));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(dest));
    // Bytes known to be wrong must not stay, or the next call would build on them.
    EXPECT_FALSE(fs::exists(staging));
}

// Three answers that cannot continue from byte 1000: a Content-Range starting at 0, a partial
// reply without that header, and a 416. In each case the staging file goes and one request without
// Range follows in the same call, with no pause or thrown error.
TEST_F(DownloadTest, ARefusedRangeRemovesTheStagingFileAndStartsOverOnce) {
    struct Case {
        const char* mode;
        const char* logged;  // the "answered Range" line's header text, or none for a 416
    } cases[] = {{"wrong-start", "bytes 0-99999/100000"}, {"no-header", ""}, {"refuse", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        server.reset();
        fs::remove(dest);
        stage(1000);
        server.route("/f.bin", {{"file", (folder / "served" / "f.bin").string()}, {"range", c.mode}});
        LogCapture log;
        Net::download(server.url("/f.bin"), dest, digest, false);
        EXPECT_EQ(placed(), content);
        EXPECT_EQ(rangesAsked(server), (std::vector<std::string>{"bytes=1000-", ""}));
        const auto answered = log.messages("install: " + server.url("/f.bin") + " answered Range");
        // A null marks the 416, which gives no Content-Range line to log. An empty string is
        // different: the line is logged with nothing between its quotes.
        if (c.logged) {
            ASSERT_EQ(answered.size(), 1u);
            EXPECT_EQ(answered[0],
                      "install: " + server.url("/f.bin") + " answered Range 1000- with \"" + c.logged + "\"");
        } else {
            EXPECT_TRUE(answered.empty());
        }
        EXPECT_EQ(log.messages("install: " + server.url("/f.bin") + " can't continue from 1000 bytes; starting it over")
                      .size(),
                  1u);
    }
}

TEST_F(DownloadTest, ARangeAnsweredWithCapitalBytesIsResumed) {
    stage(1000);
    server.route("/f.bin", {{"file", (folder / "served" / "f.bin").string()}, {"range", "capital"}});
    Net::download(server.url("/f.bin"), dest, digest, false);
    EXPECT_EQ(placed(), content);
    // A single request shows that the reply was accepted as a continuation despite the spelling of
    // its unit.
    EXPECT_EQ(rangesAsked(server), std::vector<std::string>{"bytes=1000-"});
}

TEST_F(DownloadTest, AResumedFileThatFailsItsDigestIsFetchedAgainFromTheStart) {
    // The server continues correctly from 1000, so 100000 bytes arrive in all, but the first 1000
    // are wrong and the digest fails. Since the fault may lie in the old bytes, the file is
    // fetched once more without Range.
    test::writeFile(staging, std::string(1000, 'x'));  // wrong bytes already on disk
    LogCapture log;
    Net::download(server.url("/f.bin"), dest, digest, false);
    EXPECT_EQ(placed(), content);
    EXPECT_EQ(rangesAsked(server), (std::vector<std::string>{"bytes=1000-", ""}));
    EXPECT_EQ(log.messages("install: " + server.url("/f.bin") + " did not check out after resuming at 1000 bytes; "
                                                            "downloading it again")
                  .size(),
              1u);
}

TEST_F(DownloadTest, AStagingFileThatCannotBeRemovedEndsTheTryInsteadOfLooping) {
    stage(1000);
    // Root may remove files from read-only folders: an append-only file stays.
    const int fd = ::open(staging.c_str(), O_RDONLY | O_CLOEXEC);
    // The flags are read first and changed by one bit, so the file's other attributes survive both
    // setting and clearing.
    int flags = 0;
    bool appendOnly = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (appendOnly) {
        flags |= FS_APPEND_FL;
        appendOnly = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    // Where the append-only flag cannot be set, a read-only parent folder blocks removal instead.
    // Root is not held back by that mode, hence the skip below.
    if (!appendOnly) ::chmod(dest.parent_path().c_str(), 0555);
    if (!appendOnly && ::geteuid() == 0) GTEST_SKIP() << "no way to make a file unremovable here";

    server.route("/f.bin", {{"file", (folder / "served" / "f.bin").string()}, {"range", "refuse"}});
    auto error = caught<RetryableError>([&] { Net::download(server.url("/f.bin"), dest, digest, false); });

    // Undone before the first ASSERT, because a failed ASSERT returns at once and would leave a
    // file or folder that cannot be cleaned up.
    if (appendOnly) {
        flags &= ~FS_APPEND_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    } else {
        ::chmod(dest.parent_path().c_str(), 0755);
    }
    if (fd >= 0) ::close(fd);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RetryKind::bundle);
    EXPECT_EQ(error->description(), "Download of " + server.url("/f.bin") + " could not complete.");
    // The refused request and one more attempt; after that the call gives up with an error,
    // although the staging file is still there.
    EXPECT_EQ(server.requests().size(), 2u);
}

// "plain" means a LauncherError that is not retryable. 206 and 416 belong there because no bytes
// are staged, so no Range was sent and neither status is a valid answer.
TEST_F(DownloadTest, StatusesBecomeTheirKindsAndOnlyNetworkFailuresKeepTheStagingFile) {
    enum Expect { plain, network, bundle };
    struct Case {
        int status;
        Expect expect;
    } cases[] = {{206, plain}, {416, plain}, {403, plain}, {404, bundle}, {410, bundle},
                 {408, network}, {429, network}, {500, network}, {503, network}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The newest route for the path wins, so each status replaces the one before it and the
        // file route from SetUp.
        server.route("/f.bin", {{"status", c.status}, {"body", "nope"}});
        const std::string message = "Download of " + server.url("/f.bin") + " failed (HTTP " + std::to_string(c.status) + ").";
        try {
            Net::download(server.url("/f.bin"), dest, digest, false);
            ADD_FAILURE() << "no error";
        } catch (const RetryableError& error) {
            // A plain status that wrongly arrived here would be compared with bundle and could
            // match, so the next check is the one that catches it.
            EXPECT_EQ(error.kind(), c.expect == network ? RetryKind::network : RetryKind::bundle);
            EXPECT_NE(c.expect, plain);
            EXPECT_EQ(error.description(), message);
        } catch (const LauncherError& error) {
            EXPECT_EQ(c.expect, plain);
            EXPECT_EQ(error.description(), message);
        }
        EXPECT_EQ(fs::exists(staging), c.expect == network);
        // A staging file left by a network case must not carry over and influence the next status.
        fs::remove(staging);
    }
}

TEST_F(DownloadTest, AHeaderTooLargeFailsTheTryAsTheServersFault) {
    // The header alone is 1 MiB. The error is a PlatformError naming the host, and not even an
    // empty staging file may remain.
    server.route("/f.bin", {{"body", "nope"}, {"headers", {{"X-Big", std::string(1 << 20, 'h')}}}});
    const auto error = caught<PlatformError>([&] { Net::download(server.url("/f.bin"), dest, digest, false); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "127.0.0.1 sent a response header that was too large.");
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(dest));
}

// With 30000 bytes staged, 404 and 410 say only that this source lacks the file, so the bytes stay
// useful for another one. The other statuses might be objections to the Range itself, so the bytes
// go and the next call asks for the whole file.
TEST_F(DownloadTest, ARefusedRangedRequestKeepsTheStagedBytesOnlyWhenTheSourceLacksTheFile) {
    const std::string served = (folder / "served" / "f.bin").string();
    for (int status : {404, 410, 401, 403, 408, 429, 500, 503}) {
        SCOPED_TRACE(status);
        server.reset();
        fs::remove(dest);
        stage(30000);
        server.route("/f.bin", {{"file", served}});
        server.route("/f.bin", {{"status", status}, {"body", "no"}, {"times", 1}});
        // Caught as std::exception because the type differs by status: 403, for one, is not
        // retryable while 500 is.
        EXPECT_TRUE(caught<std::exception>([&] { Net::download(server.url("/f.bin"), dest, digest, false); }));
        const bool kept = status == 404 || status == 410;
        // fileSize gives 0 for a file that is not there, so the check after it is needed to tell a
        // missing file from an empty one.
        EXPECT_EQ(fileSize(staging), kept ? 30000u : 0u);
        EXPECT_EQ(fs::exists(staging), kept);
        // So a server that refuses every ranged request but serves the whole file is not asked forever.
        Net::download(server.url("/f.bin"), dest, digest, false);
        EXPECT_EQ(placed(), content);
        EXPECT_EQ(rangesAsked(server),
                  (std::vector<std::string>{"bytes=30000-", kept ? "bytes=30000-" : ""}));
    }
}

// The limit covers the staging file as a whole, staged bytes included: with 1000 staged and a
// 300000-byte file served, the transfer must stop long before its end. It has to hold whether the
// length is absent, chunked, huge or false.
TEST_F(DownloadTest, AServerSendingMoreThanTheFileCanBeIsCutOffAndNothingIsKept) {
    test::netConfig().requestTimeout = 5;
    test::netConfig().resourceTimeout = 60;
    const std::string large = makeContent(300000, 3);
    test::writeFile(folder / "served" / "large.bin", large);
    const std::string served = (folder / "served" / "large.bin").string();
    const uint64_t limit = content.size();
    struct Case {
        const char* name;
        nlohmann::json route;
        size_t staged;  // bytes already in the staging file
    } cases[] = {
        {"endless, no length", {{"kind", "endless"}}, 0},
        {"endless, chunked", {{"kind", "endless"}, {"chunked", true}}, 0},
        {"endless, announcing its length", {{"kind", "endless"}, {"length", 1ull << 40}}, 0},
        {"endless, lying about its length", {{"kind", "endless"}, {"length", 1000}}, 0},
        {"endless over a resumable file", {{"kind", "endless"}}, 1000},
        {"a whole file larger than its pin", {{"file", served}}, 0},
        {"a resumed file larger than its pin", {{"file", served}}, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset();
        server.route("/f.bin", c.route);
        if (c.staged) stage(c.staged);
        const int64_t before = Net::receivedBytes();
        // Passes are enabled here, so each case also shows that a flood is cut off again on every
        // retry and does not pile up in the staging file.
        auto error = caught<RetryableError>([&] { Net::download(server.url("/f.bin"), dest, digest, true, limit); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), RetryKind::bundle);
        // With an announced length of 1000 the body ends there, well under the limit, so that case
        // fails for another reason and its text is left unchecked.
        if (std::string(c.name) != "endless, lying about its length") {
            EXPECT_EQ(error->description(), "Download of " + server.url("/f.bin") +
                                                " failed: the server sent more than the expected 100000 bytes.");
        }
        // Four passes, each writing no more than the file can be, and nothing left behind.
        EXPECT_LE(Net::receivedBytes() - before, 4 * static_cast<int64_t>(limit));
        EXPECT_FALSE(pathExists(staging));
        EXPECT_FALSE(pathExists(dest));
    }
    // A file of exactly its size passes.
    server.reset();
    server.route("/f.bin", {{"file", (folder / "served" / "f.bin").string()}});
    // The limit is inclusive: content.size() is 100000, and a file of exactly 100000 bytes is
    // accepted.
    Net::download(server.url("/f.bin"), dest, digest, false, limit);
    EXPECT_EQ(placed(), content);
}

TEST_F(DownloadTest, ALeftoverLargerThanTheFileCanBeIsNoStart) {
    // Twice the limit of 100000, so these bytes cannot be a beginning of the file. They are
    // discarded before the first request, which therefore carries no Range.
    test::writeFile(staging, std::string(200000, 'x'));
    Net::download(server.url("/f.bin"), dest, digest, false, content.size());
    EXPECT_EQ(placed(), content);
    EXPECT_EQ(rangesAsked(server), std::vector<std::string>{""});
}

TEST_F(DownloadTest, ADripEndsTheTryAsANetworkFailureWithinItsLimits) {
    test::netConfig().slowBytes = 1024;
    test::netConfig().slowWindow = 0.3;
    // One byte every 0.01s makes about 30 bytes in the 0.3s window, far below the 1024 required.
    // Data keeps arriving, so a check for silence alone would not end this transfer.
    server.route("/f.bin", {{"kind", "endless"}, {"piece", 1}, {"interval", 0.01}});
    auto error = caught<RetryableError>([&] { Net::download(server.url("/f.bin"), dest, digest, true); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RetryKind::network);
    EXPECT_EQ(error->description(), "Download of " + server.url("/f.bin") +
                                        " failed: The transfer was too slow (less than 1024 bytes in 0.3s).");
    // Every pass was tried, and what the drip brought stays for resuming.
    EXPECT_EQ(sleeps, (std::vector<double>{5, 15, 30}));
    EXPECT_EQ(server.requests().size(), 4u);
    // About 30 bytes a pass stays well under this bound even if all four passes add up.
    EXPECT_LT(fileSize(staging), 1024u);
    EXPECT_FALSE(pathExists(dest));
}

TEST_F(DownloadTest, ARedirectKeepsTheRange) {
    stage(1000);
    server.route("/moved", {{"kind", "redirect"}, {"location", "/f.bin"}});
    Net::download(server.url("/moved"), dest, digest, false);
    EXPECT_EQ(placed(), content);
    // One entry for the redirect and one for its target. Without the header on the second, the
    // target would send the whole file instead of the missing part.
    EXPECT_EQ(rangesAsked(server), (std::vector<std::string>{"bytes=1000-", "bytes=1000-"}));
}

TEST_F(DownloadTest, HttpsDownloadsTrustTheTestCa) {
    TestServer secure(TestServer::Scheme::https);
    // The test server's certificate is verified against this file, and the resume offset has to
    // work over https as it does over http.
    test::netConfig().caFile = secure.caFile().string();
    secure.route("/f.bin", {{"file", (folder / "served" / "f.bin").string()}});
    stage(5000);
    Net::download(secure.url("/f.bin"), dest, digest, false);
    EXPECT_EQ(placed(), content);
    EXPECT_EQ(secure.requests().at(0).header("range"), "bytes=5000-");
}

TEST_F(DownloadTest, CodeHostFilesComeFromTheMirrorFirst) {
    // The part after the prefix, org/tool/f.bin, is appended to the mirror's /runtimes/github/
    // path. The origin has no route, so the single request proves that the mirror was enough.
    test::netConfig().githubPrefix = server.url("/gh/");
    server.route("/runtimes/github/org/tool/f.bin", {{"file", (folder / "served" / "f.bin").string()}});
    LogCapture log;
    Net::download(server.url("/gh/org/tool/f.bin"), dest, digest, false);
    EXPECT_EQ(placed(), content);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/runtimes/github/org/tool/f.bin");
}

TEST_F(DownloadTest, TheLogNamesEachSourceAsItIsTriedAndTheFileByTheNameGiven) {
    test::netConfig().githubPrefix = server.url("/gh/");
    server.route("/gh/tool/f.bin", {{"file", (folder / "served" / "f.bin").string()}});
    // The destination's own name differs from the .file name given below, so the final log line
    // shows which of the two is used.
    const fs::path hidden = folder / "out" / ".f.partial";
    LogCapture log;
    Net::download(server.url("/gh/tool/f.bin"), hidden, digest, false, Net::kRuntimeBytes,
                  {.what = "tool 1.0", .file = "tool-1.0.bin"});
    const auto lines = log.messages("install: ");
    // The four lines are the mirror's start, its failure, the origin's start and the finished
    // file. Each start is logged when that source's turn comes, not once up front.
    ASSERT_EQ(lines.size(), 4u);
    // The mirror lacks it: the origin it then came from is named before its transfer.
    EXPECT_EQ(lines[0], "install: downloading tool 1.0 from " + server.url("/runtimes/github/tool/f.bin"));
    EXPECT_EQ(lines[2], "install: downloading tool 1.0 from " + server.url("/gh/tool/f.bin"));
    EXPECT_TRUE(lines[3].starts_with("install: tool-1.0.bin from 127.0.0.1 (100 KB, sha256 checked)")) << lines[3];
}

TEST_F(DownloadTest, AMirrorWithoutTheFileLeavesTheOriginsBytesForTheNextPass) {
    test::netConfig().githubPrefix = server.url("/gh/");
    const std::string served = (folder / "served" / "f.bin").string();
    server.route("/gh/tool/f.bin", {{"file", served}});
    server.route("/gh/tool/f.bin", {{"file", served}, {"fault", "cut"}, {"after", 30000}, {"times", 1}});
    // In the first pass the mirror has no file and the origin is cut at 30000 bytes. In the second
    // the mirror is asked from 30000 and refuses again, and the bytes must survive that for the
    // origin to complete them.
    Net::download(server.url("/gh/tool/f.bin"), dest, digest, true);
    EXPECT_EQ(placed(), content);
    std::vector<std::string> asked;
    // Path and Range are joined by a space, so a request without Range ends in a bare space in the
    // expected list.
    for (const auto& request : server.requests()) asked.push_back(request.path + " " + request.header("range"));
    EXPECT_EQ(asked, (std::vector<std::string>{"/runtimes/github/tool/f.bin ", "/gh/tool/f.bin ",
                                               "/runtimes/github/tool/f.bin bytes=30000-",
                                               "/gh/tool/f.bin bytes=30000-"}));

    // Nor does a resumed request that its own server refuses lose them.
    fs::remove(dest);
    stage(30000);
    server.reset();
    server.route("/f.bin", {{"file", served}});
    server.route("/f.bin", {{"status", 404}, {"times", 1}});
    EXPECT_TRUE(caught<RetryableError>([&] { Net::download(server.url("/f.bin"), dest, digest, false); }));
    EXPECT_TRUE(fs::exists(staging) && fs::file_size(staging) == 30000u);
    Net::download(server.url("/f.bin"), dest, digest, false);
    EXPECT_EQ(placed(), content);
    EXPECT_EQ(rangesAsked(server), (std::vector<std::string>{"bytes=30000-", "bytes=30000-"}));
}

// An unset or blank variable falls back to the releases base, "off" drops the mirror, and another
// value is trimmed and used as the base with or without a closing slash. So "/m/" and "/m" both
// lead to /m/runtimes/github/a/f.bin.
TEST_F(DownloadTest, TheMirrorBaseComesFromTheVariableTheReleasesBaseOrNowhere) {
    test::netConfig().githubPrefix = server.url("/gh/");
    struct Case {
        std::optional<std::string> variable;
        std::vector<std::string> paths;  // asked, in order
    } cases[] = {
        {std::nullopt, {"/runtimes/github/a/f.bin", "/gh/a/f.bin"}},
        {" \t\n", {"/runtimes/github/a/f.bin", "/gh/a/f.bin"}},
        {"off", {"/gh/a/f.bin"}},
        {server.url("/m/"), {"/m/runtimes/github/a/f.bin", "/gh/a/f.bin"}},
        {" " + server.url("/m") + "\n", {"/m/runtimes/github/a/f.bin", "/gh/a/f.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable.value_or("(unset)"));
        test::ScopedEnv mirror("KESTRO_LAUNCHER_MIRROR_URL", c.variable);
        server.reset();
        // No path is routed, so every source fails and the request list shows the full order in
        // which they are tried.
        EXPECT_TRUE(caught<RetryableError>([&] { Net::download(server.url("/gh/a/f.bin"), dest, digest, false); }));
        std::vector<std::string> paths;
        for (const auto& request : server.requests()) paths.push_back(request.path);
        EXPECT_EQ(paths, c.paths);
    }
    // Files off the code host never get a mirror copy.
    server.reset();
    // /other/ lies outside the /gh/ prefix, so only the address itself is asked.
    EXPECT_TRUE(caught<RetryableError>([&] { Net::download(server.url("/other/f.bin"), dest, digest, false); }));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, FailingPassesPauseAndThrowTheLastPassesNetworkError) {
    test::ClosedPort closed;
    const std::string origin = closed.url("/");
    // With the prefix at the closed port, each pass has two different failures: a 404 from the
    // mirror on the live server, then a refused connection at the origin.
    test::netConfig().githubPrefix = origin;
    const std::string url = origin + "tool/f.bin";
    LogCapture log;
    // Four passes with three pauses between them. The network error is the one thrown because it
    // may clear up on its own, while the mirror's answer says only that it lacks the file.
    auto error = caught<RetryableError>([&] { Net::download(url, dest, digest, true); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RetryKind::network);  // the origin's, though the mirror's 404 came first
    EXPECT_EQ(error->url(), url);
    EXPECT_EQ(sleeps, (std::vector<double>{5, 15, 30}));
    const std::string mirror = server.url("/runtimes/github/tool/f.bin");
    EXPECT_EQ(log.messages("install: " + mirror + ": Download of " + mirror + " failed (HTTP 404). (missing or damaged)")
                  .size(),
              4u);
    EXPECT_EQ(log.messages("install: " + url + ": ").size(), 4u);
    for (const auto& line : log.messages("install: " + url + ": ")) EXPECT_TRUE(line.ends_with(" (network)")) << line;
    const auto retries = log.messages("install: download failed (");
    ASSERT_EQ(retries.size(), 3u);
    EXPECT_TRUE(retries[0].ends_with("); trying again in 5s")) << retries[0];
    EXPECT_TRUE(retries[0].starts_with("install: download failed (Download of " + url + " failed: ")) << retries[0];

    // The recorded pauses are cleared so that the same failure without the waiting flag can be
    // seen to make none.
    sleeps.clear();
    EXPECT_TRUE(caught<RetryableError>([&] { Net::download(url, dest, digest, false); }));
    EXPECT_TRUE(sleeps.empty());
}

// The unit is matched in either case and needs a blank after it, so "bytes=5" fails. The number
// may have a plus sign and blanks around it, must fit 64 bits, and must be followed by a dash;
// what comes after the dash is not examined. 18446744073709551615 is the largest value accepted,
// and one more gives no start instead of wrapping to 0.
TEST(NetRangeStart, ReadsTheStartOfAContentRange) {
    struct Case {
        const char* value;
        std::optional<uint64_t> start;
    } cases[] = {
        {"bytes 1048576-2097151/2097152", 1048576},
        {"Bytes 5-9/10", 5},
        {"  BYTES 5-9/10\t", 5},
        {"bytes +5-9/10", 5},
        {"bytes  7 -9/10", 7},
        {"bytes 18446744073709551615-x", UINT64_MAX},
        {"bytes 18446744073709551616-x", std::nullopt},
        {"bytes -9/10", std::nullopt},
        {"bytes */10", std::nullopt},
        {"bytes 5", std::nullopt},
        {"bytes=5-9/10", std::nullopt},
        {"bytes 0x5-9", std::nullopt},
        {"bytes -5-9", std::nullopt},
        {"items 5-9/10", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Net::rangeStart(c.value), c.start) << c.value;
}
