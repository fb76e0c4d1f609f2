// The engine runtime with no app release key pinned, and a stand-in for code signing.
#include "engine_fixture.h"

#include "base/text.h"
#include "foundation/shell.h"
#include "support/fake_code_signing.h"
#include "support/fifo_guard.h"
#include "support/file_mode.h"
#include "support/planted_file.h"

using namespace kestro;
using kestro::test::ArchiveEntry;
using kestro::test::caught;
using kestro::test::engineBinary;
using kestro::test::EngineRuntimeTest;
using kestro::test::LogCapture;
using kestro::test::modeOf;
using kestro::test::ScopedEnv;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string kNoEngine = "This version of Kestro has no Vark engine for linux-x64.";

class EngineTest : public EngineRuntimeTest {
protected:
    void SetUp() override {
        EngineRuntimeTest::SetUp();
        // The fake is shared by the whole process; without the reset, verified() could still list
        // the checks of earlier tests.
        test::fakeCodeSigning().reset();
    }
};

}  // namespace

TEST_F(EngineTest, ACheckoutWithoutTheEngineHostHasNoVarkAppEvenWithALocalBinary) {
    pinEngine("1.0.0", serveBare(engineBinary(1)));
    removeQuietly(Install::engineHostEntry(paths));
    test::writeFile(dir / "local" / "kestro-engine", engineBinary(2));
    fs::permissions(dir / "local" / "kestro-engine", fs::perms(0755));

    EXPECT_FALSE(Install::engineAvailable(paths));
    // First with the pin alone, then with a local binary that could run: neither gets past the
    // check for the host.
    for (const std::optional<std::string>& local : {std::optional<std::string>(), std::optional<std::string>((dir / "local" / "kestro-engine").string())}) {
        const auto error = caught<LauncherError>([&] { ensure(local); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "This version of Kestro has no Vark app (" +
                                            Install::engineHostEntry(paths).string() + " is missing).");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(EngineTest, ALocalBinaryIsUsedAsItIsWhenItCanRun) {
    test::writeFile(dir / "local" / "kestro-engine", engineBinary(1));
    fs::permissions(dir / "local" / "kestro-engine", fs::perms(0755));
    test::writeFile(dir / "local" / "not-executable", engineBinary(2));

    // No pin file is written in this test, so a local binary needs none; "local" takes the place
    // of the version.
    EXPECT_EQ(ensure((dir / "local" / "kestro-engine").string()),
              (Install::ReadyRuntime{dir / "local" / "kestro-engine", "local"}));
    const auto error = caught<LauncherError>([&] { ensure((dir / "local" / "not-executable").string()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), (dir / "local" / "not-executable").string() + " is not an executable kestro-engine.");
    // Neither call made the runtimes folder: a local binary is used from where it lies, not
    // copied.
    EXPECT_FALSE(fs::exists(runtimes()));
    EXPECT_TRUE(steps.empty());
}

TEST_F(EngineTest, APinFileWithoutACompleteEngineAssetHasNoVarkEngine) {
    // Complete and of the right types, so that the cases built from it fail for the one thing they
    // change. Nothing is fetched from the url.
    const json asset{{"url", "http://127.0.0.1:1/engines/x"}, {"sha256", std::string(64, 'a')}};
    const auto engine = [&](const json& version, const json& assets) {
        return json{{"kestroEngine", {{"version", version}, {"assets", assets}}}};
    };
    json noSha = asset;
    noSha.erase("sha256");
    json numberUrl = asset;
    numberUrl["url"] = 1;
    json shaArray = asset;
    shaArray["sha256"] = json::array();
    const std::pair<const char*, std::optional<json>> cases[] = {
        {"no pin file", std::nullopt},
        {"no kestroEngine", json{{"bun", json::object()}}},
        {"a version that is a number", engine(1, {{Pins::platformKey, asset}})},
        {"assets that are a list", engine("1.0.0", json::array({asset}))},
        {"only another platform", engine("1.0.0", {{"darwin-x64", asset}})},
        {"an asset without sha256", engine("1.0.0", {{Pins::platformKey, noSha}})},
        {"a url that is a number", engine("1.0.0", {{Pins::platformKey, numberUrl}})},
        {"a sha256 that is a list", engine("1.0.0", {{Pins::platformKey, shaArray}})},
    };
    for (const auto& [what, pins] : cases) {
        // Clears what the pass before wrote, so that a case without pins can't find an older pin
        // file.
        removeQuietly(Install::appPinFile(paths));
        if (pins) test::writeAppPins(paths, *pins);
        EXPECT_FALSE(Install::engineAvailable(paths)) << what;
        const auto error = caught<LauncherError>([&] { ensure(); });
        ASSERT_TRUE(error) << what;
        EXPECT_EQ(error->description(), kNoEngine) << what;
    }
    // Cut-off JSON has to count as no engine too, and engineAvailable must not throw for it.
    test::writeFile(Install::appPinFile(paths), "{\"kestroEngine\":");
    EXPECT_FALSE(Install::engineAvailable(paths));

    // The url is not checked for availability, only for the install.
    json notUrl = asset;
    // Still a string, so it passes where the number above was refused; ensure then turns it down
    // with the same text as for an absent engine.
    notUrl["url"] = "no url at all";
    test::writeAppPins(paths, engine("1.0.0", {{Pins::platformKey, notUrl}}));
    EXPECT_TRUE(Install::engineAvailable(paths));
    const auto error = caught<LauncherError>([&] { ensure(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), kNoEngine);
    EXPECT_FALSE(fs::exists(runtimes()));
}

TEST_F(EngineTest, VersionsAndNamesThatAreNotPlainAreRefusedBeforeAnyDownload) {
    const json asset = serveBare(engineBinary(1));
    // Works on a copy, so the url and the hash stay valid and the entry is refused for the one
    // name it changes.
    const auto with = [&](const char* key, const char* value) {
        json changed = asset;
        changed[key] = value;
        return changed;
    };
    // The version becomes part of a folder name under runtimes/. Taken as it is,
    // "1.0/../../../escaped" would give runtimes/kestro-engine-1.0/../../../escaped: the three
    // steps up lead to runtimes, to the root and to the test's own folder, hence the check for dir
    // / "escaped" at the end.
    const std::tuple<const char*, std::string, json> cases[] = {
        {"two dots in a row", "1..0", asset},
        {"a leading dot", ".1", asset},
        {"64 characters", std::string(64, '1'), asset},
        {"a slash", "1.0/../../../escaped", asset},
        {"an app with a slash", "1.0.0", with("app", "x/y.app")},
        {"an app of two dots", "1.0.0", with("app", "..")},
        {"a member leaving the archive", "1.0.0", with("member", "../x")},
        {"an absolute member", "1.0.0", with("member", "/bin/sh")},
    };
    for (const auto& [what, version, entry] : cases) {
        pinEngine(version, entry);
        const auto error = caught<LauncherError>([&] { ensure(); });
        ASSERT_TRUE(error) << what;
        // The text names the version even when the app or the member is at fault: "../x" is
        // reported with version 1.0.0.
        EXPECT_EQ(error->description(), "kestro-engine's version " + version + " or archive member is not a plain name.")
            << what;
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(runtimes()));
    EXPECT_FALSE(fs::exists(dir / "escaped"));
}

TEST_F(EngineTest, EachFormEndsAsARecordedExecutable) {
    const std::string binary = engineBinary(7);
    struct Case {
        const char* form;
        json asset;
        fs::path binary;  // under the engine folder
    };
    Case cases[] = {
        {"bare", serveBare(binary), "kestro-engine"},
        {"member", serveMember(binary), "kestro-engine"},
        {"app", serveApp(binary, true), "Engine.app/Contents/MacOS/kestro-engine"},
    };
    // A pinned hash in upper case must match as well; the record below is expected in lower case
    // whatever the pin had.
    cases[1].asset["sha256"] = asciiUpper(cases[1].asset["sha256"].get<std::string>());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        // All three cases use version 2.0.0, so an engine left from the pass before could be taken
        // as it is, with nothing downloaded.
        removeQuietly(runtimes());
        steps.clear();
        pinEngine("2.0.0", c.asset);
        EXPECT_TRUE(Install::engineAvailable(paths));

        LogCapture log;
        const Install::ReadyRuntime ready = ensure();
        EXPECT_EQ(ready, (Install::ReadyRuntime{engineDir("2.0.0") / c.binary, "2.0.0"}));
        EXPECT_EQ(test::readFile(ready.bin), binary);
        EXPECT_EQ(modeOf(ready.bin), 0755u);
        const std::string pin = asciiLower(c.asset["sha256"].get<std::string>());
        EXPECT_EQ(record("2.0.0"), pin + "\n" + Sha256::hex(binary) + "\n");
        // For the zip forms the two lines of the record differ, as the pin is the archive's hash.
        if (std::string(c.form) == "bare") {
            EXPECT_EQ(pin, Sha256::hex(binary));
        }
        EXPECT_EQ(steps, std::vector<std::string>{"Getting things ready\u2026"});
        const auto lines = log.messages("install: ");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "install: downloading kestro-engine 2.0.0 from " + c.asset["url"].get<std::string>());
        // Named as what it is, not by the file it is staged in.
        const std::string file = std::string(c.form) == "bare" ? "kestro-engine-2.0.0" : "kestro-engine-2.0.0.zip";
        EXPECT_EQ(log.messages("install: " + file + " from 127.0.0.1 (").size(), 1u);
        EXPECT_EQ(lines.back(), "install: kestro-engine 2.0.0 ready");
        EXPECT_FALSE(fs::exists(download("2.0.0")));
        EXPECT_FALSE(fs::exists(unpacked("2.0.0")));
        EXPECT_EQ(Shell::run(ready.bin.string(), {}, std::nullopt, {}).stdout, "engine 7\n");
    }
    // The app form's signature was checked against the requirement, at the unpacked bundle.
    ASSERT_EQ(test::fakeCodeSigning().verified().size(), 1u);
    // This is the staging folder, not the engine's final one: a bundle that fails the check does
    // not get that far.
    EXPECT_EQ(test::fakeCodeSigning().verified()[0], unpacked("2.0.0") / "Engine.app");
}

TEST_F(EngineTest, AnAppThatFailsItsSignatureCheckLeavesNothingBehindUnlessTheUserOptedIn) {
    const std::string binary = engineBinary(3);
    pinEngine("3.0.0", serveApp(binary, false));
    const auto error = caught<LauncherError>([&] { ensure(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "kestro-engine's signature check failed: " +
                                        (unpacked("3.0.0") / "Engine.app").string() +
                                        ": code object is not signed at all");
    EXPECT_FALSE(fs::exists(engineDir("3.0.0")));
    EXPECT_FALSE(fs::exists(download("3.0.0")));
    EXPECT_FALSE(fs::exists(unpacked("3.0.0")));

    // Forgets the check of the failed try, so that the last line speaks of the second try alone.
    test::fakeCodeSigning().reset();
    const ScopedEnv optIn("KESTRO_LAUNCHER_UNSIGNED_ELECTRON", "1");
    EXPECT_EQ(test::readFile(ensure().bin), binary);
    // The opt-in skips the check altogether; it does not run it and ignore the answer.
    EXPECT_TRUE(test::fakeCodeSigning().verified().empty());
}

TEST_F(EngineTest, ABinaryThatIsALinkOrLiesBehindOneIsNeverTakenFromOutsideTheArchive) {
    // What the archive's links point at, beside the root: a private file and a signed engine app.
    const fs::path outside = dir / "outside";
    test::writeFile(outside / "secret", "private\n");
    fs::permissions(outside / "secret", fs::perms(0600));
    const fs::path app = outside / "Engine.app";
    test::writeFile(app / "Contents" / "MacOS" / "kestro-engine", engineBinary(5));
    fs::permissions(app / "Contents" / "MacOS" / "kestro-engine", fs::perms(0755));
    // The app outside carries the file that marks a bundle as signed, so its signature would pass.
    // The refusal has to come from the link, not from the signature.
    test::writeFile(app / "Contents" / "_CodeSignature" / "test-requirement", ElectronIdentity::requirement());
    struct Case {
        const char* form;
        json asset;
        std::string name;  // in the error
    };
    // One link for each way out: the member itself, a folder on the way to it, and the bundle. All
    // point at absolute paths that exist, so following one would find a real file.
    const Case cases[] = {
        {"member", serve(zipOf({ArchiveEntry::symlink("kestro-engine", (outside / "secret").string())}),
                         {{"member", "kestro-engine"}}),
         "kestro-engine"},
        {"member behind a folder link", serve(zipOf({ArchiveEntry::symlink("bin", (app / "Contents" / "MacOS").string())}),
                                              {{"member", "bin/kestro-engine"}}),
         "bin/kestro-engine"},
        {"app", serve(zipOf({ArchiveEntry::symlink("Engine.app", app.string())}), {{"app", "Engine.app"}}),
         "Engine.app/Contents/MacOS/kestro-engine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        pinEngine("4.0.0", c.asset);
        const auto error = caught<LauncherError>([&] { ensure(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "Could not unpack kestro-engine: " + c.name + " is not a file in the archive");
        EXPECT_FALSE(fs::exists(engineDir("4.0.0")));
        EXPECT_FALSE(fs::exists(download("4.0.0")));
        EXPECT_FALSE(fs::exists(unpacked("4.0.0")));
        // Making the member executable through the link would have changed this mode, and moving
        // the target would have taken the file away.
        EXPECT_EQ(modeOf(outside / "secret"), 0600u);
        EXPECT_EQ(test::readFile(app / "Contents" / "MacOS" / "kestro-engine"), engineBinary(5));
    }
    EXPECT_TRUE(test::fakeCodeSigning().verified().empty());
}

TEST_F(EngineTest, WithNoKeyPinnedAndNoRecordEngagedAPresentEngineIsUsedUnchecked) {
    pinEngine("1.0.0", serveBare(engineBinary(1)));
    // Engine 99 is not the pinned engine 1, and the record fits neither, so its use shows that
    // neither the pin nor the record is compared in this state.
    test::writeFile(engineDir("1.0.0") / "kestro-engine", engineBinary(99));
    fs::permissions(engineDir("1.0.0") / "kestro-engine", fs::perms(0755));
    test::writeFile(engineDir("1.0.0") / ".sha256", "wrong\nrecord\n");

    LogCapture log;
    EXPECT_EQ(test::readFile(ensure().bin), engineBinary(99));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(log.messages().empty());
    EXPECT_EQ(record("1.0.0"), "wrong\nrecord\n");
}

// Only a download needs the engine's URL: an engine in place starts without
// parsing it, so without loading the network library to.
TEST_F(EngineTest, AnEngineInPlaceIsUsedWithoutLoadingTheNetworkLibrary) {
    // On Linux this file lists what is mapped into the process, shared libraries among them, so
    // its text tells whether libcurl has been loaded.
    const auto curlMapped = [] { return test::readFile("/proc/self/maps").find("/libcurl.so") != std::string::npos; };
    const std::string binary = engineBinary(7);
    pinEngine("7.0.0", serveBare(binary));
    test::writeFile(engineDir("7.0.0") / "kestro-engine", binary);
    fs::permissions(engineDir("7.0.0") / "kestro-engine", fs::perms(0755));
    // The test needs a process in which nothing has loaded libcurl yet; a library left mapped by
    // an earlier test in the same process would fail it here.
    ASSERT_FALSE(curlMapped());
    EXPECT_EQ(test::readFile(ensure().bin), binary);
    EXPECT_FALSE(curlMapped());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(EngineTest, WithTheRecordEngagedOnlyAnEngineItsRecordVouchesForIsUsed) {
    const std::string binary = engineBinary(4);
    const json asset = serveMember(binary);
    pinEngine("4.0.0", asset);
    // Installs the engine and writes its record before the record is engaged; the cases then
    // change that install.
    ensure();
    const std::string pin = asset["sha256"];
    const std::string installed = record("4.0.0");
    test::engageRecord(paths);

    struct Case {
        const char* what;
        std::function<void()> change;
        std::optional<std::string> reason;  // none: the engine is used as it is
    };
    // The cases run in order on one folder. A refused one ends with a fresh download that restores
    // the engine and its record, which is the state the next one starts from.
    const Case cases[] = {
        {"a record that matches", [] {}, std::nullopt},
        {"a record with empty lines and upper case", [&] {
             // The lines read as empty, pin, empty, hash, with no newline at the end: empty lines
             // are skipped and case is ignored, so the two that are left match.
             test::writeFile(engineDir("4.0.0") / ".sha256", "\n" + asciiUpper(pin) + "\n\n" + asciiUpper(Sha256::hex(binary)));
         }, std::nullopt},
        {"no record", [&] { removeQuietly(engineDir("4.0.0") / ".sha256"); }, "no record of where it came from"},
        {"a record that can't be read", [&] {
             // A folder in the record's place can't be read as a file. It counts as no record, and
             // the new download has to replace it with a file.
             removeQuietly(engineDir("4.0.0") / ".sha256");
             fs::create_directories(engineDir("4.0.0") / ".sha256");
         }, "no record of where it came from"},
        {"a record of another pin", [&] {
             test::writeFile(engineDir("4.0.0") / ".sha256", Sha256::hex("other") + "\n" + Sha256::hex(binary) + "\n");
         }, "it changed or came from elsewhere"},
        {"a changed binary", [&] {
             // The record still names the right pin, so the binary's own hash has to be compared
             // as well.
             test::writeFile(engineDir("4.0.0") / "kestro-engine", engineBinary(5));
         }, "it changed or came from elsewhere"},
        {"a record of one line", [&] { test::writeFile(engineDir("4.0.0") / ".sha256", pin + "\n"); },
         "it changed or came from elsewhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        server.clearLog();
        LogCapture log;
        EXPECT_EQ(test::readFile(ensure().bin), binary);
        EXPECT_EQ(server.requests().size(), c.reason ? 1u : 0u);
        if (c.reason) {
            EXPECT_EQ(log.messages("install: kestro-engine 4.0.0 here"),
                      std::vector<std::string>{"install: kestro-engine 4.0.0 here is not the one " + pin.substr(0, 12) +
                                               " pins (" + *c.reason + "); downloading it again"});
            EXPECT_EQ(record("4.0.0"), installed);
        }
    }
}

TEST_F(EngineTest, ARecordThatIsNoFileOfItsOwnIsNeverWaitedOnReadWholeOrWrittenThrough) {
    const std::string binary = engineBinary(4);
    const json asset = serveMember(binary);
    pinEngine("4.0.0", asset);
    ensure();
    const std::string installed = record("4.0.0");
    test::engageRecord(paths);
    const fs::path outside = dir / "outside" / "user-file";
    test::writeFile(outside, "a file of the user's\n");
    const fs::path file = engineDir("4.0.0") / ".sha256";

    for (const test::Planted kind : test::kEveryPlanted) {
        SCOPED_TRACE(test::describe(kind));
        test::plant(file, kind, outside, dir / "outside" / "missing");
        server.clearLog();
        // A peak does not fall again, so reading a large record whole would show as a rise over
        // this value.
        const long before = test::ownPeakKilobytes();
        bool waited = false;
        // Opening a named pipe that has no writer blocks the reader, so ensure runs under a guard
        // that reports such a wait through the flag.
        const std::string used = test::withoutWaitingOn({file}, waited, [&] { return test::readFile(ensure().bin); });
        EXPECT_FALSE(waited);
        EXPECT_LT(test::ownPeakKilobytes(), before + test::kMoreThanUsualKilobytes);
        // Taken as no record, or one that names nothing: the engine comes again and is recorded anew.
        EXPECT_EQ(used, binary);
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(record("4.0.0"), installed);
        EXPECT_EQ(test::readFile(outside), "a file of the user's\n");
        EXPECT_FALSE(fs::exists(dir / "outside" / "missing"));
    }
}

TEST_F(EngineTest, ACutDownloadResumesWithRange) {
    // The padding alone is 65536 bytes, well past the 20000 after which the server cuts the
    // download.
    const std::string binary = engineBinary(6, 64 * 1024);
    const json asset = serveBare(binary);
    // Takes the place of the route that serve() made: the same file, but cut once, so the second
    // try can get the rest.
    server.route(pathOf(asset), {{"file", (dir / "served" / "0").string()}, {"fault", "cut"}, {"after", 20000}, {"times", 1}});
    pinEngine("6.0.0", asset);

    const auto error = caught<RetryableError>([&] { ensure(); });
    ASSERT_TRUE(error);
    // The part received is kept for the next try but is not put in place as an engine.
    EXPECT_FALSE(fs::exists(engineDir("6.0.0") / "kestro-engine"));
    server.clearLog();
    EXPECT_EQ(test::readFile(ensure().bin), binary);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Offsets start at 0, so after 20000 bytes the first one still wanted is byte 20000.
    EXPECT_EQ(requests[0].header("range"), "bytes=20000-");
    EXPECT_FALSE(fs::exists(download("6.0.0")));
}

TEST_F(EngineTest, AFailingPrefetchIsOnlyLoggedAndTheForegroundInstallsAfterIt) {
    const std::string binary = engineBinary(8);
    const json asset = serveBare(binary);
    // It fails once, so that the prefetch uses the failure up and the foreground's request
    // succeeds.
    server.route(pathOf(asset), {{"status", 500}, {"times", 1}});
    pinEngine("8.0.0", asset);

    LogCapture log;
    Install::prefetchEngine(paths);
    EXPECT_EQ(test::readFile(ensure().bin), binary);
    const auto lines = log.messages("install: early kestro-engine download failed (");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("); trying again")) << lines[0];
    // One step for two tries: the prefetch reports none, so this one comes from the foreground.
    EXPECT_EQ(steps, std::vector<std::string>{"Getting things ready\u2026"});
}

TEST_F(EngineTest, APrefetchWithoutAPinnedEngineOnlyLogsWhy) {
    LogCapture log;
    Install::prefetchEngine(paths);
    // This works because the prefetch holds the lock by the time prefetchEngine returns; otherwise
    // the test could get the lock first and find the log still empty.
    const std::lock_guard waited(Install::engineLock());  // the prefetch has ended
    EXPECT_EQ(log.messages("install: "),
              std::vector<std::string>{"install: early kestro-engine download failed (" + kNoEngine + "); trying again"});
}

TEST_F(EngineTest, APrefetchOfAnAssetHoldsTheLockBeforeItReturnsAndTheForegroundFindsItsWork) {
    const std::string binary = engineBinary(9);
    const json asset = serveMember(binary);
    // The delay keeps the prefetch busy while the lock is tried below.
    server.route(pathOf(asset), {{"file", (dir / "served" / "0").string()}, {"delay", 0.3}});
    pinEngine("9.0.0", asset);

    Install::prefetchEngineAsset(paths, "9.0.0", asset);
    const bool free = Install::engineLock().try_lock();
    // Gives the lock back if it was free, so that ensure() can take it and the test fails at the
    // next line instead of hanging.
    if (free) Install::engineLock().unlock();
    EXPECT_FALSE(free);
    // ensure() waits for the prefetch to end and then finds the engine installed, which is why it
    // reports no step and makes no request.
    EXPECT_EQ(test::readFile(ensure().bin), binary);
    EXPECT_TRUE(steps.empty());  // the prefetch did the download
    EXPECT_EQ(server.requests().size(), 1u);
}
