#pragma once

#include "foundation/git_tool.h"
#include "foundation/paths.h"
#include "foundation/shell.h"
#include "install/install.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace kestro::Install {

// Where the application's source comes from.
struct Source {
    // The source repository of a backend: remote and token from its bootstrap call.
    struct Upstream {
        std::string backend;  // the backend's base URL
    };
    // A git URL (or path) given outright, with an optional branch or tag; no token.
    struct Explicit {
        std::string url;
        std::optional<std::string> ref;
    };
    std::variant<Upstream, Explicit> where;

    static Source upstream(std::string backend) { return {Upstream{std::move(backend)}}; }
    static Source explicitURL(std::string url, std::optional<std::string> ref) {
        return {Explicit{std::move(url), std::move(ref)}};
    }
};

// What the backend's bootstrap call hands out. The token is a secret: it is
// never logged, shown or written anywhere.
struct BootstrapResult {
    std::string remote;                         // git remote of the source repository; never empty
    std::string token;                          // bearer token for that remote; may be empty
    std::optional<std::string> bundleManifest;  // the app bundle offered, URL or path
    std::string bundleBranch;                   // "vark" for an offer of the vark channel, else "main"
};

// POSTs "{}" to <backend>/api/app-source/bootstrap (one trailing "/" of the
// backend dropped) and reads the remote, the token and the bundle offer of the
// answer (the vark channel's while "vark" is followed, else the top level's);
// hands the remote to AppRelease::noteRemote. Throws LauncherError "Invalid
// backend URL <backend>.", the request's errors, and for an answer it cannot
// use, RetryableError of the bundle kind with `setup` (the first install waits
// those out), else LauncherError. An invalid offer fails only with `setup`.
BootstrapResult bootstrapAccess(const std::string& backend, bool setup);

// The environment entries that give git the bearer token for one process:
// an Authorization header and protocol version 1. The token is sent only to
// an https remote, or to an http one on this machine (localhost, 127.0.0.1,
// ::1); for any other remote this throws LauncherError and nothing is sent.
EnvMap tokenEntries(const std::string& remote, const std::string& token);

// Clones the source into <home>/app.partial (an upstream source with the
// followed branch, or "main" when that is missing, its token reaching git
// only through tokenEntries), checks the cloned HEAD's release note against
// the pinned keys, admits it in the anti-rollback record and moves the
// checkout to <home>/app, which must not exist. progress hears
// "Downloading Kestro…" once. A published build refuses a release without a
// valid signature. Throws LauncherError (refusals, git failures), network
// RetryableError (git failures waiting may cure), and PlatformError for
// folders and the move; a failure before the move leaves the staging folder
// for the next attempt to remove.
// `beforeMove`, when given, runs on the admitted clone in the staging folder
// just before it moves into place (the start signs its HEAD there, so a
// checkout in place is never unsigned); what it throws passes through and
// nothing is moved.
void cloneSource(const LauncherPaths& paths, const GitTool& git, const Source& source, const Progress& progress,
                 const std::function<void(const std::filesystem::path& staging)>& beforeMove = {});

}  // namespace kestro::Install
