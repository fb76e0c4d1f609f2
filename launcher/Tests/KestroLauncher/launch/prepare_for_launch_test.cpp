// Preparing a start, on real checkouts: the application's source published
// by a maker to a bare repository, served through git's smart HTTP behind a
// bearer token, its app bundle and manifest, a backend's bootstrap call and an
// engine, all on a loopback server. First installs run in a child from a
// Kestro.app whose Info.json names that server, so the local deployment's
// pins fetch its git and Bun archives there; the other tests start from
// runtimes already in place (this machine's git, a stand-in Bun and engine).

#include "launch/launcher.h"

#include "LauncherUI/source_keeper.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/sha256.h"
#include "counts/setup_report.h"
#include "foundation/deployment.h"
#include "foundation/pins.h"
#include "foundation/repo_facts.h"
#include "install/bun_runtime.h"
#include "install/git_runtime.h"
#include "launcher_fixture.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

#include "KestroLauncher/install/install_fixtures.h"
#include "support/bundled_self.h"
#include "support/caught.h"
#include "support/checkout.h"
#include "support/child_process.h"
#include "support/fake_bun.h"
#include "support/log_capture.h"
#include "support/release_signer.h"
#include "support/run_keys.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestro;
using kestro::test::caught;
using kestro::test::LogCapture;
using kestro::test::ScopedEnv;
using kestro::test::TempDir;
using kestro::test::TestLauncher;
using kestro::test::TestServer;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

[[maybe_unused]] const auto* const pinnedRunKey = ::testing::AddGlobalTestEnvironment(new kestro::test::PinnedRunKey);

const std::string kToken = "tok-start-road-5d2b91";
const std::string kBootstrap = "/api/app-source/bootstrap";
const std::string kEngineVersion = "1.0.0";
const std::string kPlatform(Pins::platformKey);
const fs::path kBuilt = KESTRO_LOCALDEPLOY_DIR;
const std::string kRealBun = KESTRO_REAL_BUN;
// The local deployment's runtimes, named by the versions its pins hold.
const std::string gitRuntime = "git-" + std::string(Install::gitVersion());
const std::string bunRuntime = "bun-" + std::string(Install::defaultBunVersion());

// The environment the launcher was started with: a shell's, with Bun's cache
// and registry kept inside the workspace.
EnvMap startedWith(const fs::path& workspace) {
    EnvMap env = test::plainEnvironment(workspace / "home");
    env["BUN_INSTALL_CACHE_DIR"] = (workspace / "bun-cache").string();
    env["BUN_CONFIG_REGISTRY"] = "http://127.0.0.1:9/";
    env["DO_NOT_TRACK"] = "1";
    env["FAKE_BUN_CALLS"] = (workspace / "bun-calls").string();
    return env;
}

// Waits of the network wait that take no time and find the server there.
NetWait::Hooks noPauses() {
    return {{}, [](double) {}, [](const std::optional<std::string>&) { return true; }};
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

bool headSigned(Launcher& launcher, const fs::path& app) {
    const auto git = launcher.git();
    const auto signer = launcher.signer();
    if (!git || !signer) return false;
    SharedHost host(*git, *signer, app);
    return sk_commit_is_signed(host.raw(), git->run({"rev-parse", "HEAD"}, app)) == 1;
}

// The application as its maker publishes it: one release of an engine app
// (a Bun package with a local dependency, the engine host and a pinned
// engine) on main and vark, signed with this run's release key; a bare
// repository served behind the token; its app bundle beside a manifest signed
// for vark; a stand-in Bun and engine for starts that fetch no runtimes.
class StartRoadTest : public ::testing::Test {
protected:
    StartRoadTest() {
        maker.run({"init", "-q", "-b", "main", work.string()});
        maker.run({"init", "-q", "--bare", "-b", "main", bare.string()});
        server.route("/git",
                     {{"kind", "git"}, {"prefix", true}, {"root", (dir / "served").string()}, {"token", kToken}});

        test::writeFile(served / "kestro-engine", "#!/bin/sh\necho kestro-engine\n");
        server.route("/engines/kestro-engine", {{"file", (served / "kestro-engine").string()}});
        const json pins = {{"kestroEngine",
                            {{"version", kEngineVersion},
                             {"assets",
                              {{kPlatform,
                                {{"url", server.url("/engines/kestro-engine")},
                                 {"sha256", sha256File(served / "kestro-engine")}}}}}}}};
        write("packages/desktop/launcher.json", pins.dump());
        write("packages/desktop-vark/host/main.tsx", "// the engine host\n");
        write("packages/desktop/electron/start.mjs", "// Electron's start\n");
        write("package.json", R"({"name":"kestro-app","private":true,"dependencies":{"left":"file:./packages/left"}})");
        write("packages/left/package.json", R"({"name":"left","version":"1.0.0","main":"index.js"})");
        write("packages/left/index.js", "module.exports = \"left\";\n");
        write("packages/left/data.txt", test::padding(96 * 1024, 24));
        write(".gitignore", "node_modules/\n");
        const ShellResult locked = Shell::run(kRealBun, {"install"}, work, startedWith(dir.path()));
        EXPECT_EQ(locked.code, 0) << locked.stderr;
        fs::remove_all(work / "node_modules");
        maker.run({"add", "-A"}, work);
        maker.run({"commit", "-q", "-m", "Kestro"}, work, GitTool::identityEnv());
        head = maker.run({"rev-parse", "HEAD"}, work);
        tree = maker.run({"rev-parse", "HEAD^{tree}"}, work);

        std::vector<nlohmann::ordered_json> envelopes;
        for (const std::string branch : {"main", "vark"})
            envelopes.push_back(test::envelope(test::runKeys().key, "release-key", test::ReleaseForm::source,
                                               test::statementJson(release(branch), test::ReleaseForm::source).dump()));
        test::writeFile(dir / "note.txt", test::releaseNote(envelopes));
        maker.run({"notes", "--ref=" + std::string(AppRelease::notesRef), "add", "-F", (dir / "note.txt").string()},
                  work, GitTool::identityEnv());
        maker.run({"push", "-q", bare.string(), "main", "main:vark", std::string(AppRelease::notesRef)}, work);

        maker.run({"archive", "--format=tar.gz", "-o", (served / "app.tar.gz").string(), "HEAD"}, work);
        test::Release bundled = release("vark");
        bundled.platforms[kPlatform] = test::BundlePlatform{sha256File(served / "app.tar.gz"), "app.tar.gz", "", {}};
        server.route("/m/manifest.json",
                     {{"body", test::signedManifest(test::runKeys().key, "release-key", bundled).dump()}});
        server.route("/m/app.tar.gz", {{"file", (served / "app.tar.gz").string()}});

        test::writeFakeBun(fakeBun);
        test::writeFile(fakeEngine, "#!/bin/sh\nexit 0\n");
        fs::permissions(fakeEngine, fs::perms(0755));
    }

    test::Release release(const std::string& branch) const {
        test::Release made;
        made.branch = branch;
        made.commit = head;
        made.tree = tree;
        return made;
    }
    void write(const std::string& path, const std::string& bytes) const { test::writeFile(work / path, bytes); }

    std::string remote() const { return server.url("/git/kestro/app-source.git"); }
    std::string manifestURL() const { return server.url("/m/manifest.json"); }
    // The backend's bootstrap answer: the source and its token, and the app bundle of the vark channel or none.
    void offer(bool bundle) {
        json answer = {{"upstream", {{"remote", remote()}, {"token", kToken}}}};
        if (bundle) answer["channels"] = {{"vark", {{"bundle", {{"manifest", manifestURL()}}}}}};
        server.unroute(kBootstrap);
        server.route(kBootstrap, {{"kind", "bootstrap"}, {"answer", answer}});
    }

    // A start with its runtimes given: the stand-in Bun and engine, and this machine's git in place.
    Options given(Options options = {}) {
        options.localBun = fakeBun.string();
        options.engineBin = fakeEngine.string();
        if (!fs::exists(root / "runtimes" / gitRuntime)) test::seedGitRuntime(root);
        return options;
    }
    Options fromSource() {
        Options options = given();
        options.source = bare.string();
        return options;
    }
    std::unique_ptr<TestLauncher> launcher(const Options& options) {
        return std::make_unique<TestLauncher>(root, options, startedWith(dir.path()));
    }
    // A first start by clone from the bare repository: a signed checkout.
    std::unique_ptr<TestLauncher> installed() {
        auto first = launcher(fromSource());
        (*first)->prepareForLaunch();
        return first;
    }

    size_t bunInstalls() const {
        size_t count = 0;
        for (const auto& call : test::fakeBunCalls(dir / "bun-calls"))
            count += !call.args.empty() && call.args.front() == "install";
        return count;
    }
    std::vector<std::string> requested() {
        std::vector<std::string> lines;
        for (const auto& request : server.requests()) lines.push_back(request.method + " " + request.path);
        return lines;
    }
    std::string run(const std::vector<std::string>& arguments) const {
        return maker.run(arguments, app, GitTool::identityEnv());
    }
    std::string state() const { return test::readFile(LauncherState::file(test::pathsAt(root))); }

    // Runs a child test from a Kestro.app whose Info.json names the server as
    // backend and releases base, with the local deployment's runtimes served.
    void runInBundle(const std::string& name) {
        const std::string gitPath =
            "/git-runtime/objects/" + Pins::gitFor(builtInDeployment(), "").at(kPlatform).sha256 + ".tar.gz";
        const std::string bunPath = Pins::bunFor(builtInDeployment(), "").at(kPlatform).url;
        server.route(gitPath, {{"file", (kBuilt / "git-runtime.tar.gz").string()}});
        server.route(bunPath, {{"file", (kBuilt / "bun-linux-x64.zip").string()}});
        const fs::path program = test::placeSelfInBundle(
            dir / "Kestro.app", "KestroLauncher",
            json{{"KestroReleasesURL", server.base()}, {"KestroBackendURL", server.base()}}.dump());
        test::runChildTest("StartRoadChild.DISABLED_" + name,
                           {{"KESTRO_TEST_WORKSPACE", dir.path().string()}, {"KESTRO_TEST_HEAD", head}}, program);
        runtimeRequests = 0;
        for (const auto& request : server.requests())
            runtimeRequests += request.path == gitPath ? 100 : request.path == bunPath ? 1 : 0;
    }

    TempDir dir;
    ScopedEnv home{"HOME", (dir / "home").string()};
    ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    ScopedEnv key{"KESTRO_LAUNCHER_KEY_FILE", (dir / "keys" / "tree.pem").string()};
    TestServer server;
    GitTool maker = test::plainGit(dir / "home");
    const fs::path work = dir / "work";
    const fs::path served = dir / "served";
    const fs::path bare = served / "kestro" / "app-source.git";
    const fs::path root = dir / "root";
    const fs::path app = root / "app";
    const fs::path fakeBun = dir / "bin" / "bun";
    const fs::path fakeEngine = dir / "bin" / "kestro-engine";
    std::string head;
    std::string tree;
    int runtimeRequests = 0;  // git runtime GETs times 100, plus Bun GETs
};

// What a child sees of its parent's workspace.
struct ParentWorkspace {
    fs::path dir{std::getenv("KESTRO_TEST_WORKSPACE")};
    fs::path root = dir / "root";
    fs::path app = root / "app";
    std::string head{std::getenv("KESTRO_TEST_HEAD")};
};

}  // namespace

// ---- First installs, with the local deployment's runtimes

// Run from a Kestro.app: the built-in backend first offers no bundle, then the vark channel's.
TEST(StartRoadChild, DISABLED_FirstInstallFromABundle) {
    const ParentWorkspace w;
    TestLauncher launcher(w.root, {}, startedWith(w.dir));
    LogCapture log;
    const ElectronIdentity::Resolved resolved = launcher->prepareWaitingOut(noPauses());

    EXPECT_EQ(resolved, (ElectronIdentity::Resolved{w.app, std::nullopt}));
    EXPECT_THAT(log.messages("install: "), Contains("install: Kestro's servers offered no app bundle. (missing or "
                                                    "damaged; fetching it again)"));
    EXPECT_THAT(log.messages("install: "),
                Contains("install: starting kestro-engine " + kEngineVersion + " from the app bundle " +
                         w.head.substr(0, 12) + "; hydrating once Kestro is up"));
    // The engine starts straight from the bundle: no git, no hydration, no packages.
    EXPECT_TRUE(launcher->bundleStage);
    EXPECT_TRUE(launcher->setupPublishedBundle);
    ASSERT_TRUE(launcher->engine.has_value());
    EXPECT_EQ(launcher->engine->version, kEngineVersion);
    ASSERT_TRUE(launcher->bun.has_value());
    EXPECT_EQ(launcher->bun->bin, w.root / "runtimes" / bunRuntime / "bun");
    EXPECT_FALSE(fs::exists(w.app / ".git"));
    EXPECT_FALSE(fs::exists(w.app / "node_modules"));
    EXPECT_FALSE(fs::exists(w.root / "runtimes" / gitRuntime));
    EXPECT_EQ(test::readFile(w.app / "packages/left/index.js"), "module.exports = \"left\";\n");
    const LauncherState state = LauncherState::load(test::pathsAt(w.root));
    EXPECT_EQ(state.bundleCommit, w.head);
    EXPECT_EQ(state.bundleBranch, "vark");
    EXPECT_TRUE(state.bundleTree.has_value());
    EXPECT_TRUE(state.installedAt.has_value());
    EXPECT_FALSE(state.bunLockHash.has_value());
    EXPECT_EQ(json::parse(test::readFile(w.root / "hydration.json")),
              (json{{"pid", ::getpid()}, {"status", "pending"}, {"step", "pending"}}));
    EXPECT_TRUE(launcher->setup().active(SetupReport::Stage::install));

    // The next pass starts from what is there.
    EXPECT_EQ(launcher->prepareForLaunch(), resolved);
    EXPECT_TRUE(launcher->bundleStage);
}

TEST_F(StartRoadTest, AFirstInstallFromTheBuiltInBackendsBundleStartsTheEngineWithoutGit) {
    offer(true);
    json noBundle = {{"upstream", {{"remote", remote()}, {"token", kToken}}}};
    server.route(kBootstrap, {{"kind", "bootstrap"}, {"answer", noBundle}, {"times", 1}});
    runInBundle("FirstInstallFromABundle");

    const auto requests = requested();
    const auto count = [&](const std::string& line) { return std::count(requests.begin(), requests.end(), line); };
    EXPECT_EQ(count("POST " + kBootstrap), 2);  // none on the second pass
    EXPECT_EQ(count("GET /m/manifest.json"), 1);
    EXPECT_EQ(count("GET /m/app.tar.gz"), 1);
    EXPECT_EQ(count("GET /engines/kestro-engine"), 1);
    EXPECT_EQ(runtimeRequests, 1) << testing::PrintToString(requests);  // Bun, and no git
    EXPECT_FALSE(std::any_of(requests.begin(), requests.end(),
                             [](const std::string& line) { return line.find(" /git/") != std::string::npos; }));
}

// Run from a Kestro.app: a backend given on the command line offers no bundle.
TEST(StartRoadChild, DISABLED_FirstInstallFromAClone) {
    const ParentWorkspace w;
    Options options;
    options.backend = Pins::defaultBackendURL();
    TestLauncher launcher(w.root, options, startedWith(w.dir));
    LogCapture log;
    const ElectronIdentity::Resolved resolved = launcher->prepareWaitingOut(noPauses());

    EXPECT_EQ(resolved, (ElectronIdentity::Resolved{w.app, std::nullopt}));
    const auto lines = log.messages();
    const auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const auto offersNone = at("install: " + *options.backend + " offers no app bundle; using the app source");
    const auto verified = at("verify: HEAD signed and clean");
    ASSERT_LT(verified, static_cast<long>(lines.size())) << testing::PrintToString(lines);
    EXPECT_LT(offersNone, verified);
    ASSERT_TRUE(launcher->engine.has_value());
    EXPECT_EQ(launcher->engine->version, kEngineVersion);
    EXPECT_THAT(lines, Contains("launcher: starting kestro-engine " + kEngineVersion + " (" +
                                launcher->engine->bin.string() + ") instead of Electron"));
    EXPECT_FALSE(launcher->bundleStage);

    // A checkout of the published commit on main, signed by this install, with its packages installed for real.
    EXPECT_EQ(trimmed(launcher->git()->run({"rev-parse", "HEAD"}, w.app)), w.head);
    EXPECT_EQ(trimmed(launcher->git()->run({"symbolic-ref", "--short", "HEAD"}, w.app)), "main");
    EXPECT_TRUE(headSigned(*launcher, w.app));
    EXPECT_EQ(test::readFile(w.app / "node_modules/left/index.js"), "module.exports = \"left\";\n");
    const LauncherState state = LauncherState::load(test::pathsAt(w.root));
    EXPECT_TRUE(state.installedAt.has_value());
    EXPECT_EQ(state.bunLockHash, sha256File(w.app / "bun.lock"));
    EXPECT_FALSE(state.bundleCommit.has_value());
    ASSERT_TRUE(launcher->runtimes().has_value());
    EXPECT_EQ(launcher->runtimes()->bunBin, w.root / "runtimes" / bunRuntime / "bun");
    EXPECT_EQ(launcher->runtimes()->git.bin, Install::plannedGit(test::pathsAt(w.root), {}).bin);

    // The token went to git only through its environment: nothing kept it.
    EXPECT_THAT(test::filesHolding(w.root, kToken, w.root / "runtimes"), ::testing::IsEmpty());
    for (const auto& line : lines) EXPECT_EQ(line.find(kToken), std::string::npos) << line;

    // The next start needs nothing new.
    LogCapture again;
    EXPECT_EQ(launcher->prepareForLaunch(), resolved);
    EXPECT_THAT(again.messages("prepare: "), ::testing::IsEmpty());
}

TEST_F(StartRoadTest, AFirstInstallByCloneSignsTheCheckoutAndPreparesItForTheEngine) {
    offer(false);
    runInBundle("FirstInstallFromAClone");

    const auto requests = server.requests();
    const auto count = [&](const std::string& line) {
        return std::count_if(requests.begin(), requests.end(),
                             [&](const test::LoggedRequest& r) { return r.method + " " + r.path == line; });
    };
    EXPECT_EQ(count("POST " + kBootstrap), 2);  // the bundle offer, then the clone's token
    EXPECT_EQ(count("GET /m/manifest.json"), 0);
    EXPECT_EQ(count("GET /engines/kestro-engine"), 1);
    EXPECT_EQ(runtimeRequests, 101);  // git and Bun once each
    bool sawToken = false;
    for (const auto& request : requests)
        if (request.path.starts_with("/git/")) sawToken |= request.header("authorization") == "Bearer " + kToken;
    EXPECT_TRUE(sawToken);
}

TEST_F(StartRoadTest, AFirstInstallIsCountedOnlyWithTheUsersConsent) {
    test::writeFile(root / "kestro-home" / "telemetry" / "counts-off", "");
    {
        const auto off = launcher(fromSource());
        (*off)->setup().seams.sender = false;  // with counts off it would remove a queue this must not have made
        (*off)->prepareForLaunch();
        EXPECT_TRUE((*off)->setup().active(SetupReport::Stage::install));  // followed all the same
        EXPECT_TRUE(fs::exists(root / "setup-install.json"));
        EXPECT_FALSE(fs::exists(root / "setup-counts.jsonl"));
        EXPECT_FALSE(fs::exists(root / "kestro-home" / "telemetry" / "install-id"));
    }

    // Allowed: the install's start waits in the queue, under this data folder's install id.
    fs::remove(root / "kestro-home" / "telemetry" / "counts-off");
    fs::remove_all(app);
    const auto on = installed();
    const std::string queue = test::readFile(root / "setup-counts.jsonl");
    EXPECT_THAT(queue, HasSubstr(R"("stage":"install","outcome":"started","seconds":0,"attempt":1}})"));
    EXPECT_TRUE(fs::exists(root / "kestro-home" / "telemetry" / "install-id"));
}

// ---- Existing checkouts

TEST_F(StartRoadTest, ASignedCheckoutStartsAgainWithoutTheNetworkOrAnInstall) {
    const auto first = installed();
    EXPECT_TRUE(headSigned(**first, app));
    EXPECT_EQ(bunInstalls(), 1u);
    EXPECT_TRUE((*first)->setup().active(SetupReport::Stage::install));
    const std::string installedAt = LauncherState::load(test::pathsAt(root)).installedAt.value_or("");
    EXPECT_FALSE(installedAt.empty());
    server.clearLog();

    // A later start of the launcher, on the checkout and runtimes the first left.
    auto later = launcher(fromSource());
    LogCapture log;
    const ElectronIdentity::Resolved resolved = (*later)->prepareForLaunch();
    EXPECT_EQ(resolved, (ElectronIdentity::Resolved{app, std::nullopt}));
    EXPECT_THAT(log.messages(), Contains("verify: HEAD signed and clean"));
    EXPECT_THAT(log.messages("install: "), ::testing::IsEmpty());
    EXPECT_FALSE((*later)->setup().active(SetupReport::Stage::install));
    EXPECT_EQ((*later)->engine, (Install::ReadyRuntime{fakeEngine, "local"}));
    // The local Bun the first start adopted, named by its own version.
    EXPECT_EQ((*later)->bun->bin, (*first)->bun->bin);
    EXPECT_EQ((*later)->bun->bin.parent_path().parent_path(), root / "runtimes");
    EXPECT_EQ((*later)->runtimes()->bunBin, (*later)->bun->bin);
    EXPECT_EQ(bunInstalls(), 1u);
    EXPECT_TRUE(requested().empty());
    EXPECT_EQ(LauncherState::load(test::pathsAt(root)).installedAt, installedAt);
    // Its hybrid signatures were completed and git's merge copies kept out of the tree.
    EXPECT_TRUE(fs::exists(app / ".git" / "tree-signing-hybrid"));
    EXPECT_THAT(test::readFile(app / ".git" / "info" / "exclude"), HasSubstr("/.merge_file_??????\n"));
}

// A checkout as a hydration leaves it has no line for git's merge copies in
// info/exclude yet. The first start after it writes the line, which changes
// only what the status lists, and asks git only that again of what it read
// ahead.
TEST_F(StartRoadTest, TheFirstStartAfterAFreshCheckoutAsksGitOnlyTheStatusAgain) {
    installed();
    const fs::path exclude = app / ".git" / "info" / "exclude";
    test::writeFile(exclude, "# git ls-files --others --exclude-from=.git/info/exclude\n");
    test::writeFile(app / ".merge_file_a1b2c3", "git's merge copy\n");  // the new line keeps it out
    const fs::path calls = dir / "git-calls.txt";
    const fs::path bin = root / "runtimes" / gitRuntime / "bin" / "git";
    fs::remove(bin);
    test::writeFile(bin, "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + calls.string() + "'\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(bin, fs::perms(0755));

    // A start as the launcher makes one: the read-ahead once the instance lock is held, then the start.
    const auto start = [&] {
        RepoFacts::stop();
        fs::remove(calls);
        auto later = launcher(fromSource());
        (*later)->readAheadOfStart();
        // The objects' batch starts last, once every answer read ahead is asked for.
        EXPECT_TRUE(test::waitUntil([&] {
            return fs::exists(calls) && test::readFile(calls).find("cat-file --batch") != std::string::npos;
        }));
        LogCapture log;
        (*later)->prepareForLaunch();
        EXPECT_THAT(log.messages(), Contains("verify: HEAD signed and clean"));
        RepoFacts::stop();
        std::multiset<std::string> programs;
        std::istringstream lines(test::readFile(calls));
        for (std::string line; std::getline(lines, line);) programs.insert(line);
        return programs;
    };
    const std::multiset<std::string> first = start();
    EXPECT_THAT(test::readFile(exclude), HasSubstr("/.merge_file_??????\n"));
    const std::multiset<std::string> warm = start();
    std::vector<std::string> more, fewer;
    std::set_difference(first.begin(), first.end(), warm.begin(), warm.end(), std::back_inserter(more));
    std::set_difference(warm.begin(), warm.end(), first.begin(), first.end(), std::back_inserter(fewer));
    EXPECT_THAT(more, ::testing::ElementsAre("--no-optional-locks status --porcelain=v1 --untracked-files=all"));
    EXPECT_THAT(fewer, ::testing::IsEmpty());
}

TEST_F(StartRoadTest, AMoveCutShortIsSettledBeforeTheCheckoutIsVerified) {
    installed();
    const std::string a = run({"rev-parse", "HEAD"});
    test::writeFile(app / "packages/left/index.js", "module.exports = \"right\";\n");
    run({"commit", "-q", "-am", "B"});
    const std::string b = run({"rev-parse", "HEAD"});
    run({"reset", "-q", "--hard", a});
    auto later = launcher(fromSource());
    {
        // As a move from A to B leaves it when cut short after git moved HEAD:
        // B signed ahead, the journal written, the files still A's.
        const auto made = (*later)->tools(true);
        SharedHost host(made.git, *made.signer, app);
        ASSERT_TRUE(sk_sign_commit(host.raw(), b)) << host.error();
        ASSERT_EQ(sk_write_journal(host.raw(), a, b), 0) << host.error();
    }
    run({"update-ref", "HEAD", b});

    LogCapture log;
    (*later)->prepareForLaunch();
    const auto lines = log.messages();
    const auto settled = std::find_if(
        lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("settle: Kestro's move "); });
    const auto verified = std::find(lines.begin(), lines.end(), "verify: HEAD signed and clean");
    ASSERT_NE(settled, lines.end()) << testing::PrintToString(lines);
    EXPECT_LT(settled, verified);
    EXPECT_EQ(run({"rev-parse", "HEAD"}), b);
    EXPECT_EQ(test::readFile(app / "packages/left/index.js"), "module.exports = \"right\";\n");
    EXPECT_FALSE(fs::exists(app / ".git" / "kestro-apply-journal.json"));
}

TEST_F(StartRoadTest, ChangesMadeOutsideAreRaisedBeforeAnythingIsPrepared) {
    struct Case {
        std::string what;
        std::function<void()> change;
        std::vector<OutsideChanges::File> files;
        std::string line;  // what the log says, after "verify: "
    };
    const std::vector<Case> cases{
        {"an edited file",
         [&] { test::writeFile(app / "packages/left/index.js", "edited\n"); },
         {{"M", "packages/left/index.js"}},
         "1 file(s) changed outside Kestro since the last signed version"},
        {"a commit of its own",
         [&] {
             test::writeFile(app / "added.txt", "added\n");
             run({"add", "added.txt"});
             run({"commit", "-q", "-m", "outside"});
         },
         {{"A", "added.txt"}},
         "1 file(s) changed outside Kestro since the last signed version"},
        {"no signature at all",
         [&] {
             run({"update-ref", "-d", "refs/notes/kestro-signed"});
             run({"update-ref", "-d", "refs/notes/kestro-signed-hybrid"});
         },
         {},
         "has no signature this install accepts"},
    };
    installed();
    const std::string signedHead = run({"rev-parse", "HEAD"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run({"reset", "-q", "--hard", signedHead});
        c.change();
        const size_t installs = bunInstalls();
        auto later = launcher(fromSource());
        LogCapture log;
        const auto found = caught<Launcher::OutsideChangesFound>([&] { (*later)->prepareForLaunch(); });
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->changes.head, run({"rev-parse", "HEAD"}));
        EXPECT_EQ(found->changes.files, c.files);
        EXPECT_THAT(log.messages("verify: "), ::testing::ElementsAre(HasSubstr(c.line)));
        // Nothing of the start was made ready.
        EXPECT_FALSE((*later)->bun.has_value());
        EXPECT_FALSE((*later)->runtimes().has_value());
        EXPECT_FALSE((*later)->engine.has_value());
        EXPECT_EQ(bunInstalls(), installs);
    }
}

// ---- What a cut-short earlier pass left

TEST_F(StartRoadTest, ACheckoutFolderThatNeverFinishedIsMovedAsideForAFreshInstall) {
    test::writeFile(app / "half.txt", "half an install\n");
    auto first = launcher(fromSource());
    LogCapture log;
    (*first)->prepareForLaunch();

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().filename().string().starts_with("app.unfinished-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::readFile(aside.front() / "half.txt"), "half an install\n");
    EXPECT_THAT(log.messages("install: "),
                Contains("install: " + app.string() + " was never finished; moved it to " + aside.front().string()));
    EXPECT_FALSE(fs::exists(app / "half.txt"));
    EXPECT_TRUE(headSigned(**first, app));
}

TEST_F(StartRoadTest, AnInstallDropsTheFactsOfAnEarlierCheckoutBeforeItFetches) {
    // The packages of a checkout that is gone were installed for this very bun.lock.
    Options broken = fromSource();
    broken.source = (dir / "nowhere").string();
    const LauncherPaths paths = test::pathsAt(root);
    const LauncherState stale{
        .bunLockHash = sha256File(work / "bun.lock"), .preparedHead = head, .installedAt = "2024-01-02T03:04:05Z"};
    stale.save(paths);
    ASSERT_EQ(LauncherState::load(paths), stale);
    EXPECT_TRUE(caught<Error>([&] { (*launcher(broken))->prepareForLaunch(); }).has_value());
    EXPECT_EQ(LauncherState::load(paths), LauncherState{});

    // So the checkout that follows gets its packages.
    installed();
    EXPECT_EQ(bunInstalls(), 1u);
}

TEST_F(StartRoadTest, AHydrationThatSignedItsCheckoutKeepsItsGitFolderWhenItsStateWasNeverSaved) {
    installed();
    // The application committed and signed a change since.
    test::writeFile(app / "own.txt", "the application's own\n");
    run({"add", "own.txt"});
    run({"commit", "-q", "-m", "own"});
    const std::string own = run({"rev-parse", "HEAD"});
    auto later = launcher(fromSource());
    {
        const auto made = (*later)->tools(true);
        SharedHost host(made.git, *made.signer, app);
        ASSERT_TRUE(sk_sign_head(host.raw())) << host.error();
    }
    // The bundle's facts, still recorded: the save that was to forget them failed.
    const LauncherPaths paths = test::pathsAt(root);
    LauncherState stale = LauncherState::load(paths);
    stale.bundleCommit = head;
    stale.bundleTree = tree;
    stale.bundleBranch = "vark";
    stale.bundleHistory = server.url("/m/history.pack");
    stale.bundleHistorySha256 = std::string(64, 'e');
    stale.bundleReadyAt = "2024-01-02T03:04:05Z";
    stale.save(paths);
    (*later)->state.reload(paths);

    LogCapture log;
    (*later)->prepareForLaunch();
    EXPECT_THAT(log.messages("hydrate: "),
                ::testing::ElementsAre("hydrate: an earlier hydration signed its checkout (HEAD " + own.substr(0, 12) +
                                       "); forgetting the app bundle it came from"));
    EXPECT_EQ(run({"rev-parse", "HEAD"}), own);
    EXPECT_EQ(test::readFile(app / "own.txt"), "the application's own\n");
    LauncherState forgotten = LauncherState::load(paths);
    EXPECT_FALSE(forgotten.bundleCommit || forgotten.bundleTree || forgotten.bundleBranch || forgotten.bundleHistory ||
                 forgotten.bundleHistorySha256 || forgotten.bundleReadyAt);
    EXPECT_TRUE(forgotten.installedAt.has_value());
    EXPECT_FALSE((*later)->bundleStage);
}

TEST_F(StartRoadTest, AHydrationCutShortBeforeSigningStartsOverFromTheBundlesFiles) {
    installed();
    run({"update-ref", "-d", "refs/notes/kestro-signed"});
    run({"update-ref", "-d", "refs/notes/kestro-signed-hybrid"});
    const LauncherPaths paths = test::pathsAt(root);
    LauncherState{.installedAt = "2024-01-02T03:04:05Z", .bundleCommit = head, .bundleBranch = "vark"}.save(paths);
    fs::remove_all(root / "hydration.json");

    auto later = launcher(given());
    LogCapture log;
    const ElectronIdentity::Resolved resolved = (*later)->prepareForLaunch();
    EXPECT_THAT(
        log.messages("hydrate: "),
        ::testing::ElementsAre("hydrate: an earlier hydration stopped before signing its checkout; hydrating again"));
    EXPECT_FALSE(fs::exists(app / ".git"));
    EXPECT_EQ(test::readFile(app / "packages/left/index.js"), "module.exports = \"left\";\n");
    // The engine starts from the bundle's files again; the hydration follows.
    EXPECT_EQ(resolved, (ElectronIdentity::Resolved{app, std::nullopt}));
    EXPECT_TRUE((*later)->bundleStage);
    EXPECT_EQ(json::parse(test::readFile(root / "hydration.json"))["status"], "pending");
    EXPECT_EQ(LauncherState::load(paths).bundleCommit, head);
}

// ---- An installed app bundle

TEST_F(StartRoadTest, ARecordedAppBundleIsStartedFromAsItIsWithoutTheNetwork) {
    fs::create_directories(app);
    ASSERT_EQ(Shell::run("/bin/tar", {"-xzf", (served / "app.tar.gz").string(), "-C", app.string()}, {}, {}).code, 0);
    const LauncherPaths paths = test::pathsAt(root);
    LauncherState{.installedAt = "2024-01-02T03:04:05Z", .bundleCommit = head}.save(paths);

    auto later = launcher(given());
    LogCapture log;
    EXPECT_EQ((*later)->prepareForLaunch(), (ElectronIdentity::Resolved{app, std::nullopt}));
    EXPECT_THAT(log.messages("install: starting "),
                ::testing::ElementsAre("install: starting kestro-engine local from the app bundle " +
                                       head.substr(0, 12) + "; hydrating once Kestro is up"));
    EXPECT_TRUE((*later)->bundleStage);
    EXPECT_EQ((*later)->engine, (Install::ReadyRuntime{fakeEngine, "local"}));
    EXPECT_EQ(json::parse(test::readFile(root / "hydration.json")),
              (json{{"pid", ::getpid()}, {"status", "pending"}, {"step", "pending"}}));
    EXPECT_TRUE((*later)->setup().active(SetupReport::Stage::install));  // never ready yet
    EXPECT_FALSE(fs::exists(root / "app.partial"));
    EXPECT_TRUE(requested().empty());

    // While a hydration of it runs, the file is the hydration's.
    fs::remove(root / "hydration.json");
    (*later)->hydration([](Launcher::Hydration& h) {
        h.hydrating = true;
        h.finished = true;
    });
    (*later)->prepareForLaunch();
    EXPECT_FALSE(fs::exists(root / "hydration.json"));

}

TEST_F(StartRoadTest, ForElectronARecordedAppBundleIsHydratedBeforeTheCheckoutIsPrepared) {
    fs::create_directories(app);
    ASSERT_EQ(Shell::run("/bin/tar", {"-xzf", (served / "app.tar.gz").string(), "-C", app.string()}, {}, {}).code, 0);
    const LauncherPaths paths = test::pathsAt(root);
    LauncherState{.installedAt = "2024-01-02T03:04:05Z", .bundleCommit = head}.save(paths);
    Options electron = fromSource();
    electron.engine = "electron";
    electron.engineBin.reset();
    auto later = launcher(electron);
    LogCapture log;
    // This system has no signed Electron wrapper to give it, so the start ends there.
    EXPECT_TRUE(caught<ElectronIdentity::DownloadFailure>([&] { (*later)->prepareForLaunch(); }).has_value());

    const auto lines = log.messages();
    const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    EXPECT_LT(at("install: Electron starts here; hydrating the app bundle first"), at("verify: HEAD signed and clean"));
    EXPECT_LT(at("verify: HEAD signed and clean"), static_cast<long>(lines.size()));
    EXPECT_EQ(run({"rev-parse", "HEAD"}), head);
    EXPECT_TRUE(headSigned(**later, app));
    EXPECT_FALSE(LauncherState::load(paths).bundleCommit.has_value());
    EXPECT_FALSE((*later)->bundleStage);
    EXPECT_FALSE((*later)->engine.has_value());
}

TEST_F(StartRoadTest, ABundleNamedByTheEnvironmentIsInstalledWithoutAskingTheBackend) {
    EnvMap env = startedWith(dir.path());
    env["KESTRO_LAUNCHER_BUNDLE_MANIFEST"] = manifestURL();
    TestLauncher later(root, fromSource(), env);  // the source names the install's namespace
    EXPECT_EQ(later->prepareForLaunch(), (ElectronIdentity::Resolved{app, std::nullopt}));
    EXPECT_EQ(requested(), (std::vector<std::string>{"GET /m/manifest.json", "GET /m/app.tar.gz"}));
    EXPECT_EQ(LauncherState::load(test::pathsAt(root)).bundleBranch, "vark");
    EXPECT_FALSE(later->setupPublishedBundle);
    EXPECT_TRUE(later->bundleStage);
}

// ---- Waiting out the network

TEST_F(StartRoadTest, ADownloadCutDuringSetupIsWaitedOutAndResumed) {
    offer(true);
    server.route("/m/app.tar.gz",
                 {{"file", (served / "app.tar.gz").string()}, {"fault", "cut"}, {"after", 16384}, {"times", 1}});
    Options options = given();
    options.backend = server.base();
    auto first = launcher(options);
    LogCapture log;
    EXPECT_EQ((*first)->prepareWaitingOut(noPauses()), (ElectronIdentity::Resolved{app, std::nullopt}));

    EXPECT_THAT(
        log.messages("install: "),
        Contains(::testing::AllOf(StartsWith("install: "), HasSubstr("(network; waiting for the connection)"))));
    std::vector<test::LoggedRequest> archive;
    for (const auto& request : server.requests())
        if (request.path == "/m/app.tar.gz") archive.push_back(request);
    ASSERT_EQ(archive.size(), 2u);
    EXPECT_EQ(archive[0].header("range"), "");
    EXPECT_THAT(archive[1].header("range"), StartsWith("bytes="));
    EXPECT_NE(archive[1].header("range"), "bytes=0-");
    EXPECT_EQ(LauncherState::load(test::pathsAt(root)).bundleCommit, head);
    EXPECT_FALSE((*first)->setupPublishedBundle);  // a backend given on the command line
}

TEST_F(StartRoadTest, AWaitForTheNetworkEndsWhenTheUserStopsItOrItsTimeRunsOut) {
    test::ClosedPort closed;
    Options options = given();
    options.backend = closed.url("");

    // Stopped from the window while it waits, which shows it waits.
    auto stopped = launcher(options);
    (*stopped)->ui.update(LauncherWindow::Show::keep,
                          [](LauncherViewState& view) { view.phase = LauncherViewState::Phase::starting; });
    std::string shown;
    NetWait::Hooks stopping = noPauses();
    stopping.sleep = [&](double) {
        shown = stopped->view().status;
        (*stopped)->setupStopped = true;
    };
    EXPECT_TRUE(caught<Launcher::SetupStopped>([&] { (*stopped)->prepareWaitingOut(stopping); }).has_value());
    EXPECT_EQ(shown, "Waiting for your connection…");

    // Out of time, with nothing reaching the backend.
    EnvMap env = startedWith(dir.path());
    env["KESTRO_LAUNCHER_NET_WAIT_SECONDS"] = "30";
    TestLauncher out(root, options, env);
    NetWait::Clock::time_point now{};
    NetWait::Hooks late{[&] { return now += std::chrono::seconds(20); }, [](double) {},
                        [](const std::optional<std::string>&) { return false; }};
    LogCapture log;
    const auto gaveUp = caught<Launcher::SetupGaveUp>([&] { out->prepareWaitingOut(late); });
    ASSERT_TRUE(gaveUp.has_value());
    EXPECT_EQ(gaveUp->error.kind(), RetryKind::network);
    EXPECT_THAT(log.messages("net: "), Contains(HasSubstr("; giving up: ")));
}
