// The stop settings chosen when packing: what a termination request reaches
// the main program as, and how long the main program is given before it is
// killed. Real launchers carrying the probe, packed with molvex-pack, and
// synchronised through the probe's pipe; a grace period is measured only
// from below (a deadline of the monotonic clock cannot come
// sooner than asked).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "probe_run.hpp"

namespace molvex::test {
namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

enum class Mode { per_run, reuse };

struct StopCase {
    const char* name;
    std::vector<std::string> options;  // molvex-pack's stop options
    Mode mode;
    int sent;                // what the test sends to the launcher
    const char* probe_mode;  // how the main program takes it
    int received;            // what the main program is sent
    // How the caller sees the launcher end: exit code 0 or death by SIGKILL.
    bool killed;
    // The time from the request to the kill is at least this long.
    std::chrono::milliseconds killed_after{0};
    // The main program outlives this without a kill, and leaves when the
    // test tells it to.
    std::chrono::seconds outlives{0};
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopSettings : public ProbeRunTest, public ::testing::WithParamInterface<StopCase> {
protected:
    bool pack(const fs::path& out, const StopCase& c) {
        fs::path payload = fs::path(work_.path()) / "probe.payload";
        write_file(payload, probe_payload().bytes());
        std::vector<std::string> argv{"molvex-pack"};
        if (c.mode == Mode::reuse) {
            argv.insert(argv.end(), {"--cache", "--cache-dir", (work_.path() / "cache").string()});
        }
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"--raw", payload.string(), "-o", out.string()});
        Result packed = run(Launch{MOLVEX_PACK_PATH, argv, {"PATH=/usr/bin:/bin"}, std::nullopt});
        EXPECT_EQ(packed.exit_code(), 0) << packed.err;
        return packed.exit_code() == 0;
    }

    TempDir work_;
};

TEST_P(StopSettings, ReachTheMainProgramAsPacked) {
    const StopCase& c = GetParam();
    fs::path launcher_path = fs::canonical(work_.path()) / "stop.run";
    ASSERT_TRUE(pack(launcher_path, c));
    pid_t probe = 0;
    auto launcher = start_ready(launch(launcher_path, c.probe_mode), &probe);
    ASSERT_NE(probe, 0);
    // In reuse mode the main program has taken the launcher's place: the
    // request reaches it directly, from the test.
    pid_t sender = c.mode == Mode::reuse ? getpid() : launcher->pid();
    if (c.mode == Mode::reuse) {
        EXPECT_EQ(probe, launcher->pid());
    }

    auto sent = Clock::now();
    launcher->signal(c.sent);
    std::optional<std::string> line = launcher->next_line();
    // Killed at once, the main program may die before it can tell.
    bool may_not_tell = c.killed && c.killed_after.count() == 0;
    if (line || !may_not_tell) {
        EXPECT_EQ(line, signal_line(c.received, SI_USER, sender));
    }
    if (c.outlives.count() > 0) {
        EXPECT_FALSE(launcher->ends_within(c.outlives)) << "the main program was killed";
        kill(probe, SIGTERM);  // the probe's cue to leave
        EXPECT_EQ(launcher->next_line(), signal_line(SIGTERM, SI_USER, getpid()));
    }
    Result result = launcher->wait();
    auto waited = Clock::now() - sent;

    if (c.killed) {
        EXPECT_EQ(result.term_signal(), SIGKILL) << "wait status " << result.status;
        EXPECT_GE(waited, c.killed_after);
    } else {
        EXPECT_EQ(result.exit_code(), 0) << "wait status " << result.status;
    }
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(remaining_lines(*launcher), Lines{});
    EXPECT_FALSE(process_exists(probe));
    expect_nothing_left();
}

using std::chrono::milliseconds;
using std::chrono::seconds;

INSTANTIATE_TEST_SUITE_P(
    Cases, StopSettings,
    ::testing::Values(
        StopCase{"DefaultsSendInterrupt", {}, Mode::per_run, SIGTERM, "wait", SIGINT, false},
        StopCase{
            "ReceivedTerm", {"--stop-signal", "received"}, Mode::per_run, SIGTERM, "wait", SIGTERM, false},
        StopCase{"ReceivedQuit", {"--stop-signal=received"}, Mode::per_run, SIGQUIT, "wait", SIGQUIT, false},
        StopCase{"NoGracePeriodKillsAtOnce",
                 {"--stop-signal", "received", "--grace-period", "0"},
                 Mode::per_run,
                 SIGTERM,
                 "linger:1",
                 SIGTERM,
                 true},
        // The deadline, 2 s on the monotonic clock, cannot come sooner.
        StopCase{"TwoSecondsThenKill",
                 {"--grace-period", "2"},
                 Mode::per_run,
                 SIGTERM,
                 "ignore",
                 SIGINT,
                 true,
                 milliseconds(1950)},
        // Longer than the default 5 s, and no kill.
        StopCase{"NoLimitWaitsForTheProgram",
                 {"--stop-signal", "received", "--grace-period", "none"},
                 Mode::per_run,
                 SIGTERM,
                 "linger:1",
                 SIGTERM,
                 false,
                 milliseconds(0),
                 seconds(7)},
        // Later starts run the main program in place: it gets the request
        // itself, whatever the settings.
        StopCase{"ReuseModeGetsTheRequestItself",
                 {"--stop-signal", "SIGINT", "--grace-period", "0"},
                 Mode::reuse,
                 SIGTERM,
                 "wait",
                 SIGTERM,
                 false}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

}  // namespace
}  // namespace molvex::test
