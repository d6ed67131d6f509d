// Values past what the launcher can hold, and a removal that cannot finish.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>

#include "launcher.hpp"
#include "launcher_fixture.hpp"
#include "messages.hpp"
#include "robustness_fixture.hpp"

namespace molvex::test {
namespace {

const PackedLauncher& probe_launcher() {
    static std::unique_ptr<PackedLauncher> packed = [] {
        disable_core_files();
        return pack_launcher(probe_payload().bytes());
    }();
    return *packed;
}

// An absolute TMPDIR of exactly `length` bytes, without trailing slashes.
std::string tmpdir_of_length(std::size_t length) {
    std::string path = "/nonexistent";
    while (path.size() < length) {
        path += "/" + std::string(std::min<std::size_t>(200, length - path.size() - 1), 'd');
    }
    return path;
}

// The extraction directory's name does not fit the path buffer. A value
// that does not fit whole ends the launcher at once and silently; a value
// that fits but leaves no room for the literal text after it makes the
// expansion fail, which the launcher reports before it ends the same way.
struct TmpdirCase {
    const char* name;
    std::size_t length;
    bool message;
};

void PrintTo(const TmpdirCase& tmpdir_case, std::ostream* os) { *os << tmpdir_case.name; }

class OverlongTmpdir : public ::testing::TestWithParam<TmpdirCase> {};

TEST_P(OverlongTmpdir, AbortsBeforeAnythingIsCreated) {
    ASSERT_TRUE(probe_launcher().packed);
    TempDir scratch;
    const fs::path report = scratch.path() / "report";
    const std::string tmpdir = tmpdir_of_length(GetParam().length);
    ASSERT_EQ(tmpdir.size(), GetParam().length);
    Result result =
        run({probe_launcher().path, {"launcher"}, probe_environment(tmpdir, report, "exit:0"), std::nullopt});
    EXPECT_EQ(result.term_signal(), SIGABRT) << "exit code " << result.exit_code();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, GetParam().message ? format_message(MSG_TEMPLATE_FAILED, EXTRACTION_TEMPLATE) : "");
    EXPECT_FALSE(fs::exists(report)) << "the main program was started";
}

INSTANTIATE_TEST_SUITE_P(Launcher, OverlongTmpdir,
                         ::testing::Values(TmpdirCase{"value_of_full_capacity", PATH_CAPACITY, false},
                                           TmpdirCase{"value_far_over_capacity", 3 * PATH_CAPACITY, false},
                                           // The value fits with its terminator; "/" does not.
                                           TmpdirCase{"no_room_for_the_literal", PATH_CAPACITY - 1, true},
                                           // "/onef" fits, the rest of "/onefile_" does not.
                                           TmpdirCase{"literal_cut_part_way", PATH_CAPACITY - 6, true}),
                         [](const ::testing::TestParamInfo<TmpdirCase>& info) {
                             return std::string(info.param.name);
                         });

// A process that expands "{PID}" in an environment whose
// MOLVEX_ONEFILE_PARENT is not a decimal number ends through abort, and
// says nothing.
struct ParentCase {
    const char* name;
    const char* value;
};

void PrintTo(const ParentCase& parent_case, std::ostream* os) { *os << parent_case.name; }

class ParentValue : public ::testing::TestWithParam<ParentCase> {};

TEST_P(ParentValue, ThatIsNoNumberAbortsSilently) {
    disable_core_files();
    Result result = run({MOLVEX_EXPAND_TOOL_PATH,
                         {"expand-template-tool", "/run/{PID}/x"},
                         {std::string("MOLVEX_ONEFILE_PARENT=") + GetParam().value},
                         std::nullopt});
    EXPECT_EQ(result.term_signal(), SIGABRT)
        << "exit code " << result.exit_code() << ", output " << result.out;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Expander, ParentValue,
                         ::testing::Values(ParentCase{"letter", "12a"}, ParentCase{"empty", ""},
                                           ParentCase{"sign", "+4711"}, ParentCase{"blank", "4711 "}),
                         [](const ::testing::TestParamInfo<ParentCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ParentValue, ThatIsANumberIsUsed) {
    Result result = run({MOLVEX_EXPAND_TOOL_PATH,
                         {"expand-template-tool", "/run/{PID}/x"},
                         {"MOLVEX_ONEFILE_PARENT=04711"},
                         std::nullopt});
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.out, "/run/04711/x\n");
}

// Removes a directory tree when the test ends, however it ends.
class RemovedAtEnd {
public:
    explicit RemovedAtEnd(fs::path path) : path_(std::move(path)) { fs::create_directories(path_); }
    ~RemovedAtEnd() { fs::remove_all(path_); }
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The removal at the end of a run meets a file that cannot be removed: the
// walk stops there and leaves it, with the directories above it, in place;
// the run ends as the program did, and nothing is reported.
TEST(Removal, StopsAtAnEntryItCannotRemove) {
    ASSERT_TRUE(probe_launcher().packed);
    // The immutable attribute needs a file system that has it; a tmpfs
    // (often /tmp) does not, the build directory's usually does.
    const RemovedAtEnd tmpdir(fs::path(MOLVEX_SCRATCH_ROOT) / ("removal-" + std::to_string(getpid())));
    TempDir scratch;
    const fs::path report = scratch.path() / "report";
    HeldProbe held = hold_probe({probe_launcher().path,
                                 {"launcher"},
                                 probe_environment(tmpdir.path(), report, "wait:5"),
                                 std::nullopt},
                                report);
    ASSERT_TRUE(held.ready) << "the probe did not start";
    const fs::path stuck = held.directory / "keep" / "stuck";
    fs::create_directory(stuck.parent_path());
    write_file(stuck, "cannot be removed");
    // Declared after held: the attribute is cleared before anything is
    // cleaned up, whatever happens.
    ImmutableFile immutable(stuck);
    if (!immutable.set()) {
        held.stop();
        GTEST_SKIP() << "the immutable attribute cannot be set below " << MOLVEX_SCRATCH_ROOT
                     << " (it needs root and a file system that has it)";
    }

    // The program ends by itself, with 5, as a run normally ends.
    const pid_t probe = held.probe.release();
    kill(probe, SIGTERM);
    Result result = held.process->wait();
    EXPECT_EQ(result.exit_code(), 5) << "ended by signal " << result.term_signal();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(stuck), "cannot be removed");
    EXPECT_TRUE(fs::is_directory(held.directory));
}

}  // namespace
}  // namespace molvex::test
