// Hundreds of launches of a many-file payload, each sent SIGTERM at a
// random moment between its start and the end of an ordinary run. Whatever
// the moment, the launcher ends by itself, with one of the few outcomes
// that moment allows, leaves nothing below TMPDIR and no main program
// behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "launcher_fixture.hpp"
#include "messages.hpp"
#include "probe_run.hpp"

namespace molvex::test {
namespace {

using std::chrono::microseconds;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 300;
constexpr int BATCH = 6;
constexpr int FILES = 200;
constexpr std::size_t FILE_SIZE = std::size_t{20} * 1024;
constexpr unsigned SEED = 20240917;

// The probe first, then FILES files of pseudo-random bytes in directories
// up to four levels deep: about 4 MB.
Payload many_file_payload() {
    Payload payload = probe_payload();
    std::mt19937 bytes(SEED);
    std::string data(FILE_SIZE, '\0');
    for (int i = 0; i < FILES; ++i) {
        for (char& byte : data) byte = static_cast<char>(bytes());
        std::string name = "share/d" + std::to_string(i % 4) + "/e" + std::to_string(i % 3) + "/f" +
                           std::to_string(i % 2) + "/file" + std::to_string(i);
        payload.file(name, data);
    }
    return payload;
}

using StressTest = ProbeRunTest;

// One launch of the stress run: when it started and when it gets SIGTERM.
struct Launched {
    std::unique_ptr<Process> launcher;
    Clock::time_point started;
    microseconds delay;
};

TEST_F(StressTest, TerminationAtRandomMomentsLeavesNothingBehind) {
    TempDir work;
    fs::path launcher_path = work.path() / "launcher";
    ASSERT_TRUE(pack_raw(many_file_payload().bytes(), launcher_path));
    Launch stress_launch = launch(launcher_path, "wait");

    // Launches run in batches side by side: a launcher that was signalled
    // while it waited spends most of its shutdown asleep between polls.
    // An undisturbed batch sets the span of moments: until its last main
    // program is ready, so the signals fall from before the handler exists
    // to the wait (batches that run slower or faster shift the balance).
    auto measured = Clock::now();
    std::vector<std::unique_ptr<Process>> undisturbed;
    for (int i = 0; i < BATCH; ++i) undisturbed.push_back(std::make_unique<Process>(stress_launch));
    for (auto& launcher : undisturbed) {
        std::optional<std::string> line = launcher->next_line();
        std::optional<pid_t> probe = line ? ready_pid(*line) : std::nullopt;
        EXPECT_TRUE(probe) << "an undisturbed run did not start its main program";
        if (probe) remember_probe(*probe);
    }
    auto ordinary = std::chrono::duration_cast<microseconds>(Clock::now() - measured);
    for (auto& launcher : undisturbed) {
        launcher->signal(SIGTERM);
        EXPECT_EQ(launcher->wait().exit_code(), 0);
    }
    expect_nothing_left();
    ASSERT_FALSE(HasFailure()) << "undisturbed runs failed; no stress run";

    std::mt19937 moments(SEED);
    std::uniform_int_distribution<long> delay_us(0, ordinary.count());
    int interrupted_unpacking = 0, interrupted_wait = 0, before_handler = 0, lost_before_header = 0;
    for (int first = 0; first < RUNS && !HasFailure(); first += BATCH) {
        std::vector<Launched> batch;
        for (int i = 0; i < BATCH; ++i) {
            microseconds delay(delay_us(moments));
            batch.push_back({std::make_unique<Process>(stress_launch), Clock::now(), delay});
        }
        std::vector<Launched*> by_moment;
        for (auto& run : batch) by_moment.push_back(&run);
        std::sort(by_moment.begin(), by_moment.end(), [](const Launched* a, const Launched* b) {
            return a->started + a->delay < b->started + b->delay;
        });
        for (Launched* run : by_moment) {
            std::this_thread::sleep_until(run->started + run->delay);
            run->launcher->signal(SIGTERM);
        }

        for (std::size_t i = 0; i < batch.size(); ++i) {
            Process& launcher = *batch[i].launcher;
            SCOPED_TRACE("run " + std::to_string(first + static_cast<int>(i)) + ", SIGTERM after " +
                         std::to_string(batch[i].delay.count()) + " us");
            // A signal in the instant between the handler's installation and
            // the acceptance of the payload header has no effect by design:
            // such a launcher goes on and waits for its main program. Only
            // then is a second SIGTERM sent, and the run must end as one
            // interrupted during the wait.
            if (!launcher.ends_within(std::chrono::seconds(20))) {
                ++lost_before_header;
                launcher.signal(SIGTERM);
            }
            Result result = launcher.wait(std::chrono::seconds(30));
            std::vector<std::string> lines = remaining_lines(launcher, std::chrono::seconds(5));
            pid_t probe = lines.empty() ? 0 : ready_pid(lines.front()).value_or(0);
            std::vector<std::string> signals(lines.begin() + (probe != 0 ? 1 : 0), lines.end());

            EXPECT_EQ(result.out, "");
            if (result.exit_code() == 0) {
                // During the wait; a probe that got as far as its handlers
                // reports the one SIGINT the launcher passed on.
                ++interrupted_wait;
                EXPECT_EQ(result.err, "");
                if (probe != 0) {
                    EXPECT_EQ(signals,
                              std::vector<std::string>{signal_line(SIGINT, SI_USER, launcher.pid())});
                }
            } else if (result.term_signal() == SIGTERM && !result.err.empty()) {
                // During unpacking: the main program never starts, and the
                // launcher ends by the signal, naming it.
                ++interrupted_unpacking;
                EXPECT_EQ(result.err, format_message(MSG_UNPACK_INTERRUPTED, "SIGTERM"));
                EXPECT_EQ(lines, std::vector<std::string>{}) << "the main program started";
            } else if (result.term_signal() == SIGINT) {
                // During the wait, the main program not yet at its handlers:
                // it died of the SIGINT passed on, and so did the launcher.
                ++interrupted_wait;
                EXPECT_EQ(result.err, "");
                EXPECT_EQ(lines, std::vector<std::string>{});
            } else if (result.term_signal() == SIGTERM) {
                // Before the handler was installed: the default action.
                ++before_handler;
                EXPECT_EQ(result.err, "");
                EXPECT_EQ(lines, std::vector<std::string>{});
            } else {
                ADD_FAILURE() << "unexpected end, wait status " << result.status
                              << ", stderr: " << result.err;
            }
            EXPECT_TRUE(probe == 0 || !process_exists(probe))
                << "main program " << probe << " outlived its launcher";
            if (probe != 0 && process_exists(probe)) kill(probe, SIGKILL);
        }
        expect_nothing_left();
    }

    RecordProperty("interrupted_unpacking", interrupted_unpacking);
    RecordProperty("interrupted_wait", interrupted_wait);
    RecordProperty("before_handler", before_handler);
    RecordProperty("lost_before_header", lost_before_header);
    std::printf("batch of %d ready after %ld us; outcomes: %d unpacking, %d wait, %d before handler\n", BATCH,
                static_cast<long>(ordinary.count()), interrupted_unpacking, interrupted_wait, before_handler);
    // The moments must have reached both phases, or the run proved little.
    if (!HasFailure()) {
        EXPECT_GT(interrupted_unpacking, 0);
        EXPECT_GT(interrupted_wait, 0);
    }
}

}  // namespace
}  // namespace molvex::test
