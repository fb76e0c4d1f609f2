/*
 * Fetches the application's source with git and lets it become the installed checkout only after
 * its release signature was judged. The remote is either given or asked of the backend, whose
 * token reaches git through environment settings. The clone goes to a staging folder, where the
 * release notes are fetched and HEAD is checked; the rules for unsigned releases follow, then the
 * admission, and the move to the application's path comes last. A step that throws before the move
 * keeps the clone out of that path.
 */
#include "install/source_clone.h"

#include "base/errors.h"
#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "foundation/deployment.h"
#include "foundation/http.h"
#include "foundation/json_fields.h"
#include "foundation/upstream_channel.h"
#include "foundation/url.h"
#include "trust/app_release.h"

namespace kestro::Install {

namespace fs = std::filesystem;

namespace {

const std::string remoteName = "kestro-upstream";


// The offer of a channel object: its bundle's manifest. A bundle that is
// neither null nor an object with a manifest marks the offer invalid.
std::optional<std::string> offerIn(const nlohmann::json* value, bool& invalid) {
    if (value == nullptr || !value->is_object()) return std::nullopt;
    const nlohmann::json* bundle = jsonMember(*value, "bundle");
    if (bundle == nullptr || bundle->is_null()) return std::nullopt;
    if (auto manifest = jsonString(*bundle, "manifest"); manifest && !manifest->empty()) return manifest;
    invalid = true;
    return std::nullopt;
}

// An answer of the bootstrap the launcher can't use: waited out during a first install's setup.
[[noreturn]] void failAnswer(bool setup, const std::string& url, const std::string& text) {
    if (setup) throw RetryableError(RetryKind::bundle, text, url);
    throw LauncherError(text);
}

}  // namespace

BootstrapResult bootstrapAccess(const std::string& backend, bool setup) {
    // A backend with a closing slash and one without it give the same address, with a single slash
    // before "api".
    const std::string base = backend.ends_with('/') ? backend.substr(0, backend.size() - 1) : backend;
    const std::string url = base + "/api/app-source/bootstrap";
    if (!parseUrl(url)) throw LauncherError("Invalid backend URL " + backend + ".");

    log("install: POST " + url);
    const std::string body =
        Net::fetchOK(Net::Request(url, "POST", {{"Content-Type", "application/json"}}, std::string("{}")),
                     "The app source bootstrap", false);

    // The false turns exceptions off: malformed JSON comes back as a discarded value and fails in
    // the same way as JSON of the wrong type.
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (answer.is_discarded() || !answer.is_object())
        failAnswer(setup, url, "The app source bootstrap returned an unexpected body.");

    // Shared by both lookups and not reset between them. A bad vark bundle is forgiven when the
    // top level has a good offer; with no offer at all it fails a setup, and outside a setup the
    // result just carries none.
    bool invalid = false;
    std::optional<std::string> offer;
    std::string branch = "main";
    if (UpstreamChannel::followed() == "vark") {
        if (const nlohmann::json* channels = jsonMember(answer, "channels"))
            offer = offerIn(jsonMember(*channels, "vark"), invalid);
        // The branch goes with the offer: it stays main when the vark channel has none and the
        // top-level one is taken.
        if (offer) branch = "vark";
    }
    if (!offer) offer = offerIn(&answer, invalid);
    if (!offer && invalid && setup)
        failAnswer(setup, url, "The app source bootstrap returned an invalid bundle offer.");

    const nlohmann::json* upstream = jsonMember(answer, "upstream");
    // Remote and token come from the same object, so a token is not paired with a remote from the
    // other level.
    const nlohmann::json& holder = upstream && upstream->is_object() ? *upstream : answer;
    const auto remote = jsonString(holder, "remote");
    auto token = jsonString(holder, "token");
    if (!remote || remote->empty() || !token)
        failAnswer(setup, url, "The app source bootstrap response has no remote and token.");

    AppRelease::noteRemote(*remote);
    return BootstrapResult{*remote, std::move(*token), std::move(offer), branch};
}

EnvMap tokenEntries(const std::string& remote, const std::string& token) {
    const auto url = parseUrl(remote);
    // Plain http passes only for a loopback host, where the token does not leave the machine. An
    // address that does not parse is refused too.
    const bool safe = url && (url->scheme == "https" || (url->scheme == "http" && isLoopbackHost(url->host)));
    if (!safe)
        throw LauncherError("The app source at " + remote +
                            " isn't reached over https, so Kestro won't send it the access token.");
    // Git reads numbered key and value pairs from the environment as configuration, so the token
    // shows neither in the command's arguments nor in the clone's config file. The count must
    // equal the number of pairs.
    return {{"GIT_CONFIG_COUNT", "2"},
            {"GIT_CONFIG_KEY_0", "http.extraHeader"},
            {"GIT_CONFIG_VALUE_0", "Authorization: Bearer " + token},
            {"GIT_CONFIG_KEY_1", "protocol.version"},
            {"GIT_CONFIG_VALUE_1", "1"}};
}

void cloneSource(const LauncherPaths& paths, const GitTool& git, const Source& source, const Progress& progress,
                 const std::function<void(const fs::path& staging)>& beforeMove) {
    if (progress) progress("Downloading Kestro…");
    const fs::path staging = paths.appStaging();
    const fs::path gitDir = staging / ".git";
    removeTree(staging);
    createFolders(paths.home());

    std::vector<std::string> clone{"clone", "--origin", remoteName};
    std::string remote;
    // Stays empty for an explicit source, whose clone, listing and fetch then carry no token.
    EnvMap tokenEnv;
    const auto* given = std::get_if<Source::Explicit>(&source.where);
    if (given) {
        remote = given->url;
        if (given->ref) clone.insert(clone.end(), {"--branch", *given->ref});
    } else {
        // With setup false, an answer that can't be used ends in a LauncherError rather than a
        // retryable one.
        BootstrapResult access = bootstrapAccess(std::get<Source::Upstream>(source.where).backend, false);
        remote = std::move(access.remote);
        tokenEnv = tokenEntries(remote, access.token);
    }
    log("install: cloning " + remote);

    std::string branch;
    if (given) {
        // The "--" ends the options, so a remote that begins with a dash is not read as one.
        clone.insert(clone.end(), {"--", remote, staging.string()});
        git.runNet(clone, paths.root, {}, remote);
        branch = given->ref ? *given->ref : UpstreamChannel::followed();
    } else {
        branch = UpstreamChannel::withFallback([&](const std::string& b) {
            // git clone refuses a folder that is not empty, and a failed try on another branch may
            // have left one.
            removeTree(staging);
            std::vector<std::string> arguments = clone;
            arguments.insert(arguments.end(), {"--branch", b, "--", remote, staging.string()});
            git.runNet(arguments, paths.root, tokenEnv, remote);
            return b;
        });
        // Gives a clone of another branch the names of a main one. With vark, the remote-tracking
        // main is set to vark's commit and the local branch vark is renamed main; the variable
        // keeps "vark" for the checks below.
        if (branch != "main") {
            git.run({"--git-dir", gitDir.string(), "update-ref", "refs/remotes/" + remoteName + "/main",
                     "refs/remotes/" + remoteName + "/" + branch},
                    paths.root);
            git.run({"--git-dir", gitDir.string(), "branch", "-q", "-M", branch, "main"}, paths.root);
        }
    }
    AppRelease::noteRemote(remote);

    // --verify fails unless the name yields exactly one object, and the suffix requires a commit.
    const std::string head =
        git.run({"--git-dir", gitDir.string(), "rev-parse", "--verify", "HEAD^{commit}"}, paths.root);
    // git clone brings branches and tags, so the notes ref needs a fetch of its own. It is listed
    // first because fetching a ref the remote lacks is an error, while a release without notes
    // still has to reach the verdict below.
    if (kar_pins_present(AppRelease::pins())) {
        const std::string notesRef(AppRelease::notesRef);
        const std::string listed =
            git.runNet({"--git-dir", gitDir.string(), "ls-remote", remoteName, notesRef}, paths.root, tokenEnv, remote);
        if (listed.find(notesRef) != std::string::npos)
            git.runNet(
                {"--git-dir", gitDir.string(), "fetch", "-q", "--no-tags", remoteName, "+" + notesRef + ":" + notesRef},
                paths.root, tokenEnv, remote);
    }

    const AppRelease::Verdict verdict = AppRelease::checkCommit(git, gitDir, head, branch, paths, paths.root);
    using Kind = AppRelease::Verdict::Kind;
    // An invalid note is refused in every case; an absent one only when cloneRequires names a
    // commit or the build is published.
    if (verdict.kind == Kind::invalid)
        throw LauncherError("The release note on " + shortCommit(head) + " is refused: " + verdict.reason);
    if (const auto required = AppRelease::cloneRequires()) {
        if (verdict.kind == Kind::absent)
            throw LauncherError("The app release " + shortCommit(head) +
                                " has no valid post-quantum release signature, which the verified bundle manifest "
                                "it falls back from needs.");
        // The source may be newer than the required commit but must descend from it. merge-base
        // exits with 0 when it does; another code, or a git that can't run, counts as not
        // contained.
        if (head != *required) {
            bool contained = false;
            try {
                contained =
                    git.raw({"--git-dir", gitDir.string(), "merge-base", "--is-ancestor", *required, head}, paths.root)
                        .code == 0;
            } catch (const Error&) {
                // git could not run: not contained
            }
            if (!contained)
                throw LauncherError("The app source " + shortCommit(head) + " does not contain the verified bundle " +
                                    "manifest's " + shortCommit(*required) + ".");
        }
    }
    // A published build takes signed releases only, whatever keys it pins.
    if (verdict.kind == Kind::absent && Deployment::published())
        throw LauncherError("The app release " + shortCommit(head) +
                            " has no valid post-quantum release signature, which this build of Kestro needs.");

    // Comes after the refusals above, so a release they turn down is not admitted.
    AppRelease::admit(paths, &git, branch, verdict, true, head, KAR_SOURCE_KIND);

    // Last chance to stop: a throw from the callback leaves the clone in staging.
    if (beforeMove) beforeMove(staging);
    moveNoReplace(staging, paths.app());
    log("install: source at " + git.run({"rev-parse", "HEAD"}, paths.app()));
}

}  // namespace kestro::Install
