#pragma once

// A checkout whose packages hold Electron, the maker's signed copies of the
// wrapper served from a loopback server, and property lists read and made by
// Python's plistlib, for the tests of the Electron identity. Nothing here
// takes the fake code signing into a program: the signed copies are marked
// with code_seal.h.

#include "base/errors.h"
#include "base/files.h"
#include "base/sha256.h"
#include "foundation/shell.h"
#include "install/electron_identity.h"
#include "install_fixtures.h"
#include "support/archive_builder.h"
#include "support/caught.h"
#include "support/code_seal.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace kestro::test {

namespace fs = std::filesystem;

inline const std::string kXmlInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleExecutable</key>
	<string>Electron</string>
	<key>CFBundleIdentifier</key>
	<string>com.github.Electron</string>
	<key>CFBundleName</key>
	<string>Electron</string>
	<key>CFBundleVersion</key>
	<string>30.10.1</string>
	<key>LSMinimumSystemVersion</key>
	<string>10.15</string>
	<key>NSHighResolutionCapable</key>
	<true/>
	<key>ElectronAsarIntegrity</key>
	<dict>
		<key>Resources/default_app.asar</key>
		<dict>
			<key>algorithm</key>
			<string>SHA256</string>
		</dict>
	</dict>
</dict>
</plist>
)";

// Runs a Python 3 script with the arguments; its standard output.
inline std::string python(const std::string& script, const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> all{"-c", script};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const ShellResult result = Shell::run("/usr/bin/python3", all, std::nullopt, {{"PATH", "/usr/bin:/bin"}});
    if (result.code != 0) throw std::runtime_error("python3 failed: " + result.stderr);
    return result.stdoutBytes;
}

// The XML property list in binary form, as plistlib writes it.
inline std::string binaryPlistOf(const std::string& xml) {
    const TempDir folder;
    writeFile(folder / "in.plist", xml);
    python("import plistlib, sys\n"
           "value = plistlib.load(open(sys.argv[1], 'rb'))\n"
           "plistlib.dump(value, open(sys.argv[2], 'wb'), fmt=plistlib.FMT_BINARY)\n",
           {(folder / "in.plist").string(), (folder / "out.plist").string()});
    return readFile(folder / "out.plist");
}

// {"binary": whether the file is in binary form, "plist": its content as plistlib reads it}.
inline nlohmann::json readPlist(const fs::path& file) {
    return nlohmann::json::parse(python("import json, plistlib, sys\n"
                                        "data = open(sys.argv[1], 'rb').read()\n"
                                        "print(json.dumps({'binary': data.startswith(b'bplist00'),\n"
                                        "                  'plist': plistlib.loads(data)}))\n",
                                        {file.string()}));
}

// The folder's files, folders and links as archive entries under the prefix.
inline std::vector<ArchiveEntry> entriesOf(const fs::path& folder, const std::string& prefix) {
    std::vector<ArchiveEntry> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = prefix + "/" + fs::relative(entry.path(), folder).string();
        const auto status = entry.symlink_status();
        if (fs::is_symlink(status))
            entries.push_back(ArchiveEntry::symlink(name, fs::read_symlink(entry.path()).string()));
        else if (fs::is_directory(status))
            entries.push_back(ArchiveEntry::folder(name));
        else
            entries.push_back(ArchiveEntry::file(name, readFile(entry.path()),
                                                 static_cast<mode_t>(status.permissions()) & 0777));
    }
    return entries;
}

// How a test's signed copy of Kestro.app is made.
struct CopyOptions {
    std::optional<std::string> requirement = ElectronIdentity::requirement();  // none: not signed
    bool altered = false;            // changed after signing
    std::string top = "Kestro.app";  // where the archive holds it
    std::string electron = "signed electron\n";
};

class ElectronIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        paths.root = dir / "root";
        netConfig().sleep = [](double) {};
        identityUrl.emplace("KESTRO_LAUNCHER_ELECTRON_IDENTITY_URL", base());
        installElectron("30.10.1");
    }
    void TearDown() override { netConfig().sleep = nullptr; }

    // The package install's Electron: node_modules/electron, a link into the
    // package store, with the app in dist/ (a framework link included).
    void installElectron(const std::string& version, const std::string& infoPlist = kXmlInfoPlist) {
        const fs::path modules = paths.app() / "node_modules";
        removeQuietly(modules);
        const fs::path store = modules / ".store" / ("electron@" + version) / "node_modules" / "electron";
        writeFile(store / "package.json", nlohmann::json{{"name", "electron"}, {"version", version}}.dump());
        const fs::path app = store / "dist" / "Electron.app" / "Contents";
        writeFile(app / "MacOS" / "Electron", "#!/bin/sh\necho electron " + version + "\n");
        fs::permissions(app / "MacOS" / "Electron", fs::perms(0755));
        writeFile(app / "Info.plist", infoPlist);
        writeFile(app / "Resources" / "electron.icns", "electron's icon");
        const fs::path framework = app / "Frameworks" / "Electron Framework.framework";
        writeFile(framework / "Versions" / "A" / "Electron Framework", "the framework");
        fs::create_directory_symlink("A", framework / "Versions" / "Current");
        fs::create_directory_symlink(fs::path(".store") / ("electron@" + version) / "node_modules" / "electron",
                                     modules / "electron");
    }
    fs::path source() const {
        return fs::canonical(paths.app() / "node_modules" / "electron") / "dist" / "Electron.app";
    }
    fs::path icon() const { return paths.app() / "packages" / "desktop" / "build" / "icon.icns"; }

    // The maker's archive of a signed Kestro.app.
    std::string signedZip(const CopyOptions& options = {}) {
        const TempDir made;
        const fs::path app = made / "Kestro.app";
        writeFile(app / "Contents" / "MacOS" / "Electron", options.electron);
        fs::permissions(app / "Contents" / "MacOS" / "Electron", fs::perms(0755));
        writeFile(app / "Contents" / "Info.plist", kXmlInfoPlist);
        if (options.requirement) markSigned(app, *options.requirement);
        if (options.altered) writeFile(app / "Contents" / "MacOS" / "Electron", "#!/bin/sh\necho changed\n");
        writeArchive(ArchiveKind::zip, made / "copy.zip", entriesOf(app, options.top));
        return readFile(made / "copy.zip");
    }
    // Serves the archive under <base>/<version>/<digest>/ and a pointer to it
    // (with the given body instead of the digest); the digest.
    std::string serveSigned(const std::string& version, const std::string& zip,
                            const std::optional<std::string>& pointer = std::nullopt) {
        const std::string sha = Sha256::hex(zip);
        const fs::path file = dir / "served" / (sha + ".zip");
        writeFile(file, zip);
        server.route(path(version, sha + "/" + ElectronIdentity::archiveName()), {{"file", file.string()}});
        server.route(path(version, pointerName()), {{"body", pointer.value_or(sha + "\n")}});
        return sha;
    }

    std::string base() const { return server.url("/ei"); }
    std::string path(const std::string& version, const std::string& name) const { return "/ei/" + version + "/" + name; }
    static std::string pointerName() { return "Kestro-linux-x64.current.sha256"; }
    std::vector<std::string> requested() {
        std::vector<std::string> out;
        for (const auto& request : server.requests()) out.push_back(request.path);
        return out;
    }

    fs::path folder(const std::string& version) const { return ElectronIdentity::versionFolder(paths, version); }
    fs::path target(const std::string& version) const { return folder(version) / "Kestro.app"; }
    fs::path record(const std::string& version) const { return folder(version) / "identity.json"; }
    // A valid signed copy on disk, its Electron holding the text.
    void placeSignedCopy(const std::string& version, const std::string& electron = "signed electron\n") {
        writeFile(target(version) / "Contents" / "MacOS" / "Electron", electron);
        writeFile(record(version), ElectronIdentity::signedRecord(version));
    }

    ElectronIdentity::Resolved ensure() {
        return ElectronIdentity::ensure(paths, env, [this](const std::string& step) { steps.push_back(step); });
    }

    TempDir dir;
    TestServer server;
    LauncherPaths paths;
    EnvMap env{{"PATH", "/usr/bin:/bin"}};
    std::vector<std::string> steps;
    ScopedEnv optIn{"KESTRO_LAUNCHER_UNSIGNED_ELECTRON", std::nullopt};
    ScopedEnv engine{"KESTRO_LAUNCHER_ENGINE", std::nullopt};
    std::optional<ScopedEnv> identityUrl;
};

}  // namespace kestro::test
