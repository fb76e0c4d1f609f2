// The ad-hoc wrapper that the opt-in builds from the installed Electron, with
// a stand-in for code signing.
#include "electron_fixture.h"

#include "support/fake_code_signing.h"

using namespace kestro;
using kestro::test::caught;
using kestro::test::LogCapture;
using kestro::test::ScopedEnv;
namespace fs = std::filesystem;

namespace {

const std::string kSettingUp = "Setting up Kestro.app\u2026";

// Electron 30.10.1 is installed and the server has no routes, so a signed copy can't be had. Tests
// reach the builder in two ways: ensure() goes through the failed lookup and then the opt-in,
// while build() calls the builder directly and leaves the lookup out.
class AdHocTest : public test::ElectronIdentityTest {
protected:
    void SetUp() override {
        ElectronIdentityTest::SetUp();
        test::fakeCodeSigning().reset();
        // No signed copy is published: every resolution falls to the opt-in.
        optedIn.emplace("KESTRO_LAUNCHER_UNSIGNED_ELECTRON", "1");
    }

    fs::path build() {
        return ElectronIdentity::buildAdHoc(paths, "30.10.1", source(), env,
                                            [this](const std::string& step) { steps.push_back(step); });
    }
    fs::path staging() const { return folder("30.10.1") / "Kestro.app.partial"; }
    nlohmann::json plist() const { return test::readPlist(target("30.10.1") / "Contents" / "Info.plist"); }

    // The base's optIn unsets the same variable. This member is destroyed before it, so the two
    // overrides are undone in reverse order.
    std::optional<ScopedEnv> optedIn;
};

// The six entries of the patch over what Electron's list held.
void expectPatched(const nlohmann::json& plist) {
    // A missing key reads as an empty string and goes through the comparison, which prints its
    // name, instead of throwing.
    for (const auto& [key, value] : ElectronIdentity::plistPatch())
        EXPECT_EQ(plist.value(std::string(key), std::string()), value) << key;
    // A string, a boolean and a nested dictionary that must come through with Electron's values:
    // the patch is merged into the list and doesn't replace it.
    EXPECT_EQ(plist["CFBundleVersion"], "30.10.1");
    EXPECT_EQ(plist["NSHighResolutionCapable"], true);
    EXPECT_EQ(plist["ElectronAsarIntegrity"]["Resources/default_app.asar"]["algorithm"], "SHA256");
}

}  // namespace

TEST_F(AdHocTest, TheOptInBuildsAPatchedSignedCopyOfTheInstalledElectronAndThenReusesIt) {
    LogCapture log;
    EXPECT_EQ(ensure(), (ElectronIdentity::Resolved{target("30.10.1"), std::nullopt}));

    const nlohmann::json read = plist();
    EXPECT_FALSE(read["binary"]);
    expectPatched(read["plist"]);
    const fs::path contents = target("30.10.1") / "Contents";
    EXPECT_EQ(test::readFile(contents / "MacOS" / "Electron"), "#!/bin/sh\necho electron 30.10.1\n");
    EXPECT_EQ(fs::status(contents / "MacOS" / "Electron").permissions() & fs::perms::all, fs::perms(0755));
    // The link itself is copied, with its relative target. Had the copy followed it, Current would
    // be a folder and read_symlink would throw.
    EXPECT_EQ(fs::read_symlink(contents / "Frameworks" / "Electron Framework.framework" / "Versions" / "Current"), "A");
    EXPECT_EQ(test::readFile(contents / "Resources" / "electron.icns"), "electron's icon");  // no icon of the app's
    EXPECT_EQ(test::readFile(record("30.10.1")), ElectronIdentity::adHocRecord("30.10.1", "none"));
    EXPECT_FALSE(fs::exists(staging()));
    // Signed in staging, before it took the target's place.
    EXPECT_EQ(test::fakeCodeSigning().adHoc(), std::vector<fs::path>{staging()});
    EXPECT_EQ(test::readFile(test::signatureMarker(target("30.10.1"))), "ad-hoc");
    // The installed Electron itself is untouched.
    EXPECT_EQ(test::readFile(source() / "Contents" / "Info.plist"), test::kXmlInfoPlist);
    EXPECT_EQ(steps, std::vector<std::string>{kSettingUp});
    const std::string at = target("30.10.1").string();
    // The order tells the decision: why there is no signed copy, then the opt-in, then the build.
    // The 404 names the digest file because that is asked for last, after the pointer was missing
    // too.
    EXPECT_EQ(log.messages("identity: "),
              (std::vector<std::string>{
                  "identity: signed Kestro.app for Electron 30.10.1 unavailable: HTTP 404 for Kestro-linux-x64.zip.sha256",
                  "identity: KESTRO_LAUNCHER_UNSIGNED_ELECTRON=1; using a local ad-hoc copy (macOS permissions and "
                  "Keychain access won't carry over)",
                  "identity: building " + at + " from Electron 30.10.1 (ad-hoc)",
                  "identity: " + at + " ready (ad-hoc)",
              }));

    // A wrapper that matches its record is used as it is: no step, no line, no signing.
    steps.clear();
    test::fakeCodeSigning().reset();
    LogCapture again;
    // build() and not ensure(), which would first ask the server again and log its 404.
    EXPECT_EQ(build(), target("30.10.1"));
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(again.messages("identity: ").empty());
    EXPECT_TRUE(test::fakeCodeSigning().adHoc().empty());
}

TEST_F(AdHocTest, TheAppsIconGoesIntoTheWrapperAndAnyChangeOfItOrOfTheRecordRebuildsIt) {
    build();
    EXPECT_EQ(test::readFile(record("30.10.1")), ElectronIdentity::adHocRecord("30.10.1", "none"));

    struct Step {
        const char* what;
        std::function<void()> change;
        std::string icon;  // the wrapper's icon afterwards
    };
    // The changes build on one another: the icon from the second stays through the fifth, so the
    // record in the third has the right digest and differs by its last byte alone.
    const Step changes[] = {
        {"an icon added", [&] { test::writeFile(icon(), "the app's icon"); }, "the app's icon"},
        {"the icon changed", [&] { test::writeFile(icon(), "a new icon"); }, "a new icon"},
        {"a line break after the record",
         [&] { test::writeFile(record("30.10.1"), ElectronIdentity::adHocRecord("30.10.1", Sha256::hex("a new icon")) + "\n"); },
         "a new icon"},
        {"a signed record", [&] { test::writeFile(record("30.10.1"), ElectronIdentity::signedRecord("30.10.1")); },
         "a new icon"},
        {"the wrapper gone", [&] { fs::remove_all(target("30.10.1")); }, "a new icon"},
        {"the icon removed", [&] { fs::remove(icon()); }, "electron's icon"},
    };
    for (const Step& step : changes) {
        SCOPED_TRACE(step.what);
        // Written before the change, since the fifth one deletes the wrapper and a write after it
        // would bring the folder back. The file must be gone later, which shows that a rebuild
        // replaces the wrapper and doesn't patch it in place.
        test::writeFile(target("30.10.1") / "stale", "from the wrapper before");
        step.change();
        steps.clear();
        EXPECT_EQ(build(), target("30.10.1"));
        EXPECT_EQ(steps, std::vector<std::string>{kSettingUp});
        EXPECT_FALSE(fs::exists(target("30.10.1") / "stale"));
        EXPECT_EQ(test::readFile(target("30.10.1") / "Contents" / "Resources" / "electron.icns"), step.icon);
        // The digest is of the app's icon, not of the one in the wrapper: after the last change
        // the wrapper holds Electron's icon, yet the record says "none".
        const std::string digest = fs::exists(icon()) ? Sha256::hex(step.icon) : "none";
        EXPECT_EQ(test::readFile(record("30.10.1")), ElectronIdentity::adHocRecord("30.10.1", digest));
    }
}

TEST_F(AdHocTest, ABinaryInfoPlistIsWrittenBackBinary) {
    installElectron("30.10.1", test::binaryPlistOf(test::kXmlInfoPlist));
    build();
    const nlohmann::json read = plist();
    EXPECT_TRUE(read["binary"]);
    expectPatched(read["plist"]);
}

TEST_F(AdHocTest, ABuildThatFailsLeavesTheWrapperBeforeItAndItsRecord) {
    build();
    test::writeFile(icon(), "the app's icon");  // so that the next resolution builds again
    const std::string before = test::readFile(target("30.10.1") / "Contents" / "Info.plist");
    const std::string recordBefore = test::readFile(record("30.10.1"));
    // Stays valid through the loop, because reinstalling the same version makes the same store
    // path.
    const fs::path plist = source() / "Contents" / "Info.plist";

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string error;  // the LauncherError's text; empty for a platform error
    };
    const Case cases[] = {
        {"a list at the top", [&] { test::writeFile(plist, R"(<?xml version="1.0"?><plist version="1.0"><array><string>x</string></array></plist>)"); },
         "Electron's Info.plist is unreadable."},
        {"the old text form", [&] { test::writeFile(plist, "{ CFBundleExecutable = Electron; }"); }, ""},
        {"not a list at all", [&] { test::writeFile(plist, "bplist00 broken"); }, ""},
        {"no Info.plist", [&] { fs::remove(plist); }, ""},
        {"a link for Info.plist", [&] {
             test::writeFile(dir / "elsewhere.plist", test::kXmlInfoPlist);
             fs::remove(plist);
             fs::create_symlink(dir / "elsewhere.plist", plist);
         }, ""},
        {"the signing fails", [&] { test::fakeCodeSigning().failAdHoc(true); },
         "codesign failed: " + staging().string() + ": the signing failed as the test asked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Order matters: a fresh install repairs what the case before did to the list, and the
        // reset must come before arrange(), which may ask for a signing failure.
        installElectron("30.10.1");
        test::fakeCodeSigning().reset();
        c.arrange();
        if (c.error.empty()) {
            EXPECT_TRUE(caught<PlatformError>([&] { build(); }));
        } else {
            const auto error = caught<LauncherError>([&] { build(); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->description(), c.error);
        }
        // The record still says "none" while the app has an icon, so no case can end early by
        // reusing the wrapper.
        EXPECT_EQ(test::readFile(target("30.10.1") / "Contents" / "Info.plist"), before);
        EXPECT_EQ(test::readFile(record("30.10.1")), recordBefore);
        EXPECT_TRUE(fs::exists(staging()));  // left for the next build to remove
    }
    // Nothing was written through the link.
    EXPECT_EQ(test::readFile(dir / "elsewhere.plist"), test::kXmlInfoPlist);

    // The next build clears what the failed one left.
    installElectron("30.10.1");
    // Without it the failure that the last case asked for would hit this build too.
    test::fakeCodeSigning().reset();
    build();
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(test::readFile(target("30.10.1") / "Contents" / "Resources" / "electron.icns"), "the app's icon");
}

TEST_F(AdHocTest, WithoutTheInstalledAppTheBuildSaysWhatIsMissing) {
    // The app's folder stays and just its executable goes: that is enough to count as not
    // installed, and the message names the app, not the file.
    fs::remove(source() / "Contents" / "MacOS" / "Electron");
    const auto error = caught<LauncherError>([&] { ensure(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Electron 30.10.1 is not installed (missing " + source().string() + ").");
    EXPECT_FALSE(fs::exists(target("30.10.1")));
}

TEST_F(AdHocTest, AWrapperLinkedOutOfTheCopyIsNotWrittenThrough) {
    // An app whose Contents is a link: the copy keeps the link, and patching it would write into the installed app.
    const fs::path real = source().parent_path() / "Real.app";
    // source() resolves the package's link and not the app, so it still gives the same path after
    // the rename.
    fs::rename(source(), real);
    fs::create_directories(source());
    fs::create_directory_symlink(real / "Contents", source() / "Contents");
    EXPECT_TRUE(caught<PlatformError>([&] { build(); }));
    // The error isn't enough: the list behind the link must still have its first bytes, so the
    // refusal came before a write.
    EXPECT_EQ(test::readFile(real / "Contents" / "Info.plist"), test::kXmlInfoPlist);
    EXPECT_FALSE(fs::exists(target("30.10.1")));
}
