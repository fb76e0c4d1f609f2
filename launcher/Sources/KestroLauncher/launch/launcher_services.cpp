#include "launch/launcher.h"

#include "foundation/repo_facts.h"

#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "install/engine_runtime.h"
#include "install/git_runtime.h"
#include "trust/tree_signer.h"

#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestro {

namespace fs = std::filesystem;

namespace {

// Installer progress texts, by the prefix that starts them, as the window shows them.
struct ProgressRow {
    std::string_view prefix;
    std::string_view status;
    double from;
    double to;
};
constexpr ProgressRow kProgressRows[] = {
    {"Downloading git", "Getting things ready…", 0.02, 0.1},
    {"Downloading Kestro", "Downloading Kestro…", 0.1, 0.3},
    {"Downloading Bun", "Getting things ready…", 0.3, 0.4},
    {"Installing Kestro's dependencies", "Setting things up…", 0.4, 0.75},
    {"Preparing Kestro", "Finishing up…", 0.75, 0.85},
    {"Setting up Kestro.app", "Finishing up…", 0.85, 0.94},
};

// git's temporary merge copies at the top of the checkout.
constexpr std::string_view kMergeTemps = "/.merge_file_??????";
// Lines of patterns. One larger would cost git its length at each status.
constexpr uint64_t kExcludeBytes = 4 << 20;

// How often a wait looks whether the first-install setup has finished.
constexpr auto kSetupPoll = std::chrono::milliseconds(250);

}  // namespace

std::filesystem::path Launcher::hydrationFile(const LauncherPaths& paths) { return paths.root / "hydration.json"; }

void Launcher::makeRootFolders(const LauncherPaths& current) {
    for (const fs::path& folder : {current.root, current.logs(), current.root / "runtimes", current.root / "bundles"})
        createFolders(folder);
}

Launcher::Tools Launcher::tools(bool quiet) {
    const LauncherPaths current = paths();
    makeRootFolders(current);
    const Install::Progress progress = [this, quiet](const std::string& text) {
        if (quiet)
            log("hydrate: " + text);
        else
            status(text);
    };

    // Callers that find a tool missing make it one at a time, so all of them
    // get the one made first.
    std::optional<GitTool> tool = git();
    if (!tool) {
        std::lock_guard making(gitMaking_);
        tool = git();
        if (!tool) {
            GitTool made = Install::ensureGit(current, baseEnvironment(), progress);
            std::lock_guard guard(toolsLock_);
            git_ = std::move(made);
            tool = git_;
        }
    }
    return {std::move(*tool), makeSigner(current)};
}

std::shared_ptr<const TreeSigner> Launcher::makeSigner(const LauncherPaths& current) {
    // Two signers on a root without keys would each make a key, and only one
    // of those keys can be on disk: one is made at a time.
    std::shared_ptr<const TreeSigner> treeSigner = signer();
    if (treeSigner) return treeSigner;
    std::lock_guard making(signerMaking_);
    treeSigner = signer();
    if (treeSigner) return treeSigner;
    auto made = std::make_shared<const TreeSigner>(current);
    std::lock_guard guard(toolsLock_);
    signer_ = made;
    return made;
}

Install::Source Launcher::source() const {
    if (options.source) return Install::Source::explicitURL(*options.source, options.sourceRef);
    return Install::Source::upstream(backend());
}

void Launcher::followServerFile() {
    if (options.backend) return;
    const LauncherPaths before = paths();
    std::optional<ServerConfig> next = ServerConfig::load(before.root / "server.json");
    if (next == before.server) return;

    waitForSetup("server: first-install setup of " + before.app().string() +
                 " is still running; switching once it has finished");

    retireHydration();
    const auto name = [](const std::optional<ServerConfig>& server) {
        return server ? server->origin : std::string("default");
    };
    log("server: " + name(before.server) + " -> " + name(next));
    setServer(std::move(next));
    state.reload(paths());
}

void Launcher::waitForSetup(const std::string& announce) {
    bool announced = false;
    bool toldToStop = false;
    for (;;) {
        bool asksToStop = false;
        const bool running = hydration([&](Hydration& h) {
            const bool runs = h.hydrating && !h.finished;
            if (runs && h.wait && !toldToStop) {
                h.abandon = true;
                asksToStop = true;
            }
            return runs;
        });
        if (!running) return;
        if (!announced) {
            if (!announce.empty()) log(announce);
            announced = true;
        }
        if (asksToStop) {
            log("launcher: setup is waiting for the connection; it carries on after this");
            toldToStop = true;
        }
        std::this_thread::sleep_for(kSetupPoll);
    }
}

void Launcher::writeHydration(std::string_view status, const std::optional<std::string>& error) {
    nlohmann::json record = nlohmann::json::object();  // keys sorted
    record["status"] = std::string(status);
    record["pid"] = ::getpid();
    hydration([&](Hydration& h) {
        record["step"] = h.stepName;
        if (status == "running" && h.wait == RetryKind::network) record["waitingForConnection"] = true;
    });
    if (error) record["error"] = *error;
    try {
        // A fresh temporary name for each write: the hydration thread and the launcher thread both write it.
        writeFileAtomic(hydrationFile(paths()),
                        record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    } catch (const std::exception&) {
        // the application reads the previous state until the next write
    }
}

void Launcher::retireHydration() {
    hydration([](Hydration& h) {
        if (!(h.hydrating && h.finished)) return;
        h.hydrating = false;
        h.finished = false;
        h.stepName = "pending";
    });
}

void Launcher::status(const std::string& text) {
    const ProgressRow* row = nullptr;
    for (const ProgressRow& candidate : kProgressRows)
        if (text.starts_with(candidate.prefix)) {
            row = &candidate;
            break;
        }
    log("progress: " + text);
    ui.update(LauncherWindow::Show::reveal, [row, text](LauncherViewState& view) {
        view.phase = LauncherViewState::Phase::starting;
        if (!row) {
            view.status = text;
            return;
        }
        view.status = std::string(row->status);
        view.progress = row->from;
        view.progressTo = row->to;
    });
}

void Launcher::excludeMergeTemps(const GitTool& git) {
    const fs::path app = paths().app();
    try {
        // Named here, not asked for: an absolute answer of git's leads through a link in its place.
        const fs::path exclude =
            standardisedPath(app / git.run({"rev-parse", "--git-common-dir"}, app)) / "info" / "exclude";
        // One too large is kept aside, and a fresh one holds the line.
        FileRead found = readRegularFile(exclude, kExcludeBytes);
        if (found.kind == FileRead::tooLarge) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
            const fs::path aside = exclude.string() + ".aside-" + std::to_string(ms);
            moveNoReplace(exclude, aside);
            log("verify: " + exclude.string() + " is " + found.reason() + "; moved it aside to " + aside.string());
        }
        // Unreadable counts as empty.
        const std::string old = found ? std::move(found.bytes) : std::string();
        std::string_view rest = old;
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            if (trimWhitespace(rest.substr(0, end)) == kMergeTemps) return;
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        createFolders(exclude.parent_path());
        writeFileAtomic(exclude, old + (old.empty() || old.ends_with('\n') ? "" : "\n") + std::string(kMergeTemps) + "\n");
        RepoFacts::forgetUntracked();  // git status answers otherwise now
    } catch (const std::exception& error) {
        log("verify: could not exclude git's merge copies: " + std::string(error.what()));
    }
}

bool Launcher::excludeIsSettled(const fs::path& app) {
    struct stat info {};
    if (::stat((app / ".git" / "info" / "exclude").c_str(), &info) != 0) return errno == ENOENT;
    return S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) <= kExcludeBytes;
}

bool Launcher::sourceIsVarkOnly() const {
    const LauncherPaths current = paths();
    return !pathExists(current.app() / "packages" / "desktop" / "electron" / "start.mjs") &&
           pathExists(Install::engineHostEntry(current));
}

bool Launcher::quitDuringSetupTest() const {
    const auto found = environment_.find("KESTRO_LAUNCHER_TEST_QUIT_DURING_SETUP");
    return options.selfTest && found != environment_.end() && found->second == "1";
}

}  // namespace kestro
