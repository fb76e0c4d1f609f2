#include "Platform/workspace.h"

#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kestro;
using namespace kestro::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The desktop workspace with an xdg-open of the test's own first on PATH,
// which notes the arguments it was given.

namespace {

struct FakeOpener {
    FakeOpener() {
        writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + (bin / "args.tmp").string() +
                                         "' && mv '" + (bin / "args.tmp").string() + "' '" + args().string() + "'\n");
        ::chmod((bin / "xdg-open").c_str(), 0755);
    }
    fs::path args() const { return bin / "args"; }
    // The arguments of the one run, after their count.
    std::string awaited() const { return waitForText(args(), "\n", 10s) ? readFile(args()) : "xdg-open never ran"; }

    TempDir bin;
    ScopedEnv path{"PATH", (bin / "").string() + ":/usr/bin:/bin"};
    // No session bus: revealing falls back to opening the folder.
    ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", bin.path().string()};
};

}  // namespace

TEST(Workspace, PathsLeaveOnlyAsOneFileUriArgument) {
    EXPECT_EQ(fileUri("/tmp/a b/-n%x/\xc3\xa7\xff;$(x)`'\"\n"),
              "file:///tmp/a%20b/-n%25x/%C3%A7%FF%3B%24%28x%29%60%27%22%0A");
    EXPECT_EQ(fileUri("/plain/Name-1.0_x~y.txt"), "file:///plain/Name-1.0_x~y.txt");

    FakeOpener opener;
    Workspace::shared().open("/tmp/--help $(touch x)");
    EXPECT_EQ(opener.awaited(), "1\nfile:///tmp/--help%20%24%28touch%20x%29\n");
}

TEST(Workspace, RevealOpensTheFolderWhereNoFileManagerAnswers) {
    FakeOpener opener;
    Workspace::shared().reveal("/srv/app/src/-rf file.txt");
    EXPECT_EQ(opener.awaited(), "1\nfile:///srv/app/src\n");
}

TEST(Workspace, AMissingOpenerIsLogged) {
    TempDir empty;
    ScopedEnv path("PATH", empty.path().string());
    LogCapture log;
    Workspace::shared().open("/tmp");
    EXPECT_EQ(log.messages("ui: "), std::vector<std::string>{"ui: can't open file:///tmp: xdg-open is not installed"});
}
