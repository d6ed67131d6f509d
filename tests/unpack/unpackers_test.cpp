// The three unpackers side by side: a run of the packed file, the file's
// own MOLVEX_ONEFILE_EXTRACT=DIR and molvex-pack --extract unpack the same
// crafted payloads, and each case says the tree that all three must make
// (names, kinds, link targets, contents, modes) or that all three refuse
// it, writing nothing outside. The run's tree is what its main program, a
// script first in every payload, copies out of MOLVEX_ONEFILE_UNPACKED
// with cp -a before the run removes it. Each unpacker's message is its own;
// a refusal is told by its exit code and a message at all.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "launcher_fixture.hpp"
#include "payload_format.hpp"
#include "self_service.hpp"

namespace molvex::test {
namespace {

constexpr char COPY_SCRIPT[] = "#!/bin/sh\nexec cp -a \"$MOLVEX_ONEFILE_UNPACKED\" \"$TREE_COPY\"\n";
constexpr int EXTRACT_REFUSED = 1;

// What a tree holds, by relative path: kind and mode, then contents or
// link target.
using Tree = std::map<std::string, std::string>;

Tree tree_of(const fs::path& root) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat status {};
        EXPECT_EQ(lstat(entry.path().c_str(), &status), 0) << entry.path();
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        std::string what = S_ISDIR(status.st_mode) ? "folder " : S_ISLNK(status.st_mode) ? "link " : "file ";
        if (S_ISLNK(status.st_mode)) {
            what += "-> " + fs::read_symlink(entry.path()).string();
        } else {
            what += mode;
            if (S_ISREG(status.st_mode)) what += " " + read_file(entry.path());
        }
        tree[entry.path().lexically_relative(root).string()] = what;
    }
    return tree;
}

struct Case {
    const char* name;
    // The entries after the main program; `outside` is a folder beside the
    // one unpacked into, which nothing may reach.
    std::function<Payload(const fs::path& outside)> entries;
    // The tree all three make beside the main program ("main", under umask
    // 022), or empty: all three refuse the payload.
    Tree expected;
    // A limit on open descriptors (ulimit -n) for the unpackers; 0: none.
    int descriptor_limit = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Payload with_main() { return Payload().file("main", COPY_SCRIPT, ENTRY_FLAG_EXECUTABLE); }

// Forty folders three levels deep, more than a run keeps descriptors for
// under a limit of 64, then entries that go back to folders left long
// before: the deepest level of the first, a new level below the second,
// the first's top level, and the one just left.
constexpr int SPREAD_FOLDERS = 40;
constexpr int SPREAD_DESCRIPTOR_LIMIT = 64;
constexpr const char* SPREAD_RETURNS[][2] = {{"f0/x/y/again", "back to the first"},
                                             {"f1/x/z/new", "a new level"},
                                             {"f0/late", "the first's top"},
                                             {"f39/x/y/last", "the one just left"}};

Payload spread_folders() {
    Payload payload = with_main();
    for (int i = 0; i < SPREAD_FOLDERS; ++i)
        payload.file("f" + std::to_string(i) + "/x/y/file", std::to_string(i));
    for (const auto& [name, data] : SPREAD_RETURNS) payload.file(name, data);
    return payload;
}

Tree spread_folders_tree() {
    Tree tree;
    for (int i = 0; i < SPREAD_FOLDERS; ++i) {
        const std::string top = "f" + std::to_string(i);
        for (const std::string& folder : {top, top + "/x", top + "/x/y"}) tree[folder] = "folder 0700";
        tree[top + "/x/y/file"] = "file 0644 " + std::to_string(i);
    }
    tree["f1/x/z"] = "folder 0700";
    for (const auto& [name, data] : SPREAD_RETURNS) tree[name] = std::string("file 0644 ") + data;
    return tree;
}

const Case CASES[] = {
    {"FilesAndFolders",
     [](const fs::path&) { return with_main().file("a/b/c", "deep").file("a/d", "").file("top", "x"); },
     {{"a", "folder 0700"},
      {"a/b", "folder 0700"},
      {"a/b/c", "file 0644 deep"},
      {"a/d", "file 0644 "},
      {"top", "file 0644 x"}}},
    {"ExecutableFileAndLinks",
     [](const fs::path&) {
         return with_main()
             .file("bin/tool", "#!/bin/sh\n", ENTRY_FLAG_EXECUTABLE)
             .link("bin/same", "tool")
             .link("dangling", "nowhere/at/all");
     },
     {{"bin", "folder 0700"},
      {"bin/tool", "file 0755 #!/bin/sh\n"},
      {"bin/same", "link -> tool"},
      {"dangling", "link -> nowhere/at/all"}}},
    // A later entry of the same name replaces what an earlier one made: a
    // file rewritten keeps its mode, a file or a link gives way to a link.
    {"LaterEntriesReplaceEarlierOnes",
     [](const fs::path&) {
         return with_main()
             .file("same", "the first, longer version", ENTRY_FLAG_EXECUTABLE)
             .file("same", "second")
             .file("gone", "replaced by a link")
             .link("gone", "same")
             .link("link", "first")
             .link("link", "second");
     },
     {{"same", "file 0755 second"}, {"gone", "link -> same"}, {"link", "link -> second"}}},
    {"EmptyComponentsAndDotsLeadNowhere",
     [](const fs::path&) { return with_main().file("a//b", "1").file("./c", "2").file("a/./d", "3"); },
     {{"a", "folder 0700"}, {"a/b", "file 0644 1"}, {"c", "file 0644 2"}, {"a/d", "file 0644 3"}}},
    {"FileThroughALinkAnEarlierEntryMade",
     [](const fs::path& outside) { return with_main().link("way", outside.string()).file("way/x", "x"); },
     {}},
    {"FileThroughARelativeLinkAnEarlierEntryMade",
     [](const fs::path&) {
         return with_main().file("real/keep", "k").link("way", "real").file("way/x", "x");
     },
     {}},
    {"FileOverALinkAnEarlierEntryMade",
     [](const fs::path& outside) {
         return with_main().link("name", (outside / "x").string()).file("name", "x");
     },
     {}},
    {"FileBelowAFile",
     [](const fs::path&) { return with_main().file("x", "a file").file("x/y", "below"); },
     {}},
    {"FileOverAFolder", [](const fs::path&) { return with_main().file("d/x", "x").file("d", "a file"); }, {}},
    {"LinkOverAFolder", [](const fs::path&) { return with_main().file("d/x", "x").link("d", "x"); }, {}},
    {"ParentComponent", [](const fs::path&) { return with_main().file("../outside/x", "x"); }, {}},
    {"ParentComponentDeeper", [](const fs::path&) { return with_main().file("a/../../outside/x", "x"); }, {}},
    {"AbsoluteName",
     [](const fs::path& outside) { return with_main().file((outside / "x").string(), "x"); },
     {}},
    {"NoFileName", [](const fs::path&) { return with_main().file("a/", "x"); }, {}},
    {"EmptyLinkTarget", [](const fs::path&) { return with_main().link("empty", ""); }, {}},
    {"MoreFoldersThanDescriptorsAndReturnsToEarlyOnes", [](const fs::path&) { return spread_folders(); },
     spread_folders_tree(), SPREAD_DESCRIPTOR_LIMIT},
};

// How each unpacker is asked.
enum class Unpacker { run, extract_variable, molvex_pack };
const char* name_of(Unpacker unpacker) {
    switch (unpacker) {
        case Unpacker::run:
            return "a run";
        case Unpacker::extract_variable:
            return "MOLVEX_ONEFILE_EXTRACT";
        case Unpacker::molvex_pack:
            return "molvex-pack --extract";
    }
    return "";
}

class Unpackers : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        root_ = fs::canonical(work_.path());
        fs::create_directory(tmpdir());
        fs::create_directory(outside());
        write_file(root_ / "crafted.payload", GetParam().entries(outside()).bytes());
        Result packed =
            run(Launch{MOLVEX_PACK_PATH,
                       {"molvex-pack", "--raw", (root_ / "crafted.payload").string(), "-o", file().string()},
                       {"PATH=/usr/bin:/bin"},
                       std::nullopt});
        ASSERT_EQ(packed.exit_code(), 0) << packed.err;
    }

    fs::path tmpdir() const { return root_ / "tmp"; }
    fs::path outside() const { return root_ / "outside"; }
    fs::path file() const { return root_ / "crafted.run"; }

    // Unpacks with `unpacker` into `into`: for EXTRACT and --extract an
    // empty folder of the user's made beforehand, so that a strict umask
    // (which they do not undo for a folder they make) leaves it usable.
    Result unpack(Unpacker unpacker, const fs::path& into) const {
        if (unpacker == Unpacker::molvex_pack) {
            fs::create_directory(into);
            fs::permissions(into, fs::perms::owner_all);
            return run(limited(Launch{MOLVEX_PACK_PATH,
                                      {"molvex-pack", "--extract", file().string(), into.string()},
                                      {"PATH=/usr/bin:/bin"},
                                      std::nullopt}));
        }
        Launch launch{file(), {"crafted.run"}, base_environment(tmpdir()), std::nullopt};
        if (unpacker == Unpacker::run) {
            launch.env.push_back("TREE_COPY=" + into.string());
        } else {
            fs::create_directory(into);
            fs::permissions(into, fs::perms::owner_all);
            launch.env.push_back(std::string(ENV_EXTRACT) + "=" + into.string());
        }
        return run(limited(launch));
    }

    // The launch under the case's descriptor limit, through the shell.
    static Launch limited(Launch launch) {
        const int limit = GetParam().descriptor_limit;
        if (limit == 0) return launch;
        std::vector<std::string> argv{"sh", "-c",
                                      "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\"",
                                      launch.executable.string()};
        argv.insert(argv.end(), launch.argv.begin() + 1, launch.argv.end());
        launch.executable = "/bin/sh";
        launch.argv = argv;
        return launch;
    }

    // Unpacks with all three; the trees they made, or nothing for a
    // refusal, after checking each one's end.
    std::vector<Tree> unpack_with_all(const Tree& expected) {
        std::vector<Tree> trees;
        for (Unpacker unpacker : {Unpacker::run, Unpacker::extract_variable, Unpacker::molvex_pack}) {
            SCOPED_TRACE(name_of(unpacker));
            const fs::path into = root_ / (std::string("into-") + std::to_string(static_cast<int>(unpacker)));
            Result result = unpack(unpacker, into);
            if (expected.empty()) {
                const int refused = unpacker == Unpacker::run ? LAUNCHER_FAILURE : EXTRACT_REFUSED;
                EXPECT_EQ(result.exit_code(), refused) << result.err;
                EXPECT_NE(result.err, "");
                if (unpacker == Unpacker::run) {
                    EXPECT_FALSE(fs::exists(into)) << "the main program ran";
                }
            } else {
                EXPECT_EQ(result.exit_code(), 0) << result.err;
                EXPECT_EQ(result.err, "");
                trees.push_back(fs::exists(into) ? tree_of(into) : Tree{});
            }
            EXPECT_EQ(list_directory(outside()), std::vector<std::string>{});
            EXPECT_EQ(list_directory(tmpdir()), std::vector<std::string>{}) << "the run left its folder";
        }
        return trees;
    }

    TempDir work_;
    fs::path root_;
};

// The case's tree, with the main program, as a umask of 022 or 0277 leaves
// it: files 0666 and executables 0777 less the umask (execute where read
// is left), folders 0700 whatever the umask.
Tree expected_tree(const Case& c, mode_t umask) {
    Tree tree = c.expected;
    if (tree.empty()) return tree;
    tree["main"] = std::string("file 0755 ") + COPY_SCRIPT;
    if (umask == 0277) {
        for (auto& [name, what] : tree) {
            if (what.rfind("file 0644", 0) == 0) what.replace(0, 9, "file 0400");
            if (what.rfind("file 0755", 0) == 0) what.replace(0, 9, "file 0500");
        }
    }
    return tree;
}

TEST_P(Unpackers, MakeTheSameTreeOrRefuse) {
    ScopedUmask mask(022);
    const Tree expected = expected_tree(GetParam(), 022);
    for (const Tree& tree : unpack_with_all(expected)) EXPECT_EQ(tree, expected);
}

// A umask that takes the owner's bits: folders stay 0700 (nothing could be
// made in them otherwise), files lose what the umask takes. The cases that
// make a tree.
class UnpackersUnderAStrictUmask : public Unpackers {};

TEST_P(UnpackersUnderAStrictUmask, KeepFoldersUsable) {
    ScopedUmask mask(0277);
    const Tree expected = expected_tree(GetParam(), 0277);
    for (const Tree& tree : unpack_with_all(expected)) EXPECT_EQ(tree, expected);
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

std::vector<Case> accepted_cases() {
    std::vector<Case> accepted;
    for (const Case& c : CASES) {
        if (!c.expected.empty()) accepted.push_back(c);
    }
    return accepted;
}

INSTANTIATE_TEST_SUITE_P(Payloads, Unpackers, ::testing::ValuesIn(CASES), case_name);
INSTANTIATE_TEST_SUITE_P(Payloads, UnpackersUnderAStrictUmask, ::testing::ValuesIn(accepted_cases()),
                         case_name);

}  // namespace
}  // namespace molvex::test
