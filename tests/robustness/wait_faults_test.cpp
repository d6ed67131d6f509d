// Waits for the main program that fail with an error the launcher does not
// expect (the preloaded fault injection makes them fail): the blocking
// wait, which ends the run with exit code 2 and no message, and a poll
// during the shutdown after a termination signal, which is reported and
// answered by killing the program at once. Either way the extraction
// directory goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "launcher_fixture.hpp"
#include "messages.hpp"

namespace molvex::test {
namespace {

class WaitFaults : public ::testing::Test {
protected:
    static const PackedLauncher& probe_launcher() {
        static std::unique_ptr<PackedLauncher> packed =
            pack_launcher(probe_payload().bytes(), Packer::injectable);
        return *packed;
    }

    void SetUp() override {
        ASSERT_TRUE(probe_launcher().packed);
        tmpdir_ = fs::canonical(tmp_.path());
    }

    Launch launch(const std::string& mode, const std::string& fault) const {
        Launch l{
            probe_launcher().path, {"launcher"}, probe_environment(tmpdir_, report_, mode), std::nullopt};
        add_fault(l.env, probe_launcher().path, fault);
        return l;
    }

    TempDir tmp_, scratch_;
    fs::path tmpdir_;
    fs::path report_ = scratch_.path() / "report";
};

TEST_F(WaitFaults, FailedWaitEndsTheRunWithTwoAndNoMessage) {
    Result result = run(launch("exit:7", "waitid:" + std::to_string(EINVAL)));
    EXPECT_EQ(result.exit_code(), LAUNCHER_FAILURE) << "ended by signal " << result.term_signal();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::exists(report_)) << "the main program did not start";
    EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
}

TEST_F(WaitFaults, FailedPollDuringShutdownIsReportedAndTheProgramKilled) {
    // The probe ignores the interrupt that the launcher passes on, so only a
    // kill ends it; the kill follows the interrupt at once, so whether the
    // probe noted the interrupt before it is open.
    Process process(launch("ignore", "waitpid-nohang:" + std::to_string(EINVAL)));
    std::optional<std::string> ready = process.next_line();
    ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << "the probe did not start";
    const pid_t probe = static_cast<pid_t>(std::stol(ready->substr(6)));

    process.signal(SIGTERM);
    Result result = process.wait();
    // The launcher ends as the killed program did.
    EXPECT_EQ(result.term_signal(), SIGKILL) << "exit code " << result.exit_code();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(LABEL_WAITPID) + ": " + std::strerror(EINVAL) + "\n");
    // It never ends by itself: gone means killed.
    EXPECT_FALSE(process_exists(probe)) << "the main program is still running";
    if (process_exists(probe)) kill(probe, SIGKILL);
    EXPECT_EQ(list_directory(tmpdir_), std::vector<std::string>{});
}

}  // namespace
}  // namespace molvex::test
