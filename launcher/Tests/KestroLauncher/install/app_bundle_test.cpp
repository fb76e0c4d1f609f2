/*
 * Runs Install::installBundle against a small signed or unsigned release and checks what ends up
 * on disk, in the log and in the server's request list. The fixture builds an archive, describes
 * it in `release`, and turns that into a manifest that is served over loopback or written beside
 * the archive. An install then reads the manifest, checks its signature and the release record,
 * fetches and unpacks the archive, records a signed release and moves the checkout into place. The
 * failure tests stop this chain at one step each and check that later steps left no trace. Two
 * tests rerun this program as a child process with different pins.
 */
#include "install/app_bundle.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/sha256.h"
#include "foundation/pins.h"
#include "install/engine_runtime.h"
#include "support/archive_builder.h"
#include "support/bundled_self.h"
#include "support/caught.h"
#include "support/log_capture.h"
#include "support/release_signer.h"
#include "support/run_keys.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "trust/app_release.h"

#include <gtest/gtest.h>
#include <random>
#include <regex>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

// Initialising this global registers the environment before main runs, so the key is pinned before
// the first test starts. GoogleTest takes ownership of the object and deletes it.
[[maybe_unused]] const auto* const pinnedRunKey = ::testing::AddGlobalTestEnvironment(new PinnedRunKey);

const std::string kDownloading = "Downloading Kestro\u2026";
const std::string kPlatform(Pins::platformKey);
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kTree = "89abcdef0123456789abcdef0123456789abcdef";
// Well-formed but the digest of no real file: an install only passes the history pack's address
// and digest on, and does not fetch it.
const std::string kHistoryDigest = std::string(64, 'e');

// The fixed seed gives the same bytes on each run. They hardly compress, which keeps the archive
// far above the 1000 bytes that the resume test cuts off as a partial download.
std::string randomBytes(size_t count) {
    std::mt19937 generator(17);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// One call of the engine prefetch callback, kept so that tests can check what would have been
// fetched.
struct Prefetched {
    std::string version;
    nlohmann::json entry;
};

// A release of a small app tree: a manifest beside its archive on a loopback
// server (or in a local folder), signed with this run's pinned key or unsigned.
class AppBundleTest : public ::testing::Test {
protected:
    // The order matters: the archive must be written before it is hashed, and the release carries
    // that hash. The url is relative, so the same release works from the server and from a local
    // folder. A test that changes the archive later has to update both `digest` and the release's
    // sha256.
    explicit AppBundleTest(TestServer::Scheme scheme = TestServer::Scheme::http) : server(scheme) {
        paths.root = dir / "root";
        AppRelease::noteRemote("https://git.example.invalid/kestro/app-source.git");
        archive = dir / "served" / "app.tar.gz";
        fs::create_directories(archive.parent_path());
        writeArchive(ArchiveKind::tarGz, archive,
                     {ArchiveEntry::folder("bin/"), ArchiveEntry::file("bin/run", "#!/bin/sh\n", 0755),
                      ArchiveEntry::file("README.md", "hello\n"), ArchiveEntry::file("noise.bin", randomBytes(65536))});
        digest = sha256File(archive);
        release.commit = kCommit;
        release.tree = kTree;
        release.platforms[kPlatform] = BundlePlatform{digest, "app.tar.gz", "", std::nullopt};
        release.history = HistoryPack{kHistoryDigest, "history.pack", ""};
    }

    // Both manifests are built from `release` as it is at the call, so a test changes the release
    // first and asks for the manifest afterwards. Changes to the returned JSON come after signing.
    nlohmann::ordered_json signedOne() const { return signedManifest(runKeys().key, "release-key", release); }
    nlohmann::ordered_json unsignedOne() const { return unsignedManifest(release); }

    std::string manifestURL() const { return server.url("/m/manifest.json"); }
    void serve(const nlohmann::ordered_json& manifest) { serveText(manifest.dump()); }
    // Takes raw text so that bodies that are not JSON can be served as well. The archive gets its
    // route even where a test expects no request for it. After server.reset() the routes are gone
    // and this has to be called again.
    void serveText(const std::string& body) {
        server.route("/m/manifest.json", {{"body", body}});
        server.route("/m/app.tar.gz", {{"file", archive.string()}});
    }
    // The manifest written beside the archive; its path.
    std::string writeLocal(const nlohmann::ordered_json& manifest) {
        const fs::path file = archive.parent_path() / "manifest.json";
        writeFile(file, manifest.dump());
        return file.string();
    }

    // Asks for branch main and replaces the engine download with a callback that only records its
    // arguments, so no engine is fetched through this helper.
    Install::BundleResult install(const std::string& manifest, bool prefetchEngine = false) {
        return Install::installBundle(
            paths, manifest, "main", prefetchEngine, [this](const std::string& text) { steps.push_back(text); },
            [this](const LauncherPaths&, const std::string& version, const nlohmann::json& entry) {
                prefetched.push_back({version, entry});
            });
    }

    size_t archiveRequests() {
        size_t count = 0;
        // Adds the comparison as 0 or 1.
        for (const auto& request : server.requests()) count += request.path == "/m/app.tar.gz";
        return count;
    }
    std::vector<std::string> archivesKept() const {
        std::vector<std::string> names;
        // With the error code, a missing runtimes folder yields an empty list instead of an
        // exception. The order of the names is unspecified, so compare only lists of at most one
        // name.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(paths.root / "runtimes", error))
            names.push_back(entry.path().filename().string());
        return names;
    }
    // Archives are named by the first 16 digits of their digest, in lower case, which lets a later
    // attempt find the one it already has.
    std::string archiveName() const { return "app-bundle-" + digest.substr(0, 16) + ".tar.gz"; }

    // What a successful install leaves: the files with their executable bit, no staging folder,
    // and no archive, since it is needed only until the checkout is in place.
    void expectCheckoutInPlace() {
        EXPECT_EQ(test::readFile(paths.app() / "README.md"), "hello\n");
        EXPECT_TRUE(isExecutableFile(paths.app() / "bin" / "run"));
        EXPECT_FALSE(fs::exists(paths.appStaging()));
        EXPECT_TRUE(archivesKept().empty());
    }

    // ASSERT macros work only in functions returning void, so a wrong result is reported with
    // ADD_FAILURE and an empty bundle is returned. The test then goes on and its comparisons fail
    // too.
    Install::InstalledBundle installed(const Install::BundleResult& result) {
        const auto* bundle = std::get_if<Install::InstalledBundle>(&result);
        if (bundle == nullptr) {
            ADD_FAILURE() << "no bundle installed";
            return {};
        }
        return *bundle;
    }

    // Members are destroyed in reverse order, so the folder declared first outlives the server
    // that serves files from it.
    TempDir dir;
    TestServer server;
    LauncherPaths paths;
    fs::path archive;
    std::string digest;
    Release release;
    std::vector<std::string> steps;
    std::vector<Prefetched> prefetched;
};

// The certificate setting belongs to the whole process. It is set once the base class has started
// the server, and the destructor resets it before the server and its folder go, so later tests do
// not inherit a path that no longer exists.
class AppBundleOverHttps : public AppBundleTest {
protected:
    AppBundleOverHttps() : AppBundleTest(TestServer::Scheme::https) { netConfig().caFile = server.caFile().string(); }
    ~AppBundleOverHttps() override { netConfig().caFile.reset(); }
};

}  // namespace

TEST_F(AppBundleOverHttps, ASignedBundleEndsInPlaceWithItsReleaseRecorded) {
    serve(signedOne());
    LogCapture log;
    const auto bundle = installed(install(manifestURL()));

    const Install::InstalledBundle::History history{server.url("/m/history.pack"), kHistoryDigest};
    // The tree is known here because the release is signed; the unsigned installs below report
    // none.
    EXPECT_EQ(bundle, (Install::InstalledBundle{kCommit, history, kTree, "main"}));
    expectCheckoutInPlace();
    EXPECT_EQ(steps, std::vector<std::string>{kDownloading});
    EXPECT_EQ(test::readFile(paths.root / "app-release-state"),
              "kestro-app-release-state 1\nkestro main release-key 1700000000000\n");

    const std::string c12 = kCommit.substr(0, 12);
    const auto lines = log.messages();
    // The order of the lines is part of the check: the manifest's signature is verified before the
    // archive is named or downloaded, and the release is accepted before the checkout is moved
    // into place.
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0],
              "release: the app bundle manifest for " + c12 + " verifies (key release-key, generation 1700000000000)");
    EXPECT_EQ(lines[1], "install: app bundle " + c12 + " from " + server.url("/m/app.tar.gz"));
    EXPECT_TRUE(lines[2].starts_with("install: " + archiveName() + " from 127.0.0.1 ")) << lines[2];  // the download's
    EXPECT_EQ(lines[3], "release: " + c12 +
                            " carries a valid post-quantum release signature (kestro-app-bundle, key release-key, "
                            "generation 1700000000000)");
    // The duration differs from run to run, so only its form is checked, such as 0.3s.
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(install: app bundle in place in \d+\.\ds)"))) << lines[4];

    const auto requests = server.requests();
    // The history pack was reported in the result but not requested.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/m/manifest.json");
    EXPECT_EQ(requests[1].path, "/m/app.tar.gz");
}

// The remote cases keep a reference on the manifest's server unless it names another host. The
// query and fragment must be cut off before the last slash is looked for: with "?v=1/2#x/y" the
// folder is still /m/. "//cdn.test" borrows the manifest's scheme, and a file: reference is
// treated as a relative name, so it stays a request to the server.
TEST(AppBundle, ReferencesResolveAgainstTheManifest) {
    const struct {
        std::string manifest, ref, resolved;
    } cases[] = {
        {"https://h.test/m/manifest.json", "a.tar.gz", "https://h.test/m/a.tar.gz"},
        {"https://h.test/m/manifest.json", "sub/a.tar.gz", "https://h.test/m/sub/a.tar.gz"},
        {"https://h.test/m/manifest.json", "http://other.test/a.tar.gz", "http://other.test/a.tar.gz"},
        {"http://h.test:8080/m/manifest.json", "https://other.test/a", "https://other.test/a"},
        // A remote manifest never names a local file: "/" is its server's root.
        {"https://h.test/m/manifest.json", "/etc/a.tar.gz", "https://h.test/etc/a.tar.gz"},
        {"http://h.test:8080/m/manifest.json?v=1/2", "/a.tar.gz", "http://h.test:8080/a.tar.gz"},
        {"https://h.test/m/manifest.json", "//cdn.test/a.tar.gz", "https://cdn.test/a.tar.gz"},
        {"https://h.test/m/manifest.json?v=1/2#x/y", "a.tar.gz", "https://h.test/m/a.tar.gz"},
        {"https://h.test", "a.tar.gz", "https://h.test/a.tar.gz"},
        {"https://h.test/m/manifest.json", "file:///etc/passwd", "https://h.test/m/file:///etc/passwd"},
        // A local manifest keeps its paths.
        {"/srv/m/manifest.json", "a.tar.gz", "/srv/m/a.tar.gz"},
        {"/srv/m/manifest.json", "/abs/a.tar.gz", "/abs/a.tar.gz"},
        {"/srv/m/manifest.json", "https://h.test/a.tar.gz", "https://h.test/a.tar.gz"},
        {"manifest.json", "a.tar.gz", "a.tar.gz"},
        {"m/manifest.json", "a.tar.gz", "m/a.tar.gz"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Install::resolve(c.manifest, c.ref), c.resolved) << c.manifest << " " << c.ref;
}

TEST(AppBundle, HexDigestsHaveOneOfTheLengthsAndOnlyHexDigits) {
    EXPECT_TRUE(Install::hexDigest(std::string(40, 'a'), {40, 64}));
    // 22 digits of mixed case and 42 zeros make 64, one of the two allowed lengths.
    EXPECT_TRUE(Install::hexDigest("0123456789ABCDEFabcdef" + std::string(42, '0'), {40, 64}));
    EXPECT_FALSE(Install::hexDigest(std::string(39, 'a'), {40, 64}));
    EXPECT_FALSE(Install::hexDigest(std::string(41, 'a'), {40, 64}));
    // The length is right at 40, so only the g can cause the refusal.
    EXPECT_FALSE(Install::hexDigest(std::string(39, 'a') + "g", {40, 64}));
    EXPECT_FALSE(Install::hexDigest("", {40, 64}));
    // An empty text has no wrong digit, so it passes when 0 is an allowed length. Callers that
    // need a digest must leave 0 out.
    EXPECT_TRUE(Install::hexDigest("", {0}));
}

TEST_F(AppBundleTest, ARemoteManifestNeverReadsALocalFile) {
    // The archive with the right digest lies at an absolute local path the manifest names.
    release.platforms[kPlatform].url = "";
    // The file counts only when the url is empty, hence the line above.
    release.platforms[kPlatform].file = archive.string();
    serve(unsignedOne());
    const auto error = caught<RetryableError>([&] { install(manifestURL()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RetryKind::bundle);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, archive.string());  // asked of the manifest's server
    // Reading the local path would have succeeded with a matching digest, so the missing checkout
    // shows that it was not read.
    EXPECT_FALSE(fs::exists(paths.app()));
}

TEST_F(AppBundleTest, ALocalManifestCopiesItsArchiveFromBesideItOrFromAnAbsolutePath) {
    const std::string beside = writeLocal(unsignedOne());
    EXPECT_EQ(installed(install(beside)).commit, kCommit);
    expectCheckoutInPlace();

    // An empty url gives way to the file, here an absolute path elsewhere.
    paths.root = dir / "second-root";
    // A second root is needed because the first one already has a checkout, which an install does
    // not replace.
    const fs::path elsewhere = dir / "elsewhere" / "bundle.tar.gz";
    fs::create_directories(elsewhere.parent_path());
    fs::copy_file(archive, elsewhere);
    release.platforms[kPlatform].url = "";
    release.platforms[kPlatform].file = elsewhere.string();
    const auto bundle = installed(install(writeLocal(unsignedOne())));
    expectCheckoutInPlace();
    // Unsigned: the facts are the manifest's and the branch the one asked for.
    EXPECT_EQ(bundle, (Install::InstalledBundle{kCommit,
                                                Install::InstalledBundle::History{
                                                    (archive.parent_path() / "history.pack").string(), kHistoryDigest},
                                                std::nullopt, "main"}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(paths.root / "app-release-state"));  // nothing signed, nothing recorded
}

TEST_F(AppBundleTest, ManifestsThatCantBeUsedAreBundleErrorsWaitingMayCure) {
    // Each case starts from a valid manifest and changes one thing, so the error can only come
    // from that change.
    const auto edited = [&](const std::function<void(nlohmann::ordered_json&)>& edit) {
        nlohmann::ordered_json manifest = unsignedOne();
        edit(manifest);
        return manifest.dump();
    };
    const std::string noCommit = "has no commit or platforms";
    const std::string badEntry = "has no valid " + kPlatform + " entry";
    const struct {
        std::string name, body, problem;
    } cases[] = {
        {"not JSON", "{\"commit\":", "is not a readable manifest"},
        {"an array", "[]", "is not a readable manifest"},
        {"39 digits", edited([](auto& m) { m["commit"] = std::string(39, 'a'); }), noCommit},
        {"41 digits", edited([](auto& m) { m["commit"] = std::string(41, 'a'); }), noCommit},
        {"no commit", edited([](auto& m) { m.erase("commit"); }), noCommit},
        {"platforms a list", edited([](auto& m) { m["platforms"] = nlohmann::ordered_json::array(); }), noCommit},
        {"entry a text", edited([](auto& m) { m["platforms"][kPlatform] = "app.tar.gz"; }), badEntry},
        {"63 digits", edited([&](auto& m) { m["platforms"][kPlatform]["sha256"] = digest.substr(1); }), badEntry},
        {"a non-hex digit", edited([&](auto& m) { m["platforms"][kPlatform]["sha256"] = "g" + digest.substr(1); }),
         badEntry},
        {"digest a number", edited([](auto& m) { m["platforms"][kPlatform]["sha256"] = 7; }), badEntry},
        {"no archive", edited([](auto& m) { m["platforms"][kPlatform].erase("url"); }), badEntry},
        {"empty url and file", edited([](auto& m) {
             // Both references must be emptied, since either one alone would be enough to name an
             // archive.
             m["platforms"][kPlatform]["url"] = "";
             m["platforms"][kPlatform]["file"] = "";
         }),
         badEntry},
        {"a bad archive URL", edited([](auto& m) { m["platforms"][kPlatform]["url"] = "https://"; }),
         "names a bad bundle URL"},
    };
    // The server is reset for each case, so the count of archive requests covers that case alone.
    // Zero means the manifest was refused before anything was downloaded.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.reset();
        serveText(c.body);
        const auto error = caught<RetryableError>([&] { install(manifestURL()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), RetryKind::bundle);
        EXPECT_EQ(error->description(), "The app bundle manifest " + manifestURL() + " " + c.problem + ".");
        EXPECT_EQ(error->url(), manifestURL());
        EXPECT_EQ(archiveRequests(), 0u);
        EXPECT_FALSE(fs::exists(paths.app()));
    }

    // A local manifest's errors carry no URL; an unreadable one is waited for too.
    const fs::path local = dir / "local" / "manifest.json";
    writeFile(local, "[]");
    auto error = caught<RetryableError>([&] { install(local.string()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "The app bundle manifest " + local.string() + " is not a readable manifest.");
    EXPECT_EQ(error->url(), std::nullopt);
    fs::remove(local);
    // Reading a folder as a file fails even for a privileged user, which removing read permission
    // would not guarantee.
    fs::create_directories(local);  // a folder where the file should be
    error = caught<RetryableError>([&] { install(local.string()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RetryKind::bundle);
    EXPECT_EQ(error->description(), "Could not read the app bundle manifest " + local.string() + ".");
    EXPECT_EQ(error->url(), std::nullopt);

    // Missing on the server: announced, so waited for; a manifest URL that isn't one is final.
    server.reset();
    // After the reset no route is left, so the server answers 404.
    error = caught<RetryableError>([&] { install(manifestURL()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RetryKind::bundle);
    EXPECT_EQ(error->description(), "The app bundle manifest returned HTTP 404.");
    const auto bad = caught<LauncherError>([&] { install("https://"); });
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->description(), "Bad app bundle manifest URL https://.");
}

TEST_F(AppBundleTest, AnUpperCaseDigestNamesTheArchiveInLowerCaseAndOtherBundlesArchivesGo) {
    // The manifest's JSON is edited because `release` and archiveName() must keep the lower-case
    // digest that the test expects on disk.
    nlohmann::ordered_json manifest = unsignedOne();
    std::string upper = digest;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    manifest["platforms"][kPlatform]["sha256"] = upper;
    serve(manifest);
    // Another bundle's archive goes; this one's partial download stays and is resumed.
    const fs::path runtimes = paths.root / "runtimes";
    writeFile(runtimes / "app-bundle-0123456789abcdef.tar.gz", "old");
    writeFile(runtimes / "app-bundle-0123456789abcdef.tar.gz.download", "old");
    writeFile(runtimes / "unrelated", "kept");
    // The partial file carries the lower-case name. If the upper-case digest were used as it
    // stands, a case-sensitive file system would not find this file and the download would start
    // from byte 0.
    writeFile(runtimes / (archiveName() + ".download"), test::readFile(archive).substr(0, 1000));
    installed(install(manifestURL()));
    EXPECT_TRUE(fs::exists(paths.app() / "README.md"));
    // The other bundle's archive and its partial download are both gone, the unrelated file is
    // kept, and this bundle's own archive was removed after the install.
    EXPECT_EQ(archivesKept(), std::vector<std::string>{"unrelated"});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The first 1000 bytes, 0 to 999, are already there, so the request starts at 1000. The joined
    // file still has to match the digest.
    EXPECT_EQ(requests[1].header("range"), "bytes=1000-");
}

TEST_F(AppBundleTest, ASignatureByAKeyNotPinnedIsRefusedBeforeAnyArchiveRequest) {
    // The other key signs under the pinned key's name, so the name alone must not be enough.
    serve(signedManifest(runKeys().other, "release-key", release));
    const auto error = caught<LauncherError>([&] { install(manifestURL()); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->description().starts_with("The app bundle manifest's release signature is refused: "))
        << error->description();
    EXPECT_EQ(archiveRequests(), 0u);
    // The folder is not even created, so the refusal comes before the download is prepared.
    EXPECT_FALSE(fs::exists(paths.root / "runtimes"));
}

TEST_F(AppBundleTest, ARecordRefusalComesBeforeAnyArchiveRequest) {
    // The record holds generation 1800000000000, while the release served next was signed at
    // 1700000000000 and is therefore older.
    writeFile(paths.root / "app-release-state", "kestro-app-release-state 1\nkestro main release-key 1800000000000\n");
    serve(signedOne());
    const auto error = caught<LauncherError>([&] { install(manifestURL()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "The app release " + kCommit.substr(0, 12) +
                                        " is refused: it was signed before the last release taken here; refusing to go "
                                        "back to it");
    EXPECT_EQ(archiveRequests(), 0u);
    EXPECT_FALSE(fs::exists(paths.root / "runtimes"));

    // An unsigned bundle is refused too, now that a signed release was taken here.
    server.reset();
    serve(unsignedOne());
    // The record from above is still in this root, and it is what makes an unsigned manifest
    // unacceptable here.
    EXPECT_TRUE(caught<LauncherError>([&] { install(manifestURL()); }));
    EXPECT_EQ(archiveRequests(), 0u);
}

TEST_F(AppBundleTest, AFailedUnpackLeavesNoStagingAndTheNextAttemptDownloadsNothing) {
    // The digest is taken from the broken file and then signed, so the signature and the checksum
    // both pass and only unpacking can fail.
    writeFile(archive, "this is not a tar.gz");
    digest = sha256File(archive);
    release.platforms[kPlatform].sha256 = digest;
    serve(signedOne());
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // Clears the request log but keeps the routes, so the second attempt can still read the
        // manifest and its archive count starts at zero.
        server.clearLog();
        const auto error = caught<LauncherError>([&] { install(manifestURL()); });
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->description().starts_with("Could not unpack the app bundle: ")) << error->description();
        EXPECT_FALSE(fs::exists(paths.appStaging()));
        EXPECT_FALSE(fs::exists(paths.app()));
        EXPECT_EQ(archivesKept(), std::vector<std::string>{archiveName()});
        // The first attempt downloads the archive and keeps it because its digest is right. The
        // second finds it under the same name and asks only for the manifest.
        EXPECT_EQ(archiveRequests(), attempt == 0 ? 1u : 0u);
        EXPECT_FALSE(fs::exists(paths.root / "app-release-state"));  // recorded only once unpacked
    }
}

TEST_F(AppBundleTest, AnExistingCheckoutIsNeverReplaced) {
    // The folder is left empty on purpose: a plain POSIX rename replaces an empty folder without
    // an error, so EEXIST shows that the move refuses any existing target.
    fs::create_directories(paths.app());
    serve(signedOne());
    const auto error = caught<PlatformError>([&] { install(manifestURL()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EEXIST);
    EXPECT_TRUE(fs::is_empty(paths.app()));
    EXPECT_FALSE(fs::exists(paths.appStaging()));
    // The release was recorded before the move; the archive stays for the next attempt.
    EXPECT_EQ(test::readFile(paths.root / "app-release-state"),
              "kestro-app-release-state 1\nkestro main release-key 1700000000000\n");
    EXPECT_EQ(archivesKept(), std::vector<std::string>{archiveName()});
}

TEST_F(AppBundleTest, ALocalArchiveMissingOrDamagedLeavesNothingBehind) {
    release.platforms[kPlatform].url = "";
    // The name is relative, so it is looked for beside the manifest, and the error names the full
    // path.
    release.platforms[kPlatform].file = "missing.tar.gz";
    const std::string missing = (archive.parent_path() / "missing.tar.gz").string();
    auto error = caught<RetryableError>([&] { install(writeLocal(unsignedOne())); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RetryKind::bundle);
    EXPECT_EQ(error->description(), "The app bundle is not at " + missing + ".");
    EXPECT_EQ(error->url(), std::nullopt);

    // A well-formed digest that does not match, so the manifest is accepted and the check of the
    // copied archive fails. The message names the source path and not the copy, which is removed.
    const std::string other = std::string(64, 'a');
    release.platforms[kPlatform].file = "app.tar.gz";
    release.platforms[kPlatform].sha256 = other;
    error = caught<RetryableError>([&] { install(writeLocal(unsignedOne())); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), RetryKind::bundle);
    EXPECT_EQ(error->description(),
              "Checksum mismatch for " + archive.string() + ": expected " + other + ", got " + digest + ".");
    EXPECT_TRUE(archivesKept().empty());
    EXPECT_FALSE(fs::exists(paths.appStaging()));
}

TEST_F(AppBundleTest, TheEngineIsFetchedEarlyOnlyWhenAskedAndSigned) {
    const EngineAsset engine{"1.2.3", std::string(64, 'b'), std::nullopt, "engine.zip", "Kestro Engine.app"};
    int root = 0;
    // Each attempt gets a root of its own, root-0 to root-3, because an existing checkout would
    // make the next install fail. The recorded calls and the server are cleared too, so each
    // expectation concerns one attempt.
    const auto attempt = [&](const nlohmann::ordered_json& manifest, bool prefetch) {
        paths.root = dir / ("root-" + std::to_string(root++));
        prefetched.clear();
        server.reset();
        serve(manifest);
        installed(install(manifestURL(), prefetch));
    };

    release.platforms[kPlatform].engine = engine;
    nlohmann::ordered_json manifest = signedOne();
    // The values come from the statement: the manifest's upper-case digest becomes the signed one.
    manifest["platforms"][kPlatform]["engine"]["sha256"] = std::string(64, 'B');
    // The changed case does not break the signature check, but the callback must receive the
    // signed lower-case digest. The engine's url is handed over as written, still relative.
    attempt(manifest, true);
    ASSERT_EQ(prefetched.size(), 1u);
    EXPECT_EQ(prefetched[0].version, "1.2.3");
    EXPECT_EQ(
        prefetched[0].entry,
        (nlohmann::json{
            {"version", "1.2.3"}, {"sha256", engine.sha256}, {"url", "engine.zip"}, {"app", "Kestro Engine.app"}}));

    attempt(signedOne(), false);  // not asked for
    EXPECT_TRUE(prefetched.empty());
    attempt(unsignedOne(), true);  // a key is pinned, and this manifest isn't signed
    EXPECT_TRUE(prefetched.empty());
    release.platforms[kPlatform].engine.reset();
    attempt(signedOne(), true);  // the release signs no engine
    EXPECT_TRUE(prefetched.empty());
}

TEST_F(AppBundleTest, TheLaunchersEnginePrefetchDownloadsTheSignedEngine) {
    const std::string engineBytes = "#!/bin/sh\necho 1.2.3\n";
    const fs::path engineFile = dir / "served" / "kestro-engine";
    writeFile(engineFile, engineBytes);
    server.route("/m/kestro-engine", {{"file", engineFile.string()}});
    release.platforms[kPlatform].engine =
        EngineAsset{"1.2.3", sha256File(engineFile), std::nullopt, server.url("/m/kestro-engine"), std::nullopt};
    serve(signedOne());
    // Without the last argument the launcher's own prefetch runs in place of the recording
    // callback, so this engine is really downloaded.
    installed(Install::installBundle(paths, manifestURL(), "main", true, {}));
    // Taking the engine lock waits for a prefetch still at work, so its request is in the log
    // before the requests are counted. The lock is held to the end of the test.
    const std::lock_guard prefetchDone(Install::engineLock());
    size_t engineRequests = 0;
    for (const auto& request : server.requests()) engineRequests += request.path == "/m/kestro-engine";
    EXPECT_EQ(engineRequests, 1u);
}

TEST_F(AppBundleTest, AManifestWithoutABundleForThisPlatformAsksForAClone) {
    release.platforms.clear();
    // The release offers a bundle only for another platform, so the test needs a platform key
    // other than linux-arm64.
    release.platforms["linux-arm64"] = BundlePlatform{digest, "app.tar.gz", "", std::nullopt};
    {
        // The unsigned manifest goes first because the signed one sets what a clone must contain.
        // This block also ends the first log capture before the second one starts.
        serve(unsignedOne());
        LogCapture log;
        EXPECT_TRUE(std::holds_alternative<Install::NoBundleHere>(install(manifestURL())));
        EXPECT_EQ(log.messages("install: "),
                  std::vector<std::string>{"install: the app bundle manifest offers no " + kPlatform + " bundle"});
        EXPECT_EQ(AppRelease::cloneRequires(), std::nullopt);
    }
    server.reset();
    serve(signedOne());
    LogCapture log;
    EXPECT_TRUE(std::holds_alternative<Install::NoBundleHere>(install(manifestURL())));
    EXPECT_EQ(log.messages("install: "),
              std::vector<std::string>{"install: the verified app bundle manifest has no " + kPlatform +
                                       " bundle; cloning the app source, which must be signed and contain " +
                                       kCommit.substr(0, 12)});
    // The signed manifest still vouches for a commit, so the clone that replaces the bundle is
    // bound to it. The unsigned one above set no such requirement.
    EXPECT_EQ(AppRelease::cloneRequires(), kCommit);
    EXPECT_EQ(archiveRequests(), 0u);
    // No progress text was shown, since no download began.
    EXPECT_TRUE(steps.empty());
}

TEST_F(AppBundleTest, AHistoryPackNeedsAReferenceAndADigest) {
    // With an empty url the file is resolved against the manifest in the same way, giving
    // /m/packs/history.pack on its server.
    release.history = HistoryPack{kHistoryDigest, "", "packs/history.pack"};  // file when there is no url
    serve(unsignedOne());
    EXPECT_EQ(installed(install(manifestURL())).history,
              (Install::InstalledBundle::History{server.url("/m/packs/history.pack"), kHistoryDigest}));

    paths.root = dir / "second-root";
    nlohmann::ordered_json manifest = unsignedOne();
    manifest["history"].erase("sha256");
    server.reset();
    serve(manifest);
    // Without its digest the history pack is left out, but the bundle itself is still installed.
    EXPECT_EQ(installed(install(manifestURL())).history, std::nullopt);
}

// Children: run with their own pins, in processes of their own.

TEST_F(AppBundleTest, DISABLED_ChildWithoutPinsTheManifestsEngineIsFetchedEarly) {
    // The DISABLED_ prefix keeps this out of a normal run; the test below starts it by its full
    // name. It expects no pinned key, so it would fail in the parent process.
    release.platforms[kPlatform].engine = EngineAsset{"1.2.3", std::string(64, 'b'), "bin/e", "engine.zip", "E.app"};
    const auto bundle = installed(install(writeLocal(unsignedOne()), true));
    EXPECT_EQ(bundle.tree, std::nullopt);
    ASSERT_EQ(prefetched.size(), 1u);
    EXPECT_EQ(prefetched[0].version, "1.2.3");
    // With no signed statement to take values from, the manifest's own engine entry is handed over
    // unchanged.
    EXPECT_EQ(prefetched[0].entry, unsignedOne()["platforms"][kPlatform]["engine"]);
}

TEST(AppBundle, WithoutPinsTheManifestsOwnEngineIsFetchedEarly) {
    // The variable is given no value for the child, so no release key is pinned there.
    runChildTest("AppBundleTest.DISABLED_ChildWithoutPinsTheManifestsEngineIsFetchedEarly",
                 {{"KESTRO_APP_RELEASE_PUBLIC_KEY", std::nullopt}});
}

// One process tries the unsigned and then the signed manifest of the same release in the same
// root, so the signature alone makes the difference.
TEST_F(AppBundleTest, DISABLED_ChildPublishedBuild) {
    const std::string manifest = writeLocal(unsignedOne());
    const auto error = caught<LauncherError>([&] { install(manifest); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "The app bundle manifest " + manifest +
                                        " has no valid release signature, which this build of Kestro needs.");
    EXPECT_FALSE(fs::exists(paths.root / "runtimes"));
    // The child signs with this run's key and checks against the pin its parent wrote into the
    // bundle, so both processes must have the same run key.
    installed(install(writeLocal(signedOne())));
    expectCheckoutInPlace();
}

TEST(AppBundle, APublishedBuildInstallsSignedBundlesOnly) {
    // The folder must outlive the child, which runs from the bundle placed in it.
    TempDir dir;
    // The published flag and the pinned key come from the properties of the bundle around the
    // program, so the test program is placed in a bundle of its own and started from there.
    const fs::path program =
        placeSelfInBundle(dir / "Kestro.app", "KestroLauncher",
                          nlohmann::json{{"KestroLauncherPublished", "1"},
                                         {"KestroAppReleasePublicKey", pinEntry("release-key", runKeys().key)}}
                              .dump());
    runChildTest("AppBundleTest.DISABLED_ChildPublishedBuild", {}, program);
}
