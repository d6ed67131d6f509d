// remove_tree on real trees: what goes, what stays, and the result.
#include "remove_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
using molvex::test::set_immutable;

void write(const fs::path& path, const std::string& contents = "data") {
    std::ofstream(path, std::ios::binary) << contents;
}

bool present(const fs::path& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

struct RemovalCase {
    const char* name;
    // Builds the scene below root; false when the filesystem cannot hold it.
    bool (*build)(const fs::path& root);
    // The path given to remove_tree, relative to root.
    const char* target;
    int expected;
    // Relative to root: entries that must still be there, and must be gone.
    std::vector<const char*> kept;
    std::vector<const char*> gone;
};

const RemovalCase REMOVAL_CASES[] = {
    {"MissingPath", [](const fs::path&) { return true; }, "tree", -1, {}, {"tree"}},
    {"RegularFile",
     [](const fs::path& root) {
         write(root / "tree");
         return true;
     },
     "tree",
     -1,
     {"tree"},
     {}},
    {"LinkToDirectory",
     [](const fs::path& root) {
         fs::create_directory(root / "real");
         write(root / "real/file");
         fs::create_directory_symlink("real", root / "tree");
         return true;
     },
     "tree",
     -1,
     {"tree", "real", "real/file"},
     {}},
    {"EmptyDirectory",
     [](const fs::path& root) {
         fs::create_directory(root / "tree");
         return true;
     },
     "tree",
     0,
     {},
     {"tree"}},
    // Deep, and wide enough that one directory takes several reads while
    // its entries are being removed; every kind of entry on the way.
    {"DeepAndWideTree",
     [](const fs::path& root) {
         fs::path deep = root / "tree/a/b/c/d/e/f/g";
         fs::create_directories(deep);
         for (fs::path level = deep; level != root; level = level.parent_path()) write(level / "file");
         fs::create_directories(root / "tree/wide");
         for (int i = 0; i < 700; ++i)
             write(root / "tree/wide" / ("entry-with-a-longish-name-" + std::to_string(i)));
         fs::create_symlink("file", root / "tree/a/b/link-to-file");
         mkfifo((root / "tree/a/fifo").c_str(), 0600);
         return true;
     },
     "tree",
     0,
     {},
     {"tree"}},
    // Deeper than the walk keeps directories open: the deeper part is
    // moved up and removed from there, the files on the way with it.
    {"ChainDeeperThanTheOpenLevels",
     [](const fs::path& root) {
         fs::path level = root / "tree";
         for (int i = 0; i < 40; ++i, level /= "d") {
             fs::create_directories(level);
             write(level / "file");
         }
         return true;
     },
     "tree",
     0,
     {},
     {"tree"}},
    // Directories left without the owner's bits get them back first.
    {"DirectoriesWithoutOwnerBits",
     [](const fs::path& root) {
         fs::create_directories(root / "tree/closed/no-search");
         write(root / "tree/closed/no-search/file");
         write(root / "tree/closed/file");
         chmod((root / "tree/closed/no-search").c_str(), 0600);
         chmod((root / "tree/closed").c_str(), 0);
         return true;
     },
     "tree",
     0,
     {},
     {"tree"}},
    {"LinksPointingOutside",
     [](const fs::path& root) {
         fs::create_directories(root / "outside/inner");
         write(root / "outside/inner/file");
         fs::create_directories(root / "tree/sub");
         fs::create_directory_symlink(root / "outside", root / "tree/sub/absolute");
         fs::create_directory_symlink("../../outside/inner", root / "tree/sub/relative");
         fs::create_symlink(root / "outside/inner/file", root / "tree/to-file");
         return true;
     },
     "tree",
     0,
     {"outside", "outside/inner", "outside/inner/file"},
     {"tree"}},
    {"DanglingLink",
     [](const fs::path& root) {
         fs::create_directory(root / "tree");
         fs::create_symlink("nowhere", root / "tree/dangling");
         return true;
     },
     "tree",
     0,
     {},
     {"tree"}},
    // The walk stops at the entry it cannot unlink; everything on its path
    // stays.
    {"EntryThatCannotBeRemoved",
     [](const fs::path& root) {
         fs::create_directories(root / "tree/x/y");
         write(root / "tree/x/y/locked");
         return set_immutable(root / "tree/x/y/locked", true);
     },
     "tree",
     -1,
     {"tree", "tree/x", "tree/x/y", "tree/x/y/locked"},
     {}},
    // A subdirectory whose own removal fails after its walk emptied it does
    // not stop the walk.
    {"SubdirectoryThatCannotBeRemoved",
     [](const fs::path& root) {
         fs::create_directories(root / "tree/stuck");
         fs::create_directories(root / "tree/a/b");
         write(root / "tree/a/b/file");
         write(root / "tree/file");
         return set_immutable(root / "tree/stuck", true);
     },
     "tree",
     0,
     {"tree", "tree/stuck"},
     {"tree/a", "tree/file"}},
};

void PrintTo(const RemovalCase& c, std::ostream* out) { *out << c.name; }

class RemoveTreeTest : public ::testing::TestWithParam<RemovalCase> {
protected:
    void SetUp() override {
        std::string pattern = std::string(MOLVEX_SCRATCH_ROOT) + "/remove-tree-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }

    void TearDown() override {
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(root_, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            if (!it->is_symlink(ignored)) set_immutable(it->path(), false);
        }
        fs::remove_all(root_, ignored);
    }

    fs::path root_;
};

TEST_P(RemoveTreeTest, RemovesWhatItMayAndReports) {
    const RemovalCase& c = GetParam();
    if (!c.build(root_))
        GTEST_SKIP() << "the filesystem below " << MOLVEX_SCRATCH_ROOT
                     << " has no immutable attribute (or it may not be set here)";
    EXPECT_EQ(remove_tree((root_ / c.target).c_str()), c.expected);
    for (const char* path : c.kept) EXPECT_TRUE(present(root_ / path)) << path << " should be left";
    for (const char* path : c.gone) EXPECT_FALSE(present(root_ / path)) << path << " should be removed";
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoveTreeTest, ::testing::ValuesIn(REMOVAL_CASES),
                         [](const ::testing::TestParamInfo<RemovalCase>& info) { return info.param.name; });

}  // namespace
