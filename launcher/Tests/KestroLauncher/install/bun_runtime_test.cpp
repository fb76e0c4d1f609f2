/*
 * These tests run the Bun install end to end against a temporary root and a local HTTP server that
 * hands out small zipped shell scripts in place of Bun. The usual path is to zip and serve a
 * script, write the resulting pin as the app's or the built-in one, call the install, and then
 * compare files, logged lines, progress steps and server requests. The fixture shares its paths,
 * server, built-in pins and step list among these helpers, so a pin has to be in place before the
 * install is asked for. Tests that install twice clear the request log and steps in between, or
 * open a new log capture, to see the second call alone. Other tests cover copies prepared ahead of
 * time, a local Bun, and the background prefetch that shares a lock with the foreground.
 */
#include "install/bun_runtime.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"
#include "install_fixtures.h"
#include "support/archive_builder.h"
#include "support/caught.h"
#include "support/file_mode.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace kestro;
using kestro::test::ArchiveEntry;
using kestro::test::caught;
using kestro::test::inodeOf;
using kestro::test::LogCapture;
using kestro::test::TempDir;
using kestro::test::TestServer;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Default path of the executable inside the archives; its folder part also lets a test put a link
// where bun-linux-x64 should be.
const std::string kMember = "bun-linux-x64/bun";

// A stand-in Bun: prints the version for every argument. The padding after
// `exit` is never read by the shell.
std::string fakeBun(const std::string& version, int code = 0, size_t pad = 256, unsigned seed = 1) {
    // Scripts that differ in seed alone behave the same but hash differently, which is how a test
    // gets a second build of one version. A larger pad makes the archive long enough to be cut in
    // the middle of a download.
    return "#!/bin/sh\necho " + version + "\nexit " + std::to_string(code) + "\n# " + test::padding(pad, seed) + "\n";
}

// The names in a folder, sorted.
std::vector<std::string> names(const fs::path& folder) {
    // A directory iterator promises no order, so without the sort the comparisons with fixed lists
    // could fail by chance.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

class BunRuntimeTest : public ::testing::Test {
protected:
    // This sets a path and creates nothing, so a test can check that a refused install didn't even
    // make the runtimes folder.
    void SetUp() override { paths.root = dir / "root"; }

    // Zips the executable at `member` and serves it at /runtimes/bun/<folder>/<name>; its pin.
    Pins::Asset serve(const std::string& executable, const std::string& folder = "1.2.3",
                      const std::string& member = kMember, const std::string& name = "bun-linux-x64.zip") {
        // The counter gives each archive its own file, even after a server reset. The first
        // archive of a test is 0.zip, and two tests name that file directly when they replace its
        // route, so an earlier serve() there would break them.
        const fs::path zip = dir / "served" / (std::to_string(archives++) + ".zip");
        fs::create_directories(zip.parent_path());
        test::writeArchive(ArchiveKind::zip, zip, {ArchiveEntry::file(member, executable)});
        const std::string path = "/runtimes/bun/" + folder + "/" + name;
        server.route(path, {{"file", zip.string()}});
        // Both digests are taken from what is really served, so the pin is right until a test
        // alters it: the first covers the zip, the last covers the executable inside it.
        return Pins::Asset{server.url(path), sha256File(zip), member, Sha256::hex(executable)};
    }

    // Writes the pin as the app's own file would hold it. An optional value that is unset leaves
    // its key out altogether, so a test that resets memberSha256 gets a pin without an executable
    // digest.
    void pinApp(const std::string& version, const Pins::Asset& asset) {
        json entry{{"url", asset.url}, {"sha256", asset.sha256}};
        if (asset.member) entry["member"] = *asset.member;
        if (asset.memberSha256) entry["memberSha256"] = *asset.memberSha256;
        test::writeAppPins(paths, {{"bun", {{"version", version}, {"assets", {{Pins::platformKey, entry}}}}}});
    }

    // Replaces the whole map, which ensure() and the prefetch tests pass on. Until this is called
    // the map is empty and there is no built-in pin to fall back to.
    void pinBuiltIn(const Pins::Asset& asset) { builtIn = {{std::string(Pins::platformKey), asset}}; }

    // Runs the foreground install with the fixture's state. Progress texts are appended to steps
    // and stay there across calls, so a second call needs steps cleared before its own can be
    // judged.
    Install::ReadyRuntime ensure(const std::optional<std::string>& local = std::nullopt) {
        return Install::ensureBun(paths, env, local, [this](const std::string& step) { steps.push_back(step); },
                                  builtIn);
    }

    fs::path runtimes() const { return paths.root / "runtimes"; }
    fs::path bin(const std::string& version) const { return runtimes() / ("bun-" + version) / "bun"; }
    // Whatever an install of the version may leave beside the runtime.
    std::vector<fs::path> leftovers(const std::string& version) const {
        // Looks for the two names a download and its unpacking use: for 1.2.3 these are
        // bun-1.2.3.zip and .bun-1.2.3.partial. An empty result means the install cleaned up after
        // itself.
        std::vector<fs::path> found;
        for (const fs::path& path : {runtimes() / ("bun-" + version + ".zip"), runtimes() / (".bun-" + version + ".partial")})
            if (fs::exists(path)) found.push_back(path);
        return found;
    }

    std::string run(const fs::path& executable) {
        const ShellResult result = Shell::run(executable.string(), {"--version"}, std::nullopt, env);
        return std::string(trimWhitespace(result.stdout));
    }

    TempDir dir;
    TestServer server;
    LauncherPaths paths;
    EnvMap env{{"PATH", "/usr/bin:/bin"}};
    Pins::AssetMap builtIn;
    std::vector<std::string> steps;
    int archives = 0;
};

}  // namespace

// The url's folder says 1.4.6-canary.1 while the runtime is installed and reported as 1.4.6, so
// the version of a built-in pin doesn't come from its url.
TEST_F(BunRuntimeTest, TheBuiltInPinInstallsAsTheDefaultVersionOnceThenNothingIsAskedAgain) {
    const std::string executable = fakeBun("1.4.6");
    pinBuiltIn(serve(executable, "1.4.6-canary.1"));
    {
        // The block closes this capture before the second install, whose own capture has to stay
        // empty.
        LogCapture log;
        const Install::ReadyRuntime ready = ensure();
        EXPECT_EQ(ready, (Install::ReadyRuntime{bin("1.4.6"), "1.4.6"}));
        EXPECT_EQ(test::readFile(ready.bin), executable);
        EXPECT_EQ(fs::status(ready.bin).permissions() & fs::perms::mask, fs::perms(0755));
        EXPECT_EQ(steps, std::vector<std::string>{"Downloading Bun 1.4.6\u2026"});
        // The first and last lines are compared; what is logged between them is left open.
        const auto lines = log.messages("install: ");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "install: downloading bun 1.4.6 from " + builtIn.begin()->second.url);
        EXPECT_EQ(lines.back(), "install: bun 1.4.6 ready (sha256 " + Sha256::hex(executable) + ")");
        EXPECT_EQ(leftovers("1.4.6"), std::vector<fs::path>{});
    }
    server.clearLog();
    steps.clear();
    LogCapture log;
    EXPECT_EQ(ensure().bin, bin("1.4.6"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(log.messages("install: ").empty());  // the install's digest is remembered: no hashing
}

// The executable is put in place by hand, so no install has recorded its digest. The first
// ensure() has to hash it, and the single line after two calls shows that the second used the
// remembered result.
TEST_F(BunRuntimeTest, AnInstalledExecutableIsHashedOncePerProcess) {
    const std::string executable = fakeBun("1.2.3");
    pinApp("1.2.3", serve(executable));
    test::writeFile(bin("1.2.3"), executable);
    fs::permissions(bin("1.2.3"), fs::perms(0755));

    LogCapture log;
    EXPECT_EQ(ensure(), (Install::ReadyRuntime{bin("1.2.3"), "1.2.3"}));
    EXPECT_EQ(ensure().bin, bin("1.2.3"));
    const auto lines = log.messages("install: ");
    ASSERT_EQ(lines.size(), 1u);
    // The line ends with the time the hashing took, which differs from run to run, so its start
    // and end are compared separately.
    EXPECT_TRUE(lines[0].starts_with("install: " + bin("1.2.3").string() + " sha256 " + Sha256::hex(executable) + " ("))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" ms)")) << lines[0];
    EXPECT_TRUE(server.requests().empty());
}

// Both pins are valid here, so the choice between them is a matter of precedence and not of
// fallback.
TEST_F(BunRuntimeTest, TheAppPinWinsAndUpperCaseDigestsMatch) {
    pinBuiltIn(serve(fakeBun("1.4.6"), "1.4.6"));
    const std::string executable = fakeBun("1.2.3");
    Pins::Asset asset = serve(executable);
    // Hex digests may be written in either case. A case-sensitive comparison would refuse the
    // archive, or refuse the executable after unpacking it.
    asset.sha256 = asciiUpper(asset.sha256);
    asset.memberSha256 = asciiUpper(*asset.memberSha256);
    pinApp("1.2.3", asset);

    EXPECT_EQ(ensure(), (Install::ReadyRuntime{bin("1.2.3"), "1.2.3"}));
    EXPECT_EQ(run(bin("1.2.3")), "1.2.3");
    EXPECT_FALSE(fs::exists(bin("1.4.6")));
    // The upper-case member digest matches the installed executable's.
    EXPECT_EQ(Install::bunMismatch(paths, bin("1.2.3"), asset), std::nullopt);
    // The second call has to accept the installed file as well; if upper case counted as a
    // difference there, Bun would be downloaded at each start.
    server.clearLog();
    EXPECT_EQ(ensure().bin, bin("1.2.3"));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(BunRuntimeTest, AnAppPinThatIsIncompleteOrNamesPathsElsewhereCountsAsAbsent) {
    // Nothing is fetched in this test, as it reads the pin and goes no further. The short "ab" is
    // accepted in the last check, so reading a pin doesn't judge a digest's length.
    const json asset{{"url", "http://127.0.0.1:1/runtimes/bun/1.2.3/bun.zip"}, {"sha256", "ab"}};
    // These two build an otherwise valid pin with one part swapped, so a case is refused for that
    // part alone.
    const auto withAsset = [&](const json& entry) { return json{{"bun", {{"version", "1.2.3"}, {"assets", {{Pins::platformKey, entry}}}}}}; };
    const auto withVersion = [&](const json& version) { return json{{"bun", {{"version", version}, {"assets", {{Pins::platformKey, asset}}}}}}; };
    struct Case {
        const char* what;
        std::optional<std::string> text;  // the file's bytes; none: no file
    };
    // Member paths are joined to a folder later on, so one that climbs out with .. or starts at
    // the root has to make the whole pin count as absent.
    json member = asset;
    member["member"] = "../../../usr/bin/env";
    json absolute = asset;
    absolute["member"] = "/bin/sh";
    json noSha = asset;
    noSha.erase("sha256");
    json numberUrl = asset;
    numberUrl["url"] = 7;
    const Case cases[] = {
        {"no file", std::nullopt},
        {"not JSON", "{\"bun\":"},
        {"an array", "[1]"},
        {"bun not an object", R"({"bun": "1.2.3"})"},
        {"no version", json{{"bun", {{"assets", {{Pins::platformKey, asset}}}}}}.dump()},
        {"a version that is a number", withVersion(123).dump()},
        {"no assets", json{{"bun", {{"version", "1.2.3"}}}}.dump()},
        {"only another platform", json{{"bun", {{"version", "1.2.3"}, {"assets", {{"darwin-x64", asset}}}}}}.dump()},
        {"no sha256", withAsset(noSha).dump()},
        {"a url that is a number", withAsset(numberUrl).dump()},
        {"a version with a slash", withVersion("1.2.3/../../../../elsewhere").dump()},
        {"a version of two dots", withVersion("..").dump()},
        {"a version starting with a dot", withVersion(".1").dump()},
        {"a member leaving the archive", withAsset(member).dump()},
        {"an absolute member", withAsset(absolute).dump()},
    };
    for (const Case& c : cases) {
        // Clears the file of the case before, so that a case without text really runs with no
        // file.
        removeQuietly(Install::appPinFile(paths));
        if (c.text) test::writeFile(Install::appPinFile(paths), *c.text);
        EXPECT_EQ(Install::requestedBun(paths), std::nullopt) << c.what;
    }

    // Optional keys of another type count as absent; a valid pin is taken as written.
    json loose = asset;
    // A wrong type in an optional key drops just that key, whereas the same mistake in url, as in
    // the numberUrl case, drops the whole pin.
    loose["member"] = 5;
    loose["memberSha256"] = false;
    test::writeAppPins(paths, withAsset(loose));
    EXPECT_EQ(Install::requestedBun(paths),
              (Install::BunPin{"1.2.3", Pins::Asset{asset["url"], "ab", std::nullopt, std::nullopt}}));
}

// Joined unchecked, the version would give runtimes/bun-x/../../../escaped: the first .. undoes
// bun-x, the second leaves runtimes and the third leaves root, which ends at the escaped folder
// checked below.
TEST_F(BunRuntimeTest, ABadAppPinFallsBackToTheBuiltInOneAndNothingIsWrittenElsewhere) {
    pinBuiltIn(serve(fakeBun("1.4.6"), "1.4.6"));
    pinApp("x/../../../escaped", serve(fakeBun("9.9.9"), "9.9.9"));
    LogCapture log;
    EXPECT_EQ(ensure().version, "1.4.6");
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    EXPECT_EQ(names(runtimes()), (std::vector<std::string>{"bun-1.4.6"}));
    // A refused app pin is reported once and isn't dropped silently, since the user gets another
    // version than the app asked for.
    EXPECT_EQ(log.messages("install: ignoring").size(), 1u);
}

// With neither pin the default version still appears in the message. The missing runtimes folder
// shows that the pin is looked up before anything is created.
TEST_F(BunRuntimeTest, NoPinAtAllIsAnError) {
    const auto error = caught<LauncherError>([&] { ensure(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "No Bun 1.4.6 for linux-x64.");
    EXPECT_FALSE(fs::exists(runtimes()));
}

// Each case serves a sound archive and spoils one field of the pin. The install has to fail and
// leave neither the runtime nor the zip nor the unpacking folder.
TEST_F(BunRuntimeTest, ADownloadOrExecutableThatIsNotThePinnedOneNeverPlacesAnything) {
    const std::string executable = fakeBun("1.2.3");
    struct Case {
        const char* what;
        std::function<void(Pins::Asset&)> spoil;
        // The text may hold {url}, filled in once the archive is served and its address known. An
        // empty text means that an error is required but its wording isn't compared.
        std::string error;  // the start of the error's description
    };
    // An empty executable digest is refused here because it can't equal the digest of what was
    // unpacked. For a Bun that is already installed, bunMismatch() treats the same empty value as
    // nothing to compare.
    const Case cases[] = {
        {"archive digest", [](Pins::Asset& a) { a.sha256 = Sha256::hex("other bytes"); }, ""},
        {"executable digest", [](Pins::Asset& a) { a.memberSha256 = Sha256::hex("other bytes"); },
         "Bun's archive {url} holds a bun-linux-x64/bun with sha256 " + Sha256::hex(executable) +
             ", not the pinned " + Sha256::hex("other bytes") + "."},
        {"an empty executable digest", [](Pins::Asset& a) { a.memberSha256 = ""; },
         "Bun's archive {url} holds a bun-linux-x64/bun with sha256 " + Sha256::hex(executable) +
             ", not the pinned ."},
        {"member", [](Pins::Asset& a) { a.member = "bun-linux-x64/bun-profile"; },
         "Bun's archive has no bun-linux-x64/bun-profile."},
        {"member that is a folder", [](Pins::Asset& a) { a.member = "bun-linux-x64"; },
         "Bun's archive has no bun-linux-x64."},
        {"url", [](Pins::Asset& a) { a.url = "not a url"; }, "Bad Bun URL not a url."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both are reset so that no file or route of an earlier case can make this one pass or
        // fail.
        removeQuietly(paths.root);
        server.reset();
        Pins::Asset asset = serve(executable);
        // The pin is spoiled after the serving and before it is written, so the archive on the
        // server stays good and the pin alone is wrong.
        c.spoil(asset);
        pinApp("1.2.3", asset);
        const auto error = caught<Error>([&] { ensure(); });
        ASSERT_TRUE(error);
        std::string expected = c.error;
        // The mark {url} is 5 characters long, and a text holds it at most once.
        if (const size_t at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, asset.url);
        if (!expected.empty()) {
            EXPECT_EQ(error->description(), expected);
        }
        EXPECT_FALSE(fs::exists(bin("1.2.3")));
        EXPECT_FALSE(fs::exists(runtimes() / "bun-1.2.3.zip"));
        EXPECT_FALSE(fs::exists(runtimes() / ".bun-1.2.3.partial"));
    }
}

// With no executable digest to catch a wrong file, the refusal has to come from the links
// themselves. One case makes the member a link to a file, the other puts the member's folder
// behind a link.
TEST_F(BunRuntimeTest, AMemberThatIsALinkOrLiesBehindOneIsNeverTakenFromOutsideTheArchive) {
    // Files beside the root that the archive's links point at; no executable digest is pinned.
    const fs::path outside = dir / "outside";
    test::writeFile(outside / "bun", fakeBun("6.6.6"));
    test::writeFile(outside / "secret", "private\n");
    // An install gives its executable mode 0755, so a chmod that followed a link would show up as
    // a change from 0600.
    fs::permissions(outside / "bun", fs::perms(0600));
    fs::permissions(outside / "secret", fs::perms(0600));
    struct Case {
        const char* what;
        ArchiveEntry link;
        std::string member;
    };
    const Case cases[] = {
        {"a member that is a link", ArchiveEntry::symlink("bun", (outside / "secret").string()), "bun"},
        {"a member behind a folder link", ArchiveEntry::symlink("bun-linux-x64", outside.string()), kMember},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        removeQuietly(paths.root);
        const fs::path zip = dir / "served" / (std::to_string(archives++) + ".zip");
        fs::create_directories(zip.parent_path());
        test::writeArchive(ArchiveKind::zip, zip, {c.link});
        const std::string path = "/runtimes/bun/1.2.3/" + zip.filename().string();
        server.route(path, {{"file", zip.string()}});
        pinApp("1.2.3", Pins::Asset{server.url(path), sha256File(zip), c.member, std::nullopt});

        const auto error = caught<LauncherError>([&] { ensure(); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "Bun's archive has no " + c.member + ".");
        // symlink_status doesn't follow links, so a link left at the runtime's path would be
        // noticed even if its target were gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(bin("1.2.3"))));
        EXPECT_EQ(leftovers("1.2.3"), std::vector<fs::path>{});
        // The outside files have to keep their names and modes as well: moving a linked file into
        // place would remove it here, and preparing it to run would change its mode.
        EXPECT_EQ(names(outside), (std::vector<std::string>{"bun", "secret"}));
        EXPECT_EQ(test::modeOf(outside / "bun"), 0600u);
        EXPECT_EQ(test::modeOf(outside / "secret"), 0600u);
    }
}

TEST_F(BunRuntimeTest, ACutDownloadResumesWithRange) {
    // The 64 KiB of padding make the archive long enough for the cut after 10000 bytes to fall
    // inside it.
    const std::string executable = fakeBun("1.2.3", 0, 64 * 1024);
    const Pins::Asset asset = serve(executable);
    pinApp("1.2.3", asset);
    const std::string path = asset.url.substr(server.base().size());
    // Replaces the route that serve() set up. With times at 1 the fault hits the first request and
    // the next one is answered in full.
    server.route(path, {{"file", (dir / "served" / "0.zip").string()}, {"fault", "cut"}, {"after", 10000}, {"times", 1}});

    const auto error = caught<RetryableError>([&] { ensure(); });
    ASSERT_TRUE(error);
    // A cut connection is reported as a retryable network error, which tells the caller that the
    // same install may be tried again.
    EXPECT_EQ(error->kind(), RetryKind::network);
    EXPECT_FALSE(fs::exists(bin("1.2.3")));
    server.clearLog();

    EXPECT_EQ(ensure().bin, bin("1.2.3"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The 10000 bytes that arrived were kept, so the second request starts at offset 10000, the
    // first byte still lacking. Starting from zero would send no range.
    EXPECT_EQ(requests[0].header("range"), "bytes=10000-");
    EXPECT_EQ(test::readFile(bin("1.2.3")), executable);
    EXPECT_EQ(leftovers("1.2.3"), std::vector<fs::path>{});
}

// The installed script answers with the right version but has other bytes, so the digest decides,
// not the version.
TEST_F(BunRuntimeTest, ADifferentExecutableIsReplacedAndTheNewOneIsNotHashedAgain) {
    const std::string executable = fakeBun("1.2.3");
    const Pins::Asset asset = serve(executable);
    pinApp("1.2.3", asset);
    const std::string stale = fakeBun("1.2.3", 0, 256, 2);
    test::writeFile(bin("1.2.3"), stale);
    fs::permissions(bin("1.2.3"), fs::perms(0755));

    LogCapture log;
    EXPECT_EQ(ensure().bin, bin("1.2.3"));
    EXPECT_EQ(test::readFile(bin("1.2.3")), executable);
    EXPECT_EQ(steps, std::vector<std::string>{"Downloading Bun 1.2.3\u2026"});
    const auto lines = log.messages("install: ");
    ASSERT_GE(lines.size(), 3u);
    // The line at index 0 reports the hashing of the old file, so the verdict is expected at index
    // 1 and the download at 2.
    EXPECT_EQ(lines[1], "install: " + bin("1.2.3").string() + " is not the pinned Bun 1.2.3 build (sha256 " +
                            Sha256::hex(stale) + ", pinned " + *asset.memberSha256 + "); replacing it");
    EXPECT_EQ(lines[2], "install: downloading bun 1.2.3 from " + asset.url);

    // A new capture sees the second call alone. The replacement's digest has to take the place of
    // the old one in memory, or this call would hash again or replace the file once more.
    LogCapture again;
    server.clearLog();
    EXPECT_EQ(ensure().bin, bin("1.2.3"));
    EXPECT_TRUE(again.messages("install: ").empty());
    EXPECT_TRUE(server.requests().empty());
}

// A failed download is tolerable while some Bun is installed, so the old one is used and a line is
// logged. With the record engaged the same failure has to reach the caller.
TEST_F(BunRuntimeTest, AFailedReplacementKeepsTheInstalledBunUnlessTheRecordIsEngaged) {
    for (const bool engaged : {false, true}) {
        SCOPED_TRACE(engaged ? "engaged" : "not engaged");
        // Each pass gets a root of its own, so neither the old executable nor the engaged record
        // of one pass reaches the other.
        TempDir root;
        paths.root = root / "root";
        server.reset();
        Pins::Asset asset = serve(fakeBun("1.2.3"));
        // The pin stays correct and the server answers 500 in place of the archive, so the failure
        // lies in the download and not in a digest.
        server.route(asset.url.substr(server.base().size()), {{"status", 500}});
        pinApp("1.2.3", asset);
        const std::string stale = fakeBun("1.2.3", 0, 256, 3);
        test::writeFile(bin("1.2.3"), stale);
        fs::permissions(bin("1.2.3"), fs::perms(0755));
        if (engaged) test::engageRecord(paths);

        LogCapture log;
        if (engaged) {
            EXPECT_TRUE(caught<Error>([&] { ensure(); }));
        } else {
            EXPECT_EQ(ensure().bin, bin("1.2.3"));
            const auto lines = log.messages("install: could not replace Bun 1.2.3 (");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].ends_with("); starting with the installed one")) << lines[0];
        }
        // Either way the installed executable is whole and untouched.
        EXPECT_EQ(test::readFile(bin("1.2.3")), stale);
        EXPECT_EQ(leftovers("1.2.3"), std::vector<fs::path>{});
    }
}

TEST_F(BunRuntimeTest, AnUnreadableExecutableCountsAsDifferentFromAnyPin) {
    fs::create_directories(dir / "a-folder");
    // The first pin is the digest of no bytes, which a failed read could be mistaken for. The
    // second is the very word returned for an unreadable file, which a plain text comparison would
    // take for a match.
    for (const std::string& pin : {Sha256::hex(""), std::string("unreadable")}) {
        const Pins::Asset asset{"http://127.0.0.1:1/x.zip", "ab", std::nullopt, pin};
        EXPECT_EQ(Install::bunMismatch(paths, dir / "a-folder", asset), "unreadable");
    }
    // No digest pinned, or an empty one: nothing to compare, nothing hashed.
    LogCapture log;
    // The path doesn't exist in this test, so these calls show that the pin is examined before the
    // file.
    EXPECT_EQ(Install::bunMismatch(paths, dir / "other", Pins::Asset{"u", "ab", std::nullopt, std::nullopt}), std::nullopt);
    EXPECT_EQ(Install::bunMismatch(paths, dir / "other", Pins::Asset{"u", "ab", std::nullopt, ""}), std::nullopt);
    EXPECT_TRUE(log.messages().empty());
}

// A copy is reused when its folder, archive name, .ok marker, digest and reported version all fit
// the pin. The cases after the first break one of these and expect a normal download.
TEST_F(BunRuntimeTest, AMatchingAheadOfTimeCopyIsHardLinkedInsteadOfDownloaded) {
    const std::string executable = fakeBun("1.2.3");
    struct Case {
        const char* what;
        std::string folder = "1.2.3";             // the url's folder segment
        std::string name = "bun-linux-x64.zip";  // the archive's name
        bool ok = true;                           // the copy has its .ok marker
        std::string served{};                     // the archive's executable; the default one when empty
        std::string copy{};                       // the copy's content; the served executable when empty
        bool reused = false;
        bool refusedDigest = false;
    };
    // In the last case the archive and the copy both hold a script that prints 1.2.4 under a pin
    // for 1.2.3. The digest matches, so it is the version the copy reports that rules it out, and
    // the download then installs the pinned bytes.
    const Case cases[] = {
        {.what = "a good copy", .reused = true},
        {.what = "a baseline archive", .name = "bun-linux-x64-baseline.zip"},
        {.what = "no .ok marker", .ok = false},
        {.what = "another digest", .copy = fakeBun("1.2.3", 0, 256, 4), .refusedDigest = true},
        {.what = "another version", .served = fakeBun("1.2.4")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        removeQuietly(paths.root);
        server.reset();
        const std::string served = c.served.empty() ? executable : c.served;
        const Pins::Asset asset = serve(served, c.folder, kMember, c.name);
        pinApp("1.2.3", asset);
        // The copy is looked up by the url's folder segment, so /runtimes/bun/1.2.3/ leads to
        // bun-aot-1.2.3.
        const fs::path aot = runtimes() / ("bun-aot-" + c.folder);
        const std::string copy = c.copy.empty() ? served : c.copy;
        test::writeFile(aot / "bun", copy);
        fs::permissions(aot / "bun", fs::perms(0755));
        if (c.ok) test::writeFile(aot / ".ok", "");

        LogCapture log;
        const Install::ReadyRuntime ready = ensure();
        EXPECT_EQ(ready.bin, bin("1.2.3"));
        EXPECT_EQ(server.requests().size(), c.reused ? 0u : 1u);
        // Two paths with one inode are the same file, which tells a hard link from a copy with
        // equal content.
        EXPECT_EQ(inodeOf(ready.bin) == inodeOf(aot / "bun"), c.reused);
        EXPECT_EQ(test::readFile(ready.bin), served);
        EXPECT_EQ(log.messages("install: bun 1.2.3 taken from runtimes/bun-aot-1.2.3 (same archive)").size(),
                  c.reused ? 1u : 0u);
        EXPECT_EQ(log.messages("install: runtimes/bun-aot-1.2.3/bun is not the pinned build (sha256 " +
                               Sha256::hex(copy) + ", pinned " + *asset.memberSha256 + "); downloading")
                      .size(),
                  c.refusedDigest ? 1u : 0u);
        // A linked runtime shares its bytes with this copy, so writing into one would change both.
        // A refused copy isn't repaired or removed either.
        EXPECT_EQ(test::readFile(aot / "bun"), copy);
        EXPECT_EQ(names(bin("1.2.3").parent_path()), std::vector<std::string>{"bun"});  // no .bun.reuse-<pid> left
    }
}

TEST_F(BunRuntimeTest, AheadOfTimeCopiesNeedTheVersionFolderInTheUrl) {
    // No executable digest is given, so a copy found by a wrong reading of the url couldn't be
    // turned down for its content.
    const Pins::Asset asset{"http://127.0.0.1:1/elsewhere/bun-linux-x64.zip", "ab", kMember, std::nullopt};
    // There is a usable copy under each name that a careless reading of the urls below could
    // yield, the empty one included.
    for (const std::string folder : {"1.2.3", "elsewhere", ""}) {
        test::writeFile(runtimes() / ("bun-aot-" + folder) / "bun", fakeBun("1.2.3"));
        fs::permissions(runtimes() / ("bun-aot-" + folder) / "bun", fs::perms(0755));
        test::writeFile(runtimes() / ("bun-aot-" + folder) / ".ok", "");
    }
    // The first url lacks the /runtimes/bun/ part, the second has an empty folder segment, and the
    // third stops at the folder and names no archive.
    for (const std::string url : {"http://127.0.0.1:1/elsewhere/bun-linux-x64.zip",
                                  "http://127.0.0.1:1/runtimes/bun//bun-linux-x64.zip",
                                  "http://127.0.0.1:1/runtimes/bun/1.2.3"}) {
        Pins::Asset pinned = asset;
        pinned.url = url;
        EXPECT_FALSE(Install::reuseAotBun(paths, env, "1.2.3", pinned, runtimes() / "bun-1.2.3", bin("1.2.3"))) << url;
    }
    EXPECT_FALSE(fs::exists(bin("1.2.3")));
}

TEST_F(BunRuntimeTest, ALocalBunIsAdoptedOnceByItsVersion) {
    const std::string first = fakeBun("1.2.3", 0, 256, 5);
    test::writeFile(dir / "local" / "bun", first);
    fs::permissions(dir / "local" / "bun", fs::perms(0755));
    // The path is given through a linked folder, to check that the content is copied while the log
    // keeps the path as the caller wrote it.
    fs::create_directory_symlink(dir / "local", dir / "linked");
    const std::string given = (dir / "linked" / "bun").string();

    LogCapture log;
    EXPECT_EQ(ensure(given), (Install::ReadyRuntime{bin("1.2.3"), "1.2.3"}));
    EXPECT_EQ(test::readFile(bin("1.2.3")), first);
    EXPECT_FALSE(fs::is_symlink(bin("1.2.3")));
    EXPECT_NE(inodeOf(bin("1.2.3")), inodeOf(dir / "local" / "bun"));  // a copy, not a link
    EXPECT_EQ(log.messages("install: "), std::vector<std::string>{"install: adopted local bun 1.2.3 from " + given});
    EXPECT_TRUE(steps.empty());

    // Another executable of the same version leaves the first copy in place.
    test::writeFile(dir / "other" / "bun", fakeBun("1.2.3", 0, 256, 6));
    fs::permissions(dir / "other" / "bun", fs::perms(0755));
    LogCapture again;
    // The version already has its runtime, so the new file is asked for its version and then left
    // alone. To adopt another build of the same version, the installed one has to go first.
    EXPECT_EQ(ensure((dir / "other" / "bun").string()).bin, bin("1.2.3"));
    EXPECT_EQ(test::readFile(bin("1.2.3")), first);
    EXPECT_TRUE(again.messages("install: ").empty());
    EXPECT_EQ(names(bin("1.2.3").parent_path()), std::vector<std::string>{"bun"});
}

// The version a local Bun prints becomes part of a folder name, so it gets the same checks as a
// pinned one. Unchecked, bun-1.2.3/../../../escaped would climb out of the root to the escaped
// folder checked at the end.
TEST_F(BunRuntimeTest, ALocalBunThatDoesNotAnswerWithAPlainVersionIsNotAWorkingBun) {
    const std::pair<const char*, std::string> cases[] = {
        {"exits 1 with output", fakeBun("1.2.3", 1)},
        {"prints nothing", "#!/bin/sh\nexit 0\n"},
        {"a version with a slash", fakeBun("1.2.3/../../../escaped")},
        {"a version of two dots", fakeBun("..")},
    };
    for (const auto& [what, script] : cases) {
        // The case's description doubles as a folder name, so these paths contain spaces and the
        // program has to be started without a shell splitting them.
        const fs::path local = dir / what / "bun";
        test::writeFile(local, script);
        fs::permissions(local, fs::perms(0755));
        const auto error = caught<LauncherError>([&] { ensure(local.string()); });
        ASSERT_TRUE(error) << what;
        EXPECT_EQ(error->description(), local.string() + " is not a working bun.") << what;
    }
    // The version is judged before any folder is made, so a refused local Bun leaves no trace.
    EXPECT_FALSE(fs::exists(runtimes()));
    EXPECT_FALSE(fs::exists(dir / "escaped"));
}

#ifdef KESTRO_REAL_BUN
// Built when KESTRO_REAL_BUN names an executable. The version is asked of that executable first,
// so the test fits whichever Bun is supplied.
TEST_F(BunRuntimeTest, TheRealBunIsAdoptedAndRunsFromItsCopy) {
    const std::string version(trimWhitespace(Shell::run(KESTRO_REAL_BUN, {"--version"}, std::nullopt, env).stdout));
    ASSERT_FALSE(version.empty());
    const Install::ReadyRuntime ready = ensure(KESTRO_REAL_BUN);
    EXPECT_EQ(ready, (Install::ReadyRuntime{bin(version), version}));
    // Running a small script shows that the copy works as a runtime and doesn't merely report its
    // version.
    const ShellResult result = Shell::run(ready.bin.string(), {"-e", "console.log(6 * 7)"}, std::nullopt, env);
    EXPECT_EQ(result.code, 0) << result.stderr;
    EXPECT_EQ(result.stdout, "42\n");
}
#endif

// If the thread took the lock after prefetchBun() had returned, the foreground could get in first
// and download the archive itself.
TEST_F(BunRuntimeTest, APrefetchHoldsTheLockBeforeItReturnsAndTheForegroundFindsItsWork) {
    const std::string executable = fakeBun("1.2.3");
    const Pins::Asset asset = serve(executable);
    // The delay of 0.3 seconds keeps the download under way while the lock is tried.
    server.route(asset.url.substr(server.base().size()),
                 {{"file", (dir / "served" / "0.zip").string()}, {"delay", 0.3}});
    pinApp("1.2.3", asset);

    Install::prefetchBun(paths, env, std::nullopt, builtIn);
    const bool free = Install::bunLock().try_lock();
    // Should the lock be free after all, it has to be given back, or the install below would wait
    // for it for ever.
    if (free) Install::bunLock().unlock();
    EXPECT_FALSE(free);
    // This waits for the prefetch to release the lock and then finds the runtime in place, hence
    // the single request and no progress step.
    EXPECT_EQ(ensure().bin, bin("1.2.3"));
    EXPECT_TRUE(steps.empty());  // the prefetch did the download
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(test::readFile(bin("1.2.3")), executable);
}

TEST_F(BunRuntimeTest, AFailingPrefetchIsOnlyLoggedAndTheForegroundInstallsAfterIt) {
    const std::string executable = fakeBun("1.2.3");
    const Pins::Asset asset = serve(executable);
    // One failing answer is used up by the prefetch, and the foreground's request then gets the
    // archive.
    server.route(asset.url.substr(server.base().size()), {{"status", 500}, {"times", 1}});
    pinApp("1.2.3", asset);

    LogCapture log;
    Install::prefetchBun(paths, env, std::nullopt, builtIn);
    EXPECT_EQ(ensure().bin, bin("1.2.3"));
    const auto lines = log.messages("install: early bun download failed (");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("); trying again after the clone")) << lines[0];
    // The prefetch has no progress callback, so the one step belongs to the foreground, which did
    // download.
    EXPECT_EQ(steps, std::vector<std::string>{"Downloading Bun 1.2.3\u2026"});
    EXPECT_EQ(test::readFile(bin("1.2.3")), executable);
}

// Two reasons not to prefetch are covered: a present Bun whose pin has no executable digest, and a
// local Bun given by the caller. Either would otherwise cost a request or a logged line.
TEST_F(BunRuntimeTest, APrefetchWithNothingToCheckStartsNoThread) {
    Pins::Asset asset = serve(fakeBun("1.2.3"));
    asset.memberSha256.reset();
    pinApp("1.2.3", asset);
    // This script doesn't answer with a version, so using it as it stands also shows that a
    // present Bun isn't asked for one.
    test::writeFile(bin("1.2.3"), "#!/bin/sh\necho something else\n");
    fs::permissions(bin("1.2.3"), fs::perms(0755));

    LogCapture log;
    Install::prefetchBun(paths, env, std::nullopt, builtIn);
    Install::prefetchBun(paths, env, (dir / "local-bun").string(), builtIn);
    // Without an executable digest the present Bun is used as it is, unhashed.
    EXPECT_EQ(ensure().bin, bin("1.2.3"));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(steps.empty());
}
