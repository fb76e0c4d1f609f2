#include "update/link_registration.h"

#include "Platform/bundle.h"
#include "update/launcher_updater.h"

#include "support/child_process.h"
#include "support/forked.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <tuple>

using namespace kestro;
using kestro::test::ChildProcess;
using kestro::test::Environment;
using kestro::test::TempDir;
using testing::ElementsAre;
using testing::IsEmpty;
namespace fs = std::filesystem;

namespace {

constexpr auto patience = std::chrono::seconds(30);  // only ever reached when something is wrong

// Registers the bundle in a child process with that environment; what it logged.
std::vector<std::string> registerAs(const Environment& env, const fs::path& bundle) {
    const auto result = test::runForked([&] {
        // Set in the child alone, so the test program's own environment stays as it was for the
        // next call. The last argument makes each value replace an inherited one; variables the
        // map doesn't name are left alone here.
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        test::LogCapture log;
        LauncherUpdater::registerLinks(bundle);
        for (const auto& message : log.messages()) std::printf("%s\n", message.c_str());
    });
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<std::string> lines;
    std::istringstream out(result.out);
    // One element per line, so a message counts as one only if it holds no line break itself. The
    // control-character case below relies on the path being logged in escaped form.
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

Ran run(const std::string& program, const std::vector<std::string>& arguments, const Environment& env) {
    ChildProcess child(program, arguments, env);
    Ran ran;
    // A wait that ends without an exit status becomes -1, which no check for 0 can take for
    // success. The output is read only after the wait.
    ran.status = child.wait(patience).value_or(-1);
    ran.out = child.out();
    ran.err = child.err();
    return ran;
}

// The executable the entry names in a bundle: it has this program's name.
fs::path executableOf(const fs::path& bundle) {
    return bundle / "Contents" / "MacOS" / Bundle::executablePath().filename();
}

}  // namespace

// Two layers of escaping add up. Inside the double quotes a quote, dollar, backtick or backslash
// gets a backslash, then each backslash is doubled for the entry's string value: a"b gives a\\"b,
// and a single backslash gives four. A percent sign is doubled, and such a path moves behind
// /bin/sh, which gets it as $0 and the link in "$@". Blanks and the other shell characters need
// only the quotes. Control characters and bytes that aren't UTF-8 give no value.
TEST(LinkRegistration, TheExecValueQuotesThePathByTheDesktopEntryRules) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"/opt/Kestro.app/Contents/MacOS/KestroLauncher", R"("/opt/Kestro.app/Contents/MacOS/KestroLauncher" %u)"},
        {"/opt/my apps/K", R"("/opt/my apps/K" %u)"},
        {"/opt/a\"b", R"("/opt/a\\"b" %u)"},
        {"/opt/$HOME/`id`", R"("/opt/\\$HOME/\\`id\\`" %u)"},
        {"/opt/100%u", R"(/bin/sh -c "exec \\"\\$0\\" \\"\\$@\\"" "/opt/100%%u" %u)"},
        {"/opt/a\\b", R"("/opt/a\\\\b" %u)"},
        {"/opt/'quoted' & (more); *?#~|<>", R"("/opt/'quoted' & (more); *?#~|<>" %u)"},
        {"/opt/caf\xc3\xa9", "\"/opt/caf\xc3\xa9\" %u"},
        {"/opt/a\nb", std::nullopt},
        {"/opt/a\tb", std::nullopt},
        {"/opt/a\x7f", std::nullopt},
        {"/opt/a\xff", std::nullopt},
    };
    for (const auto& [path, exec] : cases) EXPECT_EQ(LinkRegistration::execValue(path), exec) << path;
}

TEST(LinkRegistration, TheDesktopOpensALinkWithExactlyTheRegisteredExecutable) {
    // Folder names that would add arguments to an entry that didn't quote them.
    for (const std::string folder : {"Apps \"$HOME\" \\ `id` x", "Apps 100%u \"%%\""}) {
        SCOPED_TRACE(folder);
        TempDir dir;
        const Environment env = test::userEnvironment(dir.path());
        const fs::path bundle = dir / folder / "Kestro.app";
        const fs::path opened = dir / "opened";
        // Stands in for the launcher and writes its own path, the number of arguments and each
        // argument on a line of its own. A path split at a blank or a link split in two would
        // change the first line or the count.
        test::writeFile(executableOf(bundle),
                        "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" \"$@\" > '" + opened.string() + "'\n");
        fs::permissions(executableOf(bundle), fs::perms::owner_all);

        EXPECT_THAT(registerAs(env, bundle), IsEmpty());
        const fs::path entry = dir / "data" / "applications" / "kestro-launcher.desktop";
        EXPECT_EQ(test::readFile(entry),
                  LinkRegistration::desktopEntry(*LinkRegistration::execValue(executableOf(bundle))));
        // The validator is an extra check that runs only where it is installed. Even a warning
        // fails it, as its output has to be empty too.
        if (fs::exists("/usr/bin/desktop-file-validate")) {
            const Ran valid = run("/usr/bin/desktop-file-validate", {entry.string()}, env);
            EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
            EXPECT_EQ(valid.out + valid.err, "");
        }
        const Ran query = run("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/kestro"}, env);
        EXPECT_EQ(query.out, "kestro-launcher.desktop\n") << query.err;

        // Holds a percent escape, an ampersand, single quotes, $HOME and a trailing %u: text that
        // a shell or a second round of field codes would alter on the way.
        const std::string link = "kestro://sign-in/caf\xc3\xa9?code=a%20b&next='$HOME'%u";
        const Ran gio = run("/usr/bin/gio", {"open", link}, env);
        EXPECT_EQ(gio.status, 0) << gio.err;
        // The launched program may still be writing when gio returns, so the test waits for the
        // link to show up before it compares the whole file.
        ASSERT_TRUE(test::waitForText(opened, link, patience)) << gio.err;
        EXPECT_EQ(test::readFile(opened), executableOf(bundle).string() + "\n1\n" + link + "\n");

        // Registering again changes nothing.
        EXPECT_THAT(registerAs(env, bundle), IsEmpty());
        EXPECT_EQ(run("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/kestro"}, env).out,
                  "kestro-launcher.desktop\n");
    }
}

TEST(LinkRegistration, FailuresAreLoggedWithTheirReason) {
    TempDir dir;
    const fs::path bundle = dir / "Kestro.app";
    const std::string failed = "launcher: could not register " + bundle.string() + " for kestro:// links (";

    // The tool's exit status is the failure's status.
    Environment env = test::userEnvironment(dir.path());
    test::writeFile(dir / "bin" / "xdg-mime", "#!/bin/sh\nexit 3\n");
    fs::permissions(dir / "bin" / "xdg-mime", fs::perms::owner_all);
    // PATH holds this one folder, so the script is the only xdg-mime to be found. It needs nothing
    // from PATH itself: /bin/sh is named in full and exit is built in.
    env["PATH"] = (dir / "bin").string();
    EXPECT_THAT(registerAs(env, bundle), ElementsAre(failed + "3)"));

    env["PATH"] = (dir / "nowhere").string();
    EXPECT_THAT(registerAs(env, bundle), ElementsAre(failed + "xdg-mime is not installed)"));

    // A path no entry can carry is never written.
    TempDir other;
    // Written as it is, the line break would end the entry's Exec line and start a second one with
    // another program.
    const fs::path broken = other / "a\nExec=/bin/evil" / "Kestro.app";
    EXPECT_THAT(registerAs(test::userEnvironment(other.path()), broken),
                ElementsAre("launcher: could not register " + other.path().string() +
                            "/a\\nExec=/bin/evil/Kestro.app for kestro:// links (its path holds a control character "
                            "or isn't UTF-8)"));
    // Not even the folder for entries exists, so the path is refused before anything is written.
    EXPECT_FALSE(fs::exists(other / "data" / "applications"));
}

// Blanks around the key and value are ignored, and of a list parted by semicolons only the first
// name counts. The key must stand under [Default Applications], and a longer key or entry name is
// no match. With KDE_FULL_SESSION set the answer is no even for a list that would otherwise do, so
// xdg-mime gets run.
TEST(LinkRegistration, TheDefaultCountsAsSetOnlyWhenTheCommonListNamesTheEntryFirst) {
    const std::map<std::string, std::string> plain{{"HOME", "/home/u"}};
    const std::map<std::string, std::string> kde{{"HOME", "/home/u"}, {"KDE_FULL_SESSION", "true"}};
    const std::string ours = "[Default Applications]\nx-scheme-handler/kestro=kestro-launcher.desktop\n";
    const std::tuple<std::map<std::string, std::string>, std::string, bool> cases[] = {
        {plain, ours, true},
        {plain, "[Default Applications]\ntext/html=a.desktop\n x-scheme-handler/kestro = kestro-launcher.desktop;b;\n",
         true},
        {plain, "[Default Applications]\nx-scheme-handler/kestro=other.desktop;kestro-launcher.desktop;\n", false},
        {plain, "[Added Associations]\nx-scheme-handler/kestro=kestro-launcher.desktop\n", false},
        {plain, "[Default Applications]\nx-scheme-handler/kestrox=kestro-launcher.desktop\n", false},
        {plain, "[Default Applications]\nx-scheme-handler/kestro=kestro-launcher.desktop.old\n", false},
        {plain, "", false},
        {kde, ours, false},
    };
    for (const auto& [env, list, expected] : cases)
        EXPECT_EQ(LinkRegistration::defaultAlready(env, list), expected) << list;
}

TEST(LinkRegistration, AStartThatFindsItAllInPlaceRunsNoXdgMime) {
    TempDir dir;
    Environment env = test::userEnvironment(dir.path());
    const fs::path bundle = dir / "Kestro.app";
    EXPECT_THAT(registerAs(env, bundle), IsEmpty());

    // From here on, every xdg-mime run shows in the log.
    test::writeFile(dir / "bin" / "xdg-mime", "#!/bin/sh\nexit 3\n");
    fs::permissions(dir / "bin" / "xdg-mime", fs::perms::owner_all);
    env["PATH"] = (dir / "bin").string();
    const std::string ran = "launcher: could not register " + bundle.string() + " for kestro:// links (3)";
    EXPECT_THAT(registerAs(env, bundle), IsEmpty());

    // Another default, a desktop's own list that comes first, or another entry: it runs again.
    const fs::path list = dir / "config" / "mimeapps.list";
    // The list as the real xdg-mime left it, put back below so that the following cases start from
    // a registration that is complete.
    const std::string registered = test::readFile(list);
    test::writeFile(list, "[Default Applications]\nx-scheme-handler/kestro=other.desktop\n");
    EXPECT_THAT(registerAs(env, bundle), ElementsAre(ran));
    test::writeFile(list, registered);
    EXPECT_THAT(registerAs(env, bundle), IsEmpty());

    env["XDG_CURRENT_DESKTOP"] = "ubuntu:GNOME";
    // The file's presence is enough, even empty: it is named after GNOME from XDG_CURRENT_DESKTOP
    // and comes before the common list, which still names the entry.
    test::writeFile(dir / "config" / "gnome-mimeapps.list", "");
    EXPECT_THAT(registerAs(env, bundle), ElementsAre(ran));
    env.erase("XDG_CURRENT_DESKTOP");

    const fs::path moved = dir / "Moved.app";
    // The list is unchanged and still names the entry, but the entry holds the old bundle's path,
    // and that alone brings xdg-mime back.
    EXPECT_THAT(registerAs(env, moved),
                ElementsAre("launcher: could not register " + moved.string() + " for kestro:// links (3)"));
    // The entry already names the moved bundle although xdg-mime failed: writing it doesn't depend
    // on the tool's success.
    EXPECT_EQ(test::readFile(dir / "data" / "applications" / "kestro-launcher.desktop"),
              LinkRegistration::desktopEntry(*LinkRegistration::execValue(executableOf(moved))));
}
