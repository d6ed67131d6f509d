// Unpacking without running: what lands where, with which mode, and what is
// refused because it would put something outside the directory.
#include "payload_extract.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "pack_fixture.hpp"
#include "payload_format.hpp"

namespace {

namespace fs = std::filesystem;
using molvex::ExtractStatus;
using molvex::test::mode_of;
using molvex::test::Payload;
using molvex::test::read_file;
using molvex::test::TempDir;
using molvex::test::UmaskGuard;

// Keeps the status and the message of one unpacking together, so that a test can still compare
// both after the directory's descriptor is closed.
struct Unpacked {
    ExtractStatus status;
    std::string err;
};

// Unpacks `bytes` into `dir`, which must exist. The payload sits in a buffer
// of exactly its size, so that the address sanitizer sees any stray read.
Unpacked unpack(const std::string& bytes, const fs::path& dir) {
    std::vector<unsigned char> exact(bytes.begin(), bytes.end());
    // O_DIRECTORY makes the open fail on anything but a directory, so a wrong `dir` shows here and
    // not as a puzzling extraction error.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so do not
    // compile in a function that returns Unpacked.
    EXPECT_GE(fd, 0);
    Unpacked result;
    // The directory goes in twice, as an open descriptor and as a path; the messages expected
    // below spell it as that path.
    result.status = molvex::extract_payload_into(exact, fd, dir, &result.err);
    ::close(fd);
    return result;
}

TEST(PayloadExtract, PlacesEntriesAsTheLauncherDoes) {
    TempDir dir;
    Payload payload;
    // One payload holds all the entries because their order matters: several share a name, and the
    // later one must cope with what the earlier one left. In the flags byte 0x01 stands for
    // execute and 0x02 for a link, so 0xFC sets neither and gives a plain file, while 0x03 sets
    // both and gives a link.
    payload.file("bin/app", "#!/bin/sh\n", ENTRY_FLAG_EXECUTABLE)
        .file("a//b/./c", "spelled oddly")              // the launcher's path has the same effect
        .file("same", "first version, longer")          // a later entry of the same name wins
        .file("same", "second", ENTRY_FLAG_EXECUTABLE)  // and is truncated, not appended to
        .file("keeps", "executable", ENTRY_FLAG_EXECUTABLE)
        .file("keeps", "rewritten")  // the mode stays as the earlier entry left it
        .file("gone", "replaced by a link")
        .link("gone", "bin/app")
        .link("dangling", "../../nowhere")  // never resolved
        .file("flags", "other bits are ignored", 0xFC)
        .link("linkflags", "same", 0x03)  // the link bit decides the kind
        .link("twice", "gone")
        .link("twice", "same")  // a link replaces a link
        .file("big", std::string(3 * 1024 * 1024 + 5, 'z'))
        .file("empty", "");
    {
        // File modes depend on the process's umask, so it is fixed for the unpacking: 0666 under
        // 022 gives 0644. The braces end the guard's scope before the checks.
        UmaskGuard usual(022);
        Unpacked result = unpack(payload.bytes(), dir.path());
        ASSERT_EQ(result.status, ExtractStatus::ok) << result.err;
    }
    const fs::path& d = dir.path();
    EXPECT_EQ(read_file(d / "bin/app"), "#!/bin/sh\n");
    EXPECT_EQ(read_file(d / "a/b/c"), "spelled oddly");
    EXPECT_EQ(read_file(d / "same"), "second");
    // read_symlink returns the stored text without following it, which is why the dangling link
    // can be checked in the same way.
    EXPECT_EQ(fs::read_symlink(d / "gone"), "bin/app");
    EXPECT_EQ(fs::read_symlink(d / "dangling"), "../../nowhere");
    EXPECT_EQ(fs::read_symlink(d / "linkflags"), "same");
    EXPECT_EQ(fs::read_symlink(d / "twice"), "same");
    EXPECT_EQ(read_file(d / "big"), std::string(3 * 1024 * 1024 + 5, 'z'));
    EXPECT_TRUE(fs::is_regular_file(d / "empty"));
    EXPECT_EQ(fs::file_size(d / "empty"), 0u);

    // Directories that exist only because an entry's name implies them get 0700, narrower than the
    // 0755 that a mkdir with 0777 would give under this umask.
    EXPECT_EQ(mode_of(d / "bin"), 0700u);
    EXPECT_EQ(mode_of(d / "a/b"), 0700u);
    EXPECT_EQ(mode_of(d / "bin/app"), 0755u);
    // The second entry's execute flag adds permission to a file that the first entry made without
    // it. "keeps" below is the reverse: a later entry without the flag takes nothing away.
    EXPECT_EQ(mode_of(d / "same"), 0755u);
    EXPECT_EQ(read_file(d / "keeps"), "rewritten");
    EXPECT_EQ(mode_of(d / "keeps"), 0755u);
    EXPECT_EQ(mode_of(d / "flags"), 0644u);
}

TEST(PayloadExtract, ExecuteForGroupAndOthersFollowsTheirReadPermission) {
    struct Case {
        mode_t umask;
        unsigned file, executable, directory;
    };
    // Execute is added only where read is granted. Under 027 a file gets 0666 & ~027 = 0640, and
    // execute for owner and group makes it 0750. Under 044 it gets 0622: group and others may
    // write but not read, so only the owner gains execute and the result is 0722, where masking
    // 0777 would give 0733.
    for (Case c : {Case{022, 0644, 0755, 0700}, Case{027, 0640, 0750, 0700}, Case{077, 0600, 0700, 0700},
                   Case{0, 0666, 0777, 0700}, Case{044, 0622, 0722, 0700}}) {
        // Made before the guard below, so that the unusual umask covers the unpacking and not the
        // making of this directory.
        TempDir dir;
        {
            UmaskGuard mask(c.umask);
            Unpacked result = unpack(
                Payload().file("d/run", "x", ENTRY_FLAG_EXECUTABLE).file("d/data", "y").bytes(), dir.path());
            ASSERT_EQ(result.status, ExtractStatus::ok) << result.err;
        }
        EXPECT_EQ(mode_of(dir.path() / "d/data"), c.file) << "umask " << std::oct << c.umask;
        EXPECT_EQ(mode_of(dir.path() / "d/run"), c.executable) << "umask " << std::oct << c.umask;
        EXPECT_EQ(mode_of(dir.path() / "d"), c.directory) << "umask " << std::oct << c.umask;
    }
}

// Refusals. Each payload is made for `x`, a directory beside the one
// unpacked into that an escape would write into; in messages, {D} stands
// for the directory unpacked into and {X} for `x`.
struct Refusal {
    // Also becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores, as gtest demands.
    const char* label;
    // A function and not ready bytes, because the path of `x` is known only once the test has made
    // its temporary directory.
    std::function<std::string(const std::string& outside)> payload;
    ExtractStatus status;
    std::string message;
    // Entries that exist after the refusal, below {D}: a refusal that
    // is found while unpacking leaves what came before.
    std::vector<std::string> left = {};
    // What stands in {D} before the unpacking, which it did not make.
    std::function<void(const fs::path& dir, const fs::path& outside)> plant = {};
};

// gtest finds this by argument-dependent lookup when it prints a parameter; without it a failure
// would show the struct as raw bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.label; }

class ExtractRefused : public testing::TestWithParam<Refusal> {};

std::string expand(std::string text, const fs::path& dir, const fs::path& outside) {
    for (auto [placeholder, value] : {std::pair{"{D}", dir.string()}, std::pair{"{X}", outside.string()}}) {
        // The search starts from the beginning after each replacement and stops when nothing is
        // found, so the paths put in must not contain a placeholder themselves.
        for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;) {
            text.replace(at, std::string_view(placeholder).size(), value);
        }
    }
    return text;
}

TEST_P(ExtractRefused, AndNothingLandsOutside) {
    const Refusal& c = GetParam();
    TempDir work;
    // The two are siblings, and the DotDotComponent case relies on the name "outside": from `dir`,
    // a/../../outside/victim climbs to `work` and comes down at the victim. Rename one and the
    // other must follow.
    fs::path dir = work.path() / "dir", outside = work.path() / "outside";
    fs::create_directories(dir);
    fs::create_directories(outside);
    // The victim catches both kinds of escape: a new file beside it changes the listing, and a
    // write into it changes its contents.
    molvex::test::write_file(outside / "victim", "untouched");
    // Most cases leave `plant` empty, and calling an empty std::function throws. Planting has to
    // come before the unpacking, which must find these objects already in place.
    if (c.plant) c.plant(dir, outside);

    Unpacked result = unpack(c.payload(outside.string()), dir);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, expand(c.message, dir, outside));
    EXPECT_EQ(molvex::test::list_directory(outside), std::vector<std::string>{"victim"});
    EXPECT_EQ(read_file(outside / "victim"), "untouched");
    // The listing shows when a refusal happens. A bad name leaves nothing, even with a good "app"
    // entry ahead of it, so names are judged before the first entry is placed. Writing through a
    // link is noticed only on reaching that entry, so the earlier ones stay. Only the top level is
    // listed: a/b shows as "a".
    EXPECT_EQ(molvex::test::list_directory(dir), c.left);
}

// 27 bytes: header 3, name 4, flags 1, size 8, data 2, terminator 1, length field 8. Cutting off
// 3, as the Damaged case does, leaves 5 bytes of the length field, which starts at offset 19.
const std::string FINE = Payload().file("app", "#!").bytes();

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractRefused,
    testing::Values(
        Refusal{"AbsoluteName",
                [](const std::string& x) {
                    return Payload().file("app", "#!").file(x + "/victim", "overwritten").bytes();
                },
                ExtractStatus::bad_input,
                "entry '{X}/victim' cannot be unpacked into '{D}': its name is absolute"},
        Refusal{
            "DotDotComponent",
            [](const std::string&) {
                return Payload().file("app", "#!").file("a/../../outside/victim", "overwritten").bytes();
            },
            ExtractStatus::bad_input,
            "entry 'a/../../outside/victim' cannot be unpacked into '{D}': its name has a '..' component"},
        Refusal{"DotDotAlone", [](const std::string&) { return Payload().file("..", "x").bytes(); },
                ExtractStatus::bad_input,
                "entry '..' cannot be unpacked into '{D}': its name has a '..' component"},
        Refusal{"NoFileName", [](const std::string&) { return Payload().file("a/.", "x").bytes(); },
                ExtractStatus::bad_input,
                "entry 'a/.' cannot be unpacked into '{D}': its name ends in no file name"},
        Refusal{"EmptyLinkTarget", [](const std::string&) { return Payload().link("l", "").bytes(); },
                ExtractStatus::bad_input,
                "entry 'l' cannot be unpacked into '{D}': it is a link with an empty target"},
        Refusal{
            "WriteThroughALinkedDirectory",
            [](const std::string& x) {
                // A link that points outside is acceptable in itself, as "dangling" shows above;
                // the refusal comes with the entry that would go through it to x/victim.
                return Payload().file("app", "#!").link("l", x).file("l/victim", "overwritten").bytes();
            },
            ExtractStatus::bad_input,
            "entry 'l/victim' would be written through the symbolic link '{D}/l' that an earlier entry made",
            {"app", "l"}},
        Refusal{"WriteThroughALinkedDirectoryDeeper",
                [](const std::string& x) {
                    // Here the link is neither the first component nor the file's direct parent,
                    // so each directory on the way has to be checked.
                    return Payload().link("a/b", x).file("a/b/c/victim", "overwritten").bytes();
                },
                ExtractStatus::bad_input,
                "entry 'a/b/c/victim' would be written through the symbolic link '{D}/a/b' that an earlier "
                "entry made",
                {"a"}},
        Refusal{"WriteThroughALinkedFile",
                [](const std::string& x) {
                    // The link is the last component itself. A link entry may replace an earlier
                    // link, but a file entry at that name is refused, since opening it through the
                    // link would truncate the victim.
                    return Payload().link("l", x + "/victim").file("l", "overwritten").bytes();
                },
                ExtractStatus::bad_input,
                "entry 'l' would be written through the symbolic link '{D}/l' that an earlier entry made",
                {"l"}},
        Refusal{
            "FileWhereADirectoryIsNeeded",
            [](const std::string&) { return Payload().file("x", "a file").file("x/y", "under it").bytes(); },
            ExtractStatus::bad_input,
            "cannot enter the directory '{D}/x': Not a directory",
            {"x"}},
        Refusal{"DirectoryWhereAFileIsNeeded",
                [](const std::string&) { return Payload().file("x/y", "").file("x", "").bytes(); },
                ExtractStatus::bad_input,
                "cannot create the file '{D}/x': Is a directory",
                {"x"}},
        // Found where an entry goes, not made by this unpacking: never
        // opened (a FIFO would block the open), replaced or followed.
        Refusal{"FifoAtAFilesName",
                [](const std::string&) { return Payload().file("app", "#!").file("fifo", "data").bytes(); },
                ExtractStatus::bad_input,
                "entry 'fifo' cannot be unpacked: '{D}/fifo' is a FIFO that this extraction did not make",
                {"app", "fifo"},
                [](const fs::path& dir, const fs::path&) {
                    // A failed ASSERT leaves only this lambda, not the test that called it.
                    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
                }},
        Refusal{
            "FileAtAFilesName",
            [](const std::string&) { return Payload().file("app", "#!").file("file", "data").bytes(); },
            ExtractStatus::bad_input,
            "entry 'file' cannot be unpacked: '{D}/file' is a file that this extraction did not make",
            {"app", "file"},
            [](const fs::path& dir, const fs::path&) { molvex::test::write_file(dir / "file", "not ours"); }},
        Refusal{"LinkAtALinksName",
                [](const std::string&) { return Payload().link("l", "somewhere").bytes(); },
                ExtractStatus::bad_input,
                "entry 'l' cannot be unpacked: '{D}/l' is a symbolic link that this extraction did not make",
                {"l"},
                [](const fs::path& dir, const fs::path& x) { fs::create_symlink(x / "victim", dir / "l"); }},
        Refusal{"LinkOnTheWay",
                [](const std::string&) { return Payload().file("l/victim", "overwritten").bytes(); },
                ExtractStatus::bad_input,
                "entry 'l/victim' cannot be unpacked: '{D}/l' is a symbolic link that this extraction did "
                "not make",
                {"l"},
                [](const fs::path& dir, const fs::path& x) { fs::create_directory_symlink(x, dir / "l"); }},
        Refusal{"Damaged", [](const std::string&) { return FINE.substr(0, FINE.size() - 3); },
                ExtractStatus::bad_input,
                "damaged payload: offset 19: the payload ends inside the length field (5 of 8 bytes)"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.label); });

}  // namespace
