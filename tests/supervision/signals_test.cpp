// Termination signals while the main program runs, the terminal's keys, the
// state the main program starts with, and the launcher's exit code: real
// launchers carrying the probe, synchronised through the probe's pipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "probe_run.hpp"

namespace molvex::test {
namespace {

using Lines = std::vector<std::string>;

constexpr int FROM_KILL = SI_USER;
constexpr int FROM_KERNEL = SI_KERNEL;

// --- A termination signal sent to the launcher during the wait ------------

struct WaitSignal {
    const char* name;
    int signal;
};

void PrintTo(const WaitSignal& w, std::ostream* out) { *out << w.name; }

class SignalDuringWaitTest : public ProbeRunTest, public ::testing::WithParamInterface<WaitSignal> {};

TEST_P(SignalDuringWaitTest, ChildGetsOneInterruptFromLauncherAndRunEndsAsChildDid) {
    pid_t probe = 0;
    auto launcher = start_ready(launch("wait"), &probe);
    ASSERT_NE(probe, 0);

    launcher->signal(GetParam().signal);
    Result result = launcher->wait();

    // Whichever signal arrived, the child is sent SIGINT, once.
    EXPECT_EQ(remaining_lines(*launcher), Lines{signal_line(SIGINT, FROM_KILL, launcher->pid())});
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(process_exists(probe));
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringWaitTest,
                         ::testing::Values(WaitSignal{"Term", SIGTERM}, WaitSignal{"Quit", SIGQUIT},
                                           WaitSignal{"Int", SIGINT}),
                         [](const ::testing::TestParamInfo<WaitSignal>& info) { return info.param.name; });

using ShutdownTest = ProbeRunTest;

// The child stays a while after the interrupt and leaves on its own: the
// launcher keeps polling and collects it, with exit code 0.
TEST_F(ShutdownTest, ChildEndingWithinGracePeriodIsCollected) {
    pid_t probe = 0;
    auto launcher = start_ready(launch("linger:1"), &probe);
    ASSERT_NE(probe, 0);

    launcher->signal(SIGTERM);
    EXPECT_EQ(launcher->next_line(), signal_line(SIGINT, FROM_KILL, launcher->pid()));
    kill(probe, SIGTERM);  // the probe's cue to end
    Result result = launcher->wait();

    EXPECT_EQ(remaining_lines(*launcher), Lines{signal_line(SIGTERM, FROM_KILL, getpid())});
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(process_exists(probe));
    expect_nothing_left();
}

TEST_F(ShutdownTest, ChildIgnoringInterruptIsKilledAfterGracePeriod) {
    pid_t probe = 0;
    auto launcher = start_ready(launch("ignore"), &probe);
    ASSERT_NE(probe, 0);

    auto sent = std::chrono::steady_clock::now();
    launcher->signal(SIGTERM);
    Result result = launcher->wait();
    auto waited = std::chrono::steady_clock::now() - sent;

    EXPECT_EQ(remaining_lines(*launcher), Lines{signal_line(SIGINT, FROM_KILL, launcher->pid())});
    // The launcher ends as its main program did: through SIGKILL.
    EXPECT_EQ(result.term_signal(), SIGKILL);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(process_exists(probe));
    expect_nothing_left();
    // The grace period's deadline cannot come sooner; nothing bounds the
    // wait above.
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
}

// Only the child itself is signalled, never its process group: a process
// that the main program started gets nothing from the launcher.
TEST_F(ShutdownTest, ProcessStartedByChildGetsNothing) {
    Launch spawning = launch("wait");
    spawning.env.push_back("PROBE_SPAWN=wait");
    auto launcher = std::make_unique<Process>(spawning);
    pid_t probe = 0, spawned = 0;
    for (int i = 0; i < 2; ++i) {
        std::optional<std::string> line = launcher->next_line();
        ASSERT_TRUE(line.has_value()) << "missing ready line";
        if (line->rfind("spawned ", 0) == 0) {
            spawned = ready_pid(line->substr(8)).value_or(0);
        } else {
            probe = ready_pid(*line).value_or(0);
        }
    }
    remember_probe(probe);
    remember_probe(spawned);
    ASSERT_NE(probe, 0);
    ASSERT_NE(spawned, 0);

    launcher->signal(SIGTERM);
    Result result = launcher->wait();
    // The launcher is gone, so whatever it sent is pending or handled by
    // now; the spawned process ends on the first signal it takes, and
    // SIGINT would come before SIGTERM.
    kill(spawned, SIGTERM);

    EXPECT_EQ(remaining_lines(*launcher), (Lines{signal_line(SIGINT, FROM_KILL, launcher->pid()),
                                                 "spawned " + signal_line(SIGTERM, FROM_KILL, getpid())}));
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_FALSE(process_exists(probe));
    expect_nothing_left();
}

// A second signal of another kind while the first one's grace period runs:
// the child is sent SIGINT again and the run still ends in order.
struct SignalPair {
    int first;
    int second;
};

void PrintTo(const SignalPair& pair, std::ostream* out) {
    *out << sigabbrev_np(pair.first) << " then " << sigabbrev_np(pair.second);
}

class SecondSignalTest : public ProbeRunTest, public ::testing::WithParamInterface<SignalPair> {};

TEST_P(SecondSignalTest, ForwardsAgainAndFinishes) {
    pid_t probe = 0;
    auto launcher = start_ready(launch("linger:1"), &probe);
    ASSERT_NE(probe, 0);
    std::string interrupt = signal_line(SIGINT, FROM_KILL, launcher->pid());

    launcher->signal(GetParam().first);
    EXPECT_EQ(launcher->next_line(), interrupt);
    launcher->signal(GetParam().second);
    Result result = launcher->wait();

    EXPECT_EQ(remaining_lines(*launcher), Lines{interrupt});
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(process_exists(probe));
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Pairs, SecondSignalTest,
                         ::testing::Values(SignalPair{SIGTERM, SIGQUIT}, SignalPair{SIGQUIT, SIGINT}),
                         [](const ::testing::TestParamInfo<SignalPair>& info) {
                             return std::string(sigabbrev_np(info.param.first)) + "Then" +
                                    sigabbrev_np(info.param.second);
                         });

// --- The terminal's interrupt and quit keys -------------------------------

struct TerminalKey {
    const char* name;
    char key;
    int signal;
    const char* probe_mode;
    int end_signal;  // how the launcher ends: 0 for exit code 0
};

void PrintTo(const TerminalKey& key, std::ostream* out) { *out << key.name; }

class TerminalKeyTest : public ProbeRunTest, public ::testing::WithParamInterface<TerminalKey> {};

// The key signals the whole foreground group, the child included: the
// launcher passes nothing on, waits for the child and kills it only if it
// is still there after the grace period. A probe that stays (ignore) shows
// that nothing at all came from the launcher in that time.
TEST_P(TerminalKeyTest, ChildGetsOnlyTheKernelsSignal) {
    PseudoTerminal terminal;
    if (!terminal.ready()) GTEST_SKIP() << "this machine gives no pseudo-terminal";
    Launch key_launch = launch(GetParam().probe_mode);
    key_launch.controlling_terminal = terminal.slave();
    pid_t probe = 0;
    auto launcher = start_ready(key_launch, &probe);
    ASSERT_NE(probe, 0);

    ASSERT_TRUE(terminal.type(GetParam().key));
    Result result = launcher->wait();

    EXPECT_EQ(remaining_lines(*launcher), Lines{signal_line(GetParam().signal, FROM_KERNEL, 0)});
    // The raw wait status: 0 for exit code 0, N for the end through signal N.
    EXPECT_EQ(result.status, GetParam().end_signal);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(process_exists(probe));
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Keys, TerminalKeyTest,
                         ::testing::Values(TerminalKey{"InterruptChildEnds", 0x03, SIGINT, "wait", 0},
                                           TerminalKey{"InterruptChildStays", 0x03, SIGINT, "ignore",
                                                       SIGKILL},
                                           TerminalKey{"QuitChildStays", 0x1c, SIGQUIT, "ignore", SIGKILL}),
                         [](const ::testing::TestParamInfo<TerminalKey>& info) { return info.param.name; });

// --- The signal state the main program starts with ------------------------

std::uint64_t signal_bits(const std::vector<int>& signals) {
    std::uint64_t bits = 0;
    for (int s : signals) bits |= std::uint64_t{1} << (s - 1);
    return bits;
}

struct InitialState {
    const char* name;
    std::vector<int> blocked;
    std::vector<int> ignored;
};

void PrintTo(const InitialState& state, std::ostream* out) { *out << state.name; }

class ChildSignalStateTest : public ProbeRunTest, public ::testing::WithParamInterface<InitialState> {};

// The main program starts with the signal state the launcher was started
// with, exactly as the same program started directly: the same mask, the
// same signals ignored (also those the launcher handles, ignores or resets
// for itself) and no handler but what the program's own runtime installs.
TEST_P(ChildSignalStateTest, IsTheStateTheLauncherWasStartedWith) {
    TempDir reports;
    fs::path report = reports.path() / "report";
    Launch state_launch = launch("exit:0");
    state_launch.env.push_back("PROBE_REPORT=" + report.string());
    state_launch.blocked_signals = GetParam().blocked;
    state_launch.ignored_signals = GetParam().ignored;

    Launch direct_launch = state_launch;
    direct_launch.executable = MOLVEX_PROBE_PATH;
    ASSERT_EQ(run(direct_launch).exit_code(), 0);
    Report direct = read_report(report);
    Result result = run(state_launch);
    Report packed = read_report(report);

    ASSERT_EQ(result.exit_code(), 0) << result.err;
    ASSERT_EQ(packed.fields.count("SigBlk"), 1u) << "no start report";
    for (const char* field : {"SigBlk", "SigIgn", "SigCgt"}) {
        EXPECT_EQ(packed.fields[field], direct.fields[field]) << field;
    }
    // The state asked for is the state given, or the comparison proves little.
    std::uint64_t blocked = std::strtoull(direct.fields["SigBlk"].c_str(), nullptr, 16);
    std::uint64_t ignored = std::strtoull(direct.fields["SigIgn"].c_str(), nullptr, 16);
    EXPECT_EQ(blocked & signal_bits(GetParam().blocked), signal_bits(GetParam().blocked));
    EXPECT_EQ(ignored & signal_bits(GetParam().ignored), signal_bits(GetParam().ignored));
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    States, ChildSignalStateTest,
    ::testing::Values(
        InitialState{"Clean", {}, {}},
        InitialState{"UserSignalsAndIgnoredInterrupt", {SIGUSR1}, {SIGUSR2, SIGINT}},
        // Held back at the launcher's start: held back in the
        // child too, not opened by the launcher's own use.
        InitialState{"TerminationSignalsHeldBack", {SIGQUIT, SIGTERM, SIGHUP}, {SIGTERM, SIGPIPE}},
        // Given ignored, one of each of the launcher's own
        // dispositions: handled, ignored, default.
        InitialState{"IgnoredOfEachKind", {}, {SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGCHLD, SIGRTMIN + 2}}),
    [](const ::testing::TestParamInfo<InitialState>& info) { return info.param.name; });

// --- Signals passed on to the main program --------------------------------

class PassedOnSignalTest : public ProbeRunTest, public ::testing::WithParamInterface<int> {};

// A signal that would end the launcher by default reaches the main program
// as itself, from the launcher, and the launcher goes on waiting: the
// program runs on until it is ended later, and the launcher ends as it did.
TEST_P(PassedOnSignalTest, ReachesChildAsItselfAndLauncherWaitsOn) {
    const int number = GetParam();
    Launch pass_launch = launch("pause");
    pass_launch.env.push_back("PROBE_RECORD=" + std::to_string(number));
    pid_t probe = 0;
    auto launcher = start_ready(pass_launch, &probe);
    ASSERT_NE(probe, 0);

    launcher->signal(number);
    EXPECT_EQ(launcher->next_line(), signal_line(number, FROM_KILL, launcher->pid()));
    kill(probe, SIGUSR2);
    Result result = launcher->wait();

    EXPECT_EQ(result.term_signal(), SIGUSR2);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(remaining_lines(*launcher), Lines{});
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Signals, PassedOnSignalTest,
                         ::testing::Values(SIGHUP, SIGUSR1, SIGPWR, SIGRTMIN + 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Signal" + std::to_string(info.param);
                         });

// The hangup of the launcher's terminal, with the launcher leading the
// session (ssh -t, script, a terminal's command), reaches the launcher
// alone: the kernel signals the session's leader. It passes it on, so the
// main program ends with its terminal as it would when run directly.
TEST_F(ShutdownTest, TerminalHangupReachesTheMainProgramOfASessionLeader) {
    PseudoTerminal terminal;
    if (!terminal.ready()) GTEST_SKIP() << "this machine gives no pseudo-terminal";
    Launch hangup_launch = launch("pause");
    hangup_launch.env.push_back("PROBE_RECORD=" + std::to_string(SIGHUP));
    hangup_launch.controlling_terminal = terminal.slave();
    pid_t probe = 0;
    auto launcher = start_ready(hangup_launch, &probe);
    ASSERT_NE(probe, 0);

    terminal.hang_up();
    EXPECT_EQ(launcher->next_line(), signal_line(SIGHUP, FROM_KILL, launcher->pid()));
    kill(probe, SIGTERM);
    Result result = launcher->wait();
    EXPECT_EQ(result.term_signal(), SIGTERM);
    EXPECT_EQ(remaining_lines(*launcher), Lines{});
    expect_nothing_left();
}

// A main program that keeps the default action dies of the hangup, and the
// launcher with it, as the program itself would.
TEST_F(ShutdownTest, TerminalHangupEndsAMainProgramThatDoesNotHandleIt) {
    PseudoTerminal terminal;
    if (!terminal.ready()) GTEST_SKIP() << "this machine gives no pseudo-terminal";
    Launch hangup_launch = launch("pause");
    hangup_launch.controlling_terminal = terminal.slave();
    pid_t probe = 0;
    auto launcher = start_ready(hangup_launch, &probe);
    ASSERT_NE(probe, 0);

    terminal.hang_up();
    Result result = launcher->wait();
    EXPECT_EQ(result.term_signal(), SIGHUP);
    EXPECT_FALSE(process_exists(probe));
    expect_nothing_left();
}

// --- Termination signals the launcher was started with ignored ------------

// As for a program started directly: a kill of the launcher changes
// nothing. SIGPWR, passed on afterwards, shows both still there, and the
// probe, which records SIGINT and SIGTERM, got neither.
TEST_F(ShutdownTest, IgnoredAtStartTerminationSignalsSentWithKillChangeNothing) {
    Launch ignoring = launch("pause");
    ignoring.ignored_signals = {SIGINT, SIGTERM};
    ignoring.env.push_back("PROBE_RECORD=" + std::to_string(SIGINT) + "," + std::to_string(SIGTERM) + "," +
                           std::to_string(SIGPWR));
    pid_t probe = 0;
    auto launcher = start_ready(ignoring, &probe);
    ASSERT_NE(probe, 0);

    launcher->signal(SIGTERM);
    launcher->signal(SIGINT);
    launcher->signal(SIGPWR);
    EXPECT_EQ(launcher->next_line(), signal_line(SIGPWR, FROM_KILL, launcher->pid()));
    kill(probe, SIGUSR2);
    Result result = launcher->wait();

    EXPECT_EQ(result.term_signal(), SIGUSR2);
    EXPECT_EQ(remaining_lines(*launcher), Lines{});
    expect_nothing_left();
}

// The interrupt key leaves a program running that was started with SIGINT
// ignored (a background job of a script, say); packed, it runs on too.
TEST_F(ShutdownTest, IgnoredAtStartInterruptKeyLeavesProgramRunning) {
    PseudoTerminal terminal;
    if (!terminal.ready()) GTEST_SKIP() << "this machine gives no pseudo-terminal";
    Launch key_launch = launch("pause");
    key_launch.ignored_signals = {SIGINT, SIGTERM};
    key_launch.env.push_back("PROBE_RECORD=" + std::to_string(SIGPWR));
    key_launch.controlling_terminal = terminal.slave();
    pid_t probe = 0;
    auto launcher = start_ready(key_launch, &probe);
    ASSERT_NE(probe, 0);

    ASSERT_TRUE(terminal.type(0x03));
    ASSERT_TRUE(terminal.echoed("^C"));
    launcher->signal(SIGPWR);
    EXPECT_EQ(launcher->next_line(), signal_line(SIGPWR, FROM_KILL, launcher->pid()));
    kill(probe, SIGUSR2);
    Result result = launcher->wait();

    EXPECT_EQ(result.term_signal(), SIGUSR2);
    EXPECT_EQ(remaining_lines(*launcher), Lines{});
    expect_nothing_left();
}

}  // namespace
}  // namespace molvex::test
