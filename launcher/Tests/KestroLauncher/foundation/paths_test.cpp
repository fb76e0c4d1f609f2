/*
 * Checks how the launcher's root folder is found from the environment, and how the other paths
 * follow from that root and an optional server. Resolving depends on environment variables and the
 * current folder, both shared by the whole process, so that test sets them for each case. The
 * remaining tests build their values directly and need neither.
 */
#include "foundation/paths.h"

#include "base/errors.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace kestro;
using kestro::test::ScopedEnv;
using kestro::test::TempDir;
namespace fs = std::filesystem;

TEST(LauncherPaths, ResolvesTheRootFromTheEnvironmentOrTheUserDataFolder) {
    TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home);
    ScopedEnv homeEnv("HOME", home.string());
    fs::current_path(dir.path());

    struct Case {
        const char* name;
        std::optional<std::string> root;
        std::optional<std::string> xdg;
        fs::path expected;
        bool isolated;
    };
    // Surrounding blanks are trimmed, a leading "~" becomes HOME and ".." is folded by text, so "
    // ~/x/../y \n" gives home/y although x doesn't exist. A root made only of blanks counts as
    // unset. The last column is true just where KESTRO_LAUNCHER_ROOT supplied the root.
    const Case cases[] = {
        {"tilde, .. and spaces around", "  ~/x/../y \n", std::nullopt, home / "y", true},
        {"bare tilde", "~", std::nullopt, home, true},
        {"absolute with trailing slash", "/srv/kestro/./root/", std::nullopt, "/srv/kestro/root", true},
        {"relative to the current folder", "rel/root", std::nullopt, dir / "rel" / "root", true},
        {"only blanks", " \t\u00a0\u3000 ", std::nullopt, home / ".local/share/Kestro", false},
        {"unset", std::nullopt, std::nullopt, home / ".local/share/Kestro", false},
        {"empty", "", "/data/xdg", "/data/xdg/Kestro", false},
        {"relative XDG_DATA_HOME is ignored", std::nullopt, "relative/data", home / ".local/share/Kestro", false},
        {"~user is not expanded", "~other/x", std::nullopt, dir / "~other" / "x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv rootEnv("KESTRO_LAUNCHER_ROOT", c.root);
        ScopedEnv xdgEnv("XDG_DATA_HOME", c.xdg);
        const auto paths = LauncherPaths::resolve();
        EXPECT_EQ(paths.root, c.expected);
        EXPECT_EQ(paths.isolated, c.isolated);
        EXPECT_FALSE(paths.server.has_value());
    }
    // Moves out of the temporary folder so that later tests don't start inside it.
    fs::current_path("/");
}

TEST(LauncherPaths, ServerHomeHoldsTheCheckoutWhileLogsStayUnderTheRoot) {
    LauncherPaths paths{"/r", false, std::nullopt};
    EXPECT_EQ(paths.home(), "/r");
    EXPECT_EQ(paths.app(), "/r/app");
    EXPECT_EQ(paths.appStaging(), "/r/app.partial");
    EXPECT_EQ(paths.startReadyFile(), "/r/start-ready");

    // With a server set, its second field names the folder under servers, and the checkout, its
    // staging folder and the ready file move there together.
    paths.server = ServerConfig{"https://kestro.example:8443", "s1", "Team server"};
    EXPECT_EQ(paths.home(), "/r/servers/s1");
    EXPECT_EQ(paths.app(), "/r/servers/s1/app");
    EXPECT_EQ(paths.appStaging(), "/r/servers/s1/app.partial");
    EXPECT_EQ(paths.startReadyFile(), "/r/servers/s1/start-ready");
    EXPECT_EQ(paths.electronLog(), "/r/logs/electron.log");
    EXPECT_EQ(paths.launcherLog(), "/r/logs/launcher.log");
}

TEST(LauncherPaths, ServerConfigsCompareFieldByField) {
    const ServerConfig a{"https://a", "s1", "A"};
    EXPECT_EQ(a, (ServerConfig{"https://a", "s1", "A"}));
    // Only the third field differs, so equality can't rest on the address and the folder name
    // alone.
    EXPECT_NE(a, (ServerConfig{"https://a", "s1", "B"}));
    EXPECT_NE(a, (ServerConfig{"https://b", "s1", "A"}));
}
