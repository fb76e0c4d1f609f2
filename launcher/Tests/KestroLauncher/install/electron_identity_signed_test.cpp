// The maker's signed copies: finding, downloading and checking them, the
// resolution's order, the background retry and the early download, against
// a loopback server and a stand-in for code signing.
#include "electron_fixture.h"

#include "base/text.h"
#include "foundation/deployment.h"
#include "support/fake_code_signing.h"

using namespace kestro;
using kestro::test::caught;
using kestro::test::LogCapture;
using kestro::test::ScopedEnv;
namespace fs = std::filesystem;

namespace {

// The opt-in is unset by the base, so a resolution has signed copies alone to choose from unless a
// test sets it. The routes a test adds decide what can be had, and an unrouted path answers 404.
// The same install is reached through ensure(), which falls back on failure, takeInSigned(), which
// throws, retryDownload(), which logs and returns false, and prefetch(), which works in the
// background under installLock().
class SignedTest : public test::ElectronIdentityTest {
protected:
    void SetUp() override {
        ElectronIdentityTest::SetUp();
        test::fakeCodeSigning().reset();
    }

    // Everything in the version's folder: names, and the bytes of files.
    std::map<std::string, std::string> snapshot(const std::string& version) {
        std::map<std::string, std::string> out;
        // A missing folder gives the same empty map as an empty one, so an empty snapshot means
        // that nothing was kept, whether or not the folder was made.
        if (!fs::exists(folder(version))) return out;
        // Paths are relative and sorted by the map, so two snapshots compare equal whatever order
        // the folder is walked in.
        for (const auto& entry : fs::recursive_directory_iterator(folder(version)))
            out[fs::relative(entry.path(), folder(version)).string()] =
                entry.is_regular_file() ? test::readFile(entry.path()) : "";
        return out;
    }

    // The app's own list of dependencies, which prefetch() reads for the version; ensure() goes by
    // the installed package instead.
    void writePackage(const nlohmann::json& package) { test::writeFile(paths.app() / "package.json", package.dump()); }
    static nlohmann::json electronDependency(const std::string& version) {
        return {{"dependencies", {{"electron", version}}}};
    }
};

}  // namespace

TEST_F(SignedTest, AMissingCopyIsDownloadedCheckedAndRecordedAndThenUsedWithoutAWord) {
    const std::string sha = serveSigned("30.10.1", signedZip());
    LogCapture log;
    EXPECT_EQ(ensure(), (ElectronIdentity::Resolved{target("30.10.1"), std::nullopt}));

    EXPECT_EQ(test::readFile(target("30.10.1") / "Contents" / "MacOS" / "Electron"), "signed electron\n");
    // Written out instead of taken from signedRecord(), so that a change of the format shows here:
    // copies are recognised by these exact bytes, and a new form would make the ones on disk
    // unusable.
    EXPECT_EQ(test::readFile(record("30.10.1")), R"({"electron":"30.10.1","signed":true})");
    EXPECT_EQ(test::fakeCodeSigning().verified(), std::vector<fs::path>{folder("30.10.1") / "signed.partial" / "Kestro.app"});
    // The pointer's digest names the folder of the archive, and with a pointer there is no request
    // for the fallback digest.
    EXPECT_EQ(requested(), (std::vector<std::string>{path("30.10.1", pointerName()),
                                                     path("30.10.1", sha + "/Kestro-linux-x64.zip")}));
    EXPECT_EQ(steps, std::vector<std::string>{"Setting up Kestro.app\u2026"});
    EXPECT_EQ(log.messages("identity: "),
              (std::vector<std::string>{"identity: downloading signed Kestro.app for Electron 30.10.1",
                                        "identity: " + target("30.10.1").string() + " ready (Developer ID)"}));
    // Only the copy and its record stay.
    std::vector<std::string> names;
    // Names without a slash are the top level, so leftovers such as signed.partial would show. The
    // map puts "Kestro.app" first because capitals sort before small letters.
    for (const auto& [name, bytes] : snapshot("30.10.1"))
        if (name.find('/') == std::string::npos) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Kestro.app", "identity.json"}));

    server.clearLog();
    steps.clear();
    test::fakeCodeSigning().reset();
    LogCapture again;
    // The record and the executable are enough now: the signature isn't checked again, and the
    // server isn't needed.
    EXPECT_EQ(ensure(), (ElectronIdentity::Resolved{target("30.10.1"), std::nullopt}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(again.messages().empty());
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(test::fakeCodeSigning().verified().empty());
}

TEST_F(SignedTest, ARecordThatIsNotExactlyTheSignedOneMeansNoCopy) {
    placeSignedCopy("30.10.1");
    EXPECT_EQ(ElectronIdentity::signedCopy(paths, "30.10.1"), target("30.10.1"));
    // The first two hold the same JSON as a valid record and differ in bytes alone.
    const std::pair<const char*, std::function<void()>> spoilers[] = {
        {"a line break after it", [&] { test::writeFile(record("30.10.1"), ElectronIdentity::signedRecord("30.10.1") + "\n"); }},
        {"spaces in it", [&] { test::writeFile(record("30.10.1"), R"({"electron": "30.10.1", "signed": true})"); }},
        {"another version's", [&] { test::writeFile(record("30.10.1"), ElectronIdentity::signedRecord("30.10.2")); }},
        {"an ad-hoc one", [&] { test::writeFile(record("30.10.1"), ElectronIdentity::adHocRecord("30.10.1", "none")); }},
        {"no record", [&] { fs::remove(record("30.10.1")); }},
        {"a folder for a record", [&] {
             fs::remove(record("30.10.1"));
             fs::create_directory(record("30.10.1"));
         }},
        {"no Electron in the copy", [&] { fs::remove(target("30.10.1") / "Contents" / "MacOS" / "Electron"); }},
    };
    for (const auto& [what, spoil] : spoilers) {
        // A folder in the record's place would stop the next record from being written, so the
        // version's folder is cleared before each case.
        removeQuietly(folder("30.10.1"));
        placeSignedCopy("30.10.1", "old copy\n");
        spoil();
        EXPECT_EQ(ElectronIdentity::signedCopy(paths, "30.10.1"), std::nullopt) << what;
    }
    // The resolution then downloads it again.
    serveSigned("30.10.1", signedZip());
    EXPECT_EQ(ensure().app, target("30.10.1"));
    EXPECT_EQ(test::readFile(target("30.10.1") / "Contents" / "MacOS" / "Electron"), "signed electron\n");
    EXPECT_EQ(test::readFile(record("30.10.1")), ElectronIdentity::signedRecord("30.10.1"));
}

TEST_F(SignedTest, ThePointerNamesTheArchiveAndOnlyItsAbsenceLeadsToTheFallback) {
    // No archive is fetched here, so the digest can be of any bytes.
    const std::string sha = Sha256::hex("archive bytes");
    const std::string folderUrl = base() + "/30.10.1/";
    struct Case {
        const char* what;
        nlohmann::json pointer;   // the pointer's route
        nlohmann::json fallback;  // the fallback digest file's route; null: none
        std::optional<ElectronIdentity::SignedBuild> build;
        std::string error;
        bool fallbackAsked;
    };
    // Space around the digest is dropped and capitals are made small, but other text beside it is
    // refused, even the archive's name. With a pointer the archive lies under its digest; with the
    // fallback it lies beside the pointer. The failing server has a good fallback on purpose: a
    // 500, unlike a 404, must not lead to it.
    const Case cases[] = {
        {"the digest in upper case with a line break", {{"body", asciiUpper(sha) + "\n"}}, nullptr,
         ElectronIdentity::SignedBuild{sha, folderUrl + sha + "/Kestro-linux-x64.zip"}, "", false},
        {"a digest with the archive's name after it", {{"body", sha + "  Kestro-linux-x64.zip\n"}}, nullptr, std::nullopt,
         "Kestro-linux-x64.current.sha256 isn't a checksum.", false},
        {"63 digits", {{"body", sha.substr(1)}}, nullptr, std::nullopt,
         "Kestro-linux-x64.current.sha256 isn't a checksum.", false},
        {"a server failure", {{"status", 500}, {"body", sha}}, {{"body", sha}}, std::nullopt,
         "HTTP 500 for Kestro-linux-x64.current.sha256", false},
        {"forbidden", {{"status", 403}}, nullptr, std::nullopt,
         "HTTP 403 for Kestro-linux-x64.current.sha256", false},
        {"no pointer: the fallback pins the archive beside it", {{"status", 404}}, {{"body", " " + sha + "\r\n"}},
         ElectronIdentity::SignedBuild{sha, folderUrl + "Kestro-linux-x64.zip"}, "", true},
        {"no pointer and no fallback", {{"status", 404}}, {{"status", 404}}, std::nullopt,
         "HTTP 404 for Kestro-linux-x64.zip.sha256", true},
        {"no pointer and a fallback failing", {{"status", 404}}, {{"status", 503}}, std::nullopt,
         "HTTP 503 for Kestro-linux-x64.zip.sha256", true},
        {"no pointer and a fallback that isn't a digest", {{"status", 404}}, {{"body", "sha256:" + sha}}, std::nullopt,
         "Kestro-linux-x64.zip.sha256 isn't a checksum.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.reset();
        server.route(path("30.10.1", pointerName()), c.pointer);
        if (!c.fallback.is_null()) server.route(path("30.10.1", "Kestro-linux-x64.zip.sha256"), c.fallback);
        if (c.build) {
            EXPECT_EQ(ElectronIdentity::signedBuild("30.10.1", "Kestro-linux-x64.zip"), *c.build);
        } else {
            const auto error = caught<LauncherError>([&] { ElectronIdentity::signedBuild("30.10.1", "Kestro-linux-x64.zip"); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->description(), c.error);
        }
        std::vector<std::string> expected{path("30.10.1", pointerName())};
        if (c.fallbackAsked) expected.push_back(path("30.10.1", "Kestro-linux-x64.zip.sha256"));
        EXPECT_EQ(requested(), expected);
    }
}

TEST_F(SignedTest, TheArchiveComesFromWhereThePointerSaysInLowerCase) {
    const std::string zip = signedZip();
    // The digest in capitals would name a folder that isn't served, so the download works because
    // the URL is built from the lowercase form.
    const std::string sha = serveSigned("30.10.1", zip, asciiUpper(Sha256::hex(zip)) + "\n");
    EXPECT_EQ(ensure().app, target("30.10.1"));
    EXPECT_EQ(requested().back(), path("30.10.1", sha + "/Kestro-linux-x64.zip"));
}

TEST_F(SignedTest, TheBaseComesFromTheEnvironmentElseFromTheReleasesBase) {
    EXPECT_EQ(ElectronIdentity::signedBase(), base());
    {
        const ScopedEnv padded("KESTRO_LAUNCHER_ELECTRON_IDENTITY_URL", "\t" + base() + "/ \n");
        EXPECT_EQ(ElectronIdentity::signedBase(), base() + "/");  // a slash at the end is kept
        // The pieces are joined as they are.
        const std::string sha = Sha256::hex("archive");
        // The base "/ei/" and then "/30.10.1/" give "/ei//30.10.1/", so the route needs both
        // slashes.
        server.route("/ei//30.10.1/" + pointerName(), {{"body", sha}});
        EXPECT_EQ(ElectronIdentity::signedBuild("30.10.1", "Kestro-linux-x64.zip").zip,
                  base() + "//30.10.1/" + sha + "/Kestro-linux-x64.zip");
    }
    // A value of nothing but space counts as unset.
    for (const std::optional<std::string>& blank : {std::optional<std::string>(" \n\t"), std::optional<std::string>()}) {
        const ScopedEnv unset("KESTRO_LAUNCHER_ELECTRON_IDENTITY_URL", blank);
        EXPECT_EQ(ElectronIdentity::signedBase(), Deployment::releasesURL() + "/electron-identity");
    }
    server.clearLog();
    const ScopedEnv bad("KESTRO_LAUNCHER_ELECTRON_IDENTITY_URL", "not a url");
    const auto error = caught<LauncherError>([&] { ElectronIdentity::signedBuild("30.10.1", "Kestro-linux-x64.zip"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Bad signed bundle URL.");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SignedTest, ACopyThatFailsItsCheckChangesNothing) {
    struct Case {
        const char* what;
        test::CopyOptions copy;
        std::string reason;  // after "Signature check failed: <checked path>: "
    };
    // The digests of these archives match, so it is the signature check that stops them. In the
    // last one the bundle sits a folder too deep: nothing is at the checked path, which reads as
    // not signed.
    const Case cases[] = {
        {"another team", {.requirement = "anchor apple generic and identifier \"com.kestro.app\" and certificate "
                                         "leaf[subject.OU] = \"OTHERTEAM\""},
         "does not satisfy its designated Requirement"},
        {"altered after signing", {.altered = true}, "a sealed resource is missing or invalid"},
        {"ad-hoc signed", {.requirement = "ad-hoc"}, "does not satisfy its designated Requirement"},
        {"not signed", {.requirement = std::nullopt}, "code object is not signed at all"},
        {"no Kestro.app at the top", {.top = "build/Kestro.app"}, "code object is not signed at all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // What was there before: an ad-hoc wrapper with its record.
        removeQuietly(paths.root);
        test::writeFile(target("30.10.1") / "Contents" / "MacOS" / "Electron", "ad-hoc electron\n");
        test::writeFile(record("30.10.1"), ElectronIdentity::adHocRecord("30.10.1", "none"));
        const auto before = snapshot("30.10.1");

        server.reset();
        serveSigned("30.10.1", signedZip(c.copy));
        // Called directly, because ensure() would catch the error and go on to its fallbacks. The
        // empty braces mean that no steps are reported.
        const auto error = caught<LauncherError>([&] {
            ElectronIdentity::takeInSigned(paths, "30.10.1", env, {});
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "Signature check failed: " +
                                            (folder("30.10.1") / "signed.partial" / "Kestro.app").string() + ": " +
                                            c.reason);
        // Equal snapshots also mean that the staging folder and the downloaded archive are gone,
        // as neither was there before.
        EXPECT_EQ(snapshot("30.10.1"), before);
    }
}

TEST_F(SignedTest, ALinkInPlaceOfTheCopyIsNotFollowedIntoPlace) {
    // A signed app elsewhere on this machine, which a link in the archive points at.
    const fs::path elsewhere = dir / "elsewhere" / "Kestro.app";
    test::writeFile(elsewhere / "Contents" / "MacOS" / "Electron", "someone else's\n");
    // The app behind the link meets the requirement, so a check that followed the link would
    // accept it. The refusal must come from the link itself.
    test::markSigned(elsewhere, ElectronIdentity::requirement());
    const fs::path zip = dir / "link.zip";
    test::writeArchive(ArchiveKind::zip, zip, {test::ArchiveEntry::symlink("Kestro.app", elsewhere.string())});
    serveSigned("30.10.1", test::readFile(zip));
    const auto error = caught<LauncherError>([&] { ElectronIdentity::takeInSigned(paths, "30.10.1", env, {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "Signature check failed: " +
                                        (folder("30.10.1") / "signed.partial" / "Kestro.app").string() +
                                        " is a symbolic link");
    // symlink_status looks at the link itself, so a link moved into place would be seen even if
    // its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target("30.10.1"))));
}

TEST_F(SignedTest, ADamagedDownloadOrArchiveKeepsNothingButWhatCanResume) {
    // An archive that is not a zip: the download is checked and then the unpack fails.
    serveSigned("30.10.1", "not a zip at all");
    const auto unpack = caught<LauncherError>([&] { ElectronIdentity::takeInSigned(paths, "30.10.1", env, {}); });
    ASSERT_TRUE(unpack);
    EXPECT_TRUE(unpack->description().starts_with("Could not unpack Kestro-linux-x64.zip: ")) << unpack->description();
    // A complete archive that can't be unpacked is dropped, since it has nothing left to resume.
    EXPECT_TRUE(snapshot("30.10.1").empty());

    // A transfer cut short keeps what came, and the next pass asks for the rest.
    server.reset();
    // The archive must be longer than 50000 bytes for the cut to fall inside it.
    const std::string zip = signedZip({.electron = test::padding(200000, 7)});
    const std::string sha = serveSigned("30.10.1", zip);
    // Replaces the route that serveSigned() made: the same file, cut once after 50000 bytes, so
    // the second try gets through.
    server.route(path("30.10.1", sha + "/Kestro-linux-x64.zip"),
                 {{"file", (dir / "served" / (sha + ".zip")).string()}, {"fault", "cut"}, {"after", 50000}, {"times", 1}});
    EXPECT_TRUE(ElectronIdentity::retryDownload(paths, "30.10.1", env));
    const auto requests = server.requests();
    // The pointer, the cut archive and the rest of it, all within one call.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].header("range"), "");
    // Bytes 0 to 49999 are on disk, so the rest starts at 50000.
    EXPECT_EQ(requests[2].header("range"), "bytes=50000-");
    EXPECT_EQ(test::readFile(target("30.10.1") / "Contents" / "MacOS" / "Electron"), test::padding(200000, 7));
}

TEST_F(SignedTest, TheResolutionPrefersTheSignedCopyThenTheOptInThenAnotherVersionsCopy) {
    // A signed copy that downloads is taken even with the opt-in.
    {
        const ScopedEnv optIn("KESTRO_LAUNCHER_UNSIGNED_ELECTRON", "1");
        serveSigned("30.10.1", signedZip());
        EXPECT_EQ(ensure(), (ElectronIdentity::Resolved{target("30.10.1"), std::nullopt}));
        EXPECT_TRUE(test::fakeCodeSigning().adHoc().empty());
    }

    // 31.0.0 can't be had: the newest other copy on disk stands in, by number, not by text.
    installElectron("31.0.0");
    removeQuietly(folder("30.10.1"));
    // By text 30.9.0 would win and by number 30.100.0, but the latter's record is spoiled below,
    // so 30.10.1 is left.
    placeSignedCopy("30.9.0");
    placeSignedCopy("30.10.1");
    placeSignedCopy("30.100.0");
    test::writeFile(record("30.100.0"), "not signed");
    {
        LogCapture log;
        // Nothing is published for 31.0.0 and the opt-in's scope has ended, so this falls through
        // to the last resort. The result names the version still wanted beside the path of the
        // copy that stands in for it.
        EXPECT_EQ(ensure(), (ElectronIdentity::Resolved{target("30.10.1"), "31.0.0"}));
        EXPECT_EQ(log.messages("identity: ").back(),
                  "identity: keeping the signed Kestro.app for Electron 30.10.1 until 31.0.0 downloads");
    }

    // A record that can't be written after the install counts as no signed copy.
    serveSigned("31.0.0", signedZip());
    // A folder at the record's path lets the download and the check pass and makes the last write
    // fail. Without a record the new copy doesn't count, so the older one is used.
    fs::create_directories(record("31.0.0"));
    EXPECT_EQ(ensure(), (ElectronIdentity::Resolved{target("30.10.1"), "31.0.0"}));
    EXPECT_FALSE(ElectronIdentity::signedCopy(paths, "31.0.0"));

    // Nothing on disk: the failure says why the signed copy wasn't had.
    removeQuietly(paths.root / "bundles");
    server.reset();
    // A refused connection instead of a 404, so the reason comes from the network layer and starts
    // with the host.
    const test::ClosedPort closed;
    const ScopedEnv nowhere("KESTRO_LAUNCHER_ELECTRON_IDENTITY_URL", closed.url("/ei"));
    LogCapture log;
    const auto failure = caught<ElectronIdentity::DownloadFailure>([&] { ensure(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->version(), "31.0.0");
    EXPECT_TRUE(failure->underlying().starts_with("127.0.0.1: ")) << failure->underlying();
    EXPECT_EQ(log.messages("identity: ").back(),
              "identity: signed Kestro.app for Electron 31.0.0 unavailable: " + failure->underlying());
}

TEST_F(SignedTest, TheNewestCopyOnDiskIsTheHighestVersionWithAValidCopy) {
    EXPECT_EQ(ElectronIdentity::newestSignedCopy(paths), std::nullopt);
    // 30.10.1-beta.1, 30.10.1 and 30.010.1 have the same leading numbers, so this also pins their
    // order: the beta first, then 30.10.1 ahead of 30.010.1. By text 4.0.0 would win.
    for (const char* version : {"30.9.0", "30.10.1", "30.10.1-beta.1", "30.010.1", "4.0.0"}) placeSignedCopy(version);
    // Three higher versions that must be passed over: one without a record, one that is a file,
    // and one in a folder with another prefix.
    placeSignedCopy("31.0.0");
    fs::remove(record("31.0.0"));
    test::writeFile(paths.root / "bundles" / "electron-99.0.0", "a file, not a copy");
    test::writeFile(paths.root / "bundles" / "other-100.0.0" / "identity.json", ElectronIdentity::signedRecord("100.0.0"));
    EXPECT_EQ(ElectronIdentity::newestSignedCopy(paths),
              (ElectronIdentity::SignedCopy{target("30.10.1-beta.1"), "30.10.1-beta.1"}));
    removeQuietly(folder("30.10.1-beta.1"));
    EXPECT_EQ(ElectronIdentity::newestSignedCopy(paths), (ElectronIdentity::SignedCopy{target("30.10.1"), "30.10.1"}));
}

TEST_F(SignedTest, ARetryIsDoneOnceTheCopyIsThereAndLogsWhatFailed) {
    placeSignedCopy("30.10.1");
    // A copy on disk makes the retry a success at once, with no request, so repeating it costs no
    // download.
    EXPECT_TRUE(ElectronIdentity::retryDownload(paths, "30.10.1", env));
    EXPECT_TRUE(server.requests().empty());

    LogCapture log;
    EXPECT_FALSE(ElectronIdentity::retryDownload(paths, "31.0.0", env));
    EXPECT_EQ(log.messages("identity: "),
              std::vector<std::string>{"identity: retry for Electron 31.0.0 failed: HTTP 404 for Kestro-linux-x64.zip.sha256"});
    EXPECT_FALSE(fs::exists(folder("31.0.0")));

    serveSigned("31.0.0", signedZip());
    EXPECT_TRUE(ElectronIdentity::retryDownload(paths, "31.0.0", env));
    EXPECT_EQ(ElectronIdentity::signedCopy(paths, "31.0.0"), target("31.0.0"));
}

TEST_F(SignedTest, AnEarlyDownloadHoldsTheLockWhenItReturnsAndTheResolutionThenFindsItsCopy) {
    writePackage(electronDependency("30.10.1"));
    const std::string sha = serveSigned("30.10.1", signedZip());
    // A slow pointer keeps the early download busy after prefetch returned.
    server.route(path("30.10.1", pointerName()), {{"body", sha}, {"delay", 0.3}});

    // prefetch() takes the lock before it returns, and the download lets go of it when done. If
    // the lock were taken later, in the background, a resolution that started right after could
    // slip in first and download the same archive.
    ElectronIdentity::prefetch(paths, env);
    EXPECT_FALSE(ElectronIdentity::installLock().try_lock());
    EXPECT_EQ(ensure(), (ElectronIdentity::Resolved{target("30.10.1"), std::nullopt}));
    // One pointer and one archive request: ensure() waited for the lock and then looked on disk
    // again, instead of downloading a second time.
    EXPECT_EQ(requested(), (std::vector<std::string>{path("30.10.1", pointerName()),
                                                     path("30.10.1", sha + "/Kestro-linux-x64.zip")}));
    EXPECT_TRUE(steps.empty());  // the early download reports nothing

    // With the copy there, nothing starts.
    server.clearLog();
    ElectronIdentity::prefetch(paths, env);
    // A free lock shows that no download runs in the background. It must be let go of again, or
    // the next to wait for it would hang.
    EXPECT_TRUE(ElectronIdentity::installLock().try_lock());
    ElectronIdentity::installLock().unlock();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SignedTest, NoEarlyDownloadWithoutAnExactVersionOrWhenTheEngineRuns) {
    // Published, so a download started by mistake would leave requests behind.
    serveSigned("30.10.1", signedZip());
    // The version becomes part of a URL and of a folder name, so it must be an exact one under
    // "dependencies". "30.10.1/../../x" would lead out of both.
    const std::pair<const char*, std::optional<nlohmann::json>> cases[] = {
        {"no package.json", std::nullopt},
        {"a range", electronDependency("^30.10.1")},
        {"a version with a path", electronDependency("30.10.1/../../x")},
        {"a number", nlohmann::json{{"dependencies", {{"electron", 30}}}}},
        {"only a dev dependency", nlohmann::json{{"devDependencies", {{"electron", "30.10.1"}}}}},
        {"dependencies as a list", nlohmann::json{{"dependencies", nlohmann::json::array({"electron"})}}},
    };
    for (const auto& [what, package] : cases) {
        removeQuietly(paths.app() / "package.json");
        if (package) writePackage(*package);
        ElectronIdentity::prefetch(paths, env);
        EXPECT_TRUE(ElectronIdentity::installLock().try_lock()) << what;
        ElectronIdentity::installLock().unlock();
    }
    // Broken JSON is treated like a missing file: prefetch() doesn't throw.
    test::writeFile(paths.app() / "package.json", "{\"dependencies\":");
    ElectronIdentity::prefetch(paths, env);

    writePackage(electronDependency("30.10.1"));
    {
        const ScopedEnv vark("KESTRO_LAUNCHER_ENGINE", "vark");
        ElectronIdentity::prefetch(paths, env);
        EXPECT_TRUE(ElectronIdentity::installLock().try_lock());
        ElectronIdentity::installLock().unlock();
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(paths.root / "bundles"));

    // Only the exact value "vark" means the engine.
    const ScopedEnv padded("KESTRO_LAUNCHER_ENGINE", " vark");
    ElectronIdentity::prefetch(paths, env);
    // Waits until the download has let go of the lock, so the copy is looked for after it is in
    // place and the download isn't still writing when the fixture goes.
    const std::lock_guard waited(ElectronIdentity::installLock());
    EXPECT_TRUE(ElectronIdentity::signedCopy(paths, "30.10.1"));
}

TEST_F(SignedTest, AFailedEarlyDownloadIsOnlyLogged) {
    // A version with a suffix counts as exact. No route is set, so both digest files give 404.
    writePackage(electronDependency("30.10.1-beta.3"));
    LogCapture log;
    ElectronIdentity::prefetch(paths, env);
    // The failure must be logged before the lock is let go of, since holding the lock is what
    // makes the line certain to be there.
    const std::lock_guard waited(ElectronIdentity::installLock());
    EXPECT_EQ(log.messages("identity: "),
              std::vector<std::string>{
                  "identity: early download for Electron 30.10.1-beta.3 failed: HTTP 404 for Kestro-linux-x64.zip.sha256"});
}
