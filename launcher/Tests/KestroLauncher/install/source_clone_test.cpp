/*
 * Runs the launcher's clone of the app source end to end, against a local server that plays the
 * backend. A maker commits, signs and pushes to a bare repository; bootstrapAccess asks the
 * backend for a remote and a token; cloneSource clones into a staging folder, checks the release
 * note on HEAD, records the release and moves the clone into place. A recording git, the server's
 * request log and the captured log show which commands ran and where the token went. What lasts a
 * process, such as pins, is tried in DISABLED_ tests that other tests run in a child.
 */
#include "install/source_clone.h"

#include "LauncherUI/source_keeper.h"
#include "base/errors.h"
#include "foundation/upstream_channel.h"
#include "support/bundled_self.h"
#include "support/caught.h"
#include "support/checkout.h"
#include "support/log_capture.h"
#include "support/release_signer.h"
#include "support/release_notes.h"
#include "support/run_keys.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "trust/app_release.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>

using namespace kestro;
using kestro::test::caught;
using kestro::test::filesHolding;
using kestro::test::LogCapture;
using kestro::test::netConfig;
using kestro::test::Release;
using kestro::test::runKeys;
using kestro::test::ScopedEnv;
using kestro::test::TempDir;
using kestro::test::TestServer;
namespace fs = std::filesystem;

namespace {

// The variable exists for its initializer: it registers the environment before main() runs the
// tests, and GoogleTest owns the object from then on.
[[maybe_unused]] const auto* const pinnedRunKey = ::testing::AddGlobalTestEnvironment(new kestro::test::PinnedRunKey);

const std::string kDownloading = "Downloading Kestro\u2026";
const std::string kBootstrapPath = "/api/app-source/bootstrap";

std::string randomToken() {
    // Each fixture gets a fresh token with 24 random hex digits, so a search that finds it has
    // found a leak and not some text that was there already.
    std::random_device device;
    std::string token = "tok-";
    for (int i = 0; i < 24; ++i) token += "0123456789abcdef"[device() % 16];
    return token;
}

// The source repository served by a backend: a maker's working copy whose
// branches and release notes are published to a bare repository, served
// through git's smart HTTP behind a bearer token, and the backend's bootstrap
// call handing out its remote and token. A recording git runs the launcher's
// git commands, so a test can tell which ran.
class SourceCloneTest : public ::testing::Test {
protected:
    // Sets up the repositories, the recording git, the server's routes and the channel's hooks.
    // The hooks read wantVark and the server's address when asked, so a test can still change
    // wantVark in its body.
    explicit SourceCloneTest(TestServer::Scheme scheme = TestServer::Scheme::http) : server(scheme) {
        paths.root = dir / "root";
        maker.run({"init", "-q", "-b", "main", work.string()});
        maker.run({"init", "-q", "--bare", "-b", "main", bare.string()});
        fs::create_directories(dir / "bin");
        // Each call appends its arguments as one line and then becomes the real git. The absolute
        // path matters, as a search for "git" by name could lead back to this script. The
        // environment isn't recorded: the token is meant to travel there, and must not turn up
        // among the arguments.
        test::writeFile(recorder,
                        "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + calls.string() + "'\nexec /usr/bin/git \"$@\"\n");
        fs::permissions(recorder, fs::perms::owner_all);
        // Only the launcher's git is the recorder; `maker` stays a plain one, so the tests' own
        // commands don't show up in gitCalls().
        git = test::plainGit(dir / "home");
        git.bin = recorder.string();
        // The server demands the same token that the bootstrap answer hands out; the test of a
        // wrong token changes the answer alone.
        server.route("/git",
                     {{"kind", "git"}, {"prefix", true}, {"root", (dir / "served").string()}, {"token", token}});
        answer({{"upstream", {{"remote", remote()}, {"token", token}}}});
        UpstreamChannel::setHooks({[this] { return wantVark; }, [this] { return server.base(); }, {}});
    }

    std::string remote() const { return server.url("/git/kestro/app-source.git"); }
    void answer(const nlohmann::json& body) {
        server.unroute(kBootstrapPath);
        server.route(kBootstrapPath, {{"kind", "bootstrap"}, {"answer", body}});
    }

    // A commit of one more file on the branch (made from main when new).
    std::string commit(const std::string& branch, const std::string& file) {
        // The exit code tells whether the branch exists. A new one starts at whatever is checked
        // out, so the order of commits in a test decides what it contains. The very first commit
        // takes the second way as well: main has a name by then, but no commit.
        if (maker.raw({"rev-parse", "--verify", "-q", "refs/heads/" + branch}, work).code == 0)
            maker.run({"checkout", "-q", branch}, work);
        else
            maker.run({"checkout", "-q", "-b", branch}, work);
        test::writeFile(work / file, file + "\n");
        maker.run({"add", "-A"}, work);
        maker.run({"commit", "-q", "-m", file}, work, GitTool::identityEnv());
        return maker.run({"rev-parse", "HEAD"}, work);
    }
    // A release note on the commit, signed for the branch (by another key when asked).
    void note(const std::string& commit, const std::string& branch, int64_t generation,
              const test::ReleaseKey* key = nullptr) {
        test::addSourceReleaseNote(maker, work, dir.path(), commit, branch, generation, key);
    }
    // A release of one commit on main, signed and published: its commit.
    std::string publishSignedMain() {
        const std::string head = commit("main", "a.txt");
        note(head, "main", 1700000001000);
        publish();
        return head;
    }
    void publish() {
        // --all pushes branches only, and the notes lie outside refs/heads, so they need a push of
        // their own. It is skipped when no note was made, as pushing a ref that doesn't exist is
        // an error.
        maker.run({"push", "-q", "-f", bare.string(), "--all"}, work);
        if (maker.raw({"show-ref", "--verify", "--quiet", std::string(AppRelease::notesRef)}, work).code == 0)
            maker.run({"push", "-q", "-f", bare.string(), "+" + std::string(AppRelease::notesRef)}, work);
    }

    void clone(const Install::Source& source) {
        Install::cloneSource(paths, git, source, [this](const std::string& text) { steps.push_back(text); });
    }
    void cloneUpstream() { clone(Install::Source::upstream(server.base())); }

    // The git commands the launcher ran, one line of arguments each.
    std::vector<std::string> gitCalls() const {
        // With no command run yet there is no file; the stream then yields no lines and the answer
        // is an empty list.
        std::vector<std::string> lines;
        std::ifstream in(calls);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    size_t callsOf(const std::string& command) const {
        size_t count = 0;
        // Looks for the command with a space on each side, so it has to follow something else on
        // the line. A line that begins with the command, as the clone's does, isn't counted.
        for (const auto& line : gitCalls()) count += line.find(" " + command + " ") != std::string::npos;
        return count;
    }
    std::string inApp(const std::vector<std::string>& arguments) const { return maker.run(arguments, paths.app()); }

    // The token is nowhere: no file under the root, no git argument, no log line.
    void expectTokenNowhere(const LogCapture& log) const {
        // The clone's own .git/config lies under the root, so a token written into the remote's
        // address or a header setting would be found there.
        EXPECT_TRUE(filesHolding(paths.root, token).empty()) << testing::PrintToString(filesHolding(paths.root, token));
        EXPECT_TRUE(filesHolding(dir / "bin", token).empty());
        for (const auto& line : gitCalls()) EXPECT_EQ(line.find(token), std::string::npos) << line;
        for (const auto& line : log.messages()) EXPECT_EQ(line.find(token), std::string::npos) << line;
    }

    TempDir dir;
    // HOME and the data folder point into the temp folder for the life of the fixture, which keeps
    // the user's own git settings and files out.
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    GitTool maker = test::plainGit(dir / "maker-home");
    fs::path work = dir / "work";
    fs::path bare = dir / "served" / "kestro" / "app-source.git";
    fs::path recorder = dir / "bin" / "git";
    fs::path calls = dir / "git-calls";
    GitTool git;
    std::string token = randomToken();
    TestServer server;
    LauncherPaths paths;
    bool wantVark = true;
    std::vector<std::string> steps;
};

// The same served over https, trusted through the test CA by the launcher and by git.
class SourceCloneOverHttps : public SourceCloneTest {
protected:
    SourceCloneOverHttps() : SourceCloneTest(TestServer::Scheme::https) {
        // The base constructor has run by now, so the server is there and `git` won't be assigned
        // again. The launcher and git check certificates separately, so both are pointed at the
        // test CA. netConfig() is shared by the process, hence the reset in the destructor.
        netConfig().caFile = server.caFile().string();
        git.baseEnv["GIT_SSL_CAINFO"] = server.caFile().string();
    }
    ~SourceCloneOverHttps() override { netConfig().caFile.reset(); }
};

}  // namespace

TEST_F(SourceCloneTest, BootstrapPostsToTheBackendWithOneTrailingSlashDropped) {
    // The third backend below ends in two slashes and keeps one of them, so its request goes to
    // "//api/app-source/bootstrap", which needs a route of its own.
    server.route("/" + kBootstrapPath, {{"kind", "bootstrap"}, {"answer", {{"remote", remote()}, {"token", token}}}});
    LogCapture log;
    for (const std::string& backend : {server.base(), server.base() + "/", server.base() + "//"}) {
        SCOPED_TRACE(backend);
        server.clearLog();
        const auto access = Install::bootstrapAccess(backend, true);
        EXPECT_EQ(access.remote, remote());
        EXPECT_EQ(access.token, token);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, (backend.ends_with("//") ? "/" : "") + kBootstrapPath);
        EXPECT_EQ(requests[0].header("content-type"), "application/json");
        EXPECT_EQ(requests[0].body, "{}");
    }
    EXPECT_EQ(log.messages("install: "),
              (std::vector<std::string>{"install: POST " + server.url(kBootstrapPath),
                                        "install: POST " + server.url(kBootstrapPath),
                                        "install: POST " + server.url("/" + kBootstrapPath)}));
    expectTokenNowhere(log);

    for (const bool setup : {true, false}) {
        // The error quotes the address as given, with its slash, and is the same whether or not
        // this is a first install's setup.
        const auto error = caught<LauncherError>([&] { Install::bootstrapAccess("not a backend/", setup); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "Invalid backend URL not a backend/.");
    }
    // The backend's failures are the request's: a server error is waited out, whatever the setup.
    server.route(kBootstrapPath, {{"kind", "bootstrap"}, {"status", 503}});
    const auto busy = caught<RetryableError>([&] { Install::bootstrapAccess(server.base(), false); });
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->kind(), RetryKind::network);
    EXPECT_EQ(busy->description(), "The app source bootstrap returned HTTP 503.");
}

// Runs a table of bootstrap answers, each with and without setup. A malformed offer matters only
// to a first install: with setup it is a retryable error, without it the offer is dropped and the
// credentials are still used.
TEST_F(SourceCloneTest, TheOfferAndTheCredentialsOfTheAnswer) {
    const nlohmann::json creds = {{"remote", "https://git.example.invalid/acme/app-source.git"}, {"token", "t"}};
    const auto with = [&](nlohmann::json extra) {
        nlohmann::json body = creds;
        body.update(extra);
        return body;
    };
    const auto bundle = [](const std::string& manifest) {
        return nlohmann::json{{"bundle", {{"manifest", manifest}}}};
    };
    const std::string unexpected = "The app source bootstrap returned an unexpected body.";
    const std::string invalidOffer = "The app source bootstrap returned an invalid bundle offer.";
    const std::string noCreds = "The app source bootstrap response has no remote and token.";
    struct Case {
        std::string name;
        nlohmann::json body;
        std::string raw;                             // sent instead of the body when not empty
        bool vark = false;                           // the followed branch is "vark"
        std::optional<std::string> manifest = {};    // the offer
        std::string branch = {};                     // and its branch
        std::optional<std::string> setupError = {};  // or the failure of a first install's setup
        std::optional<std::string> plainError = {};  // and of a call without setup
    };
    // On vark the channel's offer goes first, then the top-level one, which counts as main's; main
    // looks at the top level alone. A null or absent offer is none, while an empty manifest is
    // invalid. An invalid vark offer is passed over for a valid top-level one ("m" on "main"), but
    // with null there it is an error. An `upstream` object replaces the top-level credentials
    // entirely; an `upstream` that isn't an object is ignored.
    const std::vector<Case> cases = {
        {"vark channel", with({{"channels", {{"vark", bundle("v.json")}}}, {"bundle", {{"manifest", "m.json"}}}}), "",
         true, "v.json", "vark"},
        {"top level only", with(bundle("m.json")), "", true, "m.json", "main"},
        {"main ignores channels", with({{"channels", {{"vark", bundle("v.json")}}}}), "", false, std::nullopt, "main"},
        {"main reads the top level",
         with({{"channels", {{"vark", bundle("v.json")}}}, {"bundle", {{"manifest", "m"}}}}), "", false, "m", "main"},
        {"bundle null", with({{"bundle", nullptr}}), "", true, std::nullopt, "main"},
        {"no bundle", creds, "", true, std::nullopt, "main"},
        {"empty manifest", with(bundle("")), "", true, std::nullopt, "main", invalidOffer},
        {"bundle a text", with({{"bundle", "m.json"}}), "", false, std::nullopt, "main", invalidOffer},
        {"invalid vark, valid top", with({{"channels", {{"vark", bundle("")}}}, {"bundle", {{"manifest", "m"}}}}), "",
         true, "m", "main"},
        {"invalid vark, null top", with({{"channels", {{"vark", bundle("")}}}, {"bundle", nullptr}}), "", true,
         std::nullopt, "main", invalidOffer},
        {"credentials upstream", nlohmann::json{{"upstream", creds}}, "", true, std::nullopt, "main"},
        {"upstream without remote", with({{"upstream", {{"token", "t"}}}}), "", true, std::nullopt, "main", noCreds,
         noCreds},
        {"upstream not an object", with({{"upstream", "x"}}), "", true, std::nullopt, "main"},
        {"empty token", nlohmann::json{{"remote", "https://h/a.git"}, {"token", ""}}, "", true, std::nullopt, "main"},
        {"empty remote", nlohmann::json{{"remote", ""}, {"token", "t"}}, "", true, std::nullopt, "main", noCreds,
         noCreds},
        {"token a number", nlohmann::json{{"remote", "https://h/a.git"}, {"token", 7}}, "", true, std::nullopt, "main",
         noCreds, noCreds},
        {"invalid offer first", nlohmann::json{{"bundle", {{"manifest", 1}}}}, "", true, std::nullopt, "main",
         invalidOffer, noCreds},
        {"a list", nullptr, "[]", true, std::nullopt, "main", unexpected, unexpected},
        {"not JSON", nullptr, "{\"remote\":", true, std::nullopt, "main", unexpected, unexpected},
    };
    for (const auto& c : cases) {
        for (const bool setup : {true, false}) {
            SCOPED_TRACE(c.name + (setup ? " (setup)" : ""));
            wantVark = c.vark;
            server.unroute(kBootstrapPath);
            if (c.raw.empty())
                answer(c.body);
            else
                server.route(kBootstrapPath, {{"kind", "bootstrap"}, {"raw", c.raw}});
            // The two expected errors differ for "invalid offer first": a setup checks the offer
            // before the credentials and fails on it, while the plain call gets as far as the
            // missing remote and token.
            const std::optional<std::string>& error = setup ? c.setupError : c.plainError;
            if (!error) {
                const auto access = Install::bootstrapAccess(server.base(), setup);
                EXPECT_EQ(access.bundleManifest, c.manifest);
                EXPECT_EQ(access.bundleBranch, c.branch);
                continue;
            }
            if (setup) {
                const auto failure = caught<RetryableError>([&] { Install::bootstrapAccess(server.base(), setup); });
                ASSERT_TRUE(failure);
                // In a setup even missing credentials and a body that isn't JSON are of kind
                // bundle and carry the bootstrap's address.
                EXPECT_EQ(failure->kind(), RetryKind::bundle);
                EXPECT_EQ(failure->description(), *error);
                EXPECT_EQ(failure->url(), server.url(kBootstrapPath));
            } else {
                const auto failure = caught<LauncherError>([&] { Install::bootstrapAccess(server.base(), setup); });
                ASSERT_TRUE(failure);
                EXPECT_EQ(failure->description(), *error);
            }
        }
    }
    // The remote handed out names the install's namespace.
    answer(creds);
    // The returned access is dropped: what counts is what the call leaves behind. The namespace is
    // the path part before the repository's name, "acme" in /acme/app-source.git.
    Install::bootstrapAccess(server.base(), false);
    EXPECT_EQ(AppRelease::installNamespace(nullptr, paths), "acme");
}

TEST(SourceClone, TheTokenGoesOnlyToHttpsOrThisMachine) {
    for (const std::string remote :
         {"https://git.example.invalid/kestro/app-source.git", "http://127.0.0.1:8/a.git", "http://localhost/a.git",
          "http://[::1]:9/a.git", "HTTPS://Git.Example.invalid/a"}) {
        // git reads GIT_CONFIG_COUNT and that many pairs of key and value from its environment, so
        // the token gets to git without standing on the command line or in a config file. The
        // scheme may be in capitals, as the last address shows.
        const EnvMap entries = Install::tokenEntries(remote, "s3cret");
        EXPECT_EQ(entries, (EnvMap{{"GIT_CONFIG_COUNT", "2"},
                                   {"GIT_CONFIG_KEY_0", "http.extraHeader"},
                                   {"GIT_CONFIG_VALUE_0", "Authorization: Bearer s3cret"},
                                   {"GIT_CONFIG_KEY_1", "protocol.version"},
                                   {"GIT_CONFIG_VALUE_1", "1"}}))
            << remote;
    }
    for (const std::string remote : {"http://git.example.invalid/kestro/app-source.git", "http://127.0.0.2/a.git",
                                     "http://localhost.example.invalid/a.git", "ssh://git@h/a.git", "git@h:a/b.git",
                                     "/srv/app-source.git", "file:///srv/app-source.git", ""}) {
        const auto error = caught<LauncherError>([&] { Install::tokenEntries(remote, "s3cret"); });
        ASSERT_TRUE(error) << remote;
        EXPECT_EQ(error->description(), "The app source at " + remote +
                                            " isn't reached over https, so Kestro won't send it the access token.");
    }
}

TEST_F(SourceCloneTest, ATokenAuthorisedVarkCloneIsAdmittedMovedIntoPlaceAsMainAndSigned) {
    // vark is one commit ahead of main here, so HEAD tells which of the two was cloned. Only
    // vark's commit is signed.
    commit("main", "a.txt");
    const std::string head = commit("vark", "b.txt");
    note(head, "vark", 1700000001000);
    publish();

    LogCapture log;
    cloneUpstream();
    EXPECT_EQ(steps, std::vector<std::string>{kDownloading});
    EXPECT_FALSE(fs::exists(paths.appStaging()));
    EXPECT_EQ(inApp({"rev-parse", "HEAD"}), head);
    EXPECT_EQ(inApp({"symbolic-ref", "HEAD"}), "refs/heads/main");
    // Both names lead to the vark commit, though the server's own main is one commit behind: the
    // app sees the branch it follows as its main.
    EXPECT_EQ(inApp({"rev-parse", "refs/remotes/kestro-upstream/main"}),
              inApp({"rev-parse", "refs/remotes/kestro-upstream/vark"}));
    EXPECT_EQ(test::readFile(paths.root / "app-release-state"),
              "kestro-app-release-state 1\nkestro vark release-key 1700000001000\n");
    const std::string h12 = head.substr(0, 12);
    EXPECT_EQ(log.messages("install: "),
              (std::vector<std::string>{"install: POST " + server.url(kBootstrapPath), "install: cloning " + remote(),
                                        "install: source at " + head}));
    EXPECT_EQ(log.messages("release: "),
              std::vector<std::string>{"release: " + h12 +
                                       " carries a valid post-quantum release signature (kestro-app-source, key "
                                       "release-key, generation 1700000001000)"});

    // Every request to the repository carried the token, over protocol version 1.
    size_t gitRequests = 0;
    for (const auto& request : server.requests()) {
        if (!request.path.starts_with("/git/")) continue;
        ++gitRequests;
        EXPECT_EQ(request.header("authorization"), "Bearer " + token) << request.path;
        EXPECT_EQ(request.header("git-protocol"), "version=1") << request.path;
    }
    EXPECT_EQ(gitRequests, 5u);  // the clone's two, the notes' ls-remote and their fetch's two
    EXPECT_EQ(callsOf("ls-remote"), 1u);
    // No commit is required of this clone, so git isn't asked whether HEAD contains one.
    EXPECT_EQ(callsOf("merge-base"), 0u);
    expectTokenNowhere(log);

    // The first install then signs HEAD with this install's tree key.
    ScopedEnv keyFile("KESTRO_LAUNCHER_KEY_FILE", (dir / "keys" / "tree.pem").string());
    const TreeSigner signer(paths);
    SharedHost host(git, signer, paths.app());
    // The signature sits beside the commit: sk_sign_head answers with the same id, which a
    // signature inside the commit would have changed.
    EXPECT_EQ(sk_sign_head(host.raw()), head) << host.error();
    EXPECT_EQ(sk_commit_is_signed(host.raw(), head), 1);
    expectTokenNowhere(log);
}

TEST_F(SourceCloneOverHttps, TheTokenReachesAnHttpsRemote) {
    wantVark = false;
    const std::string head = publishSignedMain();
    LogCapture log;
    cloneUpstream();
    EXPECT_EQ(inApp({"rev-parse", "HEAD"}), head);
    // Guards the test itself: over plain http the checks below would pass as well.
    EXPECT_TRUE(remote().starts_with("https://"));
    size_t gitRequests = 0;
    for (const auto& request : server.requests()) {
        if (request.path.starts_with("/git/")) {
            ++gitRequests;
            EXPECT_EQ(request.header("authorization"), "Bearer " + token) << request.path;
        }
    }
    // Without a single request the loop above would have checked nothing.
    EXPECT_GT(gitRequests, 0u);
    expectTokenNowhere(log);
}

TEST_F(SourceCloneTest, AMissingVarkBranchFallsBackToMainWithoutARename) {
    const std::string head = publishSignedMain();
    LogCapture log;
    cloneUpstream();
    EXPECT_EQ(inApp({"rev-parse", "HEAD"}), head);
    EXPECT_EQ(inApp({"symbolic-ref", "HEAD"}), "refs/heads/main");
    // wantVark is still true, but only main was pushed. The branch cloned already has the name it
    // should end with, so nothing is renamed and no ref is rewritten.
    EXPECT_EQ(callsOf("branch"), 0u);
    EXPECT_EQ(callsOf("update-ref"), 0u);
    // Checked against the branch cloned.
    EXPECT_EQ(test::readFile(paths.root / "app-release-state"),
              "kestro-app-release-state 1\nkestro main release-key 1700000001000\n");
    EXPECT_EQ(log.messages("upstream: no vark"),
              std::vector<std::string>{"upstream: no vark branch yet at " + server.base() +
                                       "; fetching main (asks again in 10 min)"});
    expectTokenNowhere(log);
}

TEST_F(SourceCloneTest, AWrongTokenIsAPermanentErrorThatNamesNoToken) {
    commit("main", "a.txt");
    publish();
    const std::string wrong = randomToken();
    // Only the answer changes: the server still expects the fixture's token, so it turns git away.
    answer({{"remote", remote()}, {"token", wrong}});
    LogCapture log;
    const auto error = caught<LauncherError>([&] { cloneUpstream(); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->description().starts_with("git clone failed: ")) << error->description();
    EXPECT_EQ(error->description().find(wrong), std::string::npos);
    EXPECT_FALSE(fs::exists(paths.app()));
    EXPECT_TRUE(filesHolding(paths.root, wrong).empty());
    for (const auto& line : log.messages()) EXPECT_EQ(line.find(wrong), std::string::npos) << line;
    // Sent, and refused.
    const auto requests = server.requests();
    // The first request is the bootstrap's, so the second is the clone's first.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("authorization"), "Bearer " + wrong);

    // An empty token is sent as it is: "Bearer " with nothing after it.
    server.route("/git", {{"kind", "git"}, {"prefix", true}, {"root", (dir / "served").string()}, {"token", ""}});
    answer({{"remote", remote()}, {"token", ""}});
    server.clearLog();
    // This main carries no release note, and the clone goes through all the same: a missing note
    // is an error only where a published build or a verified bundle manifest needs one.
    cloneUpstream();
    EXPECT_EQ(server.requests()[1].header("authorization"), "Bearer ");
}

TEST_F(SourceCloneTest, ATokenForAnHttpRemoteElsewhereIsNeverSent) {
    answer({{"remote", "http://git.example.invalid/kestro/app-source.git"}, {"token", token}});
    const auto error = caught<LauncherError>([&] { cloneUpstream(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "The app source at http://git.example.invalid/kestro/app-source.git isn't "
              "reached over https, so Kestro won't send it the access token.");
    // No git command ran at all, so the refusal comes before anything could carry the token out.
    EXPECT_TRUE(gitCalls().empty());
}

TEST_F(SourceCloneTest, AReleaseNoteByAKeyNotPinnedIsRefused) {
    wantVark = false;
    const std::string head = commit("main", "a.txt");
    // Signed by a key of this run that isn't the pinned one. Such a note is an error where having
    // none isn't: the test of an empty token clones a main without a note.
    note(head, "main", 1700000001000, &runKeys().other);
    publish();
    const auto error = caught<LauncherError>([&] { cloneUpstream(); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->description().starts_with("The release note on " + head.substr(0, 12) + " is refused: "))
        << error->description();
    EXPECT_FALSE(fs::exists(paths.app()));
    EXPECT_TRUE(fs::exists(paths.appStaging()));  // left for the next attempt to remove
    EXPECT_FALSE(fs::exists(paths.root / "app-release-state"));

    // The next attempt starts afresh.
    note(head, "main", 1700000001000);
    // The same commit now has a note by the pinned key, so the note alone decides between refusal
    // and success.
    publish();
    cloneUpstream();
    EXPECT_EQ(inApp({"rev-parse", "HEAD"}), head);
}

TEST_F(SourceCloneTest, TheRecordRefusesAnOlderReleaseAndAnExistingCheckoutIsKept) {
    wantVark = false;
    const std::string head = publishSignedMain();
    // The record holds generation 1800000000000 and main's note has 1700000001000, which is lower
    // and so refused.
    test::writeFile(paths.root / "app-release-state",
                    "kestro-app-release-state 1\nkestro main release-key 1800000000000\n");
    auto error = caught<LauncherError>([&] { cloneUpstream(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "The app release " + head.substr(0, 12) +
                                        " is refused: it was signed before the last release taken here; refusing "
                                        "to go back to it");
    EXPECT_FALSE(fs::exists(paths.app()));

    // Without the record the release is taken again, so the next failure is due to the folder.
    fs::remove(paths.root / "app-release-state");
    // The folder is left empty on purpose: a plain rename would replace an empty folder without an
    // error. The launcher's move must give EEXIST instead and leave the folder as it is.
    fs::create_directories(paths.app());
    const auto exists = caught<PlatformError>([&] { cloneUpstream(); });
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->code(), EEXIST);
    EXPECT_TRUE(fs::is_empty(paths.app()));
    EXPECT_TRUE(fs::exists(paths.appStaging() / ".git"));
    // Admitted (and recorded) before the move.
    EXPECT_EQ(test::readFile(paths.root / "app-release-state"),
              "kestro-app-release-state 1\nkestro main release-key 1700000001000\n");
}

TEST_F(SourceCloneTest, AnExplicitSourceNeedsNoBootstrapAndNoToken) {
    const std::string head = commit("main", "a.txt");
    commit("other", "b.txt");
    note(head, "vark", 1700000001000);  // checked against the followed branch
    publish();
    // Without a ref, git clones the branch that the bare repository's HEAD names, which is main,
    // although `other` was pushed too.
    clone(Install::Source::explicitURL(bare.string(), std::nullopt));
    EXPECT_EQ(inApp({"rev-parse", "HEAD"}), head);
    EXPECT_EQ(test::readFile(paths.root / "app-release-state"),
              "kestro-app-release-state 1\nkestro vark release-key 1700000001000\n");
    EXPECT_TRUE(server.requests().empty());
    const auto calls = gitCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "clone --origin kestro-upstream -- " + bare.string() + " " + paths.appStaging().string());

    // With a ref, that branch is cloned and checked.
    paths.root = dir / "second-root";
    // The root was changed because the first one has its app folder by now, and a clone doesn't
    // replace one.
    const std::string other = maker.run({"rev-parse", "other"}, work);
    note(other, "other", 1700000002000);
    publish();
    clone(Install::Source::explicitURL(bare.string(), "other"));
    EXPECT_EQ(inApp({"rev-parse", "HEAD"}), other);
    EXPECT_EQ(test::readFile(paths.root / "app-release-state"),
              "kestro-app-release-state 1\nkestro other release-key 1700000002000\n");
}

TEST_F(SourceCloneTest, TheLastStepBeforeTheMoveRunsOnTheAdmittedCloneAndCanStopIt) {
    const std::string head = commit("main", "a.txt");
    note(head, "vark", 1700000001000);
    publish();
    const Install::Source source = Install::Source::explicitURL(bare.string(), std::nullopt);
    // Stays empty unless the step runs, so the comparison below also proves that it ran.
    std::optional<std::string> seen;
    const auto stopped = caught<LauncherError>([&] {
        Install::cloneSource(paths, git, source, {}, [&](const fs::path& staging) {
            EXPECT_EQ(staging, paths.appStaging());
            EXPECT_FALSE(fs::exists(paths.app()));
            EXPECT_TRUE(fs::exists(paths.root / "app-release-state"));  // admitted already
            seen = maker.run({"rev-parse", "HEAD"}, staging);
            throw LauncherError("not this one");
        });
    });
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->description(), "not this one");
    EXPECT_EQ(seen, head);
    EXPECT_FALSE(fs::exists(paths.app()));

    // What it leaves in the clone moves into place with it.
    Install::cloneSource(paths, git, source, {}, [&](const fs::path& staging) {
        // The attempt before left its staging folder and the record behind. The record holds the
        // same generation as this note, which is no step back, so the release is taken again.
        maker.run({"notes", "--ref=kestro-signed", "add", "-m", "signed", "HEAD"}, staging, GitTool::identityEnv());
    });
    EXPECT_EQ(inApp({"notes", "--ref=kestro-signed", "show", "HEAD"}), "signed");
}

// Children: with their own pins, or with the clone requirement that lasts a process.

TEST_F(SourceCloneTest, DISABLED_ChildWithoutPins) {
    // main is signed as elsewhere, but without a pinned key there is nothing to check it against:
    // notes are neither looked up with ls-remote nor fetched, and no release is recorded.
    wantVark = false;
    const std::string head = publishSignedMain();
    LogCapture log;
    cloneUpstream();
    EXPECT_EQ(inApp({"rev-parse", "HEAD"}), head);
    EXPECT_EQ(callsOf("ls-remote"), 0u);
    EXPECT_EQ(callsOf("fetch"), 0u);
    EXPECT_EQ(server.requests().size(), 3u);  // the bootstrap and the clone's two
    EXPECT_TRUE(log.messages("release: ").empty());
    EXPECT_FALSE(fs::exists(paths.root / "app-release-state"));
}

TEST(SourceClone, WithoutPinsNoReleaseNotesAreFetched) {
    // An ordinary run leaves out tests named DISABLED_; the child is told to run this one, with
    // the key's variable removed from its environment.
    test::runChildTest("SourceCloneTest.DISABLED_ChildWithoutPins", {{"KESTRO_APP_RELEASE_PUBLIC_KEY", std::nullopt}});
}

TEST_F(SourceCloneTest, DISABLED_ChildCloneRequires) {
    wantVark = false;
    const std::string required = commit("main", "a.txt");
    note(required, "main", 1700000001000);
    // A child of the required commit that main never gets, so it can serve further down as a
    // commit that HEAD doesn't contain.
    const std::string aside = commit("aside", "c.txt");
    maker.run({"checkout", "-q", "main"}, work);
    publish();

    int roots = 0;
    const auto attempt = [&] {
        // Each attempt gets a new root, as the app folder of the one before would stop the move.
        // The old call log goes too, so callsOf() counts one attempt.
        paths.root = dir / ("root-" + std::to_string(roots++));
        std::filesystem::remove(calls);
        cloneUpstream();
    };
    // The cloned HEAD itself: no containment check.
    AppRelease::setCloneRequires(required);
    // HEAD is the required commit, so comparing the ids is enough and git isn't asked.
    attempt();
    EXPECT_EQ(callsOf("merge-base"), 0u);

    // A later HEAD that contains it.
    const std::string head = commit("main", "b.txt");
    note(head, "main", 1700000002000);
    publish();
    attempt();
    EXPECT_EQ(callsOf("merge-base"), 1u);

    // One that doesn't.
    AppRelease::setCloneRequires(aside);
    auto error = caught<LauncherError>([&] { attempt(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "The app source " + head.substr(0, 12) +
                                        " does not contain the verified bundle manifest's " + aside.substr(0, 12) +
                                        ".");

    // An unsigned HEAD.
    AppRelease::setCloneRequires(required);
    // The new HEAD contains the required commit, so only its missing note can fail it; the note on
    // its parent doesn't count.
    const std::string unsignedHead = commit("main", "d.txt");
    publish();
    error = caught<LauncherError>([&] { attempt(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "The app release " + unsignedHead.substr(0, 12) +
                                        " has no valid post-quantum release signature, which the verified bundle "
                                        "manifest it falls back from needs.");
}

TEST(SourceClone, AVerifiedBundleManifestsCommitMustBeSignedAndContained) {
    // The requirement stays set for the rest of the process, so a child keeps it away from the
    // other tests.
    test::runChildTest("SourceCloneTest.DISABLED_ChildCloneRequires");
}

TEST_F(SourceCloneTest, DISABLED_ChildPublishedBuild) {
    wantVark = false;
    const std::string head = commit("main", "a.txt");
    publish();
    // The clone is made as in the other tests; what differs is the build. An unsigned main, which
    // is taken elsewhere, is refused here, and signing that same commit is enough to let it in.
    auto error = caught<LauncherError>([&] { cloneUpstream(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "The app release " + head.substr(0, 12) +
                                        " has no valid post-quantum release signature, which this build of Kestro "
                                        "needs.");
    EXPECT_FALSE(fs::exists(paths.app()));
    note(head, "main", 1700000001000);
    publish();
    cloneUpstream();
    EXPECT_EQ(inApp({"rev-parse", "HEAD"}), head);
}

TEST(SourceClone, APublishedBuildClonesSignedReleasesOnly) {
    TempDir dir;
    // The child has to run from inside this Kestro.app, because the properties that mark the build
    // as published and pin its key belong to the bundle and not to the environment.
    const fs::path program = test::placeSelfInBundle(
        dir / "Kestro.app", "KestroLauncher",
        nlohmann::json{{"KestroLauncherPublished", "1"},
                       {"KestroAppReleasePublicKey", test::pinEntry("release-key", runKeys().key)}}
            .dump());
    test::runChildTest("SourceCloneTest.DISABLED_ChildPublishedBuild", {}, program);
}
