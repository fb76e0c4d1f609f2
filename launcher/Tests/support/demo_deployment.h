#pragma once

// The demo deployment the build makes (launcher/Resources/demo/, described in
// <build>/demo/deployment.json): a small application published as its maker
// would, signed with demo keys of the build folder: its app bundle, history
// pack and signed manifest for the vark channel, its git repository behind the
// backend's bearer token, the bootstrap answer, the local deployment's git and
// Bun archives and a demo engine. scripts/demo serves the same description;
// tests that run the whole start road serve it here and run the local
// deployment's launcher from layOutApp's bundle.

#include "support/child_process.h"
#include "support/test_server.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestro::test {

class DemoDeployment {
public:
    // Reads the build's description; throws std::runtime_error when the build made none.
    DemoDeployment();

    // Adds every route of the deployment to the server, its base in place of "{base}".
    void serve(TestServer& server) const;

    // A Kestro.app at `app`: the local deployment's launcher, the build's fonts
    // and an Info.json naming the server as backend and releases base and
    // pinning the demo's app release key. Answers the launcher's path.
    std::filesystem::path layOutApp(const std::filesystem::path& app, const TestServer& server) const;

    // The paths of every archive and pack the deployment serves.
    std::vector<std::string> downloads() const;

    // The release: "commit", "tree", "branch", "engine" and "bun" (versions).
    const nlohmann::json& app() const { return description_.at("app"); }

    // The Info.json entries, "{base}" still in place.
    const nlohmann::json& info() const { return description_.at("info"); }

    const nlohmann::json& description() const { return description_; }

private:
    nlohmann::json description_;
};

// The environment of the local deployment's launcher that a test in `dir`
// starts on the launcher root `root`: a user of its own (userEnvironment),
// its tree-signing key under <dir>/keys, the fake application as the engine,
// recording into <dir>/app-record, Bun's cache in <dir>/bun-cache and no
// registry, no proxy for the loopback, nothing counted.
Environment launcherEnvironment(const std::filesystem::path& dir, const std::filesystem::path& root);

// launcherEnvironment for a launcher that installs, starts and may try a
// newer launcher: a 1-second stable period, generous waits for a busy
// machine, and a fake application that reports ready and stays two minutes.
Environment trialLauncherEnvironment(const std::filesystem::path& dir, const std::filesystem::path& root);

// The deployment's value with the server's base in place of "{base}".
nlohmann::json atBase(const nlohmann::json& value, const std::string& base);

}  // namespace kestro::test
