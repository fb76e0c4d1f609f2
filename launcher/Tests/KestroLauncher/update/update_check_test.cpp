// The update check against a signed feed on a loopback server, down to the
// staged candidate beside a temporary Kestro.app.
#include "update/launcher_updater.h"

#include "base/sha256.h"
#include "foundation/net_config.h"
#include "support/archive_builder.h"
#include "support/bundled_self.h"
#include "support/child_process.h"
#include "support/forked.h"
#include "support/launcher_install.h"
#include "support/log_capture.h"
#include "support/run_keys.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "update/trial_record.h"

#include <grp.h>
#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <regex>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestro;
using namespace std::string_literals;
using kestro::test::ArchiveEntry;
using kestro::test::LogCapture;
using kestro::test::TempDir;
using kestro::test::TestServer;
using Outcome = LauncherUpdater::CheckOutcome;
namespace fs = std::filesystem;

namespace {

// Routes are registered under this prefix, and the same prefix ends the update URL handed to the
// launcher, so the two have to agree.
const std::string feedPath = "/launcher/stable";
// The name is used twice: as the last part of the download URL and as the file name in the
// checksum list.
const std::string archive = "Kestro-linux-x64.zip";

// The entries of a zip holding a Kestro.app whose launcher is the shell script.
std::vector<ArchiveEntry> scriptEntries(int64_t version, const std::string& script) {
    // The launcher entry needs mode 0755 because the updater runs it with --version. The version
    // in Info.json is separate from what the script prints, so a test can make the two disagree.
    return {ArchiveEntry::folder("Kestro.app/"),
            ArchiveEntry::folder("Kestro.app/Contents/"),
            ArchiveEntry::folder("Kestro.app/Contents/MacOS/"),
            ArchiveEntry::file("Kestro.app/Contents/MacOS/KestroLauncher", "#!/bin/sh\n" + script, 0755),
            ArchiveEntry::file("Kestro.app/Contents/Info.json", test::launcherInfo(version)),
            ArchiveEntry::file("Kestro.app/Contents/Resources/readme.txt", "hello")};
}

// The same for a launcher that answers --version with `says`.
std::vector<ArchiveEntry> bundleEntries(int64_t version, const std::string& says) {
    // The answer sits between single quotes in the script, so it must not contain one itself.
    return scriptEntries(version, "echo '" + says + "'\n");
}

// An installed Kestro.app, a launcher root and a feed that offers builds.
struct Feed {
    // Member order matters: the paths are built from dir, and dir is destroyed last, after the
    // server that hands out files from it.
    TempDir dir;
    TestServer server;
    fs::path root = dir / "root";
    fs::path apps = dir / "apps";
    fs::path installed = apps / "Kestro.app";
    // A test may replace this key, but it has to do so before calling updater(), which passes on a
    // copy.
    std::string key = test::publicKeyBase64(test::runKeys().key);
    std::map<std::string, std::string> env;

    Feed() {
        fs::create_directories(root);
        // The installed copy says 120, the same as the default running version, so 121 counts as
        // newer by both measures.
        test::writeFile(installed / "Contents/Info.json", test::launcherInfo(120));
        env["KESTRO_LAUNCHER_UPDATE_URL"] = server.url(feedPath);
        // The replacement returns at once, so waits that go through this hook cost the tests no
        // time.
        test::netConfig().sleep = [](double) {};
    }

    // Publishes build `version` with an archive of the entries, signed with `signer`.
    void publish(int64_t version, const std::vector<ArchiveEntry>& entries,
                 const test::ReleaseKey& signer = test::runKeys().key) {
        // The number in the name keeps a second published build from overwriting the first one's
        // zip. The resume test also relies on this name.
        const fs::path zip = dir / ("build-" + std::to_string(version) + ".zip");
        test::writeArchive(ArchiveKind::zip, zip, entries);
        // The zip has to be finished before its digest is taken, and the list has to be finished
        // before it is signed.
        const std::string sums = test::sha256SumsLine(sha256File(zip), archive);
        serve("VERSION", std::to_string(version) + "\n");
        serve("SHA256SUMS", sums);
        // The signature covers both the build number and the exact text of the list. A test that
        // swaps SHA256SUMS therefore has to sign again if it wants to get past the signature
        // check.
        serve("SHA256SUMS.hybrid.sig", test::updateSignatureText(signer, static_cast<uint64_t>(version), sums));
        server.route(feedPath + "/" + archive, {{"file", zip.string()}});
    }
    void publish(int64_t version) { publish(version, bundleEntries(version, std::to_string(version))); }

    // Called after publish, this replaces one document and leaves the others good, so a case can
    // break a single step of the download.
    void serve(const std::string& name, const std::string& body, int status = 200) {
        server.route(feedPath + "/" + name, {{"body", body}, {"status", status}});
    }

    LauncherUpdater::Context context(int64_t own = 120) const {
        LauncherUpdater::Context made;
        made.runningBundle = installed;
        made.ownVersion = own;
        made.releasePublicKey = key;
        // This address is not the test server's. A check that ignored the update URL from the
        // environment would miss the feed and fail.
        made.releasesURL = "http://127.0.0.1:9";
        // The lambda holds its own copy of the map, so changing env later has no effect on an
        // updater that already exists.
        made.env = [env = env](const std::string& name) -> std::optional<std::string> {
            const auto found = env.find(name);
            if (found == env.end()) return std::nullopt;
            return found->second;
        };
        return made;
    }

    // Root, key and environment are read at this call. Whatever a test wants to change must be
    // changed before it.
    std::unique_ptr<LauncherUpdater> updater(int64_t own = 120) const {
        LauncherPaths paths;
        paths.root = root;
        paths.isolated = true;
        return std::make_unique<LauncherUpdater>(paths, false, context(own));
    }

    // The names asked for, in order.
    std::vector<std::string> asked() {
        std::vector<std::string> names;
        // Just the part after the last slash is kept. A resumed download shows up as the same name
        // twice.
        for (const auto& request : server.requests()) names.push_back(request.path.substr(request.path.rfind('/') + 1));
        return names;
    }

    // The candidate lies beside the installed app, while the marker and the ratchet lie in the
    // launcher root. The marker holds the build number and the code identity of the candidate,
    // which ties it to those exact files.
    fs::path candidate() const { return apps / ".Kestro-candidate.app"; }
    fs::path marker() const { return root / "launcher-candidate-hybrid"; }
    fs::path ratchet() const { return root / "launcher-release-hybrid"; }
    // This is the same text a check leaves after it has seen a valid signature, so a test can
    // start in that state without running a check first.
    void engageRatchet() const { test::writeFile(ratchet(), "ed25519+mldsa65\n"); }
};

// The order is part of what is tested: the signature is fetched and judged before the much larger
// archive.
const std::vector<std::string> wholeDownload = {"VERSION", "SHA256SUMS", "SHA256SUMS.hybrid.sig", archive};
const std::vector<std::string> refusedBeforeTheArchive = {"VERSION", "SHA256SUMS", "SHA256SUMS.hybrid.sig"};

}  // namespace

TEST(UpdateCheck, AGoodFeedStagesTheBuiltLauncherBesideTheInstalledOne) {
    Feed feed;
    // The built launcher itself, in a Kestro.app whose list says 121.
    std::vector<ArchiveEntry> entries = {ArchiveEntry::folder("Kestro.app/"),
                                         ArchiveEntry::file("Kestro.app/Contents/Info.json", test::launcherInfo(121)),
                                         ArchiveEntry::file("Kestro.app/Contents/MacOS/KestroLauncher",
                                                            test::readFile(KESTRO_LAUNCHER_EXECUTABLE), 0755)};
    // Serving the real executable means the --version step gets its answer from the launcher
    // itself and not from a script.
    feed.publish(121, entries);
    auto updater = feed.updater();
    LogCapture capture;
    std::vector<std::string> steps;
    EXPECT_EQ(updater->checkNow(120, [&](const std::string& step, double, double) { steps.push_back(step); }),
              Outcome::staged(121));
    const std::string candidate = feed.candidate().string();
    const auto lines = capture.messages("update: ");
    ASSERT_EQ(lines.size(), 6u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "update: checking");
    EXPECT_EQ(lines[1], "update: 121 available");
    // The ratchet engages as soon as the signature has proved valid, before the download, so this
    // line comes ahead of the next one.
    EXPECT_EQ(lines[2], "update: 121 carries a valid post-quantum signature; releases without one are refused from now on");
    // The log shows the first 12 hex digits of the digest, not all 64.
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("update: downloaded 121 \\(sha256 [0-9a-f]{12}\\)"))) << lines[3];
    EXPECT_EQ(lines[4], "update: verified 121");
    EXPECT_EQ(lines[5], "update: staged 121 at " + candidate + "; it replaces Kestro.app once it has started Kestro");
    // Comparing the whole list also proves that the progress callback ran exactly three times, in
    // this order.
    EXPECT_EQ(steps, (std::vector<std::string>{"Downloading update…", "Setting things up…", "Finishing up…"}));
    EXPECT_EQ(feed.asked(), wholeDownload);

    EXPECT_EQ(LauncherUpdater::bundleVersion(feed.candidate()), 121);
    const auto identity = LauncherUpdater::codeIdentity(feed.candidate());
    ASSERT_TRUE(identity);
    // A later look at the candidate computes the identity again and compares it with this line,
    // which is how the edit further down is noticed.
    EXPECT_EQ(test::readFile(feed.marker()), "121 " + *identity + "\n");
    EXPECT_EQ(test::readFile(feed.ratchet()), "ed25519+mldsa65\n");
    // Fifteen characters and a newline.
    EXPECT_EQ(fs::file_size(feed.ratchet()), 16u);
    // The working folder for the download and the unpacked files has to be gone after a success as
    // well as after a failure.
    EXPECT_FALSE(fs::exists(feed.root / "launcher-update"));
    EXPECT_EQ(updater->pending(), (LauncherUpdater::Pending{121, true}));
    {
        // These members are read under the updater's lock. The inner block gives the lock back
        // before pending() is called again below.
        std::lock_guard guard(updater->lock);
        EXPECT_EQ(updater->staged, 121);
        EXPECT_TRUE(updater->candidateTrustedLocked());
    }

    // A file edited after staging: the candidate is no longer the one vouched for.
    test::writeFile(feed.candidate() / "Contents/MacOS/KestroLauncher", "#!/bin/sh\necho 121\n");
    EXPECT_NE(LauncherUpdater::codeIdentity(feed.candidate()), identity);
    LogCapture removal;
    // pending() does more than report: when the candidate no longer matches its marker, it deletes
    // both, logs why and forgets the staged version.
    EXPECT_EQ(updater->pending(), std::nullopt);
    EXPECT_EQ(removal.messages("update: "),
              std::vector<std::string>{"update: removed the launcher waiting beside Kestro.app: it wasn't staged from "
                                       "a release with a valid post-quantum signature"});
    EXPECT_FALSE(fs::exists(feed.candidate()));
    EXPECT_FALSE(fs::exists(feed.marker()));
    std::lock_guard guard(updater->lock);
    EXPECT_EQ(updater->staged, std::nullopt);
}

TEST(UpdateCheck, TheReleaseSignatureDecidesBeforeTheArchiveIsFetched) {
    struct Case {
        const char* name;
        std::function<void(Feed&)> arrange;
        // Whether the ratchet is engaged before the check. A failed check has to leave it as it
        // was.
        bool ratchet;
        std::string failure;  // empty: staged
    };
    // The signature is well formed and covers the right list, but its key is not the pinned one.
    const auto other = [](Feed& feed) { feed.publish(121, bundleEntries(121, "121"), test::runKeys().other); };
    // A 404 and a 410 both count as "no signature" and are refused with or without the ratchet. A
    // 500 is reported as a server failure instead. The 9000 byte body is over the limit of 8192,
    // so it fails on size before it is ever judged as a signature.
    const Case cases[] = {
        {"good", [](Feed& feed) { feed.publish(121); }, false, ""},
        {"good, ratchet engaged", [](Feed& feed) { feed.publish(121); }, true, ""},
        {"another key", other, false, "SHA256SUMS.hybrid.sig does not verify against the pinned key"},
        {"another key, ratchet engaged", other, true, "SHA256SUMS.hybrid.sig does not verify against the pinned key"},
        {"404", [](Feed& feed) { feed.publish(121); feed.serve("SHA256SUMS.hybrid.sig", "", 404); }, false,
         "121 has no post-quantum signature, which every release must have here now"},
        {"410, ratchet engaged", [](Feed& feed) { feed.publish(121); feed.serve("SHA256SUMS.hybrid.sig", "", 410); },
         true, "121 has no post-quantum signature, which every release must have here now"},
        {"500", [](Feed& feed) { feed.publish(121); feed.serve("SHA256SUMS.hybrid.sig", "", 500); }, false,
         "HTTP 500 for SHA256SUMS.hybrid.sig"},
        {"not base64", [](Feed& feed) { feed.publish(121); feed.serve("SHA256SUMS.hybrid.sig", "!!!!"); }, false,
         "SHA256SUMS.hybrid.sig does not verify against the pinned key"},
        {"signature too large",
         [](Feed& feed) { feed.publish(121); feed.serve("SHA256SUMS.hybrid.sig", std::string(9000, 'A')); }, false,
         "127.0.0.1 sent more than the expected 8192 bytes."},
        {"malformed key", [](Feed& feed) { feed.publish(121); feed.key = "not base64"; }, false,
         "the pinned release key is malformed"},
    };
    for (const Case& c : cases) {
        Feed feed;
        // This has to come before feed.updater(), because the malformed key case changes feed.key
        // and the updater gets its copy there.
        c.arrange(feed);
        if (c.ratchet) feed.engageRatchet();
        auto updater = feed.updater();
        LogCapture capture;
        const Outcome outcome = updater->checkNow(60, {});
        if (c.failure.empty()) {
            EXPECT_EQ(outcome, Outcome::staged(121)) << c.name << ": " << outcome.reason;
            EXPECT_EQ(feed.asked(), wholeDownload) << c.name;
            EXPECT_TRUE(fs::exists(feed.marker())) << c.name;
            // What follows holds for refusals alone: no download, no candidate and no change to
            // the ratchet.
            continue;
        }
        EXPECT_EQ(outcome, Outcome::failed(c.failure)) << c.name << ": " << outcome.reason;
        EXPECT_EQ(capture.messages("update: failed: "), std::vector<std::string>{"update: failed: " + c.failure}) << c.name;
        const auto asked = feed.asked();
        // The cases stop at different requests, so what is checked is the one thing they share:
        // the archive was not asked for.
        EXPECT_EQ(std::count(asked.begin(), asked.end(), archive), 0) << c.name;
        EXPECT_FALSE(fs::exists(feed.candidate())) << c.name;
        EXPECT_FALSE(fs::exists(feed.root / "launcher-update")) << c.name;
        EXPECT_EQ(fs::exists(feed.ratchet()), c.ratchet) << c.name;
        // An ordinary failure doesn't switch the updater off, so a later check in the same run can
        // still succeed.
        EXPECT_FALSE(updater->stopped()) << c.name;
    }
}

TEST(UpdateCheck, AStagingAcrossFileSystemsNeverLeavesHalfACandidate) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char made[] = "/dev/shm/kestro-test-XXXXXX";
    if (::mkdtemp(made) == nullptr) GTEST_SKIP() << "no /dev/shm";
    const fs::path shm = made;
    Feed feed;
    // The unpacked files now lie in shared memory while the candidate belongs beside the app in
    // the temporary folder. Where those are different file systems a plain rename between them
    // fails, so the bundle has to be copied.
    feed.root = shm / "root";
    fs::create_directories(feed.root);
    feed.publish(121);
    auto updater = feed.updater();
    EXPECT_EQ(updater->checkNow(120, {}), Outcome::staged(121));
    ASSERT_TRUE(fs::exists(feed.candidate()));
    EXPECT_EQ(test::readFile(feed.marker()), "121 " + *LauncherUpdater::codeIdentity(feed.candidate()) + "\n");
    // A copy that dropped the execute bit would leave a candidate that can't be started.
    EXPECT_EQ(fs::status(feed.candidate() / "Contents/MacOS/KestroLauncher").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(feed.apps)) beside.push_back(entry.path().filename().string());
    // Directory entries come in no fixed order, so they are sorted before the comparison. A half
    // finished copy under another name would appear as a third entry.
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{".Kestro-candidate.app", "Kestro.app"}));
    EXPECT_FALSE(fs::exists(feed.root / "launcher-update"));
    // The updater goes first, so nothing is using the root when it is removed. This folder is not
    // a TempDir and has to be deleted by hand.
    updater.reset();
    fs::remove_all(shm);
}

TEST(UpdateCheck, AnUpToDateCheckProbesTheSignatureOnceToEngageTheRatchet) {
    struct Case {
        const char* name;
        std::function<void(Feed&)> arrange;
        // Whether the ratchet file exists after the check; no case starts with it.
        bool engaged;
        std::vector<std::string> lines;
    };
    // Every case ends as current, because a problem with the signature of the build already in use
    // is no failed update. A wrong signature still gets a log line, while a missing one or a
    // malformed key passes without one.
    const Case cases[] = {
        {"good", [](Feed& feed) { feed.publish(120); }, true,
         {"update: checking", "update: up to date (latest 120, have 120)",
          "update: 120 carries a valid post-quantum signature; releases without one are refused from now on"}},
        {"another key", [](Feed& feed) { feed.publish(120, bundleEntries(120, "120"), test::runKeys().other); }, false,
         {"update: checking", "update: up to date (latest 120, have 120)",
          "update: SHA256SUMS.hybrid.sig does not verify against the pinned key"}},
        {"404", [](Feed& feed) { feed.publish(120); feed.serve("SHA256SUMS.hybrid.sig", "", 404); }, false,
         {"update: checking", "update: up to date (latest 120, have 120)"}},
        {"malformed key", [](Feed& feed) { feed.publish(120); feed.key = "@@@@"; }, false,
         {"update: checking", "update: up to date (latest 120, have 120)"}},
    };
    for (const Case& c : cases) {
        Feed feed;
        c.arrange(feed);
        auto updater = feed.updater();
        LogCapture capture;
        EXPECT_EQ(updater->checkNow(60, {}), Outcome::current()) << c.name;
        EXPECT_EQ(capture.messages("update: "), c.lines) << c.name;
        EXPECT_EQ(fs::exists(feed.ratchet()), c.engaged) << c.name;
        const auto asked = feed.asked();
        EXPECT_EQ(std::count(asked.begin(), asked.end(), archive), 0) << c.name;
    }
    // Once engaged, nothing more is probed.
    Feed feed;
    feed.publish(120);
    feed.engageRatchet();
    EXPECT_EQ(feed.updater()->checkNow(60, {}), Outcome::current());
    // With the ratchet in place the signature has nothing more to change, so the check ends after
    // reading the version.
    EXPECT_EQ(feed.asked(), std::vector<std::string>{"VERSION"});
}

TEST(UpdateCheck, EachFailureIsAFailedOutcomeWithItsOwnText) {
    struct Case {
        const char* name;
        std::function<void(Feed&)> arrange;
        // An empty text stands for an unpacking error, of which only the beginning is compared.
        std::string failure;
        // The requests expected, in order. The last one shows how far the check got before it
        // failed.
        std::vector<std::string> asked;
    };
    // The version " 0121" fails for its leading zero, not for the space. In the NUL case printf
    // reads \000 as one byte and then prints a 2, and the expected text is split after \0 so that
    // C++ doesn't read the 2 as part of the escape. The endless looking answer ends in a correct
    // 121, but its 100000 zero bytes pass the limit of 4096 first.
    const Case cases[] = {
        {"sums 500", [](Feed& feed) { feed.publish(121); feed.serve("SHA256SUMS", "", 500); },
         "HTTP 500 for SHA256SUMS", {"VERSION", "SHA256SUMS"}},
        {"version 404", [](Feed& feed) { feed.serve("VERSION", "", 404); }, "HTTP 404 for VERSION", {"VERSION"}},
        {"version not a number", [](Feed& feed) { feed.serve("VERSION", " 0121\n"); },
         "VERSION is not a build number:  0121\n", {"VERSION"}},
        {"huge version",
         [](Feed& feed) {
             // The file is grown to 104857600 bytes without writing them, far beyond the 64 bytes
             // a version may take.
             const fs::path big = feed.dir / "big";
             test::writeFile(big, "");
             fs::resize_file(big, 100 << 20);
             feed.server.route(feedPath + "/VERSION", {{"file", big.string()}});
         },
         "127.0.0.1 sent more than the expected 64 bytes.", {"VERSION"}},
        {"no archive line",
         [](Feed& feed) {
             feed.publish(121);
             // The list names a different archive and is then signed with the right key, so the
             // signature passes and the missing name is what fails.
             const std::string sums = test::sha256SumsLine(std::string(64, 'a'), "Kestro-macos.zip");
             feed.serve("SHA256SUMS", sums);
             feed.serve("SHA256SUMS.hybrid.sig", test::updateSignatureText(test::runKeys().key, 121, sums));
         },
         "SHA256SUMS has no " + archive, refusedBeforeTheArchive},
        {"no Kestro.app",
         [](Feed& feed) {
             feed.publish(121, {ArchiveEntry::file("Other.app/Contents/Info.json", test::launcherInfo(121))});
         },
         archive + " has no Kestro.app", wholeDownload},
        {"escaping name",
         [](Feed& feed) {
             // The rest of the bundle is good. One entry with a name that climbs out of the folder
             // is enough to refuse the whole archive.
             auto entries = bundleEntries(121, "121");
             entries.push_back(ArchiveEntry::file("../x", "out"));
             feed.publish(121, entries);
         },
         "", wholeDownload},
        {"absolute link",
         [](Feed& feed) {
             // This archive unpacks without an error. The link is caught afterwards, when the
             // bundle's files are checked, which is why its message differs from the one for the
             // escaping name.
             auto entries = bundleEntries(121, "121");
             entries.push_back(ArchiveEntry::symlink("Kestro.app/Contents/Resources/passwd", "/etc/passwd"));
             feed.publish(121, entries);
         },
         "signature check failed: Contents/Resources/passwd is a link that leads outside the bundle", wholeDownload},
        {"wrong version answer", [](Feed& feed) { feed.publish(121, bundleEntries(121, "x121")); },
         "the new launcher's --version said \"x121\" (exit 0), expected 121", wholeDownload},
        {"a NUL in the answer", [](Feed& feed) { feed.publish(121, scriptEntries(121, "printf '1\\0002\\n'\n")); },
         "the new launcher's --version said \"1\0"s + "2\" (exit 0), expected 121", wholeDownload},
        {"an answer too long",
         [](Feed& feed) { feed.publish(121, scriptEntries(121, "head -c 100000 /dev/zero\necho 121\n")); },
         "the new launcher's --version answered more than 4096 bytes", wholeDownload},
    };
    for (const Case& c : cases) {
        Feed feed;
        c.arrange(feed);
        auto updater = feed.updater();
        const Outcome outcome = updater->checkNow(120, {});
        // An assert, because the reason means something only when the outcome is a failure.
        ASSERT_EQ(outcome.kind, Outcome::Kind::failed) << c.name;
        if (c.failure.empty()) {
            EXPECT_TRUE(outcome.reason.starts_with("could not unpack " + archive + ": ")) << c.name << ": " << outcome.reason;
        } else {
            EXPECT_EQ(outcome.reason, c.failure) << c.name;
        }
        // Together with the reason this pins the step that failed; the same text after more
        // requests would mean the order of checks had changed.
        EXPECT_EQ(feed.asked(), c.asked) << c.name;
        EXPECT_FALSE(fs::exists(feed.candidate())) << c.name;
        EXPECT_FALSE(fs::exists(feed.root / "launcher-update")) << c.name;
        EXPECT_FALSE(fs::exists(feed.root / "x")) << c.name;
        EXPECT_FALSE(updater->stopped()) << c.name;
    }
}

TEST(UpdateCheck, TheLogHoldsTheWholeAnswerEscaped) {
    const struct {
        std::string printed, logged;
    } cases[] = {
        {"1\\0002", "1\\x002"},
        // CSI and NEL (C1 controls) and a right-to-left override; a byte that is no UTF-8 was read as U+FFFD.
        {"1\\302\\23331m\\302\\205\\342\\200\\256\\3772", "1\\u009b31m\\u0085\\u202e\ufffd2"},
    };
    for (const auto& c : cases) {
        Feed feed;
        // The script ends its answer with a newline, and that newline is not part of the quoted
        // answer.
        feed.publish(121, scriptEntries(121, "printf '" + c.printed + "\\n'\n"));
        LogCapture capture;
        EXPECT_EQ(feed.updater()->checkNow(120, {}).kind, Outcome::Kind::failed);
        EXPECT_EQ(capture.messages("update: failed: "),
                  std::vector<std::string>{"update: failed: the new launcher's --version said \"" + c.logged +
                                           "\" (exit 0), expected 121"});
    }
}

TEST(UpdateCheck, OnlyTheCodeThatWasVerifiedIsStagedOrRun) {
    struct Case {
        const char* name;
        bool bySelf;  // the build swaps its own executable while it answers --version; else another process right after the check
    };
    for (const Case c : {Case{"by the build itself", true}, Case{"by another process", false}}) {
        Feed feed;
        // This follows the updater's own layout of its working folder. If that layout changes, the
        // swap no longer hits the file under test.
        const fs::path executable = feed.root / "launcher-update/unpacked/Kestro.app/Contents/MacOS/KestroLauncher";
        // The replacement also answers 121, so the answer can't give it away. If it is ever run,
        // it leaves a file named "ran" behind.
        const std::string other = "#!/bin/sh\ntouch '" + (feed.dir / "ran").string() + "'\necho 121\n";
        test::writeFile(feed.dir / "other", other);
        // The copy is made under another name and then moved into place. The move gives the path a
        // new file and leaves the old one whole for the shell that is still reading it; writing
        // over it would change the script while it runs.
        const std::string swap = "cp '" + (feed.dir / "other").string() + "' '" + executable.string() + ".next' && mv '" +
                                 executable.string() + ".next' '" + executable.string() + "'\n";
        feed.publish(121, scriptEntries(121, c.bySelf ? swap + "echo 121\n" : "echo 121\n"));
        // The optional keeps the hook alive until the end of this round, and leaves it out when
        // the build does the swap itself.
        std::optional<test::AtStep> another;
        if (!c.bySelf) another.emplace("verify --version", [&] { test::replaceFile(executable, other); });
        auto updater = feed.updater();
        LogCapture capture;
        // The files are compared again after the --version step. Both swaps happen after the first
        // verification, so both end with this message.
        const std::string refusal = "could not record how the update was verified: its files changed after they were verified";
        EXPECT_EQ(updater->checkNow(120, {}), Outcome::failed(refusal)) << c.name;
        EXPECT_EQ(capture.messages("update: could not"),
                  std::vector<std::string>{"update: " + refusal + "; not updating this run"})
            << c.name;
        // This failure switches the updater off for the rest of the run, which an ordinary bad
        // download doesn't do.
        EXPECT_TRUE(updater->stopped()) << c.name;
        EXPECT_FALSE(fs::exists(feed.dir / "ran")) << c.name;
        EXPECT_FALSE(fs::exists(feed.candidate())) << c.name;
        EXPECT_FALSE(fs::exists(feed.marker())) << c.name;
    }
}

TEST(UpdateCheck, ADamagedArchiveIsRefusedByItsDigest) {
    Feed feed;
    feed.publish(121);
    // The list and its signature still belong to the real zip, so they pass, and the body that
    // arrives doesn't match the listed digest.
    feed.server.route(feedPath + "/" + archive, {{"body", "not the archive"}});
    const Outcome outcome = feed.updater()->checkNow(120, {});
    ASSERT_EQ(outcome.kind, Outcome::Kind::failed);
    EXPECT_FALSE(fs::exists(feed.candidate()));
    EXPECT_FALSE(fs::exists(feed.root / "launcher-update"));
}

TEST(UpdateCheck, ACutDownloadIsResumedWithARange) {
    Feed feed;
    feed.publish(121);
    const fs::path zip = feed.dir / "build-121.zip";
    // The first answer breaks off after 100 bytes, and because the fault applies once, the next
    // request is served properly.
    feed.server.route(feedPath + "/" + archive, {{"file", zip.string()}, {"fault", "cut"}, {"after", 100}, {"times", 1}});
    // Staging needs the digest of the whole zip, so this also shows that the two pieces were
    // joined at the right byte.
    EXPECT_EQ(feed.updater()->checkNow(120, {}), Outcome::staged(121));
    std::vector<std::string> ranges;
    for (const auto& request : feed.server.requests())
        if (request.path.ends_with(archive)) ranges.push_back(request.header("range"));
    // The first request has no range header. The second starts at offset 100, the first byte still
    // missing, and runs to the end.
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=100-"}));
}

TEST(UpdateCheck, ABuildRefusedHereIsNeverFetched) {
    Feed feed;
    feed.publish(121);
    // The third field is the refused build, so the launcher starts out knowing that 121 failed
    // here.
    TrialRecord{0, 0, 121}.write(feed.root);
    LogCapture capture;
    // A refused build counts as nothing new, not as a failure.
    EXPECT_EQ(feed.updater()->checkNow(60, {}), Outcome::current());
    EXPECT_EQ(capture.messages("update: "),
              (std::vector<std::string>{"update: checking",
                                        "update: 121 failed its trial here; waiting for a newer launcher"}));
    EXPECT_EQ(feed.asked(), std::vector<std::string>{"VERSION"});
    // A newer build is.
    feed.publish(122);
    // The refusal holds for the number 121 alone, so 122 goes through all the steps again,
    // signature included.
    EXPECT_EQ(feed.updater()->checkNow(60, {}), Outcome::staged(122));
}

TEST(UpdateCheck, NothingNewerThanWhatIsInHand) {
    Feed feed;
    feed.publish(121);
    // With the ratchet engaged, an up to date check doesn't go on to probe the signature.
    feed.engageRatchet();
    // Installed 121 while 120 runs: the installed copy is in hand.
    test::writeFile(feed.installed / "Contents/Info.json", test::launcherInfo(121));
    LogCapture capture;
    // The running version is still 120, but the comparison uses the higher installed one: 121 is
    // not newer than 121.
    EXPECT_EQ(feed.updater()->checkNow(60, {}), Outcome::current());
    EXPECT_EQ(capture.messages("update: up to date"),
              std::vector<std::string>{"update: up to date (latest 121, have 121)"});
}

TEST(UpdateCheck, ALauncherOutsideABundleOrOnTrialChecksNothing) {
    Feed feed;
    feed.publish(121);
    auto claimed = feed.updater();
    {
        // The flag is set by hand to stand for a trial in progress, under the lock that guards it.
        std::lock_guard guard(claimed->lock);
        claimed->trialClaimed = true;
    }
    // The check gives up before any request, so the feed sees nothing, and the outcome is a
    // failure and not "off".
    EXPECT_EQ(claimed->checkNow(60, {}), Outcome::failed("a launcher is on trial"));
    EXPECT_TRUE(feed.asked().empty());

    LauncherPaths paths;
    paths.root = feed.root;
    auto context = feed.context();
    // A plain folder, not an app bundle, so there is nothing the updater could replace.
    context.runningBundle = feed.dir / "bin";
    LauncherUpdater loose(paths, false, context);
    LogCapture capture;
    EXPECT_EQ(loose.checkNow(60, {}), Outcome::off());
    EXPECT_EQ(capture.messages("update: "),
              std::vector<std::string>{"update: not running from an app bundle (" + (feed.dir / "bin").string() +
                                       "); not updating"});
    // Where the launcher runs from won't change during the run, so the updater stays off.
    EXPECT_TRUE(loose.stopped());
}

TEST(UpdateCheck, AnInstallFolderOthersOwnIsNotUpdated) {
    // The permissions set below let another user enter the temporary folder and write to the root,
    // so neither of these is what stops the update. What remains is the folder of the installed
    // app, which that user can't write to.
    Feed feed;
    feed.publish(121);
    ::chmod(feed.dir.path().c_str(), 0755);
    ::chmod(feed.root.c_str(), 0777);
    LogCapture capture;  // the child logs through the log this opens
    // Giving up root can't be undone, so it happens in a child process and the other tests keep
    // their rights.
    const auto result = test::runForked([&] {
        // The order is needed: once the user id is changed, the process may no longer change its
        // groups. The test has to start as root, or the child ends with 97. A wrong outcome ends
        // it with 98, so the two can be told apart.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(97);
        auto updater = feed.updater();
        const Outcome outcome = updater->checkNow(60, {});
        if (outcome != Outcome::off() || !updater->stopped()) ::_exit(98);
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(capture.messages("update: "),
              std::vector<std::string>{"update: " + feed.installed.string() + " is not writable; not updating this run"})
        << result.err;
    // The server runs in the parent and would have recorded a request from the child.
    EXPECT_TRUE(feed.asked().empty());
}

TEST(UpdateCheck, VersionTextsAndChecksumLists) {
    // Valid numbers run from 1 to 2147483647, and one more is refused. Blanks and line ends around
    // the number are dropped, but a sign, a leading zero or a space inside makes the text invalid.
    const std::pair<std::string, std::optional<int64_t>> versions[] = {
        {"1207\n", 1207}, {" \t1207\r\n", 1207}, {"2147483647", 2147483647}, {"0", std::nullopt},
        {"01207", std::nullopt}, {"+1207", std::nullopt}, {"-1", std::nullopt}, {"12 07", std::nullopt},
        {"2147483648", std::nullopt}, {"12345678901", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, version] : versions) EXPECT_EQ(LauncherUpdater::releaseVersion(text), version) << text;

    const std::string good(64, 'a');
    const std::string upper(64, 'B');
    // The digest is returned in lower case whatever the list used, and the star before a name is
    // not taken as part of it.
    EXPECT_EQ(LauncherUpdater::expectedSHA(upper + "  *" + archive + "\n"), std::string(64, 'b'));
    // A line with 63 digits is skipped even though it names the archive, and the search goes on to
    // the next line.
    EXPECT_EQ(LauncherUpdater::expectedSHA(std::string(63, 'c') + "  " + archive + "\n" + good + "  " + archive + "\n"),
              good);
    // Other names and empty lines are passed over. A tab may separate the columns, and a trailing
    // space and carriage return are dropped.
    EXPECT_EQ(LauncherUpdater::expectedSHA(std::string(64, 'c') + "  other.zip\r\n\r\n" + good + "\t" + archive + " \r\n"),
              good);
    // The letter g is no hex digit, so the first line doesn't count. The second is found despite
    // its leading spaces and the missing newline at the end.
    EXPECT_EQ(LauncherUpdater::expectedSHA(std::string(64, 'g') + "  " + archive + "\n  " + good + " " + archive),
              good);
    // The three bytes are U+2028, a Unicode line separator, which ends a line here just as a
    // newline does.
    EXPECT_EQ(LauncherUpdater::expectedSHA(good + "  " + archive + "\xe2\x80\xa8" + std::string(64, 'd') + "  x"), good);
    // An empty list, a longer name, a digest without a name and a different name must all end in
    // the same error.
    for (const std::string& sums : {std::string(), good + "  " + archive + "x\n", good + "\n", good + "  Kestro.zip"}) {
        try {
            LauncherUpdater::expectedSHA(sums);
            // Reached only when nothing was thrown, which would mean a digest was accepted for a
            // file the list doesn't name.
            ADD_FAILURE() << sums;
        } catch (const LauncherError& error) {
            EXPECT_EQ(error.description(), "SHA256SUMS has no " + archive);
        }
    }
}

TEST(UpdateCheck, TheLauncherStagesANewerBuildFromItsFeedOnItsOwn) {
    Feed feed;
    // There are no folder entries in this archive, so unpacking has to create the parent folders
    // from the file names.
    std::vector<ArchiveEntry> entries = {ArchiveEntry::file("Kestro.app/Contents/Info.json", test::launcherInfo(121)),
                                         ArchiveEntry::file("Kestro.app/Contents/MacOS/KestroLauncher",
                                                            test::readFile(KESTRO_LAUNCHER_EXECUTABLE), 0755)};
    feed.publish(121, entries);
    // The real launcher takes its version and its pinned key from this file, where the other tests
    // pass them in through the context.
    const std::string infoJson = R"({"CFBundleVersion":"120","CFBundleIdentifier":"com.kestro.launcher",)"
                                 R"("KestroLauncherReleasePublicKey":")" + feed.key + R"("})";
    const fs::path executable = test::placeInBundle(KESTRO_LAUNCHER_EXECUTABLE, feed.installed, "KestroLauncher", infoJson);
    test::Environment env = test::userEnvironment(feed.dir.path());
    env["KESTRO_LAUNCHER_ROOT"] = feed.root.string();
    env["KESTRO_LAUNCHER_BACKEND_URL"] = "http://127.0.0.1:9";
    env["KESTRO_LAUNCHER_UPDATE_URL"] = feed.server.url(feedPath);
    // No check is requested here: the launcher has to start one by itself. The file no-bun is
    // never created and the backend address is not the test server's, so the update has to work
    // without either.
    test::ChildProcess launcher(executable, {"--bun", (feed.dir / "no-bun").string()}, env);
    const fs::path log = feed.root / "logs" / "launcher.log";
    // The log line is the sign that staging has finished, as the launcher goes on running. If it
    // doesn't come, the message shows the log, or the error output when there is no log yet.
    EXPECT_TRUE(test::waitForText(log, "update: staged 121 at " + feed.candidate().string(), std::chrono::seconds(120)))
        << (fs::exists(log) ? test::readFile(log) : launcher.err());
    launcher.signal(SIGTERM);
    // The files are read after the process has ended, so the candidate and its marker must also
    // survive the shutdown.
    launcher.wait(std::chrono::seconds(60));
    EXPECT_EQ(LauncherUpdater::bundleVersion(feed.candidate()), 121);
    EXPECT_EQ(test::readFile(feed.marker()), "121 " + *LauncherUpdater::codeIdentity(feed.candidate()) + "\n");
}
