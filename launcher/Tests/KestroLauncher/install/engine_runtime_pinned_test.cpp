// The engine runtime with an app release key pinned (KESTRO_APP_RELEASE_PUBLIC_KEY,
// read once per process) and this system's own code signing.
#include "engine_fixture.h"

#include "support/release_signer.h"
#include "trust/app_release.h"

using namespace kestro;
using kestro::test::caught;
using kestro::test::engineBinary;
using kestro::test::EngineRuntimeTest;
using kestro::test::LogCapture;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Googletest runs this SetUp before the first test, so the key is in place before a test body
// reads the pins. Tests that need no key pinned have to run in another process, as the pins are
// not read again.
class PinnedKey : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("KESTRO_APP_RELEASE_PUBLIC_KEY", test::pinEntry("test", test::makeReleaseKey()).c_str(), 1);
        ASSERT_EQ(kar_pins_present(AppRelease::pins()), 1);
    }
};
// Registered during static initialisation; Googletest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const pinned = ::testing::AddGlobalTestEnvironment(new PinnedKey);

}  // namespace

TEST_F(EngineRuntimeTest, APresentEngineWithoutARecordIsRecordedWhileTheRecordIsNotEngaged) {
    const std::string binary = engineBinary(1);
    const json asset = serveBare(binary);
    pinEngine("1.0.0", asset);
    test::writeFile(engineDir("1.0.0") / "kestro-engine", binary);
    fs::permissions(engineDir("1.0.0") / "kestro-engine", fs::perms(0755));

    LogCapture log;
    EXPECT_EQ(ensure().bin, engineDir("1.0.0") / "kestro-engine");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(steps.empty());
    // The first line is the pinned hash of the download and the second the hash of the binary. For
    // a bare engine the download is the binary, so both lines are the same.
    EXPECT_EQ(record("1.0.0"), asset["sha256"].get<std::string>() + "\n" + Sha256::hex(binary) + "\n");
    EXPECT_EQ(log.messages("install: "),
              std::vector<std::string>{"install: recorded kestro-engine 1.0.0 as installed (" +
                                       Sha256::hex(binary).substr(0, 12) + ")"});

    // From now on the record vouches for it, and nothing else does.
    LogCapture again;
    EXPECT_EQ(ensure().bin, engineDir("1.0.0") / "kestro-engine");
    EXPECT_TRUE(again.messages().empty());
    // The record still holds the hash of engine 1, so the changed bytes no longer match its second
    // line.
    test::writeFile(engineDir("1.0.0") / "kestro-engine", engineBinary(2));
    EXPECT_EQ(test::readFile(ensure().bin), binary);
    EXPECT_EQ(again.messages("install: kestro-engine 1.0.0 here"),
              std::vector<std::string>{"install: kestro-engine 1.0.0 here is not the one " +
                                       asset["sha256"].get<std::string>().substr(0, 12) +
                                       " pins (it changed or came from elsewhere); downloading it again"});
    // One request for three calls of ensure(): just the last one had to download.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(EngineRuntimeTest, AnEngineFromAnotherPinIsDownloadedAgain) {
    const std::string binary = engineBinary(3);
    pinEngine("3.0.0", serveMember(binary));
    test::writeFile(engineDir("3.0.0") / "kestro-engine", engineBinary(4));
    fs::permissions(engineDir("3.0.0") / "kestro-engine", fs::perms(0755));
    // The second line matches the binary that is there, so the pin in the first line is the one
    // thing that differs.
    test::writeFile(engineDir("3.0.0") / ".sha256", Sha256::hex("another archive") + "\n" + Sha256::hex(engineBinary(4)) + "\n");

    LogCapture log;
    EXPECT_EQ(test::readFile(ensure().bin), binary);
    EXPECT_EQ(log.messages("install: kestro-engine 3.0.0 here").size(), 1u);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(EngineRuntimeTest, ThisSystemChecksNoSignatureSoAnAppFormEngineNeedsTheOptIn) {
    // The bundle holds the requirement's file, so the refusal comes from this system being unable
    // to check signatures, not from the bundle.
    pinEngine("5.0.0", serveApp(engineBinary(5), true));
    const auto error = caught<LauncherError>([&] { ensure(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "kestro-engine's signature check failed: code signatures can't be checked on this system");
    EXPECT_FALSE(fs::exists(engineDir("5.0.0")));
    EXPECT_FALSE(fs::exists(download("5.0.0")));
    EXPECT_FALSE(fs::exists(unpacked("5.0.0")));

    // The white space is part of the case: the value is trimmed here as it is for the Electron
    // copy.
    const test::ScopedEnv optIn("KESTRO_LAUNCHER_UNSIGNED_ELECTRON", " 1\n");
    EXPECT_EQ(test::readFile(ensure().bin), engineBinary(5));
}
