/*
 * Checks the SHA-256 code against sources that don't share its implementation: well-known digests,
 * the NIST vectors and the system's sha256sum. Text is hashed in one call or piece by piece
 * through update and finishHex, and files through sha256File, which must throw when it can't read.
 */
#include "base/sha256.h"

#include "base/errors.h"
#include "foundation/shell.h"
#include "support/temp_dir.h"
#include "support/vectors.h"

#include <gtest/gtest.h>
#include <random>

using namespace kestro;
using kestro::test::TempDir;

TEST(Sha256, KnownDigestsAndPiecewiseFeedingAgree) {
    EXPECT_EQ(Sha256::hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256::hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    std::string data(200000, '\0');
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (char& c : data) c = static_cast<char>(random());
    Sha256 hash;
    // The pieces grow as 1, 4, 13, 40, 121 and so on, wrapping below 65522, so they start and end
    // at many offsets within the 64-byte blocks. The position must advance before the step
    // changes, or bytes would be skipped. substr shortens the last piece to what is left.
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 65521 + 1)
        hash.update(std::string_view(data).substr(at, step));
    const std::string whole = Sha256::hex(data);
    EXPECT_EQ(hash.finishHex(), whole);
    EXPECT_EQ(hash.finishHex(), Sha256::hex(""));  // finishing starts over
}

TEST(Sha256, NistShortMessageVectors) {
    int count = 0;
    for (auto& v : test::readVectorFile(test::cryptographyVectors() / "hashes/SHA2/SHA256ShortMsg.rsp")) {
        // Records without a digest carry no test and are not counted.
        if (!v.contains("MD")) continue;
        const auto message = test::fromHex(v["Msg"]);
        // Len is in bits: 24 means 3 bytes.
        const size_t length = std::stoul(v["Len"]) / 8;  // "Len = 0" still writes one byte of Msg
        EXPECT_EQ(Sha256::hex(std::string(message.begin(), message.begin() + length)), v["MD"]) << v["Len"];
        ++count;
    }
    // One vector for each length from 0 to 64 bytes. Without this count, a file that gave no
    // records would pass.
    EXPECT_EQ(count, 65);
}

TEST(Sha256, FileDigestMatchesTheSystemTool) {
    TempDir dir;
    test::writeFile(dir / "empty", "");
    EXPECT_EQ(sha256File(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // 3 MiB and a bit: several 1 MiB chunks and a short last one.
    std::string data(3 * 1024 * 1024 + 4321, '\0');
    std::mt19937 random(11);
    for (char& c : data) c = static_cast<char>(random());
    test::writeFile(dir / "big", data);
    const ShellResult tool = Shell::run("/usr/bin/sha256sum", {(dir / "big").string()}, std::nullopt, {});
    ASSERT_EQ(tool.code, 0) << tool.stderr;
    // The tool prints the file name after the digest, so only the 64 hex digits are compared.
    EXPECT_EQ(sha256File(dir / "big"), tool.stdout.substr(0, 64));
}

TEST(Sha256, FileThatCannotBeReadThrows) {
    TempDir dir;
    EXPECT_THROW(sha256File(dir / "missing"), PlatformError);
    EXPECT_THROW(sha256File(dir.path()), PlatformError);  // a folder opens, but reading it fails
}
