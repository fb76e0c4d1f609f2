/*
 * Exercises the file helpers against real files, links, FIFOs, sockets and devices in a temporary
 * folder, and checks both the result and what is left on disk afterwards. Most failures are
 * expected as PlatformError, with the old content still in place. Calls that might block on a FIFO
 * run through test::withoutWaitingOn, which reports through a flag whether they waited. Tests that
 * need a second file system use /dev/shm and skip when it is not there. Those that lower the
 * descriptor limit do it in a forked child, because the limit holds for a whole process.
 */
#include "base/files.h"

#include "base/errors.h"
#include "foundation/file_tree.h"
#include "support/fifo_guard.h"
#include "support/forked.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <functional>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

using namespace kestro;
using kestro::test::LogCapture;
using kestro::test::TempDir;
namespace fs = std::filesystem;

TEST(Files, AtomicWriteReplacesTheWholeFileAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path file = dir / "launcher-state.json";
    writeFileAtomic(file, "first, a longer text");
    // The second text is shorter than the first, 6 bytes against 20, so a write over the old file
    // without cutting it would leave a tail that the read shows.
    writeFileAtomic(file, "second", {.mode = 0600, .sync = true});
    EXPECT_EQ(readFile(file, 64), "second");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The distance between the two iterators is the number of entries in the folder: 1 means only
    // the file itself remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, FailedAtomicWriteThrowsAndKeepsTheOldFile) {
    TempDir dir;
    // A folder in the way: the rename cannot replace it.
    fs::create_directories(dir / "state" / "inner");
    EXPECT_THROW(writeFileAtomic(dir / "state", "x"), PlatformError);
    EXPECT_TRUE(fs::is_directory(dir / "state" / "inner"));
    // Only "state" may be there, so the temporary file of the failed write has been removed as
    // well.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // No folder to write into.
    EXPECT_THROW(writeFileAtomic(dir / "missing" / "file", "x"), PlatformError);
}

TEST(Files, ReadFileTellsMissingFromUnreadable) {
    TempDir dir;
    EXPECT_EQ(readFileIfExists(dir / "missing", 64), std::nullopt);
    fs::create_directories(dir / "folder");
    // A folder exists but cannot be read as a file, so it must throw; nullopt is kept for a name
    // that is not there.
    EXPECT_THROW(readFileIfExists(dir / "folder", 64), PlatformError);
    try {
        readFile(dir / "missing", 64);
        FAIL();
    } catch (const PlatformError& error) {
        // The error text has to carry the path, here recognised by its last part.
        EXPECT_NE(std::string(error.what()).find("missing"), std::string::npos);
    }
}

TEST(Files, OnlyARegularFileWithinItsBoundIsReadAndNothingElseIsWaitedOn) {
    TempDir dir;
    test::writeFile(dir / "small", "12345");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "to-fifo");
    fs::create_symlink(dir / "small", dir / "to-small");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_directory(dir / "folder");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (dir / "socket").string();
    // Strictly less, so that at least one zero byte of the zeroed address is left after the path
    // to end it.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    // Binding is what creates the socket's entry in the folder; nothing has to listen on it for
    // the cases below.
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    struct Case {
        fs::path path;
        uint64_t bound;
        bool followLinks;
        FileRead::Kind kind;
    };
    // The bound is inclusive: "12345" is read with a bound of 5 and is too large with 4. With
    // links not followed, a link is notRegular whether or not its target exists; followed, a
    // dangling one is absent. A path below a regular file counts as absent too. /dev/zero never
    // ends, so with the largest bound only the check of its type can stop the read.
    const std::vector<Case> cases = {
        {dir / "small", 5, true, FileRead::read},
        {dir / "small", 4, true, FileRead::tooLarge},
        {dir / "to-small", 5, true, FileRead::read},
        {dir / "to-small", 5, false, FileRead::notRegular},
        {dir / "dangling", 5, false, FileRead::notRegular},
        {dir / "dangling", 5, true, FileRead::absent},
        {dir / "missing", 5, true, FileRead::absent},
        {dir / "small" / "below", 5, true, FileRead::absent},
        {dir / "fifo", 5, true, FileRead::notRegular},
        {dir / "to-fifo", 5, true, FileRead::notRegular},
        {dir / "folder", 5, true, FileRead::notRegular},
        {dir / "socket", 5, true, FileRead::notRegular},
        {"/dev/zero", UINT64_MAX, true, FileRead::notRegular},
        // Its size says 0: the bound holds while it is read.
        {"/proc/self/status", 16, true, FileRead::tooLarge},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.path.string() + " " + std::to_string(each.bound) + (each.followLinks ? "" : " no links"));
        bool waited = false;
        // Opening a FIFO to read normally blocks until a writer comes, and this one has none. The
        // kind must therefore be found without such an open, and the flag must stay false for the
        // other paths too.
        const FileRead read = test::withoutWaitingOn(
            {dir / "fifo"}, waited, [&] { return readRegularFile(each.path, each.bound, each.followLinks); });
        EXPECT_FALSE(waited);
        EXPECT_EQ(read.kind, each.kind) << read.reason();
        // Bytes are handed out only for a file read whole; a file found too large gives none of
        // its beginning.
        EXPECT_EQ(read.bytes, each.kind == FileRead::read ? "12345" : "");
    }
    EXPECT_EQ(readRegularFile(dir / "small", 4).reason(), "larger than 4 bytes");
    {
        bool waited = false;
        const FileRead fifo =
            test::withoutWaitingOn({dir / "fifo"}, waited, [&] { return readRegularFile(dir / "fifo", 4); });
        EXPECT_FALSE(waited);
        EXPECT_EQ(fifo.reason(), "not a regular file");
    }

    // Those who want the bytes or an error get an error for all of them.
    for (const char* name : {"fifo", "to-fifo", "folder", "socket", "small/below"}) {
        SCOPED_TRACE(name);
        bool waited = false;
        // "small/below" is absent to readRegularFile above, yet an error here: readFileIfExists
        // gives nullopt for a plainly missing name, not for a path that runs through a file.
        const bool thrown = test::withoutWaitingOn({dir / "fifo"}, waited, [&] {
            try {
                readFileIfExists(dir / name, 64);
            } catch (const PlatformError&) {
                return true;
            }
            return false;
        });
        EXPECT_FALSE(waited);
        EXPECT_TRUE(thrown);
    }
    try {
        readFile(dir / "small", 4);
        ADD_FAILURE();
    } catch (const PlatformError& error) {
        // Going over the bound has its own code, so a caller can tell it from a file that could
        // not be opened.
        EXPECT_EQ(error.code(), EFBIG);
    }
    EXPECT_EQ(readFile(dir / "small", 5), "12345");
    ::close(listener);
}

TEST(Files, AFileOpenedForWritingIsARegularFileOfItsOwnWhateverStoodThere) {
    TempDir dir;
    // Stands for files that belong to someone else: the planted links lead here, and the checks
    // after the loop look for changes to it.
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    test::writeFile(outside / "kept", "kept\n");
    const fs::path root = dir / "root";
    fs::create_directories(root);

    struct Case {
        std::string name;
        // Puts something at the path before the open. It gets the path as an argument because the
        // file name is built from the case's name inside the loop.
        std::function<void(const fs::path&)> plant;
        std::string before;  // what the file holds before the write, when it stays
        std::string logged;  // what the log says stood there; empty when nothing is said
    };
    // Only the regular file keeps its content; whatever else stood at the name is replaced and
    // named in the log. A missing file is made without a word. Making the device node needs the
    // privilege for mknod.
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, "", ""},
        {"regular", [](const fs::path& at) { test::writeFile(at, "old\n"); }, "old\n", ""},
        {"link", [&](const fs::path& at) { fs::create_symlink(outside / "kept", at); }, "", "a symbolic link"},
        {"dangling", [&](const fs::path& at) { fs::create_symlink(outside / "made", at); }, "", "a symbolic link"},
        {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "", "a FIFO"},
        {"hard link", [&](const fs::path& at) { fs::create_hard_link(outside / "kept", at); }, "",
         "a file with another name"},
        {"device", [](const fs::path& at) { ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); }, "",
         "a device"},
        {"folder", [](const fs::path& at) { test::writeFile(at / "inside", "mine\n"); }, "", "a folder"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const fs::path file = root / (each.name + ".log");
        each.plant(file);
        LogCapture log;
        bool waited = false;
        test::withoutWaitingOn({file}, waited, [&] {
            // O_APPEND keeps the old text of a regular file, so that case ends as "old\nnew\n"
            // while the replaced ones hold "new\n" alone.
            UniqueFd fd = openForWriting(file, O_WRONLY | O_APPEND | O_CREAT);
            ASSERT_TRUE(writeAll(fd.get(), "new\n"));
        });
        EXPECT_FALSE(waited);
        struct stat info {};
        // lstat, not stat: a link left in place would otherwise be judged by its target and pass
        // as a regular file.
        ASSERT_EQ(::lstat(file.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        // A planted hard link has a count of 2, shared with outside/kept. A count of 1 shows that
        // the name now has a file of its own, so writing to it cannot reach the other name.
        EXPECT_EQ(info.st_nlink, 1u);
        EXPECT_EQ(test::readFile(file), each.before + "new\n");
        const auto said = log.messages("files: " + file.string() + " was ");
        if (each.logged.empty()) {
            EXPECT_TRUE(said.empty());
        } else {
            ASSERT_EQ(said.size(), 1u);
            // Only the beginning up to the semicolon is compared; what the message says after it
            // is left open.
            EXPECT_TRUE(said[0].starts_with("files: " + file.string() + " was " + each.logged + ";")) << said[0];
        }
    }
    // Nothing was written or made outside; the folder's content was moved aside whole.
    EXPECT_EQ(test::readFile(outside / "kept"), "kept\n");
    // Opening the dangling link with O_CREAT in the ordinary way would have made this file at the
    // link's target.
    EXPECT_FALSE(pathExists(outside / "made"));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().filename().string().starts_with("folder.log.aside-")) aside.push_back(entry.path());
    // Exactly one folder with the aside prefix: the content was kept by a rename within the same
    // parent, not deleted or copied twice.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::readFile(aside[0] / "inside"), "mine\n");

    // Without O_CREAT nothing is replaced: only a regular file of its own is opened.
    const fs::path fifo = root / "trimmed.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(outside / "kept", root / "linked.log");
    // A FIFO, a link and a missing name: without O_CREAT all three must throw, and the checks
    // after the loop show that the first two are still what they were.
    for (const fs::path& file : {fifo, root / "linked.log", root / "absent.log"}) {
        SCOPED_TRACE(file.string());
        bool waited = false;
        const bool thrown = test::withoutWaitingOn({fifo}, waited, [&] {
            try {
                openForWriting(file, O_RDWR | O_APPEND);
            } catch (const PlatformError&) {
                return true;
            }
            return false;
        });
        EXPECT_FALSE(waited);
        EXPECT_TRUE(thrown);
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(root / "linked.log"));
    EXPECT_EQ(test::readFile(outside / "kept"), "kept\n");

    // An atomic write replaces a link at the name, never what it leads to.
    writeFileAtomic(root / "linked.log", "whole\n");
    EXPECT_FALSE(fs::is_symlink(root / "linked.log"));
    EXPECT_EQ(test::readFile(root / "linked.log"), "whole\n");
    EXPECT_EQ(test::readFile(outside / "kept"), "kept\n");
}

TEST(Files, MoveNoReplaceNeverReplacesEvenAnEmptyFolder) {
    TempDir dir;
    test::writeFile(dir / "staging/bin/git", "new");
    fs::create_directories(dir / "empty");
    test::writeFile(dir / "file", "old");
    // A plain rename of a folder succeeds onto an empty folder and replaces it, so "empty" is the
    // case that tells this function from rename. Both taken names must give EEXIST.
    for (const char* taken : {"empty", "file"}) {
        try {
            moveNoReplace(dir / "staging", dir / taken);
            ADD_FAILURE() << taken;
        } catch (const PlatformError& error) {
            EXPECT_EQ(error.code(), EEXIST);
        }
    }
    EXPECT_TRUE(fs::is_empty(dir / "empty"));
    EXPECT_EQ(test::readFile(dir / "file"), "old");
    // The two refused moves must have left the source whole, since the same folder is now moved to
    // a free name.
    moveNoReplace(dir / "staging", dir / "runtime");
    EXPECT_EQ(test::readFile(dir / "runtime/bin/git"), "new");
    EXPECT_FALSE(fs::exists(dir / "staging"));
    // The source went away with the move above, so this time it is the source that is missing, not
    // the target that is taken.
    EXPECT_THROW(moveNoReplace(dir / "staging", dir / "again"), PlatformError);
}

TEST(Files, MoveAcrossDevicesCopiesABundleWholeFromAnotherFileSystem) {
    TempDir here;
    // /dev/shm is a file system of its own on Linux.
    const fs::path away = fs::path("/dev/shm") / ("kestro-move-" + std::to_string(::getpid()));
    struct stat a {}, b {};
    // On one and the same device a plain rename would do and the copying would not be tested, so
    // the test is skipped.
    if (::stat(here.path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    fs::create_directories(away);
    const fs::path app = away / "Kestro.app";
    test::writeFile(app / "Contents/MacOS/KestroLauncher", "#!/bin/sh\n");
    fs::permissions(app / "Contents/MacOS/KestroLauncher", fs::perms(0755));
    // The target is relative and resolves from Contents. Further down read_symlink compares its
    // text, which shows that the link was copied as a link and not as the file behind it.
    fs::create_symlink("MacOS/KestroLauncher", app / "Contents/link");

    fs::create_directories(here / "previous");
    moveAcrossDevices(app, here / "previous/Kestro.app");
    const fs::path moved = here / "previous/Kestro.app";
    EXPECT_EQ(test::readFile(moved / "Contents/MacOS/KestroLauncher"), "#!/bin/sh\n");
    EXPECT_EQ(fs::status(moved / "Contents/MacOS/KestroLauncher").permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(fs::read_symlink(moved / "Contents/link"), "MacOS/KestroLauncher");
    EXPECT_FALSE(fs::exists(app));
    // Only the bundle is there: no temporary copy beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(here / "previous"), fs::directory_iterator()), 1);

    // An existing destination is never replaced, and the source stays.
    test::writeFile(app / "Contents/Info.json", "{}");
    // The source is built anew at the old place, while the target still holds the bundle moved
    // before. Info.json exists only in the new one, so it would show up in the target if the two
    // were merged.
    EXPECT_THROW(moveAcrossDevices(app, moved), PlatformError);
    EXPECT_TRUE(fs::exists(app / "Contents/Info.json"));
    EXPECT_FALSE(fs::exists(moved / "Contents/Info.json"));
    EXPECT_EQ(std::distance(fs::directory_iterator(here / "previous"), fs::directory_iterator()), 1);
    // This folder lies outside the TempDir, so it has to be removed by hand.
    fs::remove_all(away);
}

TEST(Files, IsExecutableFileWantsARunnableRegularFile) {
    TempDir dir;
    test::writeFile(dir / "tool", "#!/bin/sh\n");
    fs::permissions(dir / "tool", fs::perms(0755));
    test::writeFile(dir / "plain", "text");
    fs::permissions(dir / "plain", fs::perms(0644));  // not executable, even for root
    fs::create_directories(dir / "folder");
    // The folder has its execute bits set, so it can be turned down only because it is not a
    // regular file.
    fs::permissions(dir / "folder", fs::perms(0755));
    fs::create_symlink(dir / "tool", dir / "link-to-tool");
    fs::create_symlink(dir / "gone", dir / "dangling");
    EXPECT_TRUE(isExecutableFile(dir / "tool"));
    EXPECT_TRUE(isExecutableFile(dir / "link-to-tool"));
    EXPECT_FALSE(isExecutableFile(dir / "plain"));
    EXPECT_FALSE(isExecutableFile(dir / "folder"));
    EXPECT_FALSE(isExecutableFile(dir / "dangling"));
    EXPECT_FALSE(isExecutableFile(dir / "missing"));
}

TEST(Files, LinkOrCopyLinksAndCopiesAcrossFileSystems) {
    TempDir dir;
    test::writeFile(dir / "bun", "binary");
    fs::permissions(dir / "bun", fs::perms(0750));
    linkOrCopy(dir / "bun", dir / "linked");
    struct stat source {}, linked {};
    ASSERT_EQ(::stat((dir / "bun").c_str(), &source), 0);
    ASSERT_EQ(::stat((dir / "linked").c_str(), &linked), 0);
    // The same inode number under both names means a hard link, not a copy.
    EXPECT_EQ(source.st_ino, linked.st_ino);

    // Taken names and missing sources fail; nothing is overwritten.
    test::writeFile(dir / "taken", "keep");
    EXPECT_THROW(linkOrCopy(dir / "bun", dir / "taken"), PlatformError);
    EXPECT_EQ(test::readFile(dir / "taken"), "keep");
    EXPECT_THROW(linkOrCopy(dir / "missing", dir / "new"), PlatformError);
    EXPECT_FALSE(fs::exists(dir / "new"));

    // Another file system cannot take a hard link: a copy with the same permissions.
    std::string pattern = "/dev/shm/kestro-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so the pattern must be a string that
    // can be changed, and it holds the real path afterwards.
    if (!fs::is_directory("/dev/shm") || !::mkdtemp(pattern.data())) GTEST_SKIP() << "no /dev/shm";
    const fs::path other = pattern;
    linkOrCopy(dir / "bun", other / "copied");
    struct stat copied {};
    EXPECT_EQ(::stat((other / "copied").c_str(), &copied), 0);
    EXPECT_EQ(test::readFile(other / "copied"), "binary");
    // The mask 07777 takes in the set-id and sticky bits as well, so the copy may neither lose a
    // bit of 0750 nor gain one.
    EXPECT_EQ(copied.st_mode & 07777, 0750u);
    EXPECT_NE(copied.st_dev, source.st_dev);
    fs::remove_all(other);
}

TEST(Files, CopyFileCopiesBytesAndPermissionsToANewNameOnly) {
    TempDir dir;
    test::writeFile(dir / "bun", "binary");
    fs::permissions(dir / "bun", fs::perms(0750));
    copyFile(dir / "bun", dir / "copied");
    struct stat source {}, copied {};
    ASSERT_EQ(::stat((dir / "bun").c_str(), &source), 0);
    ASSERT_EQ(::stat((dir / "copied").c_str(), &copied), 0);
    // Different inodes: unlike linkOrCopy on one file system, this must make a second file, so
    // that changing one leaves the other alone.
    EXPECT_NE(source.st_ino, copied.st_ino);
    EXPECT_EQ(test::readFile(dir / "copied"), "binary");
    EXPECT_EQ(copied.st_mode & 07777, 0750u);

    // A taken name is kept; a link or a folder is no file to copy.
    test::writeFile(dir / "taken", "keep");
    EXPECT_THROW(copyFile(dir / "bun", dir / "taken"), PlatformError);
    EXPECT_EQ(test::readFile(dir / "taken"), "keep");
    fs::create_symlink(dir / "bun", dir / "link");
    // Followed, the link would lead to a file that can be copied; it is refused for being a link.
    // No file may be left at the target name of either refused copy.
    EXPECT_THROW(copyFile(dir / "link", dir / "from-link"), PlatformError);
    EXPECT_THROW(copyFile(dir.path(), dir / "from-folder"), PlatformError);
    EXPECT_FALSE(fs::exists(dir / "from-link"));
    EXPECT_FALSE(fs::exists(dir / "from-folder"));
}

TEST(Files, CreateFoldersMakesParentsAndFailsAsAPlatformError) {
    TempDir dir;
    createFolders(dir / "a" / "b" / "c");
    createFolders(dir / "a" / "b" / "c");  // already there: no error
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    test::writeFile(dir / "file", "in the way");
    try {
        // "file" is a regular file, so no folder can be made below it. The error must come as a
        // PlatformError in the posix domain, with the path in its text.
        createFolders(dir / "file" / "sub");
        FAIL();
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), "posix");
        EXPECT_NE(std::string(error.what()).find("file/sub"), std::string::npos) << error.what();
    }
}

TEST(Files, RemoveQuietlyTakesFilesFoldersAndLinksButNotWhatALinkPointsAt) {
    TempDir dir;
    test::writeFile(dir / "tree" / "sub" / "file", "x");
    test::writeFile(dir / "kept" / "file", "kept");
    // One link lies inside the tree and one is removed by its own name. Following either would
    // delete kept/file.
    fs::create_symlink(dir / "kept", dir / "tree" / "link");
    fs::create_symlink(dir / "kept", dir / "top-link");
    removeQuietly(dir / "tree");
    removeQuietly(dir / "top-link");
    removeQuietly(dir / "missing");
    EXPECT_FALSE(fs::exists(dir / "tree"));
    // exists() would follow the link and say nothing about the link itself; is_symlink looks at
    // the name.
    EXPECT_FALSE(fs::is_symlink(dir / "top-link"));
    EXPECT_EQ(test::readFile(dir / "kept" / "file"), "kept");
}

namespace {

// A chain of `depth` folders named "d" under `top`, made relative to each
// level (its path is far longer than a path may be), a file in the deepest.
void makeDeepTree(const fs::path& top, int depth) {
    fs::create_directory(top);
    UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    for (int level = 0; level < depth; ++level) {
        ASSERT_EQ(::mkdirat(folder.get(), "d", 0755), 0);
        // The new level is opened through the old descriptor before reset replaces it, so the loop
        // holds at most two descriptors however deep the chain gets.
        folder.reset(::openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder.valid());
    }
    UniqueFd file(::openat(folder.get(), "deepest", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.valid());
}

// The lowest descriptor number free now: a limit there lets nothing more be opened.
rlim_t nextDescriptor() {
    // open gives the lowest free number, and a limit of n allows the numbers 0 to n - 1. If this
    // gives 5, a limit of 5 leaves no number for another open.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return static_cast<rlim_t>(fd);
}

}  // namespace

TEST(Files, RemoveTreeTakesADeepTreeUnderALowDescriptorLimit) {
    TempDir dir;
    // Deeper than any path may be long, and than the descriptors the remover may open.
    makeDeepTree(dir / "deep", 2500);
    test::writeFile(dir / "deep" / "d" / "file", "x");
    // The link dangles until the next line creates the folder it names. Removal must take the link
    // and leave kept/file alone.
    fs::create_symlink(dir / "kept", dir / "deep" / "d" / "link");
    test::writeFile(dir / "kept" / "file", "kept");
    // The limit is the child's alone; 8 more than are open now, far fewer than the tree's levels.
    const auto result = test::runForked([&] {
        // With 5 as the next free number the limit is 13, which leaves 5 to 12, eight descriptors
        // for 2500 levels. A path is no way out either: 2500 times "d/" is 5000 bytes, above
        // Linux's limit of 4096. Both values are computed before the limit is set.
        const rlimit low{nextDescriptor() + 8, nextDescriptor() + 8};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error("setrlimit");
        removeTree(dir / "deep");
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(pathExists(dir / "deep"));
    EXPECT_EQ(test::readFile(dir / "kept" / "file"), "kept");
}

TEST(Files, AFailedRemovalIsThrownByRemoveTreeAndLoggedByRemoveQuietly) {
    TempDir dir;
    test::writeFile(dir / "tree" / "sub" / "file", "x");
    const auto result = test::runForked([&] {
        LogCapture log;
        // The sanitizer's type checks open files the first time they meet a type: one
        // failure while files can still be opened.
        removeQuietly(dir / "tree" / "sub" / "file" / "below");
        rlimit before{};
        if (::getrlimit(RLIMIT_NOFILE, &before) != 0) throw std::runtime_error("getrlimit");
        // Only the soft limit drops to the next free number, so nothing more can be opened. The
        // hard limit stays as it was, which lets the child raise the soft one again below.
        const rlimit none{nextDescriptor(), before.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) throw std::runtime_error("setrlimit");
        try {
            removeTree(dir / "tree");
            std::printf("no error\n");
        } catch (const PlatformError& error) {
            std::printf("%s\n", error.what());
        }
        removeQuietly(dir / "tree");
        // Raised again before the captured lines are printed, so that the rest of the child's work
        // can open files.
        if (::setrlimit(RLIMIT_NOFILE, &before) != 0) throw std::runtime_error("setrlimit");
        for (const auto& line : log.messages()) std::printf("%s\n", line.c_str());
    });
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string failure = "Could not remove " + (dir / "tree").string() + ": ";
    // Position 0: the thrown message comes first in the output, and "no error" was not printed.
    EXPECT_EQ(result.out.find(failure), 0u) << result.out;
    // The logged line carries the same text behind "files: ". The first removal, of the path below
    // "file", cannot match here, since the expected text has a colon straight after the name
    // "tree".
    EXPECT_NE(result.out.find("\nfiles: " + failure), std::string::npos) << result.out;
    EXPECT_TRUE(fs::exists(dir / "tree" / "sub" / "file"));
}
