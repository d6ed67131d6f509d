// Termination signals while the main program runs, the terminal's keys, the
// state the main program starts with, and the launcher's exit code: real
// launchers carrying the probe, synchronised through the probe's pipe.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    // The launcher was started with the signal ignored: it handles it all
    // the same.
    bool ignored_at_start;
};

void PrintTo(const WaitSignal& w, std::ostream* out) { *out << w.name; }

class SignalDuringWaitTest : public ProbeRunTest, public ::testing::WithParamInterface<WaitSignal> {};

TEST_P(SignalDuringWaitTest, ChildGetsOneInterruptFromLauncherAndRunEndsWithZero) {
    Launch wait_launch = launch("wait");
    if (GetParam().ignored_at_start) wait_launch.ignored_signals = {GetParam().signal};
    pid_t probe = 0;
    auto launcher = start_ready(wait_launch, &probe);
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
                         ::testing::Values(WaitSignal{"Term", SIGTERM, false}, WaitSignal{"Quit", SIGQUIT, false},
                                           WaitSignal{"Int", SIGINT, false},
                                           WaitSignal{"IntIgnoredAtStart", SIGINT, true},
                                           WaitSignal{"TermIgnoredAtStart", SIGTERM, true}),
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
    // 0, not the 128 + 9 of a child that a signal ended: a termination
    // signal reached the launcher while it waited.
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(process_exists(probe));
    expect_nothing_left();
    // 25 sleeps of 200 ms cannot take less; nothing bounds them above.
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

// A pseudo-terminal whose slave becomes the launcher's controlling terminal.
class PseudoTerminal {
public:
    PseudoTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0) return;
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        char name[128];
        if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) return;
        slave_ = name;
        // The keys must raise signals: ISIG with the usual characters.
        termios settings;
        if (tcgetattr(master_, &settings) != 0) return;
        settings.c_lflag |= ISIG;
        settings.c_cc[VINTR] = 0x03;
        settings.c_cc[VQUIT] = 0x1c;
        ready_ = tcsetattr(master_, TCSANOW, &settings) == 0;
    }
    ~PseudoTerminal() {
        if (master_ >= 0) close(master_);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool ready() const { return ready_; }
    const fs::path& slave() const { return slave_; }
    bool type(char key) const { return write(master_, &key, 1) == 1; }

private:
    int master_ = -1;
    fs::path slave_;
    bool ready_ = false;
};

struct TerminalKey {
    const char* name;
    char key;
    int signal;
    const char* probe_mode;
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
    EXPECT_EQ(result.exit_code(), 0);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(process_exists(probe));
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Keys, TerminalKeyTest,
                         ::testing::Values(TerminalKey{"InterruptChildEnds", 0x03, SIGINT, "wait"},
                                           TerminalKey{"InterruptChildStays", 0x03, SIGINT, "ignore"},
                                           TerminalKey{"QuitChildStays", 0x1c, SIGQUIT, "ignore"}),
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

// The main program gets the mask the launcher was started with, and the
// default action for the three signals the launcher handles, also where the
// launcher inherited one of them as ignored; other ignored signals stay so.
TEST_P(ChildSignalStateTest, MatchesLaunchersOwnStartWithDefaultTerminationActions) {
    TempDir reports;
    fs::path report = reports.path() / "report";
    Launch state_launch = launch("exit:0");
    state_launch.env.push_back("PROBE_REPORT=" + report.string());
    state_launch.blocked_signals = GetParam().blocked;
    state_launch.ignored_signals = GetParam().ignored;

    Result result = run(state_launch);
    Report fields = read_report(report);

    ASSERT_EQ(result.exit_code(), 0) << result.err;
    ASSERT_EQ(fields.fields.count("SigBlk"), 1u) << "no start report";
    std::uint64_t blocked = std::strtoull(fields.fields["SigBlk"].c_str(), nullptr, 16);
    std::uint64_t ignored = std::strtoull(fields.fields["SigIgn"].c_str(), nullptr, 16);
    std::uint64_t caught = std::strtoull(fields.fields["SigCgt"].c_str(), nullptr, 16);
    std::uint64_t handled_by_launcher = signal_bits({SIGINT, SIGQUIT, SIGTERM});
    std::uint64_t others_ignored = signal_bits(GetParam().ignored) & ~handled_by_launcher;

    EXPECT_EQ(blocked, signal_bits(GetParam().blocked)) << fields.fields["SigBlk"];
    EXPECT_EQ(ignored & handled_by_launcher, 0u) << fields.fields["SigIgn"];
    EXPECT_EQ(ignored & others_ignored, others_ignored) << fields.fields["SigIgn"];
    EXPECT_EQ(caught & handled_by_launcher, 0u) << fields.fields["SigCgt"];
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    States, ChildSignalStateTest,
    ::testing::Values(InitialState{"Clean", {}, {}},
                      InitialState{"UserSignalsAndIgnoredInterrupt", {SIGUSR1}, {SIGUSR2, SIGINT}},
                      // Held back at the launcher's start: held back in the
                      // child too, not opened by the launcher's own use.
                      InitialState{"TerminationSignalsHeldBack", {SIGQUIT, SIGTERM, SIGHUP}, {SIGTERM, SIGPIPE}}),
    [](const ::testing::TestParamInfo<InitialState>& info) { return info.param.name; });

// --- The launcher's exit code ----------------------------------------------

struct ExitCase {
    const char* name;
    const char* probe_mode;
    int launcher_signal;  // sent once the probe is ready; 0 for none
    int expected;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class ExitCodeTest : public ProbeRunTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitCodeTest, FollowsHowTheChildEnded) {
    const ExitCase& c = GetParam();
    pid_t probe = 0;
    auto launcher = start_ready(launch(c.probe_mode), &probe);
    if (c.launcher_signal != 0) launcher->signal(c.launcher_signal);
    Result result = launcher->wait();

    EXPECT_EQ(result.exit_code(), c.expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitCodeTest,
    ::testing::Values(ExitCase{"ExitZero", "exit:0", 0, 0}, ExitCase{"ExitThree", "exit:3", 0, 3},
                      ExitCase{"Exit255", "exit:255", 0, 255},
                      // A signal ended the child and none reached the launcher.
                      ExitCase{"RaisedUsr1", "raise:10", 0, 128 + SIGUSR1},
                      ExitCase{"RaisedTerm", "raise:15", 0, 128 + SIGTERM},
                      ExitCase{"RaisedInt", "raise:2", 0, 128 + SIGINT},
                      ExitCase{"RaisedKill", "raise:9", 0, 128 + SIGKILL},
                      // A termination signal reached the launcher while it
                      // waited: 0, whatever the child's own code.
                      ExitCase{"TermWhileChildWouldExitSeven", "wait:7", SIGTERM, 0},
                      ExitCase{"QuitWhileChildWouldExitSeven", "wait:7", SIGQUIT, 0}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

}  // namespace
}  // namespace molvex::test
