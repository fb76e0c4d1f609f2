/*
 * Builds the environment maps that child processes are started with, as layers: the engine's map
 * extends the Electron one, which extends the base one. The base starts from a fresh copy of the
 * environment kept since construction, so nothing set for one child leaks into the next. Paths,
 * server, Bun, git and signer are looked up again on each call, so a map built early in a start
 * can hold less than a later one. Removal comes before setting, so the values that the base strips
 * can be given anew by the layers above.
 */
#include "launch/launcher.h"

#include "LauncherUI/pq/kestro_pq.h"
#include "LauncherUI/source_keeper.h"
#include "foundation/deployment.h"
#include "install/engine_runtime.h"
#include "install/git_runtime.h"
#include "trust/shared_host.h"
#include "trust/tree_signer.h"

#include <array>
#include <string_view>

namespace kestro {

namespace {

// What belongs to the launcher, a development setup or an earlier engine choice.
constexpr std::array<std::string_view, 17> kRemoved{
    "KESTRO_LAUNCHER_KEY_FILE",        "KESTRO_LAUNCHER_ROOT",
    "ELECTRON_RUN_AS_NODE",            "KESTRO_V2_DEV_DATA_DIR",
    "KESTRO_APP_DIR",                  "KESTRO_RUNTIME_STATE_DIR",
    "KESTRO_DEV_RESTART_REQUEST_FILE", "KESTRO_DEV_USER_QUIT_REQUEST_FILE",
    "KESTRO_ELECTRON_DEV_RUNNER_PID",  "KESTRO_ELECTRON_READY_FILE",
    "NODE_OPTIONS",                    "KESTRO_LAUNCHER_ENGINE",
    "KESTRO_LAUNCHER_ENGINE_BIN",      "KESTRO_VARK_ROOT",
    "KESTRO_VARK_BUN",                 "KESTRO_VARK_SERVICES",
    "KESTRO_APP_HYDRATION",
};

// Passed on only to a development install: an isolated root with its own key file.
constexpr std::array<std::string_view, 9> kDevelopment{
    "KESTRO_DEV_HARNESS",        "KESTRO_DEV_HARNESS_STORAGE_KEY",   "KESTRO_V2_DEV_USER_DATA_DIR",
    "KESTRO_REMOTE_DEBUG_PORT",  "KESTRO_DEV_HARNESS_SESSION_TOKEN", "KESTRO_DRAFT_COPY",
    "KESTRO_DRAFT_AI",           "KESTRO_STAND_IN_SCRIPT",           "KESTRO_LENT_AI_FILE",
};

constexpr std::string_view kSystemPath = "/usr/bin:/bin:/usr/sbin:/sbin";

// A variable that is set but empty counts as missing here, unlike in environmentLookup, which
// hands back the empty text.
bool nonEmpty(const EnvMap& environment, const std::string& name) {
    const auto found = environment.find(name);
    return found != environment.end() && !found->second.empty();
}

void erase(EnvMap& environment, std::string_view name) { environment.erase(std::string(name)); }

}  // namespace

EnvLookup Launcher::environmentLookup() const {
    // The lookup captures this launcher, so it must not outlive it; environment_ is const, so
    // reading it needs no lock.
    return [this](const std::string& name) -> std::optional<std::string> {
        const auto found = environment_.find(name);
        if (found == environment_.end()) return std::nullopt;
        return found->second;
    };
}

std::optional<std::filesystem::path> Launcher::bunBinary() const {
    // The full set of runtimes wins over the Bun noted for this start, which serves until that set
    // is stored.
    if (const auto made = runtimes()) return made->bunBin;
    if (bun) return bun->bin;
    return std::nullopt;
}

EnvMap Launcher::baseEnvironment() const {
    const LauncherPaths current = paths();
    EnvMap environment = environment_;
    for (const std::string_view name : kRemoved) erase(environment, name);
    // Asks environment_, not the copy: the key file's name is in kRemoved and has just been erased
    // from the copy, so testing that would drop the development variables every time.
    if (!(current.isolated && nonEmpty(environment_, "KESTRO_LAUNCHER_KEY_FILE")))
        for (const std::string_view name : kDevelopment) erase(environment, name);
    if (current.isolated) environment.erase("KESTRO_DATA_DIR");
    if (!nonEmpty(environment, "KESTRO_RELEASES_URL")) environment["KESTRO_RELEASES_URL"] = Deployment::releasesURL();

    std::string path;
    // Puts a colon only between entries, since an empty PATH entry means the current directory.
    // Bun at /r/bun/bin/bun, git root /r/git and an inherited /usr/bin give
    // "/r/bun/bin:/r/git/bin:/usr/bin".
    const auto add = [&path](const std::string& entry) { path += (path.empty() ? "" : ":") + entry; };
    if (const auto bin = bunBinary()) add(bin->parent_path().string());
    std::optional<GitTool> tool = git();
    // In the bundle stage git may not have been made yet, so its folder comes from plannedGit.
    if (!tool && bundleStage) tool = Install::plannedGit(current, {});
    if (tool && tool->root) add((*tool->root / "bin").string());
    add(nonEmpty(environment_, "PATH") ? environment_.at("PATH") : std::string(kSystemPath));
    environment["PATH"] = path;
    return environment;
}

EnvMap Launcher::electronEnvironment() const {
    const LauncherPaths current = paths();
    const std::string root = current.root.string();
    EnvMap environment = baseEnvironment();
    environment["KESTRO_LAUNCHER"] = "1";
    environment["VITE_KESTRO_BACKEND_URL"] = backend();
    environment["KESTRO_LAUNCHER_DATA_DIR"] = root;
    environment["KESTRO_LAUNCHER_VERSION"] = std::to_string(LauncherUpdater::ownVersion());
    environment["KESTRO_LAUNCHER_PUBLISHED"] = Deployment::published() ? "1" : "0";
    environment["KESTRO_LAUNCHER_INSTANCE"] = instance();
    // The channel features this launcher serves.
    environment["KESTRO_LAUNCHER_STARTUP_INFO"] = "1";
    environment["KESTRO_LAUNCHER_HANDOVER"] = "1";
    environment["KESTRO_LAUNCHER_SIGN_COMMIT"] = "1";
    if (!options.source) environment["KESTRO_LAUNCHER_UPSTREAM_BRANCH"] = followsVark() ? "vark" : "main";

    // Cleared first, so that with --backend or without a server no inherited identity reaches the
    // application.
    environment.erase("KESTRO_LAUNCHER_SERVER_ID");
    environment.erase("KESTRO_LAUNCHER_SERVER_NAME");
    if (!options.backend && current.server) {
        environment["KESTRO_LAUNCHER_SERVER_ID"] = current.server->serverId;
        environment["KESTRO_LAUNCHER_SERVER_NAME"] = current.server->name;
    }
    if (const auto bin = bunBinary()) environment["KESTRO_BUN_PATH"] = bin->string();

    std::optional<GitTool> runtimeGit;
    if (const auto made = runtimes())
        runtimeGit = made->git;
    else if (bundleStage)
        runtimeGit = Install::plannedGit(current, {});
    if (runtimeGit)
        for (const auto& [name, value] : runtimeGit->runtimeEnv()) environment[name] = value;

    const auto treeSigner = signer();
    if (treeSigner) {
        const std::string der = treeSigner->key().publicDer();
        // The DER key is binary and may hold zero bytes, which would cut an environment value
        // short, hence base64.
        environment["KESTRO_LAUNCHER_PUBKEY"] =
            kpq_base64({reinterpret_cast<const uint8_t*>(der.data()), der.size()});
    }
    // Present only when signer and git both exist and a record is found; an inherited value never
    // stands in for it.
    environment.erase("KESTRO_LAUNCHER_TREE_KEY");
    if (const auto tool = git(); treeSigner && tool) {
        SharedHost host(*tool, *treeSigner, current.app());
        if (const auto record = sk_tree_public_key(host.raw())) environment["KESTRO_LAUNCHER_TREE_KEY"] = *record;
    }

    if (bundleStage) {
        environment["KESTRO_APP_HYDRATION"] = hydrationFile(current).string();
        // Stops git's upward search for a repository at the root, so a bundle without its own .git
        // can't pick up one that encloses the root.
        environment["GIT_CEILING_DIRECTORIES"] = root;
    }
    if (current.isolated) {
        environment["KESTRO_LAUNCHER_USER_DATA_DIR"] = (current.root / "user-data").string();
        environment["KESTRO_DATA_DIR"] = (current.root / "kestro-home").string();
        // The base stripped this name; an isolated root sets it again, to the same folder as
        // KESTRO_DATA_DIR.
        environment["KESTRO_V2_DEV_DATA_DIR"] = (current.root / "kestro-home").string();
    }
    return environment;
}

EnvMap Launcher::engineEnvironment() const {
    EnvMap environment = electronEnvironment();
    environment["KESTRO_LAUNCHER_ENGINE"] = "vark";
    environment["KESTRO_VARK_SERVICES"] = "1";
    environment.erase("BUN_RUNTIME_TRANSPILER_CACHE_PATH");
    // Makes mimalloc return freed memory to the system at once instead of after a delay.
    environment["MIMALLOC_PURGE_DELAY"] = "0";
    environment["KESTRO_VARK_ROOT"] = (paths().app() / "packages" / "desktop-vark").string();
    if (const auto bin = bunBinary()) environment["KESTRO_VARK_BUN"] = bin->string();
    return environment;
}

}  // namespace kestro
