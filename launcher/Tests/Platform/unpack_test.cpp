/*
 * Builds small tar.gz and zip archives in a temporary folder, unpacks them with unpackArchive and
 * compares what lands on disk, or the refusal message, with what is expected. Ordinary archives
 * come from writeArchive, while zips whose records must disagree are put together piece by piece
 * with RawZip or by patching the bytes of a finished zip. The staging folder has to exist before
 * unpacking, since a missing destination is itself a failure. Tests of refusals also look at what
 * was left behind, because a message alone would not show a file already written.
 */
#include "Platform/unpack.h"

#include "support/archive_builder.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <map>
#include <sys/stat.h>

using namespace kestro;
using kestro::test::ArchiveEntry;
using kestro::test::RawZip;
using kestro::test::TempDir;
using kestro::test::writeArchive;
namespace fs = std::filesystem;

namespace {

// Two nodes are equal when type and content both match. The content is a file's bytes or a link's
// target, and stays empty for a folder.
struct Node {
    char type;  // 'f' file, 'd' folder, 'l' link
    std::string content;
    bool operator==(const Node&) const = default;
    // GoogleTest finds this function through the argument's type and uses it to print readable
    // nodes when two snapshots differ.
    friend void PrintTo(const Node& node, std::ostream* out) { *out << node.type << ":" << node.content; }
};

// Everything under a folder, by relative name, without following links.
std::map<std::string, Node> snapshot(const fs::path& folder) {
    std::map<std::string, Node> nodes;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(folder).string();
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be recorded as a folder, and a link to a file would carry that file's content
        // and look like a copy.
        if (it->is_symlink())
            nodes[name] = {'l', fs::read_symlink(it->path()).string()};
        else if (it->is_directory())
            nodes[name] = {'d', {}};
        else
            nodes[name] = {'f', test::readFile(it->path())};
    }
    return nodes;
}

// TEST_P tests on this fixture run once for each kind listed in INSTANTIATE_TEST_SUITE_P below,
// and GetParam gives the kind of the current run.
class UnpackKinds : public ::testing::TestWithParam<ArchiveKind> {};

}  // namespace

TEST_P(UnpackKinds, UnpacksFilesFoldersLinksAndModes) {
    TempDir dir;
    const fs::path archive = dir / "a";
    const fs::path staging = dir / "staging";
    fs::create_directory(staging);
    // share/templates has no folder entry of its own and must be made on the way to its file.
    // abs-link points outside staging and is still allowed, because nothing is written through it.
    // The entry under __MACOSX is dropped, and of the two entries called twice the later one wins.
    writeArchive(GetParam(), archive,
                 {ArchiveEntry::folder("./"),
                  ArchiveEntry::folder("./bin/"),
                  ArchiveEntry::file("./bin/git", "#!/bin/sh\n", 0755),
                  ArchiveEntry::file("share/templates/description", "text", 0644),
                  ArchiveEntry::file("empty", ""),
                  ArchiveEntry::symlink("bin/git-alias", "git"),
                  ArchiveEntry::symlink("abs-link", "/usr/bin/env"),
                  ArchiveEntry::file("__MACOSX/._git", "resource fork"),
                  ArchiveEntry::file("twice", "first"),
                  ArchiveEntry::file("twice", "second")});
    const UnpackResult result = unpackArchive(GetParam(), archive, staging);
    ASSERT_TRUE(result.ok) << result.message;

    const std::map<std::string, Node> expected = {
        {"bin", {'d', {}}},
        {"bin/git", {'f', "#!/bin/sh\n"}},
        {"bin/git-alias", {'l', "git"}},
        {"abs-link", {'l', "/usr/bin/env"}},
        {"share", {'d', {}}},
        {"share/templates", {'d', {}}},
        {"share/templates/description", {'f', "text"}},
        {"empty", {'f', ""}},
        {"twice", {'f', "second"}},
    };
    // Whole maps are compared, so a node too many, such as a leftover __MACOSX folder, fails just
    // as a missing one does.
    EXPECT_EQ(snapshot(staging), expected);
    // The mask can only be read by setting it, so it is set to 0 and put back at once. Files are
    // expected to have the archive's mode less the mask: under 077, for example, 0755 becomes
    // 0700.
    const mode_t umask = ::umask(0);
    ::umask(umask);
    EXPECT_EQ(test::modeOf(staging / "bin/git"), 0755u & ~umask);
    EXPECT_EQ(test::modeOf(staging / "share/templates/description"), 0644u & ~umask);
}

// The last argument turns the kind into the end of the test's name. A third kind added here would
// be called Zip as well, and GoogleTest needs these names to be unique.
INSTANTIATE_TEST_SUITE_P(Unpack, UnpackKinds, ::testing::Values(ArchiveKind::tarGz, ArchiveKind::zip),
                         [](const auto& info) { return info.param == ArchiveKind::tarGz ? "TarGz" : "Zip"; });

TEST(Unpack, HardLinksInsideTheTreeShareTheFile) {
    TempDir dir;
    fs::create_directory(dir / "staging");
    writeArchive(ArchiveKind::tarGz, dir / "a.tar.gz",
                 {ArchiveEntry::file("libexec/git-core/git", "binary", 0755),
                  ArchiveEntry::hardLink("libexec/git-core/git-add", "libexec/git-core/git"),
                  ArchiveEntry::hardLink("./bin/git", "./libexec/git-core/git")});
    const UnpackResult result = unpackArchive(ArchiveKind::tarGz, dir / "a.tar.gz", dir / "staging");
    ASSERT_TRUE(result.ok) << result.message;
    struct stat first {}, second {}, third {};
    ASSERT_EQ(::stat((dir / "staging/libexec/git-core/git").c_str(), &first), 0);
    ASSERT_EQ(::stat((dir / "staging/libexec/git-core/git-add").c_str(), &second), 0);
    ASSERT_EQ(::stat((dir / "staging/bin/git").c_str(), &third), 0);
    // Equal inode numbers show one file under several names and not copies. The count of 3 stands
    // for exactly these three names, and the "./" in front of the last link and of its target
    // makes no difference.
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(first.st_ino, third.st_ino);
    EXPECT_EQ(first.st_nlink, 3u);
    EXPECT_EQ(test::readFile(dir / "staging/bin/git"), "binary");
}

// Runs each case in a fresh work folder and compares everything in the temporary folder outside
// staging before and after. What a refused archive leaves inside staging is not judged here.
TEST(Unpack, HostileArchivesWriteNothingOutsideStagingAndFail) {
    TempDir dir;
    // Where a hostile entry would land if it were followed: all outside staging.
    const fs::path outside = dir / "outside";
    fs::create_directory(outside);
    test::writeFile(dir / "secret", "kept");
    const std::string out = outside.string();

    struct Case {
        const char* what;
        ArchiveKind kind;
        std::vector<ArchiveEntry> entries;
        // Only a part of the expected message, looked up with find, so a case can leave out the
        // temporary folder's path, which differs from run to run.
        const char* message;
    };
    // A link that points outside is not refused in itself; going through it is. In "link replaced
    // by a file" the second entry must take the link's place instead of overwriting secret, and
    // the third, with its ".." name, is what makes the archive fail as the loop expects. The
    // hard-linked case checks that b, a second name for the link a, counts as a link too.
    const std::vector<Case> cases = {
        {"parent name", ArchiveKind::tarGz, {ArchiveEntry::file("../evil", "x")}, "refusing ../evil: its name holds \"..\""},
        {"parent inside", ArchiveKind::zip, {ArchiveEntry::file("a/../../evil", "x")}, "refusing a/../../evil"},
        {"absolute name", ArchiveKind::tarGz, {ArchiveEntry::file(out + "/abs", "x")}, "its name is absolute"},
        {"absolute in zip", ArchiveKind::zip, {ArchiveEntry::file(out + "/abs", "x")}, "its name is absolute"},
        {"through a link", ArchiveKind::tarGz,
         {ArchiveEntry::symlink("link", out), ArchiveEntry::file("link/evil", "x")},
         "refusing link/evil: it passes through the symbolic link link"},
        {"through a link in zip", ArchiveKind::zip,
         {ArchiveEntry::symlink("link", out), ArchiveEntry::file("link/evil", "x")}, "passes through the symbolic link"},
        {"folder through a link", ArchiveKind::tarGz,
         {ArchiveEntry::symlink("link", out), ArchiveEntry::folder("link/sub/")}, "passes through the symbolic link"},
        {"link replaced by a file", ArchiveKind::tarGz,
         {ArchiveEntry::symlink("link", dir.path() / "secret"), ArchiveEntry::file("link", "overwritten"),
          ArchiveEntry::file("../late", "x")},
         "refusing ../late"},
        {"through a hard-linked link", ArchiveKind::tarGz,
         {ArchiveEntry::symlink("a", out), ArchiveEntry::hardLink("b", "a"), ArchiveEntry::file("b/evil", "x")},
         "refusing b/evil: it passes through the symbolic link b"},
        {"hard link outside", ArchiveKind::tarGz,
         {ArchiveEntry::hardLink("h", (dir.path() / "secret").string())}, "refusing h: a hard link to"},
        {"hard link up", ArchiveKind::tarGz, {ArchiveEntry::hardLink("h", "../secret")}, "which lies outside the folder"},
        {"hard link through a link", ArchiveKind::tarGz,
         {ArchiveEntry::symlink("up", dir.path().string()), ArchiveEntry::hardLink("h", "up/secret")},
         "passes through the symbolic link up"},
        {"FIFO", ArchiveKind::tarGz, {{ArchiveEntry::Kind::fifo, "pipe", {}, 0644}}, "refusing pipe: a FIFO"},
        {"FIFO in zip", ArchiveKind::zip,
         {ArchiveEntry::file("a", "x"), {ArchiveEntry::Kind::fifo, "sub/pipe", {}, 0644}},
         "refusing sub/pipe: a FIFO"},
        {"device", ArchiveKind::tarGz, {{ArchiveEntry::Kind::device, "null", {}, 0666}}, "refusing null: a device"},
        {"device in zip", ArchiveKind::zip, {{ArchiveEntry::Kind::device, "null", {}, 0666}}, "refusing null: a device"},
        {"set-user-ID", ArchiveKind::tarGz, {ArchiveEntry::file("su", "x", 04755)}, "refusing su: a set-ID file"},
        {"set-group-ID in zip", ArchiveKind::zip, {ArchiveEntry::file("sg", "x", 02755)}, "refusing sg: a set-ID file"},
        {"empty name", ArchiveKind::tarGz, {ArchiveEntry::file("", "x")}, "refusing an entry without a name"},
        {"the folder itself", ArchiveKind::tarGz, {ArchiveEntry::file(".", "x")}, "it names the folder itself"},
        {"control characters", ArchiveKind::tarGz, {ArchiveEntry::file("../\n", "x")}, "refusing ../\\n:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path staging = dir / "work" / "staging";
        fs::remove_all(dir / "work");
        fs::create_directories(staging);
        writeArchive(c.kind, dir / "work" / "archive", c.entries);
        // Taken after the archive is written, so the archive is on both sides of the comparison
        // and only unpacking can make a difference.
        const auto before = snapshot(dir.path());

        const UnpackResult result = unpackArchive(c.kind, dir / "work" / "archive", staging);
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;

        auto after = snapshot(dir.path());
        // Removes what is inside staging but keeps the folder itself, as "work/staging" lacks the
        // final slash. A refusal that deleted the folder would therefore show up as a difference.
        std::erase_if(after, [](const auto& node) { return node.first.starts_with("work/staging/"); });
        EXPECT_EQ(after, before);
        EXPECT_EQ(test::readFile(dir / "secret"), "kept");
        // A hard link to secret made inside staging would escape both checks above: its node was
        // just erased, and the content of secret would be unchanged. The file's link count would
        // give it away by being 2.
        struct stat info {};
        ASSERT_EQ(::stat((dir / "secret").c_str(), &info), 0);
        EXPECT_EQ(info.st_nlink, 1u);
    }
}

namespace {

// Reads a little-endian number by starting at its last, highest byte: 34 12 gives 0x12 and then
// 0x1234. The cast keeps bytes from 0x80 up from being sign-extended, and at() throws when the
// range runs past the end. A size above 8 would lose the highest bytes.
uint64_t readLe(const std::string& bytes, size_t at, size_t size) {
    uint64_t value = 0;
    for (size_t i = size; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}
// Overwrites bytes that must already be there, since operator[] neither grows the string nor
// checks the range. The size may be at most 8: a ninth byte would shift by 64, which is undefined.
void putLe(std::string& bytes, size_t at, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}
// Gives a field of its own for joining records together: le(45, 2) is the bytes 2d 00.
std::string le(uint64_t value, size_t size) {
    std::string bytes(size, '\0');
    putLe(bytes, 0, value, size);
    return bytes;
}

// The same zip as other tools write it: a comment after it, data in front (a
// self-extracting archive), or the Zip64 end records.
std::string zipVariant(const std::string& zip, const std::string& how) {
    // The end record is the last record of the zip passed in, so the search runs from the back.
    // The field offsets used below count from its signature.
    const size_t end = zip.rfind(std::string("PK\5\6", 4));
    std::string out = zip;
    if (how == "comment") {
        // The two bytes at offset 20 hold the comment's length: four signature bytes and " note"
        // make 9. As the comment starts with an end record's own signature, a reader that searches
        // backwards and takes the first match would stop at the wrong place.
        putLe(out, end + 20, 9, 2);
        out += "PK\5\6 note";
    } else if (how == "in front") {
        // The offsets inside the zip are left as they were, so each is now 1000 too small and a
        // reader has to work out the shift.
        out = std::string(1000, 'x') + zip;
    } else if (how == "zip64") {
        const uint64_t entries = readLe(zip, end + 10, 2);
        // The 44 counts the bytes that follow the size field: 2 + 2 + 8 + 8 + 8 + 8 + 8. Entry
        // count, directory size and directory offset are taken over from the classic end record,
        // so both forms describe the same directory.
        const std::string record = std::string("PK\6\6", 4) + le(44, 8) + le(0x031e, 2) + le(45, 2) + le(0, 8) +
                                   le(entries, 8) + le(entries, 8) + le(readLe(zip, end + 12, 4), 8) +
                                   le(readLe(zip, end + 16, 4), 8);
        // The Zip64 record is placed where the classic end record stood, so the locator gives end
        // as its offset.
        const std::string locator = std::string("PK\6\7", 4) + le(0, 4) + le(end, 8) + le(1, 4);
        std::string last = zip.substr(end);
        // Fields filled with ones tell a reader that the real values are in the Zip64 record. Both
        // entry counts, the directory's size and its offset are replaced, so nothing usable is
        // left in the classic record.
        putLe(last, 8, 0xffff, 2);
        putLe(last, 10, 0xffff, 2);
        putLe(last, 12, 0xffffffff, 4);
        putLe(last, 16, 0xffffffff, 4);
        out = zip.substr(0, end) + record + locator + last;
    }
    return out;
}

}  // namespace

TEST(Unpack, AZipsFifoIsFoundWhereverItsDirectoryLies) {
    TempDir dir;
    writeArchive(ArchiveKind::zip, dir / "plain.zip", {ArchiveEntry::file("a", "x")});
    writeArchive(ArchiveKind::zip, dir / "fifo.zip",
                 {ArchiveEntry::file("a", "x"), {ArchiveEntry::Kind::fifo, "pipe", {}, 0644},
                  ArchiveEntry::file("b", "y")});
    for (const char* how : {"as written", "comment", "in front", "zip64"}) {
        SCOPED_TRACE(how);
        fs::remove_all(dir / "staging");
        fs::create_directory(dir / "staging");
        test::writeFile(dir / "variant.zip", zipVariant(test::readFile(dir / "plain.zip"), how));
        // The same form without the FIFO has to unpack. This shows that the refusal further down
        // comes from the FIFO and not from a form that cannot be read.
        const UnpackResult plain = unpackArchive(ArchiveKind::zip, dir / "variant.zip", dir / "staging");
        ASSERT_TRUE(plain.ok) << plain.message;
        EXPECT_EQ(test::readFile(dir / "staging/a"), "x");

        fs::remove_all(dir / "staging");
        fs::create_directory(dir / "staging");
        test::writeFile(dir / "variant.zip", zipVariant(test::readFile(dir / "fifo.zip"), how));
        const UnpackResult fifo = unpackArchive(ArchiveKind::zip, dir / "variant.zip", dir / "staging");
        EXPECT_FALSE(fifo.ok);
        EXPECT_EQ(fifo.message, "refusing pipe: a FIFO");
        // The file a stands before the FIFO in the archive, so an empty folder shows that it was
        // not left behind either.
        EXPECT_TRUE(fs::is_empty(dir / "staging"));
    }
}

namespace {

// a, then "pipe" (a FIFO, or an empty file), then b, written in one of the
// forms whose directory a reader may find elsewhere than where it lies.
std::string craftedZip(std::string_view form, bool fifo) {
    RawZip zip;
    // The leading octal digits give the file type: 0010000 is a FIFO and 0100000 a regular file.
    // The permissions are 0644 both times, so the type is the only difference between the two zips
    // of a form.
    RawZip::Entry pipe{.name = "pipe", .mode = fifo ? 0010644u : 0100644u};
    // Under its directory name the entry looks like a resource fork to be dropped, while its own
    // header calls it pipe. A check that skips __MACOSX/ by the directory name would miss a FIFO
    // that is then unpacked as pipe.
    if (form == "__MACOSX/ in the directory, another name in the local header") {
        pipe.name = "__MACOSX/pipe";
        pipe.localName = "pipe";
    } else if (form == "__MACOSX/ in the directory, another name in a Unicode Path field") {
        pipe.name = "__MACOSX/pipe";
        pipe.localExtra = RawZip::unicodePathField(pipe.name, "pipe");
    }
    zip.add({.name = "a", .data = "x"}).add(pipe).add({.name = "b", .data = "y"});
    if (form == "Zip64 record naming another directory") {
        // Two directories are written: clean lists the entries at 0 and 2, which are a and b, and
        // all lists pipe as well. The Zip64 record names all and the classic one clean, so a check
        // that reads only the classic record never sees the FIFO.
        const RawZip::Span clean = zip.directory({0, 2});
        const RawZip::Span all = zip.directory();
        zip.end64(all).end(clean);
    } else if (form == "Zip64 directory size of 2^63") {
        const RawZip::Span all = zip.directory();
        // 2^63 is one more than a signed 64-bit number can hold, so arithmetic on it can turn
        // negative or wrap around. The classic fields are filled with ones to send the reader to
        // the Zip64 record.
        zip.end64(all.entries, uint64_t{1} << 63, all.offset).end(0xffff, 0xffffffff, 0xffffffff);
    } else {
        const RawZip::Span all = zip.directory();
        // Here the classic record keeps its real values too, so the two records agree and the zip
        // without the FIFO unpacks.
        if (form == "Zip64 record, the end record's fields kept") zip.end64(all);
        const uint16_t entries = form == "end record counts 1 of 3"                     ? 1
                                 : form.starts_with("end record counts 0")              ? 0
                                 : form == "end record counts 0xffff, no Zip64 record" ? 0xffff
                                                                                        : all.entries;
        zip.end(entries, static_cast<uint32_t>(all.size), static_cast<uint32_t>(all.offset));
    }
    // The data goes in front after all offsets are written, which leaves them 1000 too small, as
    // in zipVariant.
    if (form == "end record counts 0, data in front") return std::string(1000, 'x') + zip.bytes();
    return zip.bytes();
}

}  // namespace

// libarchive reads a zip's FIFO as an empty file, and reads entries up to the
// next end record whatever the end record counts, the Zip64 record's
// directory over the classic one, and names from the entries' own headers.
TEST(Unpack, AZipsFifoIsRefusedWhateverItsDirectorySays) {
    TempDir dir;
    struct Case {
        const char* form;
        bool plainUnpacks;     // the same zip without the FIFO
        const char* refusal;   // of the FIFO
    };
    // Where plainUnpacks is false the two end records, or the Zip64 record's own figures,
    // contradict each other. Such a zip is refused as a whole, so its message is about the
    // directory and does not mention the FIFO.
    const std::vector<Case> cases = {
        {"as written", true, "refusing pipe: a FIFO"},
        {"end record counts 1 of 3", true, "refusing pipe: a FIFO"},
        {"end record counts 0", true, "refusing pipe: a FIFO"},
        {"end record counts 0, data in front", true, "refusing pipe: a FIFO"},
        // As zips of 65 535 entries or more are written without Zip64.
        {"end record counts 0xffff, no Zip64 record", true, "refusing pipe: a FIFO"},
        {"Zip64 record, the end record's fields kept", true, "refusing pipe: a FIFO"},
        {"Zip64 record naming another directory", false,
         "refusing the zip: its two end records name different directories"},
        {"Zip64 directory size of 2^63", false,
         "refusing the zip: its directory does not end where its Zip64 end record stands"},
        {"__MACOSX/ in the directory, another name in the local header", true, "refusing __MACOSX/pipe: a FIFO"},
        {"__MACOSX/ in the directory, another name in a Unicode Path field", true, "refusing __MACOSX/pipe: a FIFO"},
    };
    const fs::path staging = dir / "staging";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        fs::remove_all(staging);
        fs::create_directory(staging);
        test::writeFile(dir / "plain.zip", craftedZip(c.form, false));
        const UnpackResult plain = unpackArchive(ArchiveKind::zip, dir / "plain.zip", staging);
        if (c.plainUnpacks) {
            ASSERT_TRUE(plain.ok) << plain.message;
            // pipe appears under this name in the __MACOSX/ forms as well, because the name in the
            // entry's own header is the one unpacked.
            EXPECT_EQ(snapshot(staging), (std::map<std::string, Node>{{"a", {'f', "x"}}, {"pipe", {'f', ""}},
                                                                      {"b", {'f', "y"}}}));
        } else {
            EXPECT_FALSE(plain.ok);
            EXPECT_TRUE(fs::is_empty(staging));
        }

        fs::remove_all(staging);
        fs::create_directory(staging);
        test::writeFile(dir / "fifo.zip", craftedZip(c.form, true));
        const UnpackResult fifo = unpackArchive(ArchiveKind::zip, dir / "fifo.zip", staging);
        EXPECT_FALSE(fifo.ok);
        // The whole message is compared. For the __MACOSX/ forms it gives the name from the
        // directory, although the same entry without the FIFO type unpacks as pipe.
        EXPECT_EQ(fifo.message, c.refusal);
        EXPECT_TRUE(fs::is_empty(staging));
    }
}

// As the Mac's own tools write one: resource forks under __MACOSX/, sizes
// after the data, an application's links.
TEST(Unpack, AZipMadeOnAMacUnpacksWithoutItsResourceForks) {
    TempDir dir;
    RawZip zip;
    for (const RawZip::Entry& entry : std::vector<RawZip::Entry>{
             {.name = "Kestro.app/", .mode = 040755},
             {.name = "Kestro.app/Contents/", .mode = 040755},
             {.name = "Kestro.app/Contents/MacOS/", .mode = 040755},
             {.name = "Kestro.app/Contents/MacOS/Kestro", .mode = 0100755, .data = "#!/bin/sh\n"},
             {.name = "Kestro.app/Contents/Frameworks/A.framework/Versions/A/A", .mode = 0100755, .data = "code"},
             {.name = "Kestro.app/Contents/Frameworks/A.framework/Versions/Current", .mode = 0120755, .data = "A"},
             {.name = "__MACOSX/", .mode = 040775},
             {.name = "__MACOSX/Kestro.app/", .mode = 040775},
             {.name = "__MACOSX/Kestro.app/Contents/MacOS/._Kestro", .mode = 0100755, .data = "\x00\x05\x16\x07 fork"},
             {.name = "__MACOSX/Kestro.app/Contents/Frameworks/A.framework/Versions/._Current",
              .mode = 0120755,
              .data = "fork"},
         }) {
        RawZip::Entry written = entry;
        // Masking with 0170000 leaves the file type: 040755 gives 040000, a folder, while 0100755
        // and the link's 0120755 give other values. So files and links get their sizes after the
        // data, and folders, which have no data, do not.
        written.descriptor = (entry.mode & 0170000) != 040000;
        zip.add(written);
    }
    zip.end(zip.directory());
    test::writeFile(dir / "mac.zip", zip.bytes());
    fs::create_directory(dir / "staging");
    const UnpackResult result = unpackArchive(ArchiveKind::zip, dir / "mac.zip", dir / "staging");
    ASSERT_TRUE(result.ok) << result.message;
    // Two of the entries under __MACOSX/ are folders and one has a link's mode, so dropping has to
    // go by the path and not by the kind of entry.
    EXPECT_FALSE(fs::exists(dir / "staging/__MACOSX"));
    EXPECT_EQ(test::readFile(dir / "staging/Kestro.app/Contents/MacOS/Kestro"), "#!/bin/sh\n");
    // Reads the link itself, as opening the path would follow it to the file or folder it names.
    EXPECT_EQ(fs::read_symlink(dir / "staging/Kestro.app/Contents/Frameworks/A.framework/Versions/Current"), "A");
    // Only the owner's execute bit is compared, so the result does not depend on what the umask
    // takes from group and others.
    EXPECT_EQ(fs::status(dir / "staging/Kestro.app/Contents/MacOS/Kestro").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
}

TEST(Unpack, DamagedOrMissingArchivesAndDestinationsFail) {
    TempDir dir;
    fs::create_directory(dir / "staging");
    writeArchive(ArchiveKind::tarGz, dir / "good.tar.gz", {ArchiveEntry::file("big", std::string(200000, 'x'))});
    const std::string good = test::readFile(dir / "good.tar.gz");
    // The cut is made in the compressed bytes, so the archive starts out valid and breaks off
    // while the one large file is being read.
    test::writeFile(dir / "cut.tar.gz", good.substr(0, good.size() / 2));
    test::writeFile(dir / "text.tar.gz", "this is not an archive");
    ASSERT_EQ(::mkfifo((dir / "fifo.tar.gz").c_str(), 0600), 0);  // nobody writes to it: never waited on

    struct Case {
        fs::path archive;
        ArchiveKind kind;
        fs::path dest;
        const char* message;
    };
    // The kind given may disagree with the content: good.tar.gz passed as a zip has to fail, not
    // be recognised for the tar it is. The last case has a good archive and fails on its
    // destination alone.
    const std::vector<Case> cases = {
        {dir / "cut.tar.gz", ArchiveKind::tarGz, dir / "staging", ""},
        {dir / "text.tar.gz", ArchiveKind::tarGz, dir / "staging", ""},
        {dir / "text.tar.gz", ArchiveKind::zip, dir / "staging", ""},
        {dir / "good.tar.gz", ArchiveKind::zip, dir / "staging", ""},
        {dir / "missing.tar.gz", ArchiveKind::tarGz, dir / "staging", "Could not read"},
        {dir / "fifo.tar.gz", ArchiveKind::tarGz, dir / "staging", "not a regular file"},
        {dir / "good.tar.gz", ArchiveKind::tarGz, dir / "no-such-folder", "Could not open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive.string() + " into " + c.dest.string());
        const UnpackResult result = unpackArchive(c.kind, c.archive, c.dest);
        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(result.message.empty());
        EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
        // The message has to stay on one line.
        EXPECT_EQ(result.message.find('\n'), std::string::npos);
    }
}

TEST(Unpack, OnlyFilesReachedThroughRealFoldersCountAsUnpacked) {
    TempDir dir;
    test::writeFile(dir / "outside" / "file", "outside\n");
    const fs::path staging = dir / "staging", archive = dir / "a.tar.gz";
    fs::create_directories(staging);
    writeArchive(ArchiveKind::tarGz, archive,
                 {ArchiveEntry::file("bin/tool", "tool\n", 0755), ArchiveEntry::folder("empty"),
                  ArchiveEntry::symlink("link", (dir / "outside" / "file").string()),
                  ArchiveEntry::symlink("linked", (dir / "outside").string()), ArchiveEntry::symlink("up", "..")});
    // Links that lead out of staging unpack without complaint as long as no later entry passes
    // through them, so isUnpackedFile has to deal with them afterwards.
    ASSERT_TRUE(unpackArchive(ArchiveKind::tarGz, archive, staging).ok);
    // Existence alone would not do as a test: link, linked/file, up/outside/file, ../outside/file
    // and the absolute path all lead to the real file outside. Spelling is forgiven, as in
    // ./bin//tool, but folders do not count and neither does anything reached through a link or
    // outside staging.
    const std::map<std::string, bool> cases{
        {"bin/tool", true},     {"./bin//tool", true},   {"bin", false},        {"empty", false},
        {"missing", false},     {"link", false},         {"linked/file", false}, {"up/outside/file", false},
        {"../outside/file", false}, {(dir / "outside" / "file").string(), false}, {"", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(isUnpackedFile(staging, name), expected) << name;
}

namespace {

// Staging left as it came: nothing in it.
bool emptyFolder(const fs::path& folder) { return fs::is_directory(folder) && fs::is_empty(folder); }

}  // namespace

TEST_P(UnpackKinds, StopsPastItsByteLimitAndLeavesNothing) {
    TempDir dir;
    // The first number limits the unpacked bytes, 65536 here, and the second the entries.
    const UnpackLimits limits{64 * 1024, 1000};
    struct Case {
        const char* what;
        std::vector<ArchiveEntry> entries;
    };
    std::vector<ArchiveEntry> many;
    for (int i = 0; i < 20; ++i) many.push_back(ArchiveEntry::file("part" + std::to_string(i), std::string(4000, 'p')));
    // Each case passes 65536 in its own way. The zeros are 1048576 bytes in one file and compress
    // to very little, so the archive's size gives no warning. The 20 parts of 4000 bytes make
    // 80000 and cross the limit at the seventeenth, 68000. The two large files make 70000, though
    // either alone would fit.
    const std::vector<Case> cases = {
        {"one file of zeros", {ArchiveEntry::file("first", "1"), ArchiveEntry::file("zeros", std::string(1 << 20, '\0'))}},
        {"many files adding up", many},
        {"two large files", {ArchiveEntry::file("a", std::string(40000, 'a')), ArchiveEntry::file("b", std::string(30000, 'b'))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path staging = dir / "staging";
        fs::remove_all(staging);
        fs::create_directory(staging);
        writeArchive(GetParam(), dir / "bomb", c.entries);
        const UnpackResult result = unpackArchive(GetParam(), dir / "bomb", staging, limits);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, "the archive unpacks to more than 65536 bytes");
        // Files that were within the limit, such as first or the early parts, must not remain
        // either.
        EXPECT_TRUE(emptyFolder(staging));
    }
    // Up to the limit it unpacks.
    fs::remove_all(dir / "staging");
    fs::create_directory(dir / "staging");
    // Twice 32768 is exactly 65536, so reaching the limit is allowed and only going past it fails.
    writeArchive(GetParam(), dir / "fits", {ArchiveEntry::file("a", std::string(32768, 'a')), ArchiveEntry::file("b", std::string(32768, 'b'))});
    EXPECT_TRUE(unpackArchive(GetParam(), dir / "fits", dir / "staging", limits).ok);
    EXPECT_EQ(fs::file_size(dir / "staging" / "b"), 32768u);
}

TEST_P(UnpackKinds, StopsPastItsEntryLimitAndLeavesNothing) {
    TempDir dir;
    std::vector<ArchiveEntry> entries;
    // Three times the limit: no more than the limit is unpacked however many there are.
    for (int i = 0; i < 3000; ++i) entries.push_back(ArchiveEntry::file("f/" + std::to_string(i), ""));
    writeArchive(GetParam(), dir / "many", entries);
    fs::create_directory(dir / "staging");
    const UnpackResult result = unpackArchive(GetParam(), dir / "many", dir / "staging", {1 << 20, 1000});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "the archive holds more than 1000 entries");
    EXPECT_TRUE(emptyFolder(dir / "staging"));

    // Exactly 1000 entries pass. The folder f has no entry in the list and is made on the way, so
    // it does not count towards the limit. Staging can be used again because the check above found
    // it empty.
    entries.resize(1000);
    writeArchive(GetParam(), dir / "enough", entries);
    EXPECT_TRUE(unpackArchive(GetParam(), dir / "enough", dir / "staging", {1 << 20, 1000}).ok);
}

TEST_P(UnpackKinds, ReadsUtf8NamesInTheCLocale) {
    TempDir dir;
    const std::string name = "caf\xC3\xA9-\xE6\xBC\xA2.txt";  // "café-漢.txt"
    writeArchive(GetParam(), dir / "named", {ArchiveEntry::file("d\xC3\xA9j\xC3\xA0/" + name, "bonjour")});
    if (GetParam() == ArchiveKind::zip) {
        // Makes sure the archive really marks its names as UTF-8, so the test does not depend on a
        // reader's guess. The flags are bytes 6 and 7 of the first header, low byte first, and bit
        // 11 is therefore 0x08 in byte 7.
        const std::string bytes = test::readFile(dir / "named");
        ASSERT_GT(bytes.size(), 8u);
        EXPECT_TRUE(static_cast<unsigned char>(bytes[7]) & 0x08) << "the zip's UTF-8 flag";
    }
    fs::create_directory(dir / "staging");
    // This thread reads in the C locale, whatever the process was started with.
    const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    ASSERT_TRUE(c);
    // uselocale changes the calling thread only and returns the locale it had. No ASSERT may stand
    // between here and the restoring call, since it would return early and leave the thread in the
    // C locale. The thread must also be switched back before c is freed, because a locale in use
    // may not be freed.
    const locale_t before = ::uselocale(c);
    const UnpackResult result = unpackArchive(GetParam(), dir / "named", dir / "staging");
    ::uselocale(before);
    ::freelocale(c);
    EXPECT_TRUE(result.ok) << result.message;
    // The file is looked up by the same UTF-8 bytes, so a name that was converted or had
    // characters replaced on the way would not be found.
    EXPECT_EQ(test::readFile(dir / "staging" / ("d\xC3\xA9j\xC3\xA0/" + name)), "bonjour");
}
