// The exit-status rule: how the launcher ends for each way its main program
// can end.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "launcher.hpp"
#include "run_end.hpp"

namespace {

struct OutcomeCase {
    const char* name;
    bool status_known;
    int wait_status;
    int exit_code;
    int signal;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) { *out << c.name; }

class RunOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(RunOutcomeTest, FollowsHowTheMainProgramEnded) {
    const OutcomeCase& c = GetParam();
    RunOutcome outcome = run_outcome(c.status_known, c.wait_status);
    EXPECT_EQ(outcome.exit_code, c.exit_code);
    EXPECT_EQ(outcome.signal, c.signal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunOutcomeTest,
    ::testing::Values(OutcomeCase{"ExitZero", true, W_EXITCODE(0, 0), 0, 0},
                      OutcomeCase{"ExitThree", true, W_EXITCODE(3, 0), 3, 0},
                      OutcomeCase{"Exit255", true, W_EXITCODE(255, 0), 255, 0},
                      // A signal: the launcher ends through it, 128 + N should
                      // it survive.
                      OutcomeCase{"Interrupt", true, W_EXITCODE(0, SIGINT), 128 + SIGINT, SIGINT},
                      OutcomeCase{"Kill", true, W_EXITCODE(0, SIGKILL), 128 + SIGKILL, SIGKILL},
                      OutcomeCase{"CrashWithCoreFile", true, W_EXITCODE(0, SIGSEGV) | WCOREFLAG,
                                  128 + SIGSEGV, SIGSEGV},
                      OutcomeCase{"RealTimeSignal", true, W_EXITCODE(0, 40), 128 + 40, 40},
                      // The wait failed: how the program ended is not known,
                      // and that is no success.
                      OutcomeCase{"Unknown", false, 0, EXIT_LAUNCHER_FAILURE, 0}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

}  // namespace
