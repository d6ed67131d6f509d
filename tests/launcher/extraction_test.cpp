// The extracted tree, looked at while the probe (the first entry) keeps the
// run open: contents, modes, links, directories, and what happens to the
// tree when the extraction fails part way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

#include "harness.hpp"
#include "launcher_fixture.hpp"
#include "messages.hpp"
#include "payload_format.hpp"

namespace molvex::test {
namespace {

// File data is copied in chunks of this many bytes.
constexpr std::size_t CHUNK = 32768;

// Bytes that never repeat with a period of a copy chunk, so a chunk that is
// written twice, skipped or misplaced shows.
std::string patterned(std::size_t size, std::uint32_t seed) {
    std::string data(size, '\0');
    std::uint32_t state = seed;
    for (char& byte : data) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return data;
}

// A name of exactly 1023 bytes, the longest the format carries, made of
// components short enough for the file system.
std::string longest_name() {
    std::string name;
    while (name.size() + 101 < NAME_CAPACITY - 1) name += std::string(100, 'n') + "/";
    name += std::string(NAME_CAPACITY - 1 - name.size(), 'f');
    return name;
}

enum class Kind { file, executable, link, directory };

struct Expected {
    Kind kind;
    std::string content;  // file data or link target
};

// The payload below and the tree it must leave on disk.
struct Tree {
    std::string payload;
    std::map<std::string, Expected> entries;
};

const Tree& tree() {
    static const Tree built = [] {
        Tree t;
        Payload p;
        auto add_file = [&](const std::string& name, const std::string& data, unsigned char flags,
                            Kind kind) {
            p.file(name, data, flags);
            t.entries[name] = {kind, data};
        };
        auto add_link = [&](const std::string& name, const std::string& target, unsigned char flags) {
            p.link(name, target, flags);
            t.entries[name] = {Kind::link, target};
        };
        add_file("probe", probe_binary(), ENTRY_FLAG_EXECUTABLE, Kind::executable);
        add_file("empty", "", 0x00, Kind::file);
        p.file("dup/file", "the first version, longer than the second");
        p.file("dup/link", "a file before it is a link");
        p.link("dup/relink", "first target");
        for (std::size_t size : {CHUNK - 1, CHUNK, CHUNK + 1, 2 * CHUNK}) {
            add_file("chunk/" + std::to_string(size), patterned(size, static_cast<std::uint32_t>(size)), 0x00,
                     Kind::file);
        }
        add_file("mode/00", "plain", 0x00, Kind::file);
        add_file("mode/01", "executable", 0x01, Kind::executable);
        add_file("mode/04", "other bit", 0x04, Kind::file);
        add_file("mode/fc", "all bits but link and executable", 0xFC, Kind::file);
        add_file("mode/fd", "all bits but link", 0xFD, Kind::executable);
        add_link("link/02", "../empty", 0x02);
        add_link("link/03", "../chunk/32767", 0x03);
        add_link("link/dangling", "no such/../file", 0x02);
        add_link("link/absolute", "/nonexistent/molvex/target", 0x02);
        add_link("link/longest", std::string(NAME_CAPACITY - 1, 't'), 0x02);
        add_file("a/b/c/deep", "three levels down", 0x00, Kind::file);
        add_file("dup/file", "second", 0x00, Kind::file);
        add_link("dup/link", "file", 0x02);
        add_link("dup/relink", "second target", 0x02);
        add_file(longest_name(), "longest name", 0x00, Kind::file);
        // Larger than any file before it: a file size limit just above the
        // largest of those makes this one fail to be written.
        add_file("big", patterned(std::max(probe_binary().size(), 2 * CHUNK) + 1, 7), 0x00, Kind::file);
        t.payload = p.bytes();

        for (auto [name, expected] : std::map<std::string, Expected>(t.entries)) {
            for (fs::path dir = fs::path(name).parent_path(); !dir.empty(); dir = dir.parent_path()) {
                t.entries[dir.string()] = {Kind::directory, ""};
            }
        }
        return t;
    }();
    return built;
}

std::size_t largest_file_before_big() {
    std::size_t largest = 0;
    for (const auto& [name, expected] : tree().entries) {
        if (name != "big" && expected.kind != Kind::link)
            largest = std::max(largest, expected.content.size());
    }
    return largest;
}

const PackedLauncher& tree_launcher() {
    static std::unique_ptr<PackedLauncher> launcher = [] {
        disable_core_files();
        return pack_launcher(tree().payload);
    }();
    return *launcher;
}

// The same, packed with a dynamically linked launcher, for fault injection.
const PackedLauncher& injectable_tree_launcher() {
    static std::unique_ptr<PackedLauncher> launcher = [] {
        disable_core_files();
        return pack_launcher(tree().payload, Packer::injectable);
    }();
    return *launcher;
}

// Every entry below directory, by relative path, without following links.
void list_tree(const fs::path& directory, const std::string& prefix, std::map<std::string, Kind>& found) {
    for (const std::string& name : list_directory(directory)) {
        fs::path path = directory / name;
        std::string relative = prefix + name;
        struct stat status;
        if (lstat(path.c_str(), &status) != 0) {
            ADD_FAILURE() << "cannot lstat " << path;
        } else if (S_ISLNK(status.st_mode)) {
            found[relative] = Kind::link;
        } else if (S_ISDIR(status.st_mode)) {
            found[relative] = Kind::directory;
            list_tree(path, relative + "/", found);
        } else {
            found[relative] = (status.st_mode & S_IXUSR) ? Kind::executable : Kind::file;
        }
    }
}

std::map<std::string, Kind> listing(const fs::path& directory) {
    std::map<std::string, Kind> found;
    list_tree(directory, "", found);
    return found;
}

mode_t permissions(const fs::path& path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return 07777 + 1;
    return status.st_mode & 07777;
}

class Extraction : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tree_launcher().packed);
        tmpdir_ = fs::canonical(tmp_.path());
        report_ = scratch_.path() / "report";
    }

    Launch waiting_launch(const PackedLauncher& launcher = tree_launcher()) const {
        return {launcher.path, {"launcher"}, probe_environment(tmpdir_, report_, "wait"), std::nullopt};
    }

    // A waiting launch of the injectable launcher with the fault injected.
    Launch faulty_launch(const std::string& fault) const {
        Launch launch = waiting_launch(injectable_tree_launcher());
        add_fault(launch.env, injectable_tree_launcher().path, fault);
        return launch;
    }

    TempDir tmp_, scratch_;
    fs::path tmpdir_, report_;
};

TEST_F(Extraction, WritesEveryEntryAsThePayloadSays) {
    ScopedUmask mask(022);
    HeldProbe held = hold_probe(waiting_launch(), report_);
    ASSERT_TRUE(held.ready);
    EXPECT_TRUE(matches_with_directory(held.directory.string(), "{DIR}", tmpdir_, held.process->pid()))
        << held.directory;

    std::map<std::string, Kind> expected_kinds;
    for (const auto& [name, expected] : tree().entries) expected_kinds[name] = expected.kind;
    EXPECT_EQ(listing(held.directory), expected_kinds);

    for (const auto& [name, expected] : tree().entries) {
        fs::path path = held.directory / name;
        switch (expected.kind) {
            case Kind::file:
            case Kind::executable:
                // Not EXPECT_EQ on the texts: a mismatch of 64 KiB would flood the log.
                EXPECT_TRUE(read_file(path) == expected.content)
                    << name << ": " << read_file(path).size() << " bytes on disk, " << expected.content.size()
                    << " expected";
                break;
            case Kind::link:
                EXPECT_EQ(fs::read_symlink(path).string(), expected.content) << name;
                break;
            case Kind::directory:
                break;
        }
    }
    // Links are made verbatim, relative to their own directory.
    EXPECT_EQ(read_file(held.directory / "link/03"), tree().entries.at("chunk/32767").content);

    Result result = held.stop();
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
}

// Directories 0700 whatever the umask (under 0222 nothing could be made in
// them otherwise, but for root), files 0666 less the umask; executable
// entries get owner execute, and group and others execute where they may
// read.
struct Modes {
    mode_t umask;
    mode_t directory, file, executable;
};

void PrintTo(const Modes& modes, std::ostream* os) { *os << "umask " << std::oct << modes.umask; }

class ExtractedModes : public Extraction, public ::testing::WithParamInterface<Modes> {};

TEST_P(ExtractedModes, FollowUmaskAndExecutableFlag) {
    const Modes& modes = GetParam();
    ScopedUmask mask(modes.umask);
    HeldProbe held = hold_probe(waiting_launch(), report_);
    ASSERT_TRUE(held.ready);

    EXPECT_EQ(permissions(held.directory), modes.directory) << "extraction directory";
    for (const auto& [name, expected] : tree().entries) {
        mode_t want = 0;
        switch (expected.kind) {
            case Kind::directory:
                want = modes.directory;
                break;
            case Kind::file:
                want = modes.file;
                break;
            case Kind::executable:
                want = modes.executable;
                break;
            case Kind::link:
                continue;
        }
        EXPECT_EQ(permissions(held.directory / name), want) << std::oct << name;
    }
    EXPECT_EQ(held.stop().exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Launcher, ExtractedModes,
                         ::testing::Values(Modes{022, 0700, 0644, 0755}, Modes{027, 0700, 0640, 0750},
                                           Modes{077, 0700, 0600, 0700}, Modes{0222, 0700, 0444, 0555}),
                         [](const ::testing::TestParamInfo<Modes>& info) {
                             return "umask_" + std::to_string(info.param.umask / 64) +
                                    std::to_string(info.param.umask / 8 % 8) +
                                    std::to_string(info.param.umask % 8);
                         });

// A file whose mode cannot be read is still made runnable by its owner.
TEST_F(Extraction, ExecutableWhoseModeCannotBeReadGetsOwnerOnly) {
    ScopedUmask mask(022);
    Launch launch = faulty_launch("fstat:" + std::to_string(EIO) + ":/probe");
    HeldProbe held = hold_probe(launch, report_);
    ASSERT_TRUE(held.ready);
    EXPECT_EQ(permissions(held.directory / "probe"), 0700u);
    EXPECT_EQ(permissions(held.directory / "mode/01"), 0755u);
    Result result = held.stop();
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.err, std::string(LABEL_FSTAT) + ": " + std::strerror(EIO) + "\n");
}

TEST_F(Extraction, ExecutableWhoseModeCannotBeChangedIsReportedAndKept) {
    ScopedUmask mask(022);
    Launch launch = faulty_launch("fchmod:" + std::to_string(EPERM) + ":/mode/01");
    HeldProbe held = hold_probe(launch, report_);
    ASSERT_TRUE(held.ready);
    EXPECT_EQ(permissions(held.directory / "mode/01"), 0644u);
    EXPECT_EQ(read_file(held.directory / "mode/01"), "executable");
    EXPECT_EQ(permissions(held.directory / "mode/fd"), 0755u);
    Result result = held.stop();
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.err, std::string(LABEL_FCHMOD) + ": " + std::strerror(EPERM) + "\n");
}

// A standard descriptor closed at start: no extracted file takes its
// number, so a message that the launcher writes while a file is open (here
// the report of a failed fchmod) lands nowhere in the tree, and the main
// program starts with the descriptor closed, as it was given.
class ClosedStandardDescriptor : public Extraction, public ::testing::WithParamInterface<int> {};

TEST_P(ClosedStandardDescriptor, TakesNoFileAndStaysClosedForTheProgram) {
    const int closed = GetParam();
    Launch launch = faulty_launch("fchmod:" + std::to_string(EPERM) + ":/mode/01");
    launch.closed_descriptors = {closed};
    HeldProbe held = hold_probe(launch, report_);
    ASSERT_TRUE(held.ready);
    EXPECT_EQ(read_file(held.directory / "mode/01"), "executable");
    for (int fd = 0; fd < 3; ++fd) {
        EXPECT_EQ(held.report.fields["fd" + std::to_string(fd)], fd == closed ? "closed" : "open")
            << "fd " << fd;
    }
    Result result = held.stop();
    EXPECT_EQ(result.exit_code(), 0);
    std::string message = std::string(LABEL_FCHMOD) + ": " + std::strerror(EPERM) + "\n";
    EXPECT_EQ(result.err, closed == 2 ? "" : message);
    EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedStandardDescriptor, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Fd" + std::to_string(info.param);
                         });

// A write that fails part way (the file size limit stands in for a full
// disk) ends the run; nothing extracted so far stays behind. The launcher
// starts with SIGXFSZ at its default action and ignores it itself.
TEST_F(Extraction, FailedWriteEndsTheRunAndLeavesNothing) {
    Result result;
    {
        ScopedFileSizeLimit limit(largest_file_before_big());
        result = run({tree_launcher().path,
                      {"launcher"},
                      probe_environment(tmpdir_, report_, "exit:0"),
                      std::nullopt});
    }
    EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(LABEL_UNPACK_FAILED) + ": " + std::strerror(EFBIG) + "\n");
    EXPECT_FALSE(fs::exists(report_)) << "the probe was started";
    EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
}

// An entry whose target path would pass 4095 bytes ends the run through
// abort, after the entries before it have been written; those go too.
TEST_F(Extraction, TargetPathOverCapacityAbortsAndLeavesNothing) {
    fs::path long_tmpdir = tmpdir_;
    // Long enough that the 1023-byte name cannot follow the directory name,
    // short enough that every other name still can.
    while (long_tmpdir.string().size() < PATH_CAPACITY - NAME_CAPACITY + 200)
        long_tmpdir /= std::string(200, 'd');
    fs::create_directories(long_tmpdir);
    Launch launch{
        tree_launcher().path, {"launcher"}, probe_environment(long_tmpdir, report_, "exit:0"), std::nullopt};
    Result result = run(launch);
    EXPECT_EQ(result.term_signal(), SIGABRT);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(report_)) << "the probe was started";
    EXPECT_EQ(list_directory(long_tmpdir), std::vector<std::string>{});
}

}  // namespace
}  // namespace molvex::test
