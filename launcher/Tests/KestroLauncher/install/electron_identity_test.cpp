// The Electron identity with this system's own code signing: no signature can
// be checked, so a downloaded copy is never taken; and its fixed texts.
#include "electron_fixture.h"

#include "foundation/deployment.h"

using namespace kestro;
using kestro::test::caught;
using kestro::test::ElectronIdentityTest;
using kestro::test::LogCapture;
using kestro::test::ScopedEnv;
namespace fs = std::filesystem;

TEST(ElectronIdentity, TheRequirementNamesTheIdentifierAndTheDeploymentsTeam) {
    // The team comes from the deployment and the identifier is a fixed literal, so another
    // deployment gets another requirement and this expectation follows it.
    EXPECT_EQ(ElectronIdentity::requirement(),
              "anchor apple generic and identifier \"com.kestro.app\" and certificate leaf[subject.OU] = \"" +
                  Deployment::appleTeamID() + "\"");
    // Compares addresses, not text: both calls must hand back the same lasting object, so a caller
    // may keep a reference to it.
    EXPECT_EQ(&ElectronIdentity::requirement(), &ElectronIdentity::requirement());
}

TEST(ElectronIdentity, OnlyTheDigitOneOptsIntoUnsignedCodeAndItIsReadAtEachUse) {
    // White space around the value is dropped before the comparison, so " 1\n" counts, but white
    // space inside it stays, so "1 1" does not. What is left must equal "1" as text: "01" and
    // "1.0" are the same number and are still refused.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"1", true},       {" 1\n", true},   {"\t1\r\n", true}, {std::nullopt, false}, {"", false},
        {"true", false},   {"yes", false},   {"01", false},     {"1.0", false},        {"1 1", false},
    };
    for (const auto& [value, optedIn] : cases) {
        // The variable is set anew for each case within one process. The first three cases are
        // true, so a value cached at the first use would fail at the fourth, where the variable is
        // unset.
        const ScopedEnv set("KESTRO_LAUNCHER_UNSIGNED_ELECTRON", value);
        EXPECT_EQ(ElectronIdentity::unsignedOptIn(), optedIn) << (value ? "\"" + *value + "\"" : "unset");
    }
}

TEST(ElectronIdentity, TheRecordsAreExactTextWithThePatchDigest) {
    // The digest of the six "key=value" lines, worked out apart from the code (Python's hashlib).
    EXPECT_EQ(ElectronIdentity::plistPatchDigest(), "42b94017b31449c6263bf28274c80fbe34335308e0aafced9f1678e126ae02fc");
    EXPECT_EQ(ElectronIdentity::signedRecord("30.10.1"), R"({"electron":"30.10.1","signed":true})");
    // The ad-hoc record carries the digest of the plist patch, so a change to the patched keys
    // changes this text too, and both literals have to be updated together.
    EXPECT_EQ(ElectronIdentity::adHocRecord("31.0.0-beta.2", "none"),
              R"({"electron":"31.0.0-beta.2","icon":"none","plist":"42b94017b31449c6263bf28274c80fbe34335308e0aafced9f1678e126ae02fc"})");
    EXPECT_EQ(ElectronIdentity::archiveName(), "Kestro-linux-x64.zip");
}

TEST(ElectronIdentity, OnlyExactVersionsCount) {
    // The whole text must be three runs of digits, optionally followed by a hyphen and at least
    // one more character. Leading zeros pass, and so does "1.2.3-..", since dots without a slash
    // stay within one path component. Nothing is trimmed here, unlike the opt-in value, so a final
    // space or newline is refused.
    const std::pair<const char*, bool> cases[] = {
        {"30.10.1", true},         {"33.2.1-beta.3", true},  {"0.0.0", true},         {"1.2.3-rc_1.A", true},
        {"1.2.3-..", true},        {"030.010.001", true},    {"1.2", false},          {"1.2.3.", false},
        {"1.2.3-", false},         {"^30.10.1", false},      {"~30.10.1", false},     {"v30.10.1", false},
        {"30.10.1 ", false},       {"30.10.x", false},       {"1.2.3-a/b", false},    {"1.2.3-../..", false},
        {"1.2.3+build", false},    {"1.2.3-a b", false},     {"1.2.3-\xd9\xa3", false}, {"\xd9\xa3.2.3", false},
        {"", false},               {"../../x", false},       {"1.2.3/../../..", false}, {"1.2.3-a\n", false},
    };
    for (const auto& [text, exact] : cases) EXPECT_EQ(ElectronIdentity::exactVersion(text), exact) << text;
}

TEST_F(ElectronIdentityTest, TheInstalledVersionIsReadThroughThePackagesLinkAndOnlyWhenExact) {
    EXPECT_EQ(ElectronIdentity::installedVersion(paths.app()), (ElectronIdentity::InstalledElectron{"30.10.1", source()}));
    EXPECT_NE(source().string().find("/.store/electron@30.10.1/"), std::string::npos);

    // Resolved once, before the file is rewritten and removed below, so that those changes reach
    // the real package file.
    const fs::path package = fs::canonical(paths.app() / "node_modules" / "electron") / "package.json";
    // Every entry is well-formed JSON, so the refusal comes from what the document holds, not from
    // parsing it. The quoted case decodes to text with bare quotes, which would close the string
    // in a record and add keys of its own.
    const std::pair<const char*, std::string> refused[] = {
        {"a range", R"({"version":"^30.10.1"})"},
        {"a path out of bundles/", R"({"version":"30.10.1/../../../escaped"})"},
        {"two dots", R"({"version":".."})"},
        {"a quote for the record", R"({"version":"30.10.1\",\"signed\":true,\"x\":\""})"},
        {"a number", R"({"version":30})"},
        {"no version", R"({"name":"electron"})"},
        {"a list at the top", R"(["30.10.1"])"},
    };
    for (const auto& [what, text] : refused) {
        test::writeFile(package, text);
        const auto error = caught<LauncherError>([&] { ElectronIdentity::installedVersion(paths.app()); });
        ASSERT_TRUE(error) << what;
        EXPECT_EQ(error->description(), "Could not read the installed Electron version.") << what;
        // The resolution stops there: nothing is made and nothing fetched.
        EXPECT_TRUE(caught<LauncherError>([&] { ensure(); })) << what;
    }
    EXPECT_FALSE(fs::exists(paths.root / "bundles"));
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    EXPECT_TRUE(server.requests().empty());

    // Cut-off JSON is a different failure from a refused version: the parser's error comes through
    // as a PlatformError with the domain "json".
    test::writeFile(package, R"({"version":)");
    const auto notJson = caught<PlatformError>([&] { ElectronIdentity::installedVersion(paths.app()); });
    ASSERT_TRUE(notJson);
    EXPECT_EQ(notJson->domain(), "json");

    fs::remove(package);
    const auto missing = caught<PlatformError>([&] { ElectronIdentity::installedVersion(paths.app()); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->domain(), "posix");
    EXPECT_EQ(missing->code(), ENOENT);
}

TEST_F(ElectronIdentityTest, OnThisSystemADownloadedCopyIsNeverTakenButTheOptInBuildsALocalCopy) {
    serveSigned("30.10.1", signedZip());
    LogCapture log;
    const auto failure = caught<ElectronIdentity::DownloadFailure>([&] { ensure(); });
    ASSERT_TRUE(failure);
    const std::string underlying = "Signature check failed: code signatures can't be checked on this system";
    EXPECT_EQ(failure->version(), "30.10.1");
    EXPECT_EQ(failure->underlying(), underlying);
    EXPECT_EQ(failure->description(), "Kestro couldn't download its signed app (Electron 30.10.1): " + underlying);
    EXPECT_FALSE(fs::exists(target("30.10.1")));
    EXPECT_FALSE(fs::exists(record("30.10.1")));
    EXPECT_EQ(test::entriesOf(folder("30.10.1"), ".").size(), 0u);  // no archive, no staging
    EXPECT_EQ(log.messages("identity: ").back(),
              "identity: signed Kestro.app for Electron 30.10.1 unavailable: " + underlying);

    // The variable is read at each use, so the same process can go on to a local copy, and the
    // failed download above must not stand in its way.
    const ScopedEnv optIn("KESTRO_LAUNCHER_UNSIGNED_ELECTRON", "1");
    EXPECT_EQ(ensure(), (ElectronIdentity::Resolved{target("30.10.1"), std::nullopt}));
    EXPECT_EQ(test::readFile(target("30.10.1") / "Contents" / "MacOS" / "Electron"), "#!/bin/sh\necho electron 30.10.1\n");
    // The copy gets the ad-hoc record, not the signed one, so the two kinds stay apart on disk.
    EXPECT_EQ(test::readFile(record("30.10.1")), ElectronIdentity::adHocRecord("30.10.1", "none"));
    EXPECT_EQ(test::readPlist(target("30.10.1") / "Contents" / "Info.plist")["plist"]["CFBundleIdentifier"],
              "com.kestro.app");
}
