// The programs a test needs: one that can't run, or fails, fails the test with
// a message that names it and says why.

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace kestro;
using testing::AllOf;
using testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// The text of the error runProgram throws; empty when it answers.
std::string failure(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& folder = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // The empty result makes a program that unexpectedly succeeds fail the checks below, since no
    // expected text is found in it. An exception of another type passes through and fails the
    // test.
    try {
        test::runProgram(program, arguments, {{"PATH", "/usr/bin:/bin"}}, folder, timeout);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

}  // namespace

TEST(RunProgram, AnswersWhatTheProgramPrintedInItsFolder) {
    test::TempDir dir;
    // Holds only because TempDir resolves links in its path: /bin/pwd prints the physical folder.
    EXPECT_EQ(test::runProgram("/bin/pwd", {}, {}, dir.path()), dir.path().string() + "\n");
    // With sh -c the argument after the script becomes $0, so "said" comes back; the line sent to
    // standard error must not.
    EXPECT_EQ(test::runProgram("/bin/sh", {"-c", "echo \"$0\"; echo ignored >&2", "said"}, {}), "said\n");
}

TEST(RunProgram, AProgramThatCantRunOrFailsIsNamedWithItsError) {
    test::TempDir dir;
    // Written without execute permission, so it exists but can't be started, unlike the missing
    // "zip" in the first case.
    test::writeFile(dir / "not-a-program", "data\n");
    // The third case expects the folder in the message too, as "No such file or directory" alone
    // would seem to blame the program. In the last, a death by signal shows as 128 plus the signal
    // number: 128 + 9 = 137.
    const struct {
        fs::path program;
        std::vector<std::string> arguments;
        fs::path folder;
        std::vector<std::string> said;
    } cases[] = {
        {dir / "zip", {"-qr", "out.zip", "."}, {}, {(dir / "zip").string(), "No such file or directory"}},
        {dir / "not-a-program", {}, {}, {(dir / "not-a-program").string(), "Permission denied"}},
        {"/bin/pwd", {}, dir / "missing", {"/bin/pwd in " + (dir / "missing").string(), "No such file or directory"}},
        {"/bin/sh", {"-c", "echo 'zip error: nothing to do' >&2; exit 12"}, {},
         {"/bin/sh ended with status 12: zip error: nothing to do"}},
        {"/bin/sh", {"-c", "kill -KILL $$"}, {}, {"/bin/sh ended with status 137"}},
    };
    for (const auto& c : cases) {
        const std::string said = failure(c.program, c.arguments, c.folder);
        for (const auto& part : c.said) EXPECT_THAT(said, HasSubstr(part)) << c.program;
    }
}

TEST(RunProgram, AProgramStillRunningAfterItsTimeIsNamed) {
    // The program would run for 60 seconds, so only the 200 ms limit can produce this message,
    // compared here in full.
    EXPECT_EQ(failure("/bin/sleep", {"60"}, {}, std::chrono::milliseconds(200)),
              "/bin/sleep is still running after 200 ms");
}
