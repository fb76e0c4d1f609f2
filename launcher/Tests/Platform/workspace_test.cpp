/*
 * Checks what reaches the desktop opener when Workspace opens or reveals a path: the text of the
 * file URI, the argument count, the environment and the open descriptors. A stub script writes
 * what it received into files in a temporary folder, and the tests poll for them, since the opener
 * runs as a separate process. The args file appears last, so a test calls awaited() first and then
 * reads the environment and descriptor notes.
 */
#include "Platform/workspace.h"

#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace kestro;
using namespace kestro::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The desktop workspace with an xdg-open of the test's own first on PATH,
// which notes the arguments it was given.

namespace {

struct FakeOpener {
    FakeOpener() {
        const std::string seen = (bin / "seen").string();
        // The arguments go to args.tmp and are renamed to args in one step, so a reader can't see
        // a half-written list, and the other two notes are complete by then. $$ is the script's
        // own process, so ls lists the shell's descriptors and not its own.
        writeFile(bin / "xdg-open", "#!/bin/sh\nenv > '" + seen + ".env'\nls /proc/$$/fd > '" + seen + ".fd'\nprintf '%s\\n' \"$#\" \"$@\" > '" +
                                         (bin / "args.tmp").string() + "' && /bin/mv '" + (bin / "args.tmp").string() +
                                         "' '" + args().string() + "'\n");
        ::chmod((bin / "xdg-open").c_str(), 0755);
    }
    fs::path args() const { return bin / "args"; }
    // Its environment, and its open descriptors, one a line.
    std::string environmentSeen() const { return readFile(bin / "seen.env"); }
    std::string descriptorsSeen() const { return readFile(bin / "seen.fd"); }
    const EnvMap environment{{"PATH", "/usr/bin:/bin"}, {"KESTRO_TEST_GIVEN", "yes"}};
    // The arguments of the one run, after their count.
    std::string awaited() const { return waitForText(args(), "\n", 10s) ? readFile(args()) : "xdg-open never ran"; }

    // path and runtime take their values from bin, so it must stay declared before them.
    TempDir bin;
    ScopedEnv path{"PATH", (bin / "").string() + ":/usr/bin:/bin"};
    // No session bus: revealing falls back to opening the folder.
    ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", bin.path().string()};
};

}  // namespace

TEST(Workspace, PathsLeaveOnlyAsOneFileUriArgument) {
    // 0xff is not valid UTF-8 yet becomes %FF: bytes are escaped one by one, while slashes are
    // kept.
    EXPECT_EQ(fileUri("/tmp/a b/-n%x/\xc3\xa7\xff;$(x)`'\"\n"),
              "file:///tmp/a%20b/-n%25x/%C3%A7%FF%3B%24%28x%29%60%27%22%0A");
    EXPECT_EQ(fileUri("/plain/Name-1.0_x~y.txt"), "file:///plain/Name-1.0_x~y.txt");

    FakeOpener opener;
    Workspace::shared().open("/tmp/--help $(touch x)", opener.environment);
    // The leading 1 is the count, so the space in the path did not split it in two.
    EXPECT_EQ(opener.awaited(), "1\nfile:///tmp/--help%20%24%28touch%20x%29\n");
}

TEST(Workspace, RevealOpensTheFolderWhereNoFileManagerAnswers) {
    FakeOpener opener;
    Workspace::shared().reveal("/srv/app/src/-rf file.txt", opener.environment);
    EXPECT_EQ(opener.awaited(), "1\nfile:///srv/app/src\n");
}

TEST(Workspace, AMissingOpenerIsLogged) {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    LogCapture log;
    Workspace::shared().open("/tmp", {});
    EXPECT_EQ(log.messages("ui: "), std::vector<std::string>{"ui: can't open file:///tmp: xdg-open is not installed"});
}

TEST(Workspace, TheOpenerGetsTheEnvironmentGivenAndNoOtherDescriptor) {
    FakeOpener opener;
    ScopedEnv own("KESTRO_LAUNCHER_ROOT", "/the/launchers/own");
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);  // not close-on-exec, as a library's may be
    Workspace::shared().open("/tmp", opener.environment);
    opener.awaited();
    const std::string environment = opener.environmentSeen();
    EXPECT_NE(environment.find("KESTRO_TEST_GIVEN=yes\n"), std::string::npos) << environment;
    EXPECT_EQ(environment.find("KESTRO_LAUNCHER_ROOT"), std::string::npos) << environment;
    const std::string descriptors = opener.descriptorsSeen();
    // The shell reading its script holds one of its own, above 9.
    std::istringstream lines(descriptors);
    // A descriptor from 3 to 9, or either end of the pipe whatever its number, fails the test.
    for (std::string fd; std::getline(lines, fd);)
        EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || (std::stoi(fd) >= 10 && std::stoi(fd) != leaked[0] &&
                                                              std::stoi(fd) != leaked[1]))
            << descriptors;
    ::close(leaked[0]);
    ::close(leaked[1]);
}
