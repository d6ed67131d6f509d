// A termination signal, or one that would be passed on to the main program,
// while the payload is unpacked keeps the main program from starting. To
// meet the launcher in the middle of unpacking every time, a preloaded fault
// injection (tests/launcher/fault_injection.c) holds it just before it
// opens the file "hold", or at its first write into it, says so through a
// fifo, and lets it go on only once the handler has run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "launcher_fixture.hpp"
#include "messages.hpp"
#include "probe_run.hpp"

namespace molvex::test {
namespace {

enum class Held { opening, writing };

struct InterruptCase {
    const char* name;
    Held held;
    int signal;
};

void PrintTo(const InterruptCase& c, std::ostream* out) { *out << c.name; }

class UnpackInterruptTest : public ProbeRunTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(UnpackInterruptTest, RemovesTreeAndEndsWithTwoWithoutStartingProgram) {
    const InterruptCase& c = GetParam();
    TempDir outside;
    fs::path notify = outside.path() / "notify";
    ASSERT_EQ(mkfifo(notify.c_str(), 0600), 0);
    int reader = open(notify.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Payload payload = probe_payload();
    payload.file("hold", std::string(1 << 20, 'x')).file("later/file", "data");
    fs::path launcher_path = fs::canonical(outside.path()) / "launcher";
    ASSERT_TRUE(pack_raw(payload.bytes(), launcher_path));

    Launch l = launch(launcher_path, "exit:0");
    add_fault(l.env, launcher_path, c.held == Held::opening ? "hold-open:hold" : "hold-write:/hold");
    l.env.push_back("MOLVEX_FAULT_NOTIFY=" + notify.string());
    Process launcher(l);
    pollfd readable{reader, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 60000), 1) << "the launcher was never held";
    close(reader);

    launcher.signal(c.signal);
    Result result = launcher.wait(std::chrono::seconds(60));

    EXPECT_EQ(result.exit_code(), 2);
    EXPECT_EQ(result.err, MSG_UNPACK_INTERRUPTED);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(remaining_lines(launcher), std::vector<std::string>{}) << "the main program started";
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Cases, UnpackInterruptTest,
                         ::testing::Values(InterruptCase{"OpeningTerm", Held::opening, SIGTERM},
                                           InterruptCase{"OpeningInt", Held::opening, SIGINT},
                                           InterruptCase{"WritingQuit", Held::writing, SIGQUIT},
                                           InterruptCase{"WritingTerm", Held::writing, SIGTERM},
                                           // Signals otherwise passed on to the main program.
                                           InterruptCase{"OpeningHup", Held::opening, SIGHUP},
                                           InterruptCase{"WritingAlrm", Held::writing, SIGALRM}),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

}  // namespace
}  // namespace molvex::test
