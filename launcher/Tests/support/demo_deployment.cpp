/*
 * Reads the build's JSON description once and turns it into server routes, an app bundle on disk
 * and launcher environments. The stored description keeps its "{base}" marks, and each use fills
 * them in from the server it is given. Pass the same server to serve and layOutApp, or the bundle
 * will point where the routes are not.
 */
#include "demo_deployment.h"

#include "bundled_self.h"
#include "fake_app.h"
#include "temp_dir.h"

#include <stdexcept>

namespace kestro::test {

namespace fs = std::filesystem;

namespace {

const fs::path kDescription = fs::path(KESTRO_DEMO_DIR) / "deployment.json";

}  // namespace

nlohmann::json atBase(const nlohmann::json& value, const std::string& base) {
    std::string text = value.dump();
    const std::string mark = "{base}";
    // Goes on behind the inserted text, so a base that itself held the mark couldn't loop. A mark
    // at 10 replaced by a 21-character base resumes the search at 31. The base goes into JSON text
    // unescaped, so it must hold no quote or backslash.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + base.size()))
        text.replace(at, mark.size(), base);
    return nlohmann::json::parse(text);
}

Environment launcherEnvironment(const fs::path& dir, const fs::path& root) {
    // Comes first because it drops inherited KESTRO_ variables; those set below would be lost if
    // it ran after them.
    Environment env = userEnvironment(dir);
    env["KESTRO_LAUNCHER_ROOT"] = root.string();
    env["KESTRO_LAUNCHER_KEY_FILE"] = (dir / "keys" / "tree.pem").string();
    env["KESTRO_LAUNCHER_ENGINE_BIN"] = fakeApp().string();
    env["KESTRO_FAKE_APP_RECORD"] = (dir / "app-record").string();
    env["BUN_INSTALL_CACHE_DIR"] = (dir / "bun-cache").string();
    env["BUN_CONFIG_REGISTRY"] = "http://127.0.0.1:9/";
    env["DO_NOT_TRACK"] = "1";
    env["NO_PROXY"] = "127.0.0.1,localhost";
    env["no_proxy"] = "127.0.0.1,localhost";
    return env;
}

Environment trialLauncherEnvironment(const fs::path& dir, const fs::path& root) {
    Environment env = launcherEnvironment(dir, root);
    env["KESTRO_LAUNCHER_STABLE_SECONDS"] = "1";
    env["KESTRO_LAUNCHER_READY_TIMEOUT_SECONDS"] = "60";
    env["KESTRO_LAUNCHER_NET_WAIT_SECONDS"] = "60";
    env["KESTRO_LAUNCHER_HYDRATE_WAIT_SECONDS"] = "60";
    env["KESTRO_LAUNCHER_TRIAL_TIMEOUT_SECONDS"] = "90";
    env["KESTRO_FAKE_APP_SCENARIO"] = fakeAppScenario({"ready"});
    // 120 seconds, so the fake application outlasts the 90-second trial time-out.
    env["KESTRO_FAKE_APP_LIFETIME_MS"] = "120000";
    return env;
}

DemoDeployment::DemoDeployment() {
    if (!fs::exists(kDescription))
        throw std::runtime_error(kDescription.string() + " is missing: build the kestro_demo target");
    description_ = nlohmann::json::parse(readFile(kDescription));
}

void DemoDeployment::serve(TestServer& server) const {
    for (nlohmann::json route : atBase(description_.at("routes"), server.base())) {
        const std::string path = route.at("path");
        // The server gets the path separately; the loop's copy lets it be removed here.
        route.erase("path");
        server.route(path, route);
    }
}

fs::path DemoDeployment::layOutApp(const fs::path& app, const TestServer& server) const {
    const fs::path executable = placeInBundle(KESTRO_LOCALDEPLOY_LAUNCHER, app, "KestroLauncher",
                                              atBase(info(), server.base()).dump(2));
    const fs::path fonts = app / "Contents" / "Resources" / "Fonts";
    // The recursive copy creates the Fonts folder but not its missing parents.
    fs::create_directories(fonts.parent_path());
    fs::copy(KESTRO_FONTS_DIR, fonts, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return executable;
}

std::vector<std::string> DemoDeployment::downloads() const {
    return description_.at("downloads").get<std::vector<std::string>>();
}

}  // namespace kestro::test
