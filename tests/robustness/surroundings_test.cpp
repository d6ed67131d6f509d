// Temporary directories that fail a launcher in ways only a real file
// system shows: one with too little room for the payload, one that cannot
// be written at all, and one whose files may not be executed. Each is found
// out before anything is written: the run ends with its one message, which
// names the directory, and exit code 2, the main program does not start,
// and nothing stays behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher_fixture.hpp"
#include "messages.hpp"
#include "size_text.hpp"
#include "robustness_fixture.hpp"

namespace molvex::test {
namespace {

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

// Less room than the payload takes: both figures are named, and nothing
// is written.
TEST_F(Surroundings, TooSmallTemporaryDirectoryIsRefusedWithBothFigures) {
    const std::size_t probe_size = probe_binary().size();
    constexpr std::size_t KIB = 1024;
    const std::size_t probe_blocks = (probe_size + 4 * KIB - 1) / (4 * KIB) * (4 * KIB);
    TmpfsMount disk(0, "size=" + std::to_string(probe_blocks + 512 * KIB) + ",mode=1777");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const std::string payload = probe_payload().file("data/big", std::string(KIB * KIB, 'x')).bytes();
    auto launcher = pack_launcher(payload);
    struct statvfs file_system;
    ASSERT_EQ(statvfs(disk.path().c_str(), &file_system), 0);
    char available[SIZE_TEXT_CAPACITY], needed[SIZE_TEXT_CAPACITY];
    size_text(available, static_cast<std::uint64_t>(file_system.f_bfree) * file_system.f_frsize);
    size_text(needed, payload.size());
    expect_failed_run(*launcher, disk.path(), format_message(MSG_TEMP_TOO_SMALL, disk.path(), available, needed));
}

TEST_F(Surroundings, ReadOnlyTemporaryDirectoryIsRefused) {
    TmpfsMount read_only(MS_RDONLY, "mode=1777");
    if (!read_only.mounted()) GTEST_SKIP() << read_only.why_not();
    expect_failed_run(probe_launcher(), read_only.path(),
                      format_message(MSG_TEMP_READ_ONLY, read_only.path().string(), std::strerror(EROFS)));
}

TEST_F(Surroundings, NoexecTemporaryDirectoryIsRefused) {
    TmpfsMount noexec(MS_NOEXEC, "mode=1777");
    if (!noexec.mounted()) GTEST_SKIP() << noexec.why_not();
    expect_failed_run(probe_launcher(), noexec.path(), format_message(MSG_TEMP_NOEXEC, noexec.path().string()));
}

}  // namespace
}  // namespace molvex::test
