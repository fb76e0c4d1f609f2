/*
 * Checks which addresses, team, keys and runtime archives the launcher uses and where each value
 * comes from. Settings are read from a bundle's information list and fall back to a built-in
 * deployment; the pins are then made from that deployment and a releases base. Most cases pass in
 * a made-up deployment. The accessors without arguments read the running program's own list, so
 * they are tested by placing this program in a bundle and running one test there as a child. The
 * last case runs the generator that turns a JSON description into a deployment's source.
 */
#include "foundation/deployment.h"

#include "Platform/bundle.h"
#include "foundation/pins.h"
#include "support/bundled_self.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>

using namespace kestro;
using kestro::test::TempDir;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// The two literals join into one digest of 64 ones. Git, the Bun archive and the Bun member each
// repeat a different digit, so a digest put in the wrong place fails a comparison.
constexpr BuiltInDeployment::GitArchive testGit[] = {{"linux-x64", "11111111111111111111111111111111"
                                                                    "11111111111111111111111111111111"}};
constexpr BuiltInDeployment::BunArchive testBun[] = {
    {"linux-x64", "bun-linux-x64.zip", "bun-linux-x64/bun",
     "2222222222222222222222222222222222222222222222222222222222222222",
     "3333333333333333333333333333333333333333333333333333333333333333"}};

// Each host is different, so a URL built on the wrong one shows. The two Bun versions differ too:
// the download path must use "1.4.6-canary.1", not the installed "1.4.6".
constexpr BuiltInDeployment fixedBunHost{
    .backendURL = "https://api.built.in",
    .releasesURL = "https://dl.built.in",
    .appleTeamID = "TEAM000001",
    .githubPrefix = "https://code.built.in/",
    .gitVersion = "2.53.0",
    .git = testGit,
    .bunVersion = "1.4.6-canary.1",
    .bunInstalledVersion = "1.4.6",
    .bunHost = "https://bun.built.in",
    .bun = testBun,
};

}  // namespace

TEST(Deployment, ValuesAreTrimmedTextOrTheDefault) {
    const auto info = InfoList::parse(R"({
        "Spaced": " \t value with inner space\n\u00a0",
        "Blank": " \n\t\u3000",
        "Empty": "",
        "Bool": true,
        "Number": 3
    })");
    EXPECT_EQ(Deployment::value(info, "Spaced", "d"), "value with inner space");
    // Text that trims to nothing, values that are not text and a missing key all give the default.
    for (const char* key : {"Blank", "Empty", "Bool", "Number", "Missing"})
        EXPECT_EQ(Deployment::value(info, key, "d"), "d") << key;
}

TEST(Deployment, SettingsComeFromTheListWithBuiltInDefaults) {
    // The deployment above names no keys and no published flag, so an empty list leaves the keys
    // empty and the flag false.
    const auto defaults = Deployment::read(InfoList(), fixedBunHost);
    EXPECT_EQ(defaults.backendURL, "https://api.built.in");
    EXPECT_EQ(defaults.releasesURL, "https://dl.built.in");
    EXPECT_EQ(defaults.appleTeamID, "TEAM000001");
    EXPECT_FALSE(defaults.published);
    EXPECT_EQ(defaults.releasePublicKey, "");
    EXPECT_EQ(defaults.appReleasePublicKey, "");

    const auto given = Deployment::read(InfoList::parse(R"({
        "KestroBackendURL": " https://api.team.example\n",
        "KestroReleasesURL": "https://dl.team.example",
        "KestroAppleTeamID": "TEAM000002",
        "KestroLauncherPublished": "1",
        "KestroLauncherReleasePublicKey": "cmVsZWFzZQ==",
        "KestroAppReleasePublicKey": "key-a key-b"
    })"),
                                        fixedBunHost);
    EXPECT_EQ(given.backendURL, "https://api.team.example");
    EXPECT_EQ(given.releasesURL, "https://dl.team.example");
    EXPECT_EQ(given.appleTeamID, "TEAM000002");
    EXPECT_TRUE(given.published);
    EXPECT_EQ(given.releasePublicKey, "cmVsZWFzZQ==");
    EXPECT_EQ(given.appReleasePublicKey, "key-a key-b");
}

TEST(Deployment, PublishedOnlyForExactlyOne) {
    // Each value is a piece of JSON put into the list as it stands, so (true) is a boolean and
    // ("true") is text. Only text counts, and it is trimmed before the comparison: " 1\n" passes,
    // the number 1 does not.
    const std::pair<const char*, bool> cases[] = {
        {R"("1")", true},   {R"(" 1\n")", true}, {R"("0")", false}, {R"("true")", false},
        {R"(true)", false}, {R"(1)", false},     {R"("01")", false}, {R"("")", false},
    };
    for (const auto& [value, published] : cases) {
        const auto info = InfoList::parse(std::string(R"({"KestroLauncherPublished": )") + value + "}");
        EXPECT_EQ(Deployment::read(info, fixedBunHost).published, published) << value;
    }
}

TEST(Pins, GitFollowsTheReleasesBaseWhileAFixedBunHostDoesNot) {
    // The base passed in replaces the deployment's own releasesURL. A Git archive is named by its
    // digest, and it has no member, hence the two empty optionals.
    const auto git = Pins::gitFor(fixedBunHost, "https://mirror.team.example");
    ASSERT_EQ(git.size(), 1u);
    EXPECT_EQ(git.at("linux-x64"),
              (Pins::Asset{"https://mirror.team.example/git-runtime/objects/" + std::string(64, '1') + ".tar.gz",
                           std::string(64, '1'), std::nullopt, std::nullopt}));

    // The same base is passed here, but the deployment's bunHost wins over it.
    const auto bun = Pins::bunFor(fixedBunHost, "https://mirror.team.example");
    EXPECT_EQ(bun.at("linux-x64"),
              (Pins::Asset{"https://bun.built.in/runtimes/bun/1.4.6-canary.1/bun-linux-x64.zip", std::string(64, '2'),
                           "bun-linux-x64/bun", std::string(64, '3')}));

    // A deployment without a Bun host keeps its Bun archives under the releases base.
    BuiltInDeployment underReleases = fixedBunHost;
    underReleases.bunHost = "";
    EXPECT_EQ(Pins::bunFor(underReleases, "http://127.0.0.1:4711").at("linux-x64").url,
              "http://127.0.0.1:4711/runtimes/bun/1.4.6-canary.1/bun-linux-x64.zip");
}

TEST(Pins, ShippedDeploymentIsCompleteAndReachesNoRealHost) {
    const BuiltInDeployment& shipped = builtInDeployment();
    const std::regex digest("[0-9a-f]{64}");
    const std::regex reserved("https://([a-z0-9-]+\\.)*invalid");
    EXPECT_TRUE(std::regex_match(std::string(shipped.backendURL), reserved)) << shipped.backendURL;
    EXPECT_TRUE(std::regex_match(std::string(shipped.releasesURL), reserved)) << shipped.releasesURL;
    EXPECT_TRUE(std::regex_match(std::string(shipped.bunHost), reserved)) << shipped.bunHost;
    EXPECT_TRUE(std::regex_match(std::string(shipped.appleTeamID), std::regex("[A-Z0-9]{10}")));
    EXPECT_TRUE(shipped.githubPrefix.starts_with("https://") && shipped.githubPrefix.ends_with("/"));

    const auto git = Pins::gitFor(shipped, shipped.releasesURL);
    const auto bun = Pins::bunFor(shipped, shipped.releasesURL);
    // These stop the test early, because the at() lookups further down throw when the platform has
    // no entry.
    ASSERT_TRUE(git.contains(Pins::platformKey));
    ASSERT_TRUE(bun.contains(Pins::platformKey));
    for (const auto* pins : {&git, &bun}) {
        for (const auto& [platform, asset] : *pins) {
            EXPECT_TRUE(std::regex_match(asset.sha256, digest)) << platform;
            // The member digest is optional: it is checked when there is one, and an archive
            // without a member passes.
            EXPECT_TRUE(!asset.memberSha256 || std::regex_match(*asset.memberSha256, digest)) << platform;
        }
    }
    const std::string platform(Pins::platformKey);
    EXPECT_EQ(bun.at(platform).member, "bun-linux-x64/bun");
    EXPECT_TRUE(bun.at(platform).url.ends_with("/runtimes/bun/1.4.6-canary.1/bun-linux-x64.zip"));
    EXPECT_EQ(shipped.gitVersion, "2.53.0");
    EXPECT_EQ(shipped.bunInstalledVersion, "1.4.6");
}

// Run in a child by the test below: prints the running launcher's settings and pins.
TEST(DeploymentChild, DISABLED_PrintSettings) {
    // The test below matches this output piece by piece, so wording, order and line ends must
    // change in both places together. The bool is promoted to int for %d. GoogleTest skips tests
    // named DISABLED_ in a normal run, which keeps this one for the child.
    std::printf("backend=%s default=%s releases=%s team=%s published=%d\ngit=%s\nbun=%s\n",
                Deployment::backendURL().c_str(), Pins::defaultBackendURL().c_str(),
                Deployment::releasesURL().c_str(), Deployment::appleTeamID().c_str(), Deployment::published(),
                Pins::git().at(std::string(Pins::platformKey)).url.c_str(),
                Pins::bun().at(std::string(Pins::platformKey)).url.c_str());
}

TEST(Deployment, TheRunningLauncherReadsItsBundlesInformationList) {
    const BuiltInDeployment& shipped = builtInDeployment();
    // The digest does not depend on the base, so an empty one will do.
    const std::string gitDigest = Pins::gitFor(shipped, "").at(std::string(Pins::platformKey)).sha256;
    // The expected Bun URL is built on the shipped host, since overriding the releases base must
    // not move it.
    const std::string bunURL = std::string(shipped.bunHost) + "/runtimes/bun/" + std::string(shipped.bunVersion) +
                               "/bun-linux-x64.zip";
    TempDir dir;

    // The backend URL loses its trailing space but keeps its slash. Published is the JSON boolean
    // true, not the text "1", so the child must print published=0. No team is given, so the
    // built-in one shows.
    const fs::path overridden = test::placeSelfInBundle(dir / "Kestro.app", "KestroLauncher", R"({
        "KestroBackendURL": "http://127.0.0.1:9/ ",
        "KestroReleasesURL": "http://127.0.0.1:8",
        "KestroLauncherPublished": true
    })");
    auto result = test::runOneTest(overridden, "DeploymentChild.DISABLED_PrintSettings");
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, HasSubstr("backend=http://127.0.0.1:9/ default=http://127.0.0.1:9/ "
                                      "releases=http://127.0.0.1:8 team=" +
                                      std::string(shipped.appleTeamID) + " published=0\n"));
    EXPECT_THAT(result.out, HasSubstr("git=http://127.0.0.1:8/git-runtime/objects/" + gitDigest + ".tar.gz\n"));
    EXPECT_THAT(result.out, HasSubstr("bun=" + bunURL + "\n"));

    // This list is valid JSON but not an object. It must act like an empty list: the child still
    // runs and prints the built-in values.
    const fs::path unbundled = test::placeSelfInBundle(dir / "Other.app", "KestroLauncher", "[\"not an object\"]");
    result = test::runOneTest(unbundled, "DeploymentChild.DISABLED_PrintSettings");
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, HasSubstr("backend=" + std::string(shipped.backendURL) +
                                      " default=" + std::string(shipped.backendURL) + " releases=" +
                                      std::string(shipped.releasesURL)));
}

TEST(Pins, DescriptionsAreCheckedWhenTheirSourceIsMade) {
    TempDir dir;
    // True only if the generator exits with 0 and has written its output. Its error text is
    // dropped, as several descriptions below are meant to be refused.
    const auto generate = [&](const std::string& description) {
        test::writeFile(dir / "pins.json", description);
        const std::string command = std::string(KESTRO_PYTHON) + " " + KESTRO_PINS_GENERATOR + " " +
                                    (dir / "pins.json").string() + " " + (dir / "pins.cpp").string() +
                                    " 2>/dev/null";
        // Without this, the output of an earlier successful run would still be there and could
        // hide that nothing was written. Removing a file that does not exist is no error.
        fs::remove(dir / "pins.cpp");
        return std::system(command.c_str()) == 0 && fs::exists(dir / "pins.cpp");
    };
    const std::string digest(64, 'a');
    // The arguments are pieces of JSON. gitVersion brings its own trailing comma, so passing ""
    // drops the field and leaves the object well formed. The Bun digests stay valid throughout, so
    // a refusal comes from the part that was varied.
    const auto description = [&](const std::string& bunPlace, const std::string& gitDigest,
                                 const std::string& gitVersion = R"("version": "2.39.5", )") {
        return R"({"backendURL": "http://127.0.0.1:1", "releasesURL": "http://127.0.0.1:2", "appleTeamID": "LOCAL00001",
                   "githubPrefix": "https://code.local.invalid/", "git": {)" + gitVersion + R"("archives": {"linux-x64": {"sha256": ")" +
               gitDigest + R"("}}}, "bun": {"version": "1.4.5", )" + bunPlace + R"(, "archives": {"linux-x64":
                   {"archive": "bun-linux-x64.zip", "member": "bun-linux-x64/bun", "sha256": ")" +
               digest + R"(", "memberSha256": ")" + digest + R"("}}}})";
    };

    // A second deployment only needs a description: here one whose Bun follows the releases base.
    ASSERT_TRUE(generate(description(R"("underReleasesURL": true)", digest)));
    // An empty bunHost is what makes Pins::bunFor use the releases base.
    EXPECT_THAT(test::readFile(dir / "pins.cpp"), HasSubstr(".bunHost = \"\","));
    // The runtimes are named by the versions the archives hold: Bun's is its release's unless given.
    EXPECT_THAT(test::readFile(dir / "pins.cpp"), HasSubstr(".gitVersion = \"2.39.5\","));
    EXPECT_THAT(test::readFile(dir / "pins.cpp"), HasSubstr(".bunInstalledVersion = \"1.4.5\","));
    ASSERT_TRUE(generate(description(R"("installedVersion": "1.4", "host": "https://bun.local.invalid")", digest)));
    EXPECT_THAT(test::readFile(dir / "pins.cpp"), HasSubstr(".bunInstalledVersion = \"1.4\","));
    // Versions must be present and well formed: a missing Git version, one with a space in it and
    // an empty installed version are each refused.
    EXPECT_FALSE(generate(description(R"("underReleasesURL": true)", digest, "")));
    EXPECT_FALSE(generate(description(R"("underReleasesURL": true)", digest, R"("version": "2.39 5", )")));
    EXPECT_FALSE(generate(description(R"("installedVersion": "", "underReleasesURL": true)", digest)));

    // Digests must be 64 lowercase hex digits: capitals fail, and so do 63 digits.
    EXPECT_FALSE(generate(description(R"("underReleasesURL": true)", std::string(64, 'A'))));
    EXPECT_FALSE(generate(description(R"("underReleasesURL": true)", std::string(63, 'a'))));
    // Bun's place must be given in one way, so a host together with underReleasesURL is refused.
    EXPECT_FALSE(generate(description(R"("host": "https://b.invalid", "underReleasesURL": true)", digest)));
    // Paths are appended starting with "/runtimes", so a host ending in a slash would give a
    // double one.
    EXPECT_FALSE(generate(description(R"("host": "https://b.invalid/")", digest)));
    // A misspelt key is refused, not passed over.
    EXPECT_FALSE(generate(description(R"("hots": "https://b.invalid")", digest)));
    EXPECT_FALSE(generate("not json"));
}
