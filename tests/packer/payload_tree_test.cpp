// From a directory tree to payload bytes: which entries, in which order,
// with which flags, and the bytes written for them.
#include "payload_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "payload_format.hpp"
#include "payload_writer.hpp"

namespace {

namespace fs = std::filesystem;
using molvex::TreeEntry;
using molvex::test::TempDir;

// The mode is set after writing, by a call that the umask does not affect; the mode a file is
// created with would depend on who runs the tests.
void make_file(const fs::path& path, const std::string& contents, fs::perms mode) {
    fs::create_directories(path.parent_path());
    molvex::test::write_file(path, contents);
    fs::permissions(path, mode);
}

// The target is stored as text and need not exist, which the dangling cases rely on.
void make_link(const fs::path& path, const std::string& target) {
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
}

// fs::perms is a scoped enumeration, so an octal mode needs the cast.
constexpr fs::perms EXECUTABLE = static_cast<fs::perms>(0755);
constexpr fs::perms PLAIN = static_cast<fs::perms>(0644);

// Drops the warnings; tests that look at them call read_tree() themselves. Without a `main_name`
// the tree must hold something to start by itself, which is why so many tests below create an
// executable "app" that they hardly mention again.
std::vector<TreeEntry> collect(const fs::path& root, const std::optional<std::string>& main_name = {}) {
    std::vector<TreeEntry> entries;
    std::vector<std::string> warnings;
    std::string err;
    EXPECT_EQ(molvex::collect_payload_entries(root, main_name, std::nullopt, &entries, &warnings, &err),
              molvex::TreeStatus::ok)
        << err;
    return entries;
}

// Writes the payload and reads it back whole. Callers pass a `scratch` directory apart from the
// tree, so that the output never lies among the files being packed.
std::string payload_bytes(const std::vector<TreeEntry>& entries, const fs::path& scratch) {
    fs::path out = scratch / "payload";
    std::string err;
    EXPECT_TRUE(molvex::write_payload_file(entries, out, &err)) << err;
    return molvex::test::read_file(out);
}

// name, flags, link target: what the order and flag checks look at.
struct Expected {
    std::string name;
    unsigned char flags;
    std::string link_target;
    // Lets whole vectors of Expected be compared, so that one check covers order, flags and
    // targets.
    bool operator==(const Expected&) const = default;
};

std::vector<Expected> summary(const std::vector<TreeEntry>& entries) {
    std::vector<Expected> out;
    for (const TreeEntry& e : entries) out.push_back({e.name, e.flags, e.link_target});
    return out;
}

// The flags are printed through int, since an unsigned char would be streamed as a character and 0
// or 1 would be invisible.
void PrintTo(const Expected& e, std::ostream* os) {
    *os << "{" << e.name << ", " << int(e.flags) << ", " << e.link_target << "}";
}

TEST(PayloadTree, SingleExecutableGivesTheDocumentedBytes) {
    TempDir tree, scratch;
    make_file(tree.path() / "run", "abc", EXECUTABLE);
    // The length field counts everything before itself: 3 + 4 + 1 + 8 + 3 + 1 = 20 = 0x14, stored
    // lowest byte first.
    const unsigned char expected[] = {
        0x4B, 0x41, 0x58,                                // header
        0x72, 0x75, 0x6E, 0x00,                          // name "run"
        0x01,                                            // flags
        0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // size
        0x61, 0x62, 0x63,                                // data
        0x00,                                            // terminator
        0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // length field
    };
    // The size is given explicitly because the expected bytes contain zeros, at which a string
    // built from the pointer alone would stop.
    EXPECT_EQ(payload_bytes(collect(tree.path()), scratch.path()),
              std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

// "B" (0x42) would sort before "app" (0x61), so finding "app" in front shows that the main entry
// is moved there and not merely sorted there. "a-b" before "a/b/c" shows that whole names are
// compared byte by byte, '-' being 0x2D and '/' 0x2F; sorting folder by folder would take
// everything under "a" first.
TEST(PayloadTree, MainFirstThenByteOrderWithOwnerExecuteAndLinksAsLinks) {
    TempDir tree;
    const fs::path& d = tree.path();
    make_file(d / "app", "main", EXECUTABLE);
    make_file(d / "B", "upper case sorts first", PLAIN);
    make_file(d / "a-b", "'-' sorts before '/'", PLAIN);
    make_file(d / "a/b/c", "deep", PLAIN);
    make_file(d / "a/z", "owner may run it", static_cast<fs::perms>(0700));
    // 0654 gives the owner read and write, the group read and execute, and others read.
    make_file(d / "a/group-only", "group execute alone does not count", static_cast<fs::perms>(0654));
    make_file(d / "lib/libx.so.1", "library", PLAIN);
    make_link(d / "lib/libx.so", "libx.so.1");
    make_link(d / "lib/missing", "../nowhere/at/all");  // dangling: stored all the same
    make_link(d / "linkdir", "a");                      // to a directory: stored, not followed
    make_file(d / "share/empty", "", PLAIN);
    make_file(d / "tools/run", "executable, but not directly in the tree", EXECUTABLE);
    // Holds no file, so it must leave no trace in the entries; the warning it causes is dropped by
    // collect().
    fs::create_directories(d / "empty/dir");

    std::vector<TreeEntry> entries = collect(d);
    std::vector<Expected> expected = {
        {"app", ENTRY_FLAG_EXECUTABLE, ""},
        {"B", 0, ""},
        {"a-b", 0, ""},
        {"a/b/c", 0, ""},
        {"a/group-only", 0, ""},
        {"a/z", ENTRY_FLAG_EXECUTABLE, ""},
        {"lib/libx.so", ENTRY_FLAG_LINK, "libx.so.1"},
        {"lib/libx.so.1", 0, ""},
        {"lib/missing", ENTRY_FLAG_LINK, "../nowhere/at/all"},
        {"linkdir", ENTRY_FLAG_LINK, "a"},
        {"share/empty", 0, ""},
        {"tools/run", ENTRY_FLAG_EXECUTABLE, ""},
    };
    EXPECT_EQ(summary(entries), expected);
    EXPECT_EQ(entries[0].size, 4u);
    // Index 10 is "share/empty" in the list above, so a name added before it moves this index.
    EXPECT_EQ(entries[10].size, 0u);
}

TEST(PayloadTree, NamedMainMovesToTheFrontAndBecomesExecutable) {
    TempDir tree;
    make_file(tree.path() / "a", "first by name", PLAIN);
    make_file(tree.path() / "bin/app", "not executable on disk", PLAIN);
    // With this file and "d", two executables lie directly in the tree, and neither is taken as
    // main once another file is named.
    make_file(tree.path() / "c", "", EXECUTABLE);
    make_file(tree.path() / "d", "", EXECUTABLE);

    // A spelling with "." and doubled separators names the same file.
    std::vector<TreeEntry> entries = collect(tree.path(), "./bin//app");
    // The entry carries the tidy name, not the spelling that was asked for. The main entry gets
    // the execute flag although the file on disk lacks it; the rest keep their sorted order and
    // their own flags.
    std::vector<Expected> expected = {
        {"bin/app", ENTRY_FLAG_EXECUTABLE, ""},
        {"a", 0, ""},
        {"c", ENTRY_FLAG_EXECUTABLE, ""},
        {"d", ENTRY_FLAG_EXECUTABLE, ""},
    };
    EXPECT_EQ(summary(entries), expected);
}

TEST(PayloadTree, WritesEntriesInGivenOrderWithLinkTargetsAndData) {
    TempDir tree, scratch;
    // "z/main" sorts last, so its place at the front can only come from being named as main.
    make_file(tree.path() / "z/main", "#!", EXECUTABLE);
    make_link(tree.path() / "a", "z/main");
    make_file(tree.path() / "m", std::string(3000000, 'x'), PLAIN);  // more than one buffer

    std::string bytes = payload_bytes(collect(tree.path(), "z/main"), scratch.path());
    molvex::test::Payload expected;
    expected.file("z/main", "#!", ENTRY_FLAG_EXECUTABLE)
        .link("a", "z/main")
        .file("m", std::string(3000000, 'x'));
    // EXPECT_TRUE and not EXPECT_EQ, so that a mismatch does not print two strings of three
    // million bytes.
    EXPECT_TRUE(bytes == expected.bytes());
}

TEST(PayloadTree, AFileThatChangedSinceTheTreeWasReadIsRefused) {
    TempDir tree, scratch;
    make_file(tree.path() / "app", "12345", EXECUTABLE);
    // The entries remember the size found now, 5 bytes. The file then grows to 6 and later shrinks
    // to 4, and both must be refused, because the size field in the payload comes ahead of the
    // data it describes.
    std::vector<TreeEntry> entries = collect(tree.path());
    std::string err;
    fs::path out = scratch.path() / "payload";

    molvex::test::write_file(tree.path() / "app", "123456");
    EXPECT_FALSE(molvex::write_payload_file(entries, out, &err));
    EXPECT_EQ(err,
              "'" + (tree.path() / "app").string() + "' changed while it was being packed (it had 5 bytes)");

    // Clears whatever the refused attempt may have left, so that the second one starts afresh;
    // fs::remove does not mind if there is nothing.
    fs::remove(out);
    molvex::test::write_file(tree.path() / "app", "1234");
    EXPECT_FALSE(molvex::write_payload_file(entries, out, &err));
    EXPECT_NE(err.find("changed while it was being packed"), std::string::npos) << err;
}

// What happens to lib/sub/data between the scan and the copy; the data
// that takes its place has the same size, so that only its identity or the
// way to it tells it apart.
struct Replacement {
    const char* label;
    // Runs between the scan and the copy, with the roots of the tree and of a second directory
    // that holds the substitute "data".
    std::function<void(const fs::path& tree, const fs::path& elsewhere)> act;
};

void PrintTo(const Replacement& c, std::ostream* os) { *os << c.label; }

class Replaced : public testing::TestWithParam<Replacement> {};

TEST_P(Replaced, SinceTheScanIsRefusedAsAChange) {
    TempDir tree, elsewhere, scratch;
    make_file(tree.path() / "app", "#!", EXECUTABLE);
    make_file(tree.path() / "lib/sub/data", "scanned", PLAIN);
    // "swapped" has 7 bytes like "scanned", so a comparison of sizes alone would notice nothing.
    make_file(elsewhere.path() / "data", "swapped", PLAIN);
    std::vector<TreeEntry> entries = collect(tree.path());

    GetParam().act(tree.path(), elsewhere.path());
    std::string err;
    EXPECT_FALSE(molvex::write_payload_file(entries, scratch.path() / "payload", &err));
    // The message is the same for each replacement: it names the path that was scanned and the
    // size it had then, whatever stands there now.
    EXPECT_EQ(err, "'" + (tree.path() / "lib/sub/data").string() +
                       "' changed while it was being packed (it had 7 bytes)");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Replaced,
    testing::Values(Replacement{"ByAnotherFileOfTheSameSize",
                                [](const fs::path& tree, const fs::path& elsewhere) {
                                    // The path and the size stay the same but the file is another
                                    // one. rename() works only within one file system, so both
                                    // temporary directories have to be on the same one.
                                    fs::rename(elsewhere / "data", tree / "lib/sub/data");
                                }},
                    Replacement{"ByALinkToAFileOfTheSameSize",
                                [](const fs::path& tree, const fs::path& elsewhere) {
                                    fs::remove(tree / "lib/sub/data");
                                    // Following this link would reach a regular file of the
                                    // expected size, so a check made only after following it would
                                    // have just the file's identity to go by.
                                    fs::create_symlink(elsewhere / "data", tree / "lib/sub/data");
                                }},
                    Replacement{"ByAFifo",
                                [](const fs::path& tree, const fs::path&) {
                                    fs::remove(tree / "lib/sub/data");
                                    // Opening a FIFO for reading normally waits for a writer, and
                                    // none ever comes here; a copy that did so would hang the test
                                    // instead of failing it.
                                    ASSERT_EQ(::mkfifo((tree / "lib/sub/data").c_str(), 0644), 0);
                                }},
                    Replacement{"ThroughAFolderSwappedForALink",
                                [](const fs::path& tree, const fs::path& elsewhere) {
                                    // The file itself is untouched and only moved aside. Its old
                                    // path now leads through the link to the substitute, so
                                    // looking at the last component alone would show an ordinary
                                    // file.
                                    fs::rename(tree / "lib/sub", tree / "lib/old");
                                    fs::create_symlink(elsewhere, tree / "lib/sub");
                                }},
                    Replacement{"ThroughAFolderSwappedForACopy",
                                [](const fs::path& tree, const fs::path& elsewhere) {
                                    fs::rename(tree / "lib", tree / "old");
                                    fs::create_directories(tree / "lib");
                                    // No link is involved this time: each component is a real
                                    // directory, yet none below the root is the one that was
                                    // scanned. `elsewhere` itself moves into the tree, so its old
                                    // path no longer exists when the test ends.
                                    fs::rename(elsewhere, tree / "lib/sub");
                                }},
                    Replacement{"ByNothing", [](const fs::path& tree,
                                                const fs::path&) { fs::remove(tree / "lib/sub/data"); }}),
    [](const testing::TestParamInfo<Replacement>& info) { return std::string(info.param.label); });

TEST(PayloadTree, WarnsAboutEmptyDirectoriesAndCarriesHardLinksAsFiles) {
    TempDir tree;
    const fs::path& d = tree.path();
    make_file(d / "app", "main", EXECUTABLE);
    make_file(d / "lib/data", "shared bytes", PLAIN);
    // Two names for one file. Both are carried as complete files of 12 bytes, and nothing in the
    // entries ties them together.
    fs::create_hard_link(d / "lib/data", d / "other");
    fs::create_directories(d / "z/empty");
    fs::create_directories(d / "lib/cache");
    fs::create_directories(d / "a");

    std::vector<TreeEntry> entries;
    // The element put in beforehand shows that read_tree() appends to the caller's list and does
    // not clear it.
    std::vector<std::string> warnings{"kept"};
    std::string err;
    ASSERT_EQ(molvex::read_tree(d, &entries, &warnings, &err), molvex::TreeStatus::ok) << err;
    std::vector<Expected> expected = {
        {"app", ENTRY_FLAG_EXECUTABLE, ""}, {"lib/data", 0, ""}, {"other", 0, ""}};
    // The three empty directories add no entries. "lib" is not reported as empty, since it holds a
    // file besides its empty "cache".
    EXPECT_EQ(summary(entries), expected);
    EXPECT_EQ(entries[2].size, 12u);
    // Sorted, appended, and the deepest empty level named: z itself holds z/empty.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "kept",
                            "'" + (d / "a").string() + "' is an empty directory; it is not carried",
                            "'" + (d / "lib/cache").string() + "' is an empty directory; it is not carried",
                            "'" + (d / "z/empty").string() + "' is an empty directory; it is not carried",
                        }));
}

// A link whose target, read as text from the link's own folder, is
// absolute or climbs above the tree's root draws a warning; the link is
// packed as it is either way.
struct LinkCase {
    const char* label;
    std::string name;
    std::string target;
    // Whether a warning is expected. The link is carried in either case.
    bool outside;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.label; }

class LinkTarget : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkTarget, OutsideTheTreeDrawsAWarning) {
    const LinkCase& c = GetParam();
    TempDir tree;
    make_file(tree.path() / "app", "main", EXECUTABLE);
    make_file(tree.path() / "lib/deep/data", "", PLAIN);
    make_link(tree.path() / c.name, c.target);

    std::vector<TreeEntry> entries;
    std::vector<std::string> warnings;
    std::string err;
    ASSERT_EQ(molvex::read_tree(tree.path(), &entries, &warnings, &err), molvex::TreeStatus::ok) << err;
    std::vector<std::string> expected;
    if (c.outside) {
        // Link warnings give the name as it is in the payload, unlike those about empty
        // directories, which give the full path on disk.
        expected.push_back("'" + c.name + "' is a link to '" + c.target +
                           "', outside the tree; it will point there on the target machine");
    }
    EXPECT_EQ(warnings, expected);
    // Searched by name, since the link's place in the sorted order differs from case to case.
    auto link =
        std::find_if(entries.begin(), entries.end(), [&](const TreeEntry& e) { return e.name == c.name; });
    // Has to stop the test: the next line would otherwise dereference the end iterator.
    ASSERT_NE(link, entries.end());
    // The target keeps its spelling, doubled slashes and all; it is tidied only for judging where
    // it leads.
    EXPECT_EQ(link->link_target, c.target);
}

// The verdict follows from counting depth below the root. "lib/up" starts at 1, and ../../x goes
// to 0 and then below it: outside. "lib/deep/up" starts at 2, and ../../app reaches 0 without
// passing it: inside. Standing on the root itself, as lib/.. does, is still inside. Falling below
// 0 once is enough, whatever follows, so OutAndBackIn counts as outside. Empty components and "."
// change nothing: .//..//./deep/data from lib/deep is lib/deep/data.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkTarget,
    testing::Values(LinkCase{"Absolute", "lib/passwd", "/etc/passwd", true},
                    LinkCase{"AbsoluteIntoTheTreesOwnPlace", "lib/self", "/opt/app/lib", true},
                    LinkCase{"UpOutOfTheTree", "lib/up", "../../x", true},
                    LinkCase{"UpFromTheRoot", "up", "..", true},
                    LinkCase{"DownThenUpPastTheRoot", "down", "lib/../../x", true},
                    // Back in by name after leaving: the name of the tree's
                    // own folder means nothing on the target machine.
                    LinkCase{"OutAndBackIn", "lib/back", "../../tree/app", true},
                    LinkCase{"UpButInside", "lib/deep/up", "../../app", false},
                    LinkCase{"Sibling", "lib/sibling", "deep", false},
                    LinkCase{"DownThenUpToTheRoot", "root", "lib/..", false},
                    LinkCase{"DotsAndRepeatedSlashes", "lib/deep/odd", ".//..//./deep/data", false},
                    // Its target need not exist: judged by the text alone.
                    LinkCase{"DanglingInside", "lib/missing", "../nowhere", false}),
    [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.label); });

// Warnings come in the order of the paths they concern, whatever their
// kind, with names and targets made printable.
TEST(PayloadTree, WarningsComeInTheOrderOfTheirPaths) {
    TempDir tree;
    const fs::path& d = tree.path();
    make_file(d / "app", "main", EXECUTABLE);
    // Created roughly in reverse, so that the order of creation cannot pass for the sorted one.
    // Sorting finished messages would not do either, as the one about "m/empty" begins with the
    // tree's own path and the others with a name in the payload.
    make_link(d / "z", "/z");
    fs::create_directories(d / "m/empty");
    make_link(d / "b/link", "../../b");
    make_link(d / "a\tb", "/tmp/a\nb");

    std::vector<TreeEntry> entries;
    std::vector<std::string> warnings;
    std::string err;
    ASSERT_EQ(molvex::read_tree(d, &entries, &warnings, &err), molvex::TreeStatus::ok) << err;
    const std::string outside = ", outside the tree; it will point there on the target machine";
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "'a\\tb' is a link to '/tmp/a\\nb'" + outside,
                            "'b/link' is a link to '../../b'" + outside,
                            "'" + (d / "m/empty").string() + "' is an empty directory; it is not carried",
                            "'z' is a link to '/z'" + outside,
                        }));
}

// The launcher stops at a path over PATH_CAPACITY - 1 bytes; the packer
// judges names against a typical extraction directory. Names that the
// payload can hold (up to 1023 bytes) always fit below one of 39 bytes, so
// a long directory stands in for a long name here.
TEST(PayloadTree, WarnsAboutNamesTooLongForTheExtractionDirectory) {
    TempDir tree;
    make_file(tree.path() / "app", "main", EXECUTABLE);
    make_file(tree.path() / "dir/abcdefghij", "", PLAIN);  // 14 bytes
    make_file(tree.path() / "dir/abcdefghi", "", PLAIN);   // 13 bytes: fits exactly
    // PATH_CAPACITY counts the ending zero, and a separator stands between directory and name.
    // With this length a 13-byte name makes a path of exactly PATH_CAPACITY - 1 bytes, the longest
    // that fits, and a 14-byte name is one too long.
    const std::size_t directory_length = PATH_CAPACITY - 1 - 1 - 13;

    std::vector<TreeEntry> entries;
    std::vector<std::string> warnings;
    std::string err;
    ASSERT_EQ(molvex::read_tree(tree.path(), &entries, &warnings, &err, directory_length),
              molvex::TreeStatus::ok)
        << err;
    // The name that is too long is still carried; the scan warns about it but does not drop it or
    // fail.
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(warnings,
              std::vector<std::string>{
                  "'" + (tree.path() / "dir/abcdefghij").string() +
                  "': its name in the payload is 14 bytes long; below a typical extraction directory "
                  "the launcher can place names of at most 13 bytes, and it stops at this one"});

    // Needed because read_tree() appends. The second run uses the default directory length, under
    // which neither name is a problem.
    warnings.clear();
    ASSERT_EQ(molvex::read_tree(tree.path(), &entries, &warnings, &err), molvex::TreeStatus::ok) << err;
    EXPECT_EQ(warnings, std::vector<std::string>{});
}

// The typical extraction directory is estimated from the launcher's template
// at build time; the real expander, given the widest process id, must agree.
TEST(PayloadTree, TypicalExtractionDirectoryMatchesTheRealExpansion) {
    // Only the width of the parent id matters: 4194304 has seven digits, so the expanded path is
    // as long as it gets for this temporary directory.
    molvex::test::Result expanded = molvex::test::run(
        {MOLVEX_EXPAND_TOOL_PATH,
         {"expand-template-tool", EXTRACTION_TEMPLATE},
         {"TMPDIR=" + std::string(molvex::TYPICAL_TEMP_DIRECTORY), "MOLVEX_ONEFILE_PARENT=4194304"},
         std::nullopt});
    ASSERT_EQ(expanded.exit_code(), 0) << expanded.err;
    // Guards the subtraction below, which takes off the newline; on empty output size() - 1 would
    // wrap to a huge number.
    ASSERT_TRUE(expanded.out.ends_with("\n"));
    EXPECT_EQ(expanded.out.size() - 1, molvex::TYPICAL_EXTRACTION_DIRECTORY_LENGTH) << expanded.out;
}

}  // namespace
