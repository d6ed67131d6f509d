// A stop request to a main program that was started with SIGINT ignored (a
// background job of a script, nohup), and the grace period as a budget that
// signals arriving meanwhile cannot stretch. Real launchers carrying the
// probe, packed with molvex-pack, synchronised through the probe's pipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "probe_run.hpp"

namespace molvex::test {
namespace {

using Lines = std::vector<std::string>;

class StopRequestTest : public ProbeRunTest {
protected:
    fs::path pack(const std::vector<std::string>& options) {
        fs::path out = fs::canonical(work_.path()) / "stopped.run";
        fs::path payload = work_.path() / "probe.payload";
        write_file(payload, probe_payload().bytes());
        std::vector<std::string> argv{"molvex-pack"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"--raw", payload.string(), "-o", out.string()});
        Result packed = run(Launch{MOLVEX_PACK_PATH, argv, {"PATH=/usr/bin:/bin"}, std::nullopt});
        EXPECT_EQ(packed.exit_code(), 0) << packed.err;
        return out;
    }

    TempDir work_;
};

// --- SIGINT ignored at start ----------------------------------------------

enum class Start {
    ignoring,    // the test starts it with SIGINT ignored
    background,  // a background job of `sh -c`, which ignores SIGINT for it
};

struct IgnoredCase {
    const char* name;
    Start start;
    std::vector<std::string> options;  // molvex-pack's stop options
};

void PrintTo(const IgnoredCase& c, std::ostream* out) { *out << c.name; }

// What one start and stop showed.
struct Stopped {
    int status = -1;            // the raw wait status of what the test started
    Lines lines;                // the probe's lines after its ready line
    pid_t stopped = 0;          // the process that the test sent SIGTERM
    std::uint64_t ignored = 0;  // the probe's SigIgn at its start
};

class IgnoredInterruptTest : public StopRequestTest, public ::testing::WithParamInterface<IgnoredCase> {
protected:
    // Starts executable (the launcher or the probe itself) as the case
    // says and sends it SIGTERM once the probe is ready.
    Stopped start_and_stop(const fs::path& executable, bool packed) {
        const IgnoredCase& c = GetParam();
        fs::path report = work_.path() / "report";
        Launch start = launch(executable, "term");
        if (c.start == Start::ignoring) {
            start.ignored_signals = {SIGINT};
        } else {
            start.argv = {"sh", "-c", "\"$0\" & wait $!", executable.string()};
            start.executable = "/bin/sh";
        }
        start.env.push_back("PROBE_REPORT=" + report.string());
        pid_t probe = 0;
        auto process = start_ready(start, &probe);
        Stopped result;
        if (probe == 0) return result;
        Report started = read_report(report);
        result.ignored = std::strtoull(started.fields["SigIgn"].c_str(), nullptr, 16);
        // The launcher is the probe's parent; the probe started directly is
        // stopped itself, as a service manager would stop it.
        result.stopped = packed ? static_cast<pid_t>(std::atol(started.fields["ppid"].c_str())) : probe;
        EXPECT_EQ(kill(result.stopped, SIGTERM), 0);
        result.status = process->wait().status;
        result.lines = remaining_lines(*process);
        return result;
    }
};

// Passed on as SIGINT, the request would be lost on a program that
// inherited SIGINT ignored: the launcher passes on the SIGTERM it got, and
// the program stops by its own handler as it does when started directly,
// whatever the grace period.
TEST_P(IgnoredInterruptTest, MainProgramStopsAsStartedDirectly) {
    fs::path launcher = pack(GetParam().options);
    Stopped direct = start_and_stop(MOLVEX_PROBE_PATH, false);
    Stopped packed = start_and_stop(launcher, true);

    const std::uint64_t interrupt = std::uint64_t{1} << (SIGINT - 1);
    EXPECT_EQ(direct.ignored & interrupt, interrupt) << "the direct start did not ignore SIGINT";
    EXPECT_EQ(packed.ignored & interrupt, interrupt) << "the main program did not inherit SIGINT ignored";
    EXPECT_EQ(direct.lines, Lines{signal_line(SIGTERM, SI_USER, getpid())});
    EXPECT_EQ(packed.lines, Lines{signal_line(SIGTERM, SI_USER, packed.stopped)});
    EXPECT_TRUE(WIFEXITED(packed.status) && WEXITSTATUS(packed.status) == 0)
        << "wait status " << packed.status;
    EXPECT_EQ(packed.status, direct.status);
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoredInterruptTest,
    ::testing::Values(
        IgnoredCase{"IgnoredByTheCaller", Start::ignoring, {}},
        IgnoredCase{"IgnoredByTheCallerNoGraceLimit", Start::ignoring, {"--grace-period", "none"}},
        IgnoredCase{"BackgroundJobOfAScript", Start::background, {}},
        IgnoredCase{"BackgroundJobOfAScriptNoGraceLimit", Start::background, {"--grace-period", "none"}}),
    [](const ::testing::TestParamInfo<IgnoredCase>& info) { return info.param.name; });

// --- The grace period as a budget -----------------------------------------

// Signals to pass on and SIGCHLD (the one the wait listens for) arrive
// without pause while a main program that ignores the stop signal runs out
// its grace period of 1 s: each cuts the launcher's wait short, none adds to
// it, and the program is killed at the end of the period. The flood goes
// on, one signal at a time through the probe's pipe, until the launcher
// ends; a launcher that began the period afresh after each signal would
// not end before the test gives up.
TEST_F(StopRequestTest, SignalsDuringTheGracePeriodDoNotExtendIt) {
    fs::path launcher_path = pack({"--grace-period", "1"});
    Launch flooded = launch(launcher_path, "ignore");
    flooded.env.push_back("PROBE_RECORD=" + std::to_string(SIGUSR1));
    pid_t probe = 0;
    auto launcher = start_ready(flooded, &probe);
    ASSERT_NE(probe, 0);

    launcher->signal(SIGTERM);
    ASSERT_EQ(launcher->next_line(), signal_line(SIGINT, SI_USER, launcher->pid()));
    const std::string passed_on = signal_line(SIGUSR1, SI_USER, launcher->pid());
    int flood = 0;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ended = false;
    while (std::chrono::steady_clock::now() < give_up) {
        launcher->signal(SIGCHLD);
        launcher->signal(SIGUSR1);
        std::optional<std::string> line = launcher->next_line();
        if (!line) {
            ended = true;
            break;
        }
        ASSERT_EQ(*line, passed_on);
        ++flood;
    }
    if (!ended) launcher->signal(SIGKILL);
    Result result = launcher->wait();

    ASSERT_TRUE(ended) << "still waiting after " << flood << " signals";
    EXPECT_GT(flood, 0) << "no signal arrived during the grace period";
    EXPECT_EQ(result.term_signal(), SIGKILL) << "wait status " << result.status;
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(process_exists(probe));
    expect_nothing_left();
}

}  // namespace
}  // namespace molvex::test
