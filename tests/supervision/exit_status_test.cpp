// What the caller of a launcher sees when it ends: the same wait status as
// for its main program started directly, whatever happened in between, and
// what a shell makes of that.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "probe_run.hpp"

namespace molvex::test {
namespace {

using Lines = std::vector<std::string>;

// What the test does to the process once the probe is ready.
enum class Trigger {
    none,
    term,            // SIGTERM, once
    quit,            // SIGQUIT, once
    interrupt_key,   // the terminal's interrupt key
    term_then_kill,  // SIGTERM, and SIGKILL once the probe has noted it
};

struct StatusCase {
    const char* name;
    const char* probe_mode;
    Trigger launcher_trigger;
    Trigger direct_trigger;  // the same request, made of the program itself
    std::vector<int> ignored{};
    bool core_files = false;  // a core-file limit that lets programs leave one
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class ExitStatusTest : public ProbeRunTest, public ::testing::WithParamInterface<StatusCase> {
protected:
    // Runs executable (the launcher or the probe itself) as the case says
    // and returns its raw wait status.
    int status_of(const fs::path& executable, Trigger trigger) {
        const StatusCase& c = GetParam();
        Launch run_launch = launch(executable, c.probe_mode);
        run_launch.ignored_signals = c.ignored;
        run_launch.core_limit = c.core_files ? RLIM_INFINITY : 0;
        run_launch.cwd = work_.path();
        PseudoTerminal terminal;
        if (trigger == Trigger::interrupt_key) run_launch.controlling_terminal = terminal.slave();
        pid_t probe = 0;
        auto process = start_ready(run_launch, &probe);
        switch (trigger) {
            case Trigger::none:
                break;
            case Trigger::term:
                process->signal(SIGTERM);
                break;
            case Trigger::quit:
                process->signal(SIGQUIT);
                break;
            case Trigger::interrupt_key:
                EXPECT_TRUE(terminal.type(0x03));
                break;
            case Trigger::term_then_kill:
                process->signal(SIGTERM);
                EXPECT_TRUE(process->next_line().has_value()) << "the probe did not note SIGTERM";
                process->signal(SIGKILL);
                break;
        }
        Result result = process->wait();
        EXPECT_EQ(result.err, "") << executable;
        return result.status;
    }

    // Core files go here, not into the test's directory.
    TempDir work_;
};

TEST_P(ExitStatusTest, LauncherEndsAsItsMainProgramStartedDirectly) {
    const StatusCase& c = GetParam();
    if (c.launcher_trigger == Trigger::interrupt_key && !PseudoTerminal().ready()) {
        GTEST_SKIP() << "this machine gives no pseudo-terminal";
    }
    int direct = status_of(MOLVEX_PROBE_PATH, c.direct_trigger);
    int packed = status_of(probe_launcher(), c.launcher_trigger);

    // The same status, less the core-file flag: a main program that left a
    // core file left it itself, the launcher adds none of its own.
    EXPECT_EQ(packed, direct & ~WCOREFLAG) << "direct " << direct << ", packed " << packed;
    EXPECT_FALSE(WCOREDUMP(packed));
    if (c.core_files && !WCOREDUMP(direct)) {
        std::printf("this machine writes no core files; the launcher's own limit is not put to the test\n");
    }
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatusTest,
    ::testing::Values(
        StatusCase{"ExitZero", "exit:0", Trigger::none, Trigger::none},
        StatusCase{"ExitThree", "exit:3", Trigger::none, Trigger::none},
        StatusCase{"Raised", "raise:10", Trigger::none, Trigger::none},
        // The launcher passes SIGINT on; the program cleans up and exits 3.
        StatusCase{"ExitThreeAfterTerm", "wait:3", Trigger::term, Trigger::term},
        StatusCase{"ExitSevenAfterQuit", "wait:7", Trigger::quit, Trigger::quit},
        // The key reaches the launcher and the program; the program dies.
        StatusCase{"InterruptKey", "pause", Trigger::interrupt_key, Trigger::interrupt_key},
        // The program ignores the interrupt and is killed after the grace
        // period (5 s).
        StatusCase{"KilledAfterGracePeriod", "ignore", Trigger::term, Trigger::term_then_kill},
        StatusCase{"CrashWithCoreFile", "raise:11", Trigger::none, Trigger::none, {}, true},
        // Started with SIGCHLD ignored, the kernel would reap the child and
        // take its status along, unless the launcher resets it.
        StatusCase{"ExitThreeWithSigchldIgnored", "exit:3", Trigger::none, Trigger::none, {SIGCHLD}},
        StatusCase{"RaisedWithSigchldIgnored", "raise:10", Trigger::none, Trigger::none, {SIGCHLD}}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return info.param.name; });

using ShellTest = ProbeRunTest;

// A shell that waits for a job during Ctrl-C goes on only if the job
// handled the interrupt and exited; a job that died of SIGINT stops the
// script. A loop over a packed program must stop at once.
TEST_F(ShellTest, LoopOverPackedProgramStopsOnInterruptKey) {
    PseudoTerminal terminal;
    if (!terminal.ready()) GTEST_SKIP() << "this machine gives no pseudo-terminal";
    Launch loop{"/bin/bash",
                {"bash", "-c", "for i in 1 2; do \"$0\"; done; exit 7", probe_launcher().string()},
                base_environment(tmpdir_.path()),
                std::nullopt};
    loop.env.push_back("PROBE_MODE=pause");
    loop.controlling_terminal = terminal.slave();
    pid_t probe = 0;
    auto shell = start_ready(loop, &probe);
    ASSERT_NE(probe, 0);

    ASSERT_TRUE(terminal.type(0x03));
    // End of file once shell, launcher and program are gone; a line if the
    // loop went on to its second run.
    ASSERT_EQ(shell->next_line(), std::nullopt) << "the loop went on";
    Result result = shell->wait();

    EXPECT_EQ(result.term_signal(), SIGINT) << "wait status " << result.status;
    expect_nothing_left();
}

}  // namespace
}  // namespace molvex::test
