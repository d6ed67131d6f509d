// Temporary directories that fail a launcher in ways only a real file
// system shows: one that fills up while the payload is unpacked, one that
// cannot be written at all, and one whose files may not be executed. Each
// run must end with its one message and exit code 2, the main program must
// not start, and nothing may stay behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher_fixture.hpp"
#include "messages.hpp"
#include "robustness_fixture.hpp"

namespace molvex::test {
namespace {

std::string error_text(const char* label, int error_number) {
    return std::string(label) + ": " + std::strerror(error_number) + "\n";
}

class Surroundings : public ::testing::Test {
protected:
    static const PackedLauncher& probe_launcher() {
        static std::unique_ptr<PackedLauncher> packed = pack_launcher(probe_payload().bytes());
        return *packed;
    }

    // Runs a launcher that must fail below tmpdir with the message
    // expected_err ("{DIR}" standing for its extraction directory).
    void expect_failed_run(const PackedLauncher& launcher, const fs::path& tmpdir,
                           const std::string& expected_err) {
        ASSERT_TRUE(launcher.packed);
        Process process(
            {launcher.path, {"launcher"}, probe_environment(tmpdir, report_, "exit:0"), std::nullopt});
        Result result = process.wait();
        EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE) << "ended by signal " << result.term_signal();
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(matches_with_directory(result.err, expected_err, tmpdir, process.pid()))
            << "stderr: " << result.err << "expected: " << expected_err;
        EXPECT_FALSE(fs::exists(report_)) << "the main program was started";
        EXPECT_EQ(list_directory(tmpdir), std::vector<std::string>{});
    }

    TempDir scratch_;
    fs::path report_ = scratch_.path() / "report";
};

// The disk fills up with the second file: the write fails with the
// system's own words, and what was unpacked before goes again.
TEST_F(Surroundings, FullDiskEndsUnpackingAndLeavesNothing) {
    const std::size_t probe_size = probe_binary().size();
    constexpr std::size_t KIB = 1024;
    const std::size_t room = (probe_size + 4 * KIB - 1) / (4 * KIB) * (4 * KIB) + 512 * KIB;
    TmpfsMount disk(0, "size=" + std::to_string(room) + ",mode=0777");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    auto launcher = pack_launcher(probe_payload().file("data/big", std::string(KIB * KIB, 'x')).bytes());
    expect_failed_run(*launcher, disk.path(), error_text(LABEL_UNPACK_FAILED, ENOSPC));
}

// Nothing can be created: the first entry cannot be opened.
TEST_F(Surroundings, ReadOnlyTemporaryDirectoryRefusesTheFirstEntry) {
    TmpfsMount read_only(MS_RDONLY, "mode=0777");
    const fs::path& tmpdir = read_only.path();
    if (!read_only.mounted()) {
        // Without a mount, permissions do it, unless root is running us.
        if (geteuid() == 0) GTEST_SKIP() << read_only.why_not();
        chmod(tmpdir.c_str(), 0555);
    }
    expect_failed_run(probe_launcher(), tmpdir, format_message(MSG_OPEN_FAILED, "{DIR}/probe"));
}

// Unpacked but not executable: the exec fails with the permission error
// (at once, not retried), and the extracted tree goes.
TEST_F(Surroundings, NoexecTemporaryDirectoryFailsTheExecAndRemovesTheTree) {
    TmpfsMount noexec(MS_NOEXEC, "mode=0777");
    if (!noexec.mounted()) GTEST_SKIP() << noexec.why_not();
    expect_failed_run(probe_launcher(), noexec.path(), error_text(LABEL_EXEC_FAILED, EACCES));
}

}  // namespace
}  // namespace molvex::test
