/*
 * Packs made-up engine binaries as a bare file, a zip member or an app bundle, serves them and
 * runs Install::ensureEngine on a temporary root. The path has three steps: a serve call returns
 * an asset's JSON with its url and sha256, pinEngine writes that asset into the app's pin file,
 * and ensure installs what is pinned while collecting the reported steps. The root, the server and
 * the count of served files last for one test, and SetUp writes the engine host entry, without
 * which ensure refuses to start.
 */
#pragma once

// A checkout with an engine host, and engine assets of the three forms served
// from a loopback server, for the engine runtime's tests.

#include "base/errors.h"
#include "base/files.h"
#include "base/sha256.h"
#include "foundation/pins.h"
#include "install/electron_identity.h"
#include "install/engine_runtime.h"
#include "install_fixtures.h"
#include "support/archive_builder.h"
#include "support/caught.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestro::test {

namespace fs = std::filesystem;

// An engine binary of its own bytes: a script printing its number.
inline std::string engineBinary(int number, size_t pad = 256) {
    // The padding sits in a shell comment after the exit, so it changes the size and the bytes but
    // not what the script prints.
    return "#!/bin/sh\necho engine " + std::to_string(number) + "\nexit 0\n# " + padding(pad, number) + "\n";
}

class EngineRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths.root = dir / "root";
        writeFile(Install::engineHostEntry(paths), "// the engine host\n");
    }

    // Serves the bytes at /engines/<n>; an asset of them with the given extra keys.
    nlohmann::json serve(const std::string& bytes, nlohmann::json extra = nlohmann::json::object()) {
        const fs::path file = dir / "served" / std::to_string(served++);
        writeFile(file, bytes);
        const std::string path = "/engines/" + std::to_string(served - 1);
        server.route(path, {{"file", file.string()}});
        extra["url"] = server.url(path);
        // The hash covers the bytes as served: for the zip forms that is the archive, not the
        // engine inside it.
        extra["sha256"] = sha256File(file);
        return extra;
    }
    nlohmann::json serveBare(const std::string& binary) { return serve(binary); }
    nlohmann::json serveMember(const std::string& binary, const std::string& member = "bin/kestro-engine") {
        // Packed without an execute bit, so the install itself has to make the file executable.
        return serve(zipOf({ArchiveEntry::file("README", "an engine\n"), ArchiveEntry::file(member, binary, 0644)}),
                     {{"member", member}});
    }
    // An application bundle holding the binary, signed for the requirement or not at all.
    nlohmann::json serveApp(const std::string& binary, bool signedForRequirement, const std::string& app = "Engine.app") {
        std::vector<ArchiveEntry> entries{ArchiveEntry::file(app + "/Contents/MacOS/kestro-engine", binary, 0755),
                                          ArchiveEntry::file(app + "/Contents/Info.plist", "<plist/>\n")};
        // In this fixture a bundle counts as signed when it holds this file with the requirement's
        // text; real code signing is not involved.
        if (signedForRequirement)
            entries.push_back(ArchiveEntry::file(app + "/Contents/_CodeSignature/test-requirement",
                                                 ElectronIdentity::requirement()));
        return serve(zipOf(entries), {{"app", app}});
    }
    std::string zipOf(const std::vector<ArchiveEntry>& entries) {
        // The count has not been raised yet, so the zip has the number that serve() gives its file
        // next.
        const fs::path zip = dir / "zips" / (std::to_string(served) + ".zip");
        fs::create_directories(zip.parent_path());
        writeArchive(ArchiveKind::zip, zip, entries);
        return readFile(zip);
    }
    // The path the server serves an asset at.
    std::string pathOf(const nlohmann::json& asset) const {
        return asset["url"].get<std::string>().substr(server.base().size());
    }

    void pinEngine(const std::string& version, const nlohmann::json& asset) {
        writeAppPins(paths, {{"kestroEngine", {{"version", version}, {"assets", {{Pins::platformKey, asset}}}}}});
    }

    Install::ReadyRuntime ensure(const std::optional<std::string>& local = std::nullopt) {
        return Install::ensureEngine(paths, local, [this](const std::string& step) { steps.push_back(step); });
    }

    fs::path runtimes() const { return paths.root / "runtimes"; }
    fs::path engineDir(const std::string& version) const { return runtimes() / ("kestro-engine-" + version); }
    fs::path download(const std::string& version) const { return runtimes() / (".kestro-engine-" + version + ".download"); }
    fs::path unpacked(const std::string& version) const { return runtimes() / (".kestro-engine-" + version + ".partial"); }
    std::string record(const std::string& version) const { return readFile(engineDir(version) / ".sha256"); }

    // Declared before the server, so destroyed after it: the served files live under this folder.
    TempDir dir;
    TestServer server;
    LauncherPaths paths;
    std::vector<std::string> steps;
    int served = 0;
};

}  // namespace kestro::test
